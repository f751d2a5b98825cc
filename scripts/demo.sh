#!/usr/bin/env bash
# Brings up the local control plane and shows it serving the Range and Lease
# kinds: a Range is created as the admin, and the node identity lists both.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

scripts/install-deps.sh
scripts/cluster.sh up
eval "$(scripts/cluster.sh env)"
source "${PLOVA_CLUSTER_DIR:-/tmp/plova-ipam-cluster}/env"

api() { # TOKEN METHOD PATH [DATA]
  curl -sS --cacert "$PLOVA_CA_FILE" -H "Authorization: Bearer $1" \
    -H 'Content-Type: application/json' -X "$2" "$PLOVA_API_SERVER$3" ${4:+--data "$4"}
}

echo "== creating Range demo (198.51.100.0/24) as the admin"
api "$ADMIN_TOKEN" DELETE /apis/ipam.plova.dev/v1/ranges/demo >/dev/null
api "$ADMIN_TOKEN" POST /apis/ipam.plova.dev/v1/ranges '{"apiVersion":"ipam.plova.dev/v1","kind":"Range","metadata":{"name":"demo"},"spec":{"type":"IPv4","network":"198.51.100.0/24","gateway":"198.51.100.1","ranges":[{"from":"198.51.100.10","to":"198.51.100.20"}]}}' | jq -c '{kind, name: .metadata.name, spec}'

echo "== the node identity lists Ranges and Leases"
api "$NODE_TOKEN" GET /apis/ipam.plova.dev/v1/ranges | jq -c '{kind, items: [.items[].metadata.name]}'
api "$NODE_TOKEN" GET /apis/ipam.plova.dev/v1/leases | jq -c '{kind, items: [.items[].metadata.name]}'

echo "== the node identity may not write Ranges"
api "$NODE_TOKEN" POST /apis/ipam.plova.dev/v1/ranges '{"apiVersion":"ipam.plova.dev/v1","kind":"Range","metadata":{"name":"nope"},"spec":{}}' | jq -c '{code, reason}'

api "$ADMIN_TOKEN" DELETE /apis/ipam.plova.dev/v1/ranges/demo >/dev/null
echo "== the plane stays up; stop it with scripts/cluster.sh down"
