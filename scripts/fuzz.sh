#!/usr/bin/env bash
# Builds one libFuzzer target of tests/fuzz with clang (build tree build-fuzz/) and runs it.
#   scripts/fuzz.sh <target> [seconds]      e.g. scripts/fuzz.sh multipart_fuzz 600
# Seeds come from tests/fuzz/corpus/<name>/ (<name> is the target without "_fuzz") and are
# never changed; inputs the run finds go to build-fuzz/corpus/<name>/, crashes to
# build-fuzz/artifacts/. FUZZ_MERGE=1 afterwards merges the new inputs that add coverage into
# the kept corpus. Ends with the fuzzer's status: 0 when nothing was found.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh <target> [seconds]}
seconds=${2:-60}
name=${target%_fuzz}
seeds=tests/fuzz/corpus/$name
[[ -d $seeds ]] || { echo "no corpus folder $seeds" >&2; exit 2; }
command -v clang++ >/dev/null || { echo "clang++ is missing (scripts/install-deps.sh)" >&2; exit 2; }

if [[ ! -f build-fuzz/build.ninja ]]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVANE_FUZZ=ON -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF
fi
ninja -C build-fuzz -j "${QUORVANE_JOBS:-2}" "$target"

found=build-fuzz/corpus/$name
mkdir -p "$found" build-fuzz/artifacts
status=0
build-fuzz/tests/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/"$name"- "$found" "$seeds" || status=$?
if [[ "${FUZZ_MERGE:-0}" == 1 ]]; then
  build-fuzz/tests/fuzz/"$target" -merge=1 "$seeds" "$found"
fi
exit "$status"
