#!/usr/bin/env bash
# A real Prometheus scrapes a running node agent while plugins call it as a
# runtime does: the figures Prometheus stores must be the agent's calls and
# the server's Leases, exactly. Then the agent is stopped, one plugin works
# alone, and the restarted agent must report that call from the plugins'
# tally beside its socket.
#
#   prometheus_test.sh PLUGIN AGENT
set -euo pipefail
PLUGIN=${1:?usage: prometheus_test.sh PLUGIN AGENT}
AGENT=${2:?usage: prometheus_test.sh PLUGIN AGENT}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
command -v prometheus >/dev/null ||
  { echo "SKIP: prometheus is not installed (scripts/install-deps.sh installs it)"; exit 77; }

eval "$("$ROOT/scripts/cluster.sh" env)"
STATE=$(dirname "$PLOVA_ADMIN_KUBECONFIG")
# The plane's tokens, beside its admin kubeconfig.
# shellcheck source=/dev/null
source "$STATE/env"
api() { curl -sS --max-time 10 --cacert "$PLOVA_CA_FILE" -H "Authorization: Bearer $ADMIN_TOKEN" \
  -H 'Content-Type: application/json' "$@"; }
# kubectl of the plane's own version when it was built, else any.
KUBECTL=${KUBECTL:-}
if [[ -z $KUBECTL ]]; then
  for k in "${PLOVA_CACHE_DIR:-${HOME:-/root}/.cache/plova-ipam}"/kubectl-*/kubectl; do
    [[ -x $k ]] && KUBECTL=$k
  done
fi
[[ -n $KUBECTL ]] || KUBECTL=$(command -v kubectl || true)

WORK=$(mktemp -d /tmp/plova-prom.XXXXXX)
SOCK=$WORK/agent/agent.sock
TALLY=$WORK/agent/calls-alone
NODE=plova-prom-$$
ID=prom-$$
JOB=plova-ipam-agent
# The plugin takes the valid Ranges in name order: names that begin with a
# digit come before the ones people and the other tests give, so the small
# Range is asked first and fills, and the large one serves the rest.
# Their addresses are high in blocks the other tests take from the bottom:
# a Lease is named after its address, one name in the whole cluster.
SMALL=0-prom-$$-a
SMALL_NET=203.0.113    # .252/30, gateway .253: hands out .254 only
LARGE=0-prom-$$-b
LARGE_NET=198.51.100   # .224/28, gateway .225: hands out .226 to .238
CONF='{"cniVersion":"1.0.0","name":"promnet","type":"bridge","ipam":{"type":"plova-ipam"}}'
AGENT_PID='' PROM_PID=''

fail() { echo "FAIL: $*" >&2; exit 1; }

port_free() { ! ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
pick_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 30000))
    if port_free "$p" && [[ $p != "${1:-}" ]]; then echo "$p"; return 0; fi
  done
  fail "no free port"
}
MPORT=$(pick_port)
PPORT=$(pick_port "$MPORT")
PROM=http://127.0.0.1:$PPORT

metrics_page() { curl -sf --max-time 5 "http://127.0.0.1:$MPORT/metrics"; }

leases_json() {
  if [[ -n $KUBECTL ]]; then
    "$KUBECTL" --kubeconfig "$PLOVA_ADMIN_KUBECONFIG" get leases.ipam.plova.dev -o json
  else
    api -f "$PLOVA_API_SERVER/apis/ipam.plova.dev/v1/leases"
  fi
}

# leases_in NET3 FIRST LAST: how many Leases in the server hold one of
# NET3.FIRST .. NET3.LAST.
leases_in() {
  leases_json | jq --arg net "$1." --argjson first "$2" --argjson last "$3" \
    '[.items[].spec.ip // "" | select(startswith($net)) | ltrimstr($net) | tonumber
      | select(. >= $first and . <= $last)] | length'
}

cleanup() {
  local rc=$? names
  set +e
  if ((rc != 0)); then
    echo "--- agent log (tail)"; tail -n 40 "$WORK/agent.log" 2>/dev/null
    echo "--- prometheus log (tail)"; tail -n 20 "$WORK/prometheus.log" 2>/dev/null
    echo "--- agent /metrics"; metrics_page | grep -v '^#' | grep -v '_bucket{'
  fi >&2
  for pid in "$PROM_PID" "$AGENT_PID"; do
    [[ -z $pid ]] || { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
  done
  names=$(leases_json | jq -r --arg id "$ID-" '.items[] | select((.spec.for // "") | startswith($id))
    | .metadata.name')
  for n in $names; do
    api -X DELETE "$PLOVA_API_SERVER/apis/ipam.plova.dev/v1/leases/$n" -o /dev/null
  done
  for r in "$SMALL" "$LARGE"; do
    api -X DELETE "$PLOVA_API_SERVER/apis/ipam.plova.dev/v1/ranges/$r" -o /dev/null
  done
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT

make_range() { # NAME NETWORK GATEWAY
  api -f -o /dev/null -X POST "$PLOVA_API_SERVER/apis/ipam.plova.dev/v1/ranges" --data \
    "{\"apiVersion\":\"ipam.plova.dev/v1\",\"kind\":\"Range\",\"metadata\":{\"name\":\"$1\"},
      \"spec\":{\"type\":\"IPv4\",\"network\":\"$2\",\"gateway\":\"$3\"}}"
}
make_range "$SMALL" "$SMALL_NET.252/30" "$SMALL_NET.253"
make_range "$LARGE" "$LARGE_NET.224/28" "$LARGE_NET.225"

# Serves once both kinds are listed; the plugins would work alone before.
start_agent() {
  "$AGENT" --kubeconfig "$STATE/agent.kubeconfig" --node-name "$NODE" --agent-socket "$SOCK" \
    --metrics-address "127.0.0.1:$MPORT" --reclaim-grace 0 --log-level info \
    </dev/null >>"$WORK/agent.log" 2>&1 &
  AGENT_PID=$!
  for _ in $(seq 100); do
    kill -0 "$AGENT_PID" 2>/dev/null || fail "the agent exited"
    [[ $(metrics_page | grep -c '^plova_ipam_index_synced{kind="\(Range\|Lease\)"} 1$') == 2 ]] &&
      return 0
    sleep 0.1
  done
  fail "the agent did not list both kinds within 10 s"
}

start_prometheus() {
  cat >"$WORK/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: $JOB
    static_configs:
      - targets: ['127.0.0.1:$MPORT']
YML
  prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/tsdb" \
    --web.listen-address="127.0.0.1:$PPORT" </dev/null >"$WORK/prometheus.log" 2>&1 &
  PROM_PID=$!
  for _ in $(seq 300); do
    kill -0 "$PROM_PID" 2>/dev/null || fail "prometheus exited"
    curl -sf --max-time 2 -o /dev/null "$PROM/-/ready" && return 0
    sleep 0.1
  done
  fail "prometheus not ready within 30 s"
}

# query PROMQL: the value of the one series the query gives; "none" or
# "N series" otherwise.
query() {
  curl -sf --max-time 5 -G --data-urlencode "query=$1" "$PROM/api/v1/query" |
    jq -r '.data.result | if length == 1 then .[0].value[1]
      elif length == 0 then "none" else "\(length) series" end'
}

# scraped_after T: waits for a successful scrape that started after the
# moment T (seconds since the epoch), so that it saw every call made before.
# timestamp() must be given the selector itself: over an expression (such
# as up == 1) it answers the time of the query.
scraped_after() {
  local at ok
  for _ in $(seq 100); do
    at=$(query "timestamp(up{job=\"$JOB\"})")
    ok=$(query "up{job=\"$JOB\"}")
    [[ $at != none && $ok == 1 ]] && awk -v a="$at" -v t="$1" 'BEGIN { exit !(a > t) }' && return 0
    sleep 0.2
  done
  fail "no successful scrape of the agent within 20 s of the last call (last at ${at})"
}

expect() { # PROMQL OP WANT
  local got
  got=$(query "$1")
  awk -v g="$got" -v w="$3" -v op="$2" 'BEGIN {
    if (g !~ /^[0-9.e+-]+$/) exit 1
    exit !(op == "==" ? g + 0 == w + 0 : g + 0 >= w + 0) }' ||
    fail "$1 = $got, expected $2 $3"
  echo "  $1 = $got"
}

# cni COMMAND CONTAINER [CNI_ARGS]: the plugin as a runtime runs it, its
# output in $WORK/out and $WORK/err; its exit status.
cni() {
  CNI_COMMAND=$1 CNI_CONTAINERID=$2 CNI_NETNS=/var/run/netns/$2 CNI_IFNAME=eth0 \
    CNI_PATH=/usr/lib/cni CNI_ARGS=${3:-} KUBECONFIG=$PLOVA_NODE_KUBECONFIG AGENT_SOCKET=$SOCK \
    NODE_NAME=$NODE timeout 30 "$PLUGIN" <<<"$CONF" >"$WORK/out" 2>"$WORK/err"
}
through_agent() { # what the last call printed shows that the agent carried it out
  ! grep -q "working alone" "$WORK/err" || fail "the plugin worked alone: $(cat "$WORK/err")"
}
address() { jq -r '.ips[0].address' "$WORK/out"; }

start_agent
start_prometheus

# Six ADDs: the first fills the small Range, the rest come from the large one.
adds=0
for i in 1 2 3 4 5 6; do
  cni ADD "$ID-$i" || fail "ADD $ID-$i: $(cat "$WORK/out" "$WORK/err")"
  through_agent
  adds=$((adds + 1))
  got=$(address)
  if ((i == 1)); then want="^$SMALL_NET\.254/30\$"; else want="^$LARGE_NET\.(22[6-9]|23[0-8])/28\$"; fi
  [[ $got =~ $want ]] || fail "ADD $ID-$i got $got, not from the Range expected (another Range first?)"
  echo "ADD $ID-$i: $got"
done
# One refused: the address asked for is in no Range.
if cni ADD "$ID-refused" "IgnoreUnknown=1;IP=192.0.2.50"; then fail "ADD of 192.0.2.50 succeeded"; fi
through_agent
[[ $(jq -r .code "$WORK/out") == 101 ]] || fail "ADD of 192.0.2.50: $(cat "$WORK/out")"
echo "ADD $ID-refused: refused, code 101"
for i in 5 6; do
  cni DEL "$ID-$i" || fail "DEL $ID-$i: $(cat "$WORK/out" "$WORK/err")"
  through_agent
  echo "DEL $ID-$i"
done

# used/free/size of both Ranges against the server's Leases.
check_ranges() {
  local small large
  small=$(leases_in "$SMALL_NET" 252 255)
  large=$(leases_in "$LARGE_NET" 224 239)
  echo "  the server holds $small Lease(s) in $SMALL, $large in $LARGE"
  expect "plova_ipam_range_used_addresses{range=\"$SMALL\"}" == "$small"
  expect "plova_ipam_range_size_addresses{range=\"$SMALL\"}" == 1
  expect "plova_ipam_range_free_addresses{range=\"$SMALL\"}" == 0
  expect "plova_ipam_range_used_addresses{range=\"$LARGE\"}" == "$large"
  expect "plova_ipam_range_size_addresses{range=\"$LARGE\"}" == 13
  expect "plova_ipam_range_free_addresses{range=\"$LARGE\"}" == $((13 - large))
}

scraped_after "$(date +%s.%N)"
echo "Prometheus, after the agent's calls:"
expect "up{job=\"$JOB\"}" == 1
expect 'plova_ipam_cni_calls_total{command="ADD",path="agent",outcome="success"}' == "$adds"
expect 'plova_ipam_cni_calls_total{command="ADD",path="agent",outcome="error"}' == 1
expect 'plova_ipam_cni_calls_total{command="DEL",path="agent",outcome="success"}' == 2
expect 'sum(plova_ipam_cni_calls_total{path="alone"})' == 0
expect 'plova_ipam_requested_address_refusals_total{reason="no_range"}' == 1
# The duration histogram counts every ADD the agent carried out, refused ones too.
expect 'plova_ipam_cni_call_duration_seconds_count{command="ADD"}' == $((adds + 1))
expect 'plova_ipam_cni_call_duration_seconds_bucket{command="ADD",le="+Inf"}' == $((adds + 1))
expect 'plova_ipam_cni_call_duration_seconds_count{command="DEL"}' == 2
expect 'plova_ipam_api_requests_total{verb="create",code="2xx"}' '>=' "$adds"
check_ranges

# The agent stops (it removes its socket): the next plugin works alone and
# counts the call in the tally, which the restarted agent takes in.
kill -TERM "$AGENT_PID"
wait "$AGENT_PID" || true
AGENT_PID=
cni ADD "$ID-7" || fail "ADD $ID-7 alone: $(cat "$WORK/out" "$WORK/err")"
grep -q "working alone" "$WORK/err" || fail "ADD $ID-7 did not work alone: $(cat "$WORK/err")"
[[ -s $TALLY ]] || fail "the plugin working alone left no tally in $TALLY"
echo "ADD $ID-7 alone: $(address)"

start_agent
scraped_after "$(date +%s.%N)"
echo "Prometheus, after the agent's restart:"
expect "up{job=\"$JOB\"}" == 1
expect 'plova_ipam_cni_calls_total{command="ADD",path="alone",outcome="success"}' == 1
expect 'sum(plova_ipam_cni_calls_total{path="alone"})' == 1
# A new agent counts from 0: these are the figures of the one running now.
expect 'plova_ipam_cni_calls_total{command="ADD",path="agent",outcome="success"}' == 0
[[ ! -s $TALLY ]] || fail "the agent left the tally in place: $(cat "$TALLY")"
check_ranges

# The Grafana dashboard in deploy/: each panel's query is PromQL that this
# Prometheus evaluates, over metrics the agent's page has.
DASHBOARD=$ROOT/deploy/grafana/plova-ipam.json
page=$(metrics_page)
while IFS= read -r expr; do
  expr=${expr//\$job/$JOB}
  status=$(curl -s --max-time 5 -G --data-urlencode "query=$expr" "$PROM/api/v1/query" | jq -r .status)
  [[ $status == success ]] || fail "the dashboard's query does not evaluate: $expr"
  # (The reclaimer is off here, so its plova_ipam_gc_ metrics are not served.)
  for name in $(grep -oE '\b(plova_ipam|process)_[a-z_]+' <<<"$expr" | grep -v '^plova_ipam_gc_' | sort -u); do
    grep -q "^$name[{ ]" <<<"$page" || fail "the dashboard reads $name, which the agent does not serve"
  done
done < <(jq -r '.panels[].targets[].expr' "$DASHBOARD")
echo "the dashboard's $(jq '[.panels[].targets[]] | length' "$DASHBOARD") queries evaluate over the agent's metrics"
echo "PASS"
