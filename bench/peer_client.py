# SPDX-License-Identifier: MIT
"""What an application developer would otherwise write: the same query exchange with
python3-serial and blocking reads. Prints the latency figures as JSON.

usage: peer_client.py DEVICE CALLS
"""
import json
import statistics
import sys
import time

import serial

QUERY = b"AT+GETIOPORT=DIP0,DIP1\r"


def main():
    device, calls = sys.argv[1], int(sys.argv[2])
    port = serial.Serial(device, 115200, timeout=2)
    samples = []
    for _ in range(calls):
        started = time.perf_counter()
        port.write(QUERY)
        lines = []
        while len(lines) < 3:  # echo, status, data line
            line = port.read_until(b"\n")
            if not line:
                raise SystemExit("no reply")
            if line.strip():
                lines.append(line.strip())
        samples.append((time.perf_counter() - started) * 1e6)
        if lines[1] != b"OK":
            raise SystemExit("bad reply %r" % lines)
    port.close()
    samples.sort()
    print(json.dumps({"calls": calls, "p50_us": statistics.median(samples),
                      "p99_us": samples[int(len(samples) * 0.99) - 1]}))


if __name__ == "__main__":
    main()
