"""Board snapshots from Python: back to an instant as often as wanted, and the
board runs on from there exactly as it did."""

import can
import pytest

import brenlo

COMMAND = 0x0A105695
STATUS = 0x0A100100


def command(gun1):
    return can.Message(arbitration_id=COMMAND, data=bytes([35, 0xA5, gun1, 55, 0, 0x5A, 0, 0]))


def session(board, status, gun1):
    """From the snapshot's instant: a command, the answer, a second of
    board; what the controller and the trace saw."""
    start = board.now
    status.send(command(gun1))
    answer = status.recv(timeout=0.1)
    board.run_for(1.0)
    return (answer.timestamp, bytes(answer.data), board.pins, board.light(1), board.trace(start))


def test_restored_board_runs_on_as_from_the_save(board):
    status = board.bus("can2", can_filters=[{"can_id": STATUS, "can_mask": 0x1FFFFFFF, "extended": True}])
    ticker = board.can1.send_periodic(can.Message(arbitration_id=0x0CF00400, data=b"\x01\x02"), 0.05)
    board.run_until(30.5)
    snap = board.save()
    assert snap.now == 30.5
    first = session(board, status, gun1=0xA5)

    # Elsewhere: another command, an input, a reset, faults; then back.
    for disturb in (lambda: session(board, status, gun1=0x5A), lambda: board.apply("reset"),
                    lambda: (board.input("USER_IN3", False), board.fail("HAL_CAN_AddTxMessage", 5),
                             board.run_for(2.0))):
        disturb()
        board.restore(snap)
        assert board.now == 30.5
        assert session(board, status, gun1=0xA5) == first
    ticker.stop()


def test_snapshot_of_another_board_is_refused():
    with brenlo.Board() as b:
        b.run_until(1.0)
        snap = b.save()
    with brenlo.Board() as b:
        with pytest.raises(brenlo.BoardError, match="another board"):
            b.restore(snap)
        with pytest.raises(TypeError, match="Snapshot"):
            b.restore(object())
