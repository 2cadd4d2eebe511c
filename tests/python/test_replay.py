"""Replaying python-can's own logs: its `.log` (with R/T marks) through the
tool's reader, `.asc` and `.blf` through python-can's readers; every frame
at its offset from the log's first."""

import os
import subprocess

import can
import pytest

import brenlo

FRAMES = [  # (offset s, id, extended, data, remote)
    (0.0, 0x123, False, b"\x01\x02", False),
    (0.25, 0x0A105695, True, bytes.fromhex("23A5A537005A0000"), False),
    (0.25, 0x0A100100, True, bytes(8), False),  # the board's own: left out
    (0.5, 0x7FF, False, b"", True),
    (1.125, 0x1ABCDEF0, True, b"\xff", False),
]


def write_log(path, start=1000.0):
    with can.Logger(str(path)) as log:  # the writer by the name's extension
        for i, (t, ident, ext, data, rtr) in enumerate(FRAMES):
            log.on_message_received(can.Message(timestamp=start + t, arbitration_id=ident, is_extended_id=ext,
                                                data=None if rtr else data, is_remote_frame=rtr,
                                                dlc=0 if rtr else len(data), channel="can0", is_rx=i % 2 == 0))


def received(board, since):
    return [line for line in board.trace(since) if " can2 rx " in line]


@pytest.mark.parametrize("ext", ["log", "asc", "blf"])
def test_pythoncan_logs_replay(board, tmp_path, ext):
    write_log(tmp_path / f"frames.{ext}")
    if ext == "log":
        assert " R\n" in (tmp_path / "frames.log").read_text()
    board.run_until(1.0)
    board.replay("can2", tmp_path / f"frames.{ext}")
    board.run_until(3.0)
    rx = received(board, 1.0)
    assert [line.split(" ", 3)[3] for line in rx] == ["123#0102", "0A105695#23A5A537005A0000", "7FF#R",
                                                        "1ABCDEF0#FF"]
    # Each completes at the replay's start plus its offset; the first as
    # soon as it can (64 bits at 125 kbit/s after the start).
    assert [float(line.split()[0]) for line in rx] == [1.000512, 1.25, 1.5, 2.125]


def test_a_pythoncan_log_in_the_tool_and_the_session(board, tool, tmp_path, monkeypatch):
    write_log(tmp_path / "frames.log")
    board.run_until(1.0)
    tool = os.path.abspath(tool)
    monkeypatch.chdir(tmp_path)
    board.apply("replay can2 frames.log")  # as a statement, relative to here
    with pytest.raises(brenlo.BoardError, match="a replay is running"):
        board.save()
    board.run_until(3.0)
    scn = tmp_path / "s.scn"
    scn.write_text("at 1s replay can2 frames.log\nend 3s\n")
    run = subprocess.run([tool, "run", str(scn)], capture_output=True, text=True, timeout=60, check=True)
    untraced = [line for line in board.trace() if " outside " not in line]
    assert run.stdout.splitlines() == untraced
    # The session's own scenario names the log by its whole path.
    board.write_scenario(tmp_path / "session.scn")
    assert f"replay can2 {tmp_path / 'frames.log'}" in (tmp_path / "session.scn").read_text()
    run = subprocess.run([tool, "run", str(tmp_path / "session.scn")], capture_output=True, text=True, timeout=60,
                         check=True)
    assert run.stdout.splitlines() == untraced
