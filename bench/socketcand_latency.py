#!/usr/bin/python3
"""What the host adds to a command's round trip over socketcand at --speed 1.

A client sends the command frame; a second client, which sees every frame
on the bus, waits for the board's status answer. The wall time between the
two, less the virtual round trip (the command's time on the wire plus the
virtual time from its completion to the answer's, read from the frames'
virtual stamps), is what the host added. Reports the median and the spread.

    bench/socketcand_latency.py [--tool build/host/brenlo-sim] [--n 200]
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CMD = "< send A105695 8 23 A5 A5 37 00 5A 00 00 >"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", default=os.path.join(ROOT, "build/host/brenlo-sim"))
    ap.add_argument("--n", type=int, default=200)
    a = ap.parse_args()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    # Start-up (the command gate opens 30 s after it) passes at speed 1 too:
    # a scenario cannot skip it, so wait.
    proc = subprocess.Popen([a.tool, "serve", "--speed", "1", "--can2", f"socketcand:127.0.0.1:{port}"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        def connect():
            for _ in range(200):
                try:
                    c = socket.create_connection(("127.0.0.1", port))
                    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    return c
                except OSError:
                    time.sleep(0.05)
            raise SystemExit("the tool never listened")

        sender, sock = connect(), connect()
        buf = b""

        def element(deadline, s=None):
            nonlocal buf
            s = s or sock
            while b">" not in buf:
                s.settimeout(max(deadline - time.monotonic(), 0.001))
                try:
                    buf += s.recv(4096)
                except socket.timeout:
                    return None
            end = buf.index(b">") + 1
            el, buf = buf[:end].decode(), buf[end:]
            return el.strip()

        for c in (sender, sock):
            buf = b""
            element(time.monotonic() + 5, c)
            for msg in (b"< open can2 >", b"< rawmode >"):
                c.sendall(msg)
                element(time.monotonic() + 5, c)
        buf = b""
        time.sleep(0.1)
        print("waiting for the command gate (about 36 s at --speed 1)...", file=sys.stderr)
        added, virtual = [], []
        deadline = time.monotonic() + 150
        while len(added) < a.n and time.monotonic() < deadline:
            t0 = time.monotonic()
            sender.sendall(CMD.encode())
            cmd_at = None
            while True:
                el = element(t0 + 0.5)
                if el is None:
                    break
                p = el.split()
                if p[1] != "frame":
                    continue
                if p[2] == "0A105695" and cmd_at is None:
                    cmd_at = float(p[3])
                if p[2] == "0A100100" and cmd_at is not None:
                    wall = time.monotonic() - t0
                    v = float(p[3]) - cmd_at
                    # the command's own time on the wire counts as virtual too
                    added.append(wall - v - 0.001080)
                    virtual.append(v + 0.001080)
                    break
            # past the 10 ms after an answer in which commands get none
            time.sleep(0.03)
        if not added:
            print("no answers: the gate never opened")
            return 1
        q = statistics.quantiles(added, n=20)
        print(f"{len(added)} round trips; virtual round trip median {statistics.median(virtual) * 1e3:.3f} ms; "
              f"host adds median {statistics.median(added) * 1e3:.3f} ms, 5-95 % {q[0] * 1e3:.3f}..{q[-1] * 1e3:.3f} ms "
              f"(target: median under 1 ms)")
        return 0
    finally:
        proc.stdin.close()
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    sys.exit(main())
