#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test (CTest) twice: optimised without
# sanitizers and with assertions off, as the program ships (build/release-tests), and with
# AddressSanitizer and UndefinedBehaviorSanitizer (build/asan). Some faults show only in one of the
# two: the sanitizers catch memory and undefined-behaviour errors, the optimiser exposes code that
# relies on what the standard does not promise. The optimised binaries also run whole and shuffled,
# and the fuzz targets are built and replay their seeds. Every
# pass runs even when an earlier one fails; the command fails when any does. Compiles and links run
# in pools sized to the free memory as well as the processors (CMakeLists.txt); JOBS overrides the
# parallelism of both the builds and the test runs (default: the number of processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

# Layer boundaries first: a forbidden include fails here, naming file and line, before any build.
/usr/bin/python3 "$root/scripts/check_layers.py" --self-test
/usr/bin/python3 "$root/scripts/check_layers.py"
# Every literal translation key the program asks for has a baseline text.
/usr/bin/python3 "$root/scripts/check_translation_keys.py" "$root"
# The build pools and the test passes size themselves from it.
"$root/scripts/machine-limits.sh" --self-test

# The tests' peers and scripts run on the system's interpreter, the one install-deps.sh installs the
# Python packages for, and without the start-up cost of a version manager's shims in front of it.
export PATH="/usr/bin:/bin:$PATH"
jobs="${JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, so clones and worktrees in other folders share cached objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# The three trees' objects (optimised, sanitized, fuzz) outgrow ccache's default 5 GB, and a cache that
# evicts half of them makes the next run cold again.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:suppressions=$root/scripts/asan-suppressions.txt}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Configures and builds the tree in $1 with the remaining arguments as CMake settings.
build_tree() {
  local build="$1"
  shift
  echo "=== $build ($(date +%T))"
  rm -f "$build/ctest-summary.log" "$build/ctest-rerun.log"
  cmake -S "$root" -B "$build" -G Ninja -DSOFTPHONE_TESTS=ON \
    -DSOFTPHONE_COMPILE_JOBS="${JOBS:-0}" "$@" &&
    $build_nice cmake --build "$build" --parallel "$jobs"
}
build_nice=""

# Runs the tests of the tree in $1, $2 at a time.
test_tree() {
  local build="$1" parallel="$2"
  echo "=== $build: tests ($(date +%T))"
  (cd "$build" && ctest --output-on-failure --parallel "$parallel" --timeout 600 | tee "$build/ctest-summary.log") &&
    return 0
  # Many tests drive real peers and audio servers while thousands of others load the machine; a test
  # that failed gets one more run, with the machine quiet. It counts as passed only when that run
  # passes, and is named below with its first failure, so that an intermittent fault stays in view.
  echo "=== $build: the failed tests once more ($(date +%T))"
  (cd "$build" && ctest --rerun-failed --output-on-failure --parallel 4 --timeout 600 | tee "$build/ctest-rerun.log")
}

# The names in a CTest log's closing list of failures.
failed_names() {
  sed -n '/^The following tests FAILED:/,$p' "$1" 2>/dev/null |
    sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+) .*/\1/p' || true
}
# A test's assertion lines from a CTest log written with --output-on-failure.
failure_lines() {
  awk -v name="$2" '
    $0 ~ "Test +#[0-9]+: " name " " { inside = 1; next }
    inside && /Test +#[0-9]+: / { inside = 0 }
    inside && /: Failure$/ { keep = 4 }
    inside && keep > 0 { print "    " $0; keep-- }' "$1" | head -24
}

status=0
# Release flags as CMake gives them (-O3 -DNDEBUG): the tests check the code that ships.
release_built=0
build_tree "$root/build/release-tests" -DCMAKE_BUILD_TYPE=Release -DSOFTPHONE_SANITIZE=OFF -DSOFTPHONE_BENCH=ON &&
  release_built=1 || status=1

# Every test binary of the optimised build once more, whole in one process, in a shuffled order and
# twice over: a test that leans on what another one left behind (the message loop, a registry, a
# singleton, a file) fails here, whatever the order CTest happened to run them in. The binaries run
# side by side, in the background while the optimised tests, the sanitized build and tests and the
# fuzz pass run: the longest of them sets the command's time, so they start first. A binary that
# fails runs once more in the same order (its seed): failing again, the order is at fault; passing,
# the failure was intermittent, and it is named as such below.
shuffle_log="$root/build/release-tests/shuffle"
rm -rf "$shuffle_log"
mkdir -p "$shuffle_log"
shuffle_one() {
  local binary=$1 name seed=$((RANDOM % 99999 + 1))
  name=$(basename "$binary")
  cd "$(dirname "$binary")" || return 1
  local run=("./$name" --gtest_shuffle --gtest_random_seed="$seed" --gtest_repeat=2 --gtest_brief=1)
  if timeout 3600 "${run[@]}" >"$shuffle_log/$name.log" 2>&1; then
    echo "ok      $name (seed $seed)" >"$shuffle_log/$name.result"
    return 0
  fi
  if timeout 3600 "${run[@]}" >"$shuffle_log/$name.again.log" 2>&1; then
    echo "again   $name (seed $seed)" >"$shuffle_log/$name.result"
    return 0
  fi
  echo "FAILED  $name (seed $seed, log: $shuffle_log/$name.again.log)" >"$shuffle_log/$name.result"
  return 1
}
shuffle_pids=()
if [ "$release_built" -eq 1 ]; then
  echo "=== test binaries whole, shuffled (in the background) ($(date +%T))"
  while IFS= read -r binary; do
    shuffle_one "$binary" &
    shuffle_pids+=("$!")
  done < <(find "$root/build/release-tests" -path '*/CMakeFiles' -prune -o -type f -name '*_tests' -perm -u+x -print | sort)
fi

# The fuzz targets build with clang and replay their seed corpora (the test tables) once, without
# mutation: deterministic, so a red run always means a target or a property broke. The seeds come
# from the optimised test binaries, so the pass starts as soon as they are built and runs in the
# background beside the optimised tests and the sanitized build. Its clang build takes a fixed quarter
# of the processors, at a lower priority than the sanitized build, which is on the way to the end and
# sizes its own pool from the memory left free.
rm -f "$root/build/fuzz-summary.log"
fuzz_pass() {
  FUZZ_SECONDS=0 FUZZ_PARALLEL="$1" FUZZ_BUILD_JOBS="$2" KREL_TEST_BUILD="$3" nice -n 10 "$root/scripts/fuzz-smoke.sh" \
    >"$root/build/fuzz-summary.log" 2>&1
}
fuzz_pid=""
if [ "$release_built" -eq 1 ]; then
  echo "=== fuzz targets (seed replay, in the background) ($(date +%T))"
  fuzz_pass $(((jobs + 3) / 4)) $(((jobs + 3) / 4)) "$root/build/release-tests" &
  fuzz_pid=$!
  # The optimised tests run beside the sanitized build, which yields the processors to them (nice):
  # the build is the longest step, and waiting for the tests before starting it only made it later.
  # Their output is shown once they are done.
  (test_tree "$root/build/release-tests" "$jobs" >"$root/build/release-tests/ctest-output.log" 2>&1) &
  release_test_pid=$!
fi
# Line tables only (-g1): a sanitizer's report needs functions, files and lines, not the variables;
# full debug information made each compile a quarter slower and a fifth larger in memory. No
# benchmarks: they are measured in the optimised build only.
build_nice="nice -n 5"
asan_built=0
build_tree "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DSOFTPHONE_SANITIZE=ON -DSOFTPHONE_BENCH=OFF && asan_built=1
build_nice=""
if [ -n "${release_test_pid:-}" ]; then
  wait "$release_test_pid" || status=1
  cat "$root/build/release-tests/ctest-output.log"
fi
if [ "$asan_built" -eq 1 ]; then
  # A sanitized test process takes up to about 0.5 GiB, and the fuzz pass and the shuffled binaries
  # run beside them: as many run at a time as 0.75 GiB each of the memory free now holds, at most $jobs.
  mem_kib=$("$root/scripts/machine-limits.sh" | awk '$1 == "memory_kib" { print $2 }')
  asan_test_jobs=$((mem_kib / (768 * 1024)))
  [ "$asan_test_jobs" -lt 1 ] && asan_test_jobs=1
  [ "$asan_test_jobs" -gt "$jobs" ] && asan_test_jobs=$jobs
  test_tree "$root/build/asan" "$asan_test_jobs" || status=1
else
  status=1
fi
if [ -z "$fuzz_pid" ]; then
  # No optimised binaries to seed from: the sanitized ones, or no seeds where they failed to build too.
  echo "=== fuzz targets (seed replay) ($(date +%T))"
  fuzz_pass "$jobs" 0 "$root/build/asan" &
  fuzz_pid=$!
fi
wait "$fuzz_pid" || status=1
echo "=== fuzz targets: results ($(date +%T))"
cat "$root/build/fuzz-summary.log"

for pid in "${shuffle_pids[@]}"; do
  wait "$pid" || status=1
done
cat "$shuffle_log"/*.result 2>/dev/null || true
echo "=== every pass done ($(date +%T))"

# One closing line over all passes: CTest's counts of both builds plus one per fuzz target.
passed=0
failed=0
counts() {
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" 2>/dev/null | tail -1 || true)
  [ -n "$line" ] && echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/'
}
for build in "$root/build/asan" "$root/build/release-tests"; do
  read -r f t < <(counts "$build/ctest-summary.log" || echo "")
  if [ -n "${t:-}" ]; then
    if [ -f "$build/ctest-rerun.log" ]; then
      read -r f _ < <(counts "$build/ctest-rerun.log" || echo "$f")
    fi
    passed=$((passed + t - f))
    failed=$((failed + f))
  fi
  f=""
  t=""
done
fuzz_ok=$(grep -c '^ok ' "$root/build/fuzz-summary.log" 2>/dev/null || true)
fuzz_failed=$(grep -c '^FAILED ' "$root/build/fuzz-summary.log" 2>/dev/null || true)
passed=$((passed + ${fuzz_ok:-0}))
failed=$((failed + ${fuzz_failed:-0}))
# One more per test binary run whole and shuffled.
shuffle_ok=$(cat "$shuffle_log"/*.result 2>/dev/null | grep -cE '^(ok|again) ' || true)
shuffle_failed=$(cat "$shuffle_log"/*.result 2>/dev/null | grep -c '^FAILED ' || true)
passed=$((passed + ${shuffle_ok:-0}))
failed=$((failed + ${shuffle_failed:-0}))
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
  failed=1 # a build failed before any test could
fi
# The failures' names last, beside the count: a CI page that keeps only the tail still shows them.
for build in "$root/build/asan" "$root/build/release-tests"; do
  first="$build/ctest-summary.log"
  last="$first"
  if [ -f "$build/ctest-rerun.log" ]; then
    last="$build/ctest-rerun.log"
    for name in $(failed_names "$first"); do
      if ! failed_names "$last" | grep -qxF "$name"; then
        echo "passed only on a second run in $(basename "$build"): $name"
        failure_lines "$first" "$name"
      fi
    done
  fi
  if grep -q '^The following tests FAILED:' "$last" 2>/dev/null; then
    echo "failed in $(basename "$build"):"
    for name in $(failed_names "$last"); do
      echo "  $name"
      failure_lines "$last" "$name"
    done
  fi
done
grep '^FAILED ' "$root/build/fuzz-summary.log" 2>/dev/null || true
for result in "$shuffle_log"/*.result; do
  [ -f "$result" ] || continue
  name=$(basename "$result" .result)
  if grep -q '^again ' "$result"; then
    echo "passed only on a second run, whole and shuffled: $name"
    grep -E '^\[  FAILED  \] ' "$shuffle_log/$name.log" | sort -u | head -12 | sed 's/^/    /'
  elif grep -q '^FAILED ' "$result"; then
    echo "failed whole and shuffled: $(cat "$result")"
    grep -E '^\[  FAILED  \] ' "$shuffle_log/$name.again.log" | sort -u | head -24 | sed 's/^/    /'
  fi
done
echo "tests: $passed passed, $failed failed"

if [ "$status" -ne 0 ]; then
  echo "test.sh: a build or a test failed (see above)" >&2
fi
exit "$status"
