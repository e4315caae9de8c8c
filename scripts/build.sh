#!/usr/bin/env bash
# Configures and builds into build/ (Ninja, ccache when present). Extra arguments go to ninja.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
# Leave one core free on small machines only when asked; default to all of them.
ninja -C build -j "${QUORVANE_JOBS:-$(nproc)}" "$@"
