#!/usr/bin/python3
"""A main controller on python-can's slcan interface drives `brenlo-sim serve`.

It talks to the simulated board through the pseudo-terminal the tool creates:
it keeps sending the command frame (gun 1 on) until the board's command gate
opens and status frames come back, checks the temperatures and status bytes
they carry, and meanwhile presses and releases the emergency stop through the
tool's standard input. Every wait is bounded in wall-clock time; the board
runs at --speed 20.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

import can

from checks import Failure, check

SPEED = 20
CMD_ID = 0x0A105695
STATUS_ID = 0x0A100100
INSULATION_ID = 0x0A100102
GUN1_ON = [0x23, 0xA5, 0xA5, 0x37, 0x00, 0x5A, 0x00, 0x00]

# Analogue inputs of the scenario, in volts, by status frame byte (1..5).
TEMPS = {1: ("temp4", 1.75), 2: ("temp3", 2.00), 3: ("temp2", 2.20), 4: ("temp1", 1.00), 5: ("temp5", 3.30)}

SCENARIO = "".join(f"at 0s analog {label} {volts:.2f}V\n" for label, volts in TEMPS.values()) + (
    "every 500ms from 2s serial A55A081122334400\n"
    "end 3600s\n"
)



class Board:
    """The tool's process, its trace read line by line in the background."""

    def __init__(self, tool, link, scenario):
        self.proc = subprocess.Popen(
            [tool, "serve", "--speed", str(SPEED), "--can2", "slcan:" + link, scenario],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def say(self, statement):
        self.proc.stdin.write(statement + "\n")
        self.proc.stdin.flush()

    def wait_line(self, pred, seconds, what):
        """The first trace line so far, or to come, that satisfies pred."""
        deadline = time.monotonic() + seconds
        seen = 0
        with self.cond:
            while True:
                for line in self.lines[seen:]:
                    if pred(line):
                        return line
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("timed out waiting for " + what)
                self.cond.wait(timeout=left)


def vtime(line):
    return float(line.split(" ", 1)[0])


def drive(tool, workdir):
    link = os.path.join(workdir, "can2")
    scenario = os.path.join(workdir, "controller.scn")
    with open(scenario, "w") as f:
        f.write(SCENARIO)
    board = Board(tool, link, scenario)
    try:
        deadline = time.monotonic() + 30
        while not os.path.islink(link):
            if time.monotonic() > deadline or board.proc.poll() is not None:
                raise Failure("the tool made no link " + link)
            time.sleep(0.02)
        bus = can.Bus(interface="slcan", channel=link, bitrate=125000, sleep_after_open=0)
        try:
            run_session(board, bus)
        finally:
            bus.shutdown()
        board.say("quit")
        check(board.proc.wait(timeout=60) == 0, "serve ends with status 0 on quit")
        check(not os.path.lexists(link), "the link is gone after the tool ends")
    finally:
        if board.proc.poll() is None:
            board.proc.kill()
            board.proc.wait()


def exchange(bus, seconds=0.05):
    """One command frame, then what the bus brings for about a virtual second."""
    bus.send(can.Message(arbitration_id=CMD_ID, is_extended_id=True, data=GUN1_ON))
    got = []
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return got
        msg = bus.recv(timeout=left)
        if msg is not None:
            got.append(msg)


def status_frames(msgs):
    return [m for m in msgs if m.arbitration_id == STATUS_ID and m.is_extended_id]


def run_session(board, bus):
    hw, sw = bus.get_version(timeout=5)
    check((hw, sw) == (10, 13), "the adapter answers V with its version")

    # Wait for the gate: the board answers commands only once it is open.
    seen_insulation = False
    status = []
    deadline = time.monotonic() + 90
    while not status:
        if time.monotonic() > deadline:
            raise Failure("no status frame: the command gate never opened")
        got = exchange(bus)
        seen_insulation |= any(m.arbitration_id == INSULATION_ID for m in got)
        status = status_frames(got)
    check(seen_insulation, "insulation frames reach the controller before the gate opens")
    first = board.wait_line(lambda l: " can2 tx 0A100100#" in l, 30, "the first status frame in the trace")
    check(30.0 <= vtime(first) <= 32.5, f"the gate opens about 30 s after the tick starts ({vtime(first):.3f} s)")
    board.wait_line(lambda l: l.endswith(" pin USER_OUT1 0"), 30, "gun 1 contactor USER_OUT1 closed")
    check(any(l.endswith(" pin USER_OUT7 0") for l in board.lines), "gun 1 contactor USER_OUT7 closed")
    rx = [l for l in board.lines if " can2 rx 0A105695#23A5A537005A0000" in l]
    check(len(rx) > 0, "the command frames from the pseudo-terminal are on the bus in the trace")
    outside = [l for l in board.lines if l.split(" ", 1)[1] == "outside can2 0A105695#23A5A537005A0000"]
    check(len(outside) >= len(rx), "every frame from outside is traced at the time it was read")

    # Temperatures: what the board measured, and what the scenario put there.
    board.say("watch tempsen")
    var = board.wait_line(lambda l: " var tempsen " in l, 30, "the watch answer")
    measured = [int(v) for v in var.rsplit(" ", 1)[1].split(",")]
    data = list(status[-1].data)
    check(len(data) == 8, "status frames carry 8 bytes")
    check(data[1:6] == measured, f"status bytes 1..5 {data[1:6]} are tempsen {measured}")
    for byte, (label, volts) in TEMPS.items():
        approx = 37.64 * volts - 30
        check(abs(data[byte] - approx) <= 1.0, f"byte {byte} ({label} at {volts} V) is {data[byte]} degC, "
                                                f"about {approx:.1f}")
    check(data[0] == 0x00, f"status byte 0 is 0x{data[0]:02X}: no input tripped, monitor heard")
    check(data[6] == 0x00 and data[7] == 0x00, "status byte 6 and the reserved byte 7 are 0")

    # The emergency stop, pressed at the cabinet.
    board.say("input USER_IN3 low")
    pressed = board.wait_line(lambda l: l.endswith(" outside input USER_IN3 low"), 30, "the stop in the trace")
    tripped = None
    deadline = time.monotonic() + 60
    while tripped is None:
        if time.monotonic() > deadline:
            raise Failure("no status frame ever showed the emergency stop")
        for m in status_frames(exchange(bus)):
            if m.data[0] & 0x01:
                tripped = m
    check(tripped.data[0] == 0x01, "status byte 0 shows the emergency stop alone (bit 0)")
    check(list(tripped.data[1:6]) == measured, "the temperatures stay in bytes 1..5")
    opened = [l for l in board.lines if l.endswith(" pin USER_OUT4 1") and vtime(l) >= vtime(pressed)]
    check(len(opened) > 0 and 0.049 <= vtime(opened[0]) - vtime(pressed) <= 0.051,
          "AC mains (USER_OUT4) opens 50 ms after the stop is pressed")
    check(any(l.endswith(" light gun1 red") and vtime(l) >= vtime(pressed) for l in board.lines),
          "gun 1's light turns red")

    board.say("input USER_IN3 high")
    released = board.wait_line(lambda l: l.endswith(" outside input USER_IN3 high"), 30, "the release")
    while True:
        if time.monotonic() > deadline:
            raise Failure("the emergency stop bit never cleared")
        frames = status_frames(exchange(bus))
        if any(m.data[0] == 0x00 for m in frames):
            break
    closed_while_latched = [l for l in board.lines
                            if l.endswith(" pin USER_OUT4 0") and vtime(pressed) <= vtime(l) < vtime(released)]
    check(not closed_while_latched, "close orders while the stop is latched leave AC mains open")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", required=True, help="the brenlo-sim program")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="brenlo-slcan-") as workdir:
        try:
            drive(args.tool, workdir)
        except Failure as e:
            print("FAILED:", e)
            return 1
    print("slcan controller: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
