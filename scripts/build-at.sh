#!/usr/bin/env bash
# The plugin and the agent of an earlier commit, built once and kept: the
# older side of the node's upgrade tests.
#
#   scripts/build-at.sh COMMIT [LIKE]
#
# The commit's files (git archive) are built under
# PLOVA_CACHE_DIR/at/COMMIT (default ~/.cache/plova-ipam), configured as the
# build tree LIKE (default: build) is: its build type, compiler and linker
# flags, compiler launcher and PLOVA_ options. With the compiler cache of
# scripts/test.sh (CCACHE_DIR, paths relative to the sources) every file
# the two commits share is a cache hit, if LIKE was built with the same
# locale (scripts/test.sh builds both the same way). Only plova-ipam and
# plova-ipam-agent are built, and only once: later runs print the folder at
# once. Prints the build folder, which holds cmd/plova-ipam/plova-ipam and
# cmd/plova-ipam-agent/plova-ipam-agent as a build tree does.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
die() { echo "build-at: $*" >&2; exit 1; }
[[ $# -ge 1 ]] || die "usage: build-at.sh COMMIT [LIKE]"
sha=$(git -C "$ROOT" rev-parse --verify "$1^{commit}") || die "no commit $1"
like=${2:-$ROOT/build}
[[ -f $like/CMakeCache.txt ]] || die "$like is not a configured build tree"

dir=${PLOVA_CACHE_DIR:-${HOME:-/root}/.cache/plova-ipam}/at/$sha
mkdir -p "$dir"
exec 9>"$dir.lock"
flock 9
if [[ -f $dir/done ]]; then
  echo "$dir/build"
  exit 0
fi

setting() { sed -n "s/^$1:[A-Z]*=//p" "$like/CMakeCache.txt"; }
rm -rf "$dir/src" "$dir/build"
mkdir -p "$dir/src"
git -C "$ROOT" archive "$sha" | tar -x -C "$dir/src"
src=$dir/src
launcher=$(setting CMAKE_CXX_COMPILER_LAUNCHER)
if [[ $launcher == *ccache* ]]; then
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/plova-ipam/ccache}
  export CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
  export CCACHE_IGNOREOPTIONS="${CCACHE_IGNOREOPTIONS:+$CCACHE_IGNOREOPTIONS }-ffile-prefix-map=*"
fi
t0=$SECONDS
options=()
for o in PLOVA_WERROR PLOVA_STATIC_PLUGIN PLOVA_SANITIZE PLOVA_COMPRESS_DEBUG; do
  v=$(setting "$o")
  [[ -z $v ]] || options+=("-D$o=$v")
done
cmake -S "$src" -B "$dir/build" -G Ninja -DPLOVA_BUILD_TESTS=OFF "${options[@]}" \
  -DCMAKE_BUILD_TYPE="$(setting CMAKE_BUILD_TYPE)" \
  -DCMAKE_CXX_FLAGS="$(setting CMAKE_CXX_FLAGS | sed "s|$(setting CMAKE_HOME_DIRECTORY)|$src|g")" \
  -DCMAKE_EXE_LINKER_FLAGS="$(setting CMAKE_EXE_LINKER_FLAGS)" \
  ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"} >/dev/null
cmake --build "$dir/build" -j "${JOBS:-$(nproc)}" --target plova-ipam plova-ipam-agent >&2
echo "build-at: ${sha:0:12} built in $((SECONDS - t0)) s" >&2
touch "$dir/done"
echo "$dir/build"
