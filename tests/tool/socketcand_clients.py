#!/usr/bin/python3
"""Several clients share `brenlo-sim serve --can2 socketcand:127.0.0.1:PORT`.

python-can's `socketcand` interface and a client of our own, written from the
protocol's description, connect at once: each sees every frame on the bus
(the board's, and the other client's), a command from either is answered by
the board, and a client that vanishes mid-stream harms nobody. Every wait is
bounded; only loopback TCP is used.
"""

import argparse
import socket
import subprocess
import sys
import time

import can

from checks import Failure, check

CMD_ID = 0x0A105695
STATUS_ID = 0x0A100100
INSULATION_ID = 0x0A100102
GUN1_ON = [0x23, 0xA5, 0xA5, 0x37, 0x00, 0x5A, 0x00, 0x00]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RawClient:
    """The text protocol by hand: `< hi >`, `< open can2 >`, `< rawmode >`,
    then `< frame ID SECONDS DATA >` in and `< send ID LEN BYTES >` out."""

    def __init__(self, port, bus="can2"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = ""
        check(self.element() == "< hi >", "the server greets with < hi >")
        self.sock.sendall(f"< open {bus} >".encode())
        self.reply = self.element()

    def rawmode(self):
        self.sock.sendall(b"< rawmode >")
        return self.element()

    def element(self, timeout=10):
        deadline = time.monotonic() + timeout
        while ">" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                return None
            if not data:
                return None
            self.buf += data.decode("ascii")
        end = self.buf.index(">") + 1
        start = self.buf.index("<")
        el, self.buf = self.buf[start:end], self.buf[end:]
        return el

    def frames(self, seconds):
        got = []
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return got
            el = self.element(left)
            if el is None:
                continue
            parts = el.split()
            if parts[1] != "frame":
                raise Failure("unexpected element " + el)
            data = parts[4] if len(parts) == 6 else ""
            got.append((int(parts[2], 16), float(parts[3]), bytes.fromhex(data)))

    def send(self, can_id, data):
        body = " ".join(f"{b:02X}" for b in data)
        self.sock.sendall(f"< send {can_id:X} {len(data)} {body} >".encode())

    def close(self):
        self.sock.close()


def collect(bus, seconds):
    got = []
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return got
        m = bus.recv(timeout=left)
        if m is not None:
            got.append(m)


def drive(tool):
    port = free_port()
    proc = subprocess.Popen([tool, "serve", "--speed", "20", "--can2", f"socketcand:127.0.0.1:{port}"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    clients = []
    py = None
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise Failure("the tool never listened on its port")
                time.sleep(0.02)

        wrong = RawClient(port, bus="can1")
        check(wrong.reply.startswith("< error"), "opening a bus of another name is refused: " + wrong.reply)
        wrong.close()

        py = can.Bus(interface="socketcand", channel="can2", host="127.0.0.1", port=port)
        raw = RawClient(port)
        clients.append(raw)
        check(raw.reply == "< ok >", "< open can2 > is accepted")
        check(raw.rawmode() == "< ok >", "< rawmode > is accepted")
        leaver = RawClient(port)
        clients.append(leaver)
        leaver.rawmode()

        # The same stretch of bus seen by both: every frame in both.
        # At least 1.5 s, and until both have seen a few insulation frames: a
        # slow host (a sanitizer build) may not keep the asked pace.
        py_got, raw_got = [], []
        start = time.monotonic()
        while True:
            py_got += collect(py, 0.02)
            raw_got += raw.frames(0.02)
            both = (sum(m.arbitration_id == INSULATION_ID for m in py_got) >= 4
                    and sum(f[0] == INSULATION_ID for f in raw_got) >= 4)
            waited = time.monotonic() - start
            if (waited >= 1.5 and both) or waited > 90:
                break
        check(any(m.arbitration_id == INSULATION_ID for m in py_got), "python-can sees the insulation frames")
        check(any(f[0] == INSULATION_ID for f in raw_got), "our own client sees the insulation frames")
        py_seen = [(m.arbitration_id, round(m.timestamp, 6), bytes(m.data)) for m in py_got]
        raw_seen = [(f[0], round(f[1], 6), f[2]) for f in raw_got]
        lo = max(py_seen[0][1], raw_seen[0][1])
        hi = min(py_seen[-1][1], raw_seen[-1][1])
        both = [x for x in py_seen if lo <= x[1] <= hi]
        check(len(both) >= 3 and both == [x for x in raw_seen if lo <= x[1] <= hi],
              f"both see the same {len(both)} frames, stamped with their virtual time")

        # One client goes away without a word, with frames on their way to it.
        leaver.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        leaver.close()
        clients.remove(leaver)

        # Commands from python-can until the gate opens (about 30 s after
        # start-up); the other client sees the command and the answer.
        status_py = status_raw = saw_cmd = False
        deadline = time.monotonic() + 90
        while not (status_py and status_raw and saw_cmd):
            if time.monotonic() > deadline:
                raise Failure(f"status seen by python-can {status_py}, by ours {status_raw}, command {saw_cmd}")
            py.send(can.Message(arbitration_id=CMD_ID, is_extended_id=True, data=GUN1_ON))
            got = raw.frames(0.1)
            saw_cmd |= any(f[0] == CMD_ID and f[2] == bytes(GUN1_ON) for f in got)
            status_raw |= any(f[0] == STATUS_ID for f in got)
            status_py |= any(m.arbitration_id == STATUS_ID for m in collect(py, 0.05))
        check(True, "python-can's command reaches the board and the other client; both see the status answer")

        # Our client commands too, and python-can sees both command and answer.
        raw.frames(0.3)  # what python-can's last commands brought
        seen_cmd = seen_status = False
        deadline = time.monotonic() + 30
        while not (seen_cmd and seen_status):
            if time.monotonic() > deadline:
                raise Failure(f"python-can saw command {seen_cmd}, status {seen_status}")
            raw.send(CMD_ID, bytes(GUN1_ON))
            for m in collect(py, 0.1):
                seen_cmd |= m.arbitration_id == CMD_ID
                seen_status |= m.arbitration_id == STATUS_ID
            echoed = [f for f in raw.frames(0.05) if f[0] == CMD_ID]
            if echoed:
                raise Failure("a client was sent its own frame back")
        check(True, "our client's command reaches the board and python-can, not itself")
        late = RawClient(port)
        clients.append(late)
        check(late.rawmode() == "< ok >" and late.frames(0.5), "a client joining late gets the frames from then on")
        check(proc.poll() is None, "serve runs on after a client vanished")
        proc.stdin.write("quit\n")
        proc.stdin.flush()
        check(proc.wait(timeout=60) == 0, "serve ends with status 0 on quit")
    finally:
        if py is not None:
            py.shutdown()
        for c in clients:
            c.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", required=True, help="the brenlo-sim program")
    args = ap.parse_args()
    try:
        drive(args.tool)
    except Failure as e:
        print("FAILED:", e)
        return 1
    print("socketcand clients: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
