# SPDX-License-Identifier: MIT
"""One connection to tolvard's local API: JSON lines on a Unix socket, every wait bounded."""
from __future__ import annotations

import json
import os
import socket
import time
from collections import deque
from typing import Any, Deque, Dict, Mapping, NamedTuple, Optional, Tuple

from .errors import InvalidArgument, NoService, ServiceLost, ServiceRefused

CONNECT_TIMEOUT = 5.0  # seconds, for the connection and the service's greeting
# Seconds for an answer: the service applies a unit's commands one at a time, and each may wait
# for a board that does not answer, so a full queue takes far longer than one reply time-out.
ANSWER_TIMEOUT = 30.0
SYSTEM_SOCKET = "/run/tolvar/tolvard.sock"
MOST_LINE = 1 << 20  # bytes of one line from the service
MOST_KEPT_EVENTS = 256  # events kept while an answer is awaited; the oldest go first
READ_CHUNK = 65536
# A write to a connection the service closed fails with EPIPE, never kills a process that keeps
# SIGPIPE's default (one that embeds Python, say).
NO_SIGNAL = getattr(socket, "MSG_NOSIGNAL", 0)

Message = Dict[str, Any]


def default_socket_path(environ: Mapping[str, str] = os.environ) -> str:
    """$XDG_RUNTIME_DIR/tolvar/tolvard.sock when it exists (a service of this user's own),
    else the system's service at /run/tolvar/tolvard.sock."""
    runtime = environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        own = os.path.join(runtime, "tolvar", "tolvard.sock")
        if os.path.exists(own):
            return own
    return SYSTEM_SOCKET


def checked_seconds(value: float, what: str) -> float:
    """A time-out in seconds: a number above 0 (never None, which would mean no bound)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("%s takes a number of seconds, not %r" % (what, value))
    if not 0 < value <= 24 * 3600:
        raise InvalidArgument("%s: %r is not a number of seconds above 0 (a day at most)"
                              % (what, value))
    return float(value)


class Greeting(NamedTuple):
    """What the service says of itself when a connection begins."""

    units: Tuple[int, ...]
    interval_ms: int
    upgrade_allowed: bool
    version: str


class ServiceLink:
    """A connection to the service. Not for several threads at once: its user serialises.
    A method's `prefix` starts the message of each error it raises: what was being done, as
    "unit 1, reading the outputs: "."""

    def __init__(self, path: str, sock: socket.socket) -> None:
        self.path = path
        self._sock = sock
        self._buffer = b""
        self._ended = False  # the service closed it, or it failed
        self._next_id = 1
        self.events: Deque[Message] = deque(maxlen=MOST_KEPT_EVENTS)

    def close(self) -> None:
        self._ended = True
        self._sock.close()

    def shutdown(self) -> None:
        """Ends the connection under a thread that is waiting on it: its read ends at once."""
        self._ended = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # already ended

    def _lost(self, prefix: str, how: str, name: str = "service-lost") -> ServiceLost:
        self._ended = True
        return ServiceLost("%sthe service at %s %s" % (prefix, self.path, how), name, self.path)

    def send(self, request: Message, deadline: float, prefix: str = "") -> None:
        line = (json.dumps(request) + "\n").encode()
        self._sock.settimeout(max(deadline - time.monotonic(), 0.001))
        try:
            self._sock.sendall(line, NO_SIGNAL)
        except socket.timeout:
            raise self._lost(prefix, "did not take the request in time", "timeout") from None
        except OSError as error:
            raise self._lost(prefix, "stopped answering (%s)"
                             % (error.strerror or error)) from None

    def _take_line(self, prefix: str) -> Optional[Message]:
        newline = self._buffer.find(b"\n")
        if newline < 0:
            return None
        line, self._buffer = self._buffer[:newline], self._buffer[newline + 1:]
        try:
            message = json.loads(line)
        except ValueError:
            message = None
        if not isinstance(message, dict):
            raise self._lost(prefix, "sent a line that is not a JSON object")
        return message

    def _keep(self, chunk: bytes, prefix: str) -> None:
        self._buffer += chunk
        if b"\n" not in self._buffer and len(self._buffer) > MOST_LINE:
            raise self._lost(prefix, "sent a line longer than %d bytes" % MOST_LINE)

    def read_message(self, deadline: float, prefix: str = "") -> Optional[Message]:
        """The next line, parsed; None when none came by the deadline. Raises ServiceLost when
        the service closed the connection or sent something that is not a line of JSON."""
        while True:
            message = self._take_line(prefix)
            if message is not None:
                return message
            if self._ended:
                raise self._lost(prefix, "closed the connection")
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self._sock.settimeout(left)
            try:
                chunk = self._sock.recv(READ_CHUNK)
            except socket.timeout:
                return None
            except ConnectionResetError:
                chunk = b""  # closed by the service with bytes of ours unread
            except OSError as error:
                raise self._lost(prefix, "failed (%s)" % (error.strerror or error)) from None
            if not chunk:
                self._ended = True
                continue  # what is still buffered is read first
            self._keep(chunk, prefix)

    def request(self, request: Message, deadline: float, within: float,
                prefix: str = "") -> Message:
        """Sends request with an id of its own and returns its answer, or a line the service
        sent about the whole connection (an error without id). Events that come meanwhile are
        kept; a late answer to an earlier request that timed out is dropped."""
        number = self._next_id
        self._next_id += 1
        self.send(dict(request, id=number), deadline, prefix)
        while True:
            message = self.read_message(deadline, prefix)
            if message is None:
                raise self._lost(prefix, "did not answer within %g s" % within, "timeout")
            if "event" in message:
                self.events.append(message)
            elif message.get("id") == number:
                return message
            elif message.get("id") is None and isinstance(message.get("error"), dict):
                return message

    def next_event(self, deadline: float, prefix: str = "") -> Optional[Message]:
        """The next event of a subscription (kept or still to come); None when none came by the
        deadline. An error the service sends about the connection raises ServiceLost."""
        while not self.events:
            message = self.read_message(deadline, prefix)
            if message is None:
                return None
            if "event" in message:
                return message
            error = message.get("error")
            if message.get("id") is None and isinstance(error, dict):
                raise self._lost(prefix, "closed the connection: %s" % error.get("message"),
                                 str(error.get("name", "service-lost")))
        return self.events.popleft()

    def dropped(self) -> bool:
        """Whether the service has ended the connection while nothing was asked of it (its
        idle time ran out, or it reloaded): then nothing is lost by connecting again. Looks
        without waiting; late answers found meanwhile are dropped."""
        if self._ended:
            return True
        self._sock.settimeout(0.0)
        try:
            while True:
                chunk = self._sock.recv(READ_CHUNK)
                if not chunk:
                    self._ended = True
                    return True
                self._keep(chunk, "")
        except BlockingIOError:
            pass
        except ServiceLost:
            return True
        except OSError:
            self._ended = True
            return True
        try:
            while True:
                message = self._take_line("")
                if message is None:
                    return False
                if message.get("id") is None and "error" in message:
                    self._ended = True  # the service says why it closes the connection
                    return True
        except ServiceLost:
            return True


def _refusal_or_greeting(path: str, answer: Message) -> Greeting:
    error = answer.get("error")
    if isinstance(error, dict):
        code = error.get("code")
        raise ServiceRefused("the service at %s refused: %s"
                             % (path, error.get("message", "no reason given")),
                             str(error.get("name", "service-error")), path,
                             code if isinstance(code, int) else None)
    result = answer.get("result")
    units = result.get("units") if isinstance(result, dict) else None
    if not isinstance(result, dict) or not isinstance(units, list):
        raise NoService("the service at %s did not greet as tolvard" % path, "no-service", path)
    interval = result.get("intervalMs")
    version = result.get("version")
    return Greeting(tuple(u for u in units if isinstance(u, int) and not isinstance(u, bool)),
                    interval if isinstance(interval, int) else 0,
                    result.get("upgradeAllowed") is True,
                    version if isinstance(version, str) else "")


def connect(path: str, timeout: float) -> Tuple[ServiceLink, Greeting]:
    """Connects to the service at path and greets it, within timeout seconds. Raises NoService
    when nothing there answers as the service, ServiceRefused when it answers and refuses."""
    if not hasattr(socket, "AF_UNIX"):
        raise NoService("no service is reached on this system (no Unix sockets)", "no-service",
                        path)
    deadline = time.monotonic() + timeout
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.connect(path)
    except socket.timeout:
        sock.close()
        raise NoService("no service answers at %s (the connection was not taken within %g s)"
                        % (path, timeout), "no-service", path) from None
    except OSError as error:
        sock.close()
        raise NoService("no service answers at %s (%s)" % (path, error.strerror or error),
                        "no-service", path, error.errno or 0) from None
    link = ServiceLink(path, sock)
    try:
        try:
            sock.sendall(b'{"op": "hello", "id": 0}\n', NO_SIGNAL)
        except OSError:
            pass  # refused and closed before the line went out: the refusal is still there
        answer = link.read_message(deadline)
        if answer is None:
            raise NoService("the service at %s did not answer within %g s" % (path, timeout),
                            "no-service", path)
        return link, _refusal_or_greeting(path, answer)
    except ServiceLost as lost:
        link.close()
        raise NoService(str(lost), "no-service", path) from None
    except BaseException:
        link.close()
        raise
