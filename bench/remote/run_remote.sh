#!/usr/bin/env bash
# Times Quorvane's remote runs against the tools users would pick instead, on the same trees and
# the same private servers, in one run:
#   - compare: a tree against a full copy of it on the server: Quorvane's simulate step (default
#     connections, and one), `rclone sync --dry-run`; over SFTP `rsync -a -n --delete` and
#     `ssh find` (one listing of the whole copy: the floor); over FTP `lftp mirror -R --dry-run`;
#   - upload: the tree into an empty server folder: Quorvane (default connections, and one),
#     `rclone copy`, `lftp mirror -R` with and without --parallel=4; over SFTP `rsync -a` and
#     `scp -O -r`;
#   - large: one 128 MiB file: Quorvane against `scp -O` (SFTP) or `curl -T` (FTP);
#   - cuts (only with --only cuts): the upload again while the delay line drops every connection
#     5 times, spread over the time it takes without drops: Quorvane and `rclone copy`, each
#     against its own run without drops.
# Prints a table of medians per protocol and round-trip time, one column per tree size, with the
# ratios of Quorvane's time to rclone's, lftp --parallel=4's, ssh find's, scp's and curl's (below
# 1: Quorvane is faster).
#
#   bench/remote/run_remote.sh [--build DIR] [--work DIR] [--runs N] [--rtt "20 100"]
#                              [--sizes "1000 10000"] [--protocols "sftp ftp"]
#                              [--only compare|upload|large|cuts] [--timeout SECONDS]
#
# --rtt lists the added round-trip times in ms, each through its own delay_proxy.py (0: straight
# to the server); --sizes the trees in files: N files of 1-8 KiB in N/10 folders on two levels.
# The trees and the 128 MiB file are made once and kept in the work folder. Every tool runs --runs
# times (default 3) per cell, each run bounded by --timeout (default 900 s); a run that fails
# ends its cell with "failed" or "timeout", an upload that leaves other than the tree's files on
# the server with "incomplete" (logs in the work folder's logs/). Quorvane's times are
# remote_bench's (each run a new process with new connections; start-up and disconnects not
# timed), the others' the wall time of the whole command.
# The servers, a private OpenSSH sshd and a pure-ftpd with a virtual user, listen on 127.0.0.1 on
# free ports, with keys, password and folders generated per run in a temporary folder removed at
# the end; no service of the machine is used. Runs as root with a dedicated account with a plain
# /bin/sh (quorvanetest, created when missing, given key logins when it is locked); otherwise as
# the current user, SFTP only (pure-ftpd's virtual users need root). The clients get no
# configuration of the machine's user (HOME is the temporary folder).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$repo/build-release"
work="${TMPDIR:-/tmp}/quorvane-remote-bench"
runs=3
rtts="20 100"
sizes="1000 10000"
protocols="sftp ftp"
only=""
limit=900
usage() { sed -n '2,32p' "$0" >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 ]] || usage
  case "$1" in
    --build) build="$2" ;;
    --work) work="$2" ;;
    --runs) runs="$2" ;;
    --rtt) rtts="$2" ;;
    --sizes) sizes="$2" ;;
    --protocols) protocols="$2" ;;
    --only) only="$2" ;;
    --timeout) limit="$2" ;;
    *) usage ;;
  esac
  shift 2
done
fail() { echo "run_remote.sh: $*" >&2; exit 2; }
is_count() { [[ "$1" =~ ^[0-9]+$ ]] && (( 10#$1 >= $2 )); }
is_count "$runs" 1 || fail "--runs needs a whole number of at least 1"
is_count "$limit" 1 || fail "--timeout needs a whole number of seconds"
for r in $rtts; do is_count "$r" 0 || fail "bad round-trip time: $r"; done
for n in $sizes; do is_count "$n" 1 || fail "bad tree size: $n"; done
for p in $protocols; do [[ "$p" == sftp || "$p" == ftp ]] || fail "unknown protocol: $p"; done
[[ -z "$only" || "$only" == compare || "$only" == upload || "$only" == large ||
   "$only" == cuts ]] || fail "--only takes compare, upload, large or cuts"
[[ -n "$rtts" && -n "$sizes" && -n "$protocols" ]] || fail "empty --rtt, --sizes or --protocols"
bench="$build/bench/remote/remote_bench"
[[ -x "$bench" ]] || fail "remote_bench not found at $bench (build it, pass --build)"
wants() { [[ -z "$only" || "$only" == "$1" ]]; }
has() { [[ " $protocols " == *" $1 "* ]]; }
need=(python3 timeout rclone lftp)
has sftp && need+=(ssh scp rsync ssh-keygen /usr/sbin/sshd)
has ftp && need+=(curl openssl pure-pw /usr/sbin/pure-ftpd)
for t in "${need[@]}"; do
  command -v "$t" >/dev/null ||
    fail "$t is not installed (scripts/install-deps.sh with QUORVANE_WITH_BENCH_TOOLS=1)"
done
has ftp && [[ $(id -u) -ne 0 ]] &&
  fail "FTP needs root (pure-ftpd's virtual users); pass --protocols sftp"

user="$(id -un)"
if [[ $(id -u) -eq 0 ]]; then
  user=quorvanetest
  id "$user" >/dev/null 2>&1 || useradd -m -s /bin/sh -p '*' "$user"
  # sshd refuses every login, keys included, to a locked account ("!", what useradd gives
  # without a password); "*" allows key logins and still no password.
  case "$(getent shadow "$user" | cut -d: -f2)" in '!' | '!!' | '!*') usermod -p '*' "$user" ;; esac
fi

# Data, made once.
data="$work/data"
logs="$work/logs"
mkdir -p "$data/large" "$logs"
if [[ ! -f "$data/large/big.bin" ]]; then
  head -c $((128 << 20)) /dev/urandom > "$data/large/big.bin.tmp"
  mv "$data/large/big.bin.tmp" "$data/large/big.bin"
fi
[[ "$only" == large ]] && sizes=""  # no tree needed
for n in $sizes; do
  [[ -d "$data/tree-$n" ]] && continue
  python3 - "$data/tree-$n" "$n" <<'PY'
import os, random, shutil, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(count)
tmp = root + ".tmp"
shutil.rmtree(tmp, ignore_errors=True)
# Ten files a folder, the folders spread over ten top folders.
for i in range(count):
    k = i // 10
    d = os.path.join(tmp, "t%d" % (k % 10), "s%04d" % (k // 10))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%06d.bin" % i), "wb") as fh:
        fh.write(os.urandom(rng.randint(1024, 8192)))
os.rename(tmp, root)
PY
done

# The servers' folder: keys, configurations, password, and the home both servers serve.
srv="$(mktemp -d)"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$srv"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
chmod 711 "$srv"
mkdir -p "$srv/home/up" "$srv/keys" "$srv/client"
chmod 700 "$srv/keys" "$srv/client"
(umask 077; : > "$srv/tool.out")  # every tool's output, before the password is taken out
chown -R "$user" "$srv/home"
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  fail "nothing listens on port $1"
}
# The full copies the compare runs look at, times kept.
for n in $sizes; do
  cp -a "$data/tree-$n" "$srv/home/copy-$n"
  chown -R "$user" "$srv/home/copy-$n"
done

ssh_port=""
if has sftp; then
  ssh-keygen -q -t ed25519 -N "" -f "$srv/host_key"
  ssh-keygen -q -t ed25519 -N "" -f "$srv/keys/id_ed25519"
  cp "$srv/keys/id_ed25519.pub" "$srv/authorized_keys"
  chmod 644 "$srv/authorized_keys"
  ssh_port=$(free_port)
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
  /usr/sbin/sshd -D -f "$srv/sshd_config" -p "$ssh_port" -E "$srv/sshd.log" &
  pids+=($!)
  wait_port "$ssh_port"
fi

ftp_port=""
if has ftp; then
  uid=$(id -u "$user") gid=$(id -g "$user")
  password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
  (umask 077
   printf '%s\n' "$password" > "$srv/password"
   printf 'machine 127.0.0.1 login bench password %s\n' "$password" > "$srv/netrc")
  printf '%s\n%s\n' "$password" "$password" |
    pure-pw useradd bench -u "$uid" -g "$gid" -d "$srv/home" -f "$srv/passwd" >/dev/null
  # pure-pw hashes with argon2id, seconds of CPU for every login, which would swamp the time of
  # every tool that logs in more than once: the user gets a SHA-512 crypt hash instead.
  hash="$(openssl passwd -6 -stdin < "$srv/password")"
  (umask 077
   awk -F: -v OFS=: -v h="$hash" '$1 == "bench" {$2 = h} {print}' "$srv/passwd" > "$srv/passwd.new")
  mv "$srv/passwd.new" "$srv/passwd"
  pure-pw mkdb "$srv/pdb" -f "$srv/passwd"
  ftp_port=$(free_port)
  /usr/sbin/pure-ftpd -S "127.0.0.1,$ftp_port" -l "puredb:$srv/pdb" -E -D -H -4 -A -u 1 \
    -C 64 -c 64 -L 100000:8 > "$srv/pure-ftpd.log" 2>&1 &
  pids+=($!)
  wait_port "$ftp_port"
  # rclone takes its password obscured, from the environment rather than the command line.
  RCLONE_FTP_PASS="$(rclone obscure - < "$srv/password")"
  export RCLONE_FTP_PASS
fi

# One delay line per protocol and round-trip time; 0 goes straight to the server.
declare -A port_of proxy_of
for r in $rtts; do
  for p in $protocols; do
    target=$ssh_port flag=()
    [[ "$p" == ftp ]] && target=$ftp_port flag=(--ftp)
    if (( 10#$r == 0 )); then
      port_of[$p-$r]=$target
      continue
    fi
    pp=$(free_port)
    python3 "$here/delay_proxy.py" "${flag[@]}" "$pp" "$target" "$r" > "$srv/proxy-$p-$r.out" 2>&1 &
    pids+=($!)
    proxy_of[$p-$r]=$!
    for _ in $(seq 100); do grep -q ready "$srv/proxy-$p-$r.out" && break; sleep 0.1; done
    grep -q ready "$srv/proxy-$p-$r.out" ||
      fail "the delay proxy did not start: $(cat "$srv/proxy-$p-$r.out")"
    port_of[$p-$r]=$pp
  done
done

# Clients: host keys known on every port (OpenSSH, rclone and Quorvane read the same file), no
# configuration of the machine's user.
if has sftp; then
  read -r kt kb _ < "$srv/host_key.pub"
  for r in $rtts; do printf '[127.0.0.1]:%s %s %s\n' "${port_of[sftp-$r]}" "$kt" "$kb"; done \
    > "$srv/keys/known_hosts"
fi
: > "$srv/rclone.conf"
export HOME="$srv/client"
export RCLONE_CONFIG="$srv/rclone.conf"
ssh_opts=(ssh -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -i "$srv/keys/id_ed25519"
          -o UserKnownHostsFile="$srv/keys/known_hosts" -o StrictHostKeyChecking=yes
          -o LogLevel=ERROR)
ssh_cmd="${ssh_opts[*]}"  # for rsync -e and lftp, which split it at spaces
# lftp's session for a protocol and port, sourced by every lftp run (owner-only: it holds the
# FTP password).
lftp_session() {  # protocol port -> file
  local f="$srv/lftp-$1-$2.rc"
  if [[ ! -f "$f" ]]; then
    (umask 077
     {
       echo "set cmd:fail-exit yes"
       echo "set net:max-retries 1"
       echo "set net:timeout 60"
       if [[ "$1" == sftp ]]; then
         echo "set sftp:connect-program \"$ssh_cmd -a -x\""
         echo "open -u $user, sftp://127.0.0.1:$2"
       else
         echo "set ftp:ssl-allow no"
         echo "set ftp:passive-mode yes"
         echo "open -u bench,$(cat "$srv/password") ftp://127.0.0.1:$2"
       fi
     } > "$f")
  fi
  echo "$f"
}

now() { date +%s.%N; }
median() {
  sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'
}
clean_up() { find "$srv/home/up" -mindepth 1 -delete; }

# A tool's output without the FTP password (lftp names it in URLs).
scrub() {
  if [[ -n "${password:-}" ]]; then sed "s/$password/[password]/g"; else cat; fi
}

# measure <cell> <files> <command...>: the median over --runs runs of the command, or "failed",
# "timeout" or "incomplete". <files> > 0: an upload into the empty up/ folder that must leave
# that many files there. A command starting with remote_bench is timed by itself ("median").
declare -A cell
measure() {
  local key="$1" files="$2"; shift 2
  local times=() i rc s t out="$srv/tool.out" log="$logs/${key//[^A-Za-z0-9.-]/_}.log"
  : > "$log"
  for ((i = 1; i <= runs; ++i)); do
    clean_up
    s=$(now)
    rc=0
    timeout "$limit" "$@" > "$out" 2>&1 < /dev/null || rc=$?
    t=$(awk -v s="$s" -v e="$(now)" 'BEGIN {print e - s}')
    scrub < "$out" >> "$log"
    if ((rc != 0)); then
      ((rc == 124)) && cell[$key]=timeout || cell[$key]=failed
      echo "  $key: ${cell[$key]} (exit $rc, see $log)" >&2
      clean_up
      return
    fi
    [[ "$1" == "$bench" ]] && t=$(awk '/^median/ {print $2}' "$out")
    if ((files > 0)) && [[ $(find "$srv/home/up" -type f | wc -l) -ne $files ]]; then
      cell[$key]=incomplete
      echo "  $key: incomplete ($(find "$srv/home/up" -type f | wc -l) of $files files)" >&2
      clean_up
      return
    fi
    times+=("$t")
  done
  clean_up
  cell[$key]=$(printf '%s\n' "${times[@]}" | median)
  printf '  %s: %.3f s\n' "$key" "${cell[$key]}" >&2
}

# The commands, for protocol $p, port $port, tree $tree (size $n); each sets cmd.
quorvane() {  # mode remote [remote_bench options...]
  local mode="$1" remote="$2"; shift 2
  local auth=(--keys "$srv/keys")
  [[ "$p" == ftp ]] && auth=(--password-file "$srv/password")
  cmd=("$bench" --mode "$mode" --protocol "$p" --host 127.0.0.1 --port "$port" --user "$ruser"
       "${auth[@]}" --remote "$remote" --runs 1 "$@")
}
# rclone's remote for a path, made on the fly. Over SFTP it carries what rclone would have saved
# in its configuration after the first use (the server's shell and hash commands), which it
# otherwise probes for on every run.
rclone_remote() {
  if [[ "$p" == sftp ]]; then
    local keys="key_file=$srv/keys/id_ed25519,known_hosts_file=$srv/keys/known_hosts"
    local saved="shell_type=unix,md5sum_command=md5sum,sha1sum_command=sha1sum"
    echo ":sftp,host=127.0.0.1,port=$port,user=$user,$keys,$saved:$1"
  else
    echo ":ftp,host=127.0.0.1,port=$port,user=bench:$1"
  fi
}
lftp_cmd() { cmd=(lftp -c "source $(lftp_session "$p" "$port"); $1"); }

run_compare() {
  local k="$p|$rtt|$n|compare" copy="$root/copy-$n"
  quorvane simulate "$copy" --origin "$tree"
  measure "$k|quorvane" 0 "${cmd[@]}"
  quorvane simulate "$copy" --origin "$tree" --connections 1
  measure "$k|quorvane 1 conn" 0 "${cmd[@]}"
  measure "$k|rclone sync -n" 0 rclone sync --dry-run "$tree" "$(rclone_remote "$copy")"
  if [[ "$p" == sftp ]]; then
    measure "$k|rsync -n --delete" 0 rsync -a -n --delete -e "$ssh_cmd -p $port" "$tree/" \
      "$user@127.0.0.1:$copy/"
    measure "$k|ssh find" 0 "${ssh_opts[@]}" -p "$port" "$user@127.0.0.1" \
      "find '$copy' -printf '%y %s %T@ %P\n'"
  else
    lftp_cmd "mirror -R --dry-run '$tree' '$copy'"
    measure "$k|lftp mirror -n" 0 "${cmd[@]}"
  fi
}

run_upload() {
  local k="$p|$rtt|$n|upload" up="$root/up"
  quorvane upload "$up" --origin "$tree"
  measure "$k|quorvane" "$n" "${cmd[@]}"
  quorvane upload "$up" --origin "$tree" --connections 1
  measure "$k|quorvane 1 conn" "$n" "${cmd[@]}"
  measure "$k|rclone copy" "$n" rclone copy -q "$tree" "$(rclone_remote "$up/tree")"
  lftp_cmd "mirror -R '$tree' '$up/tree'"
  measure "$k|lftp mirror" "$n" "${cmd[@]}"
  lftp_cmd "mirror -R --parallel=4 '$tree' '$up/tree'"
  measure "$k|lftp mirror -P4" "$n" "${cmd[@]}"
  if [[ "$p" == sftp ]]; then
    measure "$k|rsync" "$n" rsync -a -e "$ssh_cmd -p $port" "$tree/" "$user@127.0.0.1:$up/tree/"
    measure "$k|scp -r" "$n" scp -O -r -q "${ssh_opts[@]:1}" -P "$port" "$tree" \
      "$user@127.0.0.1:$up/tree"
  fi
}

# Uploads that lose every connection 5 times, spread over the time the same upload takes
# without losses (SIGUSR1 to the delay line): Quorvane and rclone copy, each against its own
# run without cuts. Only with --only cuts.
with_cuts() {  # seconds -> runs the command in cmd with 5 cuts, timed as measure does
  local every="$1"
  (for i in 1 2 3 4 5; do sleep "$every"; kill -USR1 "$proxy_pid" 2>/dev/null || true; done) &
  cutter=$!
}
run_cuts() {
  local k="$p|$rtt|$n|cuts" up="$root/up"
  quorvane upload "$up" --origin "$tree"
  measure "$k|quorvane" "$n" "${cmd[@]}"
  local base="${cell[$k|quorvane]}"
  if [[ "$base" =~ ^[0-9.]+$ ]]; then
    with_cuts "$(awk -v t="$base" 'BEGIN {printf "%.2f", t / 6}')"
    measure "$k|quorvane, 5 cuts" "$n" "${cmd[@]}"
    wait "$cutter" 2>/dev/null || true
  fi
  measure "$k|rclone copy" "$n" rclone copy -q "$tree" "$(rclone_remote "$up/tree")"
  base="${cell[$k|rclone copy]}"
  if [[ "$base" =~ ^[0-9.]+$ ]]; then
    with_cuts "$(awk -v t="$base" 'BEGIN {printf "%.2f", t / 6}')"
    measure "$k|rclone copy, 5 cuts" "$n" rclone copy -q "$tree" "$(rclone_remote "$up/tree")"
    wait "$cutter" 2>/dev/null || true
  fi
}

run_large() {
  local k="$p|$rtt|large" up="$root/up" big="$data/large/big.bin"
  # Over SFTP as a saved project has it after its first run: the server takes SCP, which
  # carries files of 1 MiB and more.
  local scp=()
  [[ "$p" == sftp ]] && scp=(--scp true)
  quorvane upload "$up" --origin "$data/large" "${scp[@]}"
  measure "$k|quorvane" 1 "${cmd[@]}"
  if [[ "$p" == sftp ]]; then
    measure "$k|scp" 1 scp -O -q "${ssh_opts[@]:1}" -P "$port" "$big" "$user@127.0.0.1:$up/big.bin"
  else
    measure "$k|curl -T" 1 curl -sS --netrc-file "$srv/netrc" -T "$big" \
      "ftp://127.0.0.1:$port/up/big.bin"
  fi
}

# Quorvane's time over another's, or "-" when either has none.
ratio() {
  local a="${cell[$1]:-}" b="${cell[$2]:-}"
  if [[ "$a" =~ ^[0-9.]+$ && "$b" =~ ^[0-9.]+$ ]] && awk -v b="$b" 'BEGIN {exit !(b > 0)}'; then
    awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}'
  else
    echo "-"
  fi
}
fmt() {  # a cell's median with three decimals, or its word
  local v="${cell[$1]:-}"
  if [[ "$v" =~ ^[0-9.]+$ ]]; then printf '%.3f' "$v"; else echo "${v:--}"; fi
}
# Table rows for protocol $p and round trip $rtt, one column per size.
median_row() {  # section tool
  printf '%-30s' "$1: $2"
  for n in $sizes; do printf '%14s' "$(fmt "$p|$rtt|$n|$1|$2")"; done
  echo
}
ratio_row() {  # section tool other
  printf '%-30s' "  quorvane / $3"
  for n in $sizes; do printf '%14s' "$(ratio "$p|$rtt|$n|$1|$2" "$p|$rtt|$n|$1|$3")"; done
  echo
}
table() {
  local tool other
  echo
  echo "== $p, +$rtt ms round trip: medians in seconds over $runs run(s);" \
    "ratios below 1: Quorvane is faster"
  if [[ -n "$sizes" ]]; then
    printf '%-30s' ""
    for n in $sizes; do printf '%14s' "$n files"; done
    echo
  fi
  if wants compare; then
    local extra=("lftp mirror -n")
    [[ "$p" == sftp ]] && extra=("rsync -n --delete" "ssh find")
    for tool in "quorvane" "quorvane 1 conn" "rclone sync -n" "${extra[@]}"; do
      median_row compare "$tool"
    done
    ratio_row compare quorvane "rclone sync -n"
    [[ "$p" == sftp ]] && ratio_row compare quorvane "ssh find"
  fi
  if wants upload; then
    local extra=()
    [[ "$p" == sftp ]] && extra=("rsync" "scp -r")
    for tool in "quorvane" "quorvane 1 conn" "rclone copy" "lftp mirror" "lftp mirror -P4" \
        "${extra[@]}"; do
      median_row upload "$tool"
    done
    ratio_row upload quorvane "rclone copy"
    ratio_row upload quorvane "lftp mirror -P4"
  fi
  if [[ "$only" == cuts ]]; then
    for tool in "quorvane" "quorvane, 5 cuts" "rclone copy" "rclone copy, 5 cuts"; do
      median_row cuts "$tool"
    done
    for tool in quorvane "rclone copy"; do
      printf '%-30s' "  $tool: 5 cuts / none"
      for n in $sizes; do
        printf '%14s' "$(ratio "$p|$rtt|$n|cuts|$tool, 5 cuts" "$p|$rtt|$n|cuts|$tool")"
      done
      echo
    done
  fi
  if wants large; then
    other="scp"
    [[ "$p" == ftp ]] && other="curl -T"
    printf '%-30s%14s\n' "128 MiB: quorvane" "$(fmt "$p|$rtt|large|quorvane")"
    printf '%-30s%14s\n' "128 MiB: $other" "$(fmt "$p|$rtt|large|$other")"
    printf '%-30s%14s\n' "  quorvane / $other" \
      "$(ratio "$p|$rtt|large|quorvane" "$p|$rtt|large|$other")"
  fi
  return 0
}

echo "tools: $(rclone version 2>/dev/null | head -1)," \
  "lftp $(lftp --version | awk 'NR == 1 {print $4}')," \
  "rsync $(rsync --version | awk 'NR == 1 {print $3}'), $(ssh -V 2>&1 | cut -d, -f1)," \
  "$(curl --version | awk 'NR == 1 {print $1, $2}')," \
  "$(/usr/sbin/pure-ftpd --help 2>/dev/null | head -1)"
for p in $protocols; do
  ruser="$user" root="$srv/home"
  [[ "$p" == ftp ]] && ruser=bench root=""
  for rtt in $rtts; do
    port="${port_of[$p-$rtt]}"
    proxy_pid="${proxy_of[$p-$rtt]:-}"
    echo "== $p, +$rtt ms (port $port)" >&2
    for n in $sizes; do
      tree="$data/tree-$n"
      if wants compare; then run_compare; fi
      if wants upload; then run_upload; fi
      if [[ "$only" == cuts ]]; then run_cuts; fi
    done
    if wants large; then run_large; fi
    table
  done
done
