#!/usr/bin/env bash
# Installs plova-ipam on one node: the binary into the runtime's plugin
# folder, a kubeconfig for the node's identity, and the plugin's
# configuration file pointing at it. Run as root; the installer DaemonSet
# runs the same script with the node's folders mounted under a prefix.
#
#   install-node.sh --binary PATH --server URL --ca FILE --token-file FILE
#                   [--cni-bin DIR] [--conf-dir DIR] [--prefix DIR]
#                   [--agent-socket PATH] [--node-name NAME]
#
# --agent-socket names the node agent's socket in the plugin's configuration
# (the plugin asks the agent first and works alone when it does not answer);
# --node-name is the Node's name, which the plugin then writes into Leases as
# the agent does, where the host name differs.
#
# --conf-dir (default /etc/cni-plova-ipam, where the plugin looks) moves the
# kubeconfig and plova-ipam.yaml; the runtime then gives the plugin
# CONFIG=DIR/plova-ipam.yaml in its environment.
#
# It says what it did in plain lines, or with LOG_FORMAT=json in JSON lines
# ("time", "level", "msg" and the fields), as the installer DaemonSet runs it.
set -euo pipefail

json_text() { # TEXT: as a JSON string
  local s=$1
  s=${s//\\/\\\\}; s=${s//\"/\\\"}; s=${s//$'\n'/\\n}; s=${s//$'\r'/\\r}; s=${s//$'\t'/\\t}
  printf '"%s"' "$s"
}

say() { # LEVEL MESSAGE [KEY VALUE]...: to standard output, or standard error from an error
  local level=$1 msg=$2 line; shift 2
  if [[ ${LOG_FORMAT:-text} == json ]]; then
    line="{\"time\":$(json_text "$(date -u +%Y-%m-%dT%H:%M:%SZ)"),\"level\":$(json_text "${level^^}")"
    line+=",\"msg\":$(json_text "install-node: $msg")"
    while [[ $# -ge 2 ]]; do line+=",$(json_text "$1"):$(json_text "$2")"; shift 2; done
    line+="}"
  else
    line="install-node: $msg"
  fi
  if [[ $level == error ]]; then echo "$line" >&2; else echo "$line"; fi
}

binary="" server="" ca="" token_file="" cni_bin=/opt/cni/bin conf=/etc/cni-plova-ipam prefix=""
agent_socket="" node_name=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --binary) binary=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    --ca) ca=$2; shift 2 ;;
    --token-file) token_file=$2; shift 2 ;;
    --cni-bin) cni_bin=$2; shift 2 ;;
    --conf-dir) conf=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --agent-socket) agent_socket=$2; shift 2 ;;
    --node-name) node_name=$2; shift 2 ;;
    *) say error "unknown argument $1"; exit 2 ;;
  esac
done
for v in binary server ca token_file; do
  [[ -n ${!v} ]] || { say error "--${v//_/-} is required"; exit 2; }
done
[[ $server == https://* ]] || { say error "--server must be https://"; exit 2; }
[[ -z $agent_socket || $agent_socket =~ ^/[A-Za-z0-9/._-]+$ ]] ||
  { say error "--agent-socket must be an absolute path of letters, digits and /._-"; exit 2; }
[[ -z $node_name || $node_name =~ ^[a-z0-9]([-a-z0-9.]*[a-z0-9])?$ ]] ||
  { say error "--node-name is not a Node name"; exit 2; }

umask 077
conf_dir=$prefix$conf
mkdir -p "$prefix$cni_bin" "$conf_dir"

# Replace the binary atomically: a runtime may be executing the old one.
install -m 0755 "$binary" "$prefix$cni_bin/.plova-ipam.new"
mv -f "$prefix$cni_bin/.plova-ipam.new" "$prefix$cni_bin/plova-ipam"

# The token file is referenced, not copied, so a rotated token is read at
# every call.
kubeconfig=$conf_dir/kubeconfig
cat >"$kubeconfig.new" <<KC
apiVersion: v1
kind: Config
clusters:
- name: cluster
  cluster:
    server: $server
    certificate-authority-data: $(base64 -w0 <"$ca")
users:
- name: plova-ipam
  user:
    tokenFile: $token_file
contexts:
- name: plova-ipam
  context:
    cluster: cluster
    user: plova-ipam
current-context: plova-ipam
KC
mv -f "$kubeconfig.new" "$kubeconfig"

{
  echo "kubeconfig: ${kubeconfig#"$prefix"}"
  [[ -z $agent_socket ]] || echo "agent-socket: $agent_socket"
  [[ -z $node_name ]] || echo "node-name: $node_name"
} >"$conf_dir/plova-ipam.yaml.new"
mv -f "$conf_dir/plova-ipam.yaml.new" "$conf_dir/plova-ipam.yaml"
say info "installed $prefix$cni_bin/plova-ipam for $server${agent_socket:+ through the agent at $agent_socket}" \
  plugin "$cni_bin/plova-ipam" server "$server" config "$conf/plova-ipam.yaml" \
  agent-socket "$agent_socket" node-name "$node_name"
