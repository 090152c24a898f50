"""Runs the Windows test program under Wine for TOLVAR.dll and TOLVAR_32.dll.

A fresh Wine prefix gets registry entries for the simulated boards of unit 1 and unit 2, as
Wine's device-setup calls read them, and dosdevices/comN links to the simulator's
pseudo-terminals. Then dll_driver.exe loads each DLL by name and drives every export; the
simulator's state afterwards must show what the exports did.

usage: wine_harness.py BOARDSIM DLL64_DIR DLL32_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

WINE_TIMEOUT = 240  # seconds for any one wine call; the first boots the prefix
HARDWARE_IDS = ["USB\\VID_0483&PID_5740&REV_0200", "USB\\VID_0483&PID_5740"]
PORTS_CLASS = "{4d36e978-e325-11ce-bfc1-08002be10318}"
COMPORT_INTERFACE = "{86e0d1e0-8089-11d0-9ce4-08003e301f73}"
# High COM numbers: Wine numbers the machine's own serial devices from COM1 up.
UNITS = {1: ("COM41", "Port_#0007.Hub_#0001"), 2: ("COM42", "Port_#0008.Hub_#0001")}


def log(message):
    print(message, flush=True)


def multi_string_hex(strings):
    data = ("\0".join(strings) + "\0\0").encode("utf-16-le")
    return ",".join("%02x" % b for b in data)


def reg_escape(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def instance_key(unit):
    return "USB\\VID_0483&PID_5740\\TOLVAR%04d" % unit


def interface_key(unit):
    return "##?#USB#VID_0483&PID_5740#TOLVAR%04d#%s" % (unit, COMPORT_INTERFACE)


def registry_text():
    lines = ["Windows Registry Editor Version 5.00", ""]
    enum = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\"
    classes = ("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\DeviceClasses\\%s\\"
               % COMPORT_INTERFACE)
    for unit, (port, location) in UNITS.items():
        lines += ["[%s%s]" % (enum, instance_key(unit)),
                  '"HardwareID"=hex(7):%s' % multi_string_hex(HARDWARE_IDS),
                  '"LocationInformation"="%s"' % reg_escape(location),
                  '"ClassGUID"="%s"' % PORTS_CLASS,
                  "",
                  "[%s%s\\Device Parameters]" % (enum, instance_key(unit)),
                  '"PortName"="%s"' % port,
                  "",
                  "[%s%s]" % (classes, interface_key(unit)),
                  '"DeviceInstance"="%s"' % reg_escape(instance_key(unit)),
                  "",
                  "[%s%s\\#]" % (classes, interface_key(unit)),
                  "",
                  "[%s%s\\#\\Control]" % (classes, interface_key(unit)),
                  '"Linked"=dword:00000001',
                  ""]
    return "\r\n".join(lines) + "\r\n"


class Harness:
    def __init__(self, boardsim, work):
        self.boardsim = boardsim
        self.work = work
        self.prefix = os.path.join(work, "prefix")
        self.runtime = os.path.join(work, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", XDG_RUNTIME_DIR=self.runtime,
                        DISPLAY="")
        self.sim = None
        self.control = os.path.join(self.runtime, "control")

    def wine(self, *args, check=True):
        result = subprocess.run(["wine", *args], env=self.env, capture_output=True, text=True,
                                timeout=WINE_TIMEOUT, stdin=subprocess.DEVNULL)
        if check and result.returncode != 0:
            raise RuntimeError("wine %s failed (%d):\n%s%s" % (args, result.returncode,
                                                              result.stdout, result.stderr))
        return result

    def boot(self):
        # The server first, with its output away from any pipe a test runner waits on.
        with open(os.devnull, "wb") as null:
            subprocess.Popen(["wineserver", "-p"], env=self.env, stdout=null, stderr=null,
                             stdin=subprocess.DEVNULL)
        started = time.monotonic()
        subprocess.run(["wineboot", "-i"], env=self.env, capture_output=True,
                       timeout=WINE_TIMEOUT, stdin=subprocess.DEVNULL, check=True)
        log("wine prefix ready in %.1f s" % (time.monotonic() - started))
        path = os.path.join(self.work, "boards.reg")
        # UTF-16 with a byte-order mark, as regedit writes it: only then are hex(7) bytes
        # taken as UTF-16 text rather than as ANSI text to be widened.
        with open(path, "w", newline="", encoding="utf-16") as out:
            out.write(registry_text())
        self.wine("regedit", "/S", path)

    def start_simulator(self):
        self.sim = subprocess.Popen(
            [self.boardsim, "--unit", "both", "--no-announce", "--control", self.control],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True)
        devices = {}
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = self.sim.stdout.readline()
            if not line:
                raise RuntimeError("simulator ended early")
            words = line.split()
            if words[:1] == ["unit"]:
                devices[int(words[1])] = words[2]
            if line.startswith("ready"):
                break
        dosdevices = os.path.join(self.prefix, "dosdevices")
        for unit, device in devices.items():
            link = os.path.join(dosdevices, UNITS[unit][0].lower())
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(device, link)
        return devices

    def stop_simulator(self):
        if self.sim is not None:
            self.sim.terminate()
            self.sim.wait(timeout=30)
            self.sim.stdout.close()
            self.sim = None

    def control_line(self, *words):
        result = subprocess.run([self.boardsim, "send", self.control, *words], env=self.env,
                                capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            raise RuntimeError("control %s: %s" % (words, result.stdout + result.stderr))
        return result.stdout.strip()

    def drive(self, directory, dll, *args):
        result = self.wine(os.path.join(directory, "dll_driver.exe"), dll, *args, check=False)
        sys.stdout.write(result.stdout)
        if result.returncode != 0:
            raise RuntimeError("%s %s: %d checks failed\n%s" % (dll, args, result.returncode,
                                                                 result.stderr))

    def delete_unit(self, unit):
        self.wine("reg", "delete", "HKLM\\System\\CurrentControlSet\\Enum\\" + instance_key(unit), "/f")
        self.wine("reg", "delete", "HKLM\\System\\CurrentControlSet\\Control\\DeviceClasses\\%s\\%s"
                  % (COMPORT_INTERFACE, interface_key(unit)), "/f")

    def shutdown(self):
        self.stop_simulator()
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60, capture_output=True)


def expect_in(text, pieces):
    for piece in pieces:
        if piece not in text:
            raise RuntimeError("simulator state lacks %r: %s" % (piece, text))


def main():
    boardsim, dir64, dir32 = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="tolvar-wine-")
    harness = Harness(boardsim, work)
    dlls = [(dir64, "TOLVAR.dll"), (dir32, "TOLVAR_32.dll")]
    try:
        harness.boot()
        for directory, dll in dlls:
            log("== %s, units 1 and 2" % dll)
            harness.start_simulator()
            harness.control_line("inputs", "1", "0xBEEF")
            harness.control_line("count", "1", "1", "4321")
            harness.drive(directory, dll, "both", "0xBEEF", "4321")
            state = harness.control_line("status", "1")
            log(state)
            expect_in(state, ["outputs 0xA5", "default 0x0F", "counter0 0 running both debounce-off",
                              "counter1 0", "upgrade requested"])
            harness.stop_simulator()
        harness.start_simulator()
        harness.delete_unit(2)
        for directory, dll in dlls:
            log("== %s, unit 2 absent" % dll)
            harness.drive(directory, dll, "absent", "2")
        log("wine stage passed")
        return 0
    finally:
        harness.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
