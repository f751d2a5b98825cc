#!/usr/bin/env bash
# End to end on the node of scripts/node.sh: pods of real Deployments get
# their addresses from plova-ipam, called by containerd through Debian's
# bridge plugin when the kubelet asks for a sandbox.
#
#   node_test.sh deployment|teardown|kubelet-restart|small-pool|dns|agent-replaced|installer-roll|reclaim|churn|requested|kustomize|json-logs
#   node_test.sh upgrade-installer-first|upgrade-agent-first
#
# plova-ipam is installed by its DaemonSets (scripts/node.sh): the plugins
# ask the node agent's pod first.
set -euo pipefail
CASE=${1:?usage: node_test.sh CASE}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/node_lib.sh"
NS=node-$CASE

# The next case needs the node's addresses back, not this one's pods gone:
# the kubelet stops a deleted pod's sandbox (CNI DEL) at once, but lets the
# pod go only after its container collector, which runs once a minute, has
# removed the sandbox. The namespace goes in the background.
cleanup() {
  set +e
  k delete namespace "$NS" --wait=false >/dev/null 2>&1
  wait_no_leases 90 >/dev/null 2>&1
  k delete ranges.ipam.plova.dev --all >/dev/null 2>&1
  [[ ! -f $CNI_CONF_DIR/.saved ]] || mv "$CNI_CONF_DIR/.saved" "$CNI_CONF_DIR/10-plova.conflist"
}
trap cleanup EXIT

# The node's Range is the only one: a Range left by another test would hand
# out addresses outside the node's bridge.
k delete ranges.ipam.plova.dev --all >/dev/null
k delete namespace "$NS" --wait=true --timeout=120s >/dev/null 2>&1 || true

case $CASE in
  deployment)
    node_range node "$NODE_NET.10" "$NODE_NET.250"
    t0=$SECONDS
    deployment "$NS" web 30
    wait_running "$NS" 30 300
    echo "30 pods Running in $((SECONDS - t0)) s"
    check_leases "$NS" 30
    served_by_agent "$NS"
    [[ $(alone_count "$NS") -eq 0 ]] || fail "$(alone_count "$NS") pods' plugins worked alone"
    echo "the agent pod served all 30 ADDs"
    # Its metrics, on the node's address as the DaemonSet serves them.
    host_ip=$(k get pods -n plova-system -l app.kubernetes.io/name=plova-ipam-agent \
      -o jsonpath='{.items[0].status.hostIP}')
    page=$(curl -sf "http://$host_ip:9403/metrics") || fail "no metrics page on $host_ip:9403"
    sample() { awk -v k="$1" '$1 == k {print $2}' <<<"$page"; }
    used=$(sample 'plova_ipam_range_used_addresses{range="node"}')
    held=$(k get leases.ipam.plova.dev -o json |
      jq --arg net "$NODE_NET." '[.items[] | select(.spec.ip | startswith($net))] | length')
    [[ $used == "$held" && $held -ge 30 ]] ||
      fail "the metrics show ${used:-no} addresses of range node in use; the server holds $held Leases there"
    adds=$(sample 'plova_ipam_cni_calls_total{command="ADD",outcome="success",path="agent"}')
    [[ ${adds:-0} -ge 30 ]] || fail "the metrics count ${adds:-no} ADDs through the agent"
    echo "its metrics on $host_ip:9403: $used addresses in use, $adds ADDs"
    ;;

  agent-replaced)
    node_range node "$NODE_NET.10" "$NODE_NET.250"
    deployment "$NS" web 5
    wait_running "$NS" 5 300
    served_by_agent "$NS"
    old=$(k get pods -n plova-system -l app.kubernetes.io/name=plova-ipam-agent -o name)
    k delete -n plova-system "$old" --wait=false >/dev/null
    # The agent removes its socket as it stops; pods started from now on
    # find no agent until the DaemonSet's new pod serves.
    for _ in $(seq 100); do [[ -S $AGENT_SOCK ]] || break; sleep 0.1; done
    [[ ! -S $AGENT_SOCK ]] || fail "the deleted agent still serves"
    k scale deployment web -n "$NS" --replicas=10 >/dev/null
    wait_running "$NS" 10 300
    check_leases "$NS" 10
    echo "5 pods started while the agent was replaced: $(alone_count "$NS") of their plugins worked alone"
    k -n plova-system rollout status daemonset/plova-ipam-agent --timeout=180s >/dev/null
    for _ in $(seq 100); do [[ -S $AGENT_SOCK ]] && break; sleep 0.1; done
    new=$(k get pods -n plova-system -l app.kubernetes.io/name=plova-ipam-agent -o name)
    [[ $new != "$old" ]] || fail "the agent pod was not replaced"
    k scale deployment web -n "$NS" --replicas=15 >/dev/null
    wait_running "$NS" 15 300
    check_leases "$NS" 15
    served_by_agent "$NS" 5
    echo "the replacement agent ($new) serves again"
    ;;

  installer-roll)
    node_range node "$NODE_NET.10" "$NODE_NET.250"
    deployment "$NS" web 5
    wait_running "$NS" 5 300
    before=$(stat -c %i "$CNI_BIN_DIR/plova-ipam")
    next=$PLOVA_IMAGE-next
    "$ROOT/scripts/node.sh" image "$next" >/dev/null
    roll_back() { k -n plova-system set image daemonset/plova-ipam-installer install="$PLOVA_IMAGE" >/dev/null 2>&1; }
    trap 'roll_back; cleanup' EXIT
    # Pods start while the installer rolls to the new image and replaces the
    # plugin on the host under the runtime's feet.
    k -n plova-system set image daemonset/plova-ipam-installer install="$next" >/dev/null
    k scale deployment web -n "$NS" --replicas=20 >/dev/null
    k -n plova-system rollout status daemonset/plova-ipam-installer --timeout=180s >/dev/null
    wait_running "$NS" 20 300
    check_leases "$NS" 20
    for _ in $(seq 100); do [[ $(stat -c %i "$CNI_BIN_DIR/plova-ipam") != "$before" ]] && break; sleep 0.1; done
    [[ $(stat -c %i "$CNI_BIN_DIR/plova-ipam") != "$before" ]] || fail "the plugin on the host was not replaced"
    image=$(k get pods -n plova-system -l app.kubernetes.io/name=plova-ipam-installer -o jsonpath='{.items[0].spec.containers[0].image}')
    [[ $image == "$next" ]] || fail "the installer runs $image"
    failed=$(k get events -n "$NS" --field-selector reason=FailedCreatePodSandBox -o name | grep -c . || true)
    [[ $failed -eq 0 ]] || fail "$failed sandboxes failed while the installer rolled"
    echo "the installer rolled to $next and replaced the plugin; 15 pods started meanwhile, none failed"
    ;;

  upgrade-installer-first|upgrade-agent-first)
    # An upgrade from the commit in tests/node/upgrade_from (built once by
    # scripts/build-at.sh) to this build: the installer DaemonSet rolls the
    # plugin and the agent DaemonSet the agent, one before the other, while
    # a pod starts every 1.5 s. Every pod gets its address, and no call
    # waits on the link between them: the plugin logs, for every call, how
    # long the agent took to take the request or to be found unable to
    # (waited=, from its connect to the agent's first byte or to its
    # decision to work alone), and the older plugin, which does not, would
    # log "no first byte in time" after 1.5 s.
    node_range node "$NODE_NET.10" "$NODE_NET.250"
    [[ $CASE == upgrade-installer-first ]] && order=(installer agent) || order=(agent installer)
    from=$(<"$ROOT/tests/node/upgrade_from")
    this_build=${PLOVA_IPAM_BIN:-$ROOT/build/cmd/plova-ipam/plova-ipam}
    old_build=$("$ROOT/scripts/build-at.sh" "$from" "${this_build%/cmd/plova-ipam/plova-ipam}")
    old=$PLOVA_IMAGE-${from:0:12}
    if ! ctrk images ls -q | grep -xF "$old" >/dev/null; then
      PLOVA_IPAM_BIN=$old_build/cmd/plova-ipam/plova-ipam "$ROOT/scripts/node.sh" image "$old" >/dev/null
    fi
    declare -A container=([installer]=install [agent]=agent)
    roll() { # DAEMONSET IMAGE: rolled, and the node's plugin or socket replaced
      local inode sock
      inode=$(stat -c %i "$CNI_BIN_DIR/plova-ipam")
      k -n plova-system set image "daemonset/plova-ipam-$1" "${container[$1]}=$2" >/dev/null
      k -n plova-system rollout status "daemonset/plova-ipam-$1" --timeout=180s >/dev/null
      for _ in $(seq 300); do
        if [[ $1 == installer ]]; then
          [[ $(stat -c %i "$CNI_BIN_DIR/plova-ipam") != "$inode" ]] && return 0
        else
          sock=$(k get pods -n plova-system -l app.kubernetes.io/name=plova-ipam-agent \
            -o jsonpath='{.items[*].spec.containers[0].image}')
          [[ $sock == "$2" && -S $AGENT_SOCK ]] && return 0
        fi
        sleep 0.1
      done
      fail "the $1 DaemonSet rolled to $2 but the node did not follow"
    }
    stop=$(mktemp -u)
    restore() {
      touch "$stop"
      wait
      rm -f "$stop" "$stop.n"
      for ds in installer agent; do
        k -n plova-system set image "daemonset/plova-ipam-$ds" "${container[$ds]}=$PLOVA_IMAGE" >/dev/null 2>&1
        k -n plova-system rollout status "daemonset/plova-ipam-$ds" --timeout=180s >/dev/null 2>&1
      done
    }
    trap 'restore; cleanup' EXIT
    roll installer "$old"
    roll agent "$old"
    deployment "$NS" web 3
    wait_running "$NS" 3 300
    log_from=$(($(stat -c %s "$NODE_STATE/containerd.log") + 1))
    (
      n=3
      while [[ ! -e $stop ]]; do
        n=$((n + 1))
        k scale deployment web -n "$NS" --replicas=$n >/dev/null
        echo "$n" >"$stop.n"
        sleep 1.5
      done
    ) &
    t0=$SECONDS
    roll "${order[0]}" "$PLOVA_IMAGE"
    echo "$((SECONDS - t0)) s: the ${order[0]} rolled to this build"
    sleep 10  # pods start with the two versions mixed
    roll "${order[1]}" "$PLOVA_IMAGE"
    echo "$((SECONDS - t0)) s: the ${order[1]} rolled to this build"
    sleep 5
    touch "$stop"
    wait
    pods=$(<"$stop.n")
    wait_running "$NS" "$pods" 300
    check_leases "$NS" "$pods"
    failed=$(k get events -n "$NS" --field-selector reason=FailedCreatePodSandBox -o name | grep -c . || true)
    [[ $failed -eq 0 ]] || fail "$failed sandboxes failed during the upgrade"

    # The plugins' lines since the first roll.
    log=$(tail -c +"$log_from" "$NODE_STATE/containerd.log")
    took=$(grep -o 'agent took the request.*' <<<"$log" || true)
    alone=$(grep -o 'agent unavailable, working alone.*' <<<"$log" || true)
    waits=$(grep -o 'waited=[0-9.]*ms' <<<"$took"$'\n'"$alone" | sed 's/waited=//; s/ms$//' | sort -n)
    slowest=$(tail -1 <<<"$waits")
    [[ -n $slowest ]] || fail "no call of this build's plugin logged its wait on the link"
    awk -v w="$slowest" 'BEGIN { exit !(w < 100) }' ||
      fail "a call waited $slowest ms on the link: $(grep -F "waited=${slowest}ms" <<<"$log" | head -1)"
    # Nor did either side fail to understand the other.
    if bad=$(grep -m1 -E 'no first byte in time|unexpected answer|answers in link version' <<<"$alone"); then
      fail "a plugin could not be served: $bad"
    fi
    new_old=$(grep -c 'link=1 ' <<<"$took" || true)
    new_new=$(grep -c 'link=2 ' <<<"$took" || true)
    ((new_new > 0)) || fail "no call of this build's plugin went through this build's agent"
    if [[ $CASE == upgrade-installer-first ]]; then
      ((new_old > 0)) || fail "no call of this build's plugin went through the earlier agent"
    else
      # The earlier plugin through this build's agent: ADDs the agent's
      # pod served with no line of this build's plugin for the sandbox.
      agent_log=$(k logs -n plova-system daemonset/plova-ipam-agent)
      old_new=0
      # (JSON lines, as the DaemonSet logs.)
      for sandbox in $(jq -rR 'fromjson? | select(.msg == "success" and .cmd == "add") | .containerid' <<<"$agent_log"); do
        grep -F "containerid=$sandbox" <<<"$took" >/dev/null || old_new=$((old_new + 1))
      done
      ((old_new > 0)) || fail "no call of the earlier plugin went through this build's agent"
    fi
    echo "$pods pods Running with their Leases, no sandbox failed"
    echo "calls of this build's plugin: $new_old through the earlier agent (link=1), $new_new through this build's (link=2), $(grep -c 'waited=' <<<"$alone" || true) alone; the slowest waited $slowest ms on the link, the median $(awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}' <<<"$waits") ms"
    [[ $CASE == upgrade-installer-first ]] ||
      echo "ADDs of the earlier plugin that this build's agent served: $old_new"
    echo "calls alone of either plugin (with the DELs of the last case's sandboxes): $(grep -c . <<<"$alone" || true), by reason: $(grep -o 'error="[^"]*"' <<<"$alone" | sort | uniq -c | sed 's/^ *//' | paste -sd ';' || true)"
    ;;

  reclaim)
    node_range node "$NODE_NET.10" "$NODE_NET.250"
    grace=5 interval=1
    agent_env() { k -n plova-system set env daemonset/plova-ipam-agent "$@" >/dev/null; k -n plova-system rollout status daemonset/plova-ipam-agent --timeout=180s >/dev/null; }
    trap 'agent_env RECLAIM_GRACE- RECLAIM_INTERVAL- || true; cleanup' EXIT
    agent_env RECLAIM_GRACE=$grace RECLAIM_INTERVAL=$interval
    deployment "$NS" web 3
    wait_running "$NS" 3 300
    check_leases "$NS" 3
    # One pod's sandbox disappears without a DEL: with the kubelet away, its
    # containers are killed and removed from containerd, which restarts
    # without them, and the pod is force-deleted.
    IFS=$'\t' read -r name uid ip sandbox < <(pod_table "$NS" | head -1)
    "$ROOT/scripts/node.sh" stop kubelet
    for c in $(ctrk containers ls -q "labels.\"io.kubernetes.pod.uid\"==$uid"); do
      ctrk tasks kill -s SIGKILL "$c" >/dev/null 2>&1 || true
      ctrk tasks delete -f "$c" >/dev/null 2>&1 || true
      ctrk containers delete "$c" >/dev/null
    done
    "$ROOT/scripts/node.sh" stop containerd
    k delete pod "$name" -n "$NS" --grace-period=0 --force >/dev/null 2>&1
    t0=$SECONDS
    "$ROOT/scripts/node.sh" up >/dev/null
    for _ in $(seq 600); do
      [[ $(node_leases | jq --arg s "$sandbox" '[.[] | select(.spec.for == $s)] | length') -eq 0 ]] && break
      sleep 0.1
    done
    [[ $(node_leases | jq --arg s "$sandbox" '[.[] | select(.spec.for == $s)] | length') -eq 0 ]] ||
      fail "the Lease of $name ($ip, sandbox $sandbox) is still held"
    echo "the Lease of a pod whose sandbox vanished without DEL released $((SECONDS - t0)) s after the pod went (grace ${grace} s, scans every ${interval} s)"
    wait_running "$NS" 3 300
    check_leases "$NS" 3

    # A Node deleted: its Leases go; a host that never was a Node keeps its own.
    gone=plova-gone-$$
    k create -f - >/dev/null <<YAML
apiVersion: v1
kind: Node
metadata:
  name: $gone
YAML
    for host in 251:$gone:pod 252:podman-host:; do
      IFS=: read -r last agent pod <<<"$host"
      k create -f - >/dev/null <<YAML
apiVersion: ipam.plova.dev/v1
kind: Lease
metadata:
  name: ${NODE_NET//./-}-$last
  annotations:
    ipam.plova.dev/network: plova
    ipam.plova.dev/interface: eth0
${pod:+    ipam.plova.dev/pod: elsewhere/p
    ipam.plova.dev/pod-uid: 0c1b2a39-4857-4675-8493-a2b1c0d9e8f7}
spec:
  ip: $NODE_NET.$last
  for: planted-$last
  agent: cni/plova-ipam/$agent
YAML
    done
    k delete node "$gone" >/dev/null
    t0=$SECONDS
    for _ in $(seq 900); do
      k get leases.ipam.plova.dev "${NODE_NET//./-}-251" >/dev/null 2>&1 || break
      sleep 0.1
    done
    ! k get leases.ipam.plova.dev "${NODE_NET//./-}-251" >/dev/null 2>&1 ||
      fail "the Lease of the deleted Node $gone is still held"
    echo "the Lease of a deleted Node released $((SECONDS - t0)) s after its deletion"
    k get leases.ipam.plova.dev "${NODE_NET//./-}-252" >/dev/null ||
      fail "the Lease of a host that is not a Node was released"
    k delete leases.ipam.plova.dev "${NODE_NET//./-}-252" >/dev/null
    released=$(k logs -n plova-system daemonset/plova-ipam-agent | grep -c 'released leaked lease' || true)
    [[ $released -eq 2 ]] || fail "the agent logged $released releases, wanted 2"
    ;;

  churn)
    # Five minutes of churn with the reclaimer at a 30 s grace: scaling,
    # pods deleted, the kubelet, the agent and the API server restarted.
    # At every sample each pod Running throughout it holds its address by a
    # Lease of its own, and no address serves two pods.
    node_range node "$NODE_NET.10" "$NODE_NET.250"
    agent_env() { k -n plova-system set env daemonset/plova-ipam-agent "$@" >/dev/null; k -n plova-system rollout status daemonset/plova-ipam-agent --timeout=180s >/dev/null; }
    trap 'agent_env RECLAIM_GRACE- RECLAIM_INTERVAL- || true; cleanup' EXIT
    agent_env RECLAIM_GRACE=30 RECLAIM_INTERVAL=2
    deployment "$NS" web 30
    wait_running "$NS" 30 300
    STATE=$(dirname "$KUBECONFIG")
    samples=0 skipped=0 step=0 end=$((SECONDS + ${CHURN_SECONDS:-300})) next=$SECONDS
    while ((SECONDS < end)); do
      if ((SECONDS >= next)); then
        case $((step % 6)) in
          0) k scale deployment web -n "$NS" --replicas=15 >/dev/null 2>&1 || true; what="scaled to 15" ;;
          1) k scale deployment web -n "$NS" --replicas=30 >/dev/null 2>&1 || true; what="scaled to 30" ;;
          2) k delete -n "$NS" --wait=false \
               $(k get pods -n "$NS" -o name 2>/dev/null | shuf -n 5) >/dev/null 2>&1 || true
             what="5 pods deleted" ;;
          3) "$ROOT/scripts/node.sh" stop kubelet; sleep 3; "$ROOT/scripts/node.sh" up >/dev/null; what="kubelet restarted" ;;
          4) k delete pods -n plova-system -l app.kubernetes.io/name=plova-ipam-agent --wait=false >/dev/null 2>&1 || true
             what="agent restarted" ;;
          5) kill -9 "$(cat "$STATE/apiserver.pid")"; sleep 2
             PLOVA_CLUSTER_DIR=$STATE "$ROOT/scripts/cluster.sh" up >/dev/null 2>&1; what="API server restarted" ;;
        esac
        echo "$((SECONDS - end + ${CHURN_SECONDS:-300})) s: $what"
        step=$((step + 1)) next=$((SECONDS + 20))
      fi
      if out=$(lease_violations "$NS"); then
        [[ -z $out ]] || fail "at a sample: $out"
        samples=$((samples + 1))
      else
        skipped=$((skipped + 1))
      fi
      sleep 2
    done
    k scale deployment web -n "$NS" --replicas=30 >/dev/null
    wait_running "$NS" 30 300
    check_leases "$NS" 30
    [[ -z $(lease_violations "$NS") ]] || fail "at the end: $(lease_violations "$NS")"
    echo "$samples samples without a fault ($skipped while the API server was away), $step disturbances"
    ;;

  teardown)
    node_range node "$NODE_NET.10" "$NODE_NET.250"
    deployment "$NS" web 20
    wait_running "$NS" 20 300
    check_leases "$NS" 20
    t0=$SECONDS
    k delete deployment web -n "$NS" >/dev/null
    wait_no_pods "$NS" 120
    echo "20 pods gone in $((SECONDS - t0)) s"
    # The kubelet stops each sandbox (CNI DEL) before it lets the pod go.
    wait_no_leases 5
    echo "every Lease gone in $((SECONDS - t0)) s"
    ;;

  kubelet-restart)
    node_range node "$NODE_NET.10" "$NODE_NET.250"
    deployment "$NS" web 10
    wait_running "$NS" 10 300
    check_leases "$NS" 10
    before=$(pod_table "$NS" | sort)
    "$ROOT/scripts/node.sh" stop kubelet
    # Five more pods are scheduled while the kubelet is away; it starts
    # them beside the running ten when it is back.
    k scale deployment web -n "$NS" --replicas=15 >/dev/null
    sleep 3
    "$ROOT/scripts/node.sh" up >/dev/null
    wait_running "$NS" 15 300
    check_leases "$NS" 15
    after=$(pod_table "$NS" | sort)
    # The first ten keep their pods, sandboxes and addresses.
    missing=$(comm -23 <(echo "$before") <(echo "$after"))
    [[ -z $missing ]] || fail "after the restart these pods changed or went: $missing"
    ;;

  small-pool)
    node_range node "$NODE_NET.10" "$NODE_NET.14"
    deployment "$NS" fill 5
    wait_running "$NS" 5 300 app=fill
    deployment "$NS" extra 2
    # The pool is spent: the two extra pods wait for their sandboxes, and
    # the kubelet reports the plugin's error.
    deadline=$((SECONDS + ${PLOVA_NODE_EVENT_WAIT:-400}))
    while :; do
      [[ $(running "$NS" app=extra) -eq 0 ]] || fail "an extra pod is Running with the pool spent"
      waiting=$(k get pods -n "$NS" -l app=extra -o json |
        jq '[.items[].status.containerStatuses[]?.state.waiting.reason] | map(select(. == "ContainerCreating")) | length')
      events=$(k get events -n "$NS" --field-selector reason=FailedCreatePodSandBox -o json |
        jq -r '[.items[] | select(.involvedObject.name | startswith("extra-")) | .message] | .[]')
      if [[ $waiting -eq 2 ]] && grep -q 'plova-ipam' <<<"$events"; then break; fi
      ((SECONDS < deadline)) ||
        fail "extra pods: $waiting ContainerCreating, sandbox events: ${events:-none}"
      sleep 2
    done
    echo "the plugin's error, as the kubelet reports it: $(grep -m1 plova-ipam <<<"$events")"
    # Two addresses freed: the waiting pods take them.
    t0=$SECONDS
    k scale deployment fill -n "$NS" --replicas=3 >/dev/null
    wait_running "$NS" 2 300 app=extra
    echo "the extra pods Running $((SECONDS - t0)) s after two addresses were freed"
    check_leases "$NS" 5
    ;;

  requested)
    node_range node "$NODE_NET.10" "$NODE_NET.250"
    want=$NODE_NET.77
    k create namespace "$NS" >/dev/null
    # Two pods ask for one address through the pod annotation.
    for name in first second; do
      k apply -f - >/dev/null <<YAML
apiVersion: v1
kind: Pod
metadata:
  name: $name
  namespace: $NS
  annotations:
    ipam.plova.dev/ip: "$want"
spec:
$(pod_spec '  ')
YAML
      [[ $name == first ]] && wait_running "$NS" 1 300
    done
    got=$(k get pod first -n "$NS" -o jsonpath='{.status.podIP}')
    [[ $got == "$want" ]] || fail "pod first asked for $want and has $got"
    echo "pod first has the address it asked for: $got"
    # The second cannot start: its sandbox fails with the plugin's refusal.
    deadline=$((SECONDS + ${PLOVA_NODE_EVENT_WAIT:-400}))
    while :; do
      [[ $(running "$NS" 2>/dev/null) -le 1 ]] || fail "both pods Running with one address"
      events=$(k get events -n "$NS" --field-selector reason=FailedCreatePodSandBox,involvedObject.name=second -o json |
        jq -r '.items[].message')
      grep -q 'requested address is held by another container' <<<"$events" && break
      ((SECONDS < deadline)) || fail "pod second: no refusal in its events: ${events:-none}"
      sleep 2
    done
    echo "pod second's event: $(grep -m1 -o 'plova-ipam/add: requested address is held by another container[^"]*' <<<"$events")"
    # The first pod's deletion frees the address for the second.
    t0=$SECONDS
    k delete pod first -n "$NS" --wait=true --timeout=120s >/dev/null
    wait_running "$NS" 1 300
    got=$(k get pod second -n "$NS" -o jsonpath='{.status.podIP}')
    [[ $got == "$want" ]] || fail "pod second asked for $want and has $got"
    echo "pod second Running with $got $((SECONDS - t0)) s after pod first was deleted"
    check_leases "$NS" 1
    ;;

  dns)
    node_range node "$NODE_NET.10" "$NODE_NET.250"
    # The network configuration names a server and a search domain; the
    # plugin's result carries them to the runtime.
    cp "$CNI_CONF_DIR/10-plova.conflist" "$CNI_CONF_DIR/.saved"
    jq '.plugins[0].dns = {nameservers: ["203.0.113.53"], search: ["pods.plova.test"], options: ["ndots:2"]}' \
      "$CNI_CONF_DIR/.saved" | use_conflist
    deployment "$NS" dns 1
    wait_running "$NS" 1 120
    check_leases "$NS" 1
    pod=$(k get pods -n "$NS" -o jsonpath='{.items[0].metadata.name}')
    conf=$(k exec -n "$NS" "$pod" -- cat /etc/resolv.conf)
    echo "$pod /etc/resolv.conf:"
    sed 's/^/  /' <<<"$conf"
    # What the runtime got from the plugin (its success line, on containerd's standard error).
    sandbox=$(pod_table "$NS" | cut -f4)
    grep -F "$sandbox" "$NODE_STATE/containerd.log" | grep 'DNS:{Nameservers:\[203.0.113.53\] Domain: Search:\[pods.plova.test\] Options:\[ndots:2\]}' >/dev/null ||
      fail "the plugin's result for sandbox $sandbox did not carry the configured DNS"
    if ! grep -qx 'nameserver 203.0.113.53' <<<"$conf"; then
      # containerd 1.6 writes resolv.conf from the kubelet's DNS settings (or
      # the host's file) and drops the result's DNS: not this plugin's to fix.
      echo "SKIP: the result carried the DNS, the runtime did not write it into the pod"
      exit 77
    fi
    grep -q '^search.*pods.plova.test' <<<"$conf" || fail "no search pods.plova.test"
    ;;

  kustomize)
    # plova-ipam installed the operator's way, with one command: the
    # DaemonSets and what they put on the host removed, then
    # `kubectl apply -k` over the node's overlay (scripts/node.sh writes it:
    # deploy/ as its base, the image set in its images: entry alone, the
    # node's folders patched in). Pods started afterwards get addresses
    # through the new agent.
    overlay=$NODE_STATE/deploy
    [[ -f $overlay/kustomization.yaml ]] || { echo "SKIP: no overlay (the node installs by script)"; exit 77; }
    # However this ends, the node is left with plova-ipam installed.
    trap '[[ -x $CNI_BIN_DIR/plova-ipam && -S $AGENT_SOCK ]] || "$ROOT/scripts/node.sh" up >/dev/null; cleanup' EXIT
    k -n plova-system delete daemonset plova-ipam-installer plova-ipam-agent \
      --wait=true --timeout=120s >/dev/null
    for _ in $(seq 300); do [[ -S $AGENT_SOCK ]] || break; sleep 0.1; done
    [[ ! -S $AGENT_SOCK ]] || fail "the agent still serves with its DaemonSet deleted"
    rm -f "$CNI_BIN_DIR/plova-ipam" "$NODE_STATE/plova-ipam/plova-ipam.yaml"
    t0=$SECONDS
    applied=$(k apply -k "$overlay")
    sed 's/^/  /' <<<"$applied"
    for what in customresourcedefinition.apiextensions.k8s.io/ranges.ipam.plova.dev \
        clusterrole.rbac.authorization.k8s.io/plova-ipam role.rbac.authorization.k8s.io/plova-ipam-election \
        daemonset.apps/plova-ipam-installer daemonset.apps/plova-ipam-agent; do
      grep -q "^$what " <<<"$applied" || fail "kubectl apply -k did not apply $what"
    done
    k -n plova-system rollout status daemonset/plova-ipam-installer --timeout=180s >/dev/null
    k -n plova-system rollout status daemonset/plova-ipam-agent --timeout=180s >/dev/null
    for _ in $(seq 300); do
      [[ -x $CNI_BIN_DIR/plova-ipam && -S $AGENT_SOCK && -f $NODE_STATE/plova-ipam/plova-ipam.yaml ]] && break
      sleep 0.1
    done
    [[ -x $CNI_BIN_DIR/plova-ipam ]] || fail "no plugin installed in $CNI_BIN_DIR"
    [[ -S $AGENT_SOCK ]] || fail "no agent serving $AGENT_SOCK"
    echo "installed by kubectl apply -k in $((SECONDS - t0)) s"
    # deploy/ names plova-ipam:<version>; the overlay's images: entry alone
    # makes it the node's image, in both DaemonSets.
    images=$(k -n plova-system get daemonsets -o jsonpath='{.items[*].spec.template.spec.containers[*].image}')
    [[ $images == "$PLOVA_IMAGE $PLOVA_IMAGE" ]] || fail "the DaemonSets run $images, wanted $PLOVA_IMAGE"
    node_range node "$NODE_NET.10" "$NODE_NET.250"
    deployment "$NS" web 5
    wait_running "$NS" 5 300
    check_leases "$NS" 5
    served_by_agent "$NS"
    echo "5 pods got their addresses through the agent that kubectl apply -k installed ($images)"
    ;;

  json-logs)
    # Both DaemonSets log JSON lines, which log collectors parse: every line
    # of their pods' logs is an object with time, level and msg, the
    # records of the agent's calls for the node's plugins included.
    node_range node "$NODE_NET.10" "$NODE_NET.250"
    deployment "$NS" web 3
    wait_running "$NS" 3 300
    served_by_agent "$NS"
    for ds in agent installer; do
      log=$(k logs -n plova-system daemonset/plova-ipam-$ds)
      lines=$(grep -c . <<<"$log" || true)
      [[ $lines -gt 0 ]] || fail "the $ds's pod logged nothing"
      bad=$(jq -rR '. as $line
        | try (fromjson
               | if type == "object" and (.time | type) == "string"
                    and (.time | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[+-][0-9:]+)$"))
                    and (.level | IN("TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"))
                    and (.msg | type) == "string" and .msg != ""
                 then empty else "without time, level or msg: \($line)" end)
          catch "not JSON: \($line)"' <<<"$log")
      [[ -z $bad ]] || fail "the $ds's pod log: $(head -3 <<<"$bad")"
      echo "the $ds's pod log: $lines JSON lines, each with time, level and msg; the first:"
      head -1 <<<"$log" | sed 's/^/  /'
    done
    adds=$(k logs -n plova-system daemonset/plova-ipam-agent |
      jq -R 'fromjson | select(.cmd == "add" and .msg == "success" and .containerid != null)' | jq -s length)
    [[ $adds -ge 3 ]] || fail "the agent's log holds $adds ADD records, wanted 3 or more"
    k logs -n plova-system daemonset/plova-ipam-installer |
      jq -e -R 'fromjson | select(.msg | startswith("install-node: installed")) | .plugin' >/dev/null ||
      fail "the installer did not log its installation"
    ;;

  *) fail "no case $CASE" ;;
esac
echo "ok: $CASE"
