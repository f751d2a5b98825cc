#!/usr/bin/env bash
# Builds the plova-ipam image archive (an OCI image layout in a tar, for
# `ctr images import` or `podman load`) from the project's own build and the
# machine's Debian packages; no base image.
#
#   scripts/image.sh [--build DIR] [--registry HOST | --tag REF] [--out FILE] [--print-ref]
#
#   --build DIR      the build tree holding the programs (default: build)
#   --tag REF        the image's name (default: plova-ipam:VERSION, VERSION
#                    from CMakeLists.txt; HOST/plova-ipam:VERSION with
#                    --registry)
#   --print-ref      print the image's name and build nothing
#   --out FILE   the archive (default: DIR/plova-ipam-image-VERSION.tar)
#
# The image holds /usr/lib/cni/plova-ipam, /usr/bin/plova-ipam-agent (the
# entry point), /usr/share/plova-ipam/install-node.sh, and what they run on:
# libc6 and the packages of every shared library the programs and bash load,
# as dpkg installs them (documentation left out), bash for the installer,
# and the static busybox for the commands it runs (with coreutils' install,
# which Debian's busybox lacks). SOURCE_DATE_EPOCH (default: the last
# commit's time) dates every file: the same commit and packages give the
# same archive. Prints the archive's path and sha256.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=SCRIPTDIR/oci.sh
source "$ROOT/scripts/oci.sh"

build=$ROOT/build ref="" out="" registry="" print_ref=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --tag) ref=$2; shift 2 ;;
    --registry) registry=$2/; shift 2 ;;
    --print-ref) print_ref=1; shift ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,20s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "image: unknown argument $1" >&2; exit 2 ;;
  esac
done
die() { echo "image: $*" >&2; exit 1; }

version=$(sed -n 's/^project(plova-ipam VERSION \([0-9][0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
[[ -n $version ]] || die "no version in $ROOT/CMakeLists.txt"
ref=${ref:-${registry}plova-ipam:$version}
if [[ $print_ref -eq 1 ]]; then echo "$ref"; exit 0; fi
out=${out:-$build/plova-ipam-image-$version.tar}
: "${SOURCE_DATE_EPOCH:=$(git -C "$ROOT" log -1 --format=%ct)}"
export SOURCE_DATE_EPOCH

plugin=$build/cmd/plova-ipam/plova-ipam
agent=$build/cmd/plova-ipam-agent/plova-ipam-agent
for p in "$plugin" "$agent"; do
  [[ -f $p && -x $p ]] || die "$p is missing: build the programs first (cmake --build $build)"
done
if [[ ! -x /bin/busybox || $(dpkg-query -S /bin/busybox 2>/dev/null) != busybox-static:* ]]; then
  die "/bin/busybox from busybox-static is needed (apt-get install busybox-static)"
fi
for t in jq dpkg-query ldd; do
  command -v "$t" >/dev/null || die "$t is needed"
done

umask 022
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rootfs=$work/root
mkdir "$rootfs"

# The machine's merged /usr (/bin -> usr/bin, ...) is the packages' layout.
for d in bin sbin lib lib64; do
  if [[ -L /$d ]]; then
    mkdir -p "$rootfs/$(readlink "/$d")"
    ln -s "$(readlink "/$d")" "$rootfs/$d"
  fi
done

# package_of FILE: the package that installed FILE, as dpkg names it.
package_of() {
  local f=$1 alt
  case $f in /usr/*) alt=${f#/usr} ;; *) alt=/usr$f ;; esac
  { dpkg-query -S "$f" 2>/dev/null || dpkg-query -S "$alt" 2>/dev/null; } \
    | grep -v '^diversion by' | sed -n '1s/: .*//p' || true
}

# copy_package PKG: PKG's files and symlinks, where dpkg put them.
copy_package() {
  local p
  while IFS= read -r p; do
    case $p in
      /usr/share/doc/*|/usr/share/man/*|/usr/share/info/*|/usr/share/lintian/*|/usr/share/locale/*) continue ;;
    esac
    # Folders come with their files; the merged /usr links are made above.
    [[ -d $p ]] && continue
    [[ -L $p || -f $p ]] || continue
    mkdir -p "$rootfs$(dirname "$p")"
    cp -a "$p" "$rootfs$p"
  done < <(dpkg-query -L "$1")
}

# Commands the installer needs that Debian's busybox lacks, taken alone from
# their packages.
borrowed=(/usr/bin/install)
for f in "${borrowed[@]}"; do
  [[ -x $f && -n $(package_of "$f") ]] || die "$f, installed by its Debian package, is needed"
done

# The packages: libc6 whole, bash, and those of every library ldd finds.
arch=$(dpkg --print-architecture)
declare -A packages=([libc6:$arch]=1 [$(package_of /bin/bash)]=1)
for prog in "$plugin" "$agent" /bin/bash "${borrowed[@]}"; do
  if ! libs=$(ldd "$prog" 2>&1); then
    [[ $libs == *"not a dynamic executable"* ]] || die "ldd $prog: $libs"
    libs=""
  fi
  if grep -q 'not found' <<<"$libs"; then die "$prog: libraries not found: $(grep 'not found' <<<"$libs")"; fi
  while read -r lib; do
    pkg=$(package_of "$lib")
    [[ -n $pkg ]] || die "$lib (for $prog) belongs to no package"
    packages[$pkg]=1
  done < <(awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' <<<"$libs")
done
echo "==> packages: $(printf '%s\n' "${!packages[@]}" | LC_ALL=C sort | tr '\n' ' ')" >&2
for pkg in "${!packages[@]}"; do copy_package "$pkg"; done

for f in "${borrowed[@]}"; do
  mkdir -p "$rootfs$(dirname "$f")"
  cp -a "$f" "$rootfs$f"
done
# Without their debug sections (most of their size), as the package ships them.
install -D -m 0755 "$plugin" "$rootfs/usr/lib/cni/plova-ipam"
install -D -m 0755 "$agent" "$rootfs/usr/bin/plova-ipam-agent"
strip --strip-debug "$rootfs/usr/lib/cni/plova-ipam" "$rootfs/usr/bin/plova-ipam-agent"
install -D -m 0755 "$ROOT/deploy/install-node.sh" "$rootfs/usr/share/plova-ipam/install-node.sh"

# busybox for every command no package brought, where busybox would put it.
install -D -m 0755 /bin/busybox "$rootfs/bin/busybox"
for a in $(/bin/busybox --list-full); do
  [[ $a != */* || -e $rootfs/$a || -L $rootfs/$a ]] && continue
  mkdir -p "$rootfs/$(dirname "$a")"
  ln -s /bin/busybox "$rootfs/$a"
done

mkdir -p "$rootfs/etc" "$rootfs/tmp" "$rootfs/root"
chmod 1777 "$rootfs/tmp"
echo 'root:x:0:0:root:/root:/bin/bash' >"$rootfs/etc/passwd"
echo 'root:x:0:' >"$rootfs/etc/group"

mkdir -p "$(dirname "$out")"
echo "==> $ref ($(du -sh "$rootfs" | cut -f1) unpacked, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)" >&2
oci_image "$ref" "$rootfs" "$out" --arch "$arch" --env PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  -- /usr/bin/plova-ipam-agent
sha256sum "$out"
