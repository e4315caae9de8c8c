#!/usr/bin/env bash
# Builds the FTP text-format fuzz targets with clang's libFuzzer (address and undefined-behaviour
# sanitizers) and runs each for the given seconds (default 600) on the kept corpus, which grows
# with what the runs find. Not part of the test command. The per-input time-out is generous
# because the machines it runs on are shared: a slow input is looked at, not assumed.
#   tests/fuzz/ftp/run.sh [seconds] [target ...]   targets: windows_line standard_listing ftp_time
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../../../src" && pwd)"
out="${QUORVANE_FUZZ_BUILD:-$here/../../../build-fuzz/ftp}"
seconds="${1:-600}"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(windows_line standard_listing ftp_time)
mkdir -p "$out"

CXX="${CXX:-clang++}"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I "$src")
lib=("$src/connections/ftp/ftp_listing.cc" "$src/util/time.cc" "$src/util/strings.cc"
     "$src/util/error.cc")
for t in "${targets[@]}"; do
  if [[ ! -x "$out/fuzz_$t" || "$here/fuzz_$t.cc" -nt "$out/fuzz_$t" ||
        "$src/connections/ftp/ftp_listing.cc" -nt "$out/fuzz_$t" ]]; then
    echo "Building fuzz_$t"
    "$CXX" "${flags[@]}" "$here/fuzz_$t.cc" "${lib[@]}" -lfmt -o "$out/fuzz_$t"
  fi
done
for t in "${targets[@]}"; do
  corpus="$here/corpus/$t"
  mkdir -p "$corpus" "$out/artifacts"
  echo "Running fuzz_$t for ${seconds}s"
  "$out/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=60 -rss_limit_mb=2048 \
    -artifact_prefix="$out/artifacts/$t-" -print_final_stats=1 "$corpus"
  # Keep only the inputs that add coverage, so the kept corpus stays small.
  rm -rf "$corpus.min" && mkdir "$corpus.min"
  "$out/fuzz_$t" -merge=1 -max_len=4096 "$corpus.min" "$corpus" >/dev/null 2>&1
  rm -rf "$corpus" && mv "$corpus.min" "$corpus"
done
