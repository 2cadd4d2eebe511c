"""The board's buses through python-can's own entry: can.Bus(interface=
"brenlo"), by keywords or from a python-can configuration file."""

import os
import subprocess
import sys

import can
import pytest

import brenlo

PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(brenlo.__file__)))
COMMAND = can.Message(arbitration_id=0x0A105695, data=bytes.fromhex("23A5A537005A0000"))
STATUS_ONLY = [{"can_id": 0x0A100100, "can_mask": 0x1FFFFFFF, "extended": True}]


def test_can_bus_by_name_is_a_bus_of_the_board(board):
    bus = can.Bus(interface="brenlo", channel="can2", board=board, can_filters=STATUS_ONLY, bitrate=125000)
    assert isinstance(bus, brenlo.BoardBus)
    board.run_until(31.0)
    bus.send(COMMAND)
    status = bus.recv(timeout=0.1)
    assert status.arbitration_id == 0x0A100100 and status.timestamp == board.now
    # as board.bus() would: a bus of its own, with its own queue
    assert board.can2.recv(timeout=0, arbitration_id=0x0A100100).timestamp == status.timestamp
    bus.shutdown()


def test_a_configuration_file_points_a_suite_at_the_board(tmp_path):
    (tmp_path / ".canrc").write_text("[default]\ninterface = brenlo\nchannel = can2\nbitrate = 125000\n"
                                      "receive_own_messages = true\n")
    suite = (
        "import can, brenlo\n"
        "with brenlo.Board() as board:\n"
        "    bus = can.Bus()\n"  # all from ~/.canrc, on the board open in this process
        "    board.run_until(31.0)\n"
        "    bus.send(can.Message(arbitration_id=0x0A105695, data=bytes.fromhex('23A5A537005A0000')))\n"
        "    own = bus.recv(timeout=0.1, arbitration_id=0x0A105695)\n"
        "    status = bus.recv(timeout=0.1, arbitration_id=0x0A100100)\n"
        "    print(hex(own.arbitration_id), own.is_rx, hex(status.arbitration_id))\n"
    )
    run = subprocess.run([sys.executable, "-c", suite], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=PACKAGE_DIR, HOME=str(tmp_path)))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["0xa105695", "False", "0xa100100"]


CASES = [
    ("unknown option", dict(channel="can2", speed=2), ValueError, "no option 'speed'"),
    ("channel the board lacks", dict(channel="can3"), ValueError, "can1 and can2, not 'can3'"),
    ("no channel", dict(channel=None), ValueError, "can1 and can2, not None"),
    ("another bit rate", dict(channel="can2", bitrate=500000), ValueError, "125000 bit/s, not 500000"),
    ("not a board", dict(channel="can2", board="board"), TypeError, "brenlo.Board"),
    ("own messages neither true nor false", dict(channel="can2", receive_own_messages="maybe"), ValueError, "true or false"),
]


@pytest.mark.parametrize("what,options,error,words", CASES, ids=[c[0] for c in CASES])
def test_bad_interface_options_are_refused_clearly(board, what, options, error, words):
    with pytest.raises(error, match=words):
        can.Bus(interface="brenlo", **options)


def test_no_board_open_or_a_closed_one(board):
    board.close()
    with pytest.raises(brenlo.BoardError, match="no board is open"):
        can.Bus(interface="brenlo", channel="can2")
    with pytest.raises(brenlo.BoardError, match="closed"):
        can.Bus(interface="brenlo", channel="can2", board=board)
    with pytest.raises(can.CanOperationError, match="shut down"):
        board.can2.send(COMMAND)
