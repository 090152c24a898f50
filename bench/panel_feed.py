# SPDX-License-Identifier: MIT
"""How live tolvar-panel's feed is: events a second while a page listens, and the time from a
change of the simulated inputs to the first event that shows it.

    TOLVAR_PANEL=build/host/tools/panel/tolvar-panel \\
    TOLVAR_BOARDSIM=build/host/tools/boardsim/tolvar-boardsim python3 bench/panel_feed.py
"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "panel"))
from boardsim import PrivateSimulator  # noqa: E402
from panel_fixture import EventStream, Panel  # noqa: E402

SECONDS = 5
CHANGES = 40


def main():
    sim = PrivateSimulator(os.environ["TOLVAR_BOARDSIM"])
    env = dict(os.environ, XDG_RUNTIME_DIR=sim.runtime)
    env.pop("TOLVAR_PANEL_TOKEN", None)
    panel = Panel(env)
    try:
        stream = EventStream(panel)
        stream.next()
        started = time.monotonic()
        first = stream.next()["units"][0]["readings"]
        events = 0
        while time.monotonic() - started < SECONDS:
            last = stream.next()
            events += 1
        elapsed = time.monotonic() - started
        readings = last["units"][0]["readings"] - first
        latencies = []
        for change in range(1, CHANGES + 1):
            value = (change * 0x0101) & 0xFFFF
            sent = time.monotonic()
            sim.send("inputs", "1", str(value))
            stream.until(lambda e: e["units"][0]["din"] == value)
            latencies.append((time.monotonic() - sent) * 1000)
        stream.close()
        latencies.sort()
        print("events per second while a page listens: %.1f" % (events / elapsed))
        print("readings of unit 1 per second:          %.1f" % (readings / elapsed))
        print("inputs change -> event (ms, %d changes): median %.1f, 95th %.1f, most %.1f" %
              (CHANGES, statistics.median(latencies),
               latencies[int(len(latencies) * 0.95) - 1], latencies[-1]))
    finally:
        panel.stop()
        sim.stop()


if __name__ == "__main__":
    main()
