#!/usr/bin/env bash
# Pods per second on the node of scripts/node.sh: a Deployment of N pods
# (default 100) from creation to all Running, once with plova-ipam and once
# with Debian's host-local as the bridge plugin's IPAM in the same network
# configuration. Prints one line per IPAM: NAME SECONDS PODS.
#
# The node (and its plane) must be up and the benchmark's alone: its Ranges
# are replaced.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../tests/node/node_lib.sh"
PODS=${BENCH_NODE_PODS:-100}
NS=node-bench
CONF=$CNI_CONF_DIR/10-plova.conflist
cp "$CONF" "$CONF.bench-saved"

restore() {
  set +e
  k delete namespace "$NS" --wait=true --timeout=300s >/dev/null 2>&1
  mv "$CONF.bench-saved" "$CONF"
  k delete ranges.ipam.plova.dev --all >/dev/null 2>&1
}
trap restore EXIT

k delete ranges.ipam.plova.dev --all >/dev/null
node_range node "$NODE_NET.10" "$NODE_NET.250"

one_run() { # NAME
  local t0 secs
  k create namespace "$NS" >/dev/null
  # Pods are admitted only once the namespace's default service account exists.
  until k get serviceaccount default -n "$NS" >/dev/null 2>&1; do sleep 0.2; done
  t0=$(date +%s.%N)
  deployment "$NS" web "$PODS"
  wait_running "$NS" "$PODS" 900
  secs=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
  echo "$1 $secs $PODS"
  # Everything released before the next run.
  k delete namespace "$NS" --wait=true --timeout=600s >/dev/null
  if [[ $1 == plova-ipam ]]; then wait_no_leases 120; fi
}

# The same network configuration, its IPAM swapped (host-local keeps its
# state in files under the node's folder).
use_ipam() { # plova-ipam|host-local
  if [[ $1 == plova-ipam ]]; then
    use_conflist <"$CONF.bench-saved"
  else
    jq --arg dir "$NODE_STATE/host-local" --arg net "$NODE_NET" '.plugins[0].ipam =
      {type: "host-local", dataDir: $dir,
       ranges: [[{subnet: ($net + ".0/24"), rangeStart: ($net + ".10"), rangeEnd: ($net + ".250"),
                  gateway: ($net + ".1")}]]}' "$CONF.bench-saved" | use_conflist
  fi
}

for ipam in plova-ipam host-local; do
  use_ipam "$ipam"
  one_run "$ipam"
done
