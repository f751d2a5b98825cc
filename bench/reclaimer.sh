#!/usr/bin/env bash
# What the node agent's reclaimer costs while nothing leaks: the agent run
# twice on one population, once with the reclaimer off (--reclaim-grace 0)
# and once with it on at its defaults but a short scan interval, each time
# its start-up and then an idle window without CNI calls: time to ready,
# CPU, resident memory, and the API server's requests by verb and resource
# from the server's own counters. Writes bench/RECLAIMER_RESULTS.md.
#
# The population: one Range 198.18.0.0/15 with BENCH_LEASES Leases, of
# which BENCH_PODS belong to as many pods bound to the agent's node (their
# provenance names the pod and its UID, their Agent is the agent's), the
# rest seeded as lib.sh seeds them for the node "seed". The pods stay
# Pending (no kubelet runs), which the reclaimer takes for alive; both
# nodes exist as Node objects. Nothing is to be released, and the run
# checks that nothing was.
#
# The control plane at PLOVA_CLUSTER_DIR (default /tmp/plova-bench-cluster)
# must be the benchmark's alone: its Ranges and Leases are replaced.
#
# Settings: BENCH_LEASES (default 100000), BENCH_PODS (default 10000),
# BENCH_IDLE_SECONDS (the idle window, default 180), BENCH_SETTLE_SECONDS
# (from ready to the window, default 15), BENCH_RECLAIM_INTERVAL (seconds
# between scans in the run with the reclaimer, default 10),
# BENCH_BASELINE_SECONDS (the plane alone, no agent, default 60; 0: none),
# BENCH_MAX_LOAD (a run waits for the 1-minute load average to fall below
# it, default 1.5) and BENCH_QUIET_WAIT (for at most so many seconds,
# default 1800), BENCH_NOSCAN_RUN (empty: no third run, with the reclaimer
# on but no scan in the window, which tells the scans' CPU from the rest;
# default 1), BENCH_BUILD (default build-bench), BENCH_KEEP (non-empty: keep
# the work folder with the agents' logs).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BENCH_BUILD:-$ROOT/build-bench}
export PLOVA_CLUSTER_DIR=${PLOVA_CLUSTER_DIR:-/tmp/plova-bench-cluster}
LEASES=${BENCH_LEASES:-100000}
PODS=${BENCH_PODS:-10000}
IDLE=${BENCH_IDLE_SECONDS:-180}
SETTLE=${BENCH_SETTLE_SECONDS:-15}
INTERVAL=${BENCH_RECLAIM_INTERVAL:-10}
BASELINE=${BENCH_BASELINE_SECONDS:-60}
MAX_LOAD=${BENCH_MAX_LOAD:-1.5}
QUIET_WAIT=${BENCH_QUIET_WAIT:-1800}
NOSCAN=${BENCH_NOSCAN_RUN-1}
RESULTS=$ROOT/bench/RECLAIMER_RESULTS.md
GROUP=ipam.plova.dev
NET=198.18.0.0/15
GATEWAY=198.18.0.1
NODE=plova-bench-node   # the agent's node
NS=plova-bench-reclaimer

((PODS <= LEASES)) || { echo "BENCH_PODS ($PODS) above BENCH_LEASES ($LEASES)" >&2; exit 1; }
((IDLE > 0)) || { echo "BENCH_IDLE_SECONDS must be above 0" >&2; exit 1; }

BENCH_TAG=bench-reclaimer
WORK=$(mktemp -d /tmp/plova-bench-reclaimer.XXXXXX)
DATA=$WORK/data
mkdir -p "$DATA" "$WORK/home"
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_agent_cleanup_on_exit

bench_build plova-ipam-agent
AGENT=$BUILD/cmd/plova-ipam-agent/plova-ipam-agent

bench_plane
# The agent's identity as deploy/ runs it: the ClusterRole's reads and the
# Role of the election in plova-system.
AGENT_KUBECONFIG=$PLOVA_CLUSTER_DIR/agent.kubeconfig
[[ -f $AGENT_KUBECONFIG ]] || die "$AGENT_KUBECONFIG missing (a plane started by an older checkout: scripts/cluster.sh down)"
APISERVER_PID=$(<"$PLOVA_CLUSTER_DIR/apiserver.pid")
SOCKET=$WORK/agent.sock
CLK_TCK=$(getconf CLK_TCK)

# ---------------------------------------------------------------- helpers

# The server's request counters for the kinds the agent reads, as
# "VERB GROUP RESOURCE FORM N" lines (GROUP "core" for the core group): the
# Leases of ipam.plova.dev and of coordination.k8s.io share a resource name.
# FORM is json for answers in JSON, the agent's (and the admin's, outside
# the windows), and other for the rest: the server's own informers (its
# Node authorizer follows pods and Nodes) speak protobuf. Requests are
# counted when they end: a watch when it closes.
counters() {
  admin GET /metrics | awk '/^apiserver_request_total\{/ {
      if (!match($0, /[{,]resource="(leases|ranges|pods|nodes)"/)) next
      r = substr($0, RSTART + 11, RLENGTH - 12)
      match($0, /verb="[A-Z]+"/); v = substr($0, RSTART + 6, RLENGTH - 7)
      g = "core"
      if (match($0, /group="[^"]+"/)) g = substr($0, RSTART + 7, RLENGTH - 8)
      if (match($0, /subresource="[^"]+"/)) r = r "/" substr($0, RSTART + 13, RLENGTH - 14)
      f = $0 ~ /contentType="application\/json"/ ? "json" : "other"
      n[v " " g " " r " " f] += $NF } END { for (x in n) print x, n[x] }'
}

# The watches of those kinds open at the server now, "GROUP RESOURCE N"
# (the server's own informers among them).
open_watches() {
  admin GET /metrics | awk '/^apiserver_longrunning_(gauge|requests)\{/ && /verb="WATCH"/ {
      if (!match($0, /[{,]resource="(leases|ranges|pods|nodes)"/)) next
      r = substr($0, RSTART + 11, RLENGTH - 12)
      g = "core"
      if (match($0, /group="[^"]+"/)) g = substr($0, RSTART + 7, RLENGTH - 8)
      if ($NF > 0) n[g " " r] += $NF } END { for (x in n) print x, n[x] }'
}

# utime + stime of process PID in clock ticks (all its threads).
cpu_ticks() { # PID
  local stat
  stat=$(<"/proc/$1/stat")
  stat=${stat##*) }
  awk '{ print $12 + $13 }' <<<"$stat"
}
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; } # PID FIELD
now() { date +%s.%N; }

# Whether the agent serves: a request it takes ('A') and answers without
# work (an unknown command), so that polling does not build the INDEX
# answer, a dump of every Lease.
agent_serves() {
  python3 - "$SOCKET" <<'PY' 2>/dev/null
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
s.sendall(b'{"command":"PROBE"}'); s.shutdown(socket.SHUT_WR)
data = b''.join(iter(lambda: s.recv(65536), b''))
sys.exit(0 if data[:1] == b'A' else 1)
PY
}

# The Leases in the agent's index and its reclaimer's counts, from the
# INDEX answer, as JSON; {} when it cannot be had.
agent_index() {
  python3 - "$SOCKET" <<'PY' 2>/dev/null || echo '{}'
import json, socket, sys
s = socket.socket(socket.AF_UNIX); s.settimeout(60); s.connect(sys.argv[1])
s.sendall(b'{"command":"INDEX"}'); s.shutdown(socket.SHUT_WR)
data = b''.join(iter(lambda: s.recv(1 << 20), b''))
assert data[:1] == b'A'
out = json.loads(data[1:].split(b'\n', 1)[1])
print(json.dumps({'leases': len(out.get('leases', {})), 'reclaimer': out.get('reclaimer')}))
PY
}

# POSTs the JSON objects of FILE (one a line) to PATH, in batches of 5,000
# over 32 connections, as seed does; every one must be created.
post_all() { # PATH FILE WHAT
  local path=$1 file=$2 what=$3 total batch=0 codes
  total=$(wc -l <"$file")
  rm -f "$WORK"/batch.*
  split -l 5000 -d -a 4 "$file" "$WORK/batch."
  for part in "$WORK"/batch.*; do
    log "creating $what $((batch * 5000))..$((batch * 5000 + $(wc -l <"$part") - 1)) of $total"
    python3 - "$CA" "$ADMIN_TOKEN" "$API$path" "$part" >"$WORK/post.K" <<'PY'
import sys
ca, token, url, part = sys.argv[1:5]
q = lambda s: '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'
out = []
for line in open(part):
    out.append('\n'.join([f'cacert = {q(ca)}', f'header = {q("Authorization: Bearer " + token)}',
                          'header = "Content-Type: application/json"', 'output = /dev/null',
                          'write-out = "%{http_code}\\n"', f'url = {q(url)}',
                          f'data = {q(line.rstrip(chr(10)))}']))
print('\nnext\n'.join(out))
PY
    codes=$(curl -sS --no-progress-meter --parallel --parallel-max 32 -K "$WORK/post.K" | sort | uniq -c)
    grep -qv ' 201$' <<<"$codes" && die "creating $what: $codes"
    batch=$((batch + 1))
  done
  rm -f "$WORK"/batch.* "$WORK/post.K"
}

pod_count() { admin GET "/api/v1/namespaces/$NS/pods" | jq '.items | length'; }

# Waits for a quiet machine (the 1-minute load average below MAX_LOAD).
wait_quiet() {
  local t0=$SECONDS l
  for (( ; ; )); do
    l=$(cut -d' ' -f1 /proc/loadavg)
    awk -v l="$l" -v m="$MAX_LOAD" 'BEGIN { exit !(l < m) }' && return 0
    if ((SECONDS - t0 >= QUIET_WAIT)); then
      log "load average $l still at or above $MAX_LOAD after ${QUIET_WAIT} s; going on"
      return 0
    fi
    log "load average $l at or above $MAX_LOAD; waiting"
    sleep 30
  done
}

# ---------------------------------------------------------------- population

machine_record >"$DATA/machine"
one_range bench "$NET" "$GATEWAY"

log "Nodes $NODE and seed; namespace $NS and its default service account"
for n in "$NODE" seed; do
  admin POST /api/v1/nodes -o /dev/null --data "{\"apiVersion\":\"v1\",\"kind\":\"Node\",\"metadata\":{\"name\":\"$n\"}}"
  admin GET "/api/v1/nodes/$n" -f -o /dev/null || die "Node $n not made"
done
admin POST /api/v1/namespaces -o /dev/null --data "{\"apiVersion\":\"v1\",\"kind\":\"Namespace\",\"metadata\":{\"name\":\"$NS\"}}"
# Pods are admitted only once the service account exists, which a plane
# without a controller manager does not make.
admin POST "/api/v1/namespaces/$NS/serviceaccounts" -o /dev/null \
  --data '{"apiVersion":"v1","kind":"ServiceAccount","metadata":{"name":"default"}}'
admin GET "/api/v1/namespaces/$NS/serviceaccounts/default" -f -o /dev/null || die "no service account"
# Pods of an earlier run go at once (no kubelet confirms a graceful delete).
admin DELETE "/api/v1/namespaces/$NS/pods?gracePeriodSeconds=0" -o /dev/null
for _ in $(seq 120); do [[ $(pod_count) == 0 ]] && break; sleep 1; done
[[ $(pod_count) == 0 ]] || die "pods of an earlier run left in $NS"

awk -v n="$PODS" -v node="$NODE" 'BEGIN { for (i = 0; i < n; i++)
    printf "{\"apiVersion\":\"v1\",\"kind\":\"Pod\",\"metadata\":{\"name\":\"p-%05d\"},\"spec\":{\"nodeName\":\"%s\",\"automountServiceAccountToken\":false,\"containers\":[{\"name\":\"c\",\"image\":\"plova.invalid/none\"}]}}\n", i, node }' \
  >"$WORK/pods.jsonl"
((PODS == 0)) || post_all "/api/v1/namespaces/$NS/pods" "$WORK/pods.jsonl" pods
admin GET "/api/v1/namespaces/$NS/pods" |
  jq -r '.items[] | "\(.metadata.name) \(.metadata.uid) \(.status.phase // "none")"' | sort >"$WORK/pods"
[[ $(wc -l <"$WORK/pods") == "$PODS" ]] || die "expected $PODS pods, the server lists $(wc -l <"$WORK/pods")"
awk '$3 != "Pending" { bad++ } END { exit bad > 0 }' "$WORK/pods" || die "pods not Pending"

seed 0 $((LEASES - PODS))
# Leases PODS from the top: pod i's, written by this node's agent, with
# the provenance an ADD records (a 64-digit container ID from the UID).
awk -v first=$((LEASES - PODS)) -v group="$GROUP" -v ns="$NS" -v agent="cni/plova-ipam/$NODE" '{
    a = first + NR - 1 + 2
    ip = "198." (18 + int(a / 65536)) "." (int(a / 256) % 256) "." (a % 256)
    name = ip; gsub(/\./, "-", name)
    id = $2; gsub(/-/, "", id)
    printf "{\"apiVersion\":\"%s/v1\",\"kind\":\"Lease\",\"metadata\":{\"name\":\"%s\",\"annotations\":{\"ipam.plova.dev/network\":\"plova-bench\",\"ipam.plova.dev/interface\":\"eth0\",\"ipam.plova.dev/pod\":\"%s/%s\",\"ipam.plova.dev/pod-uid\":\"%s\"}},\"spec\":{\"ip\":\"%s\",\"for\":\"%s%s\",\"agent\":\"%s\",\"lastAssigned\":\"2024-01-01T00:00:00Z\"}}\n",
      group, name, ns, $1, $2, ip, id, id, agent }' "$WORK/pods" >"$WORK/leases.jsonl"
((PODS == 0)) || post_all "/apis/$GROUP/v1/leases" "$WORK/leases.jsonl" "the pods' Leases"
[[ $(lease_count) == "$LEASES" ]] || die "expected $LEASES Leases"

# ---------------------------------------------------------------- runs

if ((BASELINE > 0)); then
  wait_quiet
  log "the plane alone for $BASELINE s"
  counters >"$DATA/plane_c1"
  s1=$(cpu_ticks "$APISERVER_PID") w1=$(now)
  sleep "$BASELINE"
  counters >"$DATA/plane_c2"
  s2=$(cpu_ticks "$APISERVER_PID") w2=$(now)
  printf 'window_s=%s\nserver_cpu_s=%s\n' "$(awk -v a="$w1" -v b="$w2" 'BEGIN { print b - a }')" \
    "$(awk -v t=$((s2 - s1)) -v hz="$CLK_TCK" 'BEGIN { print t / hz }')" >"$DATA/plane_run"
fi

run_agent() { # NAME [agent flags]
  local name=$1 t0 t1 w1 w2 c0 c1 c2 s1 s2 load
  shift
  wait_quiet
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  log "$name: starting the agent ($*)"
  counters >"$DATA/${name}_c0"
  open_watches >"$DATA/${name}_watches0"
  t0=$(now)
  HOME=$WORK/home KUBECONFIG=$AGENT_KUBECONFIG "$AGENT" --node-name "$NODE" --agent-socket "$SOCKET" \
    --log-level info "$@" 2>"$WORK/agent-$name.log" &
  AGENT_PID=$!
  c0=$(cpu_ticks "$AGENT_PID")
  until agent_serves; do
    kill -0 "$AGENT_PID" 2>/dev/null || { tail -20 "$WORK/agent-$name.log" >&2; die "$name: the agent exited"; }
    awk -v a="$t0" -v b="$(now)" 'BEGIN { exit !(b - a > 600) }' && die "$name: agent not ready after 600 s"
    sleep 0.2
  done
  t1=$(now)
  log "$name: ready; settling for $SETTLE s, then idle for $IDLE s"
  sleep "$SETTLE"
  counters >"$DATA/${name}_c1"
  c1=$(cpu_ticks "$AGENT_PID") s1=$(cpu_ticks "$APISERVER_PID") w1=$(now)
  # The agent's CPU ticks about every second through the window, for its
  # busiest second.
  local end t=$c1 i=0
  end=$(awk -v a="$w1" -v d="$IDLE" 'BEGIN { printf "%.3f", a + d }')
  : >"$DATA/${name}_ticks"
  while awk -v e="$end" -v n="$(now)" 'BEGIN { exit !(n < e - 1) }'; do
    i=$((i + 1))
    sleep "$(awk -v a="$w1" -v i=$i -v n="$(now)" 'BEGIN { d = a + i - n; printf "%.3f", (d > 0 ? d : 0) }')"
    t=$(cpu_ticks "$AGENT_PID")
    echo "$t" >>"$DATA/${name}_ticks"
  done
  sleep "$(awk -v e="$end" -v n="$(now)" 'BEGIN { d = e - n; printf "%.3f", (d > 0 ? d : 0) }')"
  c2=$(cpu_ticks "$AGENT_PID") s2=$(cpu_ticks "$APISERVER_PID") w2=$(now)
  counters >"$DATA/${name}_c2"
  open_watches >"$DATA/${name}_watches"
  {
    echo "ready_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
    echo "start_s=$(awk -v a="$t0" -v b="$w1" 'BEGIN { printf "%.2f", b - a }')"
    echo "window_s=$(awk -v a="$w1" -v b="$w2" 'BEGIN { print b - a }')"
    echo "cpu_start_s=$(awk -v t=$((c1 - c0)) -v hz="$CLK_TCK" 'BEGIN { print t / hz }')"
    echo "cpu_idle_s=$(awk -v t=$((c2 - c1)) -v hz="$CLK_TCK" 'BEGIN { print t / hz }')"
    echo "cpu_busiest_s=$(awk -v p="$c1" -v hz="$CLK_TCK" '{ if ($1 - p > m) m = $1 - p; p = $1 } END { print m / hz }' "$DATA/${name}_ticks")"
    echo "busy_seconds=$(awk -v p="$c1" '{ if ($1 > p) n++; p = $1 } END { print n + 0 }' "$DATA/${name}_ticks")"
    echo "server_cpu_idle_s=$(awk -v t=$((s2 - s1)) -v hz="$CLK_TCK" 'BEGIN { print t / hz }')"
    echo "rss_kib=$(status_kib "$AGENT_PID" VmRSS)"
    echo "hwm_kib=$(status_kib "$AGENT_PID" VmHWM)"
    echo "load_start=$load"
    echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "candidates_logged=$(grep -c 'leak candidate' "$WORK/agent-$name.log" || true)"
    echo "released_logged=$(grep -c 'released leaked lease' "$WORK/agent-$name.log" || true)"
    echo "warnings=$(grep -E 'WARN|WRN' "$WORK/agent-$name.log" | grep -cvE '(starting|stopping) daemon' || true)"
  } >"$DATA/${name}_run"
  # After the figures: the answer is a dump of every Lease.
  agent_index >"$DATA/${name}_index"
  stop_agent
  log "$name: $(tr '\n' ' ' <"$DATA/${name}_run")"
}

run_agent without --reclaim-grace 0
run_agent with --reclaim-interval "$INTERVAL"
# The reclaimer on without a scan in the window (its first comes before
# the pods are listed and does nothing): the election and the follows alone.
[[ -z $NOSCAN ]] || run_agent noscan --reclaim-interval 1000000

{
  echo "leases_end=$(lease_count)"
  echo "pods_end=$(pod_count)"
  echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)"
} >>"$DATA/machine"

log "writing $RESULTS"
python3 - "$DATA" "$LEASES" "$PODS" "$IDLE" "$SETTLE" "$INTERVAL" "$NODE" "$NS" >"$RESULTS" <<'PY'
import json, os, sys
data, leases, pods, idle, settle, interval, node, ns = sys.argv[1:9]
leases, pods, interval = int(leases), int(pods), int(interval)
def read(name):
    p = os.path.join(data, name)
    return open(p).read() if os.path.exists(p) else None
def kv(name):
    return dict(l.split('=', 1) for l in (read(name) or '').split('\n') if '=' in l)
def counters(name):
    out = {}
    for l in (read(name) or '').split('\n'):
        if l:
            v, g, r, form, n = l.split()
            out[(v, g, r, form)] = float(n)
    return out
def delta(a, b, form='json'):
    a, b = counters(a), counters(b)
    d = {k[:3]: b.get(k, 0) - a.get(k, 0) for k in set(a) | set(b) if k[3] == form}
    return {k: v for k, v in d.items() if v}
LABEL = {('ipam.plova.dev', 'leases'): 'leases', ('ipam.plova.dev', 'ranges'): 'ranges',
         ('core', 'pods'): 'pods', ('core', 'nodes'): 'nodes',
         ('coordination.k8s.io', 'leases'): 'coordination leases'}
def label(g, r): return LABEL.get((g, r), f'{g}/{r}')
ORDER = ['leases', 'ranges', 'pods', 'nodes', 'coordination leases']
def rank(l): return (ORDER.index(l) if l in ORDER else len(ORDER), l)
def key(item):
    (v, g, r), _ = item
    return (rank(label(g, r)), v)
def cell(d, per=None, sign=False):
    if not d: return 'none'
    if per is None: f = (lambda n: f'{n:+g}') if sign else (lambda n: f'{n:g}')
    else: f = (lambda n: f'{n * 60 / per:+.1f}') if sign else (lambda n: f'{n * 60 / per:.1f}')
    return ', '.join(f'{f(n)} {v} {label(g, r)}' for (v, g, r), n in sorted(d.items(), key=key))
m = kv('machine')
TITLES = {'without': 'without reclaimer', 'with': 'with reclaimer',
          'noscan': 'with reclaimer, no scan in the window (`--reclaim-interval 1000000`)'}
runs = {n: kv(f'{n}_run') for n in TITLES if read(f'{n}_run')}
idx = {}
for n in runs:
    try: idx[n] = json.loads(read(f'{n}_index') or '{}')
    except ValueError: idx[n] = {}
start = {n: delta(f'{n}_c0', f'{n}_c1') for n in runs}
window = {n: delta(f'{n}_c1', f'{n}_c2') for n in runs}
def f(n, k): return float(runs[n][k])
def per_min(n, k): return f(n, k) * 60 / f(n, 'window_s')

print('# plova-ipam reclaimer benchmark\n')
print('Written by `bench/reclaimer.sh`; every figure comes from this one run. The node agent started on the same '
      'population first with the reclaimer off, then on' + (', then on without scans' if 'noscan' in runs else '') +
      '; each time its start-up, then an idle window without CNI calls.\n')
print(f"| | |\n|---|---|\n| machine | {m.get('cpu')}, {m.get('cores')} cores, {m.get('kernel')} |\n"
      f"| date (UTC) | {m.get('date')} |\n| commit | `{m.get('commit')}` ({m.get('dirty')} files of cmd, lib, apis, "
      f"cli, utils, version changed since) |")
loads = '; '.join(f"{n}: before {runs[n].get('load_start')}, after {runs[n].get('load_end')}" for n in runs)
print(f"| load average (1, 5, 15 min) | at the start {m.get('load_start')}; {loads}; at the end {m.get('load_end')} |\n")
print('## Settings\n')
print(f'- Population: one Range 198.18.0.0/15; {leases:,} Leases: {leases - pods:,} seeded for the node `seed` '
      f'(no provenance), {pods:,} with provenance (network, interface, pod `{ns}/p-NNNNN`, pod UID) and Agent '
      f'`cni/plova-ipam/{node}`, one for each of {pods:,} pods bound to `{node}` (`spec.nodeName` at creation; '
      f'no kubelet, so Pending, which the reclaimer takes for alive). Nodes `{node}` and `seed` exist.')
print(f'- Agent: `--node-name {node}`, the plane\'s agent kubeconfig (the service account of deploy/rbac), '
      f'`--log-level info`, other settings at their defaults (relist-interval 600 s: no relist falls in a run).')
print(f'- Without the reclaimer: `--reclaim-grace 0`. With it: `--reclaim-interval {interval}` (default 60), '
      f'`reclaim-grace` at its default 900 s, leader election at its defaults (a renewal every 2 s).')
print(f'- Ready: from the start of the process to the first request the agent takes (polled every 0.2 s with a '
      f'request it answers without work). Start: from the start of the process to the idle window, which opens '
      f'{settle} s after ready. Idle window: {idle} s (measured: ' +
      ', '.join(f"{n} {f(n, 'window_s'):.1f} s" for n in runs) + ').')
print('- CPU: utime + stime of the agent (/proc/PID/stat, all threads) over the window, per minute. RSS: VmRSS at '
      'the end of the window; peak: VmHWM then (the INDEX answer, read after these figures, is not in them).')
print('- Requests: the API server\'s counters (`apiserver_request_total`), split by group as well as resource (the '
      'Leases of ipam.plova.dev and the coordination Lease of the election share the name `leases`). Only answers '
      'in JSON are counted: the agent\'s. The server\'s own informers (its Node authorizer follows pods and Nodes) '
      'speak protobuf and are left out (listed below); nothing else uses this plane during a run. A request is '
      'counted when it ends, a watch when it closes: the agent asks the server to close each after 300 s, so a '
      'window shows a WATCH only where one was renewed in it; the watches open are in the second table.\n')

print('## Results\n')
print('| run | ready after (s) | CPU s per minute idle | RSS MiB end | peak RSS MiB | API requests at start | '
      'API requests per minute idle |')
print('|---|---|---|---|---|---|---|')
def row(n):
    print(f"| {TITLES[n]} | {f(n, 'ready_s'):.2f} | {per_min(n, 'cpu_idle_s'):.3f} | "
          f"{f(n, 'rss_kib') / 1024:.1f} | {f(n, 'hwm_kib') / 1024:.1f} | {cell(start[n])} | "
          f"{cell(window[n], f(n, 'window_s'))} |")
row('without'); row('with')
def ddiff(a, b, rate):
    keys = set(window[a]) | set(window[b]) if rate else set(start[a]) | set(start[b])
    src = window if rate else start
    ga = {k: src[a].get(k, 0) * (60 / f(a, 'window_s') if rate else 1) for k in keys}
    gb = {k: src[b].get(k, 0) * (60 / f(b, 'window_s') if rate else 1) for k in keys}
    d = {k: gb[k] - ga[k] for k in keys if abs(gb[k] - ga[k]) > 1e-9}
    if not d: return 'none'
    fmt = (lambda n: f'{n:+.1f}') if rate else (lambda n: f'{n:+g}')
    return ', '.join(f'{fmt(n)} {v} {label(g, r)}' for (v, g, r), n in sorted(d.items(), key=key))
print(f"| difference (with − without) | {f('with', 'ready_s') - f('without', 'ready_s'):+.2f} | "
      f"{per_min('with', 'cpu_idle_s') - per_min('without', 'cpu_idle_s'):+.3f} | "
      f"{(f('with', 'rss_kib') - f('without', 'rss_kib')) / 1024:+.1f} | "
      f"{(f('with', 'hwm_kib') - f('without', 'hwm_kib')) / 1024:+.1f} | {ddiff('without', 'with', False)} | "
      f"{ddiff('without', 'with', True)} |")
if 'noscan' in runs:
    row('noscan')
    scans = f('with', 'window_s') / interval
    cpu = per_min('with', 'cpu_idle_s') - per_min('noscan', 'cpu_idle_s')
    print(f"\nThe scans alone (with − no scan): {cpu:+.3f} CPU s per minute at one scan every {interval} s, about "
          f"{cpu / (60 / interval) * 1000:.0f} ms of CPU per scan; the rest of the reclaimer's idle cost (the "
          f"election's renewals, the pod and Node watches) is the no-scan run's "
          f"{per_min('noscan', 'cpu_idle_s') - per_min('without', 'cpu_idle_s'):+.3f} CPU s per minute over the "
          f"run without. At the default interval (60 s) the scans would take about "
          f"{cpu * interval / 60:.3f} CPU s per minute.")

print('\n## Beside them\n')
print('| run | start (s) | agent CPU s over the start | busiest second of the window (agent CPU s) | seconds of '
      'the window with agent CPU | API server CPU s per minute idle | the agent\'s watches open at the end of the '
      'window (the server\'s gauge less its count before the start) | Leases in the index | reclaimer (INDEX '
      'answer after the window) | warnings in the agent\'s log |')
print('|---|---|---|---|---|---|---|---|---|---|')
def watches(n):
    got = {}
    for suffix, sign in (('_watches0', -1), ('_watches', 1)):
        for l in (read(n + suffix) or '').split('\n'):
            if l:
                g, r, c = l.split()
                got[label(g, r)] = got.get(label(g, r), 0) + sign * float(c)
    return ', '.join(f'{c:g} {k}' for k, c in sorted(got.items(), key=lambda x: rank(x[0])) if c) or 'none'
for n in runs:
    i = idx[n]
    rec = i.get('reclaimer')
    rec = ', '.join(f'{k} {json.dumps(v)}' for k, v in rec.items()) if rec else 'off' if i else 'not read'
    print(f"| {TITLES[n]} | {f(n, 'start_s'):.1f} | {f(n, 'cpu_start_s'):.2f} | {f(n, 'cpu_busiest_s'):.2f} | "
          f"{runs[n].get('busy_seconds')} of {round(f(n, 'window_s'))} | {per_min(n, 'server_cpu_idle_s'):.3f} | "
          f"{watches(n)} | {format(i['leases'], ',') if 'leases' in i else 'not read'} | {rec} | "
          f"{runs[n].get('warnings')} |")
p = kv('plane_run')
if p:
    w = float(p['window_s'])
    print(f"| the plane alone, no agent ({w:.0f} s) | | | | | {float(p['server_cpu_s']) * 60 / w:.3f} | | | | |")
print('\nThe server\'s own requests (protobuf) for these kinds, left out above: ' + '; '.join(
    f"{n} run: at start {cell(delta(f'{n}_c0', f'{n}_c1', 'other'))}, in the window "
    f"{cell(delta(f'{n}_c1', f'{n}_c2', 'other'))}" for n in runs) +
    (f"; the plane alone: {cell(delta('plane_c1', 'plane_c2', 'other'))} "
     f"(and in JSON {cell(delta('plane_c1', 'plane_c2'))})" if p else '') + '.')

print('\n## Nothing released\n')
released = [str(idx[n]['reclaimer'].get('released')) for n in runs if idx[n].get('reclaimer')]
end = int(m.get('leases_end', -1))
print(f"- Leases before the runs {leases:,}, after them {end:,}: {leases - end:,} released. "
      f"Pods after them: {int(m.get('pods_end', -1)):,} of {pods:,}.")
print(f"- The reclaimer's own count of releases: {', '.join(released) or 'not read'}; lines in the agent's log "
      f"with a leak candidate: " + ', '.join(f"{n} {runs[n].get('candidates_logged')}" for n in runs) +
      '; with a release: ' + ', '.join(f"{n} {runs[n].get('released_logged')}" for n in runs) + '.')
PY
cat "$RESULTS" >&2
[[ $(awk -F= '$1 == "leases_end" { print $2 }' "$DATA/machine") == "$LEASES" ]] || die "Leases were released"
