#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quorvane in console mode on http://localhost:2350/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh quorvane
exec ./build/quorvane debug "$@"
