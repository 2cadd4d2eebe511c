"""A main controller's session, written as the controller's developers would:
every step at an exact virtual time, and the same on every run."""

import can

import brenlo

COMMAND = 0x0A105695
STATUS = 0x0A100100
ON, OFF = 0xA5, 0x5A


def command(gun1=0x00, restart=0x00, ac=ON, load_sharing=OFF):
    # fans 35..55 degC, no fault flags, gun 2 untouched
    return can.Message(arbitration_id=COMMAND, data=bytes([35, ac, gun1, 55, 0, load_sharing, restart, 0]))


def session():
    """What the controller saw, as (virtual time, what) pairs."""
    seen = []
    with brenlo.Board() as board:
        status = board.bus("can2", can_filters=[{"can_id": STATUS, "can_mask": 0x1FFFFFFF, "extended": True}])

        # The command gate is shut for the first 30 s of the tick: no answer.
        board.run_until(29.9)
        status.send(command(gun1=ON))
        assert status.recv(timeout=0.05) is None
        assert board.ticks == round(29.95 * brenlo.UNITS_PER_SECOND)
        assert board.pin("USER_OUT7") == 1 and board.pin("USER_OUT1") == 1  # open (active low)

        # Gate open: close gun 1.
        board.run_until(31.0)
        status.send(command(gun1=ON))
        answer = status.recv(timeout=0.1)
        assert answer is not None and answer.timestamp == 31.002248  # command at 31.001080, then the status frame
        assert board.now == answer.timestamp  # recv stops at the frame's completion
        decoded = brenlo.decode(answer)
        assert decoded.name == "Status" and decoded["EmergencyStop"] == 0 and decoded["DoorLock1"] == 0
        assert board.pins["USER_OUT7"] == 0 and board.pins["USER_OUT1"] == 0
        closing = [e for e in board.events(31.0) if e.kind == "pin"]
        assert [(e.time, e.label, e.value) for e in closing] == [(31.00108, "USER_OUT7", 0), (31.00108, "USER_OUT1", 0)]
        board.run_until(31.02)
        assert board.watch("chrgsts.charging_G1") == 1
        assert board.light(1) == "green"
        seen.append((answer.timestamp, decoded))

        # A door lock trips; the next status frame says so once the input
        # filter has seen it for 50 ms.
        board.input("USER_IN2", True)
        board.run_until(32.0)
        status.send(command(gun1=ON))
        answer = status.recv(timeout=0.1)
        assert brenlo.decode(answer)["DoorLock1"] == 1
        seen.append((answer.timestamp, dict(brenlo.decode(answer))))
        board.input("USER_IN2", False)

        # Open gun 1.
        board.run_until(33.0)
        status.send(command(gun1=OFF))
        answer = status.recv(timeout=0.1)
        assert answer is not None
        assert board.pins["USER_OUT7"] == 1 and board.pins["USER_OUT1"] == 1
        board.run_for(0.02)
        assert board.watch("chrgsts.charging_G1") == 0
        seen.append((answer.timestamp, dict(brenlo.decode(answer))))

        # Order a restart: no answer, the board starts again from scratch.
        board.run_until(34.0)
        status.send(command(restart=ON))
        assert status.recv(timeout=0.5) is None
        resets = [e for e in board.events(34.0) if e.kind == "reset"]
        assert [e.cause for e in resets] == ["software"]
        assert 34.0 < resets[0].time < 34.01
        seen.append((resets[0].time, "reset"))
        # It comes back: contactor outputs set up open, its own gate shut
        # again for 30 s from the new tick.
        board.run_for(2.0)
        assert board.pin("USER_OUT7") == 1
        status.send(command(gun1=ON))
        assert status.recv(timeout=0.05) is None
        board.run_until(resets[0].time + 32.0)
        status.send(command(gun1=ON))
        answer = status.recv(timeout=0.1)
        assert answer is not None and board.pin("USER_OUT7") == 0
        seen.append((answer.timestamp, dict(brenlo.decode(answer))))
        seen.append(tuple(board.trace()))
    return seen


def test_session_at_exact_times_and_the_same_twice():
    first = session()
    second = session()
    assert first == second


def test_seconds_land_on_exact_units(board):
    # 0.009 * 48e6 is a hair under 432000 in floating point
    board.run_until(0.009)
    assert board.ticks == 432_000
    board.run_for(0.141)
    assert board.ticks == 7_200_000
    board.can2.recv(timeout=0.071)
    assert board.ticks == 10_608_000 and board.now == 0.221
