"""python-can's own machinery on the board's buses: a Notifier with its
listeners, the log writers, a reader; all of it in virtual time."""


import can
import pytest

import brenlo
import brenlo.bus

INSULATION = 0x0A100102
COMMAND = can.Message(arbitration_id=0x0A105695, data=bytes.fromhex("23A5A537005A0000"))


def ticks(msg):
    return round(msg.timestamp * brenlo.UNITS_PER_SECOND)


def feed_monitor(board, until, start=2.0):
    # the insulation monitor's block every 500 ms from 2 s
    t = start
    while t <= until:
        board.run_until(t)
        board.serial(bytes.fromhex("A55A081122334400"))
        t += 0.5


def test_notifier_listeners_get_every_frame_before_time_moves_on(board, tmp_path):
    bus = board.bus("can2", receive_own_messages=True)
    reader = can.BufferedReader()
    printed = tmp_path / "printed.txt"
    log = tmp_path / "session.log"
    logger = can.Logger(str(log))
    notifier = can.Notifier(bus, [reader, logger, can.Printer(str(printed))], timeout=0.05)
    try:
        feed_monitor(board, 8.0)
        # Everything the board sent is in the reader when run_until returns.
        got = []
        while (m := reader.get_message(0)) is not None:
            got.append(m)
        board.run_until(31.0)
        bus.send(COMMAND)
        board.run_for(0.01)
        while (m := reader.get_message(0)) is not None:
            got.append(m)
    finally:
        notifier.stop()
        bus.shutdown()
    frames = [e for e in board.events() if e.kind == "can"]
    assert len(frames) > 10
    assert [(ticks(m), m.arbitration_id, bytes(m.data)) for m in got] == \
        [(e.ticks, e.message.arbitration_id, bytes(e.message.data)) for e in frames]
    assert got[0].arbitration_id == INSULATION and got[0].timestamp == 6.004312
    assert got[-1].arbitration_id == 0x0A100100 and got[-2].is_rx is False  # our own command, then the answer
    logged = [line.split() for line in log.read_text().splitlines()]
    assert [w[1:3] for w in logged] == [[e.bus, e.line.split()[-1]] for e in frames]
    # the writer rounds the float timestamp, the trace its exact time
    assert all(abs(float(w[0].strip("()")) - e.time) <= 1.01e-6 for w, e in zip(logged, frames))
    assert printed.read_text().count("\n") == len(frames)


def test_a_listener_answers_at_the_instant_the_frame_completed(board):
    answered = []

    def answer(msg):
        # A controller that answers each insulation frame with a command.
        if msg.arbitration_id == INSULATION:
            answered.append(ticks(msg))
            board.can2.send(COMMAND)

    notifier = can.Notifier(board.can2, [answer], timeout=0.05)
    try:
        feed_monitor(board, 12.0)
        board.run_until(14.0)
    finally:
        notifier.stop()
    assert len(answered) >= 2
    rx = [e.ticks for e in board.events() if e.kind == "can" and e.direction == "rx"]
    # 3 bits of intermission, then the command's 1080 us on the bus.
    assert rx == [t + 48 * (24 + 1080) for t in answered]


def test_recv_waits_in_virtual_time(board):
    feed_monitor(board, 2.0)
    m = board.can2.recv(timeout=10.0)
    assert m.arbitration_id == INSULATION and m.timestamp == board.now == 6.004312
    assert board.can2.recv(timeout=0.5) is None and board.now == 6.504312
    # recv of another node's frames only on a bus that asked for them
    own = board.bus("can2", receive_own_messages=True)
    board.can2.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x01"))
    assert own.recv(timeout=0.01).arbitration_id == 0x123
    assert board.can2.recv(timeout=0.0) is None


def test_send_periodic_runs_in_virtual_time(board):
    board.run_until(31.0)
    status = board.bus("can2", can_filters=[{"can_id": 0x0A100100, "can_mask": 0x1FFFFFFF, "extended": True}])
    task = board.can2.send_periodic(COMMAND, 1.0, duration=4.5)
    answers = []
    while board.now < 40.0:
        m = status.recv(timeout=40.0 - board.now)
        if m is not None:
            answers.append(ticks(m))
    rx = [e.ticks for e in board.events() if e.kind == "can" and e.direction == "rx"]
    second = brenlo.UNITS_PER_SECOND
    assert rx == [31 * second + k * second + 48 * 1080 for k in range(5)]  # 31, 32, .. 35 s
    assert len(answers) == 5 and all(0 < a - r < second // 100 for a, r in zip(answers, rx))
    # stopped and started again: from the present, as a new cycle
    task.stop()
    task.start()
    board.run_until(41.5)
    task.stop()
    board.run_until(45.0)
    rx = [e.ticks for e in board.events(39.0) if e.kind == "can" and e.direction == "rx"]
    assert rx == [40 * second + 48 * 1080, 41 * second + 48 * 1080]


STATUS_ID = 0x0A100100
STATUS_ONLY = [{"can_id": STATUS_ID, "can_mask": 0x1FFFFFFF, "extended": True}]


@pytest.fixture
def patient_handoff(monkeypatch):
    # A hand-off that is never woken waits out this guard: long enough that
    # only a missing wake-up, never a busy machine, reaches it.
    monkeypatch.setattr(brenlo.bus, "_DEAD_READER", 2.0)


def test_notifiers_on_filtered_buses_hand_over_without_waiting(board, patient_handoff):
    status = board.bus("can2", can_filters=STATUS_ONLY)
    everything = board.bus("can2")
    only_status, every_frame = can.BufferedReader(), can.BufferedReader()
    notifiers = [can.Notifier(status, [only_status], timeout=30.0), can.Notifier(everything, [every_frame], timeout=30.0)]
    try:
        board.run_until(27.0)
        feed_monitor(board, 31.0, start=27.0)
        task = status.send_periodic(COMMAND, 1.0, duration=3.5)
        feed_monitor(board, 35.0, start=31.5)
        task.stop()
    finally:
        for n in notifiers:
            n.stop()
    frames = [(e.ticks, e.message.arbitration_id) for e in board.events() if e.kind == "can" and e.direction == "tx"]
    assert {ident for _, ident in frames} == {INSULATION, STATUS_ID}

    def drain(reader):
        out = []
        while (m := reader.get_message(0)) is not None:
            out.append((ticks(m), m.arbitration_id))
        return out

    assert drain(every_frame) == frames
    answers = drain(only_status)
    assert answers == [f for f in frames if f[1] == STATUS_ID] and len(answers) == 4
    # Every frame was handed over on a reader's word, none by the guard.
    assert status._handoff_timeouts == 0 and everything._handoff_timeouts == 0


def test_notifier_stop_does_not_wait_out_the_readers_timeout(board):
    # Without a word from stop(), the reader would sit out its 60 s recv and
    # the join give up after 5 s with the thread still running.
    notifier = can.Notifier(board.can2, [can.BufferedReader()], timeout=60.0)
    board.run_for(0.1)
    reader = notifier._readers[0]
    notifier.stop(timeout=5.0)
    assert not reader.is_alive()
    # and the same when the board is closed under a running Notifier
    other = can.Notifier(board.bus("can2"), [can.BufferedReader()], timeout=60.0)
    board.close()
    other.stop(timeout=5.0)
    assert not other._readers[0].is_alive()


def test_recv_by_identifier_keeps_the_other_frames(board):
    feed_monitor(board, 31.0)
    board.can2.send(COMMAND)
    status = board.can2.recv(timeout=0.1, arbitration_id=STATUS_ID)
    assert status.arbitration_id == STATUS_ID and status.timestamp == board.now
    queued = []
    while (m := board.can2.recv(timeout=0)) is not None:
        queued.append((ticks(m), m.arbitration_id))
    insulation = [(e.ticks, INSULATION) for e in board.events() if e.kind == "can" and e.message.arbitration_id == INSULATION]
    assert queued == insulation and len(queued) > 40
    # nothing of that identifier: the whole timeout passes
    assert board.can2.recv(timeout=0.2, arbitration_id=0x123) is None and board.now == pytest.approx(status.timestamp + 0.2)
    with pytest.raises(ValueError, match="arbitration identifier"):
        board.can2.recv(timeout=0, arbitration_id="0A100100")
