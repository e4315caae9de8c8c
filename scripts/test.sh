#!/usr/bin/env bash
# Installs what is missing (test peers included), builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
QUORVANE_WITH_TEST_PEERS=1 ./scripts/install-deps.sh
./scripts/build.sh
cd build
ctest --output-on-failure -j "${QUORVANE_TEST_JOBS:-2}" "$@"
