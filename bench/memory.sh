#!/usr/bin/env bash
# The node agent's memory and start-up against the number of Leases: at
# each size of BENCH_SIZES the agent of BENCH_BEFORE (default main) and that
# of this checkout, one after the other on the same population, each from
# its start through one relist: time to ready, resident memory at ready, the
# peak (VmHWM) and the steady resident set after the relist. Derives the
# DaemonSet's memory request and limit from the figures at 150,000 Leases.
# Writes bench/MEMORY_RESULTS.md.
#
# The population: Ranges 198.18.0.0/15 and 2001:db8::/104; Leases on
# 198.18.0.2 upwards, then (past the IPv4 Range's 131,070) on 2001:db8::2
# upwards, seeded for the node "seed" with a managed-fields entry as the
# server writes one; BENCH_PODS pods bound to the agent's node (Pending, no
# kubelet) and the Nodes of both. Leases are written straight into the
# plane's etcd (in transactions of 128), which the API server's watch takes
# up as it would its own writes: a million through the API would take hours
# on two cores. Sizes grow in order; the plane is reset once at the start.
#
# The control plane at PLOVA_CLUSTER_DIR (default /tmp/plova-bench-cluster)
# must be the benchmark's alone.
#
# Settings: BENCH_SIZES (default "100000 150000 1000000"), BENCH_BEFORE (a
# commit, default main; built once into ~/.cache/plova-ipam/bench-before),
# BENCH_PODS (default 110, the kubelet's default pod limit), BENCH_RELIST
# (the agents' --relist-interval, default 60 s), BENCH_SETTLE_SECONDS (after
# the relist, default 20), BENCH_READY_LIMIT (seconds an agent may take to
# serve, default 900), BENCH_BUILD (default build-bench), BENCH_KEEP
# (non-empty: keep the work folder with the agents' logs), BENCH_BEFORE_BIN
# (an agent already built from BENCH_BEFORE, in place of the build),
# BENCH_RESULTS_FROM (the data folder of a run cut short, kept with
# BENCH_KEEP: only the results file is written, from the sizes it reached).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BENCH_BUILD:-$ROOT/build-bench}
export PLOVA_CLUSTER_DIR=${PLOVA_CLUSTER_DIR:-/tmp/plova-bench-cluster}
SIZES=${BENCH_SIZES:-"100000 150000 1000000"}
BEFORE=${BENCH_BEFORE:-main}
PODS=${BENCH_PODS:-110}
RELIST=${BENCH_RELIST:-60}
SETTLE=${BENCH_SETTLE_SECONDS:-20}
READY_LIMIT=${BENCH_READY_LIMIT:-900}
RESULTS=$ROOT/bench/MEMORY_RESULTS.md
GROUP=ipam.plova.dev
NODE=plova-bench-node
NS=plova-bench-memory

BENCH_TAG=bench-memory
WORK=$(mktemp -d /tmp/plova-bench-memory.XXXXXX)
DATA=$WORK/data
mkdir -p "$DATA" "$WORK/home"
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
bench_agent_cleanup_on_exit

if [[ -n ${BENCH_RESULTS_FROM:-} ]]; then
  DATA=$BENCH_RESULTS_FROM
  [[ -f $DATA/machine ]] || die "no run's data in $DATA"
  { echo "cut_short=1"; echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)"; } >>"$DATA/machine"
else
# ---------------------------------------------------------------- builds

bench_build plova-ipam-agent
AFTER_BIN=$BUILD/cmd/plova-ipam-agent/plova-ipam-agent
BEFORE_SHA=$(git -C "$ROOT" rev-parse "$BEFORE")
BEFORE_DIR=$HOME/.cache/plova-ipam/bench-before/$BEFORE_SHA
BEFORE_BIN=${BENCH_BEFORE_BIN:-$BEFORE_DIR/build/cmd/plova-ipam-agent/plova-ipam-agent}
if [[ ! -x $BEFORE_BIN ]]; then
  log "building the agent of $BEFORE ($BEFORE_SHA) in $BEFORE_DIR"
  rm -rf "$BEFORE_DIR"
  mkdir -p "$BEFORE_DIR/src"
  git -C "$ROOT" archive "$BEFORE_SHA" | tar -x -C "$BEFORE_DIR/src"
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$BEFORE_DIR/src" -B "$BEFORE_DIR/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPLOVA_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
  cmake --build "$BEFORE_DIR/build" -j2 --target plova-ipam-agent | tail -1
fi

# ---------------------------------------------------------------- plane

bench_plane
AGENT_KUBECONFIG=$PLOVA_CLUSTER_DIR/agent.kubeconfig
[[ -f $AGENT_KUBECONFIG ]] || die "$AGENT_KUBECONFIG missing"
ETCD=http://127.0.0.1:$(awk -F= '$1 == "ETCD_PORT" { print $2 }' "$PLOVA_CLUSTER_DIR/env")
SOCKET=$WORK/agent.sock
METRICS_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; } # PID FIELD
now() { date +%s.%N; }

# The Leases the server holds, from a one-item page's count of the rest.
lease_total() {
  admin GET "/apis/$GROUP/v1/leases?limit=1" | jq '(.metadata.remainingItemCount // 0) + (.items | length)'
}

# Leases FROM..TO-1 straight into etcd: Lease i on 198.18.0.2 + i while
# that stays in 198.18.0.0/15, then on 2001:db8::2 + (i - 131070).
seed_etcd() { # FROM TO
  log "writing Leases $1..$(($2 - 1)) into etcd"
  python3 - "$ETCD" "$GROUP" "$1" "$2" <<'PY'
import base64, http.client, json, sys, threading, urllib.parse
etcd, group, lo, hi = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
V4 = 131070
u = urllib.parse.urlparse(etcd)
def lease(i):
    if i < V4:
        a = i + 2
        ip = f"198.{18 + a // 65536}.{a // 256 % 256}.{a % 256}"
        name = ip.replace('.', '-')
    else:
        ip = f"2001:db8::{i - V4 + 2:x}"
        name = f"2001-db8--{i - V4 + 2:x}"
    obj = {"apiVersion": f"{group}/v1", "kind": "Lease",
           "metadata": {"name": name, "uid": f"{i:08x}-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "generation": 1,
                        "creationTimestamp": "2026-12-01T10:00:00Z",
                        "managedFields": [{"manager": "plova-ipam", "operation": "Update",
                                           "apiVersion": f"{group}/v1", "time": "2026-12-01T10:00:00Z",
                                           "fieldsType": "FieldsV1",
                                           "fieldsV1": {"f:spec": {".": {}, "f:agent": {}, "f:for": {},
                                                                   "f:ip": {}, "f:lastAssigned": {}}}}]},
           "spec": {"ip": ip, "for": f"seed-{i}", "agent": "cni/plova-ipam/seed",
                    "lastAssigned": "2024-01-01T00:00:00Z"}}
    key = f"/registry/{group}/leases/{name}"
    b64 = lambda s: base64.b64encode(s.encode()).decode()
    return {"requestPut": {"key": b64(key), "value": b64(json.dumps(obj, separators=(',', ':')))}}
chunks = [(s, min(s + 128, hi)) for s in range(lo, hi, 128)]
errors = []
def work(part):
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
    for s, e in part:
        body = json.dumps({"success": [lease(i) for i in range(s, e)]})
        c.request("POST", "/v3/kv/txn", body, {"Content-Type": "application/json"})
        r = c.getresponse(); data = r.read()
        if r.status != 200:
            errors.append(data[:200]); return
threads = [threading.Thread(target=work, args=(chunks[k::4],)) for k in range(4)]
for t in threads: t.start()
for t in threads: t.join()
if errors: sys.exit(f"etcd refused a transaction: {errors[0]!r}")
PY
}

# Whether the agent serves: a request it answers without work.
agent_serves() {
  python3 - "$SOCKET" <<'PY' 2>/dev/null
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
s.sendall(b'{"command":"PROBE"}'); s.shutdown(socket.SHUT_WR)
data = b''.join(iter(lambda: s.recv(65536), b''))
sys.exit(0 if data[:1] == b'A' else 1)
PY
}

# A figure of the agent's metrics page for the Lease index (summed).
lease_metric() { # NAME
  curl -sS --max-time 10 "http://127.0.0.1:$METRICS_PORT/metrics" 2>/dev/null |
    awk -v n="$1" '$1 ~ "^" n "\\{" && /kind="Lease"/ { s += $NF } END { print s + 0 }'
}

# ---------------------------------------------------------------- population

machine_record >"$DATA/machine"
echo "before_sha=$BEFORE_SHA" >>"$DATA/machine"
echo "before_subject=$(git -C "$ROOT" log -1 --format=%s "$BEFORE_SHA")" >>"$DATA/machine"
one_range bench 198.18.0.0/15 198.18.0.1
admin POST "/apis/$GROUP/v1/ranges" -o /dev/null -f --data \
  "{\"apiVersion\":\"$GROUP/v1\",\"kind\":\"Range\",\"metadata\":{\"name\":\"bench-v6\"},\"spec\":{\"type\":\"IPv6\",\"network\":\"2001:db8::/104\",\"gateway\":\"2001:db8::1\"}}"
for n in "$NODE" seed; do
  admin POST /api/v1/nodes -o /dev/null --data "{\"apiVersion\":\"v1\",\"kind\":\"Node\",\"metadata\":{\"name\":\"$n\"}}"
done
admin POST /api/v1/namespaces -o /dev/null --data "{\"apiVersion\":\"v1\",\"kind\":\"Namespace\",\"metadata\":{\"name\":\"$NS\"}}"
admin POST "/api/v1/namespaces/$NS/serviceaccounts" -o /dev/null \
  --data '{"apiVersion":"v1","kind":"ServiceAccount","metadata":{"name":"default"}}'
have_pods=$(admin GET "/api/v1/namespaces/$NS/pods" | jq '.items | length')
for ((i = have_pods; i < PODS; i++)); do
  admin POST "/api/v1/namespaces/$NS/pods" -o /dev/null -f --data "{\"apiVersion\":\"v1\",\"kind\":\"Pod\",\"metadata\":{\"name\":\"p-$i\"},\"spec\":{\"nodeName\":\"$NODE\",\"automountServiceAccountToken\":false,\"containers\":[{\"name\":\"c\",\"image\":\"plova.invalid/none\"}]}}"
done

# ---------------------------------------------------------------- runs

run_agent() { # SIZE NAME BINARY
  local size=$1 name=$2 bin=$3 t0 t1 ready_hwm ready_rss relists=0 t_relist= peak_sample=0 r
  local tag=${name}_$size
  log "$tag: starting the agent"
  echo "load_start=$(cut -d' ' -f1-3 /proc/loadavg)" >"$DATA/${tag}_run"
  t0=$(now)
  HOME=$WORK/home KUBECONFIG=$AGENT_KUBECONFIG "$bin" --node-name "$NODE" --agent-socket "$SOCKET" \
    --metrics-address "127.0.0.1:$METRICS_PORT" --relist-interval "$RELIST" --log-level info \
    2>"$WORK/agent-$tag.log" &
  AGENT_PID=$!
  until agent_serves; do
    if ! kill -0 "$AGENT_PID" 2>/dev/null; then
      wait "$AGENT_PID" && r=0 || r=$?
      AGENT_PID=
      log "$tag: the agent exited ($r) before it served"
      { echo "failed=exited with $r before it served"; echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)"; } >>"$DATA/${tag}_run"
      return 0
    fi
    r=$(status_kib "$AGENT_PID" VmRSS 2>/dev/null || echo 0)
    ((r > peak_sample)) && peak_sample=$r
    if awk -v a="$t0" -v b="$(now)" -v l="$READY_LIMIT" 'BEGIN { exit !(b - a > l) }'; then
      { echo "failed=not serving after $READY_LIMIT s"; echo "hwm_kib=$(status_kib "$AGENT_PID" VmHWM)";
        echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)"; } >>"$DATA/${tag}_run"
      stop_agent
      log "$tag: not serving after $READY_LIMIT s"
      return 0
    fi
    sleep 0.2
  done
  t1=$(now)
  ready_hwm=$(status_kib "$AGENT_PID" VmHWM)
  ready_rss=$(status_kib "$AGENT_PID" VmRSS)
  log "$tag: ready after $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s; waiting for a relist"
  # Through one relist of the Leases: its start and its end.
  local deadline=$((SECONDS + RELIST + READY_LIMIT))
  while ((SECONDS < deadline)); do
    relists=$(lease_metric plova_ipam_index_relists_total)
    [[ $relists -ge 1 ]] && break
    sleep 1
  done
  t_relist=$(now)
  sleep "$SETTLE"
  {
    echo "ready_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
    echo "ready_hwm_kib=$ready_hwm"
    echo "ready_rss_kib=$ready_rss"
    echo "relists=$relists"
    echo "relisted_after_s=$(awk -v a="$t0" -v b="$t_relist" 'BEGIN { printf "%.1f", b - a }')"
    echo "hwm_kib=$(status_kib "$AGENT_PID" VmHWM)"
    echo "rss_kib=$(status_kib "$AGENT_PID" VmRSS)"
    echo "index_leases=$(curl -sS --max-time 10 "http://127.0.0.1:$METRICS_PORT/metrics" |
      awk '/^plova_ipam_index_objects\{/ && /kind="Lease"/ { print $NF }')"
    echo "corrected=$(lease_metric plova_ipam_index_corrections_total)"
    echo "warnings=$(grep -E 'WARN|WRN' "$WORK/agent-$tag.log" | grep -cvE '(starting|stopping) daemon' || true)"
    echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)"
  } >>"$DATA/${tag}_run"
  stop_agent
  log "$tag: $(tr '\n' ' ' <"$DATA/${tag}_run")"
}

have=$(lease_total)
for size in $SIZES; do
  ((have <= size)) || die "the plane holds $have Leases, more than $size"
  t=$SECONDS
  ((have == size)) || seed_etcd "$have" "$size"
  for _ in $(seq 600); do have=$(lease_total); [[ $have == "$size" ]] && break; sleep 1; done
  [[ $have == "$size" ]] || die "the server lists $have Leases, not $size"
  echo "seed_${size}_s=$((SECONDS - t))" >>"$DATA/machine"
  run_agent "$size" before "$BEFORE_BIN"
  run_agent "$size" after "$AFTER_BIN"
done
echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$DATA/machine"

fi

# ---------------------------------------------------------------- results

log "writing $RESULTS"
python3 - "$DATA" "$SIZES" "$PODS" "$RELIST" "$SETTLE" "$NODE" >"$RESULTS" <<'PY'
import math, os, sys
data, sizes, pods, relist, settle, node = sys.argv[1:7]
sizes = [int(s) for s in sizes.split()]
sizes = [s for s in sizes if os.path.exists(os.path.join(data, f'before_{s}_run')) or
         os.path.exists(os.path.join(data, f'after_{s}_run'))]
def kv(name):
    p = os.path.join(data, name)
    if not os.path.exists(p): return {}
    return dict(l.split('=', 1) for l in open(p).read().split('\n') if '=' in l)
m = kv('machine')
mib = lambda k: float(k) / 1024
print('# plova-ipam agent memory benchmark\n')
if m.get('cut_short'):
    print('**The run was cut short** after the sizes below; `BENCH_RESULTS_FROM` wrote this file from its data.\n')
print('Written by `bench/memory.sh`; every figure comes from this one run. At each size the agent of '
      f"`{m.get('before_sha', '')[:12]}` (before: {m.get('before_subject')}) and that of this checkout (after) "
      'started in turn on the same population, each measured from its start through one relist of the Leases.\n')
print(f"| | |\n|---|---|\n| machine | {m.get('cpu')}, {m.get('cores')} cores, {m.get('kernel')} |\n"
      f"| date (UTC) | {m.get('date')} |\n| commit (after) | `{m.get('commit')}` ({m.get('dirty')} files of cmd, lib, "
      f"apis, cli, utils, version changed since) |\n| load average (1, 5, 15 min) | at the start "
      f"{m.get('load_start')}; at the end {m.get('load_end')}; each run's in the last table |\n")
print('## Settings\n')
print(f'- Population: Ranges 198.18.0.0/15 and 2001:db8::/104; the Leases on 198.18.0.2 upwards, past 131,070 on '
      f'2001:db8::2 upwards, for the node `seed`, each with one managed-fields entry; written straight into etcd '
      f'(seconds to seed each step: ' + ', '.join(f"{s:,}: {m.get(f'seed_{s}_s', '?')}" for s in sizes) +
      f'). {int(pods):,} pods bound to `{node}` (Pending, no kubelet); the Nodes `{node}` and `seed`.')
print(f'- Agent: `--node-name {node}`, the plane\'s agent kubeconfig (the service account of deploy/rbac), '
      f'`--relist-interval {relist}`, other settings at their defaults (the reclaimer on: it follows the '
      f'node\'s pods and the Nodes).')
print('- Ready: from the start of the process to the first request it takes (polled every 0.2 s). At ready: '
      'VmRSS and VmHWM then. Then the run waits for the first relist of the Leases to be counted on the '
      f'agent\'s metrics page, and {settle} s more: peak is VmHWM then (start-up and relist), steady is VmRSS then.')
print('- Peak / steady is the goal\'s measure (at most 1.5).\n')
print('## Results\n')
print('| Leases | agent | ready after (s) | RSS at ready (MiB) | peak at ready (MiB) | peak through a relist (MiB) | '
      'steady after the relist (MiB) | peak / steady | Leases in the index |')
print('|---|---|---|---|---|---|---|---|---|')
runs = {}
for s in sizes:
    for n in ('before', 'after'):
        r = kv(f'{n}_{s}_run')
        runs[(n, s)] = r
        if not r: continue
        if 'failed' in r:
            peak = f"{mib(r['hwm_kib']):.1f} (so far)" if r.get('hwm_kib') else ''
            print(f"| {s:,} | {n} | {r['failed']} | | {peak} | | | | |")
            continue
        ratio = float(r['hwm_kib']) / float(r['rss_kib'])
        idx = int(float(r.get('index_leases') or 0))
        print(f"| {s:,} | {n} | {float(r['ready_s']):.1f} | {mib(r['ready_rss_kib']):.1f} | "
              f"{mib(r['ready_hwm_kib']):.1f} | {mib(r['hwm_kib']):.1f} | {mib(r['rss_kib']):.1f} | {ratio:.2f} | "
              f"{idx:,} |")
print('\n## The DaemonSet\n')
a = runs.get(('after', 150000), {})
if a and 'failed' not in a:
    steady, peak = mib(a['rss_kib']), mib(a['hwm_kib'])
    request = math.ceil(steady / 16) * 16
    limit = math.ceil(peak * 1.5 / 32) * 32
    print(f'At 150,000 Leases (Kubernetes\' limit of pods) the agent after holds {steady:.1f} MiB steady and peaks '
          f'at {peak:.1f} MiB. Request: the steady set rounded up to 16 MiB, **{request} Mi**. Limit: 1.5 × the peak '
          f'(room for CNI calls, watch bursts and the allocator\'s slack) rounded up to 32 MiB, **{limit} Mi**.')
    big = runs.get(('after', 1000000), {})
    if big and 'failed' not in big:
        print(f"\nAt 1,000,000 Leases the peak is {mib(big['hwm_kib']):.1f} MiB, steady {mib(big['rss_kib']):.1f} MiB: "
              f"{'within' if mib(big['hwm_kib']) <= limit else 'above'} that limit.")
    else:
        # Not measured: a line through the two largest sizes measured.
        done = [x for x in sizes if runs.get(('after', x)) and 'failed' not in runs[('after', x)]]
        if len(done) >= 2:
            x0, x1 = done[-2], done[-1]
            r0, r1 = runs[('after', x0)], runs[('after', x1)]
            def line(k):
                y0, y1 = mib(r0[k]), mib(r1[k])
                slope = (y1 - y0) / (x1 - x0)
                return slope, y1 + slope * (1000000 - x1)
            ss, s1m = line('rss_kib')
            ps, p1m = line('hwm_kib')
            print(f'\nAt 1,000,000 Leases: **not measured; extrapolated** on the line through {x0:,} and {x1:,} '
                  f'Leases ({ss * 1048576:.0f} bytes per Lease steady, {ps * 1048576:.0f} at '
                  f'the peak): steady about {s1m:.0f} MiB, peak about {p1m:.0f} MiB, '
                  f"{'within' if p1m <= limit else 'above'} that limit; a cluster of that size needs the limit "
                  f'raised to about {math.ceil(p1m * 1.5 / 32) * 32} Mi.')
else:
    print('No figures after at 150,000 Leases: nothing derived.')
print('\n## Beside them\n')
print('| Leases | agent | relists counted | seconds from start to the relist counted | Leases corrected by lists | '
      'warnings in the log | load average before | after |')
print('|---|---|---|---|---|---|---|---|')
for (n, s), r in runs.items():
    if not r or 'failed' in r:
        if r: print(f"| {s:,} | {n} | | | | | {r.get('load_start')} | {r.get('load_end')} |")
        continue
    print(f"| {s:,} | {n} | {r.get('relists')} | {r.get('relisted_after_s')} | {r.get('corrected')} | "
          f"{r.get('warnings')} | {r.get('load_start')} | {r.get('load_end')} |")
PY
cat "$RESULTS" >&2
