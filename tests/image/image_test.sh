#!/usr/bin/env bash
# The image archive of scripts/image.sh: the same bytes from the same build
# whatever the umask or temporary folder, an OCI layout whose digests hold
# and whose name and config are the expected ones, and a root that runs the
# plugin, the agent, bash and the installer on its own C library (chroot).
# With podman installed, the archive must also load there.
#
#   tests/image/image_test.sh [BUILD_DIR]     (default: build)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok   $*"; }

# chroot needs root; elsewhere a user namespace stands in for it.
as_root=()
if [[ $EUID -ne 0 ]]; then as_root=(unshare --map-root-user); fi
CHROOT=$(command -v chroot) || fail "chroot is needed"

# image.sh would read the date from git itself; pinned here, a commit made
# while the test runs does not split the two builds.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
version=$(sed -n 's/^project(plova-ipam VERSION \([0-9][0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
image_ref=plova-ipam:$version

# ---------------------------------------------------------------- oci_image

# A small root made under two umasks gives one archive; the sticky /tmp
# keeps its mode; both call forms carry the entry point as given.
# shellcheck source=SCRIPTDIR/../../scripts/oci.sh
source "$ROOT/scripts/oci.sh"
fixture() { # DIR UMASK
  (umask "$2"; mkdir -p "$1/bin" "$1/tmp" "$1/etc"
   echo 'root:x:0:' >"$1/etc/group"
   printf '#!/bin/sh\n' >"$1/bin/run"; chmod u+x "$1/bin/run"
   ln -s run "$1/bin/sh"; chmod 1777 "$1/tmp")
}
fixture "$work/r1" 022
fixture "$work/r2" 077
SOURCE_DATE_EPOCH=86400 oci_image t.example/t:1 "$work/r1" "$work/o1.tar" /bin/sh -c 'echo hi'
SOURCE_DATE_EPOCH=86400 oci_image t.example/t:1 "$work/r2" "$work/o2.tar" /bin/sh -c 'echo hi'
cmp -s "$work/o1.tar" "$work/o2.tar" || fail "oci_image: the umask changes the archive"
(unset SOURCE_DATE_EPOCH; oci_image t.example/t "$work/r1" "$work/o3.tar" --env A=1 --env PATH=/bin -- /bin/run --x)
# oci_json TAR: the image's config, then its layer's listing.
oci_json() {
  local d; d=$(mktemp -d "$work/x.XXXXXX")
  tar -C "$d" -xf "$1"
  local m; m=$d/blobs/sha256/$(jq -r '.manifests[0].digest | ltrimstr("sha256:")' "$d/index.json")
  jq -c '{name: .manifests[0].annotations}' "$d/index.json"
  jq -c '{config: .config, created}' "$d/blobs/sha256/$(jq -r '.config.digest | ltrimstr("sha256:")' "$m")"
  tar -tvf "$d/blobs/sha256/$(jq -r '.layers[0].digest | ltrimstr("sha256:")' "$m")" | awk '{s = $1 " " $6; if ($7 == "->") s = s " -> " $8; print s}'
}
got=$(oci_json "$work/o1.tar")
want='{"name":{"io.containerd.image.name":"t.example/t:1","org.opencontainers.image.ref.name":"1"}}
{"config":{"Entrypoint":["/bin/sh","-c","echo hi"],"Env":["PATH=/usr/sbin:/usr/bin:/sbin:/bin"]},"created":"1970-01-02T00:00:00Z"}
drwxr-xr-x ./
drwxr-xr-x ./bin/
-rwxr-xr-x ./bin/run
lrwxr-xr-x ./bin/sh -> run
drwxr-xr-x ./etc/
-rw-r--r-- ./etc/group
drwxrwxrwt ./tmp/'
[[ $got == "$want" ]] || fail "oci_image wrote:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"
got=$(oci_json "$work/o3.tar" | sed -n 1,2p)
want='{"name":{"io.containerd.image.name":"t.example/t","org.opencontainers.image.ref.name":"latest"}}
{"config":{"Entrypoint":["/bin/run","--x"],"Env":["A=1","PATH=/bin"]},"created":null}'
[[ $got == "$want" ]] || fail "oci_image with options wrote:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"
ok "oci_image: umask-free modes, sticky /tmp, names, entry point and env as given"

# ---------------------------------------------------------------- reproducible

a=$work/a.tar b=$work/b.tar
nice "$ROOT/scripts/image.sh" --build "$BUILD" --out "$a" >"$work/a.log" 2>&1 ||
  fail "image.sh: $(cat "$work/a.log")"
mkdir "$work/tmp-b"
(umask 077; TMPDIR=$work/tmp-b nice "$ROOT/scripts/image.sh" --build "$BUILD" --out "$b") \
  >"$work/b.log" 2>&1 || fail "image.sh (umask 077): $(cat "$work/b.log")"
if ! cmp -s "$a" "$b"; then
  diff <(tar -tvf "$a") <(tar -tvf "$b") >&2 || true
  fail "two builds of the image differ: $(sha256sum "$a" "$b")"
fi
grep -qF "$(sha256sum "$a" | cut -d' ' -f1)" "$work/a.log" || fail "image.sh did not print the archive's sha256"
ok "two builds are the same bytes ($(stat -c %s "$a") bytes)"

# ---------------------------------------------------------------- layout

oci=$work/oci
mkdir "$oci"
tar -C "$oci" -xf "$a"
jq -e '.imageLayoutVersion == "1.0.0"' "$oci/oci-layout" >/dev/null || fail "oci-layout: $(cat "$oci/oci-layout")"
# blob DESCRIPTOR: the blob's path, once its digest and size match.
blob() {
  local digest size f
  digest=$(jq -r .digest <<<"$1") size=$(jq -r .size <<<"$1")
  f=$oci/blobs/sha256/${digest#sha256:}
  [[ -f $f ]] || fail "no blob for $digest"
  [[ sha256:$(sha256sum <"$f" | cut -d' ' -f1) == "$digest" ]] || fail "blob $digest: wrong digest"
  [[ $(stat -c %s "$f") == "$size" ]] || fail "blob $digest: size is not $size"
  echo "$f"
}
jq -e --arg ref "$image_ref" --arg tag "$version" '.manifests | length == 1 and
    .[0].annotations["io.containerd.image.name"] == $ref and
    .[0].annotations["org.opencontainers.image.ref.name"] == $tag' "$oci/index.json" >/dev/null ||
  fail "index.json does not name $image_ref: $(cat "$oci/index.json")"
manifest=$(blob "$(jq -c '.manifests[0]' "$oci/index.json")")
config=$(blob "$(jq -c .config "$manifest")")
[[ $(jq '.layers | length' "$manifest") == 1 ]] || fail "not one layer: $(cat "$manifest")"
layer=$(blob "$(jq -c '.layers[0]' "$manifest")")
jq -e '.layers[0].mediaType == "application/vnd.oci.image.layer.v1.tar"' "$manifest" >/dev/null ||
  fail "layer is not an uncompressed tar: $(cat "$manifest")"
jq -e --arg diff "sha256:${layer##*/}" \
   --arg created "$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)" '
    .rootfs.diff_ids == [$diff] and .created == $created and
    .config.Entrypoint == ["/usr/bin/plova-ipam-agent"] and
    any(.config.Env[]; . == "PATH=/usr/sbin:/usr/bin:/sbin:/bin")' "$config" >/dev/null ||
  fail "config: $(cat "$config")"
ok "index.json names $image_ref; digests, sizes and config hold"

# ---------------------------------------------------------------- layer

tar -tvf "$layer" >"$work/layer.list"
if awk '$2 != "0/0"' "$work/layer.list" | grep -q .; then
  fail "entries not owned by 0/0: $(awk '$2 != "0/0"' "$work/layer.list" | head -3)"
fi
grep -qE '^drwxrwxrwt .* \./tmp/$' "$work/layer.list" || fail "/tmp is not 1777: $(grep ' ./tmp/$' "$work/layer.list")"
# listed MODE PATH: the layer has PATH, its mode starting with MODE.
listed() {
  awk -v m="$1" -v p=".$2" 'index($1, m) == 1 && $NF == p {found = 1} END {exit !found}' "$work/layer.list"
}
rootfs=$work/root
mkdir "$rootfs"
"${as_root[@]}" tar -C "$rootfs" -xf "$layer"
for f in /usr/lib/cni/plova-ipam:cmd/plova-ipam/plova-ipam \
         /usr/bin/plova-ipam-agent:cmd/plova-ipam-agent/plova-ipam-agent \
         /usr/share/plova-ipam/install-node.sh:../deploy/install-node.sh; do
  listed "-rwxr-xr-x" "${f%%:*}" || fail "layer lacks ${f%%:*} as an executable file"
  src=$BUILD/${f#*:}
  if [[ ${f#*:} == ../* ]]; then
    src=$ROOT/${f#*:../}
  else  # the programs go in without their debug sections
    strip --strip-debug -o "$work/stripped" "$src"
    src=$work/stripped
  fi
  cmp -s "$src" "$rootfs${f%%:*}" || fail "${f%%:*} differs from $src"
done
# The loader and libc where libc6 puts them, resolved inside the root.
arch=$(dpkg --print-architecture)
for p in $(dpkg-query -L "libc6:$arch" | grep -E '/(ld-linux[^/]*\.so\.[0-9]+|libc\.so\.6)$'); do
  real=$("${as_root[@]}" "$CHROOT" "$rootfs" /bin/busybox readlink -f "$p") || fail "$p does not resolve in the image"
  listed "-" "$real" || fail "$p ($real) is not a file in the layer"
done
ok "layer holds the programs, the installer and libc6's loader and libc, all 0/0"

# ---------------------------------------------------------------- chroot

# in_root ENV... -- COMMAND...: COMMAND in the image's root with only ENV.
in_root() {
  local -a env=()
  while [[ $1 != -- ]]; do env+=("$1"); shift; done
  shift
  "${as_root[@]}" env -i "${env[@]}" "$CHROOT" "$rootfs" "$@" </dev/null
}
out=$(in_root CNI_COMMAND=VERSION -- /usr/lib/cni/plova-ipam 2>"$work/err") ||
  fail "plova-ipam VERSION in the image: $(cat "$work/err")"
[[ $out == *'"cniVersion":"1.1.0"'* ]] || fail "plova-ipam VERSION answered: $out"
out=$(in_root -- /usr/bin/plova-ipam-agent --version 2>&1) || fail "plova-ipam-agent --version in the image: $out"
[[ $out == *"$version"* ]] || fail "plova-ipam-agent --version answered: $out"
out=$(in_root -- /bin/bash -c 'echo ok' 2>&1) || fail "bash in the image: $out"
[[ $out == ok ]] || fail "bash in the image answered: $out"
ok "plugin, agent and bash run in the image's root"

# The installer as the installer DaemonSet runs it, the node's folders
# under /host.
path=$(jq -r '.config.Env[] | select(startswith("PATH="))' "$config")
sa=/var/run/secrets/kubernetes.io/serviceaccount
mkdir -p "$rootfs$sa" "$rootfs/host/opt/cni/bin" "$rootfs/host/etc/cni-plova-ipam"
echo token-1 >"$rootfs$sa/token"
printf 'not a real CA\n' >"$rootfs$sa/ca.crt"
# shellcheck disable=SC2016
out=$(in_root "$path" -- /bin/bash -c '
  set -euo pipefail
  sa=/var/run/secrets/kubernetes.io/serviceaccount
  install -D -m 0600 "$sa/token" /host/etc/cni-plova-ipam/token
  /usr/share/plova-ipam/install-node.sh --binary /usr/lib/cni/plova-ipam \
    --server https://10.0.0.1:443 --ca "$sa/ca.crt" --token-file /etc/cni-plova-ipam/token \
    --cni-bin /opt/cni/bin --conf-dir /etc/cni-plova-ipam --prefix /host' 2>&1) ||
  fail "install-node.sh in the image: $out"
cmp -s "$rootfs/usr/lib/cni/plova-ipam" "$rootfs/host/opt/cni/bin/plova-ipam" ||
  fail "the installer did not install the plugin: $out"
kc=$rootfs/host/etc/cni-plova-ipam/kubeconfig
grep -qF 'server: https://10.0.0.1:443' "$kc" || fail "kubeconfig: $(cat "$kc")"
[[ $(sed -n 's/^ *certificate-authority-data: //p' "$kc" | base64 -d) == 'not a real CA' ]] ||
  fail "kubeconfig's CA is not the file's: $(cat "$kc")"
grep -qxF 'kubeconfig: /etc/cni-plova-ipam/kubeconfig' "$rootfs/host/etc/cni-plova-ipam/plova-ipam.yaml" ||
  fail "plova-ipam.yaml: $(cat "$rootfs/host/etc/cni-plova-ipam/plova-ipam.yaml")"
ok "install-node.sh runs in the image with its bash and busybox"

# ---------------------------------------------------------------- podman

if command -v podman >/dev/null; then
  had=$(podman images -q "$image_ref")
  out=$(podman load -i "$a" 2>&1) || fail "podman load: $out"
  # The listing is read with its errors, so that a failing podman says why.
  listed=$(podman images --format '{{.Repository}}:{{.Tag}}' 2>&1) || fail "podman images: $listed"
  grep -qxE "(localhost/)?${image_ref//./\\.}" <<<"$listed" ||
    fail "podman does not list $image_ref after loading it: $out; it lists: $listed"
  id=$(podman image inspect --format '{{.Id}}' "$image_ref")
  [[ sha256:$id == "sha256:${config##*/}" ]] || fail "podman's image $id is not the config's ${config##*/}"
  [[ -n $had ]] || podman rmi "$image_ref" >/dev/null
  ok "podman loads the archive as $image_ref"
else
  echo "skip podman is not installed; podman load not checked"
fi
echo "PASS"
