# SPDX-License-Identifier: MIT
"""tolvard with every front-end on, as its own process against tolvar-boardsim: how soon an
input change reaches each front-end while all are attached at once, tolvarctl through the
service against tolvarctl opening the board itself, and the service's CPU and memory idle and
with everything attached. Writes what it measured as JSON for bench/report.py.

    TOLVARD=build/host/tools/service/tolvard TOLVARCTL=build/host/tools/tolvarctl/tolvarctl \\
    TOLVAR_BOARDSIM=build/host/tools/boardsim/tolvar-boardsim \\
    /usr/bin/python3 bench/service_front_ends.py build/host/bench/front-ends.json

(Debian's python3: python3-paho-mqtt, python3-pymodbus and python3-selenium are installed for
it; without Chromium the page in the browser is left out.)
"""
import datetime
import importlib.util
import json
import math
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in ("support", "service", "panel"):
    sys.path.insert(0, os.path.join(HERE, "..", "tests", folder))
from boardsim import Simulator, private_runtime, wait_until  # noqa: E402
from free_port import free_port  # noqa: E402
from mqtt_broker import Broker  # noqa: E402
from panel_fixture import EventStream, Panel  # noqa: E402
from service_fixture import TOLVARCTL, Client, Service  # noqa: E402

import paho.mqtt.client as mqtt  # noqa: E402
from pymodbus.client import ModbusTcpClient  # noqa: E402

INTERVAL_MS = 50  # [service] interval, the default
MODBUS_POLL_MS = 10  # how often the Modbus client asks for the inputs (FC2)
CHANGES = 60
WINDOW_S = int(os.environ.get("BENCH_WINDOW_S", 30))  # for the CPU used
ROUNDS = 100  # of tolvarctl each way
BOUND = 30  # seconds, for anything waited for
PREFIX, MACHINE = "bench", "tolvard"
ROOT = PREFIX + "/" + MACHINE  # the service's topics
READING = "unit 1 < AT+GETIOPORT=DIP0,DIP1"  # the line of one reading of unit 1's inputs


def config(*sections):
    """The service's configuration: unit 1 only (unit 2 is left for tolvarctl to open itself),
    at the default interval, with the given sections."""
    return "[service]\nunits = [1]\ninterval = %d\n%s" % (INTERVAL_MS, "".join(sections))


def stats(samples):
    ordered = sorted(samples)
    return {"count": len(ordered), "median_ms": statistics.median(ordered),
            "p95_ms": ordered[math.ceil(0.95 * len(ordered)) - 1], "worst_ms": ordered[-1]}


class Process:
    """What /proc says of a process: CPU time used, resident memory."""

    def __init__(self, pid):
        self.pid = pid
        self.tick = os.sysconf("SC_CLK_TCK")

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / self.tick  # utime, stime

    def memory_kb(self):
        found = {}
        with open("/proc/%d/status" % self.pid) as status:
            for line in status:
                name, _, value = line.partition(":")
                if name in ("VmRSS", "VmHWM"):
                    found[name] = int(value.split()[0])
        return found


def window(service, simulator, seconds=WINDOW_S):
    """The service's CPU over seconds, as a share of one processor, its memory after them, and
    the readings of unit 1's inputs the board received meanwhile."""
    process = Process(service.process.pid)
    mark = simulator.mark()
    used = process.cpu_seconds()
    began = time.monotonic()
    time.sleep(seconds)  # the window measured, not a wait for anything
    elapsed = time.monotonic() - began
    used = process.cpu_seconds() - used
    reads = sum(line.startswith(READING) for line in simulator.output_since(mark))
    memory = process.memory_kb()
    return {"window_s": elapsed, "cpu_seconds": used, "cpu_percent": 100 * used / elapsed,
            "vmrss_kb": memory["VmRSS"], "vmhwm_kb": memory["VmHWM"],
            "board_reads_per_s": reads / elapsed}


class FirstSeen:
    """When each value was first seen by one client (time.monotonic())."""

    def __init__(self):
        self.times = {}
        self.lock = threading.Lock()

    def saw(self, value, at):
        with self.lock:
            self.times.setdefault(value, at)

    def get(self, value):
        with self.lock:
            return self.times.get(value)


class Listeners:
    """The clients of every front-end, each on a thread of its own noting when it first saw
    each value of unit 1's inputs: the panel's feed, a subscriber of the broker's din topic, a
    subscriber on the local socket, a Modbus client polling FC2."""

    def __init__(self, panel, broker_port, modbus_port, socket_path):
        self.seen = {name: FirstSeen() for name in ("feed", "broker", "local", "modbus")}
        self.running = True
        self.threads = []
        self.feed = EventStream(panel)
        self.start(self.read_feed)
        self.local = Client(socket_path)
        self.local.send({"op": "subscribe", "unit": 1})
        self.start(self.read_local)
        self.modbus = ModbusTcpClient("127.0.0.1", port=modbus_port, timeout=BOUND, retries=0)
        if not self.modbus.connect():
            raise RuntimeError("no Modbus connection")
        self.modbus_polls = self.modbus_failures = 0
        self.start(self.poll_modbus)
        self.broker = mqtt.Client(client_id="bench-%d" % os.getpid(), clean_session=True)
        self.broker.on_message = self.on_broker_message
        self.broker.connect("127.0.0.1", broker_port, keepalive=30)
        self.broker.subscribe(ROOT + "/unit1/din", qos=1)
        self.broker.loop_start()

    def start(self, target):
        thread = threading.Thread(target=target, daemon=True)
        thread.start()
        self.threads.append(thread)

    def read_feed(self):
        while self.running:
            try:
                event = self.feed.next(timeout=BOUND)
            except socket.timeout:
                continue
            except (OSError, ValueError):
                return  # closed
            if event is None:
                if self.feed.ended:
                    return
                continue  # nothing changed for a while
            self.seen["feed"].saw(event["units"][0]["din"], time.monotonic())

    def read_local(self):
        while self.running:
            try:
                message = self.local.read_line()
            except socket.timeout:
                continue  # nothing changed for a while
            except OSError:
                return
            if message is None:
                return
            if message.get("event") == "unit":
                self.seen["local"].saw(message["unit"]["din"], time.monotonic())

    def poll_modbus(self):
        period = MODBUS_POLL_MS / 1000
        due = time.monotonic()
        while self.running:
            answer = self.modbus.read_discrete_inputs(0, 16, slave=1)
            now = time.monotonic()
            self.modbus_polls += 1
            if answer.isError():
                self.modbus_failures += 1
            else:
                self.seen["modbus"].saw(sum(1 << b for b, on in enumerate(answer.bits[:16]) if on),
                                        now)
            due += period
            time.sleep(max(0.0, due - time.monotonic()))

    def on_broker_message(self, client, userdata, message):
        self.seen["broker"].saw(json.loads(message.payload)["value"], time.monotonic())

    def close(self):
        self.running = False
        self.broker.loop_stop()
        self.broker.disconnect()
        self.feed.close()
        self.local.close()
        for thread in self.threads:
            thread.join(timeout=BOUND)
        self.modbus.close()


class Page:
    """The panel's page in headless Chromium, noting (in the page) when the text of unit 1's
    inputs changed, on the wall clock."""

    WATCH = """
        window.benchSeen = [];
        const inputs = document.getElementById("u1-din");
        new MutationObserver(() => window.benchSeen.push(
            [performance.timeOrigin + performance.now(), inputs.textContent]))
          .observe(inputs, {childList: true, characterData: true, subtree: true});
    """

    def __init__(self, panel):
        from panel_page import PanelPage
        self.page = PanelPage(panel.url, panel.token, units=(1,))
        self.page.browser.execute_script(self.WATCH)
        self.seen = {}

    def first_seen(self, value):
        """When the page first showed value, on the wall clock (time.time()); None while not."""
        for at, text in self.page.browser.execute_script("return window.benchSeen.splice(0);"):
            if text.split() and text.split()[0].startswith("0x"):
                self.seen.setdefault(int(text.split()[0], 16), at / 1000)
        return self.seen.get(value)

    def quit(self):
        self.page.quit()


def control_line(path, line):
    """Sends one control line to the simulator on its socket; when it was sent (monotonic and
    wall clock) and when its answer came (monotonic)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as control:
        control.settimeout(BOUND)
        control.connect(path)
        sent, sent_wall = time.monotonic(), time.time()
        control.sendall((line + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = control.recv(512)
            if not chunk:
                break
            answer += chunk
        answered = time.monotonic()
    if not answer.startswith(b"ok"):
        raise RuntimeError("control line %r: %r" % (line, answer))
    return sent, sent_wall, answered


def input_changes(simulator, listeners, page):
    """CHANGES changes of unit 1's inputs, each after a pause of up to one interval drawn at
    random, so that the changes fall anywhere in the poller's interval; each front-end's delay
    in milliseconds from the control line's sending to its client first seeing the value."""
    delays = {name: [] for name in list(listeners.seen) + (["page"] if page else [])}
    control = []
    draw = random.Random(7)
    for change in range(1, CHANGES + 1):
        value = (change * 0x0101) & 0xFFFF
        time.sleep(draw.uniform(0, INTERVAL_MS / 1000))
        sent, sent_wall, answered = control_line(simulator.control, "inputs 1 %d" % value)
        control.append((answered - sent) * 1000)
        if not wait_until(lambda: all(seen.get(value) for seen in listeners.seen.values()),
                          timeout=BOUND, interval=0.002):
            raise RuntimeError("change %d not seen through %s" % (change, ", ".join(
                name for name, seen in listeners.seen.items() if not seen.get(value))))
        for name, seen in listeners.seen.items():
            delays[name].append((seen.get(value) - sent) * 1000)
        if page:
            shown = wait_until(lambda: page.first_seen(value), timeout=BOUND, interval=0.005)
            if not shown:
                raise RuntimeError("change %d not shown on the page" % change)
            delays["page"].append((shown - sent_wall) * 1000)
    result = {name: stats(samples) for name, samples in delays.items()}
    result["control_line"] = stats(control)
    return result


def tolvarctl_rounds(env):
    """`tolvarctl din` through the service (unit 1) and opening the board itself (unit 2), one
    after the other in alternating order, ROUNDS times; wall times in milliseconds."""
    ways = {"service": ["--service", "-u", "1", "din"], "direct": ["--direct", "-u", "2", "din"]}
    times = {way: [] for way in ways}
    failed = 0
    for round_number in range(ROUNDS):
        order = ["service", "direct"] if round_number % 2 == 0 else ["direct", "service"]
        for way in order:
            began = time.monotonic()
            result = subprocess.run([TOLVARCTL, *ways[way]], env=env, capture_output=True,
                                    timeout=BOUND)
            times[way].append((time.monotonic() - began) * 1000)
            failed += result.returncode != 0
    service, direct = stats(times["service"]), stats(times["direct"])
    return {"rounds": ROUNDS, "failed": failed, "service": service, "direct": direct,
            "ratio": service["median_ms"] / direct["median_ms"]}


def chromium_there():
    return (importlib.util.find_spec("selenium") is not None and
            os.path.exists("/usr/bin/chromium") and os.path.exists("/usr/bin/chromedriver"))


def main():
    out = sys.argv[1]
    runtime = private_runtime()
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    simulator = Simulator(os.environ["TOLVAR_BOARDSIM"], env, "both", trace=True)
    broker = service = listeners = page = None
    result = {"context": {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "cpus_allowed": sorted(os.sched_getaffinity(0)), "load_avg": list(os.getloadavg()),
        "interval_ms": INTERVAL_MS, "modbus_poll_ms": MODBUS_POLL_MS, "window_s": WINDOW_S,
        "clock_ticks_per_s": os.sysconf("SC_CLK_TCK")}}
    try:
        # The local socket alone, nobody connected: then tolvarctl both ways.
        service = Service(runtime, env, config())
        time.sleep(1)  # past the start, before the window
        result["idle_local"] = window(service, simulator)
        result["tolvarctl"] = tolvarctl_rounds(env)
        service.stop()

        # Every front-end on, nobody attached but the service's own broker connection.
        broker = Broker(runtime)
        modbus_port = free_port()
        panel = Panel(runtime, env, config(
            '[panel]\nenabled = true\nlisten = "127.0.0.1:0"\n',
            '[mqtt]\nenabled = true\nhost = "127.0.0.1"\nport = %d\nprefix = "%s"\n'
            'machine = "%s"\n' % (broker.port, PREFIX, MACHINE),
            '[modbus]\nenabled = true\nlisten = "127.0.0.1"\nport = %d\n' % modbus_port))
        service = panel.service
        if not wait_until(lambda: any("modbus: serving" in line for line in service.log_lines())):
            raise RuntimeError("no Modbus front-end: %s" % service.log_lines())
        time.sleep(1)
        result["idle_all"] = window(service, simulator)

        # All four attached (and the page in Chromium, where there is one).
        listeners = Listeners(panel, broker.port, modbus_port, service.socket)
        if chromium_there():
            page = Page(panel)
        if not wait_until(lambda: all(seen.get(0) for seen in listeners.seen.values())):
            raise RuntimeError("not every front-end answered")
        result["context"]["page_in_browser"] = page is not None
        result["attached"] = window(service, simulator)
        result["latency"] = input_changes(simulator, listeners, page)
        after = Process(service.process.pid).memory_kb()
        result["attached"]["vmhwm_after_changes_kb"] = after["VmHWM"]
        result["modbus_polls"] = {"polls": listeners.modbus_polls,
                                  "failed": listeners.modbus_failures}
    finally:
        if page:
            page.quit()
        if listeners:
            listeners.close()
        if service:
            service.stop()
        if broker:
            broker.kill()
        simulator.stop()
        shutil.rmtree(runtime, ignore_errors=True)
    with open(out, "w") as written:
        json.dump(result, written, indent=1)
        written.write("\n")
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
