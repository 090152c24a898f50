# SPDX-License-Identifier: MIT
"""A real mosquitto for tests, on a free port of 127.0.0.1."""
import os
import socket
import subprocess

from boardsim import TIMEOUT, wait_until
from free_port import free_port


class Broker:
    """mosquitto on 127.0.0.1, its configuration and log in directory. With login (user,
    password) only that login is let in, else anybody; with tls (the paths of its "ca",
    "server" and "server-key" files) every client shows a certificate of the same CA."""

    def __init__(self, directory, login=None, tls=None):
        self.directory = directory
        self.port = free_port()
        lines = ["listener %d 127.0.0.1" % self.port, "persistence false"]
        if login:
            passwords = os.path.join(directory, "passwords")
            subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, *login], check=True,
                           capture_output=True, timeout=TIMEOUT)
            lines += ["allow_anonymous false", "password_file " + passwords]
        else:
            lines.append("allow_anonymous true")
        if os.geteuid() == 0:
            lines.append("user root")  # mosquitto would drop to its own user, who cannot read here
        if tls:
            lines += ["cafile " + tls["ca"], "certfile " + tls["server"],
                      "keyfile " + tls["server-key"], "require_certificate true"]
        self.config = os.path.join(directory, "mosquitto.conf")
        with open(self.config, "w") as out:
            out.write("\n".join(lines) + "\n")
        self.process = None
        self.log = None
        self.start()

    def start(self):
        self.log = open(os.path.join(self.directory, "mosquitto.log"), "a")
        self.process = subprocess.Popen(["mosquitto", "-c", self.config], stdout=self.log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            listening = wait_until(self._listening)
        except RuntimeError:
            self.kill()
            raise
        if not listening:
            self.kill()
            raise RuntimeError("mosquitto did not listen on %d" % self.port)

    def _listening(self):
        if self.process.poll() is not None:
            raise RuntimeError("mosquitto ended: see " + self.log.name)
        with socket.socket() as probe:
            return probe.connect_ex(("127.0.0.1", self.port)) == 0

    def kill(self):
        """Ends it at once: it says goodbye to nobody and, without persistence, keeps nothing."""
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=TIMEOUT)
        if self.log:
            self.log.close()
