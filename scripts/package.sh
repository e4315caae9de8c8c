#!/usr/bin/env bash
# Builds the Debian package in build-package/ (prefix /usr, web resources embedded) and checks
# it with lintian when lintian is installed. The package lands in build-package/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -f build-package/build.ninja ]]; then
  cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX=/usr -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF
fi
ninja -C build-package -j "${QUORVANE_JOBS:-$(nproc)}" quorvane
(cd build-package && cpack -G DEB)
deb=$(ls -t build-package/quorvane_*.deb | head -n 1)
dpkg-deb --info "$deb"
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb"
fi
echo "$deb"
