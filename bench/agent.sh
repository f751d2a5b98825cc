#!/usr/bin/env bash
# The node agent's figures: ADD through the agent at 0, 10,000 and 100,000
# existing Leases (p50, p99, the API server's requests per ADD from its own
# counters, the agent's RSS), the plugin working alone beside
# it where it still answers, and ADD through the agent paired with Debian's
# host-local at 0 Leases; at the top level, ADD through an agent serving
# metrics paired with one that does not, and the time to serve the metrics
# page; the index's heap per Lease in process; beside each ADD row through
# the agent, the agent's own mean time for those ADDs and for its POSTs, from
# its metrics. Writes bench/AGENT_RESULTS.md.
#
# The control plane at PLOVA_CLUSTER_DIR (default /tmp/plova-bench-cluster)
# must be the benchmark's alone: its Ranges and Leases are replaced.
#
# Settings: BENCH_CALLS (ADDs per figure, default 30), BENCH_PAIRS (default
# 30), BENCH_AGENT_LEVELS (default "0 10000 100000"), BENCH_ALONE_LEVELS
# (levels where the plugin alone is measured too, default "0 10000"),
# BENCH_ALONE_CALLS (ADDs alone per level, default 10), BENCH_BUILD (default
# build-bench).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BENCH_BUILD:-$ROOT/build-bench}
export PLOVA_CLUSTER_DIR=${PLOVA_CLUSTER_DIR:-/tmp/plova-bench-cluster}
CALLS=${BENCH_CALLS:-30}
PAIRS=${BENCH_PAIRS:-30}
LEVELS=${BENCH_AGENT_LEVELS:-"0 10000 100000"}
ALONE_LEVELS=${BENCH_ALONE_LEVELS:-"0 10000"}
ALONE_CALLS=${BENCH_ALONE_CALLS:-10}
RESULTS=$ROOT/bench/AGENT_RESULTS.md
GROUP=ipam.plova.dev
NET=198.18.0.0/15   # room for 100,000 Leases and the calls
GATEWAY=198.18.0.1

BENCH_TAG=bench-agent
WORK=$(mktemp -d /tmp/plova-bench-agent.XXXXXX)
DATA=$WORK/data
mkdir -p "$DATA" "$WORK/home"
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
AGENT_PID=
BARE_PID=
cleanup() {
  local rc=$?
  [[ -n $AGENT_PID ]] && kill "$AGENT_PID" 2>/dev/null && wait "$AGENT_PID" 2>/dev/null || true
  [[ -n $BARE_PID ]] && kill "$BARE_PID" 2>/dev/null && wait "$BARE_PID" 2>/dev/null || true
  bench_plane_stop
  if [[ $rc == 0 ]]; then rm -rf "$WORK"; else log "kept $WORK for inspection"; fi
}
trap cleanup EXIT

bench_build plova-ipam plova-ipam-agent bench_cni_runner bench_agent_index_memory
PLUGIN=$BUILD/cmd/plova-ipam/plova-ipam
AGENT=$BUILD/cmd/plova-ipam-agent/plova-ipam-agent
RUNNER=$BUILD/bench/bench_cni_runner
HOST_LOCAL=/usr/lib/cni/host-local
[[ -x $HOST_LOCAL ]] || die "$HOST_LOCAL missing (Debian package containernetworking-plugins)"

log "the index's memory at $LEVELS Leases"
# shellcheck disable=SC2086
"$BUILD/bench/bench_agent_index_memory" $LEVELS >"$DATA/index_memory"

bench_plane
metrics() { api_counters 'leases|ranges' resource; }   # VERB RESOURCE COUNT

CONF=$WORK/net.conf
echo '{"cniVersion":"1.0.0","name":"plova-bench","type":"bridge","ipam":{"type":"plova-ipam"}}' >"$CONF"
SOCKET=$WORK/agent.sock
BARE_SOCKET=$WORK/bare/agent.sock  # the agent without metrics
METRICS_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ENV_ALONE=(--env "HOME=$WORK/home" --env "KUBECONFIG=$PLOVA_NODE_KUBECONFIG"
  --env CNI_NETNS=/var/run/netns/plova-bench --env CNI_IFNAME=eth0 --env CNI_PATH=/usr/lib/cni)
ENV_AGENT=("${ENV_ALONE[@]}" --env "AGENT_SOCKET=$SOCKET")
ENV_BARE=("${ENV_ALONE[@]}" --env "AGENT_SOCKET=$BARE_SOCKET")

# Waits until the agent on SOCKET answers; its seconds to LEVEL's file.
wait_agent() { # SOCKET FILE
  local t0=$SECONDS
  until python3 - "$1" <<'PY' 2>/dev/null; do
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
s.sendall(b'{"command":"INDEX"}'); s.shutdown(socket.SHUT_WR)
data = b''.join(iter(lambda: s.recv(65536), b''))
sys.exit(0 if data[:1] == b'A' else 1)
PY
    ((SECONDS - t0 < 600)) || die "agent not ready after 600 s"
    sleep 0.2
  done
  echo $((SECONDS - t0)) >"$2"
}

start_agent() {
  [[ -n $AGENT_PID ]] && { kill "$AGENT_PID"; wait "$AGENT_PID" 2>/dev/null || true; }
  HOME=$WORK/home KUBECONFIG=$PLOVA_NODE_KUBECONFIG "$AGENT" --agent-socket "$SOCKET" \
    --metrics-address "127.0.0.1:$METRICS_PORT" --log-level info 2>>"$WORK/agent.log" &
  AGENT_PID=$!
  wait_agent "$SOCKET" "$DATA/agent_ready_s_$1"
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$AGENT_PID/status"; }

# The Leases of containers whose ID starts with PREFIX, deleted as the admin.
delete_for() { # PREFIX
  admin GET "/apis/$GROUP/v1/leases" |
    jq -r --arg p "$1" '.items[] | select(.spec.for | startswith($p)) | .metadata.name' |
    while read -r name; do admin DELETE "/apis/$GROUP/v1/leases/$name" -o /dev/null; done
}

# The agent's metrics page: its own account of the ADDs it served.
agent_page() { curl -sf "http://127.0.0.1:$METRICS_PORT/metrics" || true; }

# ADDs at LEVEL through the agent ("agent") or alone ("alone"), with the
# server's counters (and the agent's page) around them; their Leases are
# deleted afterwards.
measure() { # MODE LEVEL COUNT
  local mode=$1 level=$2 count=$3 env
  if [[ $mode == agent ]]; then env=("${ENV_AGENT[@]}"); else env=("${ENV_ALONE[@]}"); fi
  metrics >"$DATA/metrics_before_${mode}_$level"
  [[ $mode != agent ]] || agent_page >"$DATA/page_before_$level"
  "$RUNNER" --plugin "$PLUGIN" --command ADD --stdin "$CONF" --ids "$mode$level" --count "$count" \
    "${env[@]}" >"$DATA/add_${mode}_$level" || log "$mode ADD at $level: some calls failed"
  metrics >"$DATA/metrics_after_${mode}_$level"
  [[ $mode != agent ]] || agent_page >"$DATA/page_after_$level"
  delete_for "$mode$level-"
}

one_range bench "$NET" "$GATEWAY"
machine_record >"$DATA/machine"

HL_CONF=$WORK/host-local.conf
host_local_conf "$HL_CONF"
one_call() { # PROGRAM STDIN ID [runner args]: wall us
  local prog=$1 in=$2 id=$3; shift 3
  "$RUNNER" --plugin "$prog" --command ADD --stdin "$in" --ids "$id" --count 1 "$@" |
    awk '$1 ~ /^[0-9]+$/ { print $2, $4 }'
}

have=0
for level in $LEVELS; do
  seed "$have" "$level"
  have=$level
  [[ $(lease_count) == "$level" ]] || die "expected $level Leases"
  log "level $level: starting the agent"
  start_agent "$level"
  sleep 1
  if [[ $level == 0 ]]; then
    log "level 0: ADD through the agent paired with host-local x$PAIRS"
    : >"$DATA/pairs"
    for ((i = 0; i < PAIRS; i++)); do
      if ((i % 2 == 0)); then
        a=$(one_call "$PLUGIN" "$CONF" "pair-$i" "${ENV_AGENT[@]}")
        b=$(one_call "$HOST_LOCAL" "$HL_CONF" "pair-$i" --env CNI_NETNS=/var/run/netns/plova-bench --env CNI_IFNAME=eth0 --env CNI_PATH=/usr/lib/cni)
      else
        b=$(one_call "$HOST_LOCAL" "$HL_CONF" "pair-$i" --env CNI_NETNS=/var/run/netns/plova-bench --env CNI_IFNAME=eth0 --env CNI_PATH=/usr/lib/cni)
        a=$(one_call "$PLUGIN" "$CONF" "pair-$i" "${ENV_AGENT[@]}")
      fi
      echo "$a $b" >>"$DATA/pairs"
    done
    delete_for pair-
  fi
  log "level $level: ADD through the agent x$CALLS"
  measure agent "$level" "$CALLS"
  rss_kib >"$DATA/agent_rss_$level"
  if [[ " $ALONE_LEVELS " == *" $level "* ]]; then
    log "level $level: ADD alone x$ALONE_CALLS"
    measure alone "$level" "$ALONE_CALLS"
  fi
done

# Metrics on or off, at the top level: a second agent on the same cluster
# without a metrics listener, and ADDs through either in pairs, order
# alternating. Then the page itself, as Prometheus would fetch it.
log "level $have: ADD through the agent with metrics paired with one without x$PAIRS"
mkdir -p "$(dirname "$BARE_SOCKET")"
HOME=$WORK/home KUBECONFIG=$PLOVA_NODE_KUBECONFIG "$AGENT" --agent-socket "$BARE_SOCKET" \
  --metrics-address "" --log-level info 2>>"$WORK/bare.log" &
BARE_PID=$!
wait_agent "$BARE_SOCKET" "$DATA/bare_ready_s"
: >"$DATA/metrics_pairs"
for ((i = 0; i < PAIRS; i++)); do
  if ((i % 2 == 0)); then
    a=$(one_call "$PLUGIN" "$CONF" "mpair-a$i" "${ENV_AGENT[@]}")
    b=$(one_call "$PLUGIN" "$CONF" "mpair-b$i" "${ENV_BARE[@]}")
  else
    b=$(one_call "$PLUGIN" "$CONF" "mpair-b$i" "${ENV_BARE[@]}")
    a=$(one_call "$PLUGIN" "$CONF" "mpair-a$i" "${ENV_AGENT[@]}")
  fi
  echo "$a $b" >>"$DATA/metrics_pairs"
done
delete_for mpair-
kill "$BARE_PID" && wait "$BARE_PID" 2>/dev/null || true
BARE_PID=
log "level $have: the metrics page x30"
for ((i = 0; i < 30; i++)); do
  curl -sf -o "$DATA/metrics_page" -w '%{time_total}\n' "http://127.0.0.1:$METRICS_PORT/metrics" >>"$DATA/page_s"
done
wc -c <"$DATA/metrics_page" >"$DATA/page_bytes"
grep -c '^plova_ipam_range_used_addresses' "$DATA/metrics_page" >"$DATA/page_ranges" || true
echo "$have" >"$DATA/page_level"

echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$DATA/machine"

log "writing $RESULTS"
python3 - "$DATA" "$CALLS" "$LEVELS" >"$RESULTS" <<'PY'
import os, sys
data, calls, levels = sys.argv[1], int(sys.argv[2]), sys.argv[3].split()
def read(name):
    p = os.path.join(data, name)
    return open(p).read().split('\n') if os.path.exists(p) else None
def pct(xs, q):
    xs = sorted(xs)
    if not xs: return float('nan')
    k = (len(xs) - 1) * q; f = int(k); c = min(f + 1, len(xs) - 1)
    return xs[f] + (xs[c] - xs[f]) * (k - f)
def calls_of(name):
    rows = [l.split() for l in read(name) or [] if l and l.split()[0].isdigit()]
    return [int(r[1]) / 1000 for r in rows if r[3] == '0'], len(rows)
def counters(name):
    out = {}
    for l in read(name) or []:
        if l: v, r, n = l.split(); out[(v, r)] = float(n)
    return out
def per_add(mode, level, n):
    b, a = counters(f'metrics_before_{mode}_{level}'), counters(f'metrics_after_{mode}_{level}')
    d = {k: a.get(k, 0) - b.get(k, 0) for k in set(a) | set(b)}
    d = {k: v for k, v in d.items() if v > 0}
    return ', '.join(f'{v / n:.2f} {k[0]} {k[1]}' for k, v in sorted(d.items())) or 'none'
m = dict(l.split('=', 1) for l in read('machine') if '=' in l)
print('# plova-ipam node agent benchmarks\n')
print('Written by `bench/agent.sh`; every figure comes from this one run. Times in ms; '
      'p50/p99 over n calls (linear interpolation). One process per call as a runtime runs it; '
      'one Range 198.18.0.0/15 whose lowest addresses the existing Leases hold.\n')
print(f"| | |\n|---|---|\n| machine | {m.get('cpu')}, {m.get('cores')} cores |\n| date (UTC) | {m.get('date')} |\n"
      f"| commit | `{m.get('commit')}` |\n| load average | start {m.get('load_start')}, end {m.get('load_end')} |\n")
print('## ADD\n')
print('| existing Leases | path | p50 | p99 | min | max | ok / calls | API requests per ADD (server counters) | in the agent, mean (of which its POST) | agent RSS (MiB) | agent ready after (s) |')
print('|---|---|---|---|---|---|---|---|---|---|---|')
def sample(lines, key):
    for l in lines or []:
        if l.startswith(key + ' '): return float(l.split()[1])
    return None
def in_agent(level):
    # Mean time of the row's ADDs inside the agent and of its Lease creations,
    # from the differences of its histograms' sums and counts.
    b, a = read(f'page_before_{level}'), read(f'page_after_{level}')
    out = []
    for fam, lbl in (('plova_ipam_cni_call_duration_seconds', 'command="ADD"'),
                     ('plova_ipam_api_request_duration_seconds', 'verb="create"')):
        vals = [sample(x, f'{fam}_{k}{{{lbl}}}') for x in (b, a) for k in ('sum', 'count')]
        if None in vals or vals[3] == vals[1]: return ''
        out.append((vals[2] - vals[0]) / (vals[3] - vals[1]) * 1000)
    return f'{out[0]:.1f} ({out[1]:.1f})'
p50 = {}
for level in levels:
    for mode in ('agent', 'alone'):
        got = calls_of(f'add_{mode}_{level}')
        if got[1] == 0: continue
        ok, n = got
        p50[(mode, level)] = pct(ok, .5)
        rss = read(f'agent_rss_{level}') if mode == 'agent' else None
        ready = read(f'agent_ready_s_{level}') if mode == 'agent' else None
        cells = [f'{int(level):,}', 'through the agent' if mode == 'agent' else 'plugin alone',
                 f'{pct(ok, .5):.1f}', f'{pct(ok, .99):.1f}', f"{min(ok, default=float('nan')):.1f}",
                 f"{max(ok, default=float('nan')):.1f}", f'{len(ok)} / {n}', per_add(mode, level, n),
                 in_agent(level) if mode == 'agent' else '',
                 f'{int(rss[0]) / 1024:.1f}' if rss else '', ready[0] if ready else '']
        print('| ' + ' | '.join(cells) + ' |')
pairs = [l.split() for l in read('pairs') or [] if l]
pairs = [(int(a) / 1000, int(b) / 1000) for a, ca, b, cb in pairs if ca == '0' and cb == '0']
print('\n## Targets\n')
print('| target | limit | measured | verdict |\n|---|---|---|---|')
def row(name, limit, value, text, ok):
    print(f"| {name} | {limit} | {text} | {'met' if ok else '**NOT MET**'} |")
if pairs:
    a = pct([x for x, _ in pairs], .5); b = pct([y for _, y in pairs], .5)
    r = pct([x / y for x, y in pairs], .5)
    row('ADD through the agent / host-local ADD, 0 Leases, median of the pairs\' ratios', '≤ 1.0', r,
        f'{r:.3f} (p50 {a:.1f} ms / {b:.1f} ms, {len(pairs)} pairs, order alternating)', r <= 1.0)
mpairs = [l.split() for l in read('metrics_pairs') or [] if l]
mpairs = [(int(a) / 1000, int(b) / 1000) for a, ca, b, cb in mpairs if ca == '0' and cb == '0']
if mpairs:
    a = pct([x for x, _ in mpairs], .5); b = pct([y for _, y in mpairs], .5)
    r = pct([x / y for x, y in mpairs], .5)
    lvl = int((read('page_level') or ['0'])[0])
    row(f'ADD through the agent with metrics / without, {lvl:,} Leases, median of the pairs\' ratios', '≤ 1.05', r,
        f'{r:.3f} (p50 {a:.1f} ms / {b:.1f} ms, {len(mpairs)} pairs, order alternating)', r <= 1.05)
page = [float(x) * 1000 for x in read('page_s') or [] if x]
if page:
    lvl = int((read('page_level') or ['0'])[0])
    size = int((read('page_bytes') or ['0'])[0])
    row(f'metrics page at {lvl:,} Leases, p50 (max) of {len(page)} fetches', '< 50 ms', pct(page, .5),
        f'{pct(page, .5):.1f} ms ({max(page):.1f} ms), {size:,} bytes', max(page) < 50)
hi = levels[-1]
if ('agent', '0') in p50 and ('agent', hi) in p50:
    r = p50[('agent', hi)] / p50[('agent', '0')]
    row(f'ADD through the agent p50 at {int(hi):,} / at 0 Leases', '≤ 1.2', r,
        f"{r:.2f} ({p50[('agent', hi)]:.1f} ms / {p50[('agent', '0')]:.1f} ms)", r <= 1.2)
rss = read(f'agent_rss_{hi}')
if rss:
    mib = int(rss[0]) / 1024
    row(f'agent RSS at {int(hi):,} Leases', '≤ 64 MiB', mib, f'{mib:.1f} MiB', mib <= 64)
mem = [l.split() for l in read('index_memory') or [] if l]
if mem:
    print('\n## The index in memory\n')
    print('`bench_agent_index_memory`: a list of N Leases in the server\'s JSON form (64-digit container IDs, '
          'server UIDs, managed fields) decoded and loaded as the agent loads a list, in one process; '
          'heap in use after it (glibc `mallinfo2`) and the resident set.\n')
    print('| Leases | index heap (MiB) | bytes per Lease | process RSS (MiB) |\n|---|---|---|---|')
    for n, heap, per, rss in mem:
        print(f'| {int(n):,} | {int(heap) / 1048576:.1f} | {per} | {int(rss) / 1024:.1f} |')
PY
cat "$RESULTS" >&2
