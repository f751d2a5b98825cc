#!/usr/bin/env bash
# Builds the fuzz targets (incrementally) and fuzzes each for a bounded time.
#   fuzz/run.sh [seconds per target, default 60] [target ...]
# Targets are named without the fuzz_ prefix (default: all of them). The
# build lives in $FUZZ_BUILD_DIR (default build-fuzz): libFuzzer when
# $FUZZ_CXX, or else clang++-16, is a clang of version 16 or later, otherwise
# g++ with driver.cpp's replay-and-mutate loop. It builds the fuzz targets
# and what they link, nothing else; $CMAKE_CXX_COMPILER_LAUNCHER (ccache) is
# used when set.
#
# fuzz/<target>.dict, where present, is its dictionary. For each target:
# every kept input (fuzz/corpus/<target>/, regressions/
# included) is replayed first; then it fuzzes, growing a working corpus in
# the build folder. A crash, a sanitizer report, a leak, an input running
# over 10 s or an allocation above 64 MiB is a finding: the input is kept as
# fuzz/corpus/<target>/regressions/<kind>-<hash> and the script exits 1.
#
# $FUZZ_SEED, when set, fixes the fuzzer's random seed. From an empty working
# corpus the fuzzer then tries the same inputs in the same order, so a run of
# N seconds covers a prefix of what a longer run with that seed covers: a
# finding replays, and a clean long run vouches for a short one. Unset, every
# run starts from a fresh seed and explores further. Even with a fixed seed
# two runs of one binary part ways after a few thousand inputs, so a
# finding may not come back on the next run: keep the file it writes.
#
# Exit status: 1 when a kept input fails or the exploration finds one.
# FUZZ_FINDINGS=report (scripts/test.sh) still fails on kept inputs but
# only reports what the exploration found, writing it to
# $FUZZ_BUILD_DIR/findings/<target>/ rather than among the kept inputs
# (which the corpus tests replay), so a run's verdict depends on the commit
# and not on chance. Either way the run's new findings are listed at its end
# and in $FUZZ_BUILD_DIR/findings/new, one path a line.
set -uo pipefail

secs=${1:-60}
shift || true
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-2}
all=(lease_list range_list netconf kubeconfig http_response list_answer config_file)
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all[@]}")

if [[ -n ${FUZZ_CXX:-} ]]; then
  cxx=$FUZZ_CXX
elif command -v clang++-16 >/dev/null; then
  cxx=clang++-16
else
  cxx=g++
fi
cxx=$(command -v "$cxx") || { echo "fuzz: no compiler $cxx" >&2; exit 2; }

# A build made with another compiler is started over.
if [[ -f $build/CMakeCache.txt ]] &&
  ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
if [[ ! -f $build/CMakeCache.txt ]]; then
  CXX=$cxx cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 2; }
  rm -f "$build.configure.log"
fi
cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}" || exit 2

export ASAN_OPTIONS=max_allocation_size_mb=64:allocator_may_return_null=0:detect_leaks=1:abort_on_error=1:handle_abort=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]]; then
  symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer) && export ASAN_SYMBOLIZER_PATH=$symbolizer
fi
mkdir -p "$build/logs"
# One target: its kept inputs, then its exploration. It reports through
# $results/<target>.{passed,new} and prints what it did.
fuzz_one() {
  local target=$1 bin kept work log found before ok explored files dict seed runs rate new
  bin=$build/plova/fuzz/fuzz_$target
  kept=$root/fuzz/corpus/$target
  work=$build/corpus/$target
  log=$build/logs/$target.log
  mkdir -p "$kept/regressions" "$work"
  found=$kept/regressions
  [[ ${FUZZ_FINDINGS:-} == report ]] && found=$build/findings/$target
  mkdir -p "$found"
  before=$(find "$found" -type f | sort)
  ok=1
  explored=ok
  mapfile -t files < <(find "$kept" -type f | sort)
  if [[ ${#files[@]} -gt 0 ]] && ! "$bin" -timeout=10 "${files[@]}" >"$log" 2>&1; then
    echo "fuzz_$target: a kept input fails (see $log)"
    tail -30 "$log"
    ok=0
  fi
  dict=()
  [[ -f $root/fuzz/$target.dict ]] && dict=(-dict="$root/fuzz/$target.dict")
  seed=()
  [[ -n ${FUZZ_SEED:-} ]] && seed=(-seed="$FUZZ_SEED")
  if [[ $ok -eq 1 ]]; then
    if ! "$bin" "${dict[@]}" "${seed[@]}" -max_total_time="$secs" -timeout=10 -report_slow_units=60 -max_len=65536 \
      -rss_limit_mb=2048 -malloc_limit_mb=64 -print_final_stats=1 \
      -artifact_prefix="$found/" "$work" "$kept" >"$log" 2>&1; then
      explored=failed
      tail -40 "$log"
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    echo "fuzz_$target: ${runs:-?} inputs in ${secs} s (${rate:-?} exec/s), corpus $(find "$work" -type f | wc -l)"
  fi
  new=$(comm -13 <(echo "$before") <(find "$found" -type f | sort))
  if [[ -n $new ]]; then
    echo "fuzz_$target: new failing input(s) (log: $log):"
    echo "$new"
    echo "$new" >"$results/$target.new"
    [[ ${FUZZ_FINDINGS:-} == report ]] || ok=0
  elif [[ $explored == failed ]]; then
    ok=0  # it stopped without leaving an input: not a finding, a failure
  fi
  if [[ $ok -eq 1 ]]; then
    touch "$results/$target.passed"
  else
    echo "fuzz_$target: FAILED (log: $log)"
  fi
}

# The targets run $jobs at a time, each on one core as it would alone; their
# reports are printed in the targets' order once all are done.
results=$build/results
rm -rf "$results" && mkdir -p "$results"
rm -f "$build/findings/new"
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  fuzz_one "$target" >"$results/$target.out" 2>&1 &
done
wait
passed=0
failed=0
findings=()
for target in "${targets[@]}"; do
  cat "$results/$target.out"
  if [[ -f $results/$target.passed ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  [[ ! -f $results/$target.new ]] || findings+=("$(cat "$results/$target.new")")
done
echo "fuzz: $passed passed, $failed failed, ${#findings[@]} target(s) with new findings"
mkdir -p "$build/findings"
printf '%s\n' "${findings[@]}" | sed '/^$/d' >"$build/findings/new"
if [[ ${#findings[@]} -gt 0 ]]; then
  echo "fuzz: FINDINGS to mend, then keep under fuzz/corpus/<target>/regressions:"
  cat "$build/findings/new"
fi
[[ $failed -eq 0 ]]
