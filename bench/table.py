#!/usr/bin/env python3
"""The one table of bench/run, from what its steps left in one folder.

    bench/table.py RESULTS_DIR

RESULTS_DIR holds encoders.json and decoders.json (Google Benchmark's --benchmark_format=json
output of bench_encoders and bench_decoders, repetitions interleaved) and results.txt (the
"RESULT ..." and "NOTE ..." lines of link_bench and cpu.sh, "FAILED ..." lines of the steps
that failed, and "MACHINE ..." lines). A step that left nothing gives a row that says so; a row
or step that failed says FAILED, and the table ends with status 1. Every figure stands beside its comparison from
the same run.
"""
import json
import os
import sys

FORMATS = ((1, "float", 1.5), (11, "16bit", 3.0), (10, "8bit", 3.0))
CHANNELS = (2, 8, 32)


def kernel_rows(path):
    """{(kind, format, ch): ns} with the least CPU time of the repetitions of each case."""
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return None
    rows = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration":
            continue
        parts = b["run_name"].split("/")
        args = {}
        for p in parts[1:]:
            k, _, v = p.partition(":")
            if k != "-":
                args[k] = int(v)
        if args.get("swap", 0) or "path" in args:
            continue
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        key = (parts[0], args.get("format", 0), args.get("ch", 0))
        t = b["cpu_time"] * scale
        rows[key] = min(t, rows.get(key, t))
    return rows


def results(path):
    res, notes, machine, failed = {}, [], [], []
    try:
        lines = open(path).read().splitlines()
    except OSError:
        lines = []
    for line in lines:
        words = line.split()
        if not words:
            continue
        if words[0] == "NOTE":
            notes.append(line[5:])
        elif words[0] == "FAILED":
            failed.append(line[7:])
        elif words[0] == "MACHINE":
            machine.append(line[8:])
        elif words[0] == "RESULT" and len(words) > 1:
            kv, plain = {}, []
            for w in words[2:]:
                k, eq, v = w.partition("=")
                if eq:
                    kv[k] = v
                else:
                    plain.append(w)
            kv["_"] = plain
            name = words[1]
            if name == "delay":
                name = "delay" + kv.get("threshold", "?")
            if name == "scale":
                res.setdefault(name, []).append(kv)
            elif name == "profile":  # follows the scale run it profiles
                if res.get("scale"):
                    res["scale"][-1]["profile"] = kv
            else:
                res[name] = kv
    return res, notes, machine, failed


def num(v, fmt="{:.4f}"):
    try:
        return fmt.format(float(v))
    except (TypeError, ValueError):
        return "?"


def main():
    d = sys.argv[1]
    res, notes, machine, failed = results(os.path.join(d, "results.txt"))
    rows = []  # (figure, vash, beside, ratio)

    enc = kernel_rows(os.path.join(d, "encoders.json"))
    dec = kernel_rows(os.path.join(d, "decoders.json"))
    for name, kr, kind in (("encode", enc, "BM_Encode"), ("decode", dec, "BM_Decode")):
        if kr is None:
            rows.append((f"{name} kernels", "not run", "", ""))
            continue
        for fmt, fname, goal in FORMATS:
            for ch in CHANNELS:
                t, m = kr.get((kind, fmt, ch)), kr.get(("BM_Memcpy", 0, ch))
                if t is None or m is None:
                    continue
                r = t / m
                rows.append((f"{name} {fname}, {ch} ch: ns per 64-frame block", f"{t:.1f}",
                             f"memcpy of its floats {m:.1f}",
                             f"{r:.2f} (goal {goal:g}){'' if r <= goal else ' OVER'}"))

    ours, bare, added = res.get("cpu-ours"), res.get("cpu-bare"), res.get("cpu-added")
    if ours and bare and added:
        a = float(added["_"][0])
        spread = (f" (rounds {float(added['_'][1]):.4f} to {float(added['_'][2]):.4f})"
                  if len(added["_"]) >= 3 else "")
        rows.append(("two Pds carrying 32 float ch: CPU-s per s", num(ours["_"][0]),
                     f"same patches without vash {num(bare['_'][0])}", f"added {a:.4f}{spread}"))
        for key, label in (("cpu-zita", "zita-njbridge"), ("cpu-jacktrip", "JackTrip")):
            p = res.get(key)
            if p:
                # Counted as the Pds are: the peer's programs and what its servers spend for
                # the link beyond their idle load.
                prog, total = float(p["_"][0]), float(p["_"][1])
                rows.append((f"CPU added by the link vs {label} (32 float ch, 2 jackd)",
                             f"{a:.4f}",
                             f"{label} {total:.4f} with the servers' extra (programs {prog:.4f})",
                             f"{a / total:.2f}" if total > 0 else "?"))
    else:
        rows.append(("CPU of a 32-channel link", "not run", "", ""))

    for t in (1, 2, 3):
        r = res.get(f"delay{t}")
        if not r:
            rows.append((f"one-way delay, threshold {t}", "not run", "", ""))
            continue
        floor = int(r["floor"])
        rows.append((f"one-way delay in one Pd, threshold {t}: frames median / max",
                     f"{r['median']} / {r['max']}", f"floor {floor} (128 x {t})",
                     f"{int(r['max']) / floor:.2f}; {r['underflows']} underflows, "
                     f"{r['clicks']} of {r['sent']} clicks"))

    scales = res.get("scale", [])
    for s in scales:
        obj = s.get("object", "vashrx~_32").replace("_", " ")
        how = f"[{obj}]" + (f", reset {s['reset']}" if "reset" in s else "")
        rows.append((f"streams into one Pd ({how}), {num(s['seconds'], '{:.0f}')} s",
                     s["streams"],
                     f"{s['underflows']} underflows ({s['receivers_hit']} streams), "
                     f"{s['overflows']} overflows, {s['drops']} kernel drops",
                     f"{num(s['rx_cpu'], '{:.3f}')} CPU-s/s, "
                     f"{num(s['rx_cpu_per_stream_ms'], '{:.2f}')} ms/s per stream"
                     + (f"; FAILED: {s['failed'].replace('_', ' ')}" if "failed" in s else "")))
        p = s.get("profile")
        if p:
            rows.append(("  its system calls (perf, after the window)",
                         f"recv {num(p['recv_per_packet'], '{:.2f}')} per packet",
                         f"select {num(p['select_per_s'], '{:.0f}')} per s over {p['fds']} descriptors",
                         f"{num(p['packets_per_select'], '{:.1f}')} packets per select"))
    if not scales:
        rows.append(("streams into one Pd", "not run", "", ""))

    m = res.get("rss")
    if m:
        e, f = int(m["empty_kib"]) / 1024, int(m["full_kib"]) / 1024
        rows.append(("resident memory, 32 vashrx~ 32 + 32 vashtx~ 32 streaming: MiB", f"{f:.1f}",
                     f"empty Pd {e:.1f}", f"+{f - e:.1f}"))
    else:
        rows.append(("resident memory", "not run", "", ""))

    for line in machine:
        print(line)
    head = ("figure", "vash", "beside it", "ratio / note")
    w = [max(len(r[i]) for r in rows + [head]) for i in range(4)]
    fmt = "| " + " | ".join(f"{{:<{x}}}" for x in w) + " |"
    print(fmt.format(*head))
    print("|" + "|".join("-" * (x + 2) for x in w) + "|")
    for r in rows:
        print(fmt.format(*r))
    for n in notes:
        print(f"note: {n}")
    rows_failed = sum(1 for r in rows if "FAILED" in r[3])
    for f in failed:
        print(f"FAILED: {f}")
    if rows_failed or failed:
        print(f"bench/run: FAILED: {rows_failed} row(s), {len(failed)} step(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
