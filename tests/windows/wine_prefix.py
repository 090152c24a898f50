# SPDX-License-Identifier: MIT
"""One Wine prefix in which the simulated boards look like the board's USB serial ports.

Registry entries for each unit, as Wine's device-setup calls read them, make the library
find it (the units, their locations and the board's hardware id as the simulator lists them); a link dosdevices/comN to the simulator's pseudo-terminal makes
"\\\\.\\COMN" open it. Booted once by the Wine stage and shared by every Windows check in it:
the stage hands the prefix's path to the checks it runs as other processes.
"""
import os
import struct
import subprocess
import time

WINE_TIMEOUT = 240  # seconds for any one wine call; the first boots the prefix
PORTS_CLASS = "{4d36e978-e325-11ce-bfc1-08002be10318}"
COMPORT_INTERFACE = "{86e0d1e0-8089-11d0-9ce4-08003e301f73}"
# High COM numbers: Wine numbers the machine's own serial devices from COM1 up.
COM_BASE = 40
WINE64_LOADER = "/usr/lib/wine/wine64"
ENUM_KEY = "HKLM\\System\\CurrentControlSet\\Enum\\"
CLASSES_KEY = "HKLM\\System\\CurrentControlSet\\Control\\DeviceClasses\\%s\\" % COMPORT_INTERFACE


def multi_string_hex(strings):
    data = ("\0".join(strings) + "\0\0").encode("utf-16-le")
    return ",".join("%02x" % b for b in data)


def reg_escape(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


class Unit:
    """One unit as `tolvar-boardsim units` lists it: its number, location and hardware id."""

    def __init__(self, number, location, hardware_id):
        self.number = number
        self.location = location
        self.hardware_id = hardware_id
        self.port = "COM%d" % (COM_BASE + number)
        # A real board's ids: the most specific (with its revision) first.
        self.hardware_ids = [hardware_id + "&REV_0200", hardware_id]
        self.instance_key = "%s\\TOLVAR%04d" % (hardware_id, number)
        self.interface_key = "##?#%s#TOLVAR%04d#%s" % (hardware_id.replace("\\", "#"), number,
                                                       COMPORT_INTERFACE)


def read_units(boardsim, env=None):
    """The units the simulator knows, by number."""
    listed = subprocess.run([boardsim, "units"], env=env, capture_output=True, text=True,
                            timeout=60, check=True, stdin=subprocess.DEVNULL).stdout
    units = {}
    for line in listed.splitlines():
        word, number, location, hardware_id = line.split()
        if word != "unit":
            raise RuntimeError("unexpected line from %s units: %r" % (boardsim, line))
        units[int(number)] = Unit(int(number), location, hardware_id)
    if not units:
        raise RuntimeError("%s units listed none" % boardsim)
    return units


def registry_text(units):
    lines = ["Windows Registry Editor Version 5.00", ""]
    enum = ENUM_KEY.replace("HKLM", "HKEY_LOCAL_MACHINE")
    classes = CLASSES_KEY.replace("HKLM", "HKEY_LOCAL_MACHINE")
    for unit in units:
        lines += ["[%s%s]" % (enum, unit.instance_key),
                  '"HardwareID"=hex(7):%s' % multi_string_hex(unit.hardware_ids),
                  '"LocationInformation"="%s"' % reg_escape(unit.location),
                  '"ClassGUID"="%s"' % PORTS_CLASS,
                  "",
                  "[%s%s\\Device Parameters]" % (enum, unit.instance_key),
                  '"PortName"="%s"' % unit.port,
                  "",
                  "[%s%s]" % (classes, unit.interface_key),
                  '"DeviceInstance"="%s"' % reg_escape(unit.instance_key),
                  "",
                  "[%s%s\\#]" % (classes, unit.interface_key),
                  "",
                  "[%s%s\\#\\Control]" % (classes, unit.interface_key),
                  '"Linked"=dword:00000001',
                  ""]
    return "\r\n".join(lines) + "\r\n"


def is_64_bit(program):
    """True for a 64-bit Windows program (PE machine x86-64)."""
    with open(program, "rb") as image:
        header = image.read(4096)
    at = struct.unpack_from("<I", header, 0x3C)[0]
    return header[at:at + 4] == b"PE\0\0" and struct.unpack_from("<H", header, at + 4)[0] == 0x8664


def wine_command(program):
    """The command that runs program under Wine as the very process started. The wine
    launcher hands a 64-bit program to a process of its own through start.exe, so signals
    sent to the launched process would never reach the program: those go to wine64 itself."""
    if is_64_bit(program) and os.access(WINE64_LOADER, os.X_OK):
        return [WINE64_LOADER, program]
    return ["wine", program]


def wine_environment(path):
    """The variables every wine call in the prefix at path runs with."""
    return {"WINEPREFIX": path, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "DISPLAY": ""}


class WinePrefix:
    def __init__(self, path, units, env=None):
        self.path = path
        self.units = units
        self.env = dict(os.environ if env is None else env, **wine_environment(path))
        self.keeper = None

    def wine(self, *args, check=True, timeout=WINE_TIMEOUT):
        """Runs one of Wine's own programs (regedit, reg, cmd)."""
        return self.run_command(["wine", *args], check, timeout)

    def run(self, program, *args, check=True, timeout=WINE_TIMEOUT):
        """Runs a Windows program given by its path."""
        return self.run_command(wine_command(program) + list(args), check, timeout)

    def run_command(self, command, check, timeout):
        result = subprocess.run(command, env=self.env, capture_output=True, text=True,
                                timeout=timeout, stdin=subprocess.DEVNULL)
        if check and result.returncode != 0:
            raise RuntimeError("%s failed (%d):\n%s%s" % (command, result.returncode,
                                                          result.stdout, result.stderr))
        return result

    def boot(self):
        """Creates the prefix with every unit's entries; returns the seconds it took."""
        started = time.monotonic()
        # The server first, with its output away from any pipe a test runner waits on.
        with open(os.devnull, "wb") as null:
            subprocess.Popen(["wineserver", "-p"], env=self.env, stdout=null, stderr=null,
                             stdin=subprocess.DEVNULL)
        subprocess.run(["wineboot", "-i"], env=self.env, capture_output=True,
                       timeout=WINE_TIMEOUT, stdin=subprocess.DEVNULL, check=True)
        self.add_units(self.units)
        self.start_keeper()
        return time.monotonic() - started

    def start_keeper(self):
        """Wine's own services end with the last Windows process and take seconds to start
        again; one idle process kept running spares every later wine call that wait. A keeper
        started while the services of the boot are still shutting down goes down with them, so
        it counts once a Windows program has run to its end beside it."""
        for _ in range(5):
            self.keeper = subprocess.Popen(["wine", "cmd"], env=self.env, stdin=subprocess.PIPE,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # No pipes: a service this call starts may keep its standard handles open.
            subprocess.run(["wine", "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=WINE_TIMEOUT, check=True)
            if self.keeper.poll() is None:
                return
            self.keeper.stdin.close()
        raise RuntimeError("no Wine process stays running in %s" % self.path)

    def add_units(self, numbers):
        """The units of those numbers join Windows' list of devices."""
        path = os.path.join(self.path, "tolvar-units.reg")
        # UTF-16 with a byte-order mark, as regedit writes it: only then are hex(7) bytes
        # taken as UTF-16 text rather than as ANSI text to be widened.
        with open(path, "w", newline="", encoding="utf-16") as out:
            out.write(registry_text([self.units[number] for number in numbers]))
        self.wine("regedit", "/S", path)
        os.remove(path)

    def remove_unit(self, unit):
        """The unit leaves Windows' list of devices, as when its cable is pulled."""
        self.wine("reg", "delete", ENUM_KEY + self.units[unit].instance_key, "/f")
        self.wine("reg", "delete", CLASSES_KEY + self.units[unit].interface_key, "/f")

    def link_unit(self, unit, device):
        """Makes the unit's COM port open the pseudo-terminal device."""
        link = os.path.join(self.path, "dosdevices", self.units[unit].port.lower())
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(device, link)

    def link_simulator(self, banner):
        """Links each unit's COM port to the terminal the simulator's banner names for it
        (lines "unit N DEVICE LOCATION")."""
        for line in banner:
            words = line.split()
            if words[:1] == ["unit"] and len(words) >= 3:
                self.link_unit(int(words[1]), words[2])

    def shutdown(self):
        if self.keeper is not None:
            self.keeper.stdin.close()
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60, capture_output=True)
        if self.keeper is not None:
            try:
                self.keeper.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.keeper.kill()
                self.keeper.wait()
            self.keeper = None
