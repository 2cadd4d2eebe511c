"""Bad use of the package raises a clear Python exception; the interpreter
and the board carry on."""

import os
import signal
import threading

import can
import pytest

import brenlo


def frame(data, **kw):
    return can.Message(arbitration_id=kw.pop("arbitration_id", 0x0A105695), data=data, **kw)


CASES = [
    ("unknown input label", lambda b: b.input("USER_IN10", True), ValueError, "USER_IN10"),
    ("input level not a level", lambda b: b.input("USER_IN3", 2), ValueError, "level"),
    ("unknown analogue label", lambda b: b.analog("temp6", 1.0), ValueError, "temp6"),
    ("volts above 3.3", lambda b: b.analog("temp4", 3.5), ValueError, "3.3"),
    ("code above 4095", lambda b: b.analog("temp4", 4096), ValueError, "4096"),
    ("analogue value of a wrong type", lambda b: b.analog("temp4", "1.2"), TypeError, "volts"),
    ("frame of 9 bytes", lambda b: b.can2.send(frame(bytes(9))), ValueError, "at most 8 data bytes"),
    ("CAN FD frame", lambda b: b.can2.send(frame(bytes(8), is_fd=True)), ValueError, "CAN FD"),
    ("standard identifier too large",
     lambda b: b.can1.send(frame(b"", arbitration_id=0x800, is_extended_id=False)), ValueError, "0x7FF"),
    ("not a message", lambda b: b.can2.send(b"\x01"), TypeError, "can.Message"),
    ("time backwards", lambda b: (b.run_until(2.0), b.run_until(1.0)), ValueError, "backwards"),
    ("negative duration", lambda b: b.run_for(-0.001), ValueError, "negative"),
    ("infinite time", lambda b: b.run_until(float("inf")), ValueError, "finite"),
    ("negative recv timeout", lambda b: b.can2.recv(timeout=-1), ValueError, "negative"),
    ("unknown operation", lambda b: b.fail("HAL_Nothing_Init"), ValueError, "HAL_Nothing_Init"),
    ("failure count of 0", lambda b: b.fail("HAL_CAN_Init", 0), ValueError, "count"),
    ("unknown variable", lambda b: b.watch("no_such_variable"), ValueError, "no_such_variable"),
    ("unknown field", lambda b: b.watch("chrgsts.nothing"), ValueError, "nothing"),
    ("unknown bus", lambda b: b.line("can3", "ok"), ValueError, "can3"),
    ("unknown line state", lambda b: b.line("can2", "open"), ValueError, "open"),
    ("unknown serial fault", lambda b: b.serial_error("parity"), ValueError, "parity"),
    ("serial data not bytes", lambda b: b.serial("A55A"), TypeError, "bytes"),
    ("name with a space", lambda b: b.watch("tempsen tempsen"), ValueError, "name"),
    ("statement of the tool's serve only", lambda b: b.apply("quit"), ValueError, "quit"),
    ("unknown statement", lambda b: b.apply("explode now"), ValueError, "explode"),
    ("unknown output", lambda b: b.pin("USER_OUT9"), ValueError, "USER_OUT9"),
    ("no gun 3", lambda b: b.light(3), ValueError, "gun"),
    ("second board", lambda b: brenlo.Board(), brenlo.BoardError, "one board per process"),
    ("image without the emulated core", lambda b: brenlo.Board(image="build/stm32f407/brenlo.elf"),
     brenlo.BoardError, "the emulated core is not built in"),
]


@pytest.mark.parametrize("what,act,error,words", CASES, ids=[c[0] for c in CASES])
def test_bad_use_raises_and_the_board_carries_on(board, what, act, error, words):
    with pytest.raises(error) as e:
        act(board)
    assert words in str(e.value)
    # Still the same board, still running.
    t = board.ticks
    board.run_for(0.01)
    assert board.ticks == t + 480_000
    assert board.trace()[0] == "0.000000 reset power-on"


def test_a_closed_board_refuses_use_and_a_new_one_starts_at_power_on():
    b = brenlo.Board()
    b.run_until(7.0)
    first = [line for line in b.trace() if float(line.split()[0]) <= 7.0]
    b.close()
    with pytest.raises(brenlo.BoardError, match="closed"):
        b.run_for(1.0)
    with pytest.raises(can.CanOperationError):
        b.can2.send(frame(bytes(8)))
    with brenlo.Board() as again:
        assert again.now == 0.0
        again.run_until(7.0)
        assert again.trace() == first


def test_only_the_board_thread_moves_time(board):
    failures = []

    def other():
        try:
            board.run_for(1.0)
        except brenlo.BoardError as e:
            failures.append(str(e))

    th = threading.Thread(target=other)
    th.start()
    th.join()
    assert failures and "thread" in failures[0]
    assert board.ticks == 0


class Interrupted(Exception):
    pass


def test_a_signal_handler_runs_during_a_long_run_and_its_exception_ends_it(board):
    # The handler is Python code: it must run on the interpreter's own stack
    # between slices of virtual time, never on the firmware's.
    def handler(signum, frame):
        raise Interrupted()

    # Far more virtual time than any host runs in the 0.2 s before the
    # signal: the run can only end by the handler's exception.
    long_run = 30_000.0
    previous = signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1))
    try:
        timer.start()
        with pytest.raises(Interrupted):
            board.run_for(long_run)
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, previous)
    stopped = board.ticks
    assert 0 < stopped < long_run * brenlo.UNITS_PER_SECOND
    board.run_for(1.0)
    assert board.ticks == stopped + brenlo.UNITS_PER_SECOND


def test_a_board_nothing_refers_to_makes_way_for_the_next():
    b = brenlo.Board()
    b.run_for(0.1)
    del b  # its buses still point back at it: only the collector frees it
    with brenlo.Board() as again:
        assert again.now == 0.0


def test_a_child_forked_with_a_board_open_is_told_at_once(board):
    board.run_for(0.1)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report each attempt, never return into pytest
        try:
            said = []
            for attempt in (lambda: board.run_for(0.1), lambda: board.pins, brenlo.Board):
                try:
                    attempt()
                    said.append("worked")
                except brenlo.BoardError as e:
                    said.append(str(e))
            board.close()  # letting go of its copy is allowed
            os.write(write, "\n".join(said).encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        said = f.read().split("\n")
    os.waitpid(pid, 0)
    assert len(said) == 3 and all("forked while a board was open" in s for s in said), said
    # the parent's board runs on
    board.run_for(0.1)
    assert board.ticks == 2 * brenlo.UNITS_PER_SECOND // 10
