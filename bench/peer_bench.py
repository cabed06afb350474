#!/usr/bin/env python3
"""Runs tavik's asynchronous call beside Quill's and spdlog's, each library
in its own process (the peer_call_* programs, which share
bench/peer/harness.h), in turn for each round: tavik info(), tavik
TAVIK_INFO, Quill with its default backend, Quill with a spinning backend,
spdlog async, then again. Prints the medians over the rounds as a Markdown
table, with tavik's info() over the better of Quill's two backends. Builds
nothing; a program that is missing or fails is reported and left out. A
report, not a gate: it always exits 0.

    bench/peer_bench.py BUILD_DIR [--rounds 3] [--threads 1,4]
                        [--calls N] [--records N] [--raw FILE]

BUILD_DIR is the build folder (or its bench/ folder).
"""
import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import traceback

# (column, program, variant), in the order they run in each round.
COLUMNS = [
    ("tavik `info()`", "peer_call_tavik", "function"),
    ("tavik `TAVIK_INFO`", "peer_call_tavik", "macro"),
    ("Quill, default backend", "peer_call_quill", "default"),
    ("Quill, spinning backend", "peer_call_quill", "spinning"),
    ("spdlog async", "peer_call_spdlog", "async"),
]
TAVIK = COLUMNS[0][0]
QUILLS = [COLUMNS[2][0], COLUMNS[3][0]]

# (row label, result key, lower is better)
METRICS = [
    ("caller p50", "p50_ns", True),
    ("caller p99", "p99_ns", True),
    ("throughput", "records_per_s", False),
]


def find_programs(build):
    for folder in (os.path.join(build, "bench"), build):
        if os.path.exists(os.path.join(folder, "peer_call_tavik")):
            return folder
    return None


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def usable_cpus():
    """The CPUs this process may run on (fewer under taskset)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count()


def run_one(path, variant, threads, args):
    command = [path, "--variant", variant, "--threads", str(threads)]
    if args.calls:
        command += ["--calls", str(args.calls)]
    if args.records:
        command += ["--records", str(args.records)]
    try:
        done = subprocess.run(command, capture_output=True, text=True,
                              timeout=args.timeout, check=False)
    except subprocess.TimeoutExpired:
        return None, f"{' '.join(command)}: no result in {args.timeout} s"
    lines = [line for line in done.stdout.splitlines()
             if line.startswith("{")]
    if done.returncode != 0 or not lines:
        error = done.stderr.strip().splitlines()[-1:] or ["no output"]
        return None, (f"{' '.join(command)}: exit {done.returncode}: "
                      f"{error[0]}")
    try:
        return json.loads(lines[-1]), None
    except json.JSONDecodeError as error:
        return None, f"{' '.join(command)}: unreadable result ({error})"


def show(key, value):
    if value is None:
        return "-"
    if key == "records_per_s":
        return f"{value / 1e6:.2f} M/s"
    if value >= 1000:
        return f"{value:,.0f} ns"
    if value >= 100:
        return f"{value:.0f} ns"
    return f"{value:.1f} ns"


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n", maxsplit=1)[0])
    parser.add_argument("build", help="the build folder")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", default="1,4",
                        help="thread counts, comma-separated (default 1,4)")
    parser.add_argument("--calls", type=int, default=0,
                        help="timed calls per thread (the programs' default)")
    parser.add_argument("--records", type=int, default=0,
                        help="calls for the throughput (the programs' default)")
    parser.add_argument("--timeout", type=int, default=600,
                        help="seconds allowed for one run")
    parser.add_argument("--raw", metavar="FILE",
                        help="also write every run's result, one JSON line "
                             "each, to FILE")
    args = parser.parse_args()
    try:
        thread_counts = [int(n) for n in args.threads.split(",") if n]
    except ValueError:
        thread_counts = []
    if not thread_counts or min(thread_counts) < 1 or args.rounds < 1:
        print("peer_bench.py: --threads needs positive counts such as 1,4, "
              "and --rounds a positive number", file=sys.stderr)
        return

    folder = find_programs(args.build)
    if folder is None:
        print(f"peer_bench.py: no peer_call_tavik in {args.build} or its "
              "bench/ folder (the peer programs are built only where "
              "../shared/peers/quill/include exists, on Linux)",
              file=sys.stderr)
        return
    columns = [(name, os.path.join(folder, program), variant)
               for name, program, variant in COLUMNS]
    missing = [name for name, path, _ in columns if not os.path.exists(path)]
    columns = [column for column in columns if column[0] not in missing]

    results = {}  # (column, threads) -> [result, ...]
    failures = []
    for round_number in range(args.rounds):
        for threads in thread_counts:
            for name, path, variant in columns:
                print(f"round {round_number + 1}/{args.rounds}: {name}, "
                      f"{threads} thread(s)", file=sys.stderr, flush=True)
                result, failure = run_one(path, variant, threads, args)
                if failure:
                    failures.append(failure)
                else:
                    results.setdefault((name, threads), []).append(result)

    def median(name, threads, key):
        runs = results.get((name, threads), [])
        return statistics.median(run[key] for run in runs) if runs else None

    def spread(name, threads, key):
        runs = results.get((name, threads), [])
        if not runs:
            return "-"
        low = min(run[key] for run in runs)
        high = max(run[key] for run in runs)
        return f"{show(key, low)} to {show(key, high)}"

    if args.raw:
        with open(args.raw, "w", encoding="utf-8") as raw:
            for runs in results.values():
                for run in runs:
                    raw.write(json.dumps(run) + "\n")

    names = [name for name, _, _ in columns]
    print(f"`bench/peer_bench.py {' '.join(sys.argv[1:])}`, "
          f"{datetime.date.today().isoformat()}, {cpu_model()}, "
          f"{usable_cpus()} of {os.cpu_count()} CPUs for this run; medians "
          f"of {args.rounds} "
          "round(s), each library in its own process, interleaved.")
    print()
    ratio_header = "tavik `info()` / Quill's better"
    print("| | " + " | ".join(names) + f" | {ratio_header} |")
    print("|---" * (len(names) + 2) + "|")
    for label, key, lower_is_better in METRICS:
        for threads in thread_counts:
            values = [median(name, threads, key) for name in names]
            quills = [v for name, v in zip(names, values)
                      if name in QUILLS and v is not None]
            tavik = median(TAVIK, threads, key)
            ratio = "-"
            if quills and tavik:
                best = min(quills) if lower_is_better else max(quills)
                ratio = f"{tavik / best:.2f}"
            cells = " | ".join(show(key, value) for value in values)
            plural = "thread" if threads == 1 else "threads"
            print(f"| {label}, {threads} {plural} | {cells} | {ratio} |")
    print()
    print("The same, lowest to highest over the rounds:")
    print()
    print("| | " + " | ".join(names) + " |")
    print("|---" * (len(names) + 1) + "|")
    for label, key, _ in METRICS:
        for threads in thread_counts:
            cells = " | ".join(spread(name, threads, key) for name in names)
            plural = "thread" if threads == 1 else "threads"
            print(f"| {label}, {threads} {plural} | {cells} |")
    print()
    print("Latencies: per-call averages of batches of 20 calls, each "
          "thread's percentile, averaged over the threads (lower is "
          "better; a ratio under 1 favours tavik). Throughput: records "
          "from the first call until all are in the file (higher is "
          "better; a ratio over 1 favours tavik).")
    for name in missing:
        print(f"\n{name}: not built, left out.")
    for failure in failures:
        print(f"\nfailed: {failure}")


if __name__ == "__main__":
    try:
        main()
    except Exception:  # pylint: disable=broad-except
        # A report, not a gate: say what went wrong, and still exit 0.
        traceback.print_exc()
    sys.exit(0)
