#!/usr/bin/env bash
# A local Kubernetes control plane for tests, the demo and the benchmarks:
# a real etcd and a real kube-apiserver on loopback, serving the Range and
# Lease kinds, with an admin and a least-privilege node identity.
#
#   cluster.sh up [--node]        build once (cached), start, wait until served;
#                                 --node: a node beside it as well (scripts/node.sh up)
#   cluster.sh down               stop what up started and remove its state
#   cluster.sh status             exit 0 when the plane answers
#   cluster.sh kubeconfig admin|node|cert|kubelet|agent   print the path of a kubeconfig
#                                 (cert: a client certificate; kubelet: the node's kubelet;
#                                 agent: the service account deploy/rbac binds)
#   cluster.sh env                print shell assignments (server, ports, files)
#   cluster.sh build [NAME...]    build kube-apiserver (or the named commands) once; print their paths
#
# Settings: PLOVA_CLUSTER_DIR (state, default /tmp/plova-ipam-cluster),
# PLOVA_CACHE_DIR (built binaries, default ~/.cache/plova-ipam).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
STATE=${PLOVA_CLUSTER_DIR:-/tmp/plova-ipam-cluster}
CACHE=${PLOVA_CACHE_DIR:-${HOME:-/root}/.cache/plova-ipam}
GROUP=ipam.plova.dev
NODE_USER=system:node:plova-test
CERT_USER=system:node:plova-cert
# The node agent's identity as deploy/ runs it: the service account that
# deploy/rbac binds, logged in here with a static token.
AGENT_USER=system:serviceaccount:plova-system:plova-ipam-node
# The kubelet of scripts/node.sh registers the machine under its host name.
KUBELET_USER=system:node:$(hostname | tr '[:upper:]' '[:lower:]')

log() { echo "${LOG_NAME:-cluster}: $*" >&2; }
die() { log "error: $*"; exit 1; }

# ---------------------------------------------------------------- build

k8s_version() {
  if [[ -n ${K8S_VERSION:-} ]]; then echo "$K8S_VERSION"; return; fi
  apt-cache showsrc kubernetes 2>/dev/null | awk '/^Version:/ {print $2; exit}'
}

# k8s_bin NAME: where the cached binary NAME (kube-apiserver, kubelet, ...,
# pause) of the kubernetes source package's version lives.
k8s_bin() {
  local v
  v=$(k8s_version)
  [[ -n $v ]] || die "no kubernetes source package known to apt (run scripts/install-deps.sh)"
  echo "$CACHE/$1-$v/$1"
}

# build_k8s NAME...: builds the named commands (cmd/NAME) of the kubernetes
# source package once, with one make, into $CACHE/NAME-<version>/NAME; the
# name "pause" is the sandbox's pause program from the same source. The
# first name's folder holds the lock; builds of other sets run on their own.
build_k8s() {
  local first dir work name what=() bins=()
  first=$(k8s_bin "$1")
  dir=$(dirname "$first")
  mkdir -p "$dir"
  exec 9>"$dir/.build.lock"
  flock 9
  for name in "$@"; do
    [[ -x $(k8s_bin "$name") ]] && continue
    bins+=("$name")
    [[ $name == pause ]] || what+=("cmd/$name")
  done
  [[ ${#bins[@]} -gt 0 ]] || return 0
  log "building ${bins[*]} once into $CACHE (several minutes)"
  work=$(mktemp -d "$CACHE/build.XXXXXX")
  (
    cd "$work"
    apt-get source --download-only kubernetes >/dev/null 2>&1 ||
      { echo "apt-get source kubernetes failed" >&2; exit 1; }
    tar xzf kubernetes_*.orig.tar.gz
    cd kubernetes-*/
    # The vendored reflect2 1.0.1 crashes under Go >= 1.18; Debian's 1.0.2 does not.
    local r=vendor/github.com/modern-go/reflect2
    rm -rf "$r" && mkdir -p "$r"
    cp /usr/share/gocode/src/github.com/modern-go/reflect2/*.go \
       /usr/share/gocode/src/github.com/modern-go/reflect2/*.s "$r"/
    rm -f "$r"/*_test.go
    mkdir -p .go/src/k8s.io && ln -sfn ../../.. .go/src/k8s.io/kubernetes
    if [[ ${#what[@]} -gt 0 ]]; then
      env HOME="$PWD/.home" GOPATH="$PWD/.go" GOFLAGS= CGO_ENABLED=0 \
        nice -n 19 make WHAT="${what[*]}" >build.log 2>&1 ||
        { tail -30 build.log >&2; exit 1; }
    fi
    for name in "${bins[@]}"; do
      local bin
      bin=$(k8s_bin "$name")
      mkdir -p "$(dirname "$bin")"
      if [[ $name == pause ]]; then
        local tag
        tag=$(awk '$1 == "TAG" {print $3; exit}' build/pause/Makefile)
        gcc -Os -Wall -static -DVERSION="v$tag" -o "$bin.tmp" build/pause/linux/pause.c ||
          exit 1
        echo "$tag" >"$(dirname "$bin")/tag"
      else
        install -m 0755 "_output/bin/$name" "$bin.tmp"
      fi
      mv "$bin.tmp" "$bin"
    done
  ) || { rm -rf "$work"; die "building ${bins[*]} failed"; }
  rm -rf "$work"
  log "built ${bins[*]}"
}

# ---------------------------------------------------------------- helpers

port_free() { ! ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

pick_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 30000))
    if port_free "$p"; then echo "$p"; return 0; fi
  done
  die "no free port found"
}

# started NAME: the process just started is still running. Right after the
# fork its command line is still this script's, so only its existence counts.
started() {
  local stat
  stat=$(cat "/proc/$(<"$STATE/$1.pid")/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

# alive NAME: the recorded process is running and is still ours.
alive() {
  local f=$STATE/$1.pid pid
  [[ -f $f ]] || return 1
  pid=$(<"$f")
  [[ -d /proc/$pid ]] || return 1
  grep -qa -- "$STATE" "/proc/$pid/cmdline" 2>/dev/null
}

api() { # api TOKEN METHOD PATH [curl args...]
  local token=$1 method=$2 path=$3; shift 3
  curl -sS --max-time 10 --cacert "$STATE/certs/apiserver.crt" \
    -H "Authorization: Bearer $token" -X "$method" "$@" "https://127.0.0.1:$API_PORT$path"
}

load_env() {
  # shellcheck disable=SC1091
  source "$STATE/env"
}

ready() {
  [[ -f $STATE/env ]] || return 1
  load_env
  [[ -f $STATE/certs/apiserver.crt ]] || return 1
  [[ $(api "$ADMIN_TOKEN" GET /readyz 2>/dev/null) == ok ]]
}

# ---------------------------------------------------------------- start

start_etcd() {
  log "starting etcd on 127.0.0.1:$ETCD_PORT"
  setsid etcd --name plova --data-dir "$STATE/etcd" \
    --listen-client-urls "http://127.0.0.1:$ETCD_PORT" \
    --advertise-client-urls "http://127.0.0.1:$ETCD_PORT" \
    --listen-peer-urls "http://127.0.0.1:$ETCD_PEER_PORT" \
    --initial-advertise-peer-urls "http://127.0.0.1:$ETCD_PEER_PORT" \
    --initial-cluster "plova=http://127.0.0.1:$ETCD_PEER_PORT" \
    --quota-backend-bytes=4294967296 \
    </dev/null >"$STATE/etcd.log" 2>&1 8>&- 9>&- &
  echo $! >"$STATE/etcd.pid"
  for _ in $(seq 100); do
    curl -s --max-time 2 "http://127.0.0.1:$ETCD_PORT/health" | grep -q true && return 0
    started etcd || { tail -20 "$STATE/etcd.log" >&2; die "etcd exited"; }
    sleep 0.2
  done
  die "etcd did not become healthy (see $STATE/etcd.log)"
}

start_apiserver() {
  log "starting kube-apiserver on https://127.0.0.1:$API_PORT"
  setsid "$APISERVER" --etcd-servers="http://127.0.0.1:$ETCD_PORT" \
    --bind-address=127.0.0.1 --advertise-address=127.0.0.1 \
    --secure-port="$API_PORT" --insecure-port=0 \
    --cert-dir="$STATE/certs" --token-auth-file="$STATE/tokens.csv" \
    --client-ca-file="$STATE/client-ca.crt" \
    --authorization-mode=Node,RBAC --enable-admission-plugins=NodeRestriction \
    --service-account-issuer=https://kubernetes.default.svc \
    --service-account-key-file="$STATE/sa.pub" \
    --service-account-signing-key-file="$STATE/sa.key" \
    --service-cluster-ip-range=10.96.0.0/16 \
    --profiling=false --enable-priority-and-fairness=false \
    </dev/null >"$STATE/apiserver.log" 2>&1 8>&- 9>&- &
  echo $! >"$STATE/apiserver.pid"
  for _ in $(seq 300); do
    ready && return 0
    started apiserver || { tail -20 "$STATE/apiserver.log" >&2; die "kube-apiserver exited"; }
    sleep 0.2
  done
  die "kube-apiserver not ready (see $STATE/apiserver.log)"
}

write_kubeconfig() { # NAME TOKEN | NAME --cert
  local ca user
  ca=$(base64 -w0 <"$STATE/certs/apiserver.crt")
  if [[ $2 == --cert ]]; then
    user="    client-certificate-data: $(base64 -w0 <"$STATE/client.crt")
    client-key-data: $(base64 -w0 <"$STATE/client.key")"
  else
    user="    token: $2"
  fi
  umask 077
  cat >"$STATE/$1.kubeconfig" <<KC
apiVersion: v1
kind: Config
clusters:
- name: plova-local
  cluster:
    server: https://127.0.0.1:$API_PORT
    certificate-authority-data: $ca
users:
- name: $1
  user:
$user
contexts:
- name: $1@plova-local
  context:
    cluster: plova-local
    user: $1
current-context: $1@plova-local
KC
}

# apply FILE PATH: the object of FILE (one YAML document) created or brought
# up to date at PATH by server-side apply, so a plane started by an older
# checkout gets this one's definitions and rules.
apply() {
  local file=$1 path=$2 name out code
  name=$(awk '/^metadata:/ {m = 1; next} m && /^  name:/ {print $2; exit} /^[^ ]/ {m = 0}' "$file")
  [[ -n $name ]] || die "$file: no metadata.name"
  out=$(api "$ADMIN_TOKEN" PATCH "$path/$name?fieldManager=plova-cluster&force=true" \
    -H 'Content-Type: application/apply-patch+yaml' --data-binary @"$file" -w '\n%{http_code}')
  code=${out##*$'\n'}
  [[ $code == 200 || $code == 201 ]] || die "applying $file: HTTP $code: ${out%$'\n'*}"
}

apply_all() {
  local f
  for f in "$ROOT"/deploy/crds/*.yaml; do
    apply "$f" /apis/apiextensions.k8s.io/v1/customresourcedefinitions
  done
  apply "$ROOT/deploy/rbac/clusterrole.yaml" /apis/rbac.authorization.k8s.io/v1/clusterroles
  sed "s|@NODE_USER@|$NODE_USER|; s|@CERT_USER@|$CERT_USER|" \
    "$ROOT/scripts/testdata/node-binding.yaml" >"$STATE/node-binding.yaml"
  apply "$STATE/node-binding.yaml" /apis/rbac.authorization.k8s.io/v1/clusterrolebindings
  apply "$ROOT/deploy/rbac/clusterrolebinding.yaml" /apis/rbac.authorization.k8s.io/v1/clusterrolebindings
  apply "$ROOT/deploy/rbac/namespace.yaml" /api/v1/namespaces
  apply "$ROOT/deploy/rbac/role.yaml" /apis/rbac.authorization.k8s.io/v1/namespaces/plova-system/roles
  apply "$ROOT/deploy/rbac/rolebinding.yaml" \
    /apis/rbac.authorization.k8s.io/v1/namespaces/plova-system/rolebindings
  for _ in $(seq 150); do
    if api "$ADMIN_TOKEN" GET "/apis/$GROUP/v1/ranges" -f -o /dev/null 2>/dev/null &&
       api "$ADMIN_TOKEN" GET "/apis/$GROUP/v1/leases" -f -o /dev/null 2>/dev/null &&
       api "$NODE_TOKEN" GET "/apis/$GROUP/v1/leases" -f -o /dev/null 2>/dev/null; then
      return 0
    fi
    sleep 0.2
  done
  die "the $GROUP kinds are not served"
}

fresh_state() {
  rm -rf "$STATE"
  mkdir -p "$STATE/certs"
  chmod 700 "$STATE"
  ETCD_PORT=$(pick_port)
  ETCD_PEER_PORT=$(pick_port)
  API_PORT=$(pick_port)
  while [[ $ETCD_PEER_PORT == "$ETCD_PORT" ]]; do ETCD_PEER_PORT=$(pick_port); done
  while [[ $API_PORT == "$ETCD_PORT" || $API_PORT == "$ETCD_PEER_PORT" ]]; do API_PORT=$(pick_port); done
  ADMIN_TOKEN=$(openssl rand -hex 24)
  NODE_TOKEN=$(openssl rand -hex 24)
  KUBELET_TOKEN=$(openssl rand -hex 24)
  AGENT_TOKEN=$(openssl rand -hex 24)
  (umask 077
   printf '%s,plova-admin,plova-admin,"system:masters"\n%s,%s,plova-node,"system:nodes"\n' \
     "$ADMIN_TOKEN" "$NODE_TOKEN" "$NODE_USER" >"$STATE/tokens.csv"
   printf '%s,%s,plova-kubelet,"system:nodes"\n' "$KUBELET_TOKEN" "$KUBELET_USER" >>"$STATE/tokens.csv"
   printf '%s,%s,plova-agent,"system:serviceaccounts,system:serviceaccounts:plova-system"\n' \
     "$AGENT_TOKEN" "$AGENT_USER" >>"$STATE/tokens.csv"
   openssl genrsa -out "$STATE/sa.key" 2048 2>/dev/null
   # A client CA and one certificate user, for client-certificate logins.
   openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=plova-client-ca" \
     -keyout "$STATE/client-ca.key" -out "$STATE/client-ca.crt" 2>/dev/null
   openssl req -newkey rsa:2048 -nodes -subj "/O=system:nodes/CN=$CERT_USER" \
     -keyout "$STATE/client.key" -out "$STATE/client.csr" 2>/dev/null
   openssl x509 -req -in "$STATE/client.csr" -CA "$STATE/client-ca.crt" -CAkey "$STATE/client-ca.key" \
     -CAcreateserial -days 30 -out "$STATE/client.crt" 2>/dev/null
   openssl rsa -in "$STATE/sa.key" -pubout -out "$STATE/sa.pub" 2>/dev/null
   cat >"$STATE/env" <<ENV
ETCD_PORT=$ETCD_PORT
ETCD_PEER_PORT=$ETCD_PEER_PORT
API_PORT=$API_PORT
ADMIN_TOKEN=$ADMIN_TOKEN
NODE_TOKEN=$NODE_TOKEN
KUBELET_TOKEN=$KUBELET_TOKEN
AGENT_TOKEN=$AGENT_TOKEN
ENV
  )
}

cmd_up() {
  APISERVER=$(k8s_bin kube-apiserver)
  [[ -x $APISERVER ]] || build_k8s kube-apiserver
  mkdir -p "$(dirname "$STATE")"
  exec 8>"$STATE.lock"
  flock 8
  if [[ -f $STATE/env ]] && alive etcd && alive apiserver && ready; then
    apply_all  # ready loaded the env
    return 0
  fi
  if [[ -f $STATE/env && -d $STATE/etcd ]]; then
    # Half up: restart what died on the same ports and data.
    load_env
    alive etcd || { port_free "$ETCD_PORT" || die "etcd port $ETCD_PORT taken by another process"; start_etcd; }
    alive apiserver || { port_free "$API_PORT" || die "API port $API_PORT taken by another process"; start_apiserver; }
  else
    stop_all
    fresh_state
    start_etcd
    start_apiserver
  fi
  load_env
  apply_all
  write_kubeconfig admin "$ADMIN_TOKEN"
  write_kubeconfig node "$NODE_TOKEN"
  write_kubeconfig cert --cert
  [[ -z ${KUBELET_TOKEN:-} ]] || write_kubeconfig kubelet "$KUBELET_TOKEN"
  [[ -z ${AGENT_TOKEN:-} ]] || write_kubeconfig agent "$AGENT_TOKEN"
  log "ready: https://127.0.0.1:$API_PORT"
}

stop_one() {
  local name=$1 pid
  alive "$name" || return 0
  pid=$(<"$STATE/$name.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do [[ -d /proc/$pid ]] || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

stop_all() {
  [[ -d $STATE ]] || return 0
  stop_one apiserver
  stop_one etcd
}

cmd_down() {
  # A node beside the plane goes first: its pods, mounts and bridge.
  [[ ! -d $STATE/node ]] || "$ROOT/scripts/node.sh" down
  mkdir -p "$(dirname "$STATE")"
  exec 8>"$STATE.lock"
  flock 8
  stop_all
  rm -rf "$STATE"
}

[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0  # sourced by scripts/node.sh for its helpers

case ${1:-} in
  up)
    cmd_up
    if [[ ${2:-} == --node ]]; then exec "$ROOT/scripts/node.sh" up; fi ;;
  down) cmd_down ;;
  status) ready || exit 1 ;;
  kubeconfig)
    case ${2:-} in
      admin|node|cert|kubelet|agent)
        [[ -f $STATE/$2.kubeconfig ]] || die "the plane is not up"; echo "$STATE/$2.kubeconfig" ;;
      *) die "usage: cluster.sh kubeconfig admin|node|cert|kubelet|agent" ;;
    esac ;;
  env)
    [[ -f $STATE/env ]] || die "the plane is not up"
    load_env
    echo "PLOVA_API_SERVER=https://127.0.0.1:$API_PORT"
    echo "PLOVA_CA_FILE=$STATE/certs/apiserver.crt"
    echo "PLOVA_ADMIN_KUBECONFIG=$STATE/admin.kubeconfig"
    echo "PLOVA_NODE_KUBECONFIG=$STATE/node.kubeconfig" ;;
  build)
    shift
    [[ $# -gt 0 ]] || set -- kube-apiserver
    build_k8s "$@"
    for n in "$@"; do k8s_bin "$n"; done ;;
  *) die "usage: cluster.sh up [--node]|down|status|kubeconfig admin|node|cert|kubelet|agent|env|build [NAME...]" ;;
esac
