# SPDX-License-Identifier: MIT
"""A port nobody listens on, for a server a test starts."""
import socket


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    """A TCP port of host that was free a moment ago (the kernel's pick)."""
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]
