#!/usr/bin/env bash
# Builds and runs every test: a normal build, AddressSanitizer+UBSan, ThreadSanitizer for
# the threading, transport and sync tests, and a short bounded run of each fuzz target.
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh || exit 1

jobs=$(nproc)
fuzz_seconds=${GW_FUZZ_SECONDS:-10}
passed=0
failed=0
status=0

# Runs ctest, keeps its output, and adds its counts to the totals.
run_ctest() {
  local dir=$1; shift
  local log="$dir/ctest.log"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -n 1)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  [ "$rc" -eq 0 ] || status=1
}

configure_and_build() {
  local dir=$1 target=$2; shift 2
  cmake -S . -B "$dir" -G Ninja "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  ninja -C "$dir" $target || return 1
}

mkdir -p build

echo "== Debug build"
if configure_and_build build/debug all -DCMAKE_BUILD_TYPE=Debug; then
  run_ctest build/debug
else
  status=1
fi

echo "== AddressSanitizer + UBSan"
if configure_and_build build/asan all -DCMAKE_BUILD_TYPE=Debug -DGW_SANITIZE=address; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build/asan
else
  status=1
fi

echo "== ThreadSanitizer (threads, queue, transport, sync)"
if configure_and_build build/tsan all -DCMAKE_BUILD_TYPE=Debug -DGW_SANITIZE=thread -DGW_TSAN_ONLY=ON; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest build/tsan
else
  status=1
fi

echo "== Fuzz targets (${fuzz_seconds}s each)"
if CC=clang CXX=clang++ configure_and_build build/fuzz fuzzers -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_FUZZ=ON; then
  for target in build/fuzz/Fuzz/*Fuzz; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    work="build/fuzz/corpus-$name"
    rm -rf "$work" && mkdir -p "$work"
    seeds="Fuzz/corpus/$name"
    [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
    if "$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 "$work" > "build/fuzz/$name.log" 2>&1; then
      echo "fuzz $name: ok"
      passed=$((passed + 1))
    else
      echo "fuzz $name: FAILED"; tail -n 40 "build/fuzz/$name.log"
      failed=$((failed + 1)); status=1
    fi
  done
else
  status=1
fi

echo
echo "summary: $passed passed, $failed failed"
exit $status
