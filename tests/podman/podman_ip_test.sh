#!/usr/bin/env bash
# podman's CNI backend asks plova-ipam for the address given with --ip:
# the container gets it, its Lease records it, and taking the container off
# the network releases it. podman runs with a network configuration and a
# plugin folder of the test's own (CONTAINERS_CONF); the bridge gets no
# address on the host.
#
#   podman_ip_test.sh PLUGIN
set -euo pipefail
PLUGIN=${1:?usage: podman_ip_test.sh PLUGIN}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
command -v podman >/dev/null || { echo "SKIP: podman is not installed"; exit 77; }

WORK=$(mktemp -d /tmp/plova-podman.XXXXXX)
NAME=plova-podman-$$
RANGE=podman-$$
IMAGE=localhost/plova-podman-test:1
fail() { echo "FAIL: $*" >&2; exit 1; }

eval "$("$ROOT/scripts/cluster.sh" env)"
KUBECONFIG=$("$ROOT/scripts/cluster.sh" kubeconfig admin)
ADMIN=$KUBECONFIG
export KUBECONFIG CONTAINERS_CONF=$WORK/containers.conf
# The plane's tokens, beside its admin kubeconfig.
# shellcheck source=/dev/null
source "$(dirname "$ADMIN")/env"
api() { curl -sS --cacert "$PLOVA_CA_FILE" -H "Authorization: Bearer $ADMIN_TOKEN" \
  -H 'Content-Type: application/json' "$@"; }
# The sandbox's limits here are below podman's defaults for open files and
# processes; ask for limits the sandbox allows.
LIMITS=(--ulimit nofile=1024:1024 --ulimit nproc=1024:1024)

cleanup() {
  set +e
  podman rm -f -t 0 "$NAME" >/dev/null 2>&1
  podman rmi -f "$IMAGE" >/dev/null 2>&1
  api -X DELETE "$PLOVA_API_SERVER/apis/ipam.plova.dev/v1/ranges/$RANGE" -o /dev/null
  ip link del "plovapod$$" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/cni" "$WORK/net.d" "$WORK/root/bin"
cp "$PLUGIN" "$WORK/cni/plova-ipam"
cat >"$WORK/containers.conf" <<CONF
[network]
network_backend = "cni"
cni_plugin_dirs = ["$WORK/cni", "/usr/lib/cni"]
network_config_dir = "$WORK/net.d"
CONF
cat >"$WORK/net.d/$NAME.conflist" <<CONF
{"cniVersion": "1.0.0", "name": "$NAME", "plugins": [
  {"type": "bridge", "bridge": "plovapod$$", "isGateway": false, "ipMasq": false,
   "capabilities": {"ips": true}, "ipam": {"type": "plova-ipam"}}]}
CONF
cp /bin/busybox "$WORK/root/bin/" && ln -s busybox "$WORK/root/bin/sh" && ln -s busybox "$WORK/root/bin/ip"
tar -C "$WORK/root" -c . | podman import - "$IMAGE" >/dev/null

api -X POST "$PLOVA_API_SERVER/apis/ipam.plova.dev/v1/ranges" -o /dev/null -f --data \
  "{\"apiVersion\":\"ipam.plova.dev/v1\",\"kind\":\"Range\",\"metadata\":{\"name\":\"$RANGE\"},\"spec\":{\"type\":\"IPv4\",\"network\":\"198.51.100.0/24\",\"gateway\":\"198.51.100.1\"}}"

podman run -d --name "$NAME" "${LIMITS[@]}" --network "$NAME" --ip 198.51.100.77 "$IMAGE" \
  /bin/sh -c 'sleep 600' >/dev/null
got=$(podman exec "$NAME" ip -4 -o addr show eth0 | awk '{print $4}')
[[ $got == 198.51.100.77/24 ]] || fail "the container has ${got:-no address}, asked for 198.51.100.77"
id=$(podman inspect -f '{{.Id}}' "$NAME")
lease=$(api "$PLOVA_API_SERVER/apis/ipam.plova.dev/v1/leases/198-51-100-77")
[[ $(jq -r .spec.for <<<"$lease") == "$id" ]] || fail "the Lease of 198.51.100.77 is not the container's: $lease"
echo "podman run --ip 198.51.100.77: the container has $got, its Lease is 198-51-100-77"

# The network is taken down from here, with this environment: podman's own
# clean-up of a stopped container runs from conmon without it, so a plugin
# that finds its kubeconfig only through KUBECONFIG could not be reached
# there (a podman host names it in the plugin's configuration file).
podman network disconnect "$NAME" "$NAME"
code=$(api -o /dev/null -w '%{http_code}' "$PLOVA_API_SERVER/apis/ipam.plova.dev/v1/leases/198-51-100-77")
[[ $code == 404 ]] || fail "the Lease is still there after podman network disconnect (HTTP $code)"
echo "podman network disconnect released it"
