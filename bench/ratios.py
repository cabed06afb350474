#!/usr/bin/env python3
"""Runs one of the benchmark programs and prints each component benchmark's
median time as a ratio to its in-binary baseline's median for the same case,
with the budget beside it, and, for the programs that time each record, the
median of each case's 99th percentile over its median, beside its baseline's;
exits 1 when a ratio is over its budget or a case allocates.

    bench/ratios.py build/default/bench/logger_bench [extra benchmark flags]
"""
import json
import os
import subprocess
import sys

# For each benchmark program: component benchmark -> (baseline benchmark,
# budget as a ratio or None).
LOGGER_PAIRS = {
    "BM_Logger_Dropped_ViaInterface": ("BM_Baseline_Dropped", 1.3),
    "BM_Logger_Dropped_ViaOwnType": ("BM_Baseline_Dropped", 1.3),
    **{f"BM_Logger_Accepted/{n}": (f"BM_Baseline_Accepted/{n}", 1.25)
       for n in (1, 2, 8, 64)},
    "BM_Logger_Contended/real_time/threads:2":
        ("BM_Baseline_Contended/real_time/threads:2", None),
}

SINKS_PAIRS = {
    "BM_FileSink": ("BM_Baseline_File", 1.3),
    "BM_RotatingFileSink": ("BM_Baseline_File", 1.4),
    "BM_TimedFileSink": ("BM_FileSink", 1.05),
}

# Cases that time each record: case -> (baseline case, budget for the case's
# p99 / p50). Their allocations per record are shown, not held to zero: the
# rotation in the timed stretch allocates once (a name, a background job).
SINKS_TAILS = {
    "BM_TimedFileSink_DuringCompression/iterations:1":
        ("BM_Baseline_DuringCompression/iterations:1", 5.0),
}

FORMAT_PAIRS = {
    "BM_Format_Off_Function": ("BM_Baseline_Off", 1.2),
    "BM_Format_Off_Macro": ("BM_Baseline_Off", 1.2),
    "BM_Format_On_Function": ("BM_Baseline_On", 1.1),
    "BM_Format_On_Macro": ("BM_Baseline_On", 1.1),
}

# RELP is read against the plain TCP sink: at least half its throughput
# reads as at most twice its time per record.
SYSLOG_PAIRS = {
    **{f"BM_SyslogSink_{transport}": (f"BM_Baseline_{transport}", 1.2)
       for transport in ("Udp", "Tcp", "Tls")},
    "BM_SyslogSink_Relp": ("BM_SyslogSink_Tcp", 2.0),
    # The least RELP can cost against a listener that answers as rsyslog
    # does, and the sink beside that least.
    "BM_Baseline_Relp": ("BM_SyslogSink_Tcp", None),
    # Runs of records, as the background thread hands them over: RELP
    # pipelined, at least 0.8x the plain TCP sink's throughput.
    "BM_SyslogSink_Relp_Runs": ("BM_SyslogSink_Tcp_Runs", 1.25),
    # The same against a collector that answers all it has read at once.
    "BM_SyslogSink_RelpBulk_Runs": ("BM_SyslogSink_Tcp_Runs", 1.25),
}

# Batches of records until the collector has written them all: RELP's
# throughput at least 0.8x plain TCP's.
DELIVERY_PAIRS = {
    "BM_Delivered_Relp": ("BM_Delivered_Tcp", 1.25),
}

# The journal's entry made and sent, beside one send() of it made in advance.
JOURNAL_PAIRS = {
    "BM_JournaldSink": ("BM_Baseline_Send", 1.3),
}

# ToFile compares the time of 1,000,000 records written and flushed, so the
# budget of at least 0.8x the direct throughput reads as at most 1.25x the time.
ASYNC_PAIRS = {
    "BM_AsyncSink_Write": ("BM_Baseline_Write", 2.0),
    "BM_Baseline_LockedWrite": ("BM_Baseline_Write", None),
    "BM_AsyncSink_ToFile/iterations:1/manual_time":
        ("BM_Baseline_ToFile/iterations:1/manual_time", 1.25),
}

RECORD_PAIRS = {
    "BM_RecordLogger_File": ("BM_MultiSinkLogger_File", 1.10),
    "BM_JsonLayout_Json4": ("BM_Baseline_Json4", 1.3),
    "BM_PatternLayout_Specs": ("BM_PatternLayout_Plain", 1.2),
    "BM_Front_Named4": ("BM_Baseline_Named4", 1.2),
}

# The calls are compared by the median of their per-call p50 (the counter
# of timed batches); ToFile by time, so the budget of at least 0.8x the
# throughput of formatting on the caller reads as at most 1.25x the time.
ASYNC_LOGGER_PAIRS = {
    "BM_AsyncLogger_Call/real_time/threads:1":
        ("BM_Baseline_Call/real_time/threads:1", 1.5, "p50_ns"),
    "BM_AsyncLogger_Call/real_time/threads:4":
        ("BM_Baseline_Call/real_time/threads:4", 2.0, "p50_ns"),
    "BM_Sync_Call/real_time/threads:1":
        ("BM_Baseline_Call/real_time/threads:1", None, "p50_ns"),
    "BM_Drained_Call/real_time/threads:1":
        ("BM_Baseline_Call/real_time/threads:1", None, "p50_ns"),
    "BM_AsyncLogger_Paused/iterations:10000/real_time/threads:1":
        ("BM_Drained_Paused/iterations:10000/real_time/threads:1", 1.2,
         "p50_ns"),
    "BM_AsyncLogger_Paused/iterations:10000/real_time/threads:4":
        ("BM_Drained_Paused/iterations:10000/real_time/threads:4", 1.2,
         "p50_ns"),
    "BM_Drained_Paused/iterations:10000/real_time/threads:1":
        ("BM_Baseline_Paused/iterations:10000/real_time/threads:1", None,
         "p50_ns"),
    "BM_AsyncLogger_ToFile/iterations:3/manual_time":
        ("BM_Baseline_ToFile/iterations:3/manual_time", 1.25),
}

# Dropped and held-back calls by their mean time, beside the core's dropped
# call; a call kept by a backtrace by its per-call p50, beside the same call
# copied into an asynchronous logger's queue.
CONTROL_PAIRS = {
    "BM_Named_Dropped_Function": ("BM_Core_Dropped", 1.3),
    "BM_Named_Dropped_Macro": ("BM_Core_Dropped", 1.3),
    "BM_HeldBack_EveryN": ("BM_Core_Dropped", 2.0),
    "BM_HeldBack_FirstN": ("BM_Core_Dropped", 2.0),
    "BM_HeldBack_Every": ("BM_Clock_Read", 2.0),
    "BM_Backtrace_Keep/real_time":
        ("BM_Async_Call/real_time", 1.5, "p50_ns"),
}

TAILS_BY_PROGRAM = {
    "sinks_bench": SINKS_TAILS,
}

PAIRS_BY_PROGRAM = {
    "async_logger_bench": ASYNC_LOGGER_PAIRS,
    "record_bench": RECORD_PAIRS,
    "logger_bench": LOGGER_PAIRS,
    "format_bench": FORMAT_PAIRS,
    "sinks_bench": SINKS_PAIRS,
    "syslog_bench": SYSLOG_PAIRS,
    "async_bench": ASYNC_PAIRS,
    "control_bench": CONTROL_PAIRS,
    "journal_bench": JOURNAL_PAIRS,
    "delivery_bench": DELIVERY_PAIRS,
}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    command = [sys.argv[1], "--benchmark_format=json",
               "--benchmark_repetitions=15",
               "--benchmark_enable_random_interleaving=true",
               "--benchmark_report_aggregates_only=true",
               "--benchmark_min_time=0.1", *sys.argv[2:]]
    program = os.path.basename(sys.argv[1]).removesuffix(".exe")
    pairs = PAIRS_BY_PROGRAM[program]
    report = json.loads(subprocess.run(command, check=True,
                                       capture_output=True).stdout)
    rows = {}
    allocs = {}
    counters = {}
    for row in report["benchmarks"]:
        if row.get("aggregate_name") == "median":
            # A benchmark timed by the wall clock is named with /real_time.
            name = row["run_name"].removesuffix("/real_time")
            rows[name] = row
            allocs[name] = row.get("allocs", 0.0)
            counters[name] = row

    failed = False
    print("| case | ns | baseline ns | ratio | budget | allocs/op |")
    print("|---|---|---|---|---|---|")
    for name, (base, budget, *metric) in pairs.items():
        if name not in rows or base not in rows:
            continue  # left out by a --benchmark_filter
        key = metric[0] if metric else "real_time"
        median = {name: rows[name][key], base: rows[base][key]}
        ratio = median[name] / median[base]
        over = budget is not None and ratio > budget
        failed |= over or allocs[name] != 0
        label = name.removeprefix("BM_") + (f" ({key})" if metric else "")
        print(f"| {label} | {median[name]:.2f} "
              f"| {median[base]:.2f} | {ratio:.2f} "
              f"| {budget if budget else '-'}{' OVER' if over else ''} "
              f"| {allocs[name]:g} |")

    tails = {name: pair for name, pair in
             TAILS_BY_PROGRAM.get(program, {}).items() if name in counters}
    if tails:
        print()
        print("| case | p50 ns | p99 ns | p99/p50 | baseline p99/p50 "
              "| budget | allocs/record |")
        print("|---|---|---|---|---|---|---|")
    for name, (base, budget) in tails.items():
        if name not in counters or base not in counters:
            continue  # left out by a --benchmark_filter
        row, base_row = counters[name], counters[base]
        ratio = row["p99_over_p50"]
        over = budget is not None and ratio > budget
        failed |= over
        print(f"| {name.removeprefix('BM_')} | {row['p50_ns']:.0f} "
              f"| {row['p99_ns']:.0f} | {ratio:.2f} "
              f"| {base_row['p99_over_p50']:.2f} "
              f"| {budget if budget else '-'}{' OVER' if over else ''} "
              f"| {row['allocs']:.6f} |")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
