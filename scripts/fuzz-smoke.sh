#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16, makes their seed corpora from the test tables and runs
# every target over its corpus for a short time, a few at once. Fails when a target crashes or breaks
# a property. Bounded: about (targets / FUZZ_PARALLEL) * (FUZZ_SECONDS + start-up) of fuzzing after
# the builds; the defaults (20 s, 4 at once) keep the run near a minute and a half. FUZZ_SECONDS=0
# only replays each corpus once, with no mutation: a deterministic check that every target builds,
# runs and holds its properties on the seeds (what the test command does).
#
# The corpora come from the test suite run with KREL_FUZZ_CORPUS_DIR set; the suite is taken from a
# test build (KREL_TEST_BUILD; by default the sanitizer build, build/asan, made by scripts/test.sh) so
# the fuzz build does not compile it again. FUZZ_BUILD_JOBS caps the fuzz build's compiles at once
# (default: sized to the free memory), for a run beside another build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fuzz_build="$root/build/fuzz"
default_test_build="$root/build/asan"
test_build="${KREL_TEST_BUILD:-$default_test_build}"
seconds="${FUZZ_SECONDS:-20}"
parallel="${FUZZ_PARALLEL:-4}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_COMPILER=clang++-16 -DSOFTPHONE_FUZZ=ON -DSOFTPHONE_TESTS=OFF -DSOFTPHONE_BENCH=OFF \
  -DSOFTPHONE_COMPILE_JOBS="${FUZZ_BUILD_JOBS:-0}" >/dev/null
cmake --build "$fuzz_build" --target fuzz_targets actl_fuzz_corpus siplib_fuzz_targets siplib_fuzz_corpus \
  libtessara_fuzz_targets gui_logic_fuzz_targets desktop_fuzz_targets

corpus="$fuzz_build/krel/fuzz/corpus"
# A missing test binary of the default tree is built there, configured as scripts/test.sh configures
# it, so that the next test run finds it up to date instead of building half the tree again. A tree
# named by KREL_TEST_BUILD is taken as it is.
have_test_binary() {
  [ -x "$test_build/$1" ] && return 0
  if [ "$test_build" = "$default_test_build" ]; then
    cmake -S "$root" -B "$test_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
      -DSOFTPHONE_SANITIZE=ON -DSOFTPHONE_TESTS=ON -DSOFTPHONE_BENCH=ON >/dev/null
    cmake --build "$test_build" --target "$(basename "$1")"
  else
    echo "no $1 in $test_build: its seeds are left out"
    return 1
  fi
}
# Runs a test binary's tests in $shards shards at once, from the binary's folder as CTest does, each
# shard recording the seeds of its tables under the folder its environment names. Seeds are named by
# their bytes, so the shards write into one folder without clashing. Failing tests do not stop the
# seeding: the case of a known fault is a seed worth having.
# A test process takes up to about 0.75 GiB (sanitized): no more shards than the free memory holds.
shards=$("$root/scripts/machine-limits.sh" |
  awk -v most="$parallel" '$1 == "memory_kib" { n = int($2 / 786432); print (n < 1 ? 1 : (n > most ? most : n)) }')
seed_with() {
  local log=$1 binary=$2 shard pids=() status=0
  shift 2
  for ((shard = 0; shard < shards; shard++)); do
    (cd "$(dirname "$binary")" && GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard ASAN_OPTIONS=detect_leaks=0 \
      "$binary" --gtest_brief=1 "$@" >"$log.$shard" 2>&1) &
    pids+=("$!")
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || status=1
  done
  cat "$log".* >"$log"
  rm -f "$log".*
  return "$status"
}
if have_test_binary krel/krel_tests; then
  # The constant-time checks record no seeds, and under valgrind they are the suite's longest part.
  KREL_FUZZ_CORPUS_DIR="$corpus" seed_with "$fuzz_build/corpus.log" "$test_build/krel/krel_tests" \
    --gtest_filter='-*_constant_time.*:*takes_no_branch*' ||
    echo "some tests failed while seeding: see $fuzz_build/corpus.log"
fi

# The call target's seeds are what the call tests feed their established calls (siplib/tests/
# sip_call_fuzz_seed.h records them when SIPLIB_FUZZ_SEED_DIR names a folder).
call_seeds="$fuzz_build/siplib/fuzz/corpus/sip_call_fuzz"
mkdir -p "$call_seeds"
if have_test_binary siplib/siplib_tests; then
  SIPLIB_FUZZ_SEED_DIR="$call_seeds" seed_with "$fuzz_build/call-corpus.log" "$test_build/siplib/siplib_tests" \
    --gtest_filter='Call*:SipCall*' || echo "some call tests failed while seeding: see $fuzz_build/call-corpus.log"
fi

# The SDK layer's seeds are its test tables, recorded as the core library's are.
if have_test_binary libtessara/libtessara_tests; then
  KREL_FUZZ_CORPUS_DIR="$fuzz_build/libtessara/fuzz/corpus" seed_with "$fuzz_build/libtessara-corpus.log" \
    "$test_build/libtessara/libtessara_tests" ||
    echo "some SDK tests failed while seeding: see $fuzz_build/libtessara-corpus.log"
fi

# The GUI-logic layer's seeds likewise.
if have_test_binary gui/gui_logic_tests; then
  KREL_FUZZ_CORPUS_DIR="$fuzz_build/gui/fuzz/corpus" seed_with "$fuzz_build/gui-corpus.log" \
    "$test_build/gui/gui_logic_tests" ||
    echo "some GUI-logic tests failed while seeding: see $fuzz_build/gui-corpus.log"
fi

# The desktop's seeds come from the suites whose tables its targets take; the rest of that binary
# starts windows, sound servers and peers, which add no seeds.
if have_test_binary softphone_gui_posix/softphone_gui_tests; then
  KREL_FUZZ_CORPUS_DIR="$fuzz_build/softphone_gui_posix/fuzz/corpus" seed_with "$fuzz_build/desktop-corpus.log" \
    "$test_build/softphone_gui_posix/softphone_gui_tests" \
    --gtest_filter='CodecTypeDetector*:SupportedSchemes*:QWidgetUtilsText*:CallLogEntryTest*:TabService*' ||
    echo "some desktop tests failed while seeding: see $fuzz_build/desktop-corpus.log"
fi

# Each target runs from its layer's folder (krel/fuzz, siplib/fuzz, libtessara/fuzz, gui/fuzz,
# softphone_gui_posix/fuzz) over that folder's corpus.
targets=$(cd "$fuzz_build" && find krel/fuzz siplib/fuzz libtessara/fuzz gui/fuzz softphone_gui_posix/fuzz -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
logs="$fuzz_build/smoke"
rm -rf "$logs"
mkdir -p "$logs"
run_one() {
  local path=$1 target dir dict=() seeds work budget=(-max_total_time="$seconds")
  target=$(basename "$path")
  dir=$(dirname "$path")
  seeds="$fuzz_build/$dir/corpus/$target"
  work="$logs/$target.corpus"
  [ "$seconds" -eq 0 ] && budget=(-runs=0)
  mkdir -p "$seeds" "$work"
  [ -f "$root/$dir/${target%_fuzz}.dict" ] && dict=(-dict="$root/$dir/${target%_fuzz}.dict")
  if SIPLIB_FUZZ_SEED_DIR="$seeds" timeout $((seconds + 120)) "$fuzz_build/$path" "${dict[@]}" "${budget[@]}" \
    -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$logs/$target-" \
    "$work" "$seeds" >"$logs/$target.log" 2>&1; then
    echo "ok      $target"
  else
    echo "FAILED  $target (log: $logs/$target.log)"
    return 1
  fi
}
export -f run_one
export root fuzz_build corpus logs seconds
status=0
printf '%s\n' $targets | xargs -P "$parallel" -I{} bash -c 'run_one {}' || status=1
ls "$logs"/*-crash-* "$logs"/*-timeout-* "$logs"/*-oom-* 2>/dev/null || true
exit $status
