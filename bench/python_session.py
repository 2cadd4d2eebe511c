#!/usr/bin/python3
"""A ten-minute charging session driven from Python through the brenlo
package: the monitor's block every 500 ms, a command frame every second from
31 s, the status frame read after each. Prints the wall time and how many
times faster than real time the session ran (best and median of RUNS).

    PYTHONPATH=build/host/python bench/python_session.py [RUNS [SECONDS]]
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
    with brenlo.Board() as board:
        status = board.bus("can2", can_filters=STATUS)
        board.analog("temp4", 1.75)
        answers = 0
        next_block, next_command = 2.0, 31.0
        while board.now < SESSION:
            t = min(next_block, next_command, SESSION)
            board.run_until(t)
            if t == next_block:
                board.serial(bytes.fromhex("A55A081122334400"))
                next_block += 0.5
            if t == next_command:
                status.send(COMMAND)
                msg = status.recv(timeout=0.1)
                assert msg is not None and brenlo.decode(msg)["EmergencyStop"] == 0
                answers += 1
                next_command += 1.0
        assert answers == int(SESSION) - 30, answers
        return board.now


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    walls = []
    for _ in range(runs):
        start = time.perf_counter()
        virtual = session()
        walls.append(time.perf_counter() - start)
    best, median = min(walls), statistics.median(walls)
    print(f"{virtual:.0f} s session from Python: best {best:.2f} s ({virtual / best:.0f}x real time), "
          f"median {median:.2f} s ({virtual / median:.0f}x) of {runs} runs")


if __name__ == "__main__":
    main()
