#!/usr/bin/env bash
# Every manifest under deploy/ passes the API server's own validation:
# server-side apply with dryRun=All against the local control plane (the
# namespace is created for real, since namespaced objects need it).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
STATE=${PLOVA_CLUSTER_DIR:-/tmp/plova-ipam-cluster}
source "$STATE/env"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

collection() { # KIND NAMESPACE
  case $1 in
    Namespace) echo /api/v1/namespaces ;;
    ServiceAccount) echo "/api/v1/namespaces/$2/serviceaccounts" ;;
    ClusterRole) echo /apis/rbac.authorization.k8s.io/v1/clusterroles ;;
    ClusterRoleBinding) echo /apis/rbac.authorization.k8s.io/v1/clusterrolebindings ;;
    Role) echo "/apis/rbac.authorization.k8s.io/v1/namespaces/$2/roles" ;;
    RoleBinding) echo "/apis/rbac.authorization.k8s.io/v1/namespaces/$2/rolebindings" ;;
    DaemonSet) echo "/apis/apps/v1/namespaces/$2/daemonsets" ;;
    CustomResourceDefinition) echo /apis/apiextensions.k8s.io/v1/customresourcedefinitions ;;
    Range) echo /apis/ipam.plova.dev/v1/ranges ;;
    *) return 1 ;;
  esac
}

apply() { # FILE DRYRUN
  local file=$1 dry=$2 kind name ns path code
  kind=$(awk '/^kind:/ {print $2; exit}' "$file")
  name=$(awk '/^metadata:/ {m=1; next} m && /^  name:/ {print $2; exit}' "$file")
  ns=$(awk '/^metadata:/ {m=1; next} m && /^  namespace:/ {print $2; exit}' "$file")
  path=$(collection "$kind" "$ns") || { echo "FAIL $file: no route for kind $kind"; return 1; }
  code=$(curl -sS -o "$work/answer" -w '%{http_code}' --cacert "$STATE/certs/apiserver.crt" \
    -H "Authorization: Bearer $ADMIN_TOKEN" -H 'Content-Type: application/apply-patch+yaml' \
    -X PATCH --data-binary @"$file" \
    "https://127.0.0.1:$API_PORT$path/$name?fieldManager=plova-test${dry:+&dryRun=All}")
  if [[ $code != 200 && $code != 201 ]]; then
    echo "FAIL $file ($kind/$name): HTTP $code $(cat "$work/answer")"
    return 1
  fi
  echo "ok   $kind/$name"
}

failed=0
apply "$ROOT/deploy/rbac/namespace.yaml" "" || failed=1
n=0
for f in "$ROOT"/deploy/crds/*.yaml "$ROOT"/deploy/rbac/*.yaml "$ROOT"/deploy/installer/*.yaml \
         "$ROOT"/deploy/agent/*.yaml \
         "$ROOT"/deploy/examples/*.yaml; do
  # One document a file.
  awk -v dir="$work" -v base="$(basename "$f")" '
    BEGIN { n = 0; out = dir "/" base "." n }
    /^---$/ { n++; out = dir "/" base "." n; next }
    { print > out }' "$f"
done
for doc in "$work"/*.yaml.*; do
  grep -q '^kind:' "$doc" || continue
  apply "$doc" yes || failed=1
  n=$((n + 1))
done
echo "$n manifests checked"
[[ $n -gt 0 ]] || failed=1
exit $failed
