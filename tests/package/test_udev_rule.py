# SPDX-License-Identifier: MIT
"""The udev rule run by udev itself (udevadm test) on simulated USB devices: a fake sysfs tree
in a private mount namespace, with private /dev, /run and rules directories holding only the
rule under test. Needs root, udevadm and mount namespaces; skipped (77) without them.
Usage: test_udev_rule.py RULES_FILE"""
import grp
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SKIP = 77
MARK = "TOLVAR_UDEV_OUTER_NAMESPACE"
RULES = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
RULES_NAME = os.path.basename(RULES)
RULES_DIRS = ["/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
              "/usr/lib/udev/rules.d"]
BOARD = ("0483", "5740")
HUB = ("05e3", "0610")
TIMEOUT = 60  # seconds for one udevadm run


def enter_private_namespace():
    """Re-runs this script in a mount namespace of its own, or exits with SKIP."""
    def skip(why):
        print("skipped: " + why)
        sys.exit(SKIP)
    if not os.path.isfile(RULES):
        print("usage: test_udev_rule.py RULES_FILE")
        sys.exit(2)
    if os.geteuid() != 0:
        skip("needs root for a private mount namespace")
    if shutil.which("udevadm") is None or shutil.which("unshare") is None:
        skip("udevadm or unshare is missing")
    probe = tempfile.mkdtemp(prefix="tolvar-udev-probe-")
    try:
        mounted = subprocess.run(["unshare", "--mount", "--propagation", "private", "mount", "-t",
                                  "tmpfs", "tmpfs", probe], capture_output=True).returncode == 0
    finally:
        os.rmdir(probe)
    if not mounted:
        skip("no mount namespace in which to mount a tmpfs")
    env = dict(os.environ, **{MARK: os.readlink("/proc/self/ns/mnt")})
    os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:], env)


def mount_private_tree():
    # Never mount over the machine's own /sys or /dev: only inside the namespace made above.
    if os.environ.get(MARK) in (None, os.readlink("/proc/self/ns/mnt")):
        raise SystemExit("not in a private mount namespace; refusing to mount")
    rules = open(RULES).read()
    for target in ["/sys", "/dev", "/run"] + [d for d in RULES_DIRS if os.path.isdir(d)]:
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", target], check=True)
    os.makedirs("/etc/udev/rules.d", exist_ok=True)
    with open(os.path.join("/etc/udev/rules.d", RULES_NAME), "w") as out:
        out.write(rules)
    for directory in ("/sys/bus/usb", "/sys/class/tty", "/sys/devices"):
        os.makedirs(directory)


def write(path, text):
    with open(path, "w") as out:
        out.write(text)


def usb_node(path, devtype, ids=None):
    os.makedirs(path)
    write(os.path.join(path, "uevent"), "DEVTYPE=%s\n" % devtype)
    os.symlink("/sys/bus/usb", os.path.join(path, "subsystem"))
    if ids is not None:
        write(os.path.join(path, "idVendor"), ids[0] + "\n")
        write(os.path.join(path, "idProduct"), ids[1] + "\n")


def fake_terminal(position, ids, name="ttyACM0"):
    """A CDC ACM terminal of a USB device at position ("1-7", "2-1.7"), behind hubs for the
    ports before the last; returns the terminal's device path."""
    for entry in os.listdir("/sys/devices"):
        shutil.rmtree(os.path.join("/sys/devices", entry))
    bus, chain = position.split("-", 1)
    path = "/sys/devices/pci0000:00/0000:00:14.0/usb" + bus
    usb_node(path, "usb_device", ("1d6b", "0002"))
    ports = chain.split(".")
    for depth in range(1, len(ports) + 1):
        path = os.path.join(path, bus + "-" + ".".join(ports[:depth]))
        usb_node(path, "usb_device", ids if depth == len(ports) else HUB)
    interface = os.path.join(path, position + ":1.0")
    usb_node(interface, "usb_interface")
    terminal = os.path.join(interface, "tty", name)
    os.makedirs(terminal)
    write(os.path.join(terminal, "uevent"), "MAJOR=166\nMINOR=0\nDEVNAME=%s\n" % name)
    os.symlink("/sys/class/tty", os.path.join(terminal, "subsystem"))
    return terminal[len("/sys"):]


def udev_test(devpath):
    """udevadm test of one device: (its DEVLINKS, the lines the rule file produced)."""
    result = subprocess.run(["udevadm", "test", "--action=add", devpath], capture_output=True,
                            text=True, timeout=TIMEOUT,
                            env=dict(os.environ, SYSTEMD_DEVICE_VERIFY_SYSFS="0",
                                     SYSTEMD_LOG_LEVEL="debug"))
    output = result.stdout + result.stderr
    if result.returncode != 0:
        raise AssertionError("udevadm test failed (%d):\n%s" % (result.returncode, output))
    links = set()
    for line in result.stdout.splitlines():
        if line.startswith("DEVLINKS="):
            links = set(line[len("DEVLINKS="):].split())
    return links, [line for line in output.splitlines() if RULES_NAME + ":" in line]


class UdevRuleTest(unittest.TestCase):
    def test_udev_reads_every_line_of_the_rule(self):
        _, lines = udev_test(fake_terminal("1-7", BOARD))
        # Complaints about the file come without a device name in front.
        complaints = [line for line in lines if not line.startswith("ttyACM0:")]
        self.assertEqual(complaints, [])

    def test_each_position_gets_the_name_of_its_unit(self):
        cases = [  # position, USB id, the names udev should make
            ("1-7", BOARD, {"/dev/tolvar-unit1"}),
            ("1-8", BOARD, {"/dev/tolvar-unit2"}),
            ("2-1.7", BOARD, {"/dev/tolvar-unit1"}),
            ("3-1.8", BOARD, {"/dev/tolvar-unit2"}),
            ("1-4.1.7", BOARD, {"/dev/tolvar-unit1"}),  # a further hub between
            ("2-7", BOARD, set()),      # port 7 of another bus's root hub
            ("11-7", BOARD, set()),
            ("1-7.1", BOARD, set()),    # behind a hub that sits on port 7
            ("1-1.17", BOARD, set()),
            ("1-9", BOARD, set()),
            ("1-7", ("0403", "6001"), set()),  # another vendor's device on a unit's port
        ]
        dialout = grp.getgrnam("dialout").gr_gid
        for position, ids, names in cases:
            with self.subTest(position=position, ids=ids):
                links, lines = udev_test(fake_terminal(position, ids))
                self.assertEqual(links, names, "\n".join(lines))
                applied = {line.split()[2] + " " + line.split()[3] for line in lines
                           if line.startswith("ttyACM0:") and len(line.split()) >= 4
                           and line.split()[2] in ("GROUP", "MODE")}
                expected = {"GROUP %d" % dialout, "MODE 0660"} if ids == BOARD else set()
                self.assertEqual(applied, expected, "\n".join(lines))


if __name__ == "__main__":
    if MARK not in os.environ:
        enter_private_namespace()
    mount_private_tree()
    unittest.main(argv=sys.argv[:1])
