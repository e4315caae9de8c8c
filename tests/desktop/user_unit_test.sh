#!/usr/bin/env bash
# The packaged binary started by the user's systemd through the packaged unit (with a data
# folder and a port of the test's own), answering, and stopped cleanly. Skips (77) where no
# user systemd runs.
#   user_unit_test.sh <build folder>
set -euo pipefail
build=$1
if ! systemctl --user show-environment >/dev/null 2>&1; then
  echo "SKIP: no systemd user instance here (systemctl --user is not reachable)"
  exit 77
fi
work=$(mktemp -d)
name="quorvane-test-$$"
unitdir="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user"
cleanup() {
  systemctl --user stop "$name" >/dev/null 2>&1 || true
  rm -f "$unitdir/$name.service"
  systemctl --user daemon-reload || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; journalctl --user -u "$name" --no-pager 2>/dev/null | tail -20; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
dpkg-deb --extract "$work"/quorvane_*.deb "$work/root"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$unitdir" "$work/data"
# The packaged unit, pointed at the extracted binary and a data folder of the test's own.
sed -e "s|^ExecStart=/usr/bin/quorvane|ExecStart=$work/root/usr/bin/quorvane|" \
    -e "/^\[Service\]/a Environment=QUORVANE_DATA_DIR=$work/data QUORVANE_PORT=$port" \
    "$work/root/usr/lib/systemd/user/quorvane.service" >"$unitdir/$name.service"
systemctl --user daemon-reload
systemctl --user start "$name"
for _ in $(seq 100); do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/" || true)
  [[ $code == 200 ]] && break
  sleep 0.2
done
[[ $code == 200 ]] || fail "no answer on port $port"
systemctl --user stop "$name"
[[ -f $work/data/quorvane.dat ]] || fail "no data file"
state=$(systemctl --user show -p Result --value "$name")
[[ $state == success ]] || fail "ended with $state"
echo "user unit ok"
