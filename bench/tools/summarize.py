#!/usr/bin/python3
"""Turns bench/run's raw results (workload, metric, path, repetition, value) into
the markdown table and the data file of the ratio plot."""
import os
import statistics
import sys
from collections import defaultdict

PATHS = ["direct", "corvane-ws", "corvane-wss", "ssh"]
WAN_MS = os.environ.get("BENCH_WAN_MS", "10")
MANY = (os.environ.get("BENCH_MANY_SESSIONS", "200"), os.environ.get("BENCH_MANY_MIB", "8"))


def cpu_rows(workload, unit):
    """The CPU per unit of work of the relay and the front, under a row of throughput."""
    return [(workload, f"relay_cpu_us_per_{unit}", f"  CPU µs/{unit} of the agent / ssh client", False, None),
            (workload, f"front_cpu_us_per_{unit}", f"  CPU µs/{unit} of the gateway / sshd", False, None)]


# (workload, metric, label, higher is better, target on corvane-wss/ssh or absolute)
ROWS = [
    ("small", "req_per_s", "small HTTP requests, 64 conns: req/s", True, ("ratio>=", 0.6)),
    ("small", "p50_ms", "small HTTP requests: p50 latency (ms)", False, None),
    ("small", "p99_ms", "small HTTP requests: p99 latency (ms)", False, ("ratio<=", 0.5)),
    *cpu_rows("small", "request"),
    ("small_reuse", "req_per_s", "small HTTP requests, reuse on: req/s", True, ("ratio>=", 1.0)),
    ("small_reuse", "p99_ms", "small HTTP requests, reuse on: p99 latency (ms)", False, ("ratio<=", 0.5)),
    *cpu_rows("small_reuse", "request"),
    ("sequential", "p50_ms", "one sequential request: p50 latency (ms)", False, ("ratio<=", 1.0)),
    *cpu_rows("sequential", "request"),
    ("sequential_reuse", "p50_ms", "one sequential request, reuse on: p50 latency (ms)", False, ("ratio<=", 1.0)),
    *cpu_rows("sequential_reuse", "request"),
    ("mebibyte", "MB_per_s", "1 MiB responses, 4 conns: MB/s", True, ("ratio>=", 3.0)),
    ("tcp_up", "Gbit_per_s", "TCP bulk client->target (iperf3): Gbit/s", True, ("ratio>=", 1.0)),
    ("tcp_up", "relay_cpu_s_per_GiB", "  CPU s/GiB of the agent / ssh client", False, ("abs<=", 1.3)),
    ("tcp_up", "front_cpu_s_per_GiB", "  CPU s/GiB of the gateway / sshd", False, None),
    ("tcp_down", "Gbit_per_s", "TCP bulk target->client (iperf3 -R): Gbit/s", True, ("ratio>=", 1.0)),
    ("tcp_down", "relay_cpu_s_per_GiB", "  CPU s/GiB of the agent / ssh client", False, ("abs<=", 1.3)),
    ("tcp_down", "front_cpu_s_per_GiB", "  CPU s/GiB of the gateway / sshd", False, None),
    ("wan_up", "Gbit_per_s", f"TCP bulk, {WAN_MS} ms each way on the control link / ssh carrier, "
     "client->target: Gbit/s", True, ("ratio>=", 4.0)),
    ("wan_up", "relay_cpu_s_per_GiB", "  CPU s/GiB of the agent / ssh client", False, None),
    ("wan_down", "Gbit_per_s", f"TCP bulk, {WAN_MS} ms each way, target->client: Gbit/s", True, ("ratio>=", 4.0)),
    ("wan_down", "relay_cpu_s_per_GiB", "  CPU s/GiB of the agent / ssh client", False, None),
    ("many", "Gbit_per_s", f"{MANY[0]} TCP sessions at once, {MANY[1]} MiB each way: total Gbit/s", True, None),
    ("many", "spread", "  slowest session's time / fastest session's", False, None),
    ("idle", "relay_KiB_per_session", "idle TCP sessions: RSS KiB/session, agent / ssh client", False, ("abs<=", 8.0)),
    ("idle", "front_KiB_per_session", "  RSS KiB/session, gateway / sshd", False, None),
    ("idle", "errors", "idle TCP sessions: failed runs", False, ("abs<=", 0.0)),
    ("ws_echo", "msg_per_s", "WebSocket echo, 16 conns, 64 B: messages/s", True, ("ratio>=", 1.5)),
    *cpu_rows("ws_echo", "message"),
    ("grpc", "calls_per_s", "gRPC unary calls, 4 conns x 8 streams: calls/s", True, None),
    *cpu_rows("grpc", "call"),
    ("grpc_reuse", "calls_per_s", "gRPC unary calls, reuse on: calls/s", True, ("ratio>=", 1.0)),
    *cpu_rows("grpc_reuse", "call"),
]
# Rows measured only on the agent with target_keep_alive (corvane wss column); the
# other columns repeat the default row's figures for the ratios.
REUSE_BASE = {"small_reuse": "small", "sequential_reuse": "sequential", "grpc_reuse": "grpc"}


def fmt(v):
    if v is None:
        return "–"
    if v == 0:
        return "0"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.3g}"


def metrics_table(med):
    """corvane wss with its metrics endpoint on (BENCH_METRICS=1) beside the same path without it."""
    rows = []
    for workload, metric, label, _higher, _target in ROWS:
        off, on = med.get((workload, metric, "corvane-wss")), med.get((workload, metric, "corvane-wss-metrics"))
        if off is None or on is None:
            continue
        # Both columns are the agent and its gateway: the ssh side of a label does not apply.
        label = label.strip().replace(" / ssh client", "").replace(" / sshd", "")
        rows.append(f"| {label} | {fmt(off)} | {fmt(on)} | {fmt(on / off if off else None)} |")
    if not rows:
        return []
    return ["", "Metrics endpoint on (scraped once a second) against off, both corvane with wss:// control:", "",
            "| workload | endpoint off | endpoint on | on/off |", "|---|---|---|---|"] + rows


def main():
    raw, out_md, out_dat, reps, secs, sessions, load_before, load_after, cores, ssh_version = sys.argv[1:]
    values = defaultdict(list)
    errors = defaultdict(float)
    for line in open(raw):
        workload, metric, path, _rep, value = line.rstrip("\n").split("\t")
        if value == "":
            continue
        if metric == "errors" and workload != "idle":
            errors[(workload, path)] += float(value)
            continue
        values[(workload, metric, path)].append(float(value))
    med = {k: statistics.median(v) for k, v in values.items()}

    lines = [
        "# corvane end-to-end benchmarks",
        "",
        f"Loopback, {cores} cores shared with other work (load average before {load_before}, after {load_after}). "
        f"Medians of {reps} repetitions of {secs} s each, the paths alternated within each repetition; "
        f"idle sessions: {sessions} sessions, one run. ssh: {ssh_version} with its default cipher. "
        "Ratios are corvane with wss:// control (encrypted like ssh) over ssh, and over direct.",
        "",
        "| workload | direct | corvane ws | corvane wss | ssh | wss/ssh | wss/direct | target (wss/ssh) |",
        "|---|---|---|---|---|---|---|---|",
    ]
    plot = []
    for workload, metric, label, higher, target in ROWS:
        row = [med.get((workload, metric, p)) for p in PATHS]
        if workload in REUSE_BASE:
            base = [med.get((REUSE_BASE[workload], metric, p)) for p in PATHS]
            row = [base[0], None, row[2], base[3]]
        if all(v is None for v in row):
            continue
        wss, ssh, direct = row[2], row[3], row[0]
        vs_ssh = wss / ssh if wss is not None and ssh else None
        vs_direct = wss / direct if wss is not None and direct else None
        verdict = ""
        if target:
            kind, bound = target
            if kind == "ratio>=" and vs_ssh is not None:
                verdict = f"≥ {bound}: " + ("met" if vs_ssh >= bound else "**missed**")
            elif kind == "ratio<=" and vs_ssh is not None:
                verdict = f"≤ {bound}: " + ("met" if vs_ssh <= bound else "**missed**")
            elif kind == "abs<=" and wss is not None:
                verdict = f"≤ {bound:g} (absolute): " + ("met" if wss <= bound else "**missed**")
        lines.append(f"| {label} | " + " | ".join(fmt(v) for v in row) +
                     f" | {fmt(vs_ssh)} | {fmt(vs_direct)} | {verdict} |")
        # The plot has the main rows; the indented ones (CPU, memory, spread) explain them.
        if vs_ssh and metric != "errors" and not label.startswith(" "):
            adv_ssh = vs_ssh if higher else 1 / vs_ssh
            adv_direct = (vs_direct if higher else 1 / vs_direct) if vs_direct else 0
            plot.append((f"{workload}:{metric}", adv_ssh, adv_direct))
    if errors:
        lines += ["", "Errors reported by the load tools: " +
                  ", ".join(f"{w} via {p}: {int(n)}" for (w, p), n in sorted(errors.items()))]
    lines += metrics_table(med)
    lines += ["", "![ratios](latest.png)", ""]
    open(out_md, "w").write("\n".join(lines))
    with open(out_dat, "w") as f:
        f.write("# metric  corvane-wss-advantage-over-ssh  over-direct (>1: corvane better)\n")
        for name, a, b in plot:
            f.write(f'"{name}" {a:.4f} {b:.4f}\n')


if __name__ == "__main__":
    main()
