#!/usr/bin/python3
"""What the host adds to a command's round trip over socketcand at --speed 1.

A client sends the command frame and waits for the board's status answer;
the wall time between the two, less the virtual time between the command's
and the answer's completion on the bus (both read from the frames' virtual
stamps), is what the host added. Reports the median and the spread.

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
        for _ in range(200):
            try:
                sock = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                time.sleep(0.05)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""

        def element(deadline):
            nonlocal buf
            while b">" not in buf:
                sock.settimeout(max(deadline - time.monotonic(), 0.001))
                try:
                    buf += sock.recv(4096)
                except socket.timeout:
                    return None
            end = buf.index(b">") + 1
            el, buf = buf[:end].decode(), buf[end:]
            return el.strip()

        for msg in (b"", b"< open can2 >", b"< rawmode >"):
            if msg:
                sock.sendall(msg)
            element(time.monotonic() + 5)
        print("waiting for the command gate (about 36 s at --speed 1)...", file=sys.stderr)
        added, virtual = [], []
        deadline = time.monotonic() + 120
        while len(added) < a.n and time.monotonic() < deadline:
            t0 = time.monotonic()
            sock.sendall(CMD.encode())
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
