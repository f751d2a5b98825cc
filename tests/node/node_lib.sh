# Helpers for scripts that drive the node of scripts/node.sh (its tests, the
# demo, the benchmark). Source it after `set -euo pipefail`; it reads the
# node's settings and defines:
#   k ARGS...                      kubectl as the admin
#   node_range NAME FROM TO        the node's Range: 203.0.113.0/24 handing out FROM..TO
#   deployment NS NAME REPLICAS    a Deployment of busybox pods that sleep
#   running NS [SELECTOR]          how many pods are Running (not being deleted)
#   wait_running NS N SECONDS [SELECTOR]
#   node_leases                    the Leases in the node's network, as JSON
#   pod_table NS                   pod, uid, pod IP, sandbox ID: one line a pod
#   check_leases NS N              N Running pods, distinct addresses, each the
#                                  address of the Lease of its sandbox from this node
#   wait_no_leases SECONDS         until no Lease is left in the node's network
#   wait_no_pods NS SECONDS        until no pod is left in NS
#   use_conflist < CONFLIST        the node's network configuration from now on
#   served_by_agent NS [N]         the newest N (all) Running pods' sandboxes were
#                                  added by the node agent's pod running now
#   alone_count NS                 how many of NS's sandboxes the plugin added alone
#   lease_violations NS            one line for each pod Running throughout the
#                                  call whose address no Lease of that pod (by
#                                  UID) holds, and for each address two such
#                                  pods share; fails (status 1) when the API
#                                  server does not answer

eval "$("$(dirname "${BASH_SOURCE[0]}")/../../scripts/node.sh" env)"
export KUBECONFIG

NODE_NET=203.0.113
AGENT=cni/plova-ipam/$NODE_NAME

k() { "$KUBECTL" "$@"; }
ctrk() { ctr --address "$CONTAINERD_SOCK" --namespace k8s.io "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

node_range() { # NAME FROM TO
  k apply -f - >/dev/null <<YAML
apiVersion: ipam.plova.dev/v1
kind: Range
metadata:
  name: $1
spec:
  type: IPv4
  network: $NODE_NET.0/24
  gateway: $NODE_NET.1
  ranges:
    - from: $2
      to: $3
YAML
}

deployment() { # NS NAME REPLICAS
  k get namespace "$1" >/dev/null 2>&1 || k create namespace "$1" >/dev/null
  k apply -f - >/dev/null <<YAML
apiVersion: apps/v1
kind: Deployment
metadata:
  name: $2
  namespace: $1
spec:
  replicas: $3
  selector:
    matchLabels:
      app: $2
  template:
    metadata:
      labels:
        app: $2
    spec:
$(pod_spec '      ')
YAML
}

pod_spec() { # INDENT: the spec of the tests' pods, each line after INDENT
  sed "s/^/$1/" <<YAML
automountServiceAccountToken: false
enableServiceLinks: false
terminationGracePeriodSeconds: 1
containers:
  - name: main
    image: $BUSYBOX_IMAGE
    imagePullPolicy: Never
    command: ["sh", "-c", "trap 'exit 0' TERM; sleep 1000000 & wait"]
YAML
}

running() { # NS [SELECTOR]
  k get pods -n "$1" ${2:+-l "$2"} -o json |
    jq '[.items[] | select(.status.phase == "Running" and .metadata.deletionTimestamp == null)] | length'
}

wait_running() { # NS N SECONDS [SELECTOR]
  local deadline=$((SECONDS + $3)) n=0
  while ((SECONDS < deadline)); do
    n=$(running "$1" "${4:-}")
    [[ $n -ge $2 ]] && return 0
    sleep 1
  done
  fail "$n of $2 pods Running in $1 after $3 s"
}

node_leases() {
  k get leases.ipam.plova.dev -o json |
    jq --arg net "$NODE_NET." '[.items[] | select(.spec.ip | startswith($net))]'
}

pod_table() { # NS
  local name uid ip cid sandbox
  k get pods -n "$1" -o json |
    jq -r '.items[] | select(.status.phase == "Running" and .metadata.deletionTimestamp == null)
           | [.metadata.name, .metadata.uid, .status.podIP,
              (.status.containerStatuses[0].containerID | sub("^containerd://"; ""))] | @tsv' |
    while IFS=$'\t' read -r name uid ip cid; do
      sandbox=$(ctrk containers info "$cid" |
        jq -r '.Spec.annotations["io.kubernetes.cri.sandbox-id"]')
      printf '%s\t%s\t%s\t%s\n' "$name" "$uid" "$ip" "$sandbox"
    done
}

check_leases() { # NS N
  local table leases name ip sandbox got
  table=$(pod_table "$1")
  leases=$(node_leases)
  [[ $(grep -c . <<<"$table") -eq $2 ]] || fail "$(grep -c . <<<"$table") Running pods in $1, wanted $2"
  [[ $(cut -f3 <<<"$table" | sort -u | grep -c .) -eq $2 ]] ||
    fail "pod addresses are not distinct: $(cut -f3 <<<"$table" | sort | uniq -d | tr '\n' ' ')"
  while IFS=$'\t' read -r name _ ip sandbox; do
    got=$(jq -c --arg s "$sandbox" '[.[] | select(.spec.for == $s) | {ip: .spec.ip, agent: .spec.agent}]' <<<"$leases")
    [[ $got == "[{\"ip\":\"$ip\",\"agent\":\"$AGENT\"}]" ]] ||
      fail "pod $name (podIP $ip, sandbox $sandbox): its Leases are $got, wanted one for $ip from $AGENT"
  done <<<"$table"
  local total
  total=$(jq length <<<"$leases")
  [[ $total -eq $2 ]] || fail "$total Leases in $NODE_NET.0/24 for $2 pods"
}

wait_no_leases() { # SECONDS
  local deadline=$((SECONDS + $1)) n
  while ((SECONDS < deadline)); do
    n=$(node_leases | jq length)
    [[ $n -eq 0 ]] && return 0
    sleep 0.5
  done
  fail "$n Leases left after $1 s: $(node_leases | jq -c '[.[] | {ip: .spec.ip, for: .spec.for}]')"
}

wait_no_pods() { # NS SECONDS
  local deadline=$((SECONDS + $2))
  while [[ $(k get pods -n "$1" -o name | grep -c .) -gt 0 ]]; do
    ((SECONDS < deadline)) || fail "pods still in $1 after $2 s"
    sleep 0.5
  done
}

use_conflist() { # < CONFLIST
  cat >"$CNI_CONF_DIR/.next"
  mv "$CNI_CONF_DIR/.next" "$CNI_CONF_DIR/10-plova.conflist"
  sleep 2  # containerd reloads the configuration when the folder changes
}

served_by_agent() { # NS [N]
  local served table name sandbox missing=()
  # The containers of the ADDs the agent's pod logged (JSON lines).
  served=$(k logs -n plova-system daemonset/plova-ipam-agent |
    jq -rR 'fromjson? | select(.msg == "success" and .cmd == "add") | .containerid')
  table=$(pod_table "$1")
  for name in $(k get pods -n "$1" -o json |
      jq -r '[.items[] | select(.status.phase == "Running" and .metadata.deletionTimestamp == null)]
             | sort_by(.metadata.creationTimestamp) | .[].metadata.name' | tail -n "${2:-+1}"); do
    sandbox=$(awk -F'\t' -v p="$name" '$1 == p {print $4}' <<<"$table")
    grep -qxF "$sandbox" <<<"$served" || missing+=("$name")
  done
  [[ ${#missing[@]} -eq 0 ]] || fail "pods whose ADD the agent pod did not serve: ${missing[*]}"
}

alone_count() { # NS
  local sandbox n=0
  for sandbox in $(pod_table "$1" | cut -f4); do
    if grep -F "containerid=$sandbox" "$NODE_STATE/containerd.log" | grep -F "agent unavailable, working alone" >/dev/null; then
      n=$((n + 1))
    fi
  done
  echo "$n"
}

lease_violations() { # NS
  local dir
  dir=$(mktemp -d)
  # A pod counts only when both listings around the Lease listing show it
  # Running: it was alive, with its address, all along.
  k get pods -n "$1" -o json >"$dir/p1" 2>/dev/null &&
    node_leases >"$dir/leases" 2>/dev/null &&
    k get pods -n "$1" -o json >"$dir/p2" 2>/dev/null || { rm -rf "$dir"; return 1; }
  jq -r -n --slurpfile p1 "$dir/p1" --slurpfile p2 "$dir/p2" --slurpfile l "$dir/leases" '
    def live(p): [p.items[] | select(.status.phase == "Running" and .metadata.deletionTimestamp == null
                                     and .status.podIP != null)
                  | {uid: .metadata.uid, ip: .status.podIP, name: .metadata.name}];
    (live($p1[0]) | map({(.uid): true}) | add // {}) as $first
    | [live($p2[0])[] | select($first[.uid])] as $pods
    | ([$pods[] | . as $pod | [$l[0][] | select(.spec.ip == $pod.ip)] as $held
        | select(($held | length) != 1
                 or ($held[0].metadata.annotations["ipam.plova.dev/pod-uid"] // "") != $pod.uid)
        | "pod \($pod.name) (\($pod.ip)): Leases \($held | map({for: .spec.for, pod: .metadata.annotations["ipam.plova.dev/pod"]}))"]
       + ([$pods[] | .ip] | group_by(.) | map(select(length > 1)) | map("address \(.[0]) serves \(length) pods")))
    | .[]'
  rm -rf "$dir"
}
