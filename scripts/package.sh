#!/usr/bin/env bash
# Builds the Debian package of plova-ipam in a temporary copy of the tree
# (dpkg-buildpackage writes beside the source folder) and prints the path of
# the .deb, copied to the output folder.
#
#   scripts/package.sh [--worktree] [--out DIR] [--install-check]
#                      [--reproducible-check]
#
#   --worktree       package the working tree (tracked and untracked files
#                    that git does not ignore) instead of the commit HEAD
#   --out DIR        where the .deb files go (default: build-deb)
#   --install-check  then install the package and check what it installed:
#                    the plugin's version text, the man page, the completions;
#                    the package is removed again unless it was installed
#                    before
#   --reproducible-check
#                    build a second time in another temporary folder, the
#                    compiler cache bypassed, and fail unless every .deb is
#                    the same byte for byte (sha256)
#
# JOBS sets the build's parallelism (default: nproc); DEB_BUILD_OPTIONS is
# passed on (nocheck skips the unit tests). With CMAKE_CXX_COMPILER_LAUNCHER=
# ccache the compiler cache serves builds in any temporary folder.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$ROOT/build-deb worktree=0 install_check=0 reproducible_check=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --worktree) worktree=1; shift ;;
    --out) out=$2; shift 2 ;;
    --install-check) install_check=1; shift ;;
    --reproducible-check) reproducible_check=1; shift ;;
    *) echo "package: unknown argument $1" >&2; exit 2 ;;
  esac
done
step() { echo "==> $*" >&2; }

cd "$ROOT"
# The build's date is the commit's: the same commit gives the same package.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)
export SOURCE_DATE_EPOCH

JOBS=${JOBS:-$(nproc)}
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$JOBS"

if [[ ${CMAKE_CXX_COMPILER_LAUNCHER:-} == *ccache* ]]; then
  # debhelper gives the build a HOME of its own: name the cache outright.
  CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
  # Paths are hashed relative to the temporary folder, and its name, which
  # dpkg's -ffile-prefix-map carries, is left out: the map sends it to "."
  # in every build.
  export CCACHE_DIR CCACHE_NOHASHDIR=1
  export CCACHE_IGNOREOPTIONS="${CCACHE_IGNOREOPTIONS:+$CCACHE_IGNOREOPTIONS }-ffile-prefix-map=*"
fi

works=()
trap 'rm -rf "${works[@]}"' EXIT

# build_in WORK: the .deb files of the tree (or of HEAD) built in WORK.
build_in() {
  local work=$1 src=$1/cni-plova-ipam
  mkdir -p "$src"
  if [[ $worktree -eq 1 ]]; then
    step "copying the working tree"
    git ls-files -z --cached --others --exclude-standard |
      tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$src"
  else
    step "copying $(git rev-parse --short HEAD)"
    git archive --format=tar HEAD | tar -xf - -C "$src"
  fi
  step "dpkg-buildpackage -b ($DEB_BUILD_OPTIONS)"
  local start
  start=$(date +%s)
  (cd "$src" && CCACHE_BASEDIR=$src dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 || {
    tail -60 "$work/build.log" >&2
    echo "package: dpkg-buildpackage failed" >&2
    return 1
  }
  step "built in $(($(date +%s) - start)) s"
  grep -E '^[0-9]+% tests passed|tests failed out of' "$work/build.log" >&2 || true
}

work=$(mktemp -d /tmp/plova-package.XXXXXX)
works+=("$work")
build_in "$work" || exit 1

if [[ $reproducible_check -eq 1 ]]; then
  again=$(mktemp -d /tmp/plova-package.XXXXXX)
  works+=("$again")
  step "building again to compare"
  export CCACHE_RECACHE=1  # compile anew: a cached object must equal a fresh one
  build_in "$again" || exit 1
  unset CCACHE_RECACHE
  same=1
  for f in "$work"/*.deb; do
    a=$(sha256sum <"$f") b=$(sha256sum 2>/dev/null <"$again/$(basename "$f")" || echo missing)
    if [[ $a == "$b" ]]; then
      step "same: $(basename "$f") ${a%% *}"
    else
      step "DIFFERENT: $(basename "$f") ${a%% *} ${b%% *}"
      same=0
    fi
  done
  if [[ $same -eq 0 ]]; then
    keep=$out/reproducible-check
    rm -rf "$keep" && mkdir -p "$keep/1" "$keep/2"
    cp "$work"/*.deb "$keep/1/" && cp "$again"/*.deb "$keep/2/"
    echo "package: two builds differ; both kept under $keep (dpkg-deb -R, then diff -r)" >&2
    exit 1
  fi
fi

mkdir -p "$out"
cp "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$out"/
deb=$(ls "$work"/plova-ipam_*.deb)
deb=$out/$(basename "$deb")
for f in "$work"/*.deb; do step "$(basename "$f")"; done

if [[ $install_check -eq 1 ]]; then
  step "install check"
  was_installed=0
  if dpkg-query -W -f='${Status}' plova-ipam 2>/dev/null | grep -q "ok installed"; then
    was_installed=1
  fi
  dpkg -i "$deb" >/dev/null
  failed=0
  check() { # WHAT COMMAND...
    local what=$1; shift
    if "$@"; then echo "ok   $what" >&2; else echo "FAIL $what" >&2; failed=1; fi
  }
  plugin=/usr/lib/cni/plova-ipam
  version_text=$("$plugin" version -v)
  printf '%s\n' "$version_text" >&2
  deb_version=$(dpkg-query -W -f='${Version}' plova-ipam)
  check "version -v names the packaging build" \
    grep -q "^builder: dpkg-buildpackage (.*arch: $(dpkg --print-architecture).*version: $deb_version)$" \
    <<<"$version_text"
  check "version -v carries the commit's date" \
    grep -qxF "build date: $(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")" <<<"$version_text"
  # The plugin builds its cluster client before it dispatches, also for
  # VERSION: a kubeconfig is needed, a reachable server is not.
  printf '%s\n' 'apiVersion: v1' 'kind: Config' 'clusters: [{name: c, cluster: {server: "https://127.0.0.1:9"}}]' \
    'users: [{name: u, user: {token: t}}]' 'contexts: [{name: x, context: {cluster: c, user: u}}]' \
    'current-context: x' >"$work/kubeconfig"
  check "CNI VERSION answers" \
    bash -c "CNI_COMMAND=VERSION KUBECONFIG=$work/kubeconfig $plugin </dev/null | grep -q supportedVersions"
  check "Static-Built-Using names the TLS library compiled in" \
    grep -qF "mbedtls (= $(dpkg-query -W -f='${source:Version}' libmbedtls-dev))" \
    <<<"$(dpkg-deb -f "$deb" Static-Built-Using)"
  page=$(MANWIDTH=80 man -P cat plova-ipam 2>/dev/null || true)
  check "man plova-ipam renders" grep -q "^NAME" <<<"$page"
  check "man plova-ipam-version renders" bash -c 'man -P cat plova-ipam-version 2>/dev/null | grep -q "Print version information"'
  check "Markdown reference installed" \
    bash -c 'test -s /usr/share/doc/plova-ipam/plova-ipam.md || test -s /usr/share/doc/plova-ipam/plova-ipam.md.gz'
  check "bash completion loads" bash -c \
    'source /usr/share/bash-completion/completions/plova-ipam && complete -p plova-ipam >/dev/null'
  check "zsh completion installed" grep -q "^#compdef plova-ipam" /usr/share/zsh/vendor-completions/_plova-ipam
  if [[ $was_installed -eq 0 ]]; then
    dpkg -r plova-ipam >/dev/null
  fi
  [[ $failed -eq 0 ]] || { echo "package: the install check failed" >&2; exit 1; }
fi
echo "$deb"
