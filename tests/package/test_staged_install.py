# SPDX-License-Identifier: MIT
"""The install, staged under a private prefix: what it holds, and an application built against
it once with find_package(TOLVAR) and once with pkg-config, run against the simulated board."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from boardsim import TIMEOUT, PrivateSimulator  # noqa: E402

BUILD_DIR = os.environ["TOLVAR_BUILD_DIR"]
SOURCE_DIR = os.environ["TOLVAR_SOURCE_DIR"]
CMAKE = os.environ["CMAKE_COMMAND"]
GENERATOR = os.environ["CMAKE_GENERATOR"]
CC = os.environ["CC"]
CONSUMER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "consumer")
BUILD_TIMEOUT = 240  # seconds, for configuring or building the consumer on a loaded machine
# Every program the install holds, and whether it loads libtolvar (the simulator does not).
PROGRAMS = {"tolvarctl": True, "tolvar-boardsim": False}


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=BUILD_TIMEOUT,
                            **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(command), result.returncode,
                                                       result.stdout, result.stderr))
    return result.stdout


class StagedInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tolvar-stage-")
        cls.prefix = os.path.join(cls.work, "prefix")
        run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix])
        # Only the staged install may be found, never one on this machine.
        cls.pkg_env = dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(cls.prefix, "lib", "pkgconfig"))
        cls.pkg_env.pop("PKG_CONFIG_PATH", None)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def test_the_install_holds_the_library_its_links_and_the_files_around_it(self):
        links = {"lib/libtolvar.so": "libtolvar.so.1", "lib/libtolvar.so.1": "libtolvar.so.1.1.0"}
        files = ["lib/libtolvar.so.1.1.0", "include/TOLVAR.h", "lib/pkgconfig/tolvar.pc",
                 "lib/cmake/TOLVAR/TOLVARConfig.cmake", "lib/cmake/TOLVAR/TOLVARConfigVersion.cmake",
                 "lib/cmake/TOLVAR/TOLVARTargets.cmake", "lib/udev/rules.d/60-tolvar.rules",
                 "share/bash-completion/completions/tolvarctl", "share/doc/tolvar/copyright",
                 "lib/systemd/system/tolvard.service", "lib/sysusers.d/tolvar.conf",
                 "etc/tolvar/tolvard.conf"]
        for program in PROGRAMS:
            files += ["bin/" + program, "share/man/man1/%s.1.gz" % program]
        for link, target in links.items():
            with self.subTest(link=link):
                self.assertEqual(os.readlink(self.path(link)), target)
        for name in files:
            with self.subTest(file=name):
                self.assertTrue(os.path.isfile(self.path(name)), name)
        with open(self.path("include/TOLVAR.h"), "rb") as installed, \
                open(os.path.join(SOURCE_DIR, "Api", "TOLVAR", "TOLVAR.h"), "rb") as source:
            self.assertEqual(installed.read(), source.read())

    def test_each_staged_program_finds_the_staged_library_by_itself_and_runs(self):
        env = dict(os.environ)
        env.pop("LD_LIBRARY_PATH", None)
        for program, loads_library in PROGRAMS.items():
            with self.subTest(program=program):
                path = self.path("bin/" + program)
                if loads_library:
                    # Through the RPATH the loader names it bin/../lib/libtolvar.so.1.
                    found = [line.split()[2] for line in run(["ldd", path], env=env).splitlines()
                             if line.split()[:2] == ["libtolvar.so.1", "=>"]]
                    self.assertEqual([os.path.realpath(name) for name in found],
                                     [os.path.realpath(self.path("lib/libtolvar.so.1"))])
                usage = "usage: " + program
                shown = subprocess.run([path, "--help"], env=env, capture_output=True, text=True,
                                       timeout=TIMEOUT)
                self.assertEqual((shown.returncode, shown.stdout[:len(usage)]), (0, usage),
                                 shown.stderr)

    def test_the_service_unit_starts_the_staged_tolvard(self):
        with open(self.path("lib/systemd/system/tolvard.service")) as unit:
            starts = [line.strip() for line in unit if line.startswith("ExecStart=")]
        self.assertEqual(starts, ["ExecStart=" + self.path("bin/tolvard")])

    def test_pkg_config_names_the_staged_prefix(self):
        self.assertEqual(run(["pkg-config", "--modversion", "tolvar"], env=self.pkg_env), "1.1.0\n")
        self.assertEqual(run(["pkg-config", "--cflags", "--libs", "tolvar"], env=self.pkg_env).split(),
                         ["-I" + self.path("include"), "-L" + self.path("lib"), "-ltolvar"])

    def build_with_cmake(self):
        build = os.path.join(self.work, "with-cmake")
        run([CMAKE, "-S", CONSUMER, "-B", build, "-G", GENERATOR, "-DCMAKE_C_COMPILER=" + CC,
             "-DCMAKE_PREFIX_PATH=" + self.prefix, "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF",
             "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"])
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            found = [line.strip() for line in cache if line.startswith("TOLVAR_DIR:")]
        self.assertEqual(found, ["TOLVAR_DIR:PATH=" + self.path("lib/cmake/TOLVAR")])
        run([CMAKE, "--build", build])
        return os.path.join(build, "consumer"), {}

    def build_with_pkg_config(self):
        program = os.path.join(self.work, "with-pkg-config")
        flags = run(["pkg-config", "--cflags", "--libs", "tolvar"], env=self.pkg_env).split()
        run([CC, "-std=c11", "-Wall", "-Wextra", "-Werror",
             os.path.join(CONSUMER, "consumer.c"), "-o", program] + flags)
        # A staged library is not where the loader looks: the application is told, as a user would.
        return program, {"LD_LIBRARY_PATH": self.path("lib")}

    def test_an_application_built_each_way_drives_the_simulated_board(self):
        sim = PrivateSimulator(self.path("bin/tolvar-boardsim"))
        try:
            sim.send("inputs", "2", "0xBEEF")
            for way, build, value in (("find_package", self.build_with_cmake, 0x5A),
                                      ("pkg-config", self.build_with_pkg_config, 0xC3)):
                with self.subTest(way=way):
                    program, extra = build()
                    env = dict(sim.env, **extra)
                    loaded = run(["ldd", program], env=env)
                    self.assertIn("libtolvar.so.1 => " + self.path("lib/libtolvar.so.1"), loaded)
                    out = subprocess.run([program, "2", str(value)], env=env, capture_output=True,
                                         text=True, timeout=TIMEOUT)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    self.assertEqual(out.stdout,
                                     "dout 0x%02X din 0xBEEF version 1.1.0 2026-12-18\n" % value)
                    self.assertIn("outputs 0x%02X" % value, sim.send("status", "2"))
                    # The staged tolvarctl finds the staged library beside it by itself.
                    ctl = subprocess.run([self.path("bin/tolvarctl"), "-u", "2", "dout", "get"],
                                         env=sim.env, capture_output=True, text=True,
                                         timeout=TIMEOUT)
                    self.assertEqual((ctl.returncode, ctl.stdout[:5]), (0, "0x%02X " % value),
                                     ctl.stderr)
        finally:
            sim.stop()


if __name__ == "__main__":
    unittest.main()
