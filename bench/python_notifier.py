#!/usr/bin/python3
"""A ten-minute charging session driven from Python as a main controller's
suite usually is: a can.Notifier on a filtered bus feeding a BufferedReader,
the command frame sent with send_periodic every second from 31 s, the
monitor's block every 500 ms. Prints the wall time and how many times faster
than real time the session ran (best and median of RUNS), and how long
Notifier.stop() and Board.close() took.

    PYTHONPATH=build/host/python bench/python_notifier.py [RUNS [SECONDS]]
"""

import statistics
import sys
import time

import can

import brenlo

SESSION = float(sys.argv[2]) if len(sys.argv) > 2 else 600.0
COMMAND = can.Message(arbitration_id=0x0A105695, data=bytes.fromhex("23A5A537005A0000"))
STATUS = [{"can_id": 0x0A100100, "can_mask": 0x1FFFFFFF, "extended": True}]


def session():
    board = brenlo.Board()
    status = board.bus("can2", can_filters=STATUS)
    reader = can.BufferedReader()
    notifier = can.Notifier(status, [reader])
    board.analog("temp4", 1.75)
    t = 2.0
    task = None
    answers = 0
    while t < SESSION:
        board.run_until(t)
        board.serial(bytes.fromhex("A55A081122334400"))
        if task is None and t >= 31.0:
            task = status.send_periodic(COMMAND, 1.0)
        while (msg := reader.get_message(0)) is not None:
            assert msg.arbitration_id == 0x0A100100 and brenlo.decode(msg)["EmergencyStop"] == 0
            answers += 1
        t += 0.5
    board.run_until(SESSION)
    virtual = board.now
    start = time.perf_counter()
    notifier.stop()
    stop = time.perf_counter() - start
    start = time.perf_counter()
    board.close()
    close = time.perf_counter() - start
    assert answers >= int(SESSION) - 32, answers
    return virtual, stop, close


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    walls, stops, closes = [], [], []
    for _ in range(runs):
        start = time.perf_counter()
        virtual, stop, close = session()
        walls.append(time.perf_counter() - start)
        stops.append(stop)
        closes.append(close)
    best, median = min(walls), statistics.median(walls)
    print(f"{virtual:.0f} s session, Notifier on a filtered bus, send_periodic, BufferedReader: "
          f"best {best:.2f} s ({virtual / best:.0f}x real time), median {median:.2f} s ({virtual / median:.0f}x) "
          f"of {runs} runs; Notifier.stop() at most {max(stops) * 1000:.1f} ms, "
          f"Board.close() at most {max(closes) * 1000:.1f} ms")


if __name__ == "__main__":
    main()
