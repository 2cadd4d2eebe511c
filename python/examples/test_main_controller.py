"""An example suite of a main controller's tests on the simulated board.

    PYTHONPATH=build/host/python /usr/bin/python3 -m pytest python/examples

Each test gets a board fresh from power-on; virtual time moves only when the
test asks, so every assertion holds at an exact instant, on every run.
"""

import can
import pytest

import brenlo

STATUS = [{"can_id": 0x0A100100, "can_mask": 0x1FFFFFFF, "extended": True}]


def command(gun1="C_OFF", restart=False):
    codes = {"C_ON": 0xA5, "C_OFF": 0x5A}
    data = [35, codes["C_ON"], codes[gun1], 55, 0, codes["C_OFF"], 0xA5 if restart else 0, 0]
    return can.Message(arbitration_id=0x0A105695, data=bytes(data))


@pytest.fixture
def board():
    with brenlo.Board() as b:
        b.analog("temp4", 1.75)  # exhaust air at about 35 degC
        yield b


@pytest.fixture
def status(board):
    return board.bus("can2", can_filters=STATUS)


def test_commands_wait_for_the_gate(board, status):
    board.run_until(20.0)
    status.send(command(gun1="C_ON"))
    assert status.recv(timeout=1.0) is None
    assert board.pin("USER_OUT7") == 1  # still open


def test_gun1_closes_and_opens(board, status):
    board.run_until(31.0)
    status.send(command(gun1="C_ON"))
    answer = brenlo.decode(status.recv(timeout=0.1))
    assert answer["ExhaustFanTemp"] == 35 and answer["EmergencyStop"] == 0
    assert board.pin("USER_OUT7") == 0 and board.pin("USER_OUT1") == 0
    board.run_for(0.05)
    assert board.light(1) == "green"

    status.send(command(gun1="C_OFF"))
    assert status.recv(timeout=0.1) is not None
    assert board.pin("USER_OUT7") == 1 and board.pin("USER_OUT1") == 1


def test_emergency_stop_is_reported(board, status):
    board.run_until(31.0)
    board.input("USER_IN3", False)  # pressed
    board.run_for(0.1)
    status.send(command())
    assert brenlo.decode(status.recv(timeout=0.1))["EmergencyStop"] == 1


def test_restart_order(board, status):
    board.run_until(31.0)
    status.send(command(restart=True))
    assert status.recv(timeout=1.0) is None  # no answer to a restart
    assert [e.cause for e in board.events(31.0) if e.kind == "reset"] == ["software"]
    assert board.watch("temp_min", "temp_max") == [35, 55]
