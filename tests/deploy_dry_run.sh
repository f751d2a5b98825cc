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

# deploy/kustomization.yaml: every manifest above but the examples, the
# image set by its images: entry, accepted by the API server.
cache=${PLOVA_CACHE_DIR:-${HOME:-/root}/.cache/plova-ipam}
kubectl=$(ls "$cache"/kubectl-*/kubectl 2>/dev/null | head -1)
if [[ -z $kubectl ]]; then
  echo "no kubectl of the plane: the kustomization is not checked"
else
  kc="$kubectl --kubeconfig $STATE/admin.kubeconfig"
  out=$($kc apply -k "$ROOT/deploy" --dry-run=server -o json 2>"$work/apply-k.err") ||
    { echo "FAIL kubectl apply -k deploy: $(cat "$work/apply-k.err")"; failed=1; }
  # One List, or one object after another.
  objects=$(jq -c -s '[.[] | if .kind == "List" then .items[] else . end]' <<<"$out" 2>/dev/null || echo '[]')
  got=$(jq -r '.[] | "\(.kind)/\(.metadata.name)"' <<<"$objects" | sort)
  want=$(for f in "$ROOT"/deploy/crds/*.yaml "$ROOT"/deploy/rbac/*.yaml "$ROOT"/deploy/installer/*.yaml \
           "$ROOT"/deploy/agent/*.yaml; do
           $kc create --dry-run=client -o json -f "$f" | jq -r '"\(.kind)/\(.metadata.name)"'
         done | sort)
  if [[ $got != "$want" ]]; then
    echo "FAIL kubectl apply -k deploy applies:"$'\n'"$got"$'\n'"and the manifests are:"$'\n'"$want"
    failed=1
  fi
  images=$(jq -r '[.[] | select(.kind == "DaemonSet") | .spec.template.spec.containers[].image] | unique | .[]' <<<"$objects")
  image=$(awk '$1 == "newName:" {n = $2} $1 == "newTag:" {t = $2} END {print n ":" t}' "$ROOT/deploy/kustomization.yaml")
  [[ $images == "$image" ]] || { echo "FAIL the kustomization's DaemonSets run ${images:-nothing}, not $image"; failed=1; }
  [[ $failed -ne 0 ]] || echo "ok   kubectl apply -k deploy: $(grep -c . <<<"$got") objects, image $images"
fi
exit $failed
