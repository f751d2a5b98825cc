#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, each fuzz target for a bounded time, the
# Debian package (built with its unit tests, installed and checked), then all
# tests, integration ones against a local control plane that this script
# starts and stops.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}

step() { echo "==> $*" >&2; }

step "dependencies"
scripts/install-deps.sh || exit 1

step "build (sanitizers)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLOVA_SANITIZE=ON >/dev/null || exit 1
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

# A fixed seed keeps the gate repeatable: what it finds replays anywhere, and
# a longer run with the same seed shows what it would find. Fresh seeds are
# for fuzz/run.sh by hand.
step "fuzzing the decoders (${FUZZ_SECONDS:-30} s a target, seed ${FUZZ_SEED:-1})"
FUZZ_BUILD_DIR=$ROOT/build-fuzz FUZZ_JOBS=$JOBS FUZZ_SEED=${FUZZ_SEED:-1} fuzz/run.sh "${FUZZ_SECONDS:-30}"
fuzz=$?

step "Debian package: build with its unit tests, install, check"
JOBS=$JOBS scripts/package.sh --install-check
pkg=$?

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
if [[ $pkg -ne 0 ]]; then
  echo "the Debian package failed" >&2
  exit $pkg
fi
exit $all
