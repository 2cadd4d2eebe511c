"""Frames by the CAN database's names: decode() gives the value names the
database documents, encode() builds a frame from signal and value names."""

import can
import pytest

import brenlo

COMMAND_BYTES = bytes.fromhex("23A5A537005A0000")
COMMAND_SIGNALS = {"FanStartTemp": 35, "AcMainsOrder": "C_ON", "Gun1Order": "C_ON close", "FanFullTemp": 55,
                   "GunFaultOrder": 0, "LoadSharingOrder": "C_OFF", "RestartOrder": 0, "Gun2Order": 0}


def test_decode_names_values_as_the_database_does():
    d = brenlo.decode(can.Message(arbitration_id=0x0A105695, data=bytes.fromhex("23A5A537FA5AA55A")))
    assert d.name == "Command" and d["FanStartTemp"] == 35 and d["Gun1Order"] == 0xA5
    assert d.named == {"AcMainsOrder": "C_ON", "Gun1Order": "C_ON", "GunFaultOrder": "C12_ON",
                       "LoadSharingOrder": "C_OFF", "RestartOrder": "C_ON", "Gun2Order": "C_OFF"}
    assert d.described["GunFaultOrder"] == "C12_ON both faulted" and d.described["Gun1Order"] == "C_ON close"


def test_encode_from_signal_and_value_names_is_the_frame_the_board_takes(board):
    msg = brenlo.encode("Command", COMMAND_SIGNALS)
    assert (msg.arbitration_id, msg.is_extended_id, bytes(msg.data)) == (0x0A105695, True, COMMAND_BYTES)
    assert brenlo.decode(msg).named["Gun1Order"] == "C_ON"
    board.run_until(31.0)
    board.can2.send(brenlo.encode("Command", dict(COMMAND_SIGNALS, Gun1Order="C_ON")))
    status = board.can2.recv(timeout=0.1, arbitration_id=0x0A100100)
    assert status is not None and board.pin("USER_OUT7") == 0  # gun 1 closed


CASES = [
    ("unknown frame", "Commands", {}, ValueError, "no frame 'Commands'"),
    ("unknown signal", "Command", dict(COMMAND_SIGNALS, Gun3Order=0), ValueError, "no signal 'Gun3Order'"),
    ("missing signal", "Command", {k: v for k, v in COMMAND_SIGNALS.items() if k != "Gun2Order"}, ValueError,
     "missing: Gun2Order"),
    ("unknown value name", "Command", dict(COMMAND_SIGNALS, Gun1Order="C3_ON"), ValueError, "no value named 'C3_ON'"),
    ("value name of another signal", "Command", dict(COMMAND_SIGNALS, Gun1Order="C12_ON"), ValueError, "C12_ON"),
    ("out of range", "Command", dict(COMMAND_SIGNALS, FanStartTemp=256), ValueError, "0 to 255"),
    ("negative", "Command", dict(COMMAND_SIGNALS, FanStartTemp=-1), ValueError, "0 to 255"),
    ("not a number", "Command", dict(COMMAND_SIGNALS, FanStartTemp=b"\x23"), TypeError, "number or a value name"),
]


@pytest.mark.parametrize("what,frame,signals,error,words", CASES, ids=[c[0] for c in CASES])
def test_encode_refuses_what_the_database_lacks(what, frame, signals, error, words):
    with pytest.raises(error, match=words):
        brenlo.encode(frame, signals)
