#!/usr/bin/env bash
# The Debian package of this build tree: it builds, lists the binary, the desktop entry and
# the user unit, depends on the libraries the binary links, and lintian finds no error.
#   package_test.sh <build folder>
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/quorvane_*.deb)
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/quorvane ./usr/share/applications/quorvane.desktop \
            ./usr/lib/systemd/user/quorvane.service ./usr/share/quorvane/autostart/quorvane.desktop \
            ./usr/share/icons/hicolor/scalable/apps/quorvane.svg \
            ./usr/share/icons/hicolor/scalable/status/quorvane-panel-dark.svg \
            ./usr/share/doc/quorvane/copyright; do
  grep -q " $path\$" <<<"$contents" || fail "$path missing from the package:"$'\n'"$contents"
done
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libcurl4 libssh2-1 libssl3 libglib2.0-0 libc6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

dpkg-deb --extract "$deb" "$work/root"
grep -qx 'ExecStart=/usr/bin/quorvane' "$work/root/usr/lib/systemd/user/quorvane.service" ||
  fail "unit: $(cat "$work/root/usr/lib/systemd/user/quorvane.service")"
grep -qx 'Restart=on-failure' "$work/root/usr/lib/systemd/user/quorvane.service" || fail "no Restart=on-failure"
grep -qx 'LimitNOFILE=65536' "$work/root/usr/lib/systemd/user/quorvane.service" || fail "no LimitNOFILE"
grep -qx 'Exec=quorvane -open' "$work/root/usr/share/applications/quorvane.desktop" || fail "desktop Exec"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$work/root/usr/share/applications/quorvane.desktop"
fi

if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" || fail "lintian"
fi
echo "package ok: $deb"
