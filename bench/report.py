# SPDX-License-Identifier: MIT
"""Turns the benchmark program's JSON into docs/performance.md, docs/performance.json and the
latency plot docs/latency.png (gnuplot). WINE_FIGURES_DIR, when given and holding them, is where
the Windows stage left what wait_check.exe printed (wait-check-x64.txt, wait-check-x86.txt).
The rows of tolvard's front-ends come from bench/service_front_ends.py's JSON when it is given
(else from those kept in BENCH_JSON, when it is a docs/performance.json that holds them).

usage: report.py BENCH_JSON DOCS_DIR [WINE_FIGURES_DIR [FRONT_ENDS_JSON]]
"""
import json
import os
import re
import subprocess
import sys

TARGETS = {
    "latency": 0.97,        # median query latency / median bare 1 ms sleep of a default thread
    "cpu_us": 25.0,         # CPU per transaction above the CPU of that sleep, microseconds
    "open_sysfs_200": 1.3,  # absent-unit OpenRudo, 200 fake sysfs terminals / 100 Sleep(1)
    "open_sysfs_2000": 2.0,  # absent-unit OpenRudo, 2,000 fake sysfs terminals / 100 Sleep(1)
    "allocations": 0.0,     # heap allocations per transaction
    "open_announced": 1.25,  # absent-unit OpenRudo, 200 announcement files / 100 Sleep(1)
    "open_in_memory": 1.15,  # absent-unit OpenRudo, 200 in-memory devices / 100 Sleep(1)
    "contention": 0.95,     # 16 threads' calls per second / one thread's, median of the rounds
    "busy_16": 0.0,         # share of 16 pollers' calls refused with ResultBusy, worst round
    "spread_16": 0.8,       # calls of the 16 pollers' slowest thread / the fastest's, worst round
    "history_rate": 10000,  # changes per second the history keeps up with, none dropped
    "page_above_interval_ms": 10.0,  # input change to the panel's page, 95th percentile, above
                                     # one interval of the service
}
# What was measured before the library's waits ran at the finest timer slack and before what a
# search reads of sysfs was kept: as first measured, and on the machine of the run below with
# this benchmark on the library of then (commit a67d791), the "before" columns.
BEFORE = {
    "latency": ("1.037 - 1.061", "1.035 - 1.043"),
    "cpu_us": ("", "25.8 - 31.2 us"),
    "open_sysfs_200": ("9.4", "4.160"),
    "open_sysfs_2000": ("79.9", "50.724"),
}
# The clients of tolvard's front-ends, in the order shown, with what each is.
FRONT_END_CLIENTS = [
    ("feed", "the panel's feed: an SSE client of `GET /api/events`"),
    ("page", "the panel's page in headless Chromium: the inputs' text changed"),
    ("broker", "MQTT: a paho subscriber of `PREFIX/unit1/din`"),
    ("local", "the local socket: a client subscribed to unit 1"),
    ("modbus", "Modbus TCP: a pymodbus client reading the inputs (FC2) every POLL ms"),
]
EXPORTS = ["GetDin", "GetDout", "SetDout", "GetCounter", "SetCounter", "GetFwVersion"]
ABSENT = [
    ("BM_OpenAbsent_Announced", "files"),
    ("BM_OpenAbsent_Sysfs", "terminals"),
    ("BM_OpenAbsent_SystemSysfs", "entries"),
    ("BM_OpenAbsent_InMemory", "devices"),
]
WAYS = ["high-resolution timer", "timer resolution of 1 ms", "plain Sleep"]


def arguments(name):
    """{"files": 200, "settled": 1} from "BM_OpenAbsent_Announced/files:200/settled:1"."""
    return {k: int(v) for k, v in (part.split(":") for part in name.split("/")[1:])}


def absent_label(family, args):
    if family == "BM_OpenAbsent_Announced":
        return "announcement files of running simulators, directory %s" % (
            "settled" if args.get("settled", 1) else "changed before each call")
    if family == "BM_OpenAbsent_Sysfs":
        return "USB serial terminals in a fake sysfs tree beside 68 other terminals, directory %s" % (
            "settled" if args.get("settled", 1) else "changed before each call")
    if family == "BM_OpenAbsent_SystemSysfs":
        return "entries of this machine's own /sys/class/tty, none a unit's board"
    return "devices of the in-memory test fixture"


def by_name(runs):
    table = {}
    for run in runs["benchmarks"]:
        name = run["name"]
        if name.endswith("/iterations:%d" % run.get("iterations", -1)):
            name = name[: name.rindex("/iterations:")]
        table[name] = run
    return table


def verdict(ok):
    return "met" if ok else "missed"


def absent_rows(table):
    """(label, count, settled, run) for every absent-unit measurement, in the order measured."""
    rows = []
    for family, count_name in ABSENT:
        for name, run in table.items():
            if name.split("/")[0] == family:
                args = arguments(name)
                count = args[count_name] if count_name in args else int(run.get(count_name, 0))
                rows.append((absent_label(family, args), count, args.get("settled", 1), run))
    return rows


def wine_figures(directory):
    """{width: {way: (median_us, shortest_us, longest_us, silent_board_ms)}} from the Windows
    stage's wait-check-WIDTH.txt files; empty when there are none."""
    figures = {}
    for width in ("x64", "x86"):
        path = os.path.join(directory, "wait-check-%s.txt" % width) if directory else ""
        if not path or not os.path.exists(path):
            continue
        ways = {}
        for line in open(path):
            wait = re.match(r"(.+): median wait (\d+) us, shortest (\d+) us, longest (\d+) us", line)
            silent = re.match(r"(.+): GetDin of a silent board returned after (\d+) ms", line)
            if wait:
                ways.setdefault(wait.group(1), [None] * 4)[0:3] = [int(x) for x in wait.groups()[1:]]
            elif silent:
                ways.setdefault(silent.group(1), [None] * 4)[3] = int(silent.group(2))
        figures[width] = ways
    return figures


def windows_section(figures):
    """The Windows waits: what stock Windows gives, what the library does, what Wine showed."""
    lines = [
        "",
        "## Windows: the 1 ms waits",
        "",
        "Not measured here: a stock Windows process sleeps in steps of the system timer's tick,",
        "15.6 ms, so a `Sleep(1)` lasts a tick. Each of the library's waits lasts about 1 ms there",
        "instead: a retry loop's first wait creates a high-resolution waitable timer (Windows 10",
        "1803 on) that its later waits reuse and its end closes; where there is none, the loop",
        "raises the timer resolution to 1 ms (`timeBeginPeriod`) and gives it back at its end, so",
        "the machine's timer is never held for longer than a call; where neither is there, a plain",
        "`Sleep`. Every wait lasts at least 1 ms whichever way it goes. The counts stay: 100 tries",
        "of the lock, 100 attempts of an open, 500 polls of a reply. Expected on stock Windows, from",
        "the tick:",
        "",
        "| Call | Before (one tick per wait) | After (about 1 ms per wait) |",
        "|---|---|---|",
        "| any export on a board that answers (one wait before the first poll) | >= 15.6 ms | about 1 ms |",
        "| an export whose board stays silent (500 polls) | about 7.8 s | about 0.5 s |",
        "| `OpenRudo` of an absent unit, or any export while the lock is held elsewhere (100 waits) | about 1.6 s | about 0.1 s plus the searches |",
        "",
        "A board slower than 500 ms: the reply window is 500 polls, which lasted about 7.8 s on a",
        "stock Windows process and now lasts about 0.5 s, as on Linux. A board that takes longer",
        "than about half a second to answer a command, heard before, now gets `ResultCommError`.",
        "",
    ]
    if not figures:
        lines.append("The Windows stage (`bash scripts/test-windows.sh`) shows under Wine which way each wait "
                     "went and that each lasted at least 1 ms; run it before `bash scripts/bench.sh` to "
                     "have its figures here.")
        return lines
    lines += [
        "Measured under Wine by the Windows stage (`bash scripts/test-windows.sh`: `wait_check.exe`,",
        "the library's objects linked in, each way in turn with the better ones withheld; 50 waits",
        "of one loop, and `GetDin` of a board told to stay silent). Wine has no 15.6 ms tick, so its",
        "plain `Sleep(1)` lasts about 1 ms already: what these show is which way the waits went",
        "(the stage checks the count of each) and that none was shorter than 1 ms.",
        "",
        "| DLL | Way | Median wait (us) | Shortest (us) | Longest (us) | Silent board, 500 polls (ms) |",
        "|---|---|---|---|---|---|",
    ]
    for width, ways in sorted(figures.items()):
        for way in WAYS:
            median, shortest, longest, silent = ways.get(way, [None] * 4)
            lines.append("| %s | %s | %s | %s | %s | %s |" % (
                width, way, median, shortest, longest, silent))
    return lines


def front_end_lines(fe):
    """The section of tolvard with every front-end attached."""
    context = fe["context"]
    interval = context["interval_ms"]
    latency = fe["latency"]
    lines = [
        "",
        "## tolvard with every front-end attached",
        "",
        "Measured by `bench/service_front_ends.py` (run by `scripts/bench.sh` after the program",
        "above; alone, as its first lines say) on %s," % context["date"],
        "run on CPUs %s, load %s when it started." % (
            cpu_list(context["cpus_allowed"]), ", ".join("%.2f" % x for x in context["load_avg"])),
        "tolvard runs as its own process owning unit 1 of a simulator at the interval of %d ms,"
        % interval,
        "with `[local]`, `[panel]`, `[mqtt]` (against a mosquitto started for it) and `[modbus]`",
        "on; unit 2 of the same simulator is left for tolvarctl to open itself.",
        "",
        "### An input change to each front-end, all attached at once (%d changes)"
        % latency["feed"]["count"],
        "",
        "Each change is one `inputs 1 VALUE` line on the simulator's control socket, sent after a",
        "pause of up to one interval drawn at random, so that the changes fall anywhere in the",
        "poller's interval. A delay runs from the sending of that line to the moment the client",
        "first has the new value; the page notes its own moment on the wall clock (a",
        "MutationObserver on the inputs' text, before the page is painted). The Modbus client",
        "only learns of a change at its next request, so up to one poll period of its figures",
        "is its own.",
        "",
        "| Client | Median (ms) | 95th percentile (ms) | Worst (ms) | Median / interval |",
        "|---|---|---|---|---|",
        "| the control line itself, sent to answered | %.2f | %.2f | %.2f | |" % (
            latency["control_line"]["median_ms"], latency["control_line"]["p95_ms"],
            latency["control_line"]["worst_ms"]),
    ]
    for key, label in FRONT_END_CLIENTS:
        if key not in latency:
            continue
        r = latency[key]
        label = label.replace("POLL", str(context["modbus_poll_ms"]))
        lines.append("| %s | %.1f | %.1f | %.1f | %.2f |" % (
            label, r["median_ms"], r["p95_ms"], r["worst_ms"], r["median_ms"] / interval))
    attached = fe["attached"]
    lines += [
        "",
        "Meanwhile the board was read %.1f times a second: one reading every %.1f ms, the"
        % (attached["board_reads_per_s"], 1000 / attached["board_reads_per_s"]),
        "interval counting from the end of the reading before. Modbus requests: %d, failed: %d."
        % (fe["modbus_polls"]["polls"], fe["modbus_polls"]["failed"]),
    ]
    ctl = fe["tolvarctl"]
    lines += [
        "",
        "### tolvarctl through the service and direct (%d rounds)" % ctl["rounds"],
        "",
        "The wall time of one whole `tolvarctl` run: `tolvarctl --service -u 1 din` (through",
        "the local socket; the service alone on, nobody else connected) and `tolvarctl --direct",
        "-u 2 din` (the library opening the simulated board itself), one after the other in each",
        "round, the first of them alternating.",
        "",
        "| Way | Median (ms) | 95th percentile (ms) | Worst (ms) |",
        "|---|---|---|---|",
        "| through tolvard | %.2f | %.2f | %.2f |" % (
            ctl["service"]["median_ms"], ctl["service"]["p95_ms"], ctl["service"]["worst_ms"]),
        "| direct | %.2f | %.2f | %.2f |" % (
            ctl["direct"]["median_ms"], ctl["direct"]["p95_ms"], ctl["direct"]["worst_ms"]),
        "",
        "Through the service / direct, medians: %.3f. Failed runs: %d." % (
            ctl["ratio"], ctl["failed"]),
        "",
        "### The service's CPU and memory",
        "",
        "The tolvard process's user and system time (`/proc/PID/stat`, counted in ticks of",
        "%.0f ms) over %d s, as a share of one processor; VmRSS and VmHWM (`/proc/PID/status`)"
        % (1000 / context["clock_ticks_per_s"], context["window_s"]),
        "at the end of that time; the board reads are the readings of unit 1's inputs the",
        "simulated board received meanwhile.",
        "",
        "| State | CPU (% of one processor) | CPU (s) | VmRSS (KiB) | VmHWM (KiB) | Board reads per second |",
        "|---|---|---|---|---|---|",
    ]
    for key, label in (
            ("idle_local", "the local socket alone, no client"),
            ("idle_all", "every front-end on, no client: the broker connection asks for readings"),
            ("attached", "every front-end on, the clients above attached")):
        r = fe[key]
        lines.append("| %s | %.2f | %.2f | %d | %d | %.1f |" % (
            label, r["cpu_percent"], r["cpu_seconds"], r["vmrss_kb"], r["vmhwm_kb"],
            r["board_reads_per_s"]))
    lines += ["", "VmHWM after the %d changes: %d KiB." % (
        latency["feed"]["count"], attached["vmhwm_after_changes_kb"])]
    return lines


def page_target(fe):
    """(what was measured, the 95th percentile in ms, its bound) of the change to the page: in
    the browser where one was run, else at the feed's client."""
    key = "page" if "page" in fe["latency"] else "feed"
    bound = fe["context"]["interval_ms"] + TARGETS["page_above_interval_ms"]
    return ("the page in Chromium" if key == "page" else "the feed's SSE client",
            fe["latency"][key]["p95_ms"], bound)


def cpu_list(cpus):
    """"0-3, 6" for [0, 1, 2, 3, 6]."""
    ranges = []
    for cpu in cpus:
        if ranges and ranges[-1][1] == cpu - 1:
            ranges[-1][1] = cpu
        else:
            ranges.append([cpu, cpu])
    return ", ".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in ranges)


def main():
    source, docs = sys.argv[1], sys.argv[2]
    runs = json.load(open(source))
    if len(sys.argv) > 4:
        runs["front_ends"] = json.load(open(sys.argv[4]))
    front_ends = runs.get("front_ends")
    table = by_name(runs)
    sleep = table["BM_Floor_Sleep1"]
    rtt = table["BM_Floor_RawRoundTrip"]
    context = runs["context"]
    lines = [
        "# Performance",
        "",
        "Generated by `bash scripts/bench.sh` on %s: %s CPUs at %s MHz, run on CPUs %s, load %s"
        % (context.get("date", "?"), context.get("num_cpus", "?"), context.get("mhz_per_cpu", "?"),
           context.get("cpus_allowed", "?"),
           ", ".join("%.2f" % x for x in context.get("load_avg", []))),
        "(1, 5 and 15 minutes) when it started. Everything below%s was measured in this one run of"
        % (" up to tolvard's front-ends, which have a script of their own," if front_ends else ""),
        "`build/host/bench/tolvar_bench` against simulated boards on pseudo-terminals. Each figure",
        "is set against sleeps timed between its own calls, so that call and yardstick meet the",
        "same load: the ratios hold on a noisy machine, absolute times do not. The yardstick is a",
        "bare 1 ms sleep of a thread with the default timer slack (%s ns here), as any program"
        % context.get("timer_slack_ns", "?"),
        "sleeps; the library's own `Sleep(1)` (the host layer's, at the finest slack) is timed",
        "beside it.",
        "",
        "A transaction sleeps once before its first poll and the board answers meanwhile, so one",
        "sleep is what any design that sleeps before it polls takes; what a call takes above its",
        "own sleep is the library's own cost.",
        "",
        "## The yardstick",
        "",
        "| Measure | Median (us) | 99th percentile (us) | Median / bare 1 ms sleep | CPU per call (us) |",
        "|---|---|---|---|---|",
        "| one bare 1 ms sleep of a default thread, 1000 taken in turn with the next row's | %.1f | %.1f | 1.000 | %.1f |"
        % (sleep["p50_us"], sleep["p99_us"], sleep["cpu_us_per_call"]),
        "| the library's `Sleep(1)`, at the finest timer slack, 1000 | %.1f | %.1f | %.3f | %.1f |"
        % (sleep["library_p50_us"], sleep["library_p99_us"], sleep["library_ratio_p50_to_sleep"],
           sleep["library_cpu_us_per_call"]),
        "| raw round trip: a query line and its whole reply, blocking reads, no sleep | %.1f | %.1f | %.3f | |"
        % (rtt["p50_us"], rtt["p99_us"], rtt["ratio_p50_to_sleep"]),
    ]
    peer = table.get("BM_Peer_PythonSerial", {})
    if "p50_us" in peer:
        lines.append("| peer: python3-serial client, the same query, blocking reads | %.1f | %.1f | %.3f | |"
                     % (peer["p50_us"], peer["p99_us"], peer["ratio_p50_to_sleep"]))
    lines += [
        "",
        "## Transactions: latency (1000 calls each)",
        "",
        "Each call is timed right after one bare 1 ms sleep of the default thread and one of the",
        "library's `Sleep(1)`, each timed on its own; the ratios are the export's median over the",
        "median of each kind of sleep, and the cost above its own sleep is the difference from the",
        "library's.",
        "",
        "| Export | Median (us) | 99th percentile (us) | bare 1 ms sleep beside it, median (us) | Median / bare sleep | library's `Sleep(1)` beside it (us) | Median / `Sleep(1)` | Above its own sleep (us) | Failed calls |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    worst_ratio = worst_cpu = worst_alloc = 0.0
    best_ratio = best_cpu = float("inf")
    for name in EXPORTS:
        r = table["BM_" + name]
        worst_ratio = max(worst_ratio, r["ratio_p50_to_sleep"])
        best_ratio = min(best_ratio, r["ratio_p50_to_sleep"])
        lines.append("| `%s` | %.1f | %.1f | %.1f | %.3f | %.1f | %.3f | %.1f | %d |" % (
            name, r["p50_us"], r["p99_us"], r["sleep_p50_us"], r["ratio_p50_to_sleep"],
            r["library_sleep_p50_us"], r["ratio_p50_to_library_sleep"],
            r["p50_us"] - r["library_sleep_p50_us"], r["failed_calls"]))
    above = [table["BM_" + name]["p50_us"] - table["BM_" + name]["library_sleep_p50_us"]
             for name in EXPORTS]
    lines += [
        "",
        "The library's own sleep is the default thread's less its timer slack. What an export takes",
        "above its own sleep (%.0f to %.0f us here) is mostly system calls made just after a wake-up:"
        % (min(above), max(above)),
        "the write of the command, the count of waiting bytes, the read of the reply. Back to back,",
        "caches warm and the simulator awake, the same exchange takes %.1f us (the raw round trip"
        % rtt["p50_us"],
        "above): the rest is what the same calls cost right after a wake-up on this machine.",
    ]
    lines += [
        "",
        "## Transactions: CPU and memory (the same 1000 calls)",
        "",
        "CPU is the calling thread's user and system time (CLOCK_THREAD_CPUTIME_ID) read around",
        "each call, and around each bare 1 ms sleep beside it; the difference is what the library",
        "spends above the sleep it waits in. Sleeps per call counts the host layer's `Sleep`",
        "calls made inside the export (one when the reply is there at the first poll).",
        "Allocations per call count every malloc, calloc, realloc and operator new on the calling",
        "thread during the calls (an interposed allocator in the benchmark program), plus the host",
        "layer's HeapAlloc calls.",
        "",
        "| Export | CPU per call (us) | CPU per bare 1 ms sleep (us) | CPU above the sleep (us) | Sleeps per call | Allocations per call |",
        "|---|---|---|---|---|---|",
    ]
    for name in EXPORTS:
        r = table["BM_" + name]
        worst_cpu = max(worst_cpu, r["cpu_above_sleep_us"])
        best_cpu = min(best_cpu, r["cpu_above_sleep_us"])
        worst_alloc = max(worst_alloc, r["allocations_per_call"])
        lines.append("| `%s` | %.1f | %.1f | %.1f | %.3f | %.3f |" % (
            name, r["cpu_us_per_call"], r["sleep_cpu_us"], r["cpu_above_sleep_us"],
            r["sleeps_per_call"], r["allocations_per_call"]))
    present = table["BM_OpenClosePresent"]
    lines += [
        "",
        "## OpenRudo and CloseRudo of a present board (%d pairs)" % present["iterations"],
        "",
        "Unit 1 announced by a running simulator beside unit 2's; each pair follows one timed bare",
        "1 ms sleep. The first attempt finds and opens the port, so neither call sleeps.",
        "",
        "| Call | Median (us) | 99th percentile (us) | Median / bare 1 ms sleep beside it (%.1f us) |"
        % present["sleep_p50_us"],
        "|---|---|---|---|",
        "| `OpenRudo` | %.1f | %.1f | %.3f |" % (
            present["open_p50_us"], present["open_p99_us"], present["open_ratio_to_sleep"]),
        "| `CloseRudo` | %.1f | %.1f | %.3f |" % (
            present["close_p50_us"], present["close_p99_us"], present["close_ratio_to_sleep"]),
        "",
        "## OpenRudo of an absent unit",
        "",
        "`OpenRudo(2)` while unit 2 is nowhere and both units' own announcements are withdrawn, with",
        "the host's device sources holding the devices below, none of them unit 2 (the board's",
        "hardware id at hub ports no unit uses, so each is looked at in full). One call is 100",
        "attempts, each a whole search of the sources as the library reads them, and 100 sleeps;",
        "each call follows 100 of the library's own `Sleep(1)` timed together, and the ratio is the",
        "call's median over theirs. Per attempt is what one attempt costs above its sleep. The",
        "host's calls are not counted for the tests here, as in the shipped library. A settled",
        "directory had nothing written to it for 3 s before the calls, as once every simulator has",
        "started, or as sysfs between plugs; the other had a file made and removed in it just",
        "before each call, as while devices come and go.",
        "",
        "What a search learns of sysfs is kept for the next while the terminals are unchanged. On",
        "sysfs the change test is the listing of `/sys/class/tty` (names and inode numbers, which",
        "kernfs never hands out again); the fake tree is plain files, where the directory's own",
        "status tells instead, and a directory changed within the last 2 s is read in full at",
        "every search (the row changed before each call: that fallback's cost; sysfs itself, whose",
        "directory times do not move, is read in full once per change). A search probes at most",
        "the first %s announcement files in name order and"
        % context.get("announcements_probed_per_search", "few"),
        "reads at most the first %s live boards among them, so no figure per file is given for them."
        % context.get("announcements_read_per_search", "few"),
        "",
        "| Devices | How many | Median (ms) | 100 x `Sleep(1)` beside it (ms) | Ratio | Per attempt (us) | Per device per attempt (us) |",
        "|---|---|---|---|---|---|---|",
    ]
    announced200 = in_memory200 = None
    sysfs = {}
    for label, count, settled, r in absent_rows(table):
        # A search reads no more than the first few announcement files, however many there are.
        per_device = "%.2f" % (r["attempt_us"] / count) if count and not label.startswith("announcement") else ""
        lines.append("| %s | %d | %.1f | %.1f | %.3f | %.1f | %s |" % (
            label, count, r["p50_ms"], r["hundred_sleeps_ms"], r["ratio_to_100_sleeps"],
            r["attempt_us"], per_device))
        if label.startswith("announcement") and count == 200 and settled:
            announced200 = r["ratio_to_100_sleeps"]
        if label.startswith("devices of the in-memory") and count == 200:
            in_memory200 = r["ratio_to_100_sleeps"]
        if label.startswith("USB serial terminals") and settled:
            sysfs[count] = r["ratio_to_100_sleeps"]
    lines += [
        "",
        "## Contention: threads calling GetDin, 480 calls in all",
        "",
        "Each round measures every thread count once, one after the other; a count's ratio is its",
        "calls per second over the single thread's of the same round. The rounds' median and",
        "their spread (lowest to highest) are shown, so that one round's noise does not decide.",
        "Callers are served in the order they began to wait, so at each change of holder the",
        "lock stays free until the next in line wakes from the `Sleep(1)` after its last try.",
        "",
        "| Units | Threads | Calls per second (median) | Ratio to one thread (median) | Spread of the ratio | Share of ResultBusy (median) |",
        "|---|---|---|---|---|---|",
    ]
    contention16 = float("inf")
    for units in (1, 2):
        r = table.get("BM_Contention/units:%d" % units)
        if r is None:
            continue
        for threads in (1, 2, 4, 8, 16):
            p = "t%d_" % threads
            lines.append("| %d | %d | %.0f | %.3f | %.3f - %.3f | %.3f |" % (
                units, threads, r[p + "calls_per_s"], r[p + "ratio_median"], r[p + "ratio_min"],
                r[p + "ratio_max"], r[p + "busy_share"]))
        contention16 = min(contention16, r["t16_ratio_median"])
    lines += ["", "Rounds per unit count: %d; failed calls (neither Ok nor Busy): %d." % (
        table["BM_Contention/units:1"]["rounds"],
        sum(table["BM_Contention/units:%d" % u]["failed_calls"] for u in (1, 2)))]
    fairness = table.get("BM_Fairness")
    if fairness is not None:
        lines += [
            "",
            "## Fairness: threads polling one unit back to back (%d calls a thread, shared)"
            % fairness["calls_per_thread"],
            "",
            "The threads call GetDin on unit 1 one call after another until their shared number of",
            "calls is used up, so a thread that gets the lock more often makes more of them. The",
            "share refused with ResultBusy and the calls carried out by the thread that made fewest",
            "over those of the one that made most are given as the median of the rounds and their",
            "worst round.",
            "",
            "| Threads | Share of ResultBusy (median) | Worst round | Slowest / fastest thread (median) | Worst round |",
            "|---|---|---|---|---|",
        ]
        for threads in (1, 2, 4, 8, 16):
            p = "t%d_" % threads
            lines.append("| %d | %.3f | %.3f | %.3f | %.3f |" % (
                threads, fairness[p + "busy_share"], fairness[p + "busy_share_max"],
                fairness[p + "slowest_to_fastest"], fairness[p + "slowest_to_fastest_min"]))
        lines += ["", "Rounds: %d; failed calls (neither Ok nor Busy): %d." % (
            fairness["rounds"], fairness["failed_calls"])]
    lines += windows_section(wine_figures(sys.argv[3] if len(sys.argv) > 3 else ""))
    lines += [
        "",
        "## Before and after",
        "",
        "Before: the library before its waits ran at the finest timer slack and before a search",
        "kept what it had read of sysfs, as first measured, and on this machine (the benchmark and",
        "library of commit a67d791: `taskset -c 6,7 build/host/bench/tolvar_bench",
        "--benchmark_filter='Floor_Sleep1|BM_Get|BM_Set|OpenAbsent_Sysfs|OpenAbsent_InMemory'`).",
        "After: this run (`bash scripts/bench.sh`, as above), the range of the rows above.",
        "",
        "| Measure | Before | Before, this machine | After | Aim |",
        "|---|---|---|---|---|",
        "| each export's median / bare 1 ms sleep of a default thread beside it | %s | %s | %.3f - %.3f | <= %.2f |"
        % (BEFORE["latency"] + (best_ratio, worst_ratio, TARGETS["latency"])),
        "| CPU per transaction above that sleep | %s | %s | %.1f - %.1f us | <= %.0f us |"
        % (BEFORE["cpu_us"] + (best_cpu, worst_cpu, TARGETS["cpu_us"])),
    ]
    for count in (200, 2000):
        if count in sysfs:
            lines.append("| absent-unit OpenRudo, %d fake sysfs terminals / 100 of its sleeps | %s | %s | %.3f | <= %.1f |"
                         % ((count,) + BEFORE["open_sysfs_%d" % count]
                            + (sysfs[count], TARGETS["open_sysfs_%d" % count])))
    lines += [
        "| each export on stock Windows (expected, see above) | >= 15.6 ms | | about 1 ms | about 1 ms |",
        "| 500 polls of a silent board on stock Windows (expected) | about 7.8 s | | about 0.5 s | about 0.5 s |",
    ]
    modbus = table.get("BM_Modbus")
    if modbus is not None and "modbus_p50_us" in modbus:
        lines += [
            "",
            "## tolvard over Modbus TCP",
            "",
            "tolvard as its own process with [modbus] on, serving one simulated board of unit 1 at",
            "its default interval (50 ms); libmodbus as the client, on the loopback interface. The",
            "sixteen inputs read with FC2 alternate with `GetDin` called directly on another",
            "simulated board, 1000 of each; the service answers from its poller's latest reading.",
            "Then 1 and 16 clients read the inputs back to back for 2 s each; the board reads are",
            "the input queries the service's board received meanwhile.",
            "",
            "| Measure | Median (us) | 99th percentile (us) | Modbus / direct |",
            "|---|---|---|---|",
            "| `GetDin`, direct | %.1f | | |" % modbus["direct_p50_us"],
            "| FC2 read of the inputs over Modbus TCP | %.1f | %.1f | %.3f |" % (
                modbus["modbus_p50_us"], modbus["modbus_p99_us"], modbus["modbus_to_direct"]),
            "",
            "| Clients | Requests per second | Board reads per second | Board reads per request |",
            "|---|---|---|---|",
        ]
        for clients in (1, 16):
            p = "c%d_" % clients
            lines.append("| %d | %.0f | %.1f | %.5f |" % (
                clients, modbus[p + "requests_per_s"], modbus[p + "board_reads_per_s"],
                modbus[p + "board_reads_per_request"]))
        lines += ["", "Failed requests and calls: %d." % modbus["failed_calls"]]
    keeps_up = table.get("BM_History_KeepsUp/10000/10")
    million = table.get("BM_History_MillionChanges")
    busy_day = table.get("BM_History_BusyDay")
    if keeps_up and million and busy_day:
        lines += [
            "",
            "## tolvard's history",
            "",
            "The real hub and recorder, their store on this machine's disk: the two units' pollers",
            "hand %d changes a second to the recorder for %d s, each a reading that differs from"
            % (keeps_up["rate_per_s"], keeps_up["changes"] / keeps_up["rate_per_s"]),
            "the one before, while its thread commits a batch each half second (write-ahead log,",
            "synchronous commits). A reading's hand-over is the hub's publication with the recorder",
            "subscribed: all a poller waits for before its next reading.",
            "",
            "| Measure | Value |",
            "|---|---|",
            "| changes handed over / written / dropped / lost | %d / %d / %d / %d |" % (
                keeps_up["changes"], keeps_up["written"], keeps_up["dropped"], keeps_up["lost"]),
            "| a reading's hand-over: 99th percentile / most (us) | %.1f / %.1f |" % (
                keeps_up["hand_over_p99_us"], keeps_up["hand_over_max_us"]),
            "| the writer done after the last change (ms) | %.1f |" % keeps_up["drain_ms"],
            "| the store alone: changes appended a second, in batches of 5000 | %.0f |"
            % million["rows_per_s"],
            "| the store's size per million changes (MiB) | %.1f |" % million["mib_per_million"],
            "| one day of a busy board: rows (both units, a change each 100 ms, counters and a command each minute) | %d |"
            % busy_day["rows"],
            "| that day's store (MiB) | %.1f |" % busy_day["store_mib"],
            "| that day drawn in 1000 points per lane, 28 lanes a unit: median / most (ms) | %.0f / %.0f |"
            % (busy_day["draw_p50_ms"], busy_day["draw_max_ms"]),
            "| the drawing's answer (KiB) | %.0f |" % busy_day["draw_kib"],
            "| a page of 1000 rows from the middle of that day: median (ms) | %.1f |"
            % busy_day["page_p50_ms"],
        ]
    if front_ends:
        lines += front_end_lines(front_ends)
    lines += [
        "",
        "## Against the targets",
        "",
        "| Target | Aim | Measured (worst case) | |",
        "|---|---|---|---|",
        "| median query latency / bare 1 ms sleep of a default thread beside it | <= %.2f | %.3f | %s |" % (
            TARGETS["latency"], worst_ratio, verdict(worst_ratio <= TARGETS["latency"])),
        "| CPU per transaction above a bare 1 ms sleep | <= %.0f us | %.1f us | %s |" % (
            TARGETS["cpu_us"], worst_cpu, verdict(worst_cpu <= TARGETS["cpu_us"])),
        "| allocations per transaction | 0 | %.3f | %s |" % (
            worst_alloc, verdict(worst_alloc <= TARGETS["allocations"])),
    ]
    if announced200 is not None:
        lines.append("| absent-unit OpenRudo, 200 announcement files (settled directory) / 100 sleeps | <= %.2f | %.3f | %s |" % (
            TARGETS["open_announced"], announced200,
            verdict(announced200 <= TARGETS["open_announced"])))
    if in_memory200 is not None:
        lines.append("| absent-unit OpenRudo, 200 in-memory devices / 100 sleeps | <= %.2f | %.3f | %s |" % (
            TARGETS["open_in_memory"], in_memory200,
            verdict(in_memory200 <= TARGETS["open_in_memory"])))
    for count in (200, 2000):
        key = "open_sysfs_%d" % count
        if count in sysfs:
            lines.append("| absent-unit OpenRudo, %d fake sysfs terminals (settled) / 100 sleeps | <= %.1f | %.3f | %s |" % (
                count, TARGETS[key], sysfs[count], verdict(sysfs[count] <= TARGETS[key])))
    lines += [
        "| 16 threads / one thread, calls per second (median of the rounds) | >= %.2f | %.3f | %s |" % (
            TARGETS["contention"], contention16, verdict(contention16 >= TARGETS["contention"])),
    ]
    if fairness is not None:
        busy16 = fairness["t16_busy_share_max"]
        spread16 = fairness["t16_slowest_to_fastest_min"]
        lines += [
            "| 16 pollers of one unit: share of ResultBusy (worst round) | %.0f | %.3f | %s |" % (
                TARGETS["busy_16"], busy16, verdict(busy16 <= TARGETS["busy_16"])),
            "| 16 pollers of one unit: slowest / fastest thread's calls (worst round) | >= %.1f | %.3f | %s |" % (
                TARGETS["spread_16"], spread16, verdict(spread16 >= TARGETS["spread_16"])),
        ]
    if keeps_up:
        delayed = keeps_up["hand_over_max_us"] / 1000.0
        kept = keeps_up["dropped"] == 0 and keeps_up["lost"] == 0 and \
            keeps_up["written"] >= keeps_up["changes"] and delayed < keeps_up["interval_ms"]
        lines.append("| history keeps up with changes a second, none dropped, no reading delayed beyond its %d ms interval | %d | %d, longest hand-over %.2f ms | %s |" % (
            keeps_up["interval_ms"], TARGETS["history_rate"], keeps_up["rate_per_s"], delayed,
            verdict(kept and keeps_up["rate_per_s"] >= TARGETS["history_rate"])))
    if front_ends:
        what, p95, bound = page_target(front_ends)
        lines.append("| input change to the panel's page (%s), 95th percentile | <= %.0f ms (one interval + %.0f) | %.1f ms | %s |" % (
            what, bound, TARGETS["page_above_interval_ms"], p95, verdict(p95 <= bound)))
    lines += [
        "",
        "![latency](latency.png)",
        "",
    ]
    # The fleet page's figures, from bench/fleet_page.py, measured apart.
    fleet = os.path.join(docs, "fleet-performance.md")
    if os.path.exists(fleet):
        with open(fleet) as section:
            lines += [section.read()]
    os.makedirs(docs, exist_ok=True)
    with open(os.path.join(docs, "performance.md"), "w") as out:
        out.write("\n".join(lines))
    with open(os.path.join(docs, "performance.json"), "w") as out:
        json.dump(runs, out, indent=1)
        out.write("\n")
    plot(table, docs)


def plot(table, docs):
    rows = [("Sleep(1)", table["BM_Floor_Sleep1"]), ("raw RTT", table["BM_Floor_RawRoundTrip"])]
    rows += [(name, table["BM_" + name]) for name in EXPORTS]
    if "p50_us" in table.get("BM_Peer_PythonSerial", {}):
        rows.append(("python3-serial", table["BM_Peer_PythonSerial"]))
    present = table["BM_OpenClosePresent"]
    rows.append(("OpenRudo", {"p50_us": present["open_p50_us"], "p99_us": present["open_p99_us"]}))
    rows.append(("CloseRudo", {"p50_us": present["close_p50_us"], "p99_us": present["close_p99_us"]}))
    data = os.path.join(docs, ".latency.dat")
    with open(data, "w") as out:
        for label, r in rows:
            out.write('"%s" %f %f\n' % (label, r["p50_us"], r["p99_us"]))
    script = """
set terminal pngcairo size 900,480
set output '%s'
set title 'Latency per call (us): median and 99th percentile; bare Sleep(1) median %.0f us'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set xtics rotate by -30
set ylabel 'microseconds'
set grid ytics
set key top left
plot '%s' using 2:xtic(1) title 'median', '' using 3 title '99th percentile'
""" % (os.path.join(docs, "latency.png"), table["BM_Floor_Sleep1"]["p50_us"], data)
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as error:
        print("no plot: %s" % error)
    finally:
        os.remove(data)


if __name__ == "__main__":
    main()
