#!/usr/bin/env bash
# The main job, end to end: a local control plane serving Ranges and Leases,
# plova-ipam built, and a node (scripts/node.sh) whose kubelet and containerd
# give the pods of a Deployment their addresses through it. Where the node
# cannot start, the demo says why and shows the plugin behind Debian's bridge
# plugin in two network namespaces instead.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

# Each step's time, printed at the end (however the demo ends).
source scripts/steps.sh
step_banner() { printf '\n== %s\n' "$*"; }
timings() {
  printf '\n== time of each step\n'
  step_times
}
at_exit=(timings)
on_exit() { local f; for f in "${at_exit[@]}"; do "$f"; done; }
trap on_exit EXIT

step "installing what the demo needs (Debian's packages)"
scripts/install-deps.sh
step "building plova-ipam and its node agent"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target plova-ipam plova-ipam-agent -j "$(nproc)" | tail -1
step "building the Kubernetes programs (once, cached; one Go build for the plane and the node)"
scripts/node.sh build
step "starting the local control plane"
scripts/cluster.sh up
eval "$(scripts/cluster.sh env)"

node_demo() {
  source tests/node/node_lib.sh
  local ns=plova-demo
  node_cleanup() {
    k delete namespace plova-demo --wait=false >/dev/null 2>&1 || true
    k delete ranges.ipam.plova.dev node >/dev/null 2>&1 || true
  }
  at_exit=(node_cleanup timings)
  k delete ranges.ipam.plova.dev --all >/dev/null
  step "an operator creates the node's Range ($NODE_NET.0/24, handing out .10 to .250)"
  node_range node "$NODE_NET.10" "$NODE_NET.250"
  k get ranges.ipam.plova.dev node -o json | jq -c '{name: .metadata.name, spec}'

  step "a Deployment of 10 pods"
  local t0=$SECONDS
  deployment "$ns" web 10
  wait_running "$ns" 10 300
  echo "10 pods Running in $((SECONDS - t0)) s"
  k get pods -n "$ns" -o wide
  step "their Leases: each address held for its pod's sandbox by this node's plugin"
  k get leases.ipam.plova.dev
  check_leases "$ns" 10 && echo "every pod's IP is the IP of its sandbox's Lease"
  step "plova-ipam as the DaemonSets installed it: the node agent's pod served each ADD"
  k get pods -n plova-system -o wide
  echo "ADDs in the agent's log (JSON lines): $(k logs -n plova-system daemonset/plova-ipam-agent |
    jq -R 'fromjson? | select(.msg == "success" and .cmd == "add")' | jq -s length)"

  step "one pod pings another over the node's bridge ($BRIDGE)"
  local pods
  mapfile -t pods < <(k get pods -n "$ns" -o jsonpath='{range .items[*]}{.metadata.name} {.status.podIP}{"\n"}{end}')
  echo "${pods[0]% *} -> ${pods[1]% *} (${pods[1]#* })"
  k exec -n "$ns" "${pods[0]% *}" -- ping -c 2 -W 2 "${pods[1]#* }" | sed -n '1,3p'

  step "scale to 0: the kubelet stops each sandbox, the plugin releases its Lease"
  t0=$SECONDS
  k scale deployment web -n "$ns" --replicas=0 >/dev/null
  wait_no_pods "$ns" 300
  wait_no_leases 30
  echo "pods and Leases gone in $((SECONDS - t0)) s"
  k get leases.ipam.plova.dev 2>&1
  step "done; the node and the plane stay up (scripts/cluster.sh down stops both)"
}

step "starting the node"
if node_log=$(scripts/node.sh up 2>&1); then
  node_demo
  exit 0
fi
printf '%s\n' "$node_log" | tail -15
step "the node could not start here (above); the plugin behind Debian's bridge in network namespaces instead"
STATE=${PLOVA_CLUSTER_DIR:-/tmp/plova-ipam-cluster}
source "$STATE/env"

api() { # METHOD PATH [DATA]
  curl -sS --cacert "$PLOVA_CA_FILE" -H "Authorization: Bearer $ADMIN_TOKEN" \
    -H 'Content-Type: application/json' -X "$1" "$PLOVA_API_SERVER$2" ${3:+--data "$3"}
}

work=$(mktemp -d)
netns=(plova-demo-1 plova-demo-2)
cleanup() {
  for ns in "${netns[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  ip link del plova-demo0 2>/dev/null || true
  api DELETE /apis/ipam.plova.dev/v1/ranges/demo >/dev/null 2>&1 || true
  rm -rf "$work"
}
at_exit=(cleanup timings)

step "an operator creates a Range (198.51.100.0/24, handing out .10 to .20)"
api DELETE /apis/ipam.plova.dev/v1/ranges/demo >/dev/null
api POST /apis/ipam.plova.dev/v1/ranges '{"apiVersion":"ipam.plova.dev/v1","kind":"Range","metadata":{"name":"demo"},"spec":{"type":"IPv4","network":"198.51.100.0/24","gateway":"198.51.100.1","ranges":[{"from":"198.51.100.10","to":"198.51.100.20"}]}}' |
  jq -c '{kind, name: .metadata.name, spec}'

# The runtime's view: a plugin folder with bridge and plova-ipam, and the
# node's kubeconfig in the plugin's configuration file.
mkdir -p "$work/bin" "$work/home/.local/cni-plova-ipam"
ln -s /usr/lib/cni/* "$work/bin/"
ln -s "$ROOT/build/cmd/plova-ipam/plova-ipam" "$work/bin/plova-ipam"
echo "kubeconfig: $PLOVA_NODE_KUBECONFIG" >"$work/home/.local/cni-plova-ipam/plova-ipam.yaml"
cat >"$work/net.conf" <<'CONF'
{"cniVersion":"1.0.0","name":"plova-demo","type":"bridge","bridge":"plova-demo0",
 "isGateway":true,"ipam":{"type":"plova-ipam"},"dns":{"nameservers":["198.51.100.53"]}}
CONF

cni() { # COMMAND NETNS [CONF]; the plugin's own log lines go to plugin.log
  HOME=$work/home CNI_COMMAND=$1 CNI_CONTAINERID=$2 CNI_NETNS=/var/run/netns/$2 \
    CNI_IFNAME=eth0 CNI_PATH=$work/bin /usr/lib/cni/bridge <"${3:-$work/net.conf}" 2>>"$work/plugin.log"
}

for ns in "${netns[@]}"; do
  ip netns add "$ns"
  step "ADD $ns through bridge"
  cni ADD "$ns" >"$work/$ns.result"
  jq -c '{ips, routes, dns}' "$work/$ns.result"
  # CHECK hands the runtime's cached result back as prevResult.
  jq --slurpfile prev "$work/$ns.result" '. + {prevResult: $prev[0]}' "$work/net.conf" >"$work/$ns.check"
  ip netns exec "$ns" ip -4 -brief addr show eth0
done

step "the Leases in the cluster, as the node identity sees them"
curl -sS --cacert "$PLOVA_CA_FILE" -H "Authorization: Bearer $NODE_TOKEN" \
  "$PLOVA_API_SERVER/apis/ipam.plova.dev/v1/leases" |
  jq -r '.items[] | "\(.metadata.name)  ip=\(.spec.ip)  for=\(.spec.for)  agent=\(.spec.agent)"'

step "the first namespace reaches the second over the bridge"
peer=$(ip netns exec "${netns[1]}" ip -4 -o addr show eth0 | awk '{print $4}' | cut -d/ -f1)
ip netns exec "${netns[0]}" ping -c1 -W2 "$peer" | head -2

step "CHECK and DEL"
for ns in "${netns[@]}"; do
  cni CHECK "$ns" "$work/$ns.check" && echo "CHECK $ns: ok"
  cni DEL "$ns" && echo "DEL $ns: released"
done
curl -sS --cacert "$PLOVA_CA_FILE" -H "Authorization: Bearer $NODE_TOKEN" \
  "$PLOVA_API_SERVER/apis/ipam.plova.dev/v1/leases" | jq -c '{leases_left: (.items | length)}'
step "what plova-ipam logged (PluginLogger, standard error)"
grep -E 'msg=success' "$work/plugin.log" | cut -c1-160
step "done; the control plane stays up (scripts/cluster.sh down stops it)"
