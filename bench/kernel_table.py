#!/usr/bin/env python3
"""The codec kernels against memcpy, one table.

Runs bench_encoders and bench_decoders (from the given build's bench folder) and prints,
for every format and channel count, the kernel's time per 64-frame block beside the memcpy
of the same block's float bytes measured in the same binary, their ratio and the goal.

    bench/kernel_table.py build-release/bench [--min-time 0.2] [--repetitions 5] [--cpu 3]
                          [--stat median|min]

Each figure is the median (or the minimum, steadier on a shared machine) of the
repetitions' CPU times; the repetitions of all cases run interleaved in random order. With --cpu the binaries are pinned to that processor with taskset.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

FORMATS = {1: "float", 11: "16bit", 10: "8bit"}
GOAL = {1: 1.5, 11: 3.0, 10: 3.0}
CHANNELS = (1, 2, 4, 8, 16, 32)  # those a binary does not run are left out


def run(binary, min_time, reps, cpu, stat):
    # Repetitions of all cases interleaved in random order, so that a slow spell of a shared
    # machine falls on kernels and memcpy alike.
    cmd = [binary, f"--benchmark_min_time={min_time}", f"--benchmark_repetitions={reps}",
           "--benchmark_enable_random_interleaving=true",
           "--benchmark_format=json", "--benchmark_filter=BM_Encode|BM_Decode|BM_Memcpy"]
    if cpu is not None and shutil.which("taskset"):
        cmd = ["taskset", "-c", str(cpu)] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rows = {}
    for b in json.loads(out)["benchmarks"]:
        if stat == "median" and b.get("aggregate_name") != "median":
            continue
        if stat == "min" and b.get("run_type") != "iteration":
            continue
        # e.g. BM_Decode/format:11/ch:8/swap:1_median
        parts = b["run_name"].split("/")
        args = {}
        for p in parts[1:]:
            k, _, v = p.partition(":")
            args[k] = int(v)
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        key = (parts[0], args.get("format", 0), args.get("ch", 0), args.get("swap", 0),
               args.get("path", 0))
        t = b["cpu_time"] * scale
        rows[key] = min(t, rows.get(key, t))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("benchdir")
    ap.add_argument("--min-time", default="0.2")
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--cpu", type=int, default=None)
    ap.add_argument("--stat", choices=("median", "min"), default="median")
    a = ap.parse_args()
    enc = run(os.path.join(a.benchdir, "bench_encoders"), a.min_time, a.repetitions, a.cpu, a.stat)
    dec = run(os.path.join(a.benchdir, "bench_decoders"), a.min_time, a.repetitions, a.cpu, a.stat)

    print(f"{'kernel':<24}{'ch':>4}{'ns/block':>11}{'memcpy ns':>11}{'ratio':>8}{'goal':>7}")
    worst_ok = True
    for name, rows, kind in (("encode", enc, "BM_Encode"), ("decode", dec, "BM_Decode")):
        for swap in (0, 1):
            for fmt in FORMATS:
                for ch in CHANNELS:
                    t = rows.get((kind, fmt, ch, swap, 0))
                    m = rows.get(("BM_Memcpy", 0, ch, 0, 0))
                    if t is None or m is None:
                        continue
                    label = f"{name} {FORMATS[fmt]}" + (" swapped" if swap else "")
                    ratio = t / m
                    ok = ratio <= GOAL[fmt]
                    worst_ok &= ok
                    print(f"{label:<24}{ch:>4}{t:>11.1f}{m:>11.1f}{ratio:>8.2f}{GOAL[fmt]:>6.1f}"
                          f"{'' if ok else '  over'}")
    # The fallbacks, for processors without AVX2 (the goals are for the chosen path).
    printed = False
    for path, pname in ((1, "sse2"), (0, "scalar")):
        for name, rows, kind in (("encode", enc, "BM_EncodePath"), ("decode", dec, "BM_DecodePath")):
            for fmt in FORMATS:
                for ch in CHANNELS:
                    t = rows.get((kind, fmt, ch, 0, path))
                    m = rows.get(("BM_Memcpy", 0, ch, 0, 0))
                    if t is None or m is None:
                        continue
                    if not printed:
                        print("fallback paths")
                        printed = True
                    label = f"{pname} {name} {FORMATS[fmt]}"
                    print(f"{label:<24}{ch:>4}{t:>11.1f}{m:>11.1f}{t / m:>8.2f}")
    return 0 if worst_ok else 1


if __name__ == "__main__":
    sys.exit(main())
