#!/usr/bin/python3
"""Checks of `brenlo-sim run --image ELF --gdb HOST:PORT`.

session     gdb-multiarch -batch: a breakpoint at the CAN receive callback, the
            frame's bytes, the registers, a watchpoint stopping at the write,
            steps, monitor time / regs CAN2, detach; the trace equals the run
            without a debugger.
interrupts  a raw client interrupts the board again and again, wherever it is
            (in a CAN frame, in a monitor block), reads memory and registers
            and continues: the trace equals the run without a debugger.
bad-input   malformed packets, one longer than the buffer, a wrong checksum,
            an unknown monitor command, a second client, a power-on through
            monitor, and a debugger that vanishes: each answered as the
            protocol says, and the board runs on to the end.
serve       under `serve`, the board stands still while held (its virtual time
            does not move however long GDB looks), and runs on after detach
            to the same trace as `run` without a debugger.
listen      loopback unless another address is named (and then said), and
            --gdb without --image refused.
Exit 77: the image or gdb-multiarch is missing.
"""
import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys

SCENARIO = """\
at 0s analog temp4 1.75V
every 100ms from 50ms to 950ms serial A55A081122334400
at 300ms can2 0A105695#23A5A537005A0000
every 70ms from 400ms to 900ms can2 0A105695#23A5A537005A0001
end 1s
"""


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


class Board:
    """The tool running the image with a GDB server on a free loopback port."""

    def __init__(self, args, name, where="127.0.0.1:0", extra=()):
        self.trace = os.path.join(args.tmp, name + ".trace")
        cmd = [args.tool, "run", "--image", args.elf, "--gdb", where, "--trace", self.trace, *extra, args.scn]
        self.proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, text=True)
        self.said = ""
        while True:
            line = self.proc.stderr.readline()
            if not line:
                fail("the tool ended before it listened: " + self.said)
            self.said += line
            m = re.search(r"GDB server on (\S+):(\d+);", line)
            if m:
                self.host, self.port = m.group(1), int(m.group(2))
                return

    def finish(self):
        try:
            _, err = self.proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("the board did not run on to its end")
        self.said += err
        if self.proc.returncode != 0:
            fail("the tool failed (%d): %s" % (self.proc.returncode, self.said))
        with open(self.trace) as f:
            return f.read()


def plain_trace(args, profile=None):
    out = os.path.join(args.tmp, "plain.trace")
    extra = ["--profile", profile] if profile else []
    subprocess.run([args.tool, "run", "--image", args.elf, "--trace", out, *extra, args.scn], check=True,
                   stderr=subprocess.DEVNULL)
    with open(out) as f:
        return f.read()


def executed(profile):
    """The profile's count of instructions and cycles: the core's own work."""
    with open(profile) as f:
        m = re.search(r"instructions: \d+, cycles: \d+", f.read())
    if not m:
        fail("no instruction count in " + profile)
    return m.group(0)


def symbol(elf, name):
    """A function's address from the image's symbol table (ELF32, little-endian)."""
    with open(elf, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    for sh in sections:
        if sh[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[sh[6]]
        for off in range(sh[4], sh[4] + sh[5], 16):
            st_name, st_value = struct.unpack_from("<II", data, off)
            start = strtab[4] + st_name
            if data[start:data.index(b"\0", start)] == name.encode():
                return st_value & ~1
    fail("no symbol " + name + " in the image")


def same(got, want, what):
    if got != want:
        import difflib
        diff = "".join(difflib.unified_diff(want.splitlines(True), got.splitlines(True), "without", "with"))
        fail(what + ": the trace differs from the run without a debugger\n" + diff[:3000])


class Client:
    """The protocol by hand: packets, acknowledgements, replies."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def byte(self):
        if not self.buf:
            chunk = self.s.recv(4096)
            if not chunk:
                raise EOFError("connection closed")
            self.buf = chunk
        b, self.buf = self.buf[:1], self.buf[1:]
        return b

    @staticmethod
    def frame(payload):
        return b"$" + payload + b"#" + b"%02x" % (sum(payload) & 0xFF)

    def ack(self):
        b = self.byte()
        if b not in (b"+", b"-"):
            fail("expected an acknowledgement, got %r" % b)
        return b

    def reply(self):
        """The next packet (O packets included), acknowledged."""
        while self.byte() != b"$":
            pass
        body = b""
        while True:
            b = self.byte()
            if b == b"#":
                break
            body += b
        self.byte(), self.byte()
        try:
            self.s.sendall(b"+")
        except OSError:
            pass  # the last reply (W00) of a board that has ended
        out, esc = b"", False
        for c in body:
            if esc:
                out += bytes([c ^ 0x20])
                esc = False
            elif c == 0x7D:
                esc = True
            else:
                out += bytes([c])
        return out

    def cmd(self, payload):
        self.s.sendall(self.frame(payload))
        if self.ack() != b"+":
            fail("%r was refused" % payload)
        return self.reply()

    def monitor(self, text):
        self.s.sendall(self.frame(b"qRcmd," + text.encode().hex().encode()))
        self.ack()
        said = b""
        while True:
            r = self.reply()
            if r.startswith(b"O") and r != b"OK":
                said += bytes.fromhex(r[1:].decode())
                continue
            return r, said.decode()


def case_session(args):
    if shutil.which("gdb-multiarch") is None:
        print("SKIP: gdb-multiarch is not installed (scripts/setup.sh installs it)")
        sys.exit(77)
    want = plain_trace(args)
    board = Board(args, "session")
    script = os.path.join(args.tmp, "session.gdb")
    with open(script, "w") as f:
        f.write(f"""set pagination off
set confirm off
target remote 127.0.0.1:{board.port}
break HAL_CAN_RxFifo0MsgPendingCallback
continue
monitor time
monitor regs CAN2
print/x $pc
print/x $msp
print/x $control
print $fpscr
print $s0
delete 1
watch can2_rx_msg[7]
continue
print/x can2_rx_msg
next
next
delete
monitor time
detach
""")
    run = subprocess.run(["gdb-multiarch", "-batch", "-nx", "-x", script, args.elf], capture_output=True, text=True,
                         timeout=90)
    out = run.stdout + run.stderr
    got = board.finish()
    checks = [
        (r"Breakpoint 1, HAL_CAN_RxFifo0MsgPendingCallback", "the breakpoint at the receive callback"),
        (r"virtual time 0\.3\d+ s", "monitor time at the first frame (300 ms)"),
        (r"\$\d+ = 0x800[0-9a-f]{4}\n", "pc in flash"),
        (r"\$\d+ = 0x1000[0-9a-f]{4}\n", "msp in CCM"),
        (r"Hardware watchpoint 2: can2_rx_msg\[7\]\s+Old value = 0 '\\000'\s+New value = 1 '\\001'",
         "the watchpoint stopping at the second frame's write"),
        (r"= \{0x23, 0xa5, 0xa5, 0x37, 0x0, 0x5a, 0x0, 0x1", "the frame's bytes"),
        (r"RDL0R\s+\(\+1b8\)\s+37a5a523", "CAN2's FIFO mailbox, by name"),
        # The frame's identifier, length and FIFO count in their fields.
        (r"RI0R\s+\(\+1b0\)\s+[0-9a-f]{8}  IDE STID=0x284 EXID=0xa105695\n",
         "the received extended identifier in RI0R's fields"),
        (r"RF0R\s+\(\+00c\)\s+[0-9a-f]{8}  FMP=1\n", "CAN2's FIFO 0 count in RF0R's field"),
        (r"RDT0R\s+\(\+1b4\)\s+[0-9a-f]{8}  DLC=8\b", "the received frame's length in RDT0R's field"),
        (r"virtual time 0\.4\d+ s", "monitor time at the second frame (400 ms)"),
        (r"Detaching from program|detached", "the detach"),
    ]
    for pattern, what in checks:
        if not re.search(pattern, out):
            fail("%s: not in GDB's output:\n%s" % (what, out))
    if "Error" in out or "error" in out:
        fail("GDB reported an error:\n" + out)
    same(got, want, "session")
    print("ok: session")


def case_interrupts(args):
    plain_profile = os.path.join(args.tmp, "plain.profile")
    want = plain_trace(args, plain_profile)
    profile = os.path.join(args.tmp, "interrupts.profile")
    board = Board(args, "interrupts", extra=("--profile", profile))
    c = Client(board.port)
    if not c.cmd(b"?").startswith(b"S"):
        fail("no stop reason at the start")
    halts = 0
    times = set()
    tick = b"%x" % symbol(args.elf, "SysTick_Handler")

    def look(full=True):
        if full:
            c.cmd(b"m20000000,100")
            if len(c.cmd(b"g")) != 2 * (23 * 4 + 16 * 8 + 4):
                fail("the registers' packet has the wrong size")
        said = c.monitor("time")[1]
        times.add(said)
        return float(said.split()[2])

    ended = False
    ticked = False
    for _ in range(400):
        c.s.sendall(c.frame(b"c"))
        c.ack()
        c.s.sendall(b"\x03")
        r = c.reply()
        if r == b"W00":
            ended = True
            break
        if r != b"S02":
            fail("an interrupt answered %r" % r)
        halts += 1
        now = look()
        # Every tick from 240 to 360 ms: halts inside the 300 ms frame and
        # the monitor blocks at 250 and 350 ms, whatever the host's pace.
        if now < 0.24 and not ticked:
            ticked = True
            if c.cmd(b"Z0," + tick + b",2") != b"OK":
                fail("no breakpoint at the tick")
            while now < 0.36:
                c.s.sendall(c.frame(b"c"))
                c.ack()
                if c.reply() != b"S05":
                    fail("the tick's breakpoint did not stop the board")
                halts += 1
                now = look(now >= 0.24)
            c.cmd(b"z0," + tick + b",2")
    if not ended:
        c.cmd(b"D")
    got = board.finish()
    if not ticked or halts < 150 or len(times) < 150:
        fail("only %d halts at %d instants" % (halts, len(times)))
    same(got, want, "interrupts")
    # Exactly the instructions and cycles of the run without a debugger: a
    # halt neither repeats nor drops any.
    if executed(profile) != executed(plain_profile):
        fail("halts changed the core's work: %s, without a debugger %s" % (executed(profile), executed(plain_profile)))
    print("ok: interrupts (%d halts at %d instants)" % (halts, len(times)))


def case_bad_input(args):
    want = plain_trace(args)
    board = Board(args, "bad")
    c = Client(board.port)
    c.s.sendall(b"$g#00")
    if c.ack() != b"-":
        fail("a wrong checksum was not refused")
    if c.cmd(b"m2000000") != b"E01":
        fail("a malformed read was not refused")
    if c.cmd(b"m123456789,4") != b"E01":
        fail("an address wider than the core's was not refused")
    if c.cmd(b"p99") != b"E01":
        fail("a register that does not exist was read")
    long_packet = b"M20000000,1:" + b"00" * 6000
    c.s.sendall(c.frame(long_packet))
    c.ack()
    if c.reply() != b"E01":
        fail("a packet longer than the buffer was not refused")
    c.s.sendall(b"noise+-")  # between packets: ignored
    r, said = c.monitor("frobnicate")
    if r != b"E01" or "monitor frobnicate" not in said:
        fail("an unknown monitor command answered %r %r" % (r, said))
    r, said = c.monitor("regs NOPE")
    if r != b"E01" or "no peripheral" not in said:
        fail("regs of an unknown peripheral answered %r %r" % (r, said))
    # A second debugger is told and let go; the first goes on.
    second = socket.create_connection(("127.0.0.1", board.port), timeout=30)
    told = b""
    while True:
        chunk = second.recv(4096)
        if not chunk:
            break
        told += chunk
    if b"already attached" not in told:
        fail("the second debugger was told %r" % told)
    if not c.cmd(b"?").startswith(b"S"):
        fail("the first debugger lost its board")
    # The board kept its state: the run after all this is the plain one.
    c.s.sendall(c.frame(b"c"))
    c.ack()
    c.s.sendall(b"\x03")
    if c.reply() != b"S02":
        fail("no halt on the interrupt")
    # Gone without a word: the board runs on to its end.
    c.s.close()
    got = board.finish()
    if "second debugger was refused" not in board.said:
        fail("the refusal was not said on standard error")
    same(got, want, "bad-input")

    # Power-on through monitor: the core halts at its reset vector, and the
    # trace says the reset.
    board = Board(args, "reset")
    c = Client(board.port)
    vector = bytes.fromhex(c.cmd(b"m4,4").decode())
    reset_pc = int.from_bytes(vector, "little") & ~1
    c.s.sendall(c.frame(b"c"))
    c.ack()
    c.s.sendall(b"\x03")
    c.reply()
    r, said = c.monitor("reset")
    if r != b"OK" or "power-on" not in said:
        fail("monitor reset answered %r %r" % (r, said))
    pc = int.from_bytes(bytes.fromhex(c.cmd(b"pf").decode()), "little")
    if pc != reset_pc:
        fail("after monitor reset the core is at %08x, not at the reset vector %08x" % (pc, reset_pc))
    r, said = c.monitor("input USER_IN3 high")
    if r != b"OK":
        fail("a scenario statement as a monitor command answered %r %r" % (r, said))
    c.cmd(b"D")
    got = board.finish()
    if got.count("reset power-on") != 2 or "outside input USER_IN3 high" not in got:
        fail("the trace lacks the power-on or the statement:\n" + got[:2000])
    print("ok: bad-input")


def case_serve(args):
    want = plain_trace(args)
    trace = os.path.join(args.tmp, "serve.trace")
    proc = subprocess.Popen([args.tool, "serve", "--image", args.elf, "--gdb", ":0", "--speed", "100", "--trace", trace,
                             args.scn], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    line = proc.stderr.readline()
    m = re.search(r"GDB server on \S+:(\d+);", line)
    if not m:
        fail("serve did not listen: " + line)
    c = Client(int(m.group(1)))
    c.cmd(b"?")
    c.s.sendall(c.frame(b"c"))
    c.ack()
    c.s.sendall(b"\x03")
    if c.reply() != b"S02":
        fail("serve's board did not halt")
    seen = {c.monitor("time")[1] for _ in range(300)}
    if len(seen) != 1:
        fail("the virtual time moved while GDB held the core: %s" % sorted(seen))
    c.cmd(b"D")
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("serve did not run on to its end after detach")
    if proc.returncode != 0:
        fail("serve failed: " + proc.stderr.read())
    with open(trace) as f:
        same(f.read(), want, "serve")
    print("ok: serve")


def case_listen(args):
    board = Board(args, "loopback", where=":0")
    if board.host != "127.0.0.1" or "beyond this host" in board.said:
        fail("an empty host did not mean loopback: " + board.said)
    Client(board.port).cmd(b"D")
    board.finish()
    board = Board(args, "any", where="0.0.0.0:0")
    if "beyond this host" not in board.said:
        fail("listening beyond loopback was not said: " + board.said)
    Client(board.port).cmd(b"D")
    board.finish()
    r = subprocess.run([args.tool, "run", "--gdb", "127.0.0.1:0", args.scn], capture_output=True, text=True)
    if r.returncode != 2 or "--gdb needs --image" not in r.stderr:
        fail("--gdb without --image: %d %s" % (r.returncode, r.stderr))
    r = subprocess.run([args.tool, "run", "--image", args.elf, "--gdb", "127.0.0.1", args.scn], capture_output=True,
                       text=True)
    if r.returncode != 2 or "HOST:PORT" not in r.stderr:
        fail("--gdb without a port: %d %s" % (r.returncode, r.stderr))
    print("ok: listen")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--tmp", required=True)
    args = ap.parse_args()
    if not os.path.exists(args.elf):
        print("SKIP: no image at %s (scripts/build-target.sh builds it)" % args.elf)
        sys.exit(77)
    os.makedirs(args.tmp, exist_ok=True)
    args.scn = os.path.join(args.tmp, "board.scn")
    with open(args.scn, "w") as f:
        f.write(SCENARIO)
    {"session": case_session, "interrupts": case_interrupts, "bad-input": case_bad_input,
     "serve": case_serve, "listen": case_listen}[args.case](args)


if __name__ == "__main__":
    main()
