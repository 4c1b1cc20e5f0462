#!/usr/bin/env bash
# Builds and runs every test: the layer check of the includes (tools/check-layers.py),
# a normal build, AddressSanitizer+UBSan, ThreadSanitizer for
# the threading, transport and sync tests, a short bounded run of each fuzz target, one
# brief run of each benchmark in a Release build, and the Debian packages built, installed
# into a throwaway root and used there (tools/check-packages.sh).
#
# The last line reads "summary: N passed, N failed, N skipped". Anything that failed
# without a test count of its own (a configure or build error, a ctest that died or
# found no tests, a fuzz target that was not built) counts as one failure and is named
# on a "FAILED:" line above the summary, as is every stage with failed tests.
#
# Environment: GW_FUZZ_SECONDS (10) is each fuzz target's run time; GW_JOBS (the number
# of processors) the parallel build and test jobs.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=${GW_JOBS:-$(nproc)}
fuzz_seconds=${GW_FUZZ_SECONDS:-10}
passed=0
failed=0
skipped=0
status=0
failures=()

# One failure with its name: counted, and listed above the summary.
note_failure() {
  failures+=("$1")
  failed=$((failed + 1))
  status=1
}

# From each failed test's output in a stage's ctest log: every gtest failure with the
# lines that follow it (or, when there is none, the output's last lines), repeated at the
# end of the run, where a short excerpt of the output still shows them.
failed_outputs=()
keep_failed_output() {
  local stage=$1 log=$2
  local excerpt
  excerpt=$(awk '
    function flush(   i, shown, follow) {
      if (head == "") return
      print "---- " head
      shown = 0; follow = 0
      for (i = 1; i <= count && shown < 60; i++) {
        if (lines[i] ~ /Failure$|Sanitizer|terminate called|Aborted|Segmentation/) follow = 8
        if (follow > 0) { print lines[i]; shown++; follow-- }
      }
      if (shown == 0) for (i = (count > 30 ? count - 29 : 1); i <= count; i++) print lines[i]
      head = ""; count = 0
    }
    /^[0-9]+\/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)/ { flush(); head = $0; next }
    /^[0-9]+\/[0-9]+ Test +#[0-9]+: / || /^ +Start +[0-9]+: / || /^[0-9]+% tests passed/ { flush(); next }
    head != "" { lines[++count] = $0 }
    END { flush() }' "$log")
  [ -n "$excerpt" ] && failed_outputs+=("== $stage: what the failed tests printed"$'\n'"$excerpt")
}

print_summary() {
  echo
  local o
  for o in "${failed_outputs[@]+"${failed_outputs[@]}"}"; do
    echo "$o"
  done
  local f
  for f in "${failures[@]+"${failures[@]}"}"; do
    echo "FAILED: $f"
  done
  echo "summary: $passed passed, $failed failed, $skipped skipped"
}

if ! bash tools/install-deps.sh; then
  note_failure "installing the dependencies (tools/install-deps.sh)"
  print_summary
  exit 1
fi

# End-to-end tests fail here, rather than skip, when the server program is missing or
# its ports cannot be had.
export GW_REQUIRE_E2E=1

# Runs ctest for one stage, keeps its output, and adds its counts to the totals. A stage
# that finds no tests, or whose ctest fails without reporting a failed test (it crashed,
# or a test program could not be listed), is one failure of its own.
run_ctest() {
  local stage=$1 dir=$2; shift 2
  local log="$dir/ctest.log"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" --timeout 600 "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line total=0 bad=0 skips=0
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -n 1)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    bad=${BASH_REMATCH[1]}
    total=${BASH_REMATCH[2]}
    # ctest counts a skipped test among the passed ones; it lists it as "(Skipped)".
    skips=$(grep -cE "^[[:space:]]*[0-9]+ - .* \(Skipped\)$" "$log")
    failed=$((failed + bad))
    skipped=$((skipped + skips))
    passed=$((passed + total - bad - skips))
  fi
  if [ "$bad" -gt 0 ]; then
    failures+=("$stage: $bad of $total tests failed (see $log)")
    # Each failed test by name, so that the lines above the summary alone say what broke:
    # ctest lists them after "The following tests FAILED:" as "<number> - <name> (<why>)".
    local name
    while IFS= read -r name; do
      failures+=("$stage: $name")
    done < <(sed -n '/^The following tests FAILED:/,$p' "$log" | sed -nE 's/^[[:space:]]+[0-9]+ - (.*)$/\1/p' |
      sed -E 's/  # GetParam\(\) = .*( \([A-Za-z ]+\))$/\1/')
    keep_failed_output "$stage" "$log"
    status=1
  elif [ -z "$line" ] || [ "$total" -eq 0 ]; then
    note_failure "$stage: ctest ran no tests (status $rc, see $log)"
  elif [ "$rc" -ne 0 ]; then
    note_failure "$stage: ctest ended with status $rc without a failed test (see $log)"
  fi
}

# True when `output` (a path inside the build directory) is built by that directory's
# current build and exists: a program left over from an earlier configuration does not count.
built_here() {
  local dir=$1 output=$2
  ninja -C "$dir" -t query "$output" > /dev/null 2>&1 && [ -x "$dir/$output" ]
}

# Configures and builds one directory; a failure is counted and named as the stage's build.
configure_and_build() {
  local stage=$1 dir=$2 target=$3; shift 3
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" -G Ninja "$@" > "$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"
    note_failure "$stage: configure failed (see $dir.configure.log)"
    return 1
  fi
  if ! ninja -C "$dir" -j"$jobs" "$target"; then
    note_failure "$stage: build of '$target' failed"
    return 1
  fi
}

mkdir -p build

# No include may go up the layers of the build's targets; one that does is one failure.
echo "== Layer check (tools/check-layers.py)"
if python3 tools/check-layers.py; then
  passed=$((passed + 1))
else
  note_failure "Layer check: an include goes up a layer (tools/check-layers.py)"
fi

echo "== Debug build"
if configure_and_build "Debug" build/debug all -DCMAKE_BUILD_TYPE=Debug; then
  run_ctest "Debug" build/debug
fi

echo "== AddressSanitizer + UBSan"
if configure_and_build "AddressSanitizer" build/asan all -DCMAKE_BUILD_TYPE=Debug -DGW_SANITIZE=address; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest "AddressSanitizer" build/asan
fi

echo "== ThreadSanitizer (threads, queue, transport, sync)"
if configure_and_build "ThreadSanitizer" build/tsan all -DCMAKE_BUILD_TYPE=Debug -DGW_SANITIZE=thread \
  -DGW_TSAN_ONLY=ON; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest "ThreadSanitizer" build/tsan
fi

# Every Fuzz/*Fuzz.cpp is a target that must have been built and run: one that is
# missing is a failure, not a silent gap.
echo "== Fuzz targets (${fuzz_seconds}s each)"
fuzz_sources=(Fuzz/*Fuzz.cpp)
if CC=clang CXX=clang++ configure_and_build "Fuzz" build/fuzz fuzzers -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGW_FUZZ=ON; then
  fuzz_run=0
  mkdir -p build/fuzz/artifacts
  for source in "${fuzz_sources[@]}"; do
    name=$(basename "$source" .cpp)
    target="build/fuzz/Fuzz/$name"
    if ! built_here build/fuzz "Fuzz/$name"; then
      echo "fuzz $name: FAILED (not built)"
      note_failure "fuzz $name: $target is not built by the fuzz build"
      continue
    fi
    work="build/fuzz/corpus-$name"
    rm -rf "$work" && mkdir -p "$work"
    seeds="Fuzz/corpus/$name"
    [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
    log="build/fuzz/$name.log"
    # A finding is written under build/fuzz/artifacts/, never into the source tree; one
    # input that runs for two minutes counts as a hang.
    if UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$target" -max_total_time="$fuzz_seconds" \
      -timeout=120 -rss_limit_mb=2048 -print_final_stats=0 -artifact_prefix="build/fuzz/artifacts/$name-" "$work" \
      > "$log" 2>&1 && grep -qE "^Done [0-9]+ runs" "$log"; then
      echo "fuzz $name: ok ($(grep -oE "^Done [0-9]+ runs" "$log" | tail -n 1 | cut -d' ' -f2) runs)"
      passed=$((passed + 1))
      fuzz_run=$((fuzz_run + 1))
    else
      echo "fuzz $name: FAILED"; tail -n 60 "$log"
      note_failure "fuzz $name (see $log)"
      fuzz_run=$((fuzz_run + 1))
    fi
  done
  echo "fuzz: ran $fuzz_run of ${#fuzz_sources[@]} targets"
fi

# Every Bench/*Bench.cpp is built in Release and run once with the arguments on its
# "// ci-run:" line, so that a benchmark that no longer builds, crashes, reports an
# error or misses its own checks is seen. The numbers themselves are not judged here.
echo "== Benchmarks (one brief run each)"
if configure_and_build "Benchmarks" build/bench benchmarks -DCMAKE_BUILD_TYPE=Release; then
  for source in Bench/*Bench.cpp; do
    name=$(basename "$source" .cpp)
    program="build/bench/Bench/$name"
    log="build/bench/$name.log"
    read -r -a arguments <<< "$(sed -n 's|^// ci-run:||p' "$source" | head -n 1)"
    if ! built_here build/bench "Bench/$name"; then
      echo "bench $name: FAILED (not built)"
      note_failure "bench $name: $program is not built by the benchmark build"
    elif timeout 900 "$program" "${arguments[@]+"${arguments[@]}"}" > "$log" 2>&1 && ! grep -q "ERROR OCCURRED" "$log"; then
      echo "bench $name: ok"
      passed=$((passed + 1))
    else
      echo "bench $name: FAILED"; tail -n 40 "$log"
      note_failure "bench $name (see $log)"
    fi
  done
fi

# The Debian packages, built twice from fresh folders (the second build must give the
# same file lists and SONAME), with the engine-project folder; tools/check-packages.sh
# then installs and uses them in a throwaway root. Each of its checks counts as a test.
echo "== Packages (built twice, installed into a fresh root, used)"
rm -rf build/package build/package-again
if ! GW_JOBS=$jobs bash tools/build-packages.sh build/package > build/package.log 2>&1; then
  tail -n 40 build/package.log
  note_failure "Packages: tools/build-packages.sh failed (see build/package.log)"
elif ! ninja -C build/package gw_engine_package >> build/package.log 2>&1; then
  tail -n 20 build/package.log
  note_failure "Packages: the engine-project folder (target gw_engine_package) was not made"
elif ! GW_JOBS=$jobs bash tools/build-packages.sh build/package-again > build/package-again.log 2>&1; then
  tail -n 40 build/package-again.log
  note_failure "Packages: the second package build failed (see build/package-again.log)"
else
  log=build/package-check.log
  bash tools/check-packages.sh build/package build/package-again 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  line=$(grep -E "^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$" "$log" | tail -n 1)
  if [[ $line =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed,\ ([0-9]+)\ skipped$ ]]; then
    passed=$((passed + BASH_REMATCH[1]))
    failed=$((failed + BASH_REMATCH[2]))
    skipped=$((skipped + BASH_REMATCH[3]))
    while IFS= read -r name; do
      failures+=("Packages: $name")
      status=1
    done < <(sed -n 's/^check FAILED: //p' "$log")
    [ "$rc" -eq 0 ] || status=1
  else
    note_failure "Packages: tools/check-packages.sh ended without a count (status $rc, see $log)"
  fi
fi

print_summary
exit $status
