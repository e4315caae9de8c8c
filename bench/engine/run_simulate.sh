#!/usr/bin/env bash
# Times Quorvane's simulate step against peer tools on the same generated trees, in one run:
#   find    both trees, printing size and modification time of every entry
#   rsync   -a -n --delete (a dry run: lists what it would transfer and delete)
#   rclone  sync --dry-run, when rclone is installed
#   quorvane simulate_bench, one simulate per process, time detection, orphans deleted
# The tools take turns in each round so that load from others on a shared machine hits them
# alike; medians and ratios are printed at the end, then simulate_bench's own in-process
# figures (median over runs, peak memory above the idle process).
#
# Usage: run_simulate.sh [folder (/tmp/quorvane-bench-simulate)] [rounds (7)]
# SIMULATE_BENCH names the simulate_bench program (default: build-release, then build-rel).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
root=${1:-/tmp/quorvane-bench-simulate}
rounds=${2:-7}

bench=${SIMULATE_BENCH:-}
if [[ -z $bench ]]; then
  for candidate in "$repo/build-release/bench/engine/simulate_bench" \
                   "$repo/build-rel/bench/engine/simulate_bench"; do
    if [[ -x $candidate ]]; then bench=$candidate; break; fi
  done
fi
if [[ -z $bench || ! -x $bench ]]; then
  echo "simulate_bench not found; build it (Release) or set SIMULATE_BENCH" >&2
  exit 1
fi

if [[ ! -d $root/origin || ! -d $root/target ]]; then
  "$here/make_trees.sh" "$root"
fi
origin="$root/origin"
target="$root/target"

tools=(find rsync)
command -v rclone >/dev/null 2>&1 && tools+=(rclone)
tools+=(quorvane)

run_tool() {
  case $1 in
    find) find "$origin" "$target" -printf '%s %T@ %p\n' ;;
    rsync) rsync -a -n --delete "$origin/" "$target/" ;;
    rclone) rclone sync --dry-run "$origin" "$target" ;;
    quorvane) "$bench" "$origin" "$target" --runs 1 ;;
  esac
}

now() { date +%s.%N; }

# Warm the caches: every tool once.
for tool in "${tools[@]}"; do run_tool "$tool" >/dev/null 2>&1 || true; done

declare -A times
for (( r = 1; r <= rounds; r++ )); do
  for tool in "${tools[@]}"; do
    start=$(now)
    run_tool "$tool" >/dev/null 2>&1 || true
    end=$(now)
    times[$tool]+="$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", e - s }') "
  done
done

median() {
  tr ' ' '\n' | grep -v '^$' | sort -n |
    awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else printf "%.4f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

echo "trees: $origin, $target ($rounds rounds, load: $(cut -d' ' -f1-3 /proc/loadavg))"
declare -A med
for tool in "${tools[@]}"; do
  med[$tool]=$(echo "${times[$tool]}" | median)
  printf '  %-9s median %7.3f s   (%s)\n' "$tool" "${med[$tool]}" "${times[$tool]% }"
done
for peer in "${tools[@]}"; do
  [[ $peer == quorvane ]] && continue
  awk -v q="${med[quorvane]}" -v p="${med[$peer]}" -v n="$peer" \
    'BEGIN { printf "  quorvane / %-7s %.2f\n", n, q / p }'
done

echo "in-process (simulate_bench, $rounds runs):"
"$bench" "$origin" "$target" --runs "$rounds" | sed 's/^/  /'
"$bench" "$origin" "$target" --runs "$rounds" --sequential | sed 's/^/  /'
