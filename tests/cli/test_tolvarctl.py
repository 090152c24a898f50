# SPDX-License-Identifier: MIT
"""tolvarctl against tolvar-boardsim: output and exit status of every verb.

TOLVARCTL names the program. With TOLVAR_WINEPREFIX set (by the Wine stage, which booted that
prefix) it is tolvarctl.exe, run under Wine, and sees the simulator's boards as the stage's
registry entries and COM port links present them.
"""
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "windows"))
from boardsim import TIMEOUT, Simulator, private_runtime  # noqa: E402
from wine_prefix import WinePrefix, read_units, wine_command, wine_environment  # noqa: E402

TOLVARCTL = os.environ["TOLVARCTL"]
BOARDSIM = os.environ["TOLVAR_BOARDSIM"]
WINEPREFIX = os.environ.get("TOLVAR_WINEPREFIX")


class LinuxBoards:
    """The Linux library finds the simulator's boards through their announcements."""

    command = [TOLVARCTL]

    def environment(self, env):
        return env

    def attach(self, sim):
        pass

    def unplug(self, sim, unit):
        sim.send("unplug", str(unit))

    def plug(self, sim, unit):
        sim.send("plug", str(unit))

    @contextlib.contextmanager
    def none(self):
        yield  # this machine's own devices hold no board


class WineBoards:
    """tolvarctl.exe under Wine: each unit is a device in the prefix's registry whose COM
    port links to the simulator's pseudo-terminal of that unit."""

    def __init__(self, path):
        self.prefix = WinePrefix(path, read_units(BOARDSIM))
        self.command = wine_command(TOLVARCTL)

    def environment(self, env):
        return dict(env, **wine_environment(self.prefix.path))

    def attach(self, sim):
        self.prefix.link_simulator(sim.banner)

    def unplug(self, sim, unit):
        sim.send("unplug", str(unit))
        self.prefix.remove_unit(unit)

    def plug(self, sim, unit):
        device = sim.send("plug", str(unit)).split()[-1]
        self.prefix.link_unit(unit, device)
        self.prefix.add_units([unit])

    @contextlib.contextmanager
    def none(self):
        for unit in self.prefix.units:
            self.prefix.remove_unit(unit)
        try:
            yield
        finally:
            self.prefix.add_units(self.prefix.units)


BOARDS = WineBoards(WINEPREFIX) if WINEPREFIX else LinuxBoards()
linux_only = unittest.skipIf(WINEPREFIX is not None,
                             "Wine does not refuse a second open of a serial port")


class BoardFixture(unittest.TestCase):
    """A simulator serving both units in a private runtime directory, and tolvarctl run
    against it."""

    def setUp(self):
        self.runtime = private_runtime(prefix="tolvarctl-test-")
        self.addCleanup(shutil.rmtree, self.runtime, ignore_errors=True)
        self.env = BOARDS.environment(dict(os.environ, XDG_RUNTIME_DIR=self.runtime))
        self.sim = Simulator(BOARDSIM, self.env)
        self.addCleanup(self.sim.stop)
        BOARDS.attach(self.sim)

    def unplug(self, unit):
        """Withdraws the unit's board until the test ends: Wine's devices outlive a test."""
        BOARDS.unplug(self.sim, unit)
        self.addCleanup(BOARDS.plug, self.sim, unit)

    def ctl(self, *args):
        return subprocess.run([*BOARDS.command, *args], env=self.env, capture_output=True,
                              text=True, timeout=TIMEOUT)

    def ok(self, *args):
        result = self.ctl(*args)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        return result.stdout

    def status(self, unit):
        return self.sim.send("status", str(unit))


class TolvarctlTest(BoardFixture):

    def test_info(self):
        self.assertEqual(self.ok("info"), "unit 1\nversion 1.1.0\ndetail 2026-12-18\n")
        self.assertEqual(json.loads(self.ok("--json", "-u", "2", "info")),
                         {"unit": 2, "version": "1.1.0", "detail": "2026-12-18"})

    def test_dout(self):
        self.assertEqual(self.ok("dout", "set", "0xA5"), "")
        self.assertIn("outputs 0xA5", self.status(1))
        self.assertEqual(self.ok("dout", "get"), "0xA5 10100101\n")
        self.assertEqual(self.ok("-u", "2", "dout", "get"), "0x00 00000000\n")
        self.ok("dout", "default", "0b00001111")
        self.assertIn("default 0x0F", self.status(1))
        self.ok("dout", "set", "200")
        self.assertEqual(json.loads(self.ok("--json", "dout", "get")),
                         {"unit": 1, "dout": 200, "bits": "11001000"})

    def test_din(self):
        self.sim.send("inputs", "1", "0xBEEF")
        self.assertEqual(self.ok("din"), "0xBEEF 1011111011101111\n")
        self.assertEqual(json.loads(self.ok("--json", "din"))["din"], 0xBEEF)

    def test_din_watch_sees_two_changes(self):
        watch = subprocess.Popen([*BOARDS.command, "din", "--watch", "--count", "2", "--interval", "5"],
                                 env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        first = watch.stdout.readline()  # the state when watching began
        self.assertRegex(first, r"^\S+Z 0x0000 0{16}$")
        self.sim.send("inputs", "1", "0x0001")
        second = watch.stdout.readline()
        self.sim.send("inputs", "1", "0x8001")
        third = watch.stdout.readline()
        out, err = watch.communicate(timeout=TIMEOUT)
        self.assertEqual(watch.returncode, 0, err)
        self.assertRegex(second, r"^\d{4}-\d\d-\d\dT[\d:.]+Z 0x0001 0{15}1 rising 0$")
        self.assertRegex(third, r" 0x8001 10{14}1 rising 15$")
        self.assertEqual(out, "")

    def test_counters(self):
        self.ok("counter", "reset", "1")
        self.ok("counter", "start", "1")
        self.sim.send("pulse", "1", "1", "3")
        self.assertEqual(self.ok("counter", "get", "1"), "3\n")
        self.ok("counter", "edge", "both", "1")
        self.sim.send("pulse", "1", "1")
        self.assertEqual(json.loads(self.ok("--json", "counter", "get", "1")),
                         {"unit": 1, "counter": 1, "count": 5})
        self.ok("counter", "stop", "1")
        self.ok("counter", "debounce", "on", "1")
        self.assertIn("counter1 5 stopped both debounce-on", self.status(1))
        self.ok("counter", "restart", "1")
        self.ok("counter", "edge", "falling", "0")
        self.ok("counter", "debounce", "off", "0")
        self.assertIn("counter1 0 running both", self.status(1))
        self.assertIn("counter0 0 stopped falling debounce-off", self.status(1))

    def test_fw_upgrade_needs_yes(self):
        refused = self.ctl("fw", "upgrade")
        self.assertEqual(refused.returncode, 2)
        self.assertIn("--yes", refused.stderr)
        self.assertIn("upgrade no", self.status(1))
        self.ok("fw", "upgrade", "--yes")
        self.assertIn("upgrade requested", self.status(1))

    def test_usage_errors_send_nothing(self):
        cases = [("dout", "set", "300"), ("dout", "set", "0x1G"), ("counter", "get", "2"),
                 ("counter", "edge", "up", "0"), ("frobnicate",), ("-u", "3", "info"), (),
                 ("din", "--count", "2"), ("dout",), ("--bogus", "info")]
        for args in cases:
            result = self.ctl(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertTrue(result.stderr.startswith("tolvarctl: "), result.stderr)
            self.assertEqual(result.stdout, "", args)
        self.assertIn("outputs 0x00", self.status(1))

    def test_help_on_every_verb(self):
        for verb in ("list", "info", "dout", "din", "counter", "fw"):
            out = self.ok(verb, "-h")
            self.assertTrue(out.startswith("usage: tolvarctl"), verb)
        self.assertIn("Exit status", self.ok("-h"))

    def test_board_answering_with_an_error(self):
        self.sim.send("answer", "1", "error")
        result = self.ctl("dout", "get")
        self.assertEqual(result.returncode, 1)
        self.assertIn("answered with an error", result.stderr)
        self.assertIn("ResultBadReply", result.stderr)

    def test_board_not_answering(self):
        self.sim.send("answer", "2", "silent")
        result = self.ctl("-u", "2", "counter", "get", "0")
        self.assertEqual(result.returncode, 1)
        self.assertIn("did not answer", result.stderr)
        self.assertIn("ResultCommError", result.stderr)

    def test_din_watch_stops_on_interrupt(self):
        # An interval longer than the test waits: the interrupt must cut the pause short.
        watch = subprocess.Popen([*BOARDS.command, "din", "--watch", "--interval", "60000"],
                                 env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        try:
            self.assertRegex(watch.stdout.readline(), r" 0x0000 0{16}$")
            watch.send_signal(signal.SIGINT)  # Ctrl+C; Wine raises it as the console event
            out, err = watch.communicate(timeout=TIMEOUT)
        finally:
            if watch.poll() is None:
                watch.kill()
                watch.communicate()
        self.assertEqual((watch.returncode, out, err), (0, "", ""))
        self.ok("info")  # the port was closed

    @linux_only
    def test_port_held_by_another_process(self):
        watch = subprocess.Popen([*BOARDS.command, "din", "--watch", "--interval", "5"],
                                 env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        try:
            watch.stdout.readline()  # the port is open once the first reading is printed
            result = self.ctl("info")
            self.assertEqual(result.returncode, 3)
            self.assertIn("in use by another program", result.stderr)
            self.ok("-u", "2", "info")  # the other unit is free
        finally:
            watch.terminate()
            watch.communicate(timeout=TIMEOUT)
        self.ok("info")  # and the port is free again once that process ended

    def test_board_not_found(self):
        BOARDS.unplug(self.sim, 2)
        result = self.ctl("-u", "2", "info")
        self.assertEqual(result.returncode, 3)
        self.assertEqual(result.stderr, "tolvarctl: unit 2: no board was found\n")
        BOARDS.plug(self.sim, 2)
        self.ok("-u", "2", "info")


def project_version():
    with open(os.path.join(HERE, "..", "..", "CMakeLists.txt")) as cmake:
        return re.search(r"project\(TOLVAR VERSION ([0-9.]+)", cmake.read()).group(1)


class OptionsTest(BoardFixture):
    """The options as users spell them, before or after the verb, and usage errors."""

    def test_unit_spellings_before_and_after_the_verb(self):
        spellings = [("-u2", "info"), ("-u", "2", "info"), ("--unit=2", "info"),
                     ("--unit", "2", "info"), ("info", "-u2"), ("info", "-u", "2"),
                     ("info", "--unit=2"), ("info", "--unit", "2")]
        for args in spellings:
            with self.subTest(args=args):
                self.assertEqual(self.ok(*args), "unit 2\nversion 1.1.0\ndetail 2026-12-18\n")
                self.assertEqual(json.loads(self.ok(*args, "--json"))["unit"], 2)

    def test_options_after_the_verb_and_its_arguments(self):
        self.ok("dout", "set", "0x5A", "-u", "2")
        self.assertIn("outputs 0x5A", self.status(2))
        self.assertIn("outputs 0x00", self.status(1))
        self.assertEqual(json.loads(self.ok("dout", "get", "--json", "--unit=2")),
                         {"unit": 2, "dout": 0x5A, "bits": "01011010"})
        self.assertEqual(json.loads(self.ok("counter", "get", "0", "-u2", "--json"))["unit"], 2)

    def test_usage_error_said_once_with_its_hint(self):
        cases = [(("dout", "get", "extra"), "dout"), (("counter", "get"), "counter"),
                 (("counter", "edge", "up", "0"), "counter"), (("din", "--count", "2"), "din"),
                 (("dout", "bit", "8", "set"), "dout"), (("dout", "bit", "1", "flip"), "dout"),
                 (("din", "bit", "16"), "din"), (("info", "--bogus"), "info"),
                 (("frobnicate",), None), (("-u", "3", "info"), "info"), ((), None)]
        for args, verb in cases:
            with self.subTest(args=args):
                result = self.ctl(*args)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 2, result.stderr)
                self.assertTrue(lines[0].startswith("tolvarctl: "), result.stderr)
                self.assertNotIn("-h", lines[0])  # the hint comes once, on its own line
                self.assertEqual(lines[1], "Try 'tolvarctl %s-h'." % (verb + " " if verb else ""))
        self.assertIn("outputs 0x00", self.status(1))

    def test_version(self):
        self.assertEqual(self.ok("--version"), "tolvarctl %s\n" % project_version())


class JsonFailureTest(BoardFixture):
    """With --json a failure is an error object on standard output, beside the message on
    standard error, and the exit status stays what it was."""

    def failure(self, *args):
        result = self.ctl("--json", *args)
        self.assertTrue(result.stderr.startswith("tolvarctl: "), result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 1, result.stdout)
        error = json.loads(lines[0])["error"]
        self.assertEqual(result.stderr.splitlines()[0], "tolvarctl: " + error["message"])
        return result.returncode, error["code"], error["name"]

    def test_failures_as_error_objects(self):
        self.sim.send("answer", "1", "error")
        self.assertEqual(self.failure("dout", "get"), (1, 1, "ResultBadReply"))
        self.sim.send("answer", "1", "silent")
        self.assertEqual(self.failure("counter", "get", "1"), (1, -1, "ResultCommError"))
        self.assertEqual(self.failure("dout", "set", "300"), (2, 2, "usage"))
        self.unplug(2)
        # ERROR_FILE_NOT_FOUND on Windows and ENOENT on Linux are both 2.
        self.assertEqual(self.failure("-u", "2", "info"), (3, 2, "not-found"))

    def test_watch_failure_ends_its_lines(self):
        watch = subprocess.Popen([*BOARDS.command, "--json", "din", "--watch", "--interval", "5"],
                                 env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        self.assertEqual(json.loads(watch.stdout.readline())["din"], 0)
        self.sim.send("answer", "1", "error")
        out, err = watch.communicate(timeout=TIMEOUT)
        self.assertEqual(watch.returncode, 1, err)
        self.assertEqual(json.loads(out)["error"]["name"], "ResultBadReply")


class BitsTest(BoardFixture):
    """One output bit changed alone, one input bit read, and a watch saying which bits moved."""

    def outputs(self, unit=1):
        return int(re.search(r"outputs (0x[0-9A-F]+)", self.status(unit)).group(1), 16)

    def test_output_bit_changes_keep_the_other_bits(self):
        self.ok("dout", "set", "0b10100101")
        steps = [(("1", "set"), 0b10100111), (("1", "set"), 0b10100111),
                 (("0", "clear"), 0b10100110), (("3", "clear"), 0b10100110),
                 (("7", "toggle"), 0b00100110), (("7", "toggle"), 0b10100110)]
        for args, expected in steps:
            with self.subTest(args=args):
                self.assertEqual(self.ok("dout", "bit", *args), "")
                self.assertEqual(self.outputs(), expected)
        self.assertEqual(json.loads(self.ok("--json", "-u2", "dout", "bit", "4", "set")),
                         {"unit": 2, "ok": True, "dout": 16, "bits": "00010000"})
        self.assertEqual(self.outputs(1), 0b10100110)

    def test_reading_one_bit(self):
        self.ok("dout", "set", "0x20")
        self.sim.send("inputs", "1", "0x8001")
        cases = [(("dout", "bit", "5"), "1"), (("dout", "bit", "4"), "0"),
                 (("din", "bit", "0"), "1"), (("din", "bit", "1"), "0"),
                 (("din", "bit", "15"), "1"), (("din", "bit", "0x0E"), "0")]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.ok(*args), expected + "\n")
        self.assertEqual(json.loads(self.ok("--json", "din", "bit", "15")),
                         {"unit": 1, "input": 15, "value": 1})
        self.assertEqual(json.loads(self.ok("--json", "dout", "bit", "5")),
                         {"unit": 1, "output": 5, "value": 1})

    def watch_lines(self, *options):
        """A watch of inputs 3 and 15 through three changes of the inputs, of which the first
        moves only input 0: the lines after the first."""
        watch = subprocess.Popen([*BOARDS.command, *options, "din", "--watch", "--bits", "3,15",
                                  "--count", "2", "--interval", "5"],
                                 env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        watch.stdout.readline()  # the state when watching began
        self.sim.send("inputs", "1", "0x0001")  # input 0 is not watched: no line
        self.sim.send("inputs", "1", "0x0009")
        second = watch.stdout.readline()  # input 3 rose, whenever input 0 was seen
        self.sim.send("inputs", "1", "0x8001")
        third = watch.stdout.readline()
        out, err = watch.communicate(timeout=TIMEOUT)
        self.assertEqual((watch.returncode, out, err), (0, "", ""))
        return second, third

    def test_watch_says_which_watched_bits_rose_and_fell(self):
        second, third = self.watch_lines()
        self.assertRegex(second, r"Z 0x0009 0{12}1001 rising 3$")
        self.assertRegex(third, r"Z 0x8001 10{14}1 rising 15 falling 3$")

    def test_watch_json_lines(self):
        second, third = (json.loads(line) for line in self.watch_lines("--json"))
        for line in (second, third):
            self.assertRegex(line.pop("time"), r"^\d{4}-\d\d-\d\dT[\d:.]+Z$")
        self.assertEqual(second, {"unit": 1, "din": 9, "bits": "0000000000001001",
                                  "rising": [3], "falling": []})
        self.assertEqual(third, {"unit": 1, "din": 0x8001, "bits": "1000000000000001",
                                 "rising": [15], "falling": [3]})


class ListTest(BoardFixture):
    def test_list_shows_each_unit(self):
        self.assertEqual(self.ok("list"), "unit 1 present 1.1.0 2026-12-18\n"
                                          "unit 2 present 1.1.0 2026-12-18\n")
        self.unplug(2)
        self.assertEqual(self.ok("list"), "unit 1 present 1.1.0 2026-12-18\nunit 2 not-found\n")
        self.assertEqual(json.loads(self.ok("list", "--json")), {"units": [
            {"unit": 1, "state": "present", "version": "1.1.0", "detail": "2026-12-18"},
            {"unit": 2, "state": "not-found"}]})
        self.assertEqual(self.ok("-u", "1", "list"), "unit 1 present 1.1.0 2026-12-18\n")
        self.sim.send("answer", "1", "silent")
        self.assertEqual(self.ok("-u", "1", "list"), "unit 1 not-answering ResultCommError\n")

    @linux_only
    def test_list_shows_a_unit_in_use(self):
        watch = subprocess.Popen([*BOARDS.command, "din", "--watch", "--interval", "5"],
                                 env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        try:
            watch.stdout.readline()  # the port is open once the first reading is printed
            self.assertEqual(self.ok("list"), "unit 1 in-use\nunit 2 present 1.1.0 2026-12-18\n")
        finally:
            watch.terminate()
            watch.communicate(timeout=TIMEOUT)


class WithoutBoardTest(unittest.TestCase):
    """No simulator: tolvarctl searches this machine's own devices, which hold no board."""

    def test_info_reports_no_board_after_the_retries(self):
        runtime = private_runtime(prefix="tolvarctl-test-")
        try:
            env = BOARDS.environment(dict(os.environ, XDG_RUNTIME_DIR=runtime))
            with BOARDS.none():
                started = time.monotonic()
                result = subprocess.run([*BOARDS.command, "info"], env=env, capture_output=True,
                                        text=True, timeout=TIMEOUT)
                elapsed = time.monotonic() - started
        finally:
            shutil.rmtree(runtime, ignore_errors=True)
        self.assertEqual(result.returncode, 3)
        self.assertEqual(result.stderr, "tolvarctl: unit 1: no board was found\n")
        self.assertGreaterEqual(elapsed, 0.1)  # a hundred tries of at least 1 ms each


if __name__ == "__main__":
    unittest.main(verbosity=2)
