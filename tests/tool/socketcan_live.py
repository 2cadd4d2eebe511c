#!/usr/bin/python3
"""`brenlo-sim serve --can2 socketcan:IFACE` against a Linux CAN interface.

Needs a kernel with CAN sockets and a virtual CAN interface (vcan0, or the
one named by BRENLO_VCAN); where either is missing the test says so and is
skipped (exit status 77)."""

import argparse
import os
import socket
import subprocess
import sys
import time

SKIP = 77


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", required=True)
    args = ap.parse_args()
    iface = os.environ.get("BRENLO_VCAN", "vcan0")
    try:
        s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    except (AttributeError, OSError) as e:
        print(f"SKIP: this kernel offers no CAN sockets ({e}); the framing is unit-tested in test_tool_run")
        return SKIP
    try:
        s.bind((iface,))
    except OSError as e:
        print(f"SKIP: no CAN interface {iface} ({e}); create one with: ip link add {iface} type vcan && ip link set {iface} up")
        return SKIP
    s.settimeout(1.0)
    proc = subprocess.Popen([args.tool, "serve", "--speed", "20", "--can2", "socketcan:" + iface],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        # The board's insulation frames come out on the interface.
        deadline = time.monotonic() + 60
        while True:
            if time.monotonic() > deadline:
                print("FAILED: no insulation frame on", iface)
                return 1
            try:
                frame = s.recv(16)
            except socket.timeout:
                continue
            can_id = int.from_bytes(frame[0:4], "little")
            if can_id == (0x0A100102 | socket.CAN_EFF_FLAG):
                break
        print("ok: the board's insulation frame arrived on", iface)
        return 0
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
