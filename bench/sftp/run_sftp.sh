#!/usr/bin/env bash
# Times Quorvane's SFTP uploads (through the synchronizer, SFTP and SCP modes) against
# OpenSSH's `scp -O` and `sftp -b` on the same data and the same private sshd, in one run:
# once on loopback and once through ../remote/delay_proxy.py adding a round-trip time. Also
# times logins against `ssh true`. Prints medians and ratios.
#
#   bench/sftp/run_sftp.sh [--build DIR] [--work DIR] [--runs N] [--files N] [--rtt MS]
#                          [--delayed-files N]
#
# Data (made once, kept in the work folder): one 128 MiB file and a tree of --files small
# files (1-8 KiB, default 10,000). --delayed-files limits the tree used behind the proxy
# (default: all of them; at 20 ms a run of 10,000 files takes many minutes per tool).
# Runs as root with a dedicated account with a plain /bin/sh (quorvanetest, created when
# missing), so that a heavy login shell of root's does not weigh on every command; otherwise
# as the current user.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$repo/build-release"
work="${TMPDIR:-/tmp}/quorvane-sftp-bench"
runs=3
files=10000
delayed_files=""
rtt=20
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --files) files="$2"; shift 2 ;;
    --delayed-files) delayed_files="$2"; shift 2 ;;
    --rtt) rtt="$2"; shift 2 ;;
    *) sed -n '2,16p' "$0" >&2; exit 2 ;;
  esac
done
delayed_files="${delayed_files:-$files}"
bench="$build/bench/sftp/sftp_bench"
[[ -x "$bench" ]] || { echo "sftp_bench not found at $bench (build a Release tree)" >&2; exit 2; }

mkdir -p "$work"
chmod 755 "$work"
user="$(id -un)"
if [[ $(id -u) -eq 0 ]]; then
  user=quorvanetest
  id "$user" >/dev/null 2>&1 || useradd -m -s /bin/sh "$user"
fi

# Data.
data="$work/data"
mkdir -p "$data"
[[ -f "$data/large/big.bin" ]] || { mkdir -p "$data/large"; head -c $((128 << 20)) /dev/urandom > "$data/large/big.bin"; }
make_tree() {  # dir count
  [[ -d "$1" ]] && return
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
tmp = root + ".tmp"
for i in range(count):
    d = os.path.join(tmp, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "wb") as fh:
        fh.write(os.urandom(rng.randint(1024, 8192)))
os.rename(tmp, root)
PY
}
make_tree "$data/small-$files" "$files"
make_tree "$data/small-$delayed_files" "$delayed_files"
chmod -R a+rX "$data"

# A private sshd and keys.
srv="$work/sshd"
rm -rf "$srv"
mkdir -p "$srv/keys"
chmod 755 "$srv"
ssh-keygen -q -t ed25519 -N "" -f "$srv/host_key"
ssh-keygen -q -t ed25519 -N "" -f "$srv/keys/id_ed25519"
cp "$srv/keys/id_ed25519.pub" "$srv/authorized_keys"
chmod 644 "$srv/authorized_keys"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$srv/sshd_config" <<CFG
ListenAddress 127.0.0.1
HostKey $srv/host_key
PidFile none
AuthorizedKeysFile $srv/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
MaxStartups 100
MaxSessions 100
Subsystem sftp /usr/lib/openssh/sftp-server
CFG
[[ $(id -u) -eq 0 ]] && mkdir -p /run/sshd
/usr/sbin/sshd -D -f "$srv/sshd_config" -p "$port" -E "$srv/sshd.log" &
sshd_pid=$!
proxy_pid=""
cleanup() {
  [[ -n "$proxy_pid" ]] && kill "$proxy_pid" 2>/dev/null || true
  kill "$sshd_pid" 2>/dev/null || true
}
trap cleanup EXIT
sleep 0.5

remote="$work/remote"
rm -rf "$remote"
mkdir -p "$remote"
chown "$user" "$remote" 2>/dev/null || true
ssh_opts=(-q -o BatchMode=yes -o IdentitiesOnly=yes -i "$srv/keys/id_ed25519"
          -o UserKnownHostsFile="$srv/known_hosts_ssh" -o StrictHostKeyChecking=accept-new)

now() { date +%s.%N; }
calc() { awk "BEGIN {print $*}"; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
clean_remote() { find "$remote" -mindepth 1 -delete; }

# time_tool <label> <runs> <command...>: median seconds of the command.
time_tool() {
  local label="$1" n="$2"; shift 2
  local t=()
  for ((i = 0; i < n; ++i)); do
    clean_remote
    local s; s=$(now)
    "$@" >/dev/null
    t+=("$(calc "$(now) - $s")")
  done
  printf '%s\n' "${t[@]}" | median
}

ours() {  # origin scp runs -> median of the synchronize time
  clean_remote
  "$bench" --origin "$1" --host 127.0.0.1 --port "$cur_port" --user "$user" \
    --keys "$srv/keys" --remote "$remote" --scp "$2" --runs "$3" --logins 0 |
    awk '/^median/ {print $2}'
}

setting() {  # label port tree
  local label="$1" tree="$3"
  cur_port="$2"
  local n; n=$(find "$tree" -type f | wc -l)
  echo "== $label (port $cur_port)"
  # Logins.
  local ssh_login; ssh_login=$(time_tool "ssh true" 5 ssh "${ssh_opts[@]}" -p "$cur_port" "$user@127.0.0.1" true)
  local our_login; our_login=$("$bench" --origin "$data/large" --host 127.0.0.1 --port "$cur_port" \
      --user "$user" --keys "$srv/keys" --remote "$remote" --runs 1 --logins 5 | awk '/^login median/ {print $3}')
  printf 'login: ssh true %.3f s, quorvane %.3f s, ratio %.2f\n' "$ssh_login" "$our_login" \
    "$(calc "$our_login / $ssh_login")"
  # The large file.
  local scp_l sftp_l q_l q_ls
  scp_l=$(time_tool scp "$runs" scp -O "${ssh_opts[@]}" -P "$cur_port" "$data/large/big.bin" "$user@127.0.0.1:$remote/big.bin")
  echo "put $data/large/big.bin $remote/big.bin" > "$srv/batch-large"
  sftp_l=$(time_tool sftp "$runs" sftp "${ssh_opts[@]}" -P "$cur_port" -b "$srv/batch-large" "$user@127.0.0.1")
  q_l=$(ours "$data/large" false "$runs")
  q_ls=$(ours "$data/large" true "$runs")
  printf '128 MiB: scp -O %.2f s (%.0f MB/s), sftp -b %.2f s, quorvane sftp %.2f s (%.0f MB/s, %.2fx scp), quorvane scp %.2f s (%.2fx scp)\n' \
    "$scp_l" "$(calc "134.217728 / $scp_l")" "$sftp_l" "$q_l" "$(calc "134.217728 / $q_l")" \
    "$(calc "$scp_l / $q_l")" "$q_ls" "$(calc "$scp_l / $q_ls")"
  # The tree.
  local scp_s sftp_s q_s q_ss
  scp_s=$(time_tool scp 1 scp -O -r "${ssh_opts[@]}" -P "$cur_port" "$tree" "$user@127.0.0.1:$remote/tree")
  echo "put -r $tree $remote/tree" > "$srv/batch-small"
  echo "mkdir $remote/tree" | cat - "$srv/batch-small" > "$srv/batch-small2"
  sftp_s=$(time_tool sftp 1 sftp "${ssh_opts[@]}" -P "$cur_port" -b "$srv/batch-small2" "$user@127.0.0.1")
  q_s=$(ours "$tree" false 1)
  q_ss=$(ours "$tree" true 1)
  printf '%d files: scp -O %.2f s (%.1f ms/file), sftp -b %.2f s (%.1f ms/file), quorvane sftp %.2f s (%.1f ms/file), quorvane scp %.2f s (%.1f ms/file)\n' \
    "$n" "$scp_s" "$(calc "$scp_s * 1000 / $n")" "$sftp_s" "$(calc "$sftp_s * 1000 / $n")" \
    "$q_s" "$(calc "$q_s * 1000 / $n")" "$q_ss" "$(calc "$q_ss * 1000 / $n")"
}

setting "loopback" "$port" "$data/small-$files"

proxy_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 "$here/../remote/delay_proxy.py" "$proxy_port" "$port" "$rtt" > "$srv/proxy.out" &
proxy_pid=$!
sleep 0.5
setting "through the delay proxy, +$rtt ms round trip" "$proxy_port" "$data/small-$delayed_files"
