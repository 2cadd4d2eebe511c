#!/usr/bin/python3
"""What the host adds to a command's round trip over socketcand at --speed 1.

A client sends the command frame; a second client, which sees every frame
on the bus, waits for the board's status answer. The wall time between the
two, less the virtual round trip (the command's time on the wire plus the
virtual time from its completion to the answer's, read from the frames'
virtual stamps), is what the host added. Reports the median and the spread.

    bench/socketcand_latency.py [--tool build/host/brenlo-sim] [--n 200]

With --flood: 64 clients connected, one of them flooding the bus with
`< send >` as fast as TCP takes it; another sends a frame of higher
priority, and a third, which sees every frame, reads when it completed on
the bus. Reports how much virtual time passed from the newest frame the
sender had seen when it sent to that completion (an upper bound of the
wait: target under 10 ms). No board command, so no waiting for its gate.

    bench/socketcand_latency.py --flood [--n 200]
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
    ap.add_argument("--flood", action="store_true", help="64 clients, one flooding; the wait of another's frame")
    a = ap.parse_args()
    if a.flood:
        return flood(a)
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


def flood(a):
    import threading
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen([a.tool, "serve", "--speed", "1", "--can2", f"socketcand:127.0.0.1:{port}"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop = threading.Event()
    socks = []
    try:
        def client(raw):
            for _ in range(200):
                try:
                    c = socket.create_connection(("127.0.0.1", port), timeout=10)
                    break
                except OSError:
                    time.sleep(0.05)
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            socks.append(c)
            if c.recv(64) != b"< hi >":
                c.close()
                return None
            c.sendall(b"< open can2 >")
            c.recv(64)
            if raw:
                c.sendall(b"< rawmode >")
                c.recv(64)
            return c

        sender, watcher = client(True), client(True)
        for _ in range(61):
            client(False)

        def flooding(f):
            chunk = b"< send 123 8 11 22 33 44 55 66 77 88 >" * 400
            while not stop.is_set():
                try:
                    f.sendall(chunk)
                except OSError:
                    return

        def new_flooder():
            # One cut off holds its place a moment to read why.
            for _ in range(50):
                c = client(False)
                if c is not None:
                    threading.Thread(target=flooding, args=(c,), daemon=True).start()
                    return
                time.sleep(0.1)
            raise SystemExit("no place for a new flooder")

        new_flooder()

        bufs = {sender: b"", watcher: b""}

        def frames(s, wait):
            s.settimeout(wait)
            try:
                bufs[s] += s.recv(1 << 16)
            except (socket.timeout, BlockingIOError):
                pass
            out = []
            while b">" in bufs[s]:
                end = bufs[s].index(b">") + 1
                p = bufs[s][:end].split()
                bufs[s] = bufs[s][end:]
                if len(p) >= 5 and p[1] == b"frame":
                    out.append((p[2].decode(), float(p[3]), p[4].decode() if len(p) == 6 else ""))
            return out

        time.sleep(0.3)
        waits = []
        last = 0.0
        # The flooder is cut off after a second of virtual time over its
        # share: measure within it, with a fresh flooder as needed.
        deadline = time.monotonic() + 60
        stale_since = time.monotonic()
        seen = []
        while len(waits) < a.n and time.monotonic() < deadline:
            # Everything the sender has been sent so far: the newest stamp,
            # fresh only while the flood goes on.
            before = last
            while True:
                got = frames(sender, 0.0005)
                if not got:
                    break
                last = max(last, max(f[1] for f in got))
            if last == before:
                if time.monotonic() - stale_since > 0.2:
                    new_flooder()
                    stale_since = time.monotonic()
                continue
            stale_since = time.monotonic()
            tag = f"{len(waits) % 256:02X}"
            sender.sendall(f"< send 010 1 {tag} >".encode())
            at = None
            t0 = time.monotonic()
            while at is None and time.monotonic() - t0 < 2:
                for f in frames(watcher, 0.01):
                    seen.append(f[1])
                    if f[0] == "010" and f[2] == tag:
                        at = f[1]
            if at is None:
                break
            del seen[:-4000]
            # Only while the bus was full from the stamp to the frame: over a
            # gap (a flooder cut off, the next not yet there) the sender's
            # newest stamp is older than the time it sent.
            span = [t for t in seen if last - 0.005 <= t <= at]
            if not span or any(b - a > 0.0015 for a, b in zip(span, span[1:])):
                continue
            waits.append(at - last)
            if at - last > 0.010:
                print(f"  frame {len(waits)}: {(at - last) * 1e3:.2f} ms at {at:.6f} s", file=sys.stderr)
        if not waits:
            print("no frame of the other client reached the bus")
            return 1
        q = statistics.quantiles(waits, n=20)
        print(f"{len(waits)} frames of another client while one of 64 floods: virtual wait median "
              f"{statistics.median(waits) * 1e3:.2f} ms, 95 % {q[-1] * 1e3:.2f} ms, worst {max(waits) * 1e3:.2f} ms "
              f"(target: under 10 ms)")
        return 0
    finally:
        stop.set()
        for s in socks:
            s.close()
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    sys.exit(main())
