#!/usr/bin/env bash
# Times Quorvane's synchronizer against cp -a, rsync -a (and rclone when installed) copying the
# same generated trees into fresh, empty local folders, in one run, and prints medians and
# ratios.
#
#   bench/engine/run_sync.sh [--runs N] [--work DIR] [--build DIR] [--only small|large]
#
# Trees (made once, kept in the work folder): "small", 100,000 files of 1-8 KiB in about 2,000
# folders; "large", 8 files of 128 MiB. bench/engine/make_trees.sh makes the small one when it
# is there; otherwise, and for the large one, this script does.
#
# Each copy goes into a folder that does not exist yet; dirty pages are flushed before each
# timed copy, and the copies are deleted only after all rounds of a tree (a mass delete slows
# file creation on some disks for minutes, which would skew whatever runs next). Tools take
# turns within each round so drifts of the machine hit them alike.
#
# Quorvane's time is the Synchronize call measured inside sync_bench (the item list, which a
# simulation would have produced, is built before the clock starts); the whole sync_bench
# process, tree walk included, is shown beside it.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
runs=5
work="${TMPDIR:-/tmp}/quorvane-sync-bench"
build="$repo/build-release"
only=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--work DIR] [--build DIR] [--only small|large]" >&2; exit 2 ;;
  esac
done

sync_bench="$build/bench/engine/sync_bench"
if [[ ! -x "$sync_bench" ]]; then
  echo "sync_bench not found at $sync_bench: build it in a Release folder and pass --build" >&2
  exit 2
fi

trees="$work/trees"
out="$work/out"
mkdir -p "$trees" "$out"

make_small() {
  python3 - "$1" <<'EOF'
import os, random, sys
root = sys.argv[1] + ".tmp"
rng = random.Random(42)
# 40 folders of 50 sub-folders of 50 files: 2,040 folders, 100,000 files.
for a in range(40):
    for b in range(50):
        d = os.path.join(root, "dir%02d" % a, "sub%02d" % b)
        os.makedirs(d)
        for f in range(50):
            size = rng.randint(1024, 8192)
            with open(os.path.join(d, "file%03d.dat" % f), "wb") as fh:
                fh.write(os.urandom(size))
os.rename(root, sys.argv[1])
EOF
}

make_large() {
  mkdir -p "$1.tmp"
  for i in 1 2 3 4 5 6 7 8; do
    head -c $((128 * 1024 * 1024)) /dev/urandom >"$1.tmp/big$i.bin"
  done
  mv "$1.tmp" "$1"
}

ensure_tree() {
  local name="$1" dir="$trees/$1"
  [[ -d "$dir" ]] && return
  rm -rf "$dir.tmp"
  if [[ "$name" == small && -x "$here/make_trees.sh" ]]; then
    # The shared generator writes <folder>/origin (and a target we leave alone: deleting it
    # would slow the disk down).
    echo "making the small tree with make_trees.sh" >&2
    "$here/make_trees.sh" "$dir.gen" 100000 2000 >&2
    mv "$dir.gen/origin" "$dir"
  else
    echo "making the $name tree" >&2
    "make_$name" "$dir"
  fi
  [[ -d "$dir" ]] || { echo "could not make the $name tree" >&2; exit 1; }
}

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2}'; }

tools=(cp rsync quorvane)
command -v rclone >/dev/null && tools+=(rclone)

# Runs one tool once, prints its seconds (Quorvane: "internal process").
time_copy() {
  local tool="$1" src="$2" dest="$3" t0 t1
  sync
  case "$tool" in
    cp) t0=$(now); cp -a "$src" "$dest"; t1=$(now) ;;
    rsync) t0=$(now); rsync -a "$src/" "$dest/"; t1=$(now) ;;
    rclone) t0=$(now); rclone copy --local-no-check-updated "$src" "$dest" >/dev/null 2>&1; t1=$(now) ;;
    quorvane)
      mkdir -p "$dest"
      t0=$(now)
      local report
      report=$("$sync_bench" --origin "$src" --targets "$dest" --runs 1 --keep)
      t1=$(now)
      echo "$(awk '/^median/ {print $2}' <<<"$report") $(echo "$t1 - $t0" | bc -l)"
      return ;;
  esac
  echo "$t1 - $t0" | bc -l
}

bench_tree() {
  local name="$1" src="$trees/$1"
  ensure_tree "$name"
  local files bytes
  files=$(find "$src" -type f | wc -l)
  bytes=$(du -sb "$src" | cut -f1)
  echo "== $name tree: $files files, $((bytes / 1024 / 1024)) MiB, $runs rounds"
  local round tool
  declare -A times=()
  declare -A process=()
  for ((round = 1; round <= runs; round++)); do
    local n=${#tools[@]} k
    for ((k = 0; k < n; k++)); do
      tool=${tools[$(((k + round - 1) % n))]}
      local dest="$out/$name-$tool-$round-$$"
      local t
      t=$(time_copy "$tool" "$src" "$dest")
      if [[ "$tool" == quorvane ]]; then
        process[$tool]+="$(cut -d' ' -f2 <<<"$t") "
        t=$(cut -d' ' -f1 <<<"$t")
      fi
      times[$tool]+="$t "
      printf '  round %d %-8s %.3f s\n' "$round" "$tool" "$t"
    done
  done
  local q c r
  q=$(tr ' ' '\n' <<<"${times[quorvane]}" | grep . | median)
  c=$(tr ' ' '\n' <<<"${times[cp]}" | grep . | median)
  r=$(tr ' ' '\n' <<<"${times[rsync]}" | grep . | median)
  printf '  median  cp -a %.3f s   rsync -a %.3f s   quorvane %.3f s (process %.3f s)' \
    "$c" "$r" "$q" "$(tr ' ' '\n' <<<"${process[quorvane]}" | grep . | median)"
  if [[ -n "${times[rclone]:-}" ]]; then
    printf '   rclone %.3f s' "$(tr ' ' '\n' <<<"${times[rclone]}" | grep . | median)"
  fi
  echo
  printf '  ratio   quorvane/cp %.2f   quorvane/rsync %.2f' "$(echo "$q / $c" | bc -l)" \
    "$(echo "$q / $r" | bc -l)"
  if [[ "$name" == large ]]; then
    local mib=$((bytes / 1024 / 1024))
    printf '   throughput MiB/s: cp %.0f quorvane %.0f (quorvane/cp %.2f)' \
      "$(echo "$mib / $c" | bc -l)" "$(echo "$mib / $q" | bc -l)" "$(echo "$c / $q" | bc -l)"
  fi
  echo
  rm -rf "$out"/"$name"-*-"$$"
}

# Large files first: deleting their copies is cheap, unlike the small trees' copies.
[[ -z "$only" || "$only" == large ]] && bench_tree large
[[ -z "$only" || "$only" == small ]] && bench_tree small
exit 0
