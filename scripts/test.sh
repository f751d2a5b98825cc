#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, then all tests, integration ones against a
# local control plane that this script starts and stops.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}

step() { echo "==> $*" >&2; }

step "dependencies"
scripts/install-deps.sh || exit 1

step "build (sanitizers)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLOVA_SANITIZE=ON -DPLOVA_FUZZ=ON >/dev/null || exit 1
cmake --build build-asan -j "$JOBS" || exit 1

step "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build build -j "$JOBS" || exit 1

step "control plane"
trap 'scripts/cluster.sh down' EXIT
scripts/cluster.sh up || exit 1

step "unit tests under sanitizers"
ctest --test-dir build-asan -L unit -j "$JOBS" --output-on-failure
asan=$?

step "fuzzing the protobuf decoders (${FUZZ_SECONDS:-30} s a target)"
fuzz=0
for target in lease_list range_list; do
  work=$(mktemp -d)
  cp fuzz/corpus/$target/* "$work/"
  ASAN_OPTIONS=max_allocation_size_mb=64:allocator_may_return_null=0:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    build-asan/fuzz/fuzz_$target -max_total_time="${FUZZ_SECONDS:-30}" -max_len=65536 \
      -artifact_prefix="build-asan/fuzz/$target-" "$work" >"build-asan/fuzz/$target.log" 2>&1 ||
    { fuzz=1; tail -20 "build-asan/fuzz/$target.log"; }
  tail -1 "build-asan/fuzz/$target.log"
  rm -rf "$work"
done

step "all tests"
ctest --test-dir build -j "$JOBS" --output-on-failure
all=$?

if [[ $asan -ne 0 ]]; then
  echo "the unit tests failed under the sanitizers" >&2
  exit $asan
fi
if [[ $fuzz -ne 0 ]]; then
  echo "fuzzing found a failing input" >&2
  exit 1
fi
exit $all
