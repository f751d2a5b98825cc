#!/usr/bin/env bash
# plova-ipam benchmarks, one command: builds what it needs in build-bench,
# starts a local control plane unless one is up (and stops it again if it
# started it), runs the micro-benchmarks, the real binary at 0, 1,000 and
# 10,000 existing Leases, Debian's host-local, the server's own times by
# curl, contention, pods on a node, and writes bench/RESULTS.md; then
# bench/agent.sh for the node agent (bench/AGENT_RESULTS.md).
#
# The control plane at PLOVA_CLUSTER_DIR (default /tmp/plova-bench-cluster)
# must be the benchmark's alone: its Ranges and Leases are replaced.
#
# The API server must serve the 10,000-Lease list within the plugin's 5 s
# list timeout: on a machine too busy for that, every ADD attempt at that
# level times out and is retried until its 300 s deadline, and the retries
# keep the server busy; leave 10000 out of BENCH_LEVELS there.
#
# Settings: BENCH_CALLS (calls per figure, default 30), BENCH_LEVELS
# (existing Lease counts, default "0 1000 10000"), BENCH_CONTENTION
# (default "4 16 64"), BENCH_PAIRS (pairs per paired figure, default 30),
# BENCH_BUILD (default build-bench), BENCH_NODE (0: no Deployment on a node),
# BENCH_NODE_PODS (default 100), BENCH_AGENT (0: without bench/agent.sh's
# node agent figures, which it writes to bench/AGENT_RESULTS.md).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BENCH_BUILD:-$ROOT/build-bench}
export PLOVA_CLUSTER_DIR=${PLOVA_CLUSTER_DIR:-/tmp/plova-bench-cluster}
CALLS=${BENCH_CALLS:-30}
LEVELS=${BENCH_LEVELS:-"0 1000 10000"}
CONTENTION=${BENCH_CONTENTION:-"4 16 64"}
PHASE_RUNS=${BENCH_PHASE_RUNS:-10}
PAIRS=${BENCH_PAIRS:-30}
STRACE_RUNS=${BENCH_STRACE_RUNS:-10}
RESULTS=$ROOT/bench/RESULTS.md

GROUP=ipam.plova.dev
NET=198.18.0.0/16   # benchmarking range; the Range is the whole /16
GATEWAY=198.18.0.1

BENCH_TAG=bench
WORK=$(mktemp -d /tmp/plova-bench.XXXXXX)
DATA=$WORK/data
mkdir -p "$DATA" "$WORK/home" "$WORK/logs"
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
STARTED_NODE=0
cleanup() {
  local rc=$?
  if [[ $STARTED_NODE == 1 && $STARTED_CLUSTER == 0 ]]; then
    log "stopping the node this run started"
    "$ROOT/scripts/node.sh" down || true
  fi
  bench_plane_stop
  if [[ $rc == 0 ]]; then rm -rf "$WORK"; else log "kept $WORK for inspection"; fi
}
trap cleanup EXIT

# ------------------------------------------------------------------ build

bench_build plova-ipam bench_free_ip bench_add_phases bench_cni_runner bench_lean_client
PLUGIN=$BUILD/cmd/plova-ipam/plova-ipam
LEAN=$BUILD/bench/bench_lean_client
RUNNER=$BUILD/bench/bench_cni_runner
HOST_LOCAL=/usr/lib/cni/host-local
[[ -x $HOST_LOCAL ]] || die "$HOST_LOCAL missing (Debian package containernetworking-plugins)"

# ------------------------------------------------------------ control plane

bench_plane
KUBECONFIG_NODE=$PLOVA_NODE_KUBECONFIG
metrics() { api_counters leases code; }   # VERB CODE COUNT
one_range bench "$NET" "$GATEWAY"

# ------------------------------------------------------------------ machine

{ machine_record; echo "calls=$CALLS"; } >"$DATA/machine"

# ------------------------------------------------------- micro-benchmarks

log "findFreeIP micro-benchmarks"
"$BUILD/bench/bench_free_ip" --benchmark_repetitions=5 \
  --benchmark_out="$DATA/free_ip.json" --benchmark_out_format=json >"$WORK/free_ip.txt"

# ------------------------------------------------------------ the plugin

CONF=$WORK/net.conf
echo '{"cniVersion":"1.0.0","name":"plova-bench","type":"bridge","ipam":{"type":"plova-ipam"}}' >"$CONF"
# The runtime's environment; the namespace path is never opened by the
# plugin beyond the dispatcher's comparison.
PLUGIN_ENV=(--env "HOME=$WORK/home" --env "KUBECONFIG=$KUBECONFIG_NODE"
  --env CNI_NETNS=/var/run/netns/plova-bench --env CNI_IFNAME=eth0 --env CNI_PATH=/usr/lib/cni)

run_cni() { # NAME COMMAND IDS [runner args]; writes $DATA/NAME
  local name=$1 cmd=$2 ids=$3; shift 3
  local logs=$WORK/logs/$name
  mkdir -p "$logs"
  if ! "$RUNNER" --plugin "$PLUGIN" --command "$cmd" --stdin "$CONF" --ids "$ids" \
      --logs "$logs" "${PLUGIN_ENV[@]}" "$@" >"$DATA/$name"; then
    log "$name: some calls failed; first error output:"
    for f in "$logs"/*.out; do
      [[ -s $f ]] && grep -q '"code"' "$f" && { head -c 600 "$f" >&2; echo >&2; break; }
    done
  fi
}

# Process start: the exec floor, an empty program with the plugin's shared
# libraries, and the plugin up to its VERSION answer (no request).
log "process start"
# A plugin linked all static but glibc has none beyond those (grep then
# selects nothing).
LIBS=$(ldd "$PLUGIN" | awk '$3 ~ /^\// {print $3}' | { grep -v -e '/libc\.so' -e '/libm\.so' \
  -e '/libstdc++' -e '/libgcc_s' -e 'ld-linux' || true; } | tr '\n' ' ')
echo 'int main() { return 0; }' >"$WORK/empty.cpp"
# shellcheck disable=SC2086
g++ -O2 -o "$WORK/empty_with_libs" "$WORK/empty.cpp" -Wl,--no-as-needed $LIBS
g++ -O2 -o "$WORK/empty" "$WORK/empty.cpp"
echo "$LIBS" | wc -w >"$DATA/start_libcount"
for prog in empty empty_with_libs; do
  "$RUNNER" --plugin "$WORK/$prog" --command NONE --stdin /dev/null --count "$CALLS" \
    >"$DATA/start_$prog"
done
run_cni start_version VERSION v --count "$CALLS"

# strace_adds LEVEL: ADDs under strace (only execve, openat, connect and
# exit_group stop the process), then their DELs.
strace_adds() {
  local level=$1 i dir=$WORK/strace-$level
  mkdir -p "$dir"
  for ((i = 0; i < STRACE_RUNS; i++)); do
    env -i PATH=/usr/bin:/bin "HOME=$WORK/home" "KUBECONFIG=$KUBECONFIG_NODE" CNI_COMMAND=ADD \
      "CNI_CONTAINERID=st-$level-$i" CNI_NETNS=/var/run/netns/plova-bench CNI_IFNAME=eth0 \
      CNI_PATH=/usr/lib/cni strace -f -ttt --seccomp-bpf -qq -o "$dir/$i.trace" \
      -e trace=execve,openat,connect,exit_group "$PLUGIN" <"$CONF" >/dev/null 2>&1 ||
      log "strace ADD $i at $level failed"
  done
  "$RUNNER" --plugin "$PLUGIN" --command DEL --stdin "$CONF" --ids "st-$level" \
    --count "$STRACE_RUNS" "${PLUGIN_ENV[@]}" >/dev/null || log "strace DELs at $level failed"
  # execve, kubeconfig opened, first connect to the API port, exit
  local port=${API##*:}
  for ((i = 0; i < STRACE_RUNS; i++)); do
    awk -v port="$port" -v kc="$KUBECONFIG_NODE" '
      $3 ~ /^execve\(/ && !e { e = $2 }
      $0 ~ kc && /openat/ && !k { k = $2 }
      /connect\(/ && $0 ~ "sin_port=htons\\(" port "\\)" && !c { c = $2 }
      /exit_group\(/ { x = $2 }
      END { if (e && c && x) printf "%d %.0f %.0f %.0f\n", NR, (k ? k - e : -1) * 1e6, (c - e) * 1e6, (x - e) * 1e6 }' \
      "$dir/$i.trace"
  done >"$DATA/strace_$level"
}

# server_times LEVEL: the requests of one ADD by curl over one connection
# (discovery, Ranges, Leases, create), then the delete of that Lease (not
# counted), with and without gzip.
server_times() {
  local level=$1 enc i cfg=$WORK/server.K name ip
  for enc in gzip plain; do
    : >"$DATA/server_${enc}_$level"
    for ((i = 0; i < CALLS; i++)); do
      ip="198.18.255.$((i + 100))"
      name=${ip//./-}
      {
        local u
        for u in "/apis/$GROUP/v1" "/apis/$GROUP/v1/ranges" "/apis/$GROUP/v1/leases" POST DELETE; do
          [[ $u != "/apis/$GROUP/v1" ]] && echo next
          printf 'cacert = "%s"\nheader = "Authorization: Bearer %s"\nheader = "Accept: application/json"\noutput = /dev/null\nsilent\nshow-error\n' "$CA" "$NODE_TOKEN"
          [[ $enc == gzip ]] && echo compressed
          printf 'write-out = "%%{http_code} %%{num_connects} %%{time_appconnect} %%{time_pretransfer} %%{time_total} %%{size_download}\\n"\n'
          case $u in
            POST)
              printf 'header = "Content-Type: application/json"\nurl = "%s/apis/%s/v1/leases"\n' "$API" "$GROUP"
              printf 'data = "{\\"apiVersion\\":\\"%s/v1\\",\\"kind\\":\\"Lease\\",\\"metadata\\":{\\"name\\":\\"%s\\"},\\"spec\\":{\\"ip\\":\\"%s\\",\\"for\\":\\"curl-%d\\",\\"agent\\":\\"cni/plova-ipam/bench\\",\\"lastAssigned\\":\\"2024-01-01T00:00:00Z\\"}}"\n' "$GROUP" "$name" "$ip" "$i" ;;
            DELETE) printf 'request = DELETE\nurl = "%s/apis/%s/v1/leases/%s"\n' "$API" "$GROUP" "$name" ;;
            *) printf 'url = "%s%s"\n' "$API" "$u" ;;
          esac
        done
      } >"$cfg"
      curl -K "$cfg" | tr '\n' ' ' >>"$DATA/server_${enc}_$level"
      echo >>"$DATA/server_${enc}_$level"
    done
  done
}

# Paired figures: one call of the plugin beside one of the other program,
# the order alternating pair by pair, so that both see the same machine.
# Each line of $DATA/pair_NAME: the plugin's wall time, CPU time, peak RSS
# and exit status, then the same for the other (us, us, KiB).
one_call() { # PROGRAM COMMAND STDIN ID [runner args]
  local prog=$1 cmd=$2 in=$3 id=$4; shift 4
  "$RUNNER" --plugin "$prog" --command "$cmd" --stdin "$in" --ids "$id" --count 1 "$@" |
    awk '$1 ~ /^[0-9]+$/ { print $2, $5, $3, $4 }'
}
HL_PAIR_CONF=$WORK/host-local-pairs.conf
mkdir -p "$WORK/host-local-pairs"
cat >"$HL_PAIR_CONF" <<EOF
{"cniVersion":"1.0.0","name":"plova-bench","type":"bridge",
 "ipam":{"type":"host-local","dataDir":"$WORK/host-local-pairs","ranges":[[{"subnet":"$NET","gateway":"$GATEWAY"}]]}}
EOF
HL_ENV=(--env CNI_NETNS=/var/run/netns/plova-bench --env CNI_IFNAME=eth0 --env CNI_PATH=/usr/lib/cni)
pair_hostlocal() { # COMMAND [PROGRAM NAME]; ADD and DEL use the container ids NAME-<i>
  local cmd=$1 prog=${2:-$PLUGIN} name=${3:-pair} i a b out
  out=$DATA/${name}_${cmd,,}
  : >"$out"
  for ((i = 0; i < PAIRS; i++)); do
    if ((i % 2 == 0)); then
      a=$(one_call "$prog" "$cmd" "$CONF" "$name-$i" "${PLUGIN_ENV[@]}")
      b=$(one_call "$HOST_LOCAL" "$cmd" "$HL_PAIR_CONF" "$name-$i" "${HL_ENV[@]}")
    else
      b=$(one_call "$HOST_LOCAL" "$cmd" "$HL_PAIR_CONF" "$name-$i" "${HL_ENV[@]}")
      a=$(one_call "$prog" "$cmd" "$CONF" "$name-$i" "${PLUGIN_ENV[@]}")
    fi
    echo "$a $b" >>"$out"
  done
}
# pair_curl LEVEL: ADD beside curl making the same requests over one
# connection (discovery, Ranges, Leases, create). curl reads them from
# $CURL_HOME/.curlrc, so it starts as it would from a command line.
pair_curl() {
  local level=$1 i a b ip name u home=$WORK/curl-home curl
  curl=$(command -v curl)
  mkdir -p "$home"
  : >"$DATA/pair_curl_$level"
  for ((i = 0; i < PAIRS; i++)); do
    ip="198.18.254.$((i + 10))"
    name=${ip//./-}
    {
      for u in "/apis/$GROUP/v1" "/apis/$GROUP/v1/ranges" "/apis/$GROUP/v1/leases" POST; do
        [[ $u != "/apis/$GROUP/v1" ]] && echo next
        printf 'cacert = "%s"\nheader = "Authorization: Bearer %s"\nheader = "Accept: application/json"\noutput = /dev/null\nsilent\nshow-error\n' "$CA" "$NODE_TOKEN"
        if [[ $u == POST ]]; then
          printf 'header = "Content-Type: application/json"\nurl = "%s/apis/%s/v1/leases"\n' "$API" "$GROUP"
          printf 'data = "{\\"apiVersion\\":\\"%s/v1\\",\\"kind\\":\\"Lease\\",\\"metadata\\":{\\"name\\":\\"%s\\"},\\"spec\\":{\\"ip\\":\\"%s\\",\\"for\\":\\"curl-%d\\",\\"agent\\":\\"cni/plova-ipam/bench\\"}}"\n' "$GROUP" "$name" "$ip" "$i"
        else
          printf 'url = "%s%s"\n' "$API" "$u"
        fi
      done
    } >"$home/.curlrc"
    if ((i % 2 == 0)); then
      a=$(one_call "$PLUGIN" ADD "$CONF" "pc$level-$i" "${PLUGIN_ENV[@]}")
      b=$(one_call "$curl" NONE /dev/null curl --env "CURL_HOME=$home")
    else
      b=$(one_call "$curl" NONE /dev/null curl --env "CURL_HOME=$home")
      a=$(one_call "$PLUGIN" ADD "$CONF" "pc$level-$i" "${PLUGIN_ENV[@]}")
    fi
    echo "$a $b" >>"$DATA/pair_curl_$level"
    # Back to the level, untimed.
    admin DELETE "/apis/$GROUP/v1/leases/$name" -o /dev/null
    one_call "$PLUGIN" DEL "$CONF" "pc$level-$i" "${PLUGIN_ENV[@]}" >/dev/null
  done
}

# What the plugin loads: shared objects by ldd and by the loader itself.
ldd "$PLUGIN" >"$DATA/plugin_ldd"
env -i LD_DEBUG=statistics CNI_COMMAND=VERSION "KUBECONFIG=$KUBECONFIG_NODE" "$PLUGIN" \
  </dev/null >/dev/null 2>"$DATA/plugin_ld_stats" || true

have=0
for level in $LEVELS; do
  seed "$have" "$level"
  have=$level
  n=$(lease_count)
  [[ $n == "$level" ]] || die "expected $level Leases, the server lists $n"
  if [[ $level == 0 ]]; then
    log "level 0: ADD, DEL and VERSION paired with host-local x$PAIRS"
    pair_hostlocal ADD
    pair_hostlocal DEL
    pair_hostlocal VERSION
    log "level 0: the lean client's ADD and DEL paired with host-local x$PAIRS"
    pair_hostlocal ADD "$LEAN" lean
    pair_hostlocal DEL "$LEAN" lean
  fi
  if [[ $level == 10000 ]]; then
    log "level $level: ADD paired with curl x$PAIRS"
    pair_curl "$level"
  fi
  log "level $level: ADD, CHECK, DEL x$CALLS"
  run_cni "add_$level" ADD "c$level" --count "$CALLS"
  run_cni "check_$level" CHECK "c$level" --count "$CALLS"
  run_cni "del_$level" DEL "c$level" --count "$CALLS"
  log "level $level: curl server times"
  server_times "$level"
  log "level $level: ADD steps in process x$PHASE_RUNS"
  # A busy server can let one of these attempts pass its list timeout: the
  # runs that finished still count, and the rest of the benchmark goes on.
  "$BUILD/bench/bench_add_phases" --kubeconfig "$KUBECONFIG_NODE" --runs "$PHASE_RUNS" \
    --ids "ph$level" >"$DATA/phases_$level" ||
    log "level $level: the in-process ADD steps stopped early; kept $(awk '$1 == "list_bytes"' "$DATA/phases_$level" | wc -l) of $PHASE_RUNS runs"
  log "level $level: ADD under strace x$STRACE_RUNS"
  strace_adds "$level"
  n=$(lease_count)
  [[ $n == "$level" ]] || log "warning: $n Leases after level $level (expected $level)"
done

# ------------------------------------------------------------- host-local

log "host-local ADD and DEL x$CALLS"
HL_CONF=$WORK/host-local.conf
host_local_conf "$HL_CONF"
for cmd in ADD DEL; do
  "$RUNNER" --plugin "$HOST_LOCAL" --command "$cmd" --stdin "$HL_CONF" --ids hl --count "$CALLS" \
    --env CNI_NETNS=/var/run/netns/plova-bench --env CNI_IFNAME=eth0 --env CNI_PATH=/usr/lib/cni \
    >"$DATA/hostlocal_${cmd,,}" || log "host-local $cmd: some calls failed"
done

# ------------------------------------------------------------- contention

for p in $CONTENTION; do
  log "contention: $p concurrent ADDs"
  delete_all_leases
  metrics >"$DATA/metrics_before_$p"
  mkdir -p "$WORK/logs/cont_$p"
  run_cni "cont_$p" ADD "k$p" --count "$p" --parallel "$p" \
    --env LOG_LEVEL=trace --env LOG_TARGET=file --env LOG_FORMAT=keyvalue \
    --env "LOG_FILE_PATH=$WORK/logs/cont_$p/{i}.log"
  metrics >"$DATA/metrics_after_$p"
  admin GET "/apis/$GROUP/v1/leases" |
    jq -r '.items[] | "\(.metadata.name) \(.spec.ip) \(.spec.for)"' >"$DATA/cont_leases_$p"
  # What the plugin itself logged about failed attempts, on either logger.
  cat "$WORK/logs/cont_$p"/*.log "$WORK/logs/cont_$p"/*.err 2>/dev/null |
    grep -ci 'AlreadyExists' >"$DATA/cont_logged_$p" || true
  cat "$WORK/logs/cont_$p"/*.log "$WORK/logs/cont_$p"/*.err 2>/dev/null |
    grep -ciE 'attempt|retry' >"$DATA/cont_logged_attempts_$p" || true
done
delete_all_leases
admin DELETE "/apis/$GROUP/v1/ranges/bench" -o /dev/null

# ------------------------------------------------------------------- node

if [[ ${BENCH_NODE:-1} == 1 ]]; then
  log "node: a Deployment of ${BENCH_NODE_PODS:-100} pods, plova-ipam and host-local"
  "$ROOT/scripts/node.sh" status 2>/dev/null || STARTED_NODE=1
  if PLOVA_IPAM_BIN=$PLUGIN "$ROOT/scripts/node.sh" up; then
    "$ROOT/bench/node_pods.sh" >"$DATA/node_pods" || log "node: the Deployment benchmark failed"
  else
    log "node: the node did not start; no pod figures"
  fi
fi

echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$DATA/machine"
log "writing $RESULTS"
python3 "$ROOT/bench/report.py" "$DATA" >"$RESULTS"
grep -E '^\| (met|NOT MET)' "$RESULTS" >&2 || true
sed -n '/^## Targets/,/^## /p' "$RESULTS" | head -20 >&2

# ------------------------------------------------------------------ agent

# The node agent's figures (bench/AGENT_RESULTS.md) on the same plane, after
# everything above: its 100,000 Leases would slow every other figure.
if [[ ${BENCH_AGENT:-1} == 1 ]]; then
  if [[ $STARTED_NODE == 1 ]]; then
    "$ROOT/scripts/node.sh" down  # its kubelet and controllers would compete
    STARTED_NODE=0
  fi
  log "node agent: bench/agent.sh"
  BENCH_BUILD=$BUILD "$ROOT/bench/agent.sh" || log "node agent: bench/agent.sh failed"
fi
