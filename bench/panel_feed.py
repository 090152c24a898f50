# SPDX-License-Identifier: MIT
"""How live tolvard's panel feed is: the time from a change of the simulated inputs to the first
event of the feed that shows it, and how many events a page is sent while nothing changes.

    TOLVARD=build/host/tools/service/tolvard TOLVARCTL=build/host/tools/tolvarctl/tolvarctl \\
    TOLVAR_BOARDSIM=build/host/tools/boardsim/tolvar-boardsim python3 bench/panel_feed.py
"""
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "panel"))
from boardsim import Simulator, private_runtime  # noqa: E402
from panel_fixture import EventStream, Panel  # noqa: E402

QUIET_SECONDS = 3
CHANGES = 40


def main():
    runtime = private_runtime()
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    sim = Simulator(os.environ["TOLVAR_BOARDSIM"], env)
    panel = Panel(runtime, env)
    try:
        stream = EventStream(panel)
        stream.until(lambda e: all(u["state"] == "present" for u in e["units"]))
        started = time.monotonic()
        quiet = 0
        while stream.next(timeout=max(0, QUIET_SECONDS - (time.monotonic() - started))):
            quiet += 1
        latencies = []
        for change in range(1, CHANGES + 1):
            value = (change * 0x0101) & 0xFFFF
            sent = time.monotonic()
            sim.send("inputs", "1", str(value))
            stream.until(lambda e: e["units"][0]["din"] == value)
            latencies.append((time.monotonic() - sent) * 1000)
        stream.close()
        latencies.sort()
        print("events while nothing changes (%d s):      %d" % (QUIET_SECONDS, quiet))
        print("inputs change -> event (ms, %d changes): median %.1f, 95th %.1f, most %.1f" %
              (CHANGES, statistics.median(latencies),
               latencies[int(len(latencies) * 0.95) - 1], latencies[-1]))
    finally:
        panel.stop()
        sim.stop()
        shutil.rmtree(runtime, ignore_errors=True)


if __name__ == "__main__":
    main()
