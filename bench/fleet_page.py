# SPDX-License-Identifier: MIT
"""The fleet page under a fleet: tolvar-fleetsim's machines on one mosquitto, each changing an
input once a second on average, tolvard's fleet page in headless Chromium. Measured: the time
from a change (the "ts" its machine stamped it with) to the animation frame after the page
showed it, for every change the page shows in the window; the time from a will on the broker
to the page showing the machine offline; the CPU and memory of the broker, the service, the
page (its renderer) and the generator over the window.

    TOLVARD=build/host/tools/service/tolvard TOLVAR_FLEETSIM=build/host/tools/fleetsim/tolvar-fleetsim \\
    python3 bench/fleet_page.py [--machines 1000 5000] [--seconds 30] [--out docs]

writes OUT/fleet-performance.json and OUT/fleet-performance.md (which bench/report.py takes into
docs/performance.md)."""
import argparse
import datetime
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from boardsim import wait_until  # noqa: E402
from fleetsim import FleetSim  # noqa: E402
from free_port import free_port  # noqa: E402
from mqtt_broker import Broker  # noqa: E402

import paho.mqtt.client as mqtt  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

TOLVARD = os.environ["TOLVARD"]
PREFIX = "plant"
RATE = 1.0      # changes a second of each machine
WARM_UP = 5     # seconds before the window
WILLS = 20      # machines dropped, one after the other, for the will's time to the page
TICK = os.sysconf("SC_CLK_TCK")
GOAL_P99_MS = 250

# Injected into the page: each change of a unit's data-ts, timed at the animation frame after
# it; each machine turning offline, timed when the page marks it.
OBSERVE = """
window.fleetBench = {latencies: [], offline: {}};
const pending = [];
new MutationObserver((records) => {
  const now = Date.now();
  for (const record of records) {
    const target = record.target;
    if (record.attributeName === "data-ts") {
      pending.push(Date.parse(target.getAttribute("data-ts")));
    } else if (record.attributeName === "data-status" &&
               target.getAttribute("data-status") === "offline") {
      window.fleetBench.offline[target.id.slice(2)] = now;
    }
  }
  if (pending.length > 0) {
    requestAnimationFrame(() => {
      const shown = Date.now();
      for (const stamped of pending.splice(0)) window.fleetBench.latencies.push(shown - stamped);
    });
  }
}).observe(document.getElementById("machines"),
           {subtree: true, attributes: true, attributeFilter: ["data-ts", "data-status"]});
"""


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def renderers(driver_pid):
    found = []
    for pid in descendants(driver_pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
                if b"--type=renderer" in cmdline.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))]


class WillWatcher:
    """The wall-clock time each machine's "offline" reached a client of the broker."""

    def __init__(self, port):
        self.seen = {}
        self.lock = threading.Lock()
        self.client = mqtt.Client(client_id="fleet-bench-%d" % os.getpid())
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port)
        self.client.subscribe(PREFIX + "/+/status", qos=1)
        self.client.loop_start()

    def on_message(self, client, userdata, message):
        if message.payload == b"offline" and not message.retain:
            with self.lock:
                self.seen[message.topic.split("/")[1]] = time.time() * 1000

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def chromium(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-sync",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-dev-shm-usage", "--window-size=1400,1000",
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def run(machines, seconds):
    directory = tempfile.mkdtemp(prefix="fleet-bench-")
    env = dict(os.environ, XDG_RUNTIME_DIR=directory)
    broker = Broker(directory)
    fleet = service = browser = watcher = None
    try:
        panel_port = free_port()
        config = os.path.join(directory, "tolvard.conf")
        with open(config, "w") as out:
            out.write('[local]\nenabled = false\n[panel]\nenabled = true\nlisten = "127.0.0.1:%d"\n'
                      'no-token = true\nfleet = true\n[mqtt]\nhost = "127.0.0.1"\nport = %d\n'
                      'prefix = "%s"\n' % (panel_port, broker.port, PREFIX))
        service = subprocess.Popen([TOLVARD, "--config", config], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fleet = FleetSim(broker.port, machines, ready_timeout=120, prefix=PREFIX, rate=RATE,
                         threads=2)
        watcher = WillWatcher(broker.port)
        profile = os.path.join(directory, "chromium")
        browser = chromium(profile)
        browser.set_script_timeout(60)
        url = "http://127.0.0.1:%d/fleet.html" % panel_port
        if not wait_until(lambda: service.poll() is None and listening(panel_port)):
            raise RuntimeError("tolvard did not serve the panel")
        loaded = time.monotonic()
        browser.get(url)
        count = "return document.querySelectorAll('section.machine').length;"
        if not wait_until(lambda: browser.execute_script(count) >= machines, timeout=120):
            raise RuntimeError("the page did not show %d machines" % machines)
        first_frame_s = time.monotonic() - loaded
        browser.execute_script(OBSERVE)
        time.sleep(WARM_UP)  # the window starts once the page has settled
        pids = {"broker": [broker.process.pid], "service": [service.pid],
                "generator": [fleet.process.pid],
                "page": renderers(browser.service.process.pid)}
        cpu_before = {name: sum(cpu_seconds(p) for p in group) for name, group in pids.items()}
        browser.execute_script("window.fleetBench.latencies = [];")
        began = time.monotonic()
        time.sleep(seconds)  # the measuring window
        elapsed = time.monotonic() - began
        latencies = browser.execute_script("return window.fleetBench.latencies.splice(0);")
        cpu = {name: 100 * (sum(cpu_seconds(p) for p in group) - cpu_before[name]) / elapsed
               for name, group in pids.items()}
        memory = {name: sum(rss_mib(p) for p in group) for name, group in pids.items()}
        heap = browser.execute_script("return performance.memory.usedJSHeapSize;") / 2 ** 20
        # Wills: a machine's connection cut, its will from the broker, the page's offline.
        names = ["sim-%04d" % n if machines < 10000 else "sim-%05d" % n
                 for n in range(1, WILLS + 1)]
        for name in names:
            fleet.send("drop " + name)
            wait_until(lambda n=name: n in watcher.seen, timeout=30)
        wait_until(lambda: len(browser.execute_script(
            "return Object.keys(window.fleetBench.offline);")) >= WILLS, timeout=30)
        shown = browser.execute_script("return window.fleetBench.offline;")
        wills = [shown[n] - watcher.seen[n] for n in names if n in shown and n in watcher.seen]
        return {
            "machines": machines, "rate_per_machine": RATE, "window_s": round(elapsed, 1),
            "changes_shown": len(latencies),
            "changes_per_s": round(len(latencies) / elapsed, 1),
            "latency_ms": {"p50": statistics.median(latencies),
                           "p99": percentile(latencies, 0.99), "worst": max(latencies)},
            "will_ms": {"p50": statistics.median(wills), "worst": max(wills),
                        "count": len(wills)},
            "first_frame_s": round(first_frame_s, 2),
            "cpu_percent": {k: round(v, 1) for k, v in cpu.items()},
            "rss_mib": {k: round(v, 1) for k, v in memory.items()},
            "page_js_heap_mib": round(heap, 1),
        }
    finally:
        if browser:
            browser.quit()
        if watcher:
            watcher.close()
        if fleet:
            fleet.stop()
        if service:
            service.terminate()
            service.wait(timeout=30)
        broker.kill()
        shutil.rmtree(directory, ignore_errors=True)


def listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def markdown(results, command):
    about = (
        "Measured by `%s` on %s (%d CPUs, load %.2f when it started): tolvar-fleetsim's "
        "machines on one mosquitto, each changing one input once a second on average (at "
        "random times), tolvard's fleet page in headless Chromium. Latency runs from the time "
        "a machine stamped its change to the animation frame after the page showed it, for "
        "every change the page showed in the window; a will's time runs from a client of the "
        "broker receiving a machine's offline to the page marking it. CPU is per cent of one "
        "processor over the window." % (command, results[0]["when"], os.cpu_count(),
                                          results[0]["load"]))
    lines = [
        "## The fleet page",
        "",
    ] + textwrap.wrap(about, 95) + [
        "",
        "| Machines | Changes shown a second | Latency p50 (ms) | p99 (ms) | worst (ms) | "
        "Will to page, median / worst (ms) | Whole fleet on the page (s) |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in results:
        lines.append("| %d | %.0f | %d | %d | %d | %d / %d | %.1f |" % (
            r["machines"], r["changes_per_s"], r["latency_ms"]["p50"], r["latency_ms"]["p99"],
            r["latency_ms"]["worst"], r["will_ms"]["p50"], r["will_ms"]["worst"],
            r["first_frame_s"]))
    lines += ["", "| Machines | CPU: broker | service | page | generator | Memory (MiB): broker | "
              "service | page | page's JS heap |", "|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        c, m = r["cpu_percent"], r["rss_mib"]
        lines.append("| %d | %.0f%% | %.0f%% | %.0f%% | %.0f%% | %.0f | %.0f | %.0f | %.0f |" % (
            r["machines"], c["broker"], c["service"], c["page"], c["generator"], m["broker"],
            m["service"], m["page"], r["page_js_heap_mib"]))
    goal = next((r for r in results if r["machines"] == 1000), None)
    if goal:
        p99 = goal["latency_ms"]["p99"]
        lines += ["", "Goal: p99 under %d ms at 1,000 machines each changing once a second: %d ms, "
                  "%s." % (GOAL_P99_MS, p99, "met" if p99 < GOAL_P99_MS else "missed")]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--machines", type=int, nargs="+", default=[1000, 5000])
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--out", default=os.path.join(HERE, "..", "docs"))
    args = parser.parse_args()
    # A socket for each machine, in the generator and in the broker (which inherits this).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    when = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    load = os.getloadavg()[0]
    results = []
    for machines in args.machines:
        result = run(machines, args.seconds)
        result.update(when=when, load=load)
        print(json.dumps(result), flush=True)
        results.append(result)
    with open(os.path.join(args.out, "fleet-performance.json"), "w") as out:
        json.dump(results, out, indent=1)
        out.write("\n")
    with open(os.path.join(args.out, "fleet-performance.md"), "w") as out:
        out.write(markdown(results, "python3 bench/fleet_page.py --machines %s --seconds %d" %
                           (" ".join(map(str, args.machines)), args.seconds)))


if __name__ == "__main__":
    main()
