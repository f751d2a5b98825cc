#!/usr/bin/env bash
# One Kubernetes node beside the local control plane (scripts/cluster.sh):
# containerd and runc from Debian's packages; kubelet, kube-scheduler,
# kube-controller-manager and the pause program built once from Debian's
# kubernetes source package; plova-ipam set up the way an operator does it:
# the image of scripts/image.sh imported into containerd, and deploy/ (the
# resource definitions, deploy/rbac, the installer and agent DaemonSets)
# applied with kubectl apply -k through an overlay in the node's state that
# sets the image and the node's folders, so that the plugins ask the node
# agent's pod first; the network configuration is
# deploy/examples/10-plova.conflist behind Debian's bridge plugin. Ranges are
# left to whoever uses the node.
#
#   node.sh up                  start the plane and the node (restarting only what died), wait until Ready
#   node.sh down                stop what up started; remove its containers, mounts, bridge and cgroups
#   node.sh status              exit 0 when the node is Ready
#   node.sh stop kubelet        stop only the kubelet, pods left running (up starts it again)
#   node.sh env                 print shell assignments (KUBECTL, KUBECONFIG, NODE_NAME, CTR, ...)
#   node.sh image [REF]         import the project's image, from the plugin's build, as REF
#   node.sh build               build (once, cached) the node's programs and kube-apiserver in one
#                               Go build, so the packages they share compile once
#
# Settings as for cluster.sh (PLOVA_CLUSTER_DIR, PLOVA_CACHE_DIR) and
# PLOVA_IPAM_BIN: the plugin to install (default build/cmd/plova-ipam/plova-ipam;
# the image takes the agent from the same build), PLOVA_NODE_INSTALL=script:
# install with deploy/install-node.sh on the host instead, without the agent.
set -euo pipefail

LOG_NAME=node
# shellcheck source=cluster.sh
source "$(dirname "${BASH_SOURCE[0]}")/cluster.sh"

NODE=$STATE/node
K8S_VERSION=$(k8s_version)
PLUGIN=${PLOVA_IPAM_BIN:-$ROOT/build/cmd/plova-ipam/plova-ipam}
BUILD_DIR=${PLUGIN%/cmd/plova-ipam/plova-ipam}
INSTALL=${PLOVA_NODE_INSTALL:-daemonsets}
NODE_BINS=(kubelet kube-scheduler kube-controller-manager kubectl pause)
SOCK=$NODE/containerd.sock
IMAGE_REGISTRY=plova.local

# ---------------------------------------------------------------- helpers

kctl() { "$(k8s_bin kubectl)" --kubeconfig "$STATE/admin.kubeconfig" "$@"; }
ctrk() { ctr --address "$SOCK" --namespace k8s.io "$@"; }

load_node_env() {
  # shellcheck disable=SC1091
  source "$NODE/env"
}

node_ready() {
  [[ -f $NODE/env ]] || return 1
  load_node_env
  [[ $(kctl get node "$NODE_NAME" \
         -o jsonpath='{.status.conditions[?(@.type=="Ready")].status}' 2>/dev/null) == True ]]
}

wait_for() { # SECONDS WHAT NAME COMMAND...: poll until COMMAND succeeds; NAME is the process to watch
  local secs=$1 what=$2 name=$3; shift 3
  for _ in $(seq $((secs * 5))); do
    "$@" >/dev/null 2>&1 && return 0
    [[ $name == - ]] || started "$name" ||
      { tail -20 "$STATE/$name.log" >&2; die "${name#node/} exited"; }
    sleep 0.2
  done
  die "$what not ready after $secs s (see $NODE/*.log)"
}

# ---------------------------------------------------------------- state

fresh_node() {
  local id
  rm -rf "$NODE"
  mkdir -p "$NODE"/{cni/bin,cni/net.d,plova-ipam,kubelet,certs,images,run}
  id=$(printf '%s' "$STATE" | sha256sum | cut -c1-6)
  cat >"$NODE/env" <<ENV
NODE_NAME=${KUBELET_USER#system:node:}
KUBELET_PORT=$(pick_port)
KUBELET_HEALTHZ_PORT=$(pick_port)
SCHEDULER_PORT=$(pick_port)
CONTROLLER_MANAGER_PORT=$(pick_port)
BRIDGE=plova$id
CGROUP_ROOT=plova-node-$id
PAUSE_IMAGE=$IMAGE_REGISTRY/pause:$(<"$(dirname "$(k8s_bin pause)")/tag")
BUSYBOX_IMAGE=$IMAGE_REGISTRY/busybox:$(dpkg-query -W -f='${Version}' busybox-static | sed 's/^[0-9]*://; s/[^A-Za-z0-9_.-]/_/g')
ENV
  load_node_env
  # Debian's plugins beside plova-ipam, as a runtime's plugin folder holds them.
  ln -s /usr/lib/cni/* "$NODE/cni/bin/"
  write_containerd_config
  write_kubelet_config
}

write_containerd_config() {
  cat >"$NODE/containerd.toml" <<TOML
version = 2
root = "$NODE/containerd/root"
state = "$NODE/containerd/state"

[grpc]
  address = "$SOCK"

[plugins."io.containerd.internal.v1.opt"]
  path = "$NODE/containerd/opt"

[plugins."io.containerd.grpc.v1.cri"]
  # Imported from the kubernetes source's pause program; never pulled.
  sandbox_image = "$PAUSE_IMAGE"
  # Network namespaces under this node's state, so that down finds every one.
  netns_mounts_under_state_dir = true
  # Lowering oom_score_adj is refused here (runc: "failed to update
  # /proc/self/oom_score_adj: Permission denied" for the sandbox's -998).
  restrict_oom_score_adj = true

  [plugins."io.containerd.grpc.v1.cri".containerd]
    # overlay works on these machines.
    snapshotter = "overlayfs"
    default_runtime_name = "runc"

    [plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc]
      runtime_type = "io.containerd.runc.v2"

      [plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc.options]
        # crun refuses these hybrid cgroups; Debian's runc works.
        BinaryName = "/usr/sbin/runc"
        Root = "$NODE/containerd/runc"
        # No systemd here: cgroupfs, as the kubelet's driver.
        SystemdCgroup = false

  [plugins."io.containerd.grpc.v1.cri".cni]
    bin_dir = "$NODE/cni/bin"
    conf_dir = "$NODE/cni/net.d"
    max_conf_num = 1
TOML
}

write_kubelet_config() {
  cat >"$NODE/kubelet.yaml" <<YAML
apiVersion: kubelet.config.k8s.io/v1beta1
kind: KubeletConfiguration
# Only the local API server talks to the kubelet, on loopback.
address: 127.0.0.1
port: $KUBELET_PORT
readOnlyPort: 0
healthzBindAddress: 127.0.0.1
healthzPort: $KUBELET_HEALTHZ_PORT
authentication:
  anonymous:
    enabled: true
  webhook:
    enabled: false
authorization:
  mode: AlwaysAllow
# cgroups are hybrid v1/v2 and there is no systemd: cgroupfs, like containerd.
cgroupDriver: cgroupfs
# This node's pods under a cgroup of their own, apart from another node's.
cgroupRoot: /$CGROUP_ROOT
# Swap may be on; these machines have no say in it.
failSwapOn: false
# The host's iptables stay untouched; nothing here needs the kubelet's chains.
makeIPTablesUtilChains: false
# A shared test machine's disk is often fuller than the default thresholds allow.
evictionHard:
  memory.available: 100Mi
  nodefs.available: 1%
  nodefs.inodesFree: 1%
  imagefs.available: 1%
# Images are imported, never pulled: collecting them would lose them.
imageGCHighThresholdPercent: 100
imageGCLowThresholdPercent: 99
# The benchmark's Deployment of 100 pods fits, with room.
maxPods: 250
# At the default 5 requests a second the kubelet's own status updates, not
# the runtime, would set the pace of 100 pods.
kubeAPIQPS: 50
kubeAPIBurst: 100
serializeImagePulls: false
YAML
}

# ---------------------------------------------------------------- images

# shellcheck source=oci.sh
source "$ROOT/scripts/oci.sh"

import_images() {
  local have root a
  have=$(ctrk images ls -q)
  if ! grep -qxF "$PAUSE_IMAGE" <<<"$have"; then
    root=$NODE/images/pause
    mkdir -p "$root"
    install -m 0755 "$(k8s_bin pause)" "$root/pause"
    oci_image "$PAUSE_IMAGE" "$root" "$NODE/images/pause.tar" /pause
    ctrk images import "$NODE/images/pause.tar" >/dev/null
  fi
  if ! grep -qxF "$BUSYBOX_IMAGE" <<<"$have"; then
    root=$NODE/images/busybox
    mkdir -p "$root/bin" "$root/tmp" "$root/etc"
    install -m 0755 /bin/busybox "$root/bin/busybox"
    for a in $("$root/bin/busybox" --list); do
      [[ -e $root/bin/$a ]] || ln -s busybox "$root/bin/$a"
    done
    echo 'root:x:0:0:root:/:/bin/sh' >"$root/etc/passwd"
    echo 'root:x:0:' >"$root/etc/group"
    oci_image "$BUSYBOX_IMAGE" "$root" "$NODE/images/busybox.tar" /bin/sh
    ctrk images import "$NODE/images/busybox.tar" >/dev/null
  fi
  rm -rf "$NODE/images/pause" "$NODE/images/busybox"
}

# ---------------------------------------------------------------- start

start_containerd() {
  log "starting containerd on $SOCK"
  # The plugin finds its configuration through CONFIG, which containerd hands
  # to every plugin it runs; /etc/cni-plova-ipam stays the machine's own.
  setsid env CONFIG="$NODE/plova-ipam/plova-ipam.yaml" \
    containerd --config "$NODE/containerd.toml" \
    </dev/null >"$NODE/containerd.log" 2>&1 7>&- 8>&- 9>&- &
  echo $! >"$NODE/containerd.pid"
  wait_for 30 containerd node/containerd ctr --address "$SOCK" version
}

start_controller_manager() {
  log "starting kube-controller-manager"
  # Scheduler and controller manager act as the admin; least privilege is
  # the plugin's identity, not theirs. Rate limits raised for 100-pod runs.
  setsid "$(k8s_bin kube-controller-manager)" --kubeconfig="$STATE/admin.kubeconfig" \
    --leader-elect=false --bind-address=127.0.0.1 --secure-port="$CONTROLLER_MANAGER_PORT" \
    --port=0 --cert-dir="$NODE/certs" \
    --service-account-private-key-file="$STATE/sa.key" \
    --root-ca-file="$STATE/certs/apiserver.crt" \
    --kube-api-qps=100 --kube-api-burst=200 --concurrent-deployment-syncs=10 \
    </dev/null >"$NODE/controller-manager.log" 2>&1 7>&- 8>&- 9>&- &
  echo $! >"$NODE/controller-manager.pid"
}

start_scheduler() {
  log "starting kube-scheduler"
  setsid "$(k8s_bin kube-scheduler)" --kubeconfig="$STATE/admin.kubeconfig" \
    --leader-elect=false --bind-address=127.0.0.1 --secure-port="$SCHEDULER_PORT" \
    --port=0 --cert-dir="$NODE/certs" --kube-api-qps=100 --kube-api-burst=200 \
    </dev/null >"$NODE/scheduler.log" 2>&1 7>&- 8>&- 9>&- &
  echo $! >"$NODE/scheduler.pid"
}

start_kubelet() {
  log "starting kubelet as node $NODE_NAME"
  # The kubelet refuses a loopback node IP; the API server reaches it on
  # loopback all the same, through the node's Hostname address (the host name
  # resolves to 127.0.0.1 on these machines).
  setsid "$(k8s_bin kubelet)" --config="$NODE/kubelet.yaml" \
    --kubeconfig="$STATE/kubelet.kubeconfig" --hostname-override="$NODE_NAME" \
    --root-dir="$NODE/kubelet" --cert-dir="$NODE/kubelet/pki" \
    --container-runtime=remote --container-runtime-endpoint="unix://$SOCK" \
    --pod-infra-container-image="$PAUSE_IMAGE" --v=1 \
    </dev/null >"$NODE/kubelet.log" 2>&1 7>&- 8>&- 9>&- &
  echo $! >"$NODE/kubelet.pid"
  wait_for 120 "node $NODE_NAME" node/kubelet node_ready
}

# The pod cgroup root in each hierarchy, with a cpuset that tasks can join.
make_cgroup_root() {
  local c d
  for c in /sys/fs/cgroup/*/; do
    [[ -e $c/cgroup.procs ]] || continue
    d=$c$CGROUP_ROOT
    mkdir -p "$d"
    if [[ -e $d/cpuset.cpus && -z $(<"$d/cpuset.cpus") ]]; then
      cat "$c/cpuset.cpus" >"$d/cpuset.cpus"
      cat "$c/cpuset.mems" >"$d/cpuset.mems"
    fi
  done
}

# The plugin's identity: the token of deploy/rbac's service account, as the
# installer DaemonSet copies it onto every node.
plugin_token() {
  local secret token
  secret=$(kctl -n plova-system get serviceaccount plova-ipam-node \
    -o jsonpath='{.secrets[0].name}' 2>/dev/null) || return 1
  [[ -n $secret ]] || return 1
  token=$(kctl -n plova-system get secret "$secret" -o jsonpath='{.data.token}') || return 1
  [[ -n $token ]] || return 1
  (umask 077; base64 -d <<<"$token" >"$NODE/plova-ipam/token")
}

# The example network configuration, on a bridge of this node's own.
write_conflist() {
  jq --arg b "$BRIDGE" '.plugins[0].bridge = $b' "$ROOT/deploy/examples/10-plova.conflist" \
    >"$NODE/cni/net.d/.10-plova.conflist"
  mv "$NODE/cni/net.d/.10-plova.conflist" "$NODE/cni/net.d/10-plova.conflist"
}

# Without DaemonSets: the host script, as an operator runs it on each node.
install_plugin() {
  [[ -x $PLUGIN ]] || die "no plugin at $PLUGIN (build it: cmake --build build --target plova-ipam)"
  [[ -s $NODE/plova-ipam/token ]] || wait_for 60 "the plugin's token" node/controller-manager plugin_token
  "$ROOT/deploy/install-node.sh" --binary "$PLUGIN" --server "https://127.0.0.1:$API_PORT" \
    --ca "$STATE/certs/apiserver.crt" --token-file "$NODE/plova-ipam/token" \
    --cni-bin "$NODE/cni/bin" --conf-dir "$NODE/plova-ipam" >/dev/null
}

plova_image() { "$ROOT/scripts/image.sh" --registry "$IMAGE_REGISTRY" --print-ref; }

# import_plova_image [REF]: the project's image, from the build the plugin
# comes from, imported into the node's containerd as REF (default: its own
# name); prints REF. A rebuilt program makes a new image under the same name.
import_plova_image() {
  local ref=${1:-$(plova_image)} out=$NODE/images/plova-ipam.tar
  [[ -x $PLUGIN && -x $BUILD_DIR/cmd/plova-ipam-agent/plova-ipam-agent ]] ||
    die "no plugin and agent in $BUILD_DIR (build them: cmake --build build)"
  "$ROOT/scripts/image.sh" --build "$BUILD_DIR" --tag "$ref" --out "$out" >/dev/null
  ctrk images import "$out" >/dev/null
  rm -f "$out"
  echo "$ref"
}

# This node's changes to the installer and agent DaemonSets of deploy/, as a
# strategic merge patch: its folders in place of the usual ones, and the API
# server where a cluster's service address would be (this node runs no
# kube-proxy). Lists the node changes are given whole.
node_patch() {
  local f
  for f in installer agent; do
    kctl create --dry-run=client -o json -f "$ROOT/deploy/$f/daemonset.yaml"
  done | jq -c --arg port "$API_PORT" --arg bin "$NODE/cni/bin" \
    --arg conf "$NODE/plova-ipam" --arg run "$NODE/run" '
    def here: if . == "/opt/cni/bin" then $bin elif . == "/etc/cni-plova-ipam" then $conf
              elif . == "/run/plova-ipam" then $run else . end;
    .metadata.name as $ds
    | {apiVersion, kind, metadata: {name: .metadata.name, namespace: .metadata.namespace},
       spec: {template: {spec: {
         volumes: [.spec.template.spec.volumes[] | {name, hostPath: {path: (.hostPath.path | here)}}],
         containers: [.spec.template.spec.containers[] | {
           name,
           env: ([(.env // [])[]
                  | if $ds == "plova-ipam-installer" and .value != null then
                      (if .name == "AGENT_SOCKET" then .value = $run + "/agent.sock"
                       else .value |= here end)
                    else . end]
                 + [{name: "KUBERNETES_SERVICE_HOST", value: "127.0.0.1"},
                    {name: "KUBERNETES_SERVICE_PORT", value: $port},
                    {"$patch": "replace"}]),
           volumeMounts: ([(.volumeMounts // [])[]
                           | if $ds == "plova-ipam-installer" then
                               .mountPath |= ("/host" + (ltrimstr("/host") | here))
                             else . end]
                          + [{"$patch": "replace"}])}]}}}}'
}

# write_overlay IMAGE: $NODE/deploy, a kustomization over deploy/ as an
# operator writes one: the image set in one place, and this node's patch.
write_overlay() {
  local dir=$NODE/deploy
  mkdir -p "$dir"
  # One object a file: kustomize reads a JSON patch file as one document.
  node_patch | while read -r patch; do
    jq -r '.metadata.name' <<<"$patch" | { read -r name; echo "$patch" >"$dir/$name.json"; }
  done
  cat >"$dir/kustomization.yaml" <<YAML
apiVersion: kustomize.config.k8s.io/v1beta1
kind: Kustomization
bases:
  - $(realpath --relative-to="$dir" "$ROOT/deploy")
images:
  - name: plova-ipam
    newName: ${1%:*}
    newTag: ${1##*:}
patchesStrategicMerge:
  - plova-ipam-installer.json
  - plova-ipam-agent.json
YAML
}

# The installer has written the plugin and its configuration, and the agent
# serves its socket.
plova_installed() {
  [[ -x $NODE/cni/bin/plova-ipam && -S $NODE/run/agent.sock ]] &&
    grep -q "^agent-socket: $NODE/run/agent.sock\$" "$NODE/plova-ipam/plova-ipam.yaml" 2>/dev/null
}

install_daemonsets() {
  local ref
  ref=$(import_plova_image)
  write_overlay "$ref"
  kctl apply -k "$NODE/deploy" >/dev/null
  # A program rebuilt under the same reference: new pods take the new image.
  if [[ ${1:-} == restart ]]; then
    kctl -n plova-system rollout restart daemonset/plova-ipam-installer daemonset/plova-ipam-agent >/dev/null
  fi
  kctl -n plova-system rollout status daemonset/plova-ipam-installer --timeout=180s >/dev/null
  kctl -n plova-system rollout status daemonset/plova-ipam-agent --timeout=180s >/dev/null
  wait_for 60 "plova-ipam's installer and agent" node/kubelet plova_installed
}

cmd_up() {
  local t0=$SECONDS
  "$ROOT/scripts/cluster.sh" up
  load_env
  build_k8s "${NODE_BINS[@]}"
  local p
  for p in containerd runc ctr busybox /usr/lib/cni/bridge; do
    command -v "$p" >/dev/null || die "$p is missing (run scripts/install-deps.sh)"
  done
  [[ -f $STATE/kubelet.kubeconfig ]] ||
    die "the plane has no kubelet identity (started by an older cluster.sh): cluster.sh down, then up"
  exec 7>"$NODE.lock"
  flock 7
  if [[ -f $NODE/env ]] && alive node/containerd && alive node/kubelet && alive node/scheduler &&
     alive node/controller-manager && node_ready; then
    if [[ $INSTALL == script ]]; then install_plugin; else install_daemonsets restart; fi
    return 0
  fi
  [[ -f $NODE/env ]] || { stop_node; fresh_node; }
  load_node_env
  kctl apply -f "$ROOT/deploy/rbac/" >/dev/null
  alive node/controller-manager || start_controller_manager
  alive node/scheduler || start_scheduler
  write_conflist
  [[ $INSTALL != script ]] || install_plugin
  alive node/containerd || start_containerd
  import_images
  make_cgroup_root
  alive node/kubelet || start_kubelet
  [[ $INSTALL == script ]] || install_daemonsets
  log "node $NODE_NAME ready in $((SECONDS - t0)) s"
}

# ---------------------------------------------------------------- stop

# The runtime's shims outlive containerd: ours are those serving our socket.
stop_shims() {
  local f pid
  for f in /proc/[0-9]*/cmdline; do
    pid=${f#/proc/}; pid=${pid%/cmdline}
    if { tr '\0' ' ' <"$f"; } 2>/dev/null | grep -q -- "containerd-shim-runc-v2 .*-address $SOCK "; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
}

stop_node() {
  [[ -d $NODE ]] || return 0
  [[ ! -f $NODE/env ]] || load_node_env
  stop_one node/kubelet
  stop_one node/scheduler
  stop_one node/controller-manager
  if alive node/containerd; then
    local t
    for t in $(ctrk tasks ls -q 2>/dev/null); do ctrk tasks kill -s SIGKILL "$t" 2>/dev/null || true; done
    for t in $(ctrk tasks ls -q 2>/dev/null); do ctrk tasks delete -f "$t" >/dev/null 2>&1 || true; done
  fi
  stop_one node/containerd
  stop_shims
  # Mounts under the node's state (root file systems, shm, volumes, network
  # namespaces), innermost first.
  local m
  awk -v p="$NODE/" 'index($2, p) == 1 {print $2}' /proc/self/mounts | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null || true; done
  if [[ -n ${CGROUP_ROOT:-} ]]; then
    local c
    for c in /sys/fs/cgroup/*/"$CGROUP_ROOT"; do
      [[ -d $c ]] && find "$c" -depth -type d -exec rmdir {} + 2>/dev/null || true
    done
  fi
  if [[ -n ${BRIDGE:-} ]] && ip link show "$BRIDGE" >/dev/null 2>&1; then
    for m in $(ip -o link show master "$BRIDGE" | awk -F': ' '{print $2}' | cut -d@ -f1); do
      ip link del "$m" 2>/dev/null || true
    done
    ip link del "$BRIDGE"
  fi
  # The kubelet keeps pod logs in /var/log/pods whatever its root.
  local uid
  if [[ -d $NODE/kubelet/pods ]]; then
    for uid in $(ls "$NODE/kubelet/pods"); do rm -rf /var/log/pods/*_"$uid"; done
  fi
  # containerd's fixed folders for shim sockets, when no other runtime uses them.
  rmdir /run/containerd/s /run/containerd/fifo /run/containerd/runc/k8s.io /run/containerd/runc \
    /run/containerd 2>/dev/null || true
  rm -rf "$NODE"
}

cmd_down() {
  [[ -d $NODE ]] || return 0
  exec 7>"$NODE.lock"
  flock 7
  stop_node
  rm -f "$NODE.lock"
}

case ${1:-} in
  up) cmd_up ;;
  build) build_k8s kube-apiserver "${NODE_BINS[@]}" ;;
  image)
    [[ -f $NODE/env ]] || die "the node is not up"
    load_node_env
    import_plova_image "${2:-}" ;;
  down) cmd_down ;;
  status) node_ready || exit 1 ;;
  stop)
    # The kubelet alone, or containerd alone (its containers' shims go on,
    # as they do when a runtime restarts); `up` starts them again.
    case ${2:-} in
      kubelet) stop_one node/kubelet ;;
      containerd) stop_one node/containerd ;;
      *) die "usage: node.sh stop kubelet|containerd" ;;
    esac ;;
  env)
    [[ -f $NODE/env ]] || die "the node is not up"
    load_node_env
    echo "KUBECTL=$(k8s_bin kubectl)"
    echo "KUBECONFIG=$STATE/admin.kubeconfig"
    echo "NODE_NAME=$NODE_NAME"
    echo "BRIDGE=$BRIDGE"
    echo "BUSYBOX_IMAGE=$BUSYBOX_IMAGE"
    echo "CONTAINERD_SOCK=$SOCK"
    echo "CNI_CONF_DIR=$NODE/cni/net.d"
    echo "CNI_BIN_DIR=$NODE/cni/bin"
    echo "AGENT_SOCK=$NODE/run/agent.sock"
    echo "PLOVA_IMAGE=$(plova_image)"
    echo "NODE_STATE=$NODE" ;;
  *) die "usage: node.sh up|down|status|stop kubelet|env|image [REF]|build" ;;
esac
