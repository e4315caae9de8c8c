#!/usr/bin/env bash
# Uploads to a local pure-ftpd through Quorvane's synchronizer beside curl, in one run:
#   - one 128 MiB file: throughput of Quorvane and of `curl -T`, and their ratio;
#   - 10,000 small files in one folder: Quorvane's synchronizer against one curl process
#     uploading them all over one control connection;
#   - the listing time of that 10,000-entry folder, and the commands one file costs.
#
#   bench/ftp/run_ftp_bench.sh [--build DIR] [--work DIR] [--runs N]
#
# The server runs on 127.0.0.1 and a free port with a virtual user of its own (pure-pw) in a
# temporary folder, and is stopped at the end. Generated data stays in the work folder.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$repo/build-release"
work="${TMPDIR:-/tmp}/quorvane-ftp-bench"
runs=3
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--work DIR] [--runs N]" >&2; exit 2 ;;
  esac
done
bench="$build/bench/ftp/ftp_sync_bench"
[[ -x "$bench" ]] || { echo "ftp_sync_bench not found at $bench (build it, pass --build)" >&2; exit 2; }
command -v pure-ftpd >/dev/null || [[ -x /usr/sbin/pure-ftpd ]] || { echo "pure-ftpd is not installed" >&2; exit 2; }

mkdir -p "$work/big" "$work/small"
if [[ ! -f "$work/big/big.bin" ]]; then
  head -c $((128 << 20)) /dev/urandom > "$work/big/big.bin"
fi
if [[ $(find "$work/small" -type f | wc -l) -ne 10000 ]]; then
  rm -rf "$work/small" && mkdir -p "$work/small"
  /usr/bin/python3 - "$work/small" <<'PY'
import os, random, sys
random.seed(7)
for i in range(10000):
    with open(os.path.join(sys.argv[1], "f%05d.txt" % i), "wb") as f:
        f.write(os.urandom(random.randint(1024, 4096)))
PY
fi

# The server, its user and its folder.
srv="$(mktemp -d)"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$srv"
}
trap cleanup EXIT
chmod 711 "$srv"
mkdir "$srv/home"
uid=65534 gid=65534
[[ $(id -u) -ne 0 ]] && uid=$(id -u) gid=$(id -g)
chown "$uid:$gid" "$srv/home"
password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
(umask 077; printf '%s\n' "$password" > "$srv/password")
printf '%s\n%s\n' "$password" "$password" |
  pure-pw useradd bench -u "$uid" -g "$gid" -d "$srv/home" -f "$srv/passwd" -m -F "$srv/pdb" >/dev/null
port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
/usr/sbin/pure-ftpd -S "127.0.0.1,$port" -l "puredb:$srv/pdb" -E -D -H -4 -A -u 1 -C 64 -c 64 -L 100000:8 &
pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
(umask 077; printf 'machine 127.0.0.1 login bench password %s\n' "$password" > "$srv/netrc")
url="ftp://127.0.0.1:$port"

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); awk -v s="$s" -v e="$e" 'BEGIN {print e - s}'; }
calc() { awk "BEGIN {print $1}"; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# curl logs in for every run, Quorvane only once per pooled connection: show the login apart.
login_times=()
for r in $(seq "$runs"); do
  login_times+=("$(seconds curl -sS --netrc-file "$srv/netrc" -I "$url/")")
done
login=$(printf '%s\n' "${login_times[@]}" | median)
printf 'curl login alone: median %.3f s\n' "$login"

echo "== 128 MiB file"
curl_times=()
for r in $(seq "$runs"); do
  curl_times+=("$(seconds curl -sS --netrc-file "$srv/netrc" --ftp-create-dirs -T "$work/big/big.bin" "$url//curl-big-$r/big.bin")")
done
curl_big=$(printf '%s\n' "${curl_times[@]}" | median)
curl_big=$(calc "$curl_big - $login")
printf 'curl -T without its login: median %.3f s  %.1f MiB/s\n' "$curl_big" "$(calc "128 / $curl_big")"
q_big_out="$("$bench" --port "$port" --user bench --password-file "$srv/password" --origin "$work/big" --target /quorvane-big --runs "$runs")"
echo "$q_big_out"
q_big=$(awk '/^median/ {print $2}' <<<"$q_big_out")
printf 'Quorvane / curl throughput: %.2f\n' "$(calc "$curl_big / $q_big")"

echo "== 10,000 small files"
cfg="$srv/curl-small.cfg"
: > "$cfg"
for f in "$work"/small/*; do
  printf 'upload-file = "%s"\nurl = "%s//curl-small/%s"\n' "$f" "$url" "${f##*/}" >> "$cfg"
done
curl_small=$(seconds curl -sS --netrc-file "$srv/netrc" --ftp-create-dirs -K "$cfg")
printf 'curl (one process, one connection): %.3f s\n' "$curl_small"
q_small_out="$("$bench" --port "$port" --user bench --password-file "$srv/password" --origin "$work/small" --target /quorvane-small --runs 1)"
echo "$q_small_out"
q_small=$(awk '/^median/ {print $2}' <<<"$q_small_out")
printf 'Quorvane / curl time: %.2f\n' "$(calc "$q_small / $curl_small")"
