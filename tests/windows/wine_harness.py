# SPDX-License-Identifier: MIT
"""The Windows checks under Wine, in one Wine prefix booted once for all of them.

For each width of the unpacked archive, against the simulator serving unit 1 and unit 2:
tolvarctl.exe from its folder answers -h, --version and info; dll_driver.exe loads the DLL by name and
drives every export, and the simulator's state afterwards must show what the exports did;
msvc_probe.exe, built as Visual Studio builds a program, runs through the import library;
dll_driver.exe, told when the simulator's unit 1 stops taking data (answer xoff) and takes it
again, must see the export fail with ResultCommError in bounded time and work again after;
wait_check.exe, the library's objects linked in, must see each of its waits go the way it
allows (high-resolution timer, 1 ms timer resolution, plain Sleep) and last at least 1 ms, with
the lock's 100 tries and a silent board's 500 polls kept; the command-line tests run against
tolvarctl.exe. Then, with unit 2 gone from Windows' list of devices, both DLLs must report it
absent. Last, deps_smoke.exe drives the service's libraries (HTTP, Modbus TCP, MQTT against a
mosquitto started here) over loopback; and tolvard.exe serves the simulator's units to the
panel's JSON API and to mbpoll from Linux, and stops cleanly, the boards closed, when
"tolvard.exe stop" asks it.

usage: wine_harness.py BOARDSIM UNPACKED_DIR TESTS_DIR
  UNPACKED_DIR is the archive unpacked; TESTS_DIR/x64 and /x86 hold the test programs, and
  TESTS_DIR/x64 deps_smoke.exe and tolvard.exe.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from boardsim import Simulator, wait_until  # noqa: E402
from free_port import free_port  # noqa: E402
from mqtt_broker import Broker  # noqa: E402
from wine_prefix import WinePrefix, read_units, wine_command  # noqa: E402

CLI_TEST = os.path.join(HERE, "..", "cli", "test_tolvarctl.py")
HELD_BOUND = 120  # seconds for the whole held-board run; a write without end runs into it

WIDTHS = {"x64": "TOLVAR.dll", "x86": "TOLVAR_32.dll"}
TEST_PROGRAMS = ["dll_driver.exe", "msvc_probe.exe", "wait_check.exe"]
DEPS_WIDTH = "x64"  # the width the service's libraries are built for


def log(message):
    print(message, flush=True)


class Harness:
    def __init__(self, boardsim, work):
        self.boardsim = boardsim
        self.work = work
        runtime = os.path.join(work, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        self.prefix = WinePrefix(os.path.join(work, "prefix"), read_units(boardsim, env), env)
        self.sim = None

    def start_simulator(self):
        self.sim = Simulator(self.boardsim, self.prefix.env)
        self.prefix.link_simulator(self.sim.banner)

    def stop_simulator(self):
        if self.sim is not None:
            self.sim.stop()
            self.sim = None

    def run_directory(self, delivery, tests, width):
        """A folder holding the delivered DLL and the test programs beside it, as the DLL
        is found by name from the program's own folder."""
        directory = os.path.join(self.work, "run-" + width)
        os.makedirs(directory, exist_ok=True)
        shutil.copy(os.path.join(delivery, width, WIDTHS[width]), directory)
        for program in TEST_PROGRAMS:
            shutil.copy(os.path.join(tests, width, program), directory)
        return directory

    def run(self, directory, program, *args):
        result = self.prefix.run(os.path.join(directory, program), *args, check=False)
        sys.stdout.write(result.stdout)
        if result.returncode != 0:
            raise RuntimeError("%s %s: %d checks failed\n%s" % (program, args, result.returncode,
                                                                 result.stderr))

    def run_steps(self, directory, program, steps, *args):
        """Runs program, which prints "wait NAME" when the harness is to do steps[NAME] and
        then reads a line; killed if it outlasts HELD_BOUND seconds. Returns what it printed."""
        process = subprocess.Popen(wine_command(os.path.join(directory, program)) + list(args),
                                   env=self.prefix.env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        expired = threading.Event()

        def expire():
            expired.set()
            process.kill()

        watchdog = threading.Timer(HELD_BOUND, expire)
        watchdog.start()
        printed = []
        try:
            for line in process.stdout:
                sys.stdout.write(line)
                printed.append(line)
                if line.startswith("wait "):
                    log("simulator: %s" % (self.sim.send(*steps[line.split()[1]]) or "ok"))
                    process.stdin.write("done\n")
                    process.stdin.flush()
            process.wait()
        finally:
            watchdog.cancel()
            if process.poll() is None:
                process.kill()
                process.wait()
        if expired.is_set():
            raise RuntimeError("%s %s: still running after %d s" % (program, args, HELD_BOUND))
        if process.returncode != 0:
            raise RuntimeError("%s %s: %d checks failed" % (program, args, process.returncode))
        return printed

    def service_checks(self, tests):
        """tolvard.exe serving units 1 and 2: the panel's JSON API and Modbus TCP read from
        Linux show what the simulator's boards hold; then a clean stop."""
        self.start_simulator()
        self.sim.send("inputs", "1", "0xBEEF")
        panel, modbus = free_port(), free_port()
        service = Service(self, tests, "[service]\nunits = [1, 2]\n"
                          "[panel]\nenabled = true\nlisten = \"127.0.0.1:%d\"\nno-token = true\n"
                          "[modbus]\nenabled = true\nlisten = \"127.0.0.1\"\nport = %d\n"
                          % (panel, modbus))
        try:
            service.wait_for("panel: serving units 1 and 2")
            expect_in(service.text(), ["local: serving units 1 and 2 on \\\\.\\pipe\\tolvard",
                                       "modbus: serving units 1 and 2 on 127.0.0.1 port %d" % modbus])

            def units():
                with urllib.request.urlopen("http://127.0.0.1:%d/api/units" % panel,
                                            timeout=10) as answer:
                    return {unit["unit"]: unit for unit in json.load(answer)["units"]}

            # The first reading may still be on its way.
            if not wait_until(lambda: units()[1].get("dinHex") == "0xBEEF", SERVICE_BOUND):
                raise RuntimeError("the panel's API shows unit 1 as %r" % units()[1])
            log("panel: unit 1 inputs %s" % units()[1]["dinHex"])
            read = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(modbus), "-a", "1", "-t", "3",
                                   "-r", "1", "-c", "1", "-1", "127.0.0.1"],
                                  capture_output=True, text=True, timeout=60)
            # 0xBEEF, which mbpoll prints as a signed number
            if "[1]: \t-16657" not in read.stdout and "[1]: \t48879" not in read.stdout:
                raise RuntimeError("mbpoll read unit 1's inputs as:\n" + read.stdout)
            log("mbpoll: unit 1 input register 0 holds 0xBEEF")
        except BaseException:
            service.process.kill()
            service.process.wait()
            raise
        service.stop()
        self.stop_simulator()

    def deps_smoke(self, tests):
        """deps_smoke.exe beside nothing else, against a broker of its own."""
        directory = os.path.join(self.work, "run-deps")
        os.makedirs(directory)
        shutil.copy(os.path.join(tests, DEPS_WIDTH, "deps_smoke.exe"), directory)
        broker = Broker(directory)
        try:
            config = os.path.join(directory, "smoke.toml")
            with open(config, "w") as out:
                out.write('[mqtt]\nhost = "127.0.0.1"\nport = %d\n' % broker.port)
            # Wine's drive Z: is the Linux root.
            self.run(directory, "deps_smoke.exe", "--config", "Z:" + config.replace("/", "\\"))
        finally:
            broker.kill()

    def tolvarctl(self, delivery, width, *args):
        """tolvarctl.exe run from the archive's folder of that width: exit status 0 wanted."""
        result = self.prefix.run(os.path.join(delivery, width, "tolvarctl.exe"), *args,
                                 check=False)
        if result.returncode != 0 or result.stderr != "":
            raise RuntimeError("%s/tolvarctl.exe %s: exit %d\n%s%s" % (
                width, args, result.returncode, result.stdout, result.stderr))
        return result.stdout

    def cli_tests(self, delivery, width):
        """The command-line tests against tolvarctl.exe of that width, in this prefix."""
        env = dict(self.prefix.env, TOLVARCTL=os.path.join(delivery, width, "tolvarctl.exe"),
                   TOLVAR_BOARDSIM=self.boardsim, TOLVAR_WINEPREFIX=self.prefix.path)
        result = subprocess.run([sys.executable, CLI_TEST], env=env, capture_output=True,
                                text=True, timeout=600, stdin=subprocess.DEVNULL)
        sys.stdout.write(result.stderr)
        if result.returncode != 0:
            raise RuntimeError("command-line tests failed for %s/tolvarctl.exe" % width)

    def shutdown(self):
        self.stop_simulator()
        self.prefix.shutdown()


def project_version():
    with open(os.path.join(HERE, "..", "..", "CMakeLists.txt")) as cmake:
        return re.search(r"project\(TOLVAR VERSION ([0-9.]+)", cmake.read()).group(1)


def expect_in(text, pieces):
    for piece in pieces:
        if piece not in text:
            raise RuntimeError("simulator state lacks %r: %s" % (piece, text))


SERVICE_BOUND = 60  # seconds for tolvard.exe to start serving, or to stop when asked


class Service:
    """tolvard.exe under Wine with a configuration of its own, its log in a file."""

    def __init__(self, harness, tests, config):
        self.harness = harness
        self.directory = os.path.join(harness.work, "service")
        os.makedirs(self.directory, exist_ok=True)
        shutil.copy(os.path.join(tests, DEPS_WIDTH, "tolvard.exe"), self.directory)
        shutil.copy(os.path.join(tests, DEPS_WIDTH, "TOLVAR.dll"), self.directory)
        conf = os.path.join(self.directory, "tolvard.conf")
        with open(conf, "w") as out:
            out.write(config)
        self.log_path = os.path.join(self.directory, "tolvard.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            wine_command(os.path.join(self.directory, "tolvard.exe")) +
            ["--config", "Z:" + conf.replace("/", "\\")], env=harness.prefix.env,
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def text(self):
        with open(self.log_path) as log_file:
            return log_file.read()

    def wait_for(self, words):
        if not wait_until(lambda: words in self.text() or self.process.poll() is not None,
                          SERVICE_BOUND):
            raise RuntimeError("tolvard.exe: no %r within %d s:\n%s" % (words, SERVICE_BOUND,
                                                                       self.text()))
        if words not in self.text():
            raise RuntimeError("tolvard.exe ended (%s):\n%s" % (self.process.returncode,
                                                               self.text()))

    def stop(self):
        asked = self.harness.prefix.run(os.path.join(self.directory, "tolvard.exe"), "stop",
                                        check=False)
        try:
            status = self.process.wait(timeout=SERVICE_BOUND)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise RuntimeError("tolvard.exe did not stop when asked:\n" + self.text())
        finally:
            self.log.close()
        if asked.returncode != 0 or status != 0:
            raise RuntimeError("tolvard.exe stop: %d, tolvard.exe ended with %d\n%s%s" %
                               (asked.returncode, status, asked.stderr, self.text()))
        expect_in(self.text(), ["stopping (tolvard stop)", "stopped; the boards are closed"])


def main():
    boardsim, delivery, tests = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="tolvar-wine-")
    harness = Harness(boardsim, work)
    try:
        log("wine prefix ready in %.1f s" % harness.prefix.boot())
        runs = {width: harness.run_directory(delivery, tests, width) for width in WIDTHS}
        for width, dll in WIDTHS.items():
            log("== %s/tolvarctl.exe from the archive" % width)
            usage = harness.tolvarctl(delivery, width, "-h")
            if not usage.startswith("usage: tolvarctl"):
                raise RuntimeError("tolvarctl -h printed %r" % usage)
            version = harness.tolvarctl(delivery, width, "--version")
            if version != "tolvarctl %s\n" % project_version():
                raise RuntimeError("tolvarctl --version printed %r" % version)
            harness.start_simulator()
            info = harness.tolvarctl(delivery, width, "info")
            log(info.strip().replace("\n", ", "))
            if "version 1.1.0\n" not in info:
                raise RuntimeError("tolvarctl info printed %r" % info)
            log("== %s, units 1 and 2" % dll)
            harness.sim.send("inputs", "1", "0xBEEF")
            harness.sim.send("count", "1", "1", "4321")
            harness.run(runs[width], "dll_driver.exe", dll, "both", "0xBEEF", "4321")
            state = harness.sim.send("status", "1")
            log(state)
            expect_in(state, ["outputs 0xA5", "default 0x0F", "counter0 0 running both debounce-off",
                              "counter1 0", "upgrade requested"])
            log("== %s through the import library, linked as Visual Studio links" % dll)
            harness.sim.send("inputs", "1", "0xC3A5")
            harness.run(runs[width], "msvc_probe.exe", "0xC3A5")
            log("== %s, unit 1 stops taking data" % dll)
            harness.run_steps(runs[width], "dll_driver.exe",
                              {"hold": ["answer", "1", "xoff"], "release": ["answer", "1", "normal"]},
                              dll, "held", "1")
            expect_in(harness.sim.send("status", "1"), ["outputs 0x66"])
            log("== %s: the library's 1 ms waits, each way, through its own objects" % width)
            printed = harness.run_steps(
                runs[width], "wait_check.exe",
                {"silent": ["answer", "1", "silent"], "normal": ["answer", "1", "normal"]}, "1")
            # The figures, for the benchmark's report (bench/report.py).
            with open(os.path.join(tests, "wait-check-%s.txt" % width), "w") as figures:
                figures.writelines(line for line in printed
                                   if "median wait" in line or "returned after" in line)
            harness.stop_simulator()
            log("== command-line tests, %s/tolvarctl.exe" % width)
            harness.cli_tests(delivery, width)
        harness.start_simulator()
        harness.prefix.remove_unit(2)
        for width, dll in WIDTHS.items():
            log("== %s, unit 2 absent" % dll)
            harness.run(runs[width], "dll_driver.exe", dll, "absent", "2")
        harness.stop_simulator()
        log("== the service's libraries, %s" % DEPS_WIDTH)
        harness.deps_smoke(tests)
        log("== tolvard.exe, %s" % DEPS_WIDTH)
        harness.service_checks(tests)
        log("wine stage passed")
        return 0
    finally:
        harness.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
