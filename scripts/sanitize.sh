#!/usr/bin/env bash
# Builds and runs the tests under sanitizers. Not part of scripts/test.sh: it builds two more
# trees and takes a while (run it with nice; QUORVANE_JOBS sets the build jobs, default 2).
#   build-asan/  every test, AddressSanitizer + UndefinedBehaviorSanitizer
#   build-tsan/  the util, connections, engine, projects and web tests, ThreadSanitizer
# Usage: scripts/sanitize.sh [asan|tsan|all]. Exit status 0 when every run was clean.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
jobs=${QUORVANE_JOBS:-2}
status=0

configure() {  # folder sanitizers
  [[ -f $1/build.ninja ]] && return
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE="$2" \
    -DQUORVANE_BUILD_BENCH=OFF
}

if [[ $what == asan || $what == all ]]; then
  configure build-asan address,undefined
  ninja -C build-asan -j "$jobs"
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: every test"
  asan=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  # The SFTP tests log in through libssh2, whose leak (scripts/lsan.supp) is only recognised
  # with full allocation stacks: the fast unwinder stops in libcrypto, which has no frame
  # pointers. Full stacks are slow, so only those tests get them.
  sftp='^Sftp'
  (cd build-asan
    export LSAN_OPTIONS=suppressions="$PWD/../scripts/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1
    rc=0
    ASAN_OPTIONS=$asan ctest --output-on-failure -j "${QUORVANE_TEST_JOBS:-2}" -E "$sftp" || rc=1
    ASAN_OPTIONS=$asan:fast_unwind_on_malloc=0 \
      ctest --output-on-failure -j "${QUORVANE_TEST_JOBS:-2}" -R "$sftp" || rc=1
    exit "$rc") || status=1
fi

if [[ $what == tsan || $what == all ]]; then
  configure build-tsan thread
  # util and connections hold the task group, the progress throttle and the connection pool.
  tsan_tests=(util/util_tests connections/connections_tests engine/engine_tests
              projects/projects_tests web/web_tests web/web_api_tests)
  ninja -C build-tsan -j "$jobs" "${tsan_tests[@]##*/}"
  echo "== ThreadSanitizer: engine, projects and web tests"
  for t in "${tsan_tests[@]}"; do
    echo "-- $t"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/tests/"$t" \
      --gtest_brief=1 || status=1
  done
fi
exit "$status"
