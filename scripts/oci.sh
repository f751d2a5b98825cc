# shellcheck shell=bash
# OCI image archives from a folder, byte for byte the same for the same
# folder and SOURCE_DATE_EPOCH. Sourced; defines functions only.
#
#   oci_image REF ROOTFS OUT [--env K=V]... [--arch ARCH] [--] ENTRYPOINT...
#
# writes to OUT a tar of an OCI image layout (oci-layout, index.json,
# blobs/sha256/...) holding one image of one uncompressed layer made from
# ROOTFS, named REF for containerd (io.containerd.image.name) and by its tag
# for the layout (org.opencontainers.image.ref.name). Env defaults to
# PATH=/usr/sbin:/usr/bin:/sbin:/bin; --env K=V replaces or adds K. ARCH
# defaults to amd64. Every entry gets owner 0:0 and the time
# SOURCE_DATE_EPOCH (default 0), which also becomes the config's "created"
# when set. Modes lose what a umask decides: u+rw, go-w, a+rX, except on
# sticky folders (a /tmp of 1777), which keep theirs. Needs GNU tar, jq,
# sha256sum.

# oci_tag REF: the tag of REF ("latest" when it names none).
oci_tag() {
  local name=${1%%@*}
  if [[ ${name##*/} == *:* ]]; then echo "${name##*:}"; else echo latest; fi
}

# A subshell: options, traps and the working folder stay its own.
oci_image() (
  set -euo pipefail
  [[ $# -ge 3 ]] || { echo "oci_image: REF ROOTFS OUT [options] [--] ENTRYPOINT..." >&2; return 2; }
  local ref=$1 rootfs=$2 out=$3 arch=amd64 epoch=${SOURCE_DATE_EPOCH:-0} created=""
  local -a env=(PATH=/usr/sbin:/usr/bin:/sbin:/bin)
  shift 3
  while [[ $# -gt 0 ]]; do
    case $1 in
      --env)
        [[ ${2:-} == ?*=* ]] || { echo "oci_image: --env needs K=V" >&2; return 2; }
        local i kept=()
        for i in "${env[@]}"; do [[ ${i%%=*} == "${2%%=*}" ]] || kept+=("$i"); done
        env=("${kept[@]}" "$2"); shift 2 ;;
      --arch) arch=$2; shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  [[ $# -gt 0 ]] || { echo "oci_image: no entry point" >&2; return 2; }
  [[ -d $rootfs ]] || { echo "oci_image: $rootfs is not a folder" >&2; return 2; }
  [[ $epoch =~ ^[0-9]+$ ]] || { echo "oci_image: SOURCE_DATE_EPOCH=$epoch is not a number" >&2; return 2; }
  if [[ -n ${SOURCE_DATE_EPOCH:-} ]]; then created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ); fi

  # Beside OUT, so the final mv stays on one file system.
  local d
  d=$(mktemp -d "$(dirname "$out")/.oci.XXXXXX")
  trap 'rm -rf "$d"' EXIT
  mkdir -p "$d/blobs/sha256"
  local -a fixed=(--owner=0 --group=0 --numeric-owner --mtime="@$epoch" --hard-dereference --format=gnu)

  # tar's --mode applies to every entry, so sticky folders go in a second
  # pass with their own modes; each list is sorted, the archive the same.
  (cd "$rootfs" && find . \( -type l -o ! -perm -1000 \) -print0 | LC_ALL=C sort -z) >"$d/plain"
  (cd "$rootfs" && find . ! -type l -perm -1000 -print0 | LC_ALL=C sort -z) >"$d/sticky"
  tar "${fixed[@]}" --mode=u+rw,go-w,a+rX -C "$rootfs" --null --no-recursion -T "$d/plain" -cf "$d/layer"
  if [[ -s $d/sticky ]]; then
    tar "${fixed[@]}" -C "$rootfs" --null --no-recursion -T "$d/sticky" -rf "$d/layer"
  fi

  # blob FILE: moves FILE into blobs/, prints a descriptor's digest and size.
  blob() {
    local sum size
    sum=$(sha256sum <"$1" | cut -d' ' -f1)
    size=$(stat -c %s "$1")
    mv "$1" "$d/blobs/sha256/$sum"
    echo "sha256:$sum $size"
  }
  local x layer layer_size config config_size manifest manifest_size
  x=$(blob "$d/layer"); read -r layer layer_size <<<"$x"
  jq -cn --arg arch "$arch" --arg created "$created" --arg diff "$layer" \
     --argjson env "$(jq -cn '$ARGS.positional' --args -- "${env[@]}")" '
    {architecture: $arch, os: "linux"}
    + (if $created == "" then {} else {created: $created} end)
    + {config: {Entrypoint: $ARGS.positional, Env: $env},
       rootfs: {type: "layers", diff_ids: [$diff]}}' --args -- "$@" >"$d/config"
  x=$(blob "$d/config"); read -r config config_size <<<"$x"
  jq -cn --arg c "$config" --argjson cs "$config_size" --arg l "$layer" --argjson ls "$layer_size" '
    {schemaVersion: 2, mediaType: "application/vnd.oci.image.manifest.v1+json",
     config: {mediaType: "application/vnd.oci.image.config.v1+json", digest: $c, size: $cs},
     layers: [{mediaType: "application/vnd.oci.image.layer.v1.tar", digest: $l, size: $ls}]}' \
    >"$d/manifest"
  x=$(blob "$d/manifest"); read -r manifest manifest_size <<<"$x"
  jq -cn --arg m "$manifest" --argjson ms "$manifest_size" --arg arch "$arch" \
     --arg ref "$ref" --arg tag "$(oci_tag "$ref")" '
    {schemaVersion: 2, mediaType: "application/vnd.oci.image.index.v1+json",
     manifests: [{mediaType: "application/vnd.oci.image.manifest.v1+json",
       digest: $m, size: $ms, platform: {architecture: $arch, os: "linux"},
       annotations: {"io.containerd.image.name": $ref,
                     "org.opencontainers.image.ref.name": $tag}}]}' >"$d/index.json"
  echo '{"imageLayoutVersion":"1.0.0"}' >"$d/oci-layout"
  tar "${fixed[@]}" --sort=name --mode=u+rw,go=rX -C "$d" -cf "$d/image.tar" oci-layout index.json blobs
  mv "$d/image.tar" "$out"
)
