# SPDX-License-Identifier: MIT
"""tolvard's Modbus TCP front-end between the real simulator and Modbus clients written
elsewhere: mbpoll (on libmodbus) and python3-pymodbus, and raw sockets for what no client sends.
The register map, the exceptions, the bounds on connections and frames, who is admitted, and
how few board reads many clients cost."""
import fcntl
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_fixture import (TIMEOUT, Service, ServiceTestCase, board_lines,  # noqa: E402
                             wait_until)
from free_port import free_port  # noqa: E402

from pymodbus.client import ModbusTcpClient  # noqa: E402

MBPOLL = shutil.which("mbpoll") or "/usr/bin/mbpoll"


def frame(transaction, unit, pdu, protocol=0, length=None):
    """A Modbus TCP frame: the header (its length field as given, else the true one) and PDU."""
    length = len(pdu) + 1 if length is None else length
    return (transaction.to_bytes(2, "big") + protocol.to_bytes(2, "big") +
            length.to_bytes(2, "big") + bytes([unit]) + pdu)


def closed_without_answer(sock):
    """Whether the service closes sock without sending anything (within the bound)."""
    sock.settimeout(TIMEOUT)
    try:
        return sock.recv(1024) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def text_of(registers):
    data = b"".join(r.to_bytes(2, "big") for r in registers)
    return data.rstrip(b"\0").decode()


class ModbusCase(ServiceTestCase):
    """A service with [modbus] on a free port of the loopback address, and its clients."""

    settings = ""
    service_settings = ""
    listen = "127.0.0.1"

    def setUp(self):
        super().setUp()
        self.modbus_clients = []
        self.sockets = []

    def tearDown(self):
        for client in self.modbus_clients:
            client.close()
        for sock in self.sockets:
            sock.close()
        super().tearDown()

    def start(self, settings=None, service_settings=None):
        family = socket.AF_INET6 if ":" in self.listen else socket.AF_INET
        self.port = free_port(family, self.listen)
        config = ("[service]\n%s\n[modbus]\nenabled = true\nlisten = \"%s\"\nport = %d\n%s\n" % (
            self.service_settings if service_settings is None else service_settings,
            self.listen, self.port, self.settings if settings is None else settings))
        self.service = Service(self.runtime, self.env, config)
        self.assertTrue(wait_until(lambda: any(
            "modbus: serving" in line for line in self.service.log_lines())),
            self.service.log_lines())
        return self.service

    def modbus(self, host="127.0.0.1"):
        client = ModbusTcpClient(host, port=self.port, timeout=TIMEOUT, retries=0)
        self.assertTrue(client.connect())
        self.modbus_clients.append(client)
        return client

    def raw(self, host="127.0.0.1", family=socket.AF_INET):
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.settimeout(TIMEOUT)
        sock.connect((host, self.port))
        self.sockets.append(sock)
        return sock

    def mbpoll(self, unit, kind, address, count=1, values=()):
        """mbpoll once against the service: (exit status, values read, its error output)."""
        # A write takes its count from the values.
        count = [] if values else ["-c", str(count)]
        result = subprocess.run(
            [MBPOLL, "-m", "tcp", "-p", str(self.port), "-a", str(unit), "-t", kind, "-0",
             "-r", str(address), *count, "-1", "-o", "10", "127.0.0.1",
             *[str(v) for v in values]],
            capture_output=True, text=True, timeout=TIMEOUT)
        read = [int(v) for v in re.findall(r"^\[\d+\]:\s+(-?\d+)", result.stdout, re.M)]
        return result.returncode, read, result.stderr

    def status(self, unit):
        return self.simulator.send("status", str(unit))

    def log_has(self, text):
        return wait_until(lambda: any(text in line for line in self.service.log_lines()))


class ReadWriteTest(ModbusCase):
    def test_inputs_the_simulator_sets_are_read(self):
        self.start()
        self.simulator.send("inputs", "1", "0x8001")
        self.simulator.send("inputs", "2", "0x00F0")
        client = self.modbus()
        bits = client.read_discrete_inputs(0, 16, slave=1).bits[:16]
        self.assertEqual(bits, [True] + [False] * 14 + [True])
        self.assertEqual(client.read_discrete_inputs(4, 4, slave=2).bits[:4], [True] * 4)
        self.assertEqual(self.mbpoll(1, "3", 0), (0, [0x8001], ""))
        status, bits, _ = self.mbpoll(2, "1", 0, 16)
        self.assertEqual((status, bits), (0, [0] * 4 + [1] * 4 + [0] * 8))
        # A change reaches the clients with the next reading.
        self.simulator.send("inputs", "1", "0x0002")
        self.assertTrue(wait_until(
            lambda: client.read_input_registers(0, 1, slave=1).registers == [2]))

    def test_a_coil_write_changes_only_the_coils_it_names(self):
        self.start()
        client = self.modbus()
        self.assertFalse(client.write_register(0, 0xF0, slave=1).isError())
        self.assertIn("outputs 0xF0", self.status(1))
        # Coils 2 to 5 named: 2 and 5 on, 3 and 4 off; 0, 1, 6 and 7 as they were.
        self.assertEqual(self.mbpoll(1, "0", 2, 4, [1, 0, 0, 1])[0], 0)
        self.assertIn("outputs 0xE4", self.status(1))
        self.assertFalse(client.write_coil(0, True, slave=1).isError())
        self.assertIn("outputs 0xE5", self.status(1))
        self.assertFalse(client.write_coils(6, [False, False], slave=1).isError())
        self.assertIn("outputs 0x25", self.status(1))
        self.assertEqual(client.read_coils(0, 8, slave=1).bits[:8],
                         [True, False, True, False, False, True, False, False])
        self.assertEqual(self.mbpoll(1, "4", 0), (0, [0x25], ""))
        self.assertIn("outputs 0x00", self.status(2))  # the other unit untouched

    def test_default_byte_counter_actions_and_the_firmware_text(self):
        self.start()
        client = self.modbus()
        # Nothing set through the service yet: the default is not known.
        self.assertEqual(client.read_holding_registers(1, 1, slave=1).exception_code, 4)
        self.assertFalse(client.write_registers(0, [0x12, 0x5A], slave=1).isError())
        self.assertIn("outputs 0x12 default 0x5A", self.status(1))
        self.assertEqual(client.read_holding_registers(0, 2, slave=1).registers, [0x12, 0x5A])

        self.assertIn("counter0 0 stopped", self.status(1))
        self.assertEqual(self.mbpoll(1, "4", 2, 1, [1])[0], 0)  # start
        self.assertIn("counter0 0 running", self.status(1))
        self.assertFalse(client.write_register(3, 5, slave=1).isError())  # edge falling
        self.assertIn("counter1 0 stopped falling", self.status(1))
        # Reading an action register gives "no action", and writing that back does nothing.
        self.assertEqual(client.read_holding_registers(2, 2, slave=1).registers, [0xFFFF] * 2)
        self.assertFalse(client.write_registers(2, [0xFFFF, 0xFFFF], slave=1).isError())
        self.assertIn("counter0 0 running", self.status(1))

        self.simulator.send("count", "1", "0", "70000")
        self.simulator.send("count", "1", "1", "5")
        self.assertTrue(wait_until(lambda: client.read_input_registers(2, 4, slave=1).registers
                                   == [1, 70000 - 65536, 0, 5]))
        version = client.read_input_registers(6, 32, slave=1).registers
        self.assertEqual(text_of(version[:16]), "1.1.0")
        self.assertTrue(text_of(version[16:]))
        self.assertFalse(client.write_register(2, 0, slave=1).isError())  # reset
        self.assertIn("counter0 0 running", self.status(1))

    def test_the_service_unit_shows_each_units_state(self):
        self.start()
        client = self.modbus()
        self.assertTrue(wait_until(
            lambda: client.read_input_registers(0, 2, slave=255).registers == [1, 1]))
        self.simulator.send("unplug", "2")
        self.assertTrue(wait_until(
            lambda: client.read_input_registers(0, 2, slave=255).registers == [1, 2]))
        self.assertTrue(text_of(client.read_input_registers(2, 8, slave=255).registers))
        self.simulator.send("plug", "2")
        self.assertTrue(wait_until(
            lambda: client.read_input_registers(0, 2, slave=255).registers == [1, 1]))

    def test_upgrade_register_there_only_when_allowed(self):
        self.start()
        client = self.modbus()
        self.assertEqual(client.write_register(4, 1, slave=2).exception_code, 2)
        self.assertIn("upgrade no", self.status(2))
        self.service.stop()
        self.start(service_settings="allow-upgrade = true")
        client = self.modbus()
        self.assertFalse(client.write_register(4, 1, slave=2).isError())
        self.assertIn("upgrade requested", self.status(2))


class ExceptionTest(ModbusCase):
    def test_each_exception_with_both_clients(self):
        self.start()
        client = self.modbus()
        self.simulator.send("unplug", "2")
        self.assertTrue(wait_until(
            lambda: getattr(client.read_discrete_inputs(0, 1, slave=2), "exception_code", 0) == 11))
        cases = [
            # (pymodbus call, mbpoll arguments, code, mbpoll's words)
            (lambda: client.read_exception_status(slave=1), None, 1, None),
            (lambda: client.read_coils(0, 1, slave=255), (255, "0", 0, 1), 1,
             "Illegal function"),
            (lambda: client.read_coils(7, 2, slave=1), (1, "0", 7, 2), 2,
             "Illegal data address"),
            (lambda: client.read_input_registers(30, 10, slave=1), (1, "3", 30, 10), 2,
             "Illegal data address"),
            (lambda: client.write_register(0, 256, slave=1), (1, "4", 0, 1, [256]), 3,
             "Illegal data value"),
            (lambda: client.write_register(2, 9, slave=1), (1, "4", 2, 1, [9]), 3,
             "Illegal data value"),
            (lambda: client.read_holding_registers(1, 1, slave=1), (1, "4", 1, 1), 4,
             "Slave device or server failure"),
            (lambda: client.read_discrete_inputs(0, 1, slave=2), (2, "1", 0, 1), 11,
             "Target device failed to respond"),
            (lambda: client.write_coil(0, True, slave=2), (2, "0", 0, 1, [1]), 11,
             "Target device failed to respond"),
        ]
        for call, arguments, code, words in cases:
            answer = call()
            self.assertEqual(getattr(answer, "exception_code", None), code, answer)
            if arguments is not None:
                status, _, error = self.mbpoll(*arguments)
                self.assertEqual(status, 1, arguments)
                self.assertIn(words, error, arguments)
        self.assertIn("outputs 0x00", self.status(1))  # none of it written

        # A board that answers with an error, and one that does not answer at all.
        self.simulator.send("answer", "1", "error")
        self.assertTrue(wait_until(
            lambda: getattr(client.read_discrete_inputs(0, 1, slave=1), "exception_code", 0) == 4))
        self.assertEqual(client.write_coil(0, True, slave=1).exception_code, 4)
        self.simulator.send("answer", "1", "silent")
        self.assertEqual(client.write_register(0, 7, slave=1).exception_code, 4)
        self.simulator.send("answer", "1", "normal")
        self.assertTrue(wait_until(lambda: not client.write_register(0, 7, slave=1).isError()))
        self.assertIn("outputs 0x07", self.status(1))

    def test_a_board_in_use_by_another_program(self):
        port = re.search(r"port (\S+)", self.status(2)).group(1)
        holder = os.open(port, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.start()
            client = self.modbus()
            self.assertEqual(client.read_coils(0, 1, slave=2).exception_code, 11)
            self.assertTrue(wait_until(
                lambda: client.read_input_registers(1, 1, slave=255).registers == [3]))
            self.assertFalse(client.read_coils(0, 1, slave=1).isError())
        finally:
            os.close(holder)
        self.assertTrue(wait_until(lambda: not client.read_coils(0, 1, slave=2).isError()))

    def test_a_unit_not_served(self):
        self.start(service_settings="units = [1]")
        client = self.modbus()
        self.assertEqual(client.read_coils(0, 1, slave=2).exception_code, 11)
        self.assertEqual(client.read_input_registers(0, 2, slave=255).registers[1], 0xFFFF)

    def test_read_only_refuses_every_write(self):
        self.start("read-only = true")
        client = self.modbus()
        for answer in (client.write_coil(0, True, slave=1),
                       client.write_coils(0, [True] * 8, slave=1),
                       client.write_register(0, 0xFF, slave=1),
                       client.write_registers(2, [1, 1], slave=1)):
            self.assertEqual(answer.exception_code, 1, answer)
        self.assertEqual(self.mbpoll(1, "0", 0, 1, [1])[0], 1)
        status = self.status(1)
        self.assertIn("outputs 0x00 default 0x00", status)
        self.assertIn("counter0 0 stopped", status)
        self.assertFalse(client.read_coils(0, 8, slave=1).isError())


class ConnectionsTest(ModbusCase):
    settings = "idle = 30\n"

    def test_sixteen_clients_at_once_and_the_seventeenth_refused(self):
        self.start()
        clients = [self.modbus() for _ in range(16)]
        for i, client in enumerate(clients):
            self.assertFalse(client.write_register(0, i, slave=1).isError())
        extra = self.raw()
        self.assertTrue(closed_without_answer(extra))
        self.assertTrue(self.log_has("16 connections already"))
        self.simulator.send("inputs", "1", "0x1234")
        for client in clients:
            self.assertTrue(wait_until(
                lambda: client.read_input_registers(0, 1, slave=1).registers == [0x1234]))
        # A place left is taken again.
        clients[0].close()
        self.assertTrue(wait_until(lambda: self._admitted_again()))

    def _admitted_again(self):
        sock = self.raw()
        sock.sendall(frame(1, 1, bytes([4, 0, 0, 0, 1])))
        try:
            return len(sock.recv(64)) == 11
        except (ConnectionResetError, socket.timeout):
            return False
        finally:
            sock.close()
            self.sockets.remove(sock)

    def test_each_malformed_frame_drops_its_own_connection_only(self):
        self.start()
        other = self.modbus()
        good = bytes([2, 0, 0, 0, 16])
        cases = [
            ("protocol 7", frame(1, 1, good, protocol=7)),
            ("length 255", frame(1, 1, good, length=255) + bytes(250)),
            ("length 1000", frame(1, 1, good, length=1000)),
            ("length 1", frame(1, 1, b"", length=1)),
            ("length 0", frame(1, 1, b"", length=0)),
            ("unit 3", frame(1, 3, good)),
            ("unit 0", frame(1, 0, good)),
            ("unit 254", frame(1, 254, good)),
            ("not Modbus", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
            # A good request first: answered, then the bad one drops the connection.
            ("after a good one", frame(1, 1, good) + frame(2, 9, good)),
        ]
        for name, data in cases:
            sock = self.raw()
            sock.sendall(data)
            if name == "after a good one":
                self.assertEqual(len(sock.recv(64)), 11, name)
            self.assertTrue(closed_without_answer(sock), name)
            self.assertEqual(other.read_discrete_inputs(0, 16, slave=1).bits[:16], [False] * 16,
                             name)
        self.assertTrue(self.log_has("dropped 127.0.0.1:"))
        self.assertTrue(self.log_has("a malformed frame (protocol 7, not Modbus (0))"))
        self.assertIsNone(self.service.process.poll())

    def test_a_truncated_frame_is_dropped_and_holds_up_nobody(self):
        self.start()
        stalled = self.raw()
        stalled.sendall(frame(1, 1, bytes([3, 0, 0, 0, 1]))[:-2])  # two bytes short
        other = self.modbus()
        # Meanwhile the others are answered as ever.
        for value in range(10):
            self.assertFalse(other.write_register(0, value, slave=1).isError())
        self.assertTrue(closed_without_answer(stalled))
        self.assertTrue(self.log_has("a frame left unfinished"))
        self.assertEqual(other.read_holding_registers(0, 1, slave=1).registers, [9])

    def test_a_silent_client_is_closed_after_the_idle_time(self):
        self.start("idle = 1\n")
        silent = self.raw()
        self.assertTrue(closed_without_answer(silent))
        self.assertTrue(self.log_has("no request for 1 s"))

    def test_a_client_that_reads_no_answers_is_dropped_and_holds_up_nobody(self):
        self.start()
        greedy = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        greedy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        greedy.settimeout(TIMEOUT)
        greedy.connect(("127.0.0.1", self.port))
        self.sockets.append(greedy)
        requests = frame(1, 1, bytes([4, 0, 0, 0, 38])) * 1000  # 85 bytes of answer each

        def flood():
            try:
                for _ in range(1000):  # far more answers than the buffers on the way hold
                    greedy.sendall(requests)
            except OSError:
                pass  # dropped, or no longer read

        sender = threading.Thread(target=flood, daemon=True)
        sender.start()
        other = self.modbus()
        self.assertTrue(wait_until(lambda: any("its answers not taken" in line
                                               for line in self.service.log_lines())))
        for value in range(20):
            self.assertFalse(other.write_register(0, value, slave=1).isError())
        sender.join(timeout=TIMEOUT)
        self.assertFalse(sender.is_alive())


class AdmissionTest(ModbusCase):
    def test_clients_outside_the_allowed_networks_refused(self):
        self.start('allow = ["10.0.0.0/8"]\n')
        self.assertTrue(closed_without_answer(self.raw()))
        self.assertTrue(self.log_has("refused 127.0.0.1:"))
        self.assertTrue(self.log_has("not in the allowed networks"))

    def test_both_families_on_one_socket_each_held_to_its_networks(self):
        self.listen = "::"
        self.start('allow = ["127.0.0.0/8"]\n')
        self.assertFalse(self.modbus("127.0.0.1").read_coils(0, 8, slave=1).isError())
        self.assertTrue(closed_without_answer(self.raw("::1", socket.AF_INET6)))
        self.assertTrue(self.log_has("refused [::1]:"))

    def test_ipv6_client_of_an_allowed_network(self):
        self.listen = "::1"
        self.start('allow = ["::1/128"]\n')
        self.assertFalse(self.modbus("::1").read_coils(0, 8, slave=1).isError())


class DemandTest(ModbusCase):
    trace = True
    service_settings = "interval = 100\nlinger = 200"

    def test_many_clients_cost_the_board_reads_of_one(self):
        self.start()
        clients = [self.modbus() for _ in range(16)]
        clients[0].read_coils(0, 8, slave=1)
        mark = self.simulator.mark()
        started = time.monotonic()
        requests = 0
        for _ in range(10):
            for client in clients:
                self.assertFalse(client.read_discrete_inputs(0, 16, slave=1).isError())
                requests += 1
        elapsed = time.monotonic() - started
        reads = [line for line in board_lines(self.simulator, 1, mark) if "DIP0" in line]
        # One reading per interval, however many requests came meanwhile (a slower machine
        # makes fewer readings, never more).
        self.assertLessEqual(len(reads), elapsed / 0.1 + 5, (len(reads), requests, elapsed))

    def test_the_owner_reads_while_a_client_is_connected_and_rests_after(self):
        self.start()
        client = self.modbus()
        self.assertTrue(wait_until(lambda: self.service.status(1)["subscribers"] == 1))
        # No request at all, long past the linger time: still read at the interval.
        mark = self.simulator.mark()
        self.assertTrue(wait_until(lambda: len(board_lines(self.simulator, 1, mark)) >= 30))
        self.assertTrue(self.service.status(1)["reading"])
        client.close()
        self.assertTrue(wait_until(lambda: self.service.status(1)["subscribers"] == 0))
        self.assertTrue(wait_until(lambda: not self.service.status(1)["reading"]))


class LifeTest(ModbusCase):
    def test_sighup_closes_the_connections_and_serves_again(self):
        self.start()
        sock = self.raw()
        self.service.signal(1)  # SIGHUP
        self.assertTrue(closed_without_answer(sock))
        self.assertTrue(wait_until(lambda: self._answers()))

    def _answers(self):
        try:
            client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=TIMEOUT, retries=0)
            if not client.connect():
                return False
            try:
                return not client.read_coils(0, 8, slave=1).isError()
            finally:
                client.close()
        except Exception:  # noqa: BLE001 - not serving yet
            return False

    def test_a_port_in_use_stops_the_start_saying_why(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        config = os.path.join(self.runtime, "busy.conf")
        with open(config, "w") as f:
            f.write("[modbus]\nenabled = true\nport = %d\n" % port)
        from service_fixture import TOLVARD
        result = subprocess.run([TOLVARD, "--config", config], env=self.env, capture_output=True,
                                text=True, timeout=TIMEOUT)
        holder.close()
        self.assertEqual(result.returncode, 1)
        self.assertIn("<3>tolvard: modbus: 127.0.0.1 port %d (Modbus TCP): Address already in use"
                      % port, result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
