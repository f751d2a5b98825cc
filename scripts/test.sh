#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, the fuzz targets (every kept input, then a
# bounded exploration), the Debian package (built, installed and checked),
# then all tests, integration ones against a local control plane and node
# that this script starts fresh and stops: a plane and node already up in its
# state folder (PLOVA_CLUSTER_DIR; the demo's, or one left by an interrupted
# run) are stopped first, since the tests own every Range and Lease they find.
# Warnings are errors here (PLOVA_WERROR), in the package too; the package
# skips its own unit test run (DEB_BUILD_OPTIONS=nocheck), as they ran
# above. At the end it prints how long each step took.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}

SECONDS=0
source scripts/steps.sh
timings() {
  echo "==> time of each step" >&2
  step_times >&2
  echo "==> disk: the build trees, then what is left" >&2
  du -sh build-asan build build-fuzz ${CCACHE_DIR:+"$CCACHE_DIR"} >&2 2>/dev/null
  df -h --output=avail,target . >&2
  if [[ ${CMAKE_CXX_COMPILER_LAUNCHER:-} == ccache ]]; then ccache -s >&2; fi
}

trap timings EXIT

step "dependencies"
scripts/install-deps.sh || exit 1

# One compiler cache for every tree (sanitizers, release, fuzzing, package),
# kept across runs under ~/.cache. Paths inside the tree are hashed relative
# to it, so another clone of the same commit hits too; the release tree and
# the package map their source folder to "." (-ffile-prefix-map), and the
# folder named there is left out of the keys.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/plova-ipam/ccache}
  export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
  export CCACHE_IGNOREOPTIONS="${CCACHE_IGNOREOPTIONS:+$CCACHE_IGNOREOPTIONS }-ffile-prefix-map=*"
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-3G}  # four trees take about 1 GB
  ccache -z >/dev/null
fi

step "build (sanitizers)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLOVA_SANITIZE=ON -DPLOVA_WERROR=ON \
  ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null || exit 1
cmake --build build-asan -j "$JOBS" || exit 1

# The release tree is built as the Debian package is (dpkg-buildflags with
# debian/rules' options, no build type, the folder "build", debian/rules'
# locale, on which the cache keys too), so the tests run what ships and the
# package step finds every object in the compiler cache.
step "build"
rules_var() { sed -n "s/^export $1 *= *//p" debian/rules; }
maint_options=$(rules_var DEB_BUILD_MAINT_OPTIONS) rules_locale=$(rules_var LC_ALL)
pkgflags() { DEB_BUILD_MAINT_OPTIONS=$maint_options dpkg-buildflags --get "$1"; }
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=None -DPLOVA_WERROR=ON \
  -DCMAKE_CXX_FLAGS="$(pkgflags CXXFLAGS) $(pkgflags CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(pkgflags LDFLAGS)" \
  ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null || exit 1
LC_ALL=$rules_locale cmake --build build -j "$JOBS" || exit 1
# The earlier plugin and agent of the node's upgrade tests, built once per
# machine, as this tree is, so the compiler cache serves what they share.
LC_ALL=$rules_locale JOBS=$JOBS scripts/build-at.sh "$(<tests/node/upgrade_from)" build >/dev/null ||
  exit 1

step "control plane"
trap 'scripts/cluster.sh down; timings' EXIT
scripts/cluster.sh down || exit 1
# The node's programs with the API server's, in one Go build on a new
# machine (the node tests would otherwise build them a second time).
scripts/node.sh build || exit 1
scripts/cluster.sh up || exit 1

step "unit tests under sanitizers"
ctest --test-dir build-asan -L unit -j "$JOBS" --output-on-failure
asan=$?

# Every kept input of each fuzz target must pass: a failure fails the run.
# Then each target explores for a while; libFuzzer does not repeat itself
# even with a fixed seed (two runs of one binary part ways after a few
# thousand inputs), so what the exploration finds goes to
# build-fuzz/findings and is listed, to be mended and kept, without failing
# this run: a gate that passes or fails by chance says nothing about the
# commit. fuzz/run.sh by hand fails on a finding.
step "fuzzing the decoders (${FUZZ_SECONDS:-30} s a target)"
FUZZ_BUILD_DIR=$ROOT/build-fuzz FUZZ_JOBS=$JOBS FUZZ_SEED=${FUZZ_SEED:-1} FUZZ_FINDINGS=report \
  fuzz/run.sh "${FUZZ_SECONDS:-30}"
fuzz=$?
fuzz_new=$(cat "$ROOT/build-fuzz/findings/new" 2>/dev/null)

step "Debian package: build (nocheck), install, check"
DEB_BUILD_OPTIONS=nocheck PLOVA_WERROR=ON JOBS=$JOBS scripts/package.sh --install-check
pkg=$?

step "all tests"
ctest --test-dir build -j "$JOBS" --output-on-failure -LE node
all=$?

step "node tests (kubelet, containerd, plova-ipam on a real node)"
ctest --test-dir build --output-on-failure -L node
node=$?

if [[ -n $fuzz_new ]]; then
  echo "fuzzing found new failing inputs (this run does not fail on them; mend, then keep them):" >&2
  echo "$fuzz_new" >&2
fi
if [[ $asan -ne 0 ]]; then
  echo "the unit tests failed under the sanitizers" >&2
  exit $asan
fi
if [[ $fuzz -ne 0 ]]; then
  echo "a kept fuzz input fails" >&2
  exit 1
fi
if [[ $pkg -ne 0 ]]; then
  echo "the Debian package failed" >&2
  exit $pkg
fi
if [[ $node -ne 0 ]]; then
  echo "the node tests failed" >&2
  exit $node
fi
exit $all
