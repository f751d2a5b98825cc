#!/usr/bin/env python3
"""Turns the raw figures bench/run.sh collected into RESULTS.md (stdout)."""

import re
import json
import math
import os
import sys

DATA = sys.argv[1]


def path(name):
    return os.path.join(DATA, name)


def exists(name):
    return os.path.exists(path(name))


def lines(name):
    with open(path(name)) as f:
        return [l.split() for l in f if l.strip()]


def pct(values, p):
    """Linear interpolation between closest ranks."""
    v = sorted(values)
    if not v:
        return float("nan")
    k = (len(v) - 1) * p / 100.0
    lo, hi = math.floor(k), math.ceil(k)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def stats(values):
    return {"p50": pct(values, 50), "p95": pct(values, 95), "min": min(values) if values else float("nan"),
            "max": max(values) if values else float("nan"), "n": len(values)}


def ms(x):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "n/a"
    if x < 0:  # a difference of figures from separate runs can come out below zero
        return "-" + ms(-x)
    if x >= 100:
        return f"{x:.0f}"
    if x >= 10:
        return f"{x:.1f}"
    if x >= 1:
        return f"{x:.2f}"
    return f"{x:.3f}"


def runner(name):
    """Runner output: per call (wall ms, rss KiB, exit code, CPU ms) and the total ms."""
    calls, total = [], None
    if not exists(name):
        return calls, total
    for f in lines(name):
        if f[0] == "total":
            total = int(f[1]) / 1000.0
        else:
            cpu = int(f[4]) / 1000.0 if len(f) > 4 else float("nan")
            calls.append((int(f[1]) / 1000.0, int(f[2]), int(f[3]), cpu))
    return calls, total


machine = dict(l.rstrip("\n").split("=", 1) for l in open(path("machine")) if "=" in l)
levels = sorted(int(f[4:]) for f in os.listdir(DATA) if f.startswith("add_"))
contention = sorted(int(f[5:]) for f in os.listdir(DATA) if f.startswith("cont_") and f[5:].isdigit())
out = []
P = out.append
targets = []  # (what, limit, measured, met)


def target(what, limit, measured, met):
    targets.append((what, limit, measured, met))


# ---------------------------------------------------------------- findFreeIP

bench = json.load(open(path("free_ip.json")))
unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
runs = {}
cpus = {}
errors = {}
leases_of = {}
for b in bench["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name = b.get("run_name", b["name"])
    if b.get("error_occurred"):
        errors[name] = b.get("error_message", "error")
        continue
    runs.setdefault(name, []).append(b["real_time"] * unit[b["time_unit"]])
    cpus.setdefault(name, []).append(b["cpu_time"] * unit[b["time_unit"]])
    leases_of[name] = int(b.get("leases", 0))

real = {int(k.split("/")[1]): stats(v) for k, v in runs.items() if k.startswith("BM_FindFreeIP/")}
real_cpu = {int(k.split("/")[1]): stats(v) for k, v in cpus.items() if k.startswith("BM_FindFreeIP/")}
lit = {int(k.split("/")[1]): stats(v) for k, v in runs.items() if k.startswith("BM_LiteralSearch/")}
size = {int(k.split("/")[1]): leases_of[k] for k in leases_of}

# Growth of the literal search: least squares of log(time) on log(Leases).
fit_k = fit_a = extrap = quad = None
if len(lit) >= 2:
    xs = [math.log(size[p]) for p in lit]
    ys = [math.log(lit[p]["p50"]) for p in lit]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    fit_k = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
    fit_a = my - fit_k * mx
    extrap = math.exp(fit_a + fit_k * math.log(65535))
    biggest = min(lit)  # smallest prefix = most Leases
    quad = lit[biggest]["p50"] * (65535 / size[biggest]) ** 2

# ---------------------------------------------------------------- process start

start = {}
for prog in ("empty", "empty_with_libs", "version"):
    name = "start_" + ("version" if prog == "version" else prog)
    calls, _ = runner(name)
    start[prog] = stats([c[0] for c in calls if c[2] == 0])
    start[prog]["cpu"] = stats([c[3] for c in calls if c[2] == 0])
libcount = open(path("start_libcount")).read().strip() if exists("start_libcount") else "?"

strace = {}
for level in levels:
    if not exists(f"strace_{level}"):
        continue
    rows = [list(map(float, f[1:])) for f in lines(f"strace_{level}")]
    strace[level] = {
        "kubeconfig": stats([r[0] / 1000 for r in rows if r[0] >= 0]),
        "connect": stats([r[1] / 1000 for r in rows]),
        "after": stats([(r[2] - r[1]) / 1000 for r in rows]),
        "exit": stats([r[2] / 1000 for r in rows]),
    }

# ---------------------------------------------------------------- CNI calls

cni = {}
for level in levels:
    for cmd in ("add", "check", "del"):
        calls, _ = runner(f"{cmd}_{level}")
        ok = [c for c in calls if c[2] == 0]
        cni[(cmd, level)] = {"t": stats([c[0] for c in ok]), "rss": stats([c[1] / 1024 for c in ok]),
                             "cpu": stats([c[3] for c in ok]),
                             "failed": len(calls) - len(ok), "calls": len(calls)}
hl = {}
for cmd in ("add", "del"):
    calls, _ = runner(f"hostlocal_{cmd}")
    ok = [c for c in calls if c[2] == 0]
    hl[cmd] = {"t": stats([c[0] for c in ok]), "rss": stats([c[1] / 1024 for c in ok]),
               "cpu": stats([c[3] for c in ok]),
               "failed": len(calls) - len(ok)}

# ---------------------------------------------------------------- server by curl

REQS = ["discovery", "list Ranges", "list Leases", "create Lease"]
server = {}
for level in levels:
    for enc in ("gzip", "plain"):
        name = f"server_{enc}_{level}"
        if not exists(name):
            continue
        per = [[] for _ in REQS]
        seq, tls, size_dl, bad = [], [], [], 0
        for f in lines(name):
            if len(f) < 6 * len(REQS):
                bad += 1
                continue
            t = [f[i * 6:(i + 1) * 6] for i in range(len(REQS) + 1)]
            codes = [x[0] for x in t[:len(REQS)]]
            if codes != ["200", "200", "200", "201"]:
                bad += 1
                continue
            own = [(float(x[4]) - float(x[3])) * 1000 for x in t[:len(REQS)]]
            for i, v in enumerate(own):
                per[i].append(v)
            seq.append(sum(own))
            tls.append(float(t[0][2]) * 1000)
            size_dl.append(int(t[2][5]))
        server[(enc, level)] = {"per": [stats(p) for p in per], "seq": stats(seq), "tls": stats(tls),
                                "bytes": stats(size_dl), "bad": bad}


def server_seq(level):
    """The faster encoding's sequence p50: the server's own time for an ADD's requests."""
    c = [server[(e, level)]["seq"]["p50"] for e in ("gzip", "plain") if (e, level) in server]
    c = [x for x in c if not math.isnan(x)]
    return min(c) if c else float("nan")


# ---------------------------------------------------------------- ADD steps

PHASES = [
    ("config_load", "kubeconfig loading"),
    ("client_create", "client creation"),
    ("netconf_load", "network configuration decoding (`load`)"),
    ("connect_tls_discovery", "connection + TLS + discovery (first request)"),
    ("list_ranges", "list Ranges + validation"),
    ("list_leases_decode", "list Leases + decoding (`currentLeases`)"),
    ("find_existing_lease", "`findExistingLease`"),
    ("find_free_ip", "`findFreeIP`"),
    ("create_lease", "create the Lease"),
]
SPLIT = [
    ("split_connect_tls_version", "new connection + TLS + GET /version"),
    ("split_version_warm", "GET /version, warm connection"),
    ("split_list_leases_http", "Lease list: HTTP request alone (warm)"),
    ("split_json_parse", "Lease list: JSON parse"),
    ("split_typed_decode", "Lease list: typed decode (`LeaseList::fromJson`)"),
    ("run_add_warm", "`runAdd`, one whole attempt on a warm client"),
]
phases = {}
for level in levels:
    if not exists(f"phases_{level}"):
        continue
    acc, cpu = {}, {}
    for f in lines(f"phases_{level}"):
        acc.setdefault(f[0], []).append(float(f[2]) / (1 if f[0] == "list_bytes" else 1000))
        if len(f) > 3:
            cpu.setdefault(f[0], []).append(float(f[3]) / 1000)
    phases[level] = {k: stats(v) for k, v in acc.items()}
    for k, v in cpu.items():
        phases[level][k]["cpu"] = stats(v)

# ---------------------------------------------------------------- contention

cont = {}
for p in contention:
    calls, total = runner(f"cont_{p}")
    before = {(f[0], f[1]): int(float(f[2])) for f in lines(f"metrics_before_{p}")} if exists(f"metrics_before_{p}") else {}
    after = {(f[0], f[1]): int(float(f[2])) for f in lines(f"metrics_after_{p}")} if exists(f"metrics_after_{p}") else {}
    delta = {k: after.get(k, 0) - before.get(k, 0) for k in set(before) | set(after)}
    leases = lines(f"cont_leases_{p}") if exists(f"cont_leases_{p}") else []
    ips = [l[1] for l in leases]
    owners = [l[2] for l in leases if len(l) > 2]
    dup_ips = len(ips) - len(set(ips))
    mine = [o for o in owners if o.startswith(f"k{p}-")]
    dup_owner = len(mine) - len(set(mine))
    logged = int(open(path(f"cont_logged_{p}")).read().strip() or 0) if exists(f"cont_logged_{p}") else 0
    logged_attempts = int(open(path(f"cont_logged_attempts_{p}")).read().strip() or 0) if exists(f"cont_logged_attempts_{p}") else 0
    ok = [c for c in calls if c[2] == 0]
    lists = delta.get(("LIST", "200"), 0)
    cont[p] = {"t": stats([c[0] for c in ok]), "total": total, "failed": len(calls) - len(ok),
               "created": delta.get(("POST", "201"), 0), "exists": delta.get(("POST", "409"), 0),
               "posts": sum(v for (verb, _), v in delta.items() if verb == "POST"),
               "lists": lists, "leases": len(leases), "dup_ips": dup_ips, "dup_owner": dup_owner,
               "owners": len(set(mine)), "logged": logged, "logged_attempts": logged_attempts,
               "rss": stats([c[1] / 1024 for c in ok])}

# ---------------------------------------------------------------- targets

lo, hi = (levels[0], levels[-1]) if levels else (None, None)
if 0 in levels:
    share = cni[("add", 0)]["t"]["p50"] - server_seq(0)
    target("client share of ADD at 0 Leases (ADD p50 − server time p50)", "≤ 3 ms",
           f"{ms(share)} ms ({ms(cni[('add', 0)]['t']['p50'])} − {ms(server_seq(0))})", share <= 3)
    r = cni[("add", 0)]["t"]["p50"] / hl["add"]["t"]["p50"]
    target("ADD p50 at 0 Leases / host-local ADD p50", "≤ 1.5",
           f"{r:.2f} ({ms(cni[('add', 0)]['t']['p50'])} ms / {ms(hl['add']['t']['p50'])} ms)", r <= 1.5)
if 10000 in levels:
    r = cni[("add", 10000)]["t"]["p50"] / server_seq(10000)
    target("ADD p50 at 10,000 Leases / server's own time for the same requests", "≤ 1.15",
           f"{r:.2f} ({ms(cni[('add', 10000)]['t']['p50'])} ms / {ms(server_seq(10000))} ms)", r <= 1.15)
    peak = cni[("add", 10000)]["rss"]["max"]
    target("peak RSS of ADD at 10,000 Leases (largest of the calls)", "≤ 40 MiB",
           f"{peak:.1f} MiB (p50 {cni[('add', 10000)]['rss']['p50']:.1f})", peak <= 40)
else:
    for what, limit in (("ADD p50 at 10,000 Leases / server's own time for the same requests", "≤ 1.15"),
                        ("peak RSS of ADD at 10,000 Leases (largest of the calls)", "≤ 40 MiB")):
        targets.append((what, limit, "not measured: 10,000 Leases was not among the levels of this run", None))
if 16 in real:
    t16 = real[16]["p50"]
    target("`findFreeIP` at 65,535 Leases (wall p50)", "≤ 5 ms",
           f"{ms(t16)} ms (CPU p50 {ms(real_cpu[16]['p50'])} ms)", t16 <= 5)
    if extrap:
        r = extrap / t16
        target("extrapolated literal search / `findFreeIP`, at 65,535 Leases", "≥ 1,000",
               f"{r:,.0f} (extrapolated {extrap / 1000:,.0f} s / {ms(t16)} ms)", r >= 1000)
if 0 in strace:
    t = strace[0]["connect"]["p50"]
    target("process start to first request (execve → connect(), ADD at 0 Leases, under strace)", "≤ 5 ms",
           f"{ms(t)} ms", t <= 5)

# ---------------------------------------------------------------- write

P("# plova-ipam benchmarks")
P("")
P("Written by `bench/run.sh`; every figure comes from this one run. Times in milliseconds "
  "unless marked; p50/p95 over n runs (linear interpolation between ranks).")
P("")
P("| | |")
P("|---|---|")
P(f"| machine | {machine.get('cpu')}, {machine.get('cores')} cores, {machine.get('kernel')} |")
P(f"| date (UTC) | {machine.get('date')} |")
dirty = machine.get("dirty", "0")
P(f"| commit | `{machine.get('commit')}` {machine.get('commit_subject')}"
  + (f" (plus {dirty} uncommitted changes under the plugin's folders)" if dirty not in ("", "0") else "") + " |")
P(f"| load average (1, 5, 15 min) | start {machine.get('load_start')}, end {machine.get('load_end')} |")
P(f"| calls per figure | {machine.get('calls')} |")
P(f"| existing Lease counts measured | {', '.join(f'{l:,}' for l in levels)} |")
P("")
P("The machine is shared: a load average above the core count means other work competed for the "
  "CPU during the run, and the figures are noisier and slower than on a quiet machine.")
P("")
# Paired figures: per line, the plugin's wall us, CPU us, RSS KiB, exit, then the other's.
def pairs(name):
    if not exists(name):
        return []
    return [tuple(int(x) for x in f) for f in lines(name) if len(f) == 8]


def paired(name):
    ps = [p for p in pairs(name) if p[3] == 0 and p[7] == 0]
    if not ps:
        return None
    return {"n": len(ps), "all": len(pairs(name)),
            "wall": pct([p[0] / p[4] for p in ps], 50),
            "cpu": pct([p[1] / p[5] for p in ps if p[5] > 0], 50),
            "mine": pct([p[0] / 1000 for p in ps], 50), "other": pct([p[4] / 1000 for p in ps], 50),
            "mine_cpu": pct([p[1] / 1000 for p in ps], 50), "other_cpu": pct([p[5] / 1000 for p in ps], 50),
            "rss": max(p[2] for p in ps) / 1024}


def paired_table(who, rows, rss=True):
    """A table of paired figures: (what, other, paired(...) or None) per row."""
    short = who.split()[0]  # "plugin", "lean"
    cols = ["pairs ok / run", f"{short} p50", "other p50", "wall ratio (median)", f"{short} CPU p50",
            "other CPU p50", "CPU ratio (median)"] + ([f"{short} peak RSS (MiB)"] if rss else [])
    P("| " + " | ".join([who, "other"] + cols) + " |")
    P("|" + "---|" * (len(cols) + 2))
    for what, other, r in rows:
        if r is None:
            P(f"| {what} | {other} | not run |" + " |" * (len(cols) - 1))
            continue
        cells = [f"{r['n']} / {r['all']}", ms(r["mine"]), ms(r["other"]), f"**{r['wall']:.2f}**",
                 ms(r["mine_cpu"]), ms(r["other_cpu"]), f"{r['cpu']:.2f}"]
        if rss:
            cells.append(f"{r['rss']:.1f}")
        P("| " + " | ".join([what, other] + cells) + " |")
    P("")


pair_rows = []
for name, what, other, limit in (("pair_add", "ADD at 0 Leases", "host-local ADD", 1.25),
                                 ("pair_del", "DEL at 0 Leases", "host-local DEL", 1.25),
                                 ("pair_version", "VERSION", "host-local VERSION", 1.1),
                                 ("pair_curl_10000", "ADD at 10,000 Leases", "curl, same requests, one connection", 1.15)):
    r = paired(name)
    pair_rows.append((what, other, r))
    if r is None:
        target(f"{what} / {other} (median of pair ratios)", f"≤ {limit}", "not measured", None)
        continue
    target(f"{what} / {other} (median of {r['n']} pair ratios, order alternating)", f"≤ {limit}",
           f"{r['wall']:.2f} (CPU ratio {r['cpu']:.2f})", r["wall"] <= limit)
    if name == "pair_curl_10000":
        target("peak RSS of ADD at 10,000 Leases (paired calls)", "≤ 25 MiB", f"{r['rss']:.1f} MiB",
               r["rss"] <= 25)
shared_objects = None
if exists("plugin_ldd"):
    shared_objects = [f[0] for f in lines("plugin_ldd")]
ld_stats = open(path("plugin_ld_stats")).read() if exists("plugin_ld_stats") else ""

P("## Targets")
P("")
P("| target | limit | measured | verdict |")
P("|---|---|---|---|")
for what, limit, measured, met in targets:
    verdict = "not measured" if met is None else ("met" if met else "**NOT MET**")
    P(f"| {what} | {limit} | {measured} | {verdict} |")
P("")

P("## Paired against host-local and curl")
P("")
P("One call of the plugin beside one of the other program, the order alternating pair by pair; "
  "the figure is the median of the pairs' ratios, wall and CPU (user + system).")
P("")
paired_table("plugin", pair_rows)
lean_rows = [(f"{c} at 0 Leases", f"host-local {c}", paired(f"lean_{c.lower()}")) for c in ("ADD", "DEL")]
lean_rows = [row for row in lean_rows if row[2]]
if lean_rows:
    P("The floor under the plugin's start-up: `bench/lean_client.cpp` runs the plugin's own ADD and DEL "
      "handlers, client and transport in a fresh process, without the command-line framework, "
      "configuration layering, logging set-up or dispatcher, beside host-local in the same way. "
      "It still starts a process, reads the kubeconfig, makes the TLS handshake and the four "
      "requests; what the plugin takes beyond it is the framework's share of a call.")
    P("")
    paired_table("lean client", lean_rows, rss=False)
if shared_objects is not None:
    P(f"Shared objects the plugin loads (`ldd`): {len(shared_objects)}: "
      + ", ".join(f"`{s}`" for s in shared_objects) + ".")
    P("")
if ld_stats:
    P("The loader's statistics for one VERSION call (`LD_DEBUG=statistics`):")
    P("")
    P("```")
    # The loader's lines start "<pid>:"; the program's own output is left out.
    for l in ld_stats.splitlines():
        m = re.match(r"\s*\d+:(.*)", l)
        if m:
            P(m.group(1).strip())
    P("```")
    P("")

P("## ADD, CHECK and DEL through the binary")
P("")
P("One process per call, run as a container runtime runs it (CNI environment, configuration on "
  "standard input, the node identity's kubeconfig); one Range, 198.18.0.0/16, whose lowest "
  "addresses the existing Leases hold, so each ADD's first-fit search passes over all of them. "
  "Peak RSS from `wait4`'s rusage.")
P("")
P("| existing Leases | command | p50 | p95 | min | max | CPU p50 (user+sys) | peak RSS p50 / max (MiB) | ok / calls |")
P("|---|---|---|---|---|---|---|---|---|")
for level in levels:
    for cmd in ("add", "check", "del"):
        c = cni[(cmd, level)]
        t = c["t"]
        P(f"| {level:,} | {cmd.upper()} | {ms(t['p50'])} | {ms(t['p95'])} | {ms(t['min'])} | {ms(t['max'])} "
          f"| {ms(c['cpu']['p50'])} | {c['rss']['p50']:.1f} / {c['rss']['max']:.1f} | {c['calls'] - c['failed']} / {c['calls']} |")
P("")
P("Debian's host-local (files in its own data directory, same /16), for comparison:")
P("")
P("| command | p50 | p95 | min | max | CPU p50 | peak RSS p50 (MiB) | failed |")
P("|---|---|---|---|---|---|---|---|")
for cmd in ("add", "del"):
    t = hl[cmd]["t"]
    P(f"| {cmd.upper()} | {ms(t['p50'])} | {ms(t['p95'])} | {ms(t['min'])} | {ms(t['max'])} "
      f"| {ms(hl[cmd]['cpu']['p50'])} | {hl[cmd]['rss']['p50']:.1f} | {hl[cmd]['failed']} |")
P("")

P("## The server's own time (curl, one connection)")
P("")
P("The requests of one ADD — discovery, list Ranges, list Leases, create the Lease — sent by "
  "`curl` in one invocation over one connection with the node identity, each timed from request "
  "start to the last byte (`time_total − time_pretransfer`, so connection and TLS set-up are "
  "left out). Without compression, as the plugin asks by default, and with gzip, as it asks "
  "when compression is turned on. The \"server time\" used by the targets is the faster of the "
  "two sequence p50s.")
P("")
P("| existing Leases | encoding | discovery | list Ranges | list Leases | create | sequence p50 | sequence p95 | TLS handshake p50 | list size (bytes) |")
P("|---|---|---|---|---|---|---|---|---|---|")
for level in levels:
    for enc in ("gzip", "plain"):
        s = server.get((enc, level))
        if not s:
            continue
        per = " | ".join(f"{ms(x['p50'])} / {ms(x['p95'])}" for x in s["per"])
        P(f"| {level:,} | {enc} | {per} | {ms(s['seq']['p50'])} | {ms(s['seq']['p95'])} | "
          f"{ms(s['tls']['p50'])} | {s['bytes']['p50']:,.0f} |")
P("")
P("(per request: p50 / p95; n = the number of curl invocations per row, "
  + ", ".join(f"{server[k]['seq']['n']}" for k in sorted(server)) + ".)")
P("")
P("Client's own share of an ADD = ADD wall time p50 − server time p50 for the same requests:")
P("")
P("| existing Leases | ADD p50 | server time p50 | client share | client share / ADD | ADD process CPU p50 |")
P("|---|---|---|---|---|---|")
for level in levels:
    a = cni[("add", level)]["t"]["p50"]
    s = server_seq(level)
    P(f"| {level:,} | {ms(a)} | {ms(s)} | {ms(a - s)} | {(a - s) / a * 100:.0f} % | {ms(cni[('add', level)]['cpu']['p50'])} |")
P("")
P("The process's own CPU time (user + system, from `wait4`) is the part of the client share that "
  "does not depend on how busy the machine is; the remainder of the client share is the TLS "
  "handshake's round trips and waiting for a CPU.")
P("")

P("## Where the time of one ADD goes")
P("")
P("Process start, from `strace -f -ttt --seccomp-bpf -e trace=execve,openat,connect,exit_group` "
  "around the real binary (only those calls stop the process): execve, the kubeconfig opened, "
  "the first `connect()` to the API port, `exit_group`. strace itself adds a little to each "
  "traced call.")
P("")
P("| existing Leases | execve → kubeconfig opened | execve → first connect (first request) | first connect → exit | execve → exit | n |")
P("|---|---|---|---|---|---|")
for level in levels:
    s = strace.get(level)
    if not s:
        continue
    P(f"| {level:,} | {ms(s['kubeconfig']['p50'])} / {ms(s['kubeconfig']['p95'])} | {ms(s['connect']['p50'])} / {ms(s['connect']['p95'])} "
      f"| {ms(s['after']['p50'])} / {ms(s['after']['p95'])} | {ms(s['exit']['p50'])} / {ms(s['exit']['p95'])} | {s['connect']['n']} |")
P("")
P("(p50 / p95.) Start-up without the network, wall time of whole processes:")
P("")
P("| program | p50 | p95 | CPU p50 | n |")
P("|---|---|---|---|---|")
for key, label in (("empty", "empty `main`, no libraries beyond libc/libstdc++ (exec floor)"),
                   ("empty_with_libs", f"empty `main` linked against the plugin's {libcount} other shared libraries"),
                   ("version", "`plova-ipam` VERSION (start-up, framework, kubeconfig, client; no request)")):
    st = start[key]
    P(f"| {label} | {ms(st['p50'])} | {ms(st['p95'])} | {ms(st['cpu']['p50'])} | {st['n']} |")
P("")
if libcount == "0":
    P("The plugin loads no shared library beyond glibc, so the two empty programs are the same "
      "program: the difference between their figures "
      f"({ms(start['empty_with_libs']['p50'] - start['empty']['p50'])} ms) is this run's noise. "
      "What VERSION takes over the exec floor is the plugin's static initialisation, the "
      "framework, configuration and client set-up, and exit.")
else:
    P("Loading the shared libraries costs about "
      f"{ms(start['empty_with_libs']['p50'] - start['empty']['p50'])} ms over the exec floor; "
      "the rest of VERSION is the plugin's static initialisation, the framework, configuration "
      "and client set-up, and exit.")
P("")
P("In process (`bench_add_phases`): the steps of one ADD attempt as the plugin takes them, with "
  "the plugin's own library calls, each on a fresh client and connection as in a new process. "
  "Wall p50 / p95, and in brackets the process's CPU p50 for the step (the client's own work).")
P("")
hdr = " | ".join(f"{l:,} Leases" for l in levels if l in phases)
P(f"| step | {hdr} |")
P("|---|" + "---|" * len(phases))
for key, label in PHASES + SPLIT:
    cells = []
    for level in levels:
        if level not in phases:
            continue
        s = phases[level].get(key)
        cpu = f" ({ms(s['cpu']['p50'])})" if s and "cpu" in s else ""
        cells.append(f"{ms(s['p50'])} / {ms(s['p95'])}{cpu}" if s else "n/a")
    P(f"| {label} | " + " | ".join(cells) + " |")
cells = []
for level in levels:
    if level in phases:
        tot = sum(phases[level][k]["p50"] for k, _ in PHASES if k in phases[level])
        cells.append(f"{ms(tot)}")
P("| sum of the step p50s (first block) | " + " | ".join(cells) + " |")
cells = []
for level in levels:
    if level in phases and "list_bytes" in phases[level]:
        cells.append(f"{phases[level]['list_bytes']['p50']:,.0f}")
P("| Lease list size (bytes, uncompressed) | " + " | ".join(cells) + " |")
P("")
P(f"n = {', '.join(str(phases[l]['config_load']['n']) for l in levels if l in phases)} runs per level.")
P("")

# The breakdown of one ADD at each level, largest first.
P("### The largest costs")
P("")
P("Wall p50 of each part of one ADD, largest first. The process start comes from strace, the "
  "steps from the in-process runs and the server's share from curl, all in separate runs, so "
  "they need not add up to the ADD exactly.")
P("")
for level in levels:
    if level not in phases or level not in strace:
        continue
    add = cni[("add", level)]["t"]["p50"]
    ph = phases[level]
    parts = [("process start to first request (execve → connect)", strace[level]["connect"]["p50"], None)]
    for key, label in PHASES[3:]:
        if key in ph:
            parts.append((label, ph[key]["p50"], ph[key].get("cpu", {}).get("p50")))
    explained = sum(v for _, v, _ in parts)
    parts.sort(key=lambda p: -p[1])
    P(f"At {level:,} Leases (ADD p50 {ms(add)} ms through the binary; these parts add up to {ms(explained)} ms):")
    P("")
    for label, v, cpu in parts[:5]:
        extra = f"; client CPU {ms(cpu)} ms" if cpu is not None else ""
        if label.startswith("list Leases") and ("gzip", level) in server:
            extra += (f"; the server alone takes {ms(min(server[(e, level)]['per'][2]['p50'] for e in ('gzip', 'plain') if (e, level) in server))} ms for this list")
        P(f"- {label}: {ms(v)} ms ({v / add * 100:.0f} % of the ADD{extra})")
    P("")

if contention:
    P("## Contention")
    P("")
    P("N processes started together, each ADD for its own container, one Range, no Leases at the "
      "start. Attempts and AlreadyExists refusals come from the API server's request counters "
      "(`apiserver_request_total`, before and after): every attempt lists the Leases once, every "
      "refused create is a 409. The plugin writes no record for a failed attempt at any level "
      "(its own logger is fixed at info, and the framework logger at trace logged "
      + ", ".join(f"{cont[p]['logged']}" for p in contention)
      + " lines naming AlreadyExists), so the counts cannot come from its logs.")
    P("")
    P("| processes | all done | ADD p50 / p95 | max ADD | attempts (Lease lists) | attempts per ADD | creates refused (AlreadyExists) | creates | failed | Leases | duplicate addresses | containers with two Leases | peak RSS max (MiB) |")
    P("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for p in contention:
        c = cont[p]
        P(f"| {p} | {ms(c['total'])} | {ms(c['t']['p50'])} / {ms(c['t']['p95'])} | {ms(c['t']['max'])} | {c['lists']} "
          f"| {c['lists'] / p:.2f} | {c['exists']} | {c['created']} | {c['failed']} | {c['leases']} "
          f"| {c['dup_ips']} | {c['dup_owner']} | {c['rss']['max']:.1f} |")
    P("")
    ok = all(c["dup_ips"] == 0 and c["leases"] == p and c["owners"] == p and c["failed"] == 0
             for p, c in cont.items())
    P("Check: " + ("every run ended with exactly one Lease per container and no address held twice."
                   if ok else "**a run ended with a missing Lease, a duplicate address or a failed ADD** (see the table)."))
    P("")

P("## findFreeIP")
P("")
P("`findFreeIP` over one Range whose every address is leased but the last allocatable one "
  "(the Leases listed in name order, as the API server lists them), beside the literal search "
  "kept in `bench/free_ip_bench.cpp`: each candidate in order compared with every Lease, the "
  "Lease's address parsed again for each comparison. Both are checked to return the same "
  "address before timing. Google Benchmark, 5 repetitions.")
P("")
P("| network | Leases | `findFreeIP` p50 | min–max | CPU p50 | literal search p50 | min–max | literal / `findFreeIP` |")
P("|---|---|---|---|---|---|---|---|")
def ratio(l, r):
    return f"{l['p50'] / r['p50']:,.0f}" if (r and l) else "—"


for p in sorted(set(real) | set(lit), reverse=True):
    r, l = real.get(p), lit.get(p)
    P(f"| /{p} | {size.get(p, 0):,} | {ms(r['p50']) + ' ms' if r else '—'} | {(ms(r['min']) + '–' + ms(r['max'])) if r else '—'} "
      f"| {ms(real_cpu[p]['p50']) + ' ms' if r else '—'} "
      f"| {ms(l['p50']) + ' ms' if l else '—'} | {(ms(l['min']) + '–' + ms(l['max'])) if l else '—'} "
      f"| {ratio(l, r)} |")
if fit_k is not None and 16 in real:
    P(f"| /16 | 65,535 | {ms(real[16]['p50'])} ms | | | **extrapolated: {extrap / 1000:,.0f} s** | | "
      f"**{extrap / real[16]['p50']:,.0f}** (extrapolated) |")
P("")
if fit_k is not None:
    P(f"The literal search's measured growth: time ∝ Leases^{fit_k:.2f} (least squares over "
      f"{len(lit)} sizes). **Extrapolation, not a measurement:** at 65,535 Leases that gives "
      f"{extrap / 1000:,.0f} s; a pure square law from the largest measured size gives "
      f"{quad / 1000:,.0f} s.")
for name, msg in errors.items():
    P(f"- {name}: **{msg}**")
P("")

if exists("node_pods"):
    runs = {f[0]: (float(f[1]), int(f[2])) for f in lines("node_pods")}
    P("## Pods on a node")
    P("")
    P("A Deployment on the node of `scripts/node.sh` (kubelet, containerd and runc, Debian's bridge "
      "plugin), from its creation to every pod Running; the same network configuration with "
      "plova-ipam, then with Debian's `host-local` as its IPAM. One run each.")
    P("")
    P("| IPAM | pods | seconds | pods per second |")
    P("|---|---|---|---|")
    for name in ("plova-ipam", "host-local"):
        if name in runs:
            secs, pods = runs[name]
            P(f"| {name} | {pods} | {secs:.1f} | {pods / secs:.2f} |")
    if "plova-ipam" in runs and "host-local" in runs:
        (a, na), (b, nb) = runs["plova-ipam"], runs["host-local"]
        P("")
        P(f"plova-ipam / host-local, pods per second: **{(na / a) / (nb / b):.2f}**")
    P("")

print("\n".join(out))
