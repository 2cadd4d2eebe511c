#!/usr/bin/python3
"""No client of `brenlo-sim serve`'s bridges can knock it over.

socketcand (loopback TCP only): the address and the port the kernel chose
are printed; clients past the limit are refused with an error, not left
hanging; with the limit of clients connected and one of them flooding the
bus, another client's frame still reaches the bus within 10 ms of virtual
time, commands are answered, and the server's memory stays put; a flooder's
frames stop when it leaves; closed connections are closed here too; a client
that reads nothing is cut off; an idle one is closed; SIGTERM ends the
server within a second, flood or not.

slcan (through the pseudo-terminal): a line that never ends is refused once
with BEL, said so, held in no memory, and the next command is answered.

Every wait is bounded; each case takes a few seconds.
"""

import argparse
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

from checks import Failure, check

LIMIT = 64
FLOOD_ID = 0x123
URGENT_ID = 0x010
MiB = 1 << 20


class Serve:
    """The tool's process, its standard error collected in the background."""

    def __init__(self, tool, args, env=None):
        # Under a sanitizer, freed memory waits in quarantine and would read
        # as growth.
        env = dict(env or os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=1"]))
        self.proc = subprocess.Popen([tool, "serve"] + args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.err = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.err.append(line.rstrip("\n"))
                self.cond.notify_all()

    def said(self, pattern, seconds=10):
        """The first line of standard error that matches, waiting for it."""
        deadline = time.monotonic() + seconds
        with self.cond:
            while True:
                for line in self.err:
                    m = re.search(pattern, line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self.cond.wait(timeout=min(left, 0.1))

    def rss_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        raise Failure("no VmRSS")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Client:
    def __init__(self, port, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""
        self.eof = False

    def fill(self, timeout):
        """Reads what is there, waiting up to timeout for the first bytes."""
        if self.eof:
            return False
        r, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not r:
            return False
        try:
            data = self.sock.recv(1 << 16)
        except (ConnectionResetError, socket.timeout):
            data = b""
        if not data:
            self.eof = True
            return False
        self.buf += data
        return True

    def element(self, timeout=10):
        deadline = time.monotonic() + timeout
        while b">" not in self.buf:
            if not self.fill(deadline - time.monotonic()) and (self.eof or time.monotonic() >= deadline):
                return None
        end = self.buf.index(b">") + 1
        el, self.buf = self.buf[:end].decode().strip(), self.buf[end:]
        return el

    def elements(self):
        """Every whole element read so far, without waiting."""
        while self.fill(0):
            pass
        out = []
        while b">" in self.buf:
            end = self.buf.index(b">") + 1
            out.append(self.buf[:end].decode().strip())
            self.buf = self.buf[end:]
        return out

    def ask(self, request, timeout=10):
        self.sock.sendall(request.encode())
        return self.element(timeout)

    def open_bus(self, raw=False):
        el = self.element()
        if el != "< hi >":
            raise Failure(f"greeting {el!r}")
        if self.ask("< open can2 >") != "< ok >" or (raw and self.ask("< rawmode >") != "< ok >"):
            raise Failure("could not open the bus")
        return self

    def closed_by_server(self, seconds):
        """Reads and drops everything until the server closes; the last text."""
        deadline = time.monotonic() + seconds
        tail = b""
        while time.monotonic() < deadline:
            self.fill(deadline - time.monotonic())
            tail = (tail + self.buf)[-4096:]
            self.buf = b""
            if self.eof:
                return tail.decode(errors="replace")
        return None

    def close(self):
        self.sock.close()


def frames_of(elements):
    out = []
    for el in elements:
        p = el.split()
        if len(p) >= 5 and p[1] == "frame":
            out.append((int(p[2], 16), float(p[3]), p[4] if len(p) == 6 else ""))
    return out


def close_wait(port):
    """Connections on our port that the other side closed and we did not."""
    n = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    p = line.split()
                    if int(p[1].split(":")[1], 16) == port and p[3] == "08":
                        n += 1
        except FileNotFoundError:
            pass
    return n


def flood(sock, stop, can_id):
    chunk = (f"< send {can_id:03X} 8 11 22 33 44 55 66 77 88 >" * 400).encode()
    sock.settimeout(0.2)
    while not stop.is_set():
        try:
            sock.send(chunk)
        except socket.timeout:
            pass
        except OSError:
            return


def listening_port(serve):
    m = serve.said(r"can2: socketcand listening on 127\.0\.0\.1:(\d+)$")
    check(m is not None and int(m.group(1)) != 0, "the port the kernel chose for port 0 is printed")
    return int(m.group(1))


def room(port, seconds=5):
    """A new client, once a place is free (a client cut off holds its place
    for a moment, to read why)."""
    deadline = time.monotonic() + seconds
    while True:
        c = Client(port)
        try:
            return c.open_bus()
        except Failure:
            c.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def start_flood(port, can_id=FLOOD_ID):
    flooder = room(port)
    stop = threading.Event()
    t = threading.Thread(target=flood, args=(flooder.sock, stop, can_id), daemon=True)
    t.start()
    return flooder, stop, t


def bus_frames(watcher, seconds):
    got = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        watcher.fill(0.05)
        got += frames_of(watcher.elements())
    return got


def case_load(tool):
    # Half of real time: a hiccup of the host weighs half in virtual time;
    # a flooder still offers the bus hundreds of times what it carries.
    serve = Serve(tool, ["--speed", "0.5", "--can2", "socketcand:127.0.0.1:0"])
    clients = []
    stops = []
    try:
        port = listening_port(serve)
        check(serve.said("warning", 0.2) is None, "no warning for a loopback address")
        sender = Client(port).open_bus(raw=True)
        watcher = Client(port).open_bus(raw=True)
        clients += [sender, watcher]
        for i in range(LIMIT - 3):
            c = Client(port)
            clients.append(c)
            if i % 2 == 0:
                c.open_bus()
        asker = clients[2]
        check(all(c.element(5) == "< hi >" for c in clients[3::2]), f"{LIMIT - 1} clients connected")
        rss0 = serve.rss_mb()
        flooder, stop, t = start_flood(port)
        stops.append(stop)
        clients.append(flooder)
        extra = Client(port)
        said = extra.closed_by_server(5)
        check(said is not None and said.startswith("< error too many clients"),
              f"with {LIMIT} connected, one more is told so and closed: {said!r}")
        extra.close()
        check(serve.said("refused") is not None, "standard error says a client was refused")

        time.sleep(0.2)
        latencies = []
        last = 0.0
        for i in range(20):
            for f in frames_of(sender.elements()):
                last = max(last, f[1])
            if last == 0.0:
                time.sleep(0.02)
                continue
            tag = f"{i:02X}"
            sender.sock.sendall(f"< send {URGENT_ID:03X} 1 {tag} >".encode())
            deadline = time.monotonic() + 5
            at = None
            while at is None and time.monotonic() < deadline:
                watcher.fill(0.05)
                for f in frames_of(watcher.elements()):
                    if f[0] == URGENT_ID and f[2] == tag:
                        at = f[1]
            if at is None:
                raise Failure(f"frame {i} of the other client never reached the bus")
            latencies.append(at - last)
        check(len(latencies) >= 10, f"{len(latencies)} frames of another client during the flood")
        worst = max(latencies)
        check(worst < 0.010, f"each reached the bus within 10 ms of virtual time (worst {worst * 1e3:.2f} ms)")
        check(asker.ask("< echo >", 2) == "< echo >", "a command of a third client is answered during the flood")

        # Kept at it, the flood is over the flooder's share: it is cut off
        # and told so, and its frames stop.
        time.sleep(1.5)
        grown = serve.rss_mb() - rss0
        check(grown < 8, f"{LIMIT} clients and the flood grow the server by {grown:.1f} MB only")
        said = flooder.closed_by_server(5)
        stop.set()
        t.join()
        check(said is not None and "< error sends faster than the bus carries its frames; closing >" in said,
              f"a client that keeps sending more than the bus carries is told so and closed: {said!r}")
        check(serve.said(r"socketcand client 127\.0\.0\.1:\d+ sends faster than the bus carries its frames; "
                         r"cut off", 1) is not None, "standard error says so")
        flooder.close()
        clients.remove(flooder)

        # Another leaves in the middle of its flood: what TCP still holds of
        # it stops a second of virtual time after it overflowed.
        flooder, stop, t = start_flood(port, FLOOD_ID + 1)
        stops.append(stop)
        during = [f[1] for f in bus_frames(watcher, 0.6) if f[0] == FLOOD_ID + 1]
        stop.set()
        t.join()
        flooder.close()
        after = [f[1] for f in bus_frames(watcher, 2.5) if f[0] == FLOOD_ID + 1]
        check(during and after, "the flood was on the bus")
        check(max(after) - min(during) < 1.1,
              f"its frames stop {max(after) - min(during):.2f} s of virtual time after it began, "
              f"{max(after) - max(during):.2f} s after it left")

        for c in clients[3:35]:
            c.close()
        del clients[3:35]
        deadline = time.monotonic() + 2
        while close_wait(port) and time.monotonic() < deadline:
            time.sleep(0.05)
        check(close_wait(port) == 0, "connections closed by their clients are closed by the server too")

        # A client that asks and never reads its answers.
        rss0 = serve.rss_mb()
        deaf = Client(port, rcvbuf=4096).open_bus()  # 32 places are free now
        deaf.sock.settimeout(0.5)
        request = b"< echo >" * 4096
        sent = 0
        deadline = time.monotonic() + 10
        try:
            while sent < 16 * MiB and time.monotonic() < deadline:
                try:
                    sent += deaf.sock.send(request)
                except socket.timeout:
                    if serve.said("reads nothing", 0) is not None:
                        break
        except OSError:
            pass
        check(serve.said(r"socketcand client 127\.0\.0\.1:\d+ reads nothing of what it is sent; cut off", 3)
              is not None, f"a client that reads none of its answers is cut off, said on standard error "
                           f"(after {sent / MiB:.1f} MiB)")
        grown = serve.rss_mb() - rss0
        check(grown < 10, f"its unread answers grow the server by {grown:.1f} MB only")
        check(deaf.closed_by_server(5) is not None, "and its connection is closed")
        deaf.close()
        check(asker.ask("< echo >", 2) == "< echo >", "the others are still answered")

        # SIGTERM in the middle of a flood.
        flooder, stop, t = start_flood(port)
        stops.append(stop)
        clients.append(flooder)
        time.sleep(0.3)
        t0 = time.monotonic()
        serve.proc.send_signal(signal.SIGTERM)
        try:
            serve.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - t0
        check(serve.proc.poll() is not None and took < 1.0, f"SIGTERM during a flood ends serve in {took:.2f} s")
    finally:
        for s in stops:
            s.set()
        for c in clients:
            c.close()
        serve.stop()


def case_idle(tool):
    env = dict(os.environ, BRENLO_SIM_SOCKETCAND_IDLE="0.5")
    serve = Serve(tool, ["--can2", "socketcand:127.0.0.1:0"], env)
    try:
        port = listening_port(serve)
        idle = Client(port)
        busy = Client(port).open_bus()
        check(idle.element() == "< hi >", "the idle client is greeted")
        t0 = time.monotonic()
        answered = 0
        while time.monotonic() - t0 < 1.5:
            answered += busy.ask("< echo >", 2) == "< echo >"
            time.sleep(0.1)
        said = idle.closed_by_server(3)
        check(said is not None and "< error idle for 0.5 s; closing >" in said,
              f"a client that asks nothing for the idle time is told so and closed: {said!r}")
        check(serve.said(r"socketcand client 127\.0\.0\.1:\d+ idle for 0\.5 s; cut off") is not None,
              "standard error says so")
        check(answered >= 10 and busy.ask("< echo >", 2) == "< echo >",
              f"a client that asks every 0.1 s stays ({answered} answers)")
        idle.close()
        busy.close()
    finally:
        serve.stop()


def case_order(tool):
    """What waits at once goes by arbitration, whoever sent it first."""
    serve = Serve(tool, ["--speed", "0.25", "--can2", "socketcand:127.0.0.1:0"])
    try:
        port = listening_port(serve)
        low, high = Client(port).open_bus(), Client(port).open_bus()
        watcher = Client(port).open_bus(raw=True)
        serve.proc.stdin.write("can2 line short\n")
        serve.proc.stdin.flush()
        time.sleep(0.1)
        # The first waits on the bus itself; the next two wait here.
        low.sock.sendall(b"< send 300 1 01 >")
        time.sleep(0.1)
        low.sock.sendall(b"< send 300 1 02 >")
        time.sleep(0.1)
        high.sock.sendall(b"< send 200 1 03 >")
        # One that sends and closes at once, as a one-shot script does.
        once = Client(port).open_bus()
        once.sock.sendall(b"< send 400 1 04 >")
        once.close()
        time.sleep(0.1)
        serve.proc.stdin.write("can2 line ok\n")
        serve.proc.stdin.flush()
        got = []
        deadline = time.monotonic() + 5
        while len(got) < 4 and time.monotonic() < deadline:
            watcher.fill(0.05)
            got += [f"{f[0]:03X}#{f[2]}" for f in frames_of(watcher.elements()) if f[0] in (0x200, 0x300, 0x400)]
        check(got[:3] == ["300#01", "200#03", "300#02"],
              f"frames waiting at once go by arbitration, not by who sent first: {got[:3]}")
        check(got[3:] == ["400#04"], "the frame of a client that closed right after sending it still goes")
        for c in (low, high, watcher):
            c.close()
    finally:
        serve.stop()


def case_slcan(tool):
    with tempfile.TemporaryDirectory() as d:
        link = os.path.join(d, "slcan")
        serve = Serve(tool, ["--can2", "slcan:" + link])
        fd = -1
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(link):
                if time.monotonic() > deadline:
                    raise Failure("no link")
                time.sleep(0.02)
            fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            termios.tcflush(fd, termios.TCIOFLUSH)

            def answer(n, seconds=5):
                got = b""
                deadline = time.monotonic() + seconds
                while len(got) < n and time.monotonic() < deadline:
                    r, _, _ = select.select([fd], [], [], 0.05)
                    if r:
                        got += os.read(fd, 4096)
                return got

            os.write(fd, b"V\r")
            check(answer(6) == b"V1013\r", "the adapter answers V")
            rss0 = serve.rss_mb()
            block = b"A" * 65536
            got = b""
            for _ in range(8 * MiB // len(block)):
                os.write(fd, block)
                r, _, _ = select.select([fd], [], [], 0)
                if r:
                    got += os.read(fd, 4096)
            os.write(fd, b"\rV\r")
            got += answer(7 - len(got))
            check(got == b"\aV1013\r", f"8 MiB without a carriage return are refused once, then V answered: {got!r}")
            grown = serve.rss_mb() - rss0
            check(grown < 2, f"the line grows the server by {grown:.2f} MB only")
            check(serve.said("slcan line longer than 64 characters; dropped") is not None,
                  "standard error says the line was dropped")
        finally:
            if fd >= 0:
                os.close(fd)
            serve.stop()


CASES = {"socketcand-load": case_load, "socketcand-idle": case_idle, "socketcand-order": case_order,
         "slcan-line": case_slcan}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", required=True, help="the brenlo-sim program")
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    args = ap.parse_args()
    try:
        CASES[args.case](args.tool)
    except Failure as e:
        print("FAILED:", e)
        return 1
    print(args.case + ": all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
