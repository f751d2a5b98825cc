#!/bin/sh
# Runs each protobuf fuzz target for a bounded time, then replays the corpus.
#   fuzz/run.sh [seconds per target, default 60] [build dir, default build-fuzz]
# Configures the build on first use: libFuzzer when $CXX is a clang that can
# compile std::expected, else the replay-and-mutate driver under g++. A
# crash, a sanitizer report or an allocation above 64 MiB (the inputs are
# far smaller, so it would be sized by an unchecked length) fails the run.
set -eu
secs=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-2}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOVA_FUZZ=ON
fi
cmake --build "$build" --target fuzz_lease_list fuzz_range_list -j"$jobs"

export ASAN_OPTIONS=max_allocation_size_mb=64:allocator_may_return_null=0:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$build/artifacts"
for target in lease_list range_list; do
  work=$(mktemp -d)
  cp "$root/fuzz/corpus/$target/"* "$work/"
  echo "== fuzz_$target: ${secs}s"
  "$build/plova/fuzz/fuzz_$target" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 \
    -malloc_limit_mb=64 -artifact_prefix="$build/artifacts/$target-" "$work"
  # Everything found along the way, and the kept crashers, replay cleanly.
  "$build/plova/fuzz/fuzz_$target" -runs=0 "$work" "$root/fuzz/corpus/$target"
  rm -rf "$work"
done
