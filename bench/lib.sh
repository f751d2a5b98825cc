# Helpers shared by the benchmark scripts (run.sh, agent.sh). Source it after
# `set -euo pipefail` with ROOT, GROUP, WORK and BENCH_TAG set; it defines:
#   log MSG, die MSG             timestamped lines on standard error
#   bench_build TARGET...        the targets, built in $BUILD (RelWithDebInfo)
#   bench_plane                  the plane at PLOVA_CLUSTER_DIR, started if down
#                                (STARTED_CLUSTER=1 then); sets API, CA and the
#                                tokens of its env file
#   bench_plane_stop             stops it again if bench_plane started it
#   admin METHOD PATH [curl...]  a request as the plane's admin
#   lease_count                  how many Leases the server lists
#   delete_all_leases            until the server lists none
#   one_range NAME NET GATEWAY   every Range and Lease replaced by one Range
#   seed_addr I                  the address of seeded Lease I (198.18.0.2 up)
#   seed FROM TO                 Leases FROM..TO-1, created in parallel
#   api_counters RESOURCES KEY   the server's request counters for the
#                                resources (a regex), "VERB <KEY's value> N"
#                                lines; KEY is code or resource
#   machine_record               key=value lines about this run, to stdout
#   host_local_conf FILE         a configuration for Debian's host-local, NET
#                                and GATEWAY, data under $WORK/host-local
#   bench_agent_cleanup_on_exit  for a script that starts one agent (AGENT_PID):
#                                stop_agent, and the agent, plane and WORK gone
#                                at exit

log() { printf '[%s %(%H:%M:%S)T] %s\n' "$BENCH_TAG" -1 "$*" >&2; }
die() { log "error: $*"; exit 1; }

bench_build() {
  log "building in $BUILD"
  if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPLOVA_BUILD_BENCH=ON -DPLOVA_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$BUILD" -j2 --target "$@" | tail -1
}

STARTED_CLUSTER=0
bench_plane() {
  if "$ROOT/scripts/cluster.sh" status 2>/dev/null; then
    log "using the control plane at $PLOVA_CLUSTER_DIR"
  else
    log "starting a control plane at $PLOVA_CLUSTER_DIR"
    STARTED_CLUSTER=1
    "$ROOT/scripts/cluster.sh" up
  fi
  eval "$("$ROOT/scripts/cluster.sh" env)"
  # shellcheck disable=SC1091
  source "$PLOVA_CLUSTER_DIR/env"   # ADMIN_TOKEN, NODE_TOKEN
  API=$PLOVA_API_SERVER
  CA=$PLOVA_CA_FILE
}

bench_plane_stop() {
  [[ $STARTED_CLUSTER == 1 ]] || return 0
  log "stopping the control plane this run started"
  "$ROOT/scripts/cluster.sh" down || true
}

# For a script that starts one agent (its pid in AGENT_PID): stop_agent,
# and at exit the agent and the plane stopped and WORK removed (kept when
# the script failed, or with BENCH_KEEP).
bench_agent_cleanup_on_exit() {
  AGENT_PID=
  trap bench_agent_cleanup EXIT
}
stop_agent() {
  [[ -n $AGENT_PID ]] || return 0
  kill "$AGENT_PID" 2>/dev/null || true
  wait "$AGENT_PID" 2>/dev/null || true
  AGENT_PID=
}
bench_agent_cleanup() {
  local rc=$?
  stop_agent
  bench_plane_stop
  if [[ $rc == 0 && -z ${BENCH_KEEP:-} ]]; then rm -rf "$WORK"; else log "kept $WORK for inspection"; fi
}

admin() { # METHOD PATH [curl args]
  local m=$1 p=$2; shift 2
  curl -sS --max-time 900 --cacert "$CA" -H "Authorization: Bearer $ADMIN_TOKEN" \
    -H 'Content-Type: application/json' -X "$m" "$@" "$API$p"
}

lease_count() { admin GET "/apis/$GROUP/v1/leases" | jq '.items | length'; }

delete_all_leases() {
  local n
  # The server can give up a collection delete part-way (one of 10,000
  # Leases has stopped with 2,611 left here); ask again until none is left.
  for _ in $(seq 20); do
    admin DELETE "/apis/$GROUP/v1/leases" -o /dev/null || true
    n=$(lease_count)
    [[ $n == 0 ]] && return 0
    log "$n Leases left after a collection delete; deleting again"
  done
  die "Leases still listed after deleting them all ($n)"
}

one_range() { # NAME NET GATEWAY
  log "resetting Ranges and Leases; one Range $2"
  admin DELETE "/apis/$GROUP/v1/ranges" -o /dev/null
  delete_all_leases
  admin POST "/apis/$GROUP/v1/ranges" -o /dev/null -f --data \
    "{\"apiVersion\":\"$GROUP/v1\",\"kind\":\"Range\",\"metadata\":{\"name\":\"$1\"},\"spec\":{\"type\":\"IPv4\",\"network\":\"$2\",\"gateway\":\"$3\"}}"
}

# Lease i (0-based) of the seeded population: 198.18.0.2 upwards, the
# addresses first fit hands out first, so every ADD searches past them.
seed_addr() { local a=$(($1 + 2)); echo "198.$((18 + a / 65536)).$((a / 256 % 256)).$((a % 256))"; }

seed() { # FROM TO: in batches of 5,000 over 32 connections
  local from=$1 to=$2 i ip cfg=$WORK/seed.K start end codes
  for ((start = from; start < to; start += 5000)); do
    end=$((start + 5000 < to ? start + 5000 : to))
    log "creating Leases $start..$((end - 1))"
    : >"$cfg"
    for ((i = start; i < end; i++)); do
      ip=$(seed_addr "$i")
      ((i > start)) && echo next >>"$cfg"
      printf 'cacert = "%s"\nheader = "Authorization: Bearer %s"\nheader = "Content-Type: application/json"\noutput = /dev/null\nwrite-out = "%%{http_code}\\n"\nurl = "%s/apis/%s/v1/leases"\ndata = "{\\"apiVersion\\":\\"%s/v1\\",\\"kind\\":\\"Lease\\",\\"metadata\\":{\\"name\\":\\"%s\\"},\\"spec\\":{\\"ip\\":\\"%s\\",\\"for\\":\\"seed-%d\\",\\"agent\\":\\"cni/plova-ipam/seed\\",\\"lastAssigned\\":\\"2024-01-01T00:00:00Z\\"}}"\n' \
        "$CA" "$ADMIN_TOKEN" "$API" "$GROUP" "$GROUP" "${ip//./-}" "$ip" "$i" >>"$cfg"
    done
    codes=$(curl -sS --no-progress-meter --parallel --parallel-max 32 -K "$cfg" | sort | uniq -c)
    grep -qv ' 201$' <<<"$codes" && die "seeding Leases: $codes"
  done
  return 0
}

api_counters() { # RESOURCES KEY
  admin GET /metrics | awk -v res="$1" -v key="$2" '/^apiserver_request_total\{/ {
      if (!match($0, "resource=\"(" res ")\"")) next
      match($0, /verb="[A-Z]+"/); v = substr($0, RSTART + 6, RLENGTH - 7)
      if (!match($0, key "=\"[^\"]*\"")) next
      k = substr($0, RSTART + length(key) + 2, RLENGTH - length(key) - 3)
      n[v " " k] += $NF } END { for (x in n) print x, n[x] }'
}

machine_record() {
  echo "cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)"
  echo "cores=$(nproc)"
  echo "kernel=$(uname -sr)"
  echo "date=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "commit=$(git -C "$ROOT" rev-parse HEAD)"
  echo "commit_subject=$(git -C "$ROOT" log -1 --format=%s)"
  echo "dirty=$(git -C "$ROOT" status --porcelain -- cmd lib apis cli utils version | wc -l)"
  echo "load_start=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "cluster=$PLOVA_CLUSTER_DIR"
}

host_local_conf() { # FILE
  mkdir -p "$WORK/host-local"
  cat >"$1" <<EOF
{"cniVersion":"1.0.0","name":"plova-bench","type":"bridge",
 "ipam":{"type":"host-local","dataDir":"$WORK/host-local","ranges":[[{"subnet":"$NET","gateway":"$GATEWAY"}]]}}
EOF
}
