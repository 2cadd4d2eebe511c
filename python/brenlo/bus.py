"""The board's CAN buses as python-can buses, in virtual time."""

import collections
import threading
import time

import can
from can.broadcastmanager import ModifiableCyclicTaskABC, RestartableCyclicTaskABC

from ._errors import BoardError
from .board import _ticks


class VirtualCyclicTask(ModifiableCyclicTaskABC, RestartableCyclicTaskABC):
    """send_periodic on the board's bus: the messages go out in turn every
    `period` virtual seconds from the moment of the call, for `duration`
    virtual seconds (None: until stopped)."""

    def __init__(self, bus, messages, period, duration=None):
        super().__init__(messages, period)
        self._bus = bus
        self._period = _ticks(period, "the period")
        if self._period == 0:
            raise ValueError("a period must be at least one unit of virtual time")
        self._duration = None if duration is None else _ticks(duration, "the duration")
        self._running = False
        self.start()

    def start(self):
        board = self._bus._board
        if self._running:
            return
        self._running = True
        self._index = 0
        self._next = board.ticks
        self._end = None if self._duration is None else board.ticks + self._duration
        board._tasks.append(self)
        self._fire()

    def stop(self):
        if self._running:
            self._running = False
            tasks = self._bus._board._tasks
            if self in tasks:
                tasks.remove(self)

    def _fire(self):
        # Sends every message due now; stops once the duration has run out.
        while self._running and self._next <= self._bus._board.ticks:
            if self._end is not None and self._next >= self._end:
                self.stop()
                return
            self._bus.send(self.messages[self._index])
            self._index = (self._index + 1) % len(self.messages)
            self._next += self._period


def _is_notifier_reader(thread, bus):
    # can.Notifier reads each bus from a thread of its own running
    # Notifier._rx_thread(bus); CPython keeps the target until it ends.
    target = getattr(thread, "_target", None)
    args = getattr(thread, "_args", ())
    return (
        getattr(target, "__func__", None) is can.Notifier._rx_thread
        and len(args) == 1
        and args[0] is bus
    )


class BoardBus(can.BusABC):
    """A python-can bus on one of the board's CAN buses.

    send() puts the frame on the bus at the current virtual time, as another
    node; recv(timeout) lets virtual time pass until a frame of the board
    completes or `timeout` virtual seconds have gone. A can.Notifier's
    reader thread is served without moving time: whatever the board sends
    while its time runs is handed to the Notifier's listeners, and the run
    goes on only once they have taken it, at the instant the frame completed.
    """

    def __init__(self, board, number, receive_own_messages=False, can_filters=None, **kwargs):
        self._board = board
        self._number = number
        self._own = bool(receive_own_messages)
        self._queue = collections.deque()
        self._cond = threading.Condition()
        self._waiting = 0
        self._closed = False
        self.channel_info = f"brenlo can{number} (simulated board, virtual time)"
        super().__init__(channel=f"can{number}", can_filters=can_filters, **kwargs)
        board._buses[number].append(self)

    # --- sending ---------------------------------------------------------
    def send(self, msg, timeout=None):
        if not isinstance(msg, can.Message):
            raise TypeError(f"send takes a can.Message, not {type(msg).__name__}")
        if self._closed:
            raise can.CanOperationError(f"{self.channel_info} is shut down")
        if msg.is_fd:
            raise ValueError("the board's buses carry classic CAN frames, not CAN FD")
        if msg.is_error_frame:
            raise ValueError("another node cannot send an error frame as a frame")
        if len(msg.data) > 8 or msg.dlc > 8:
            raise ValueError(f"a classic CAN frame carries at most 8 data bytes, not {max(len(msg.data), msg.dlc)}")
        data = b"" if msg.is_remote_frame else bytes(msg.data)
        dlc = msg.dlc if msg.is_remote_frame else len(data)
        self._board._core.send(self._number, msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame, dlc, data)

    def _send_periodic_internal(self, msgs, period, duration=None):
        return VirtualCyclicTask(self, msgs, period, duration)

    # --- receiving -------------------------------------------------------
    def recv(self, timeout=None):
        if threading.get_ident() != self._board._owner:
            return self._recv_waiting(timeout)
        msg = self._pop()
        if msg is not None:
            return msg
        if self._closed:
            return None
        if timeout is None:
            # As long as it takes, in slices a Ctrl-C can end.
            while True:
                self._board._run(self._board.ticks + _ticks(3600), stop_bus=self)
                msg = self._pop()
                if msg is not None:
                    return msg
        deadline = self._board.ticks + _ticks(timeout, "the timeout")
        while True:
            self._board._run(deadline, stop_bus=self)
            msg = self._pop()
            if msg is not None or self._board.ticks >= deadline:
                return msg

    def _recv_internal(self, timeout):
        return self.recv(timeout), True

    def _pop(self):
        with self._cond:
            while self._queue:
                msg = self._queue.popleft()
                if self._matches_filters(msg):
                    return msg
        return None

    def _has_frames(self):
        with self._cond:
            return any(self._matches_filters(m) for m in self._queue)

    def _deliver(self, msg):
        with self._cond:
            self._queue.append(msg)
            self._cond.notify_all()

    # Another thread waits by the wall clock, for what the board's own
    # thread lets happen.
    def _recv_waiting(self, timeout):
        end = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            self._waiting += 1
            self._cond.notify_all()
            try:
                while True:
                    if not self._closed:
                        while self._queue:
                            msg = self._queue.popleft()
                            if self._matches_filters(msg):
                                return msg
                    left = None if end is None else end - time.monotonic()
                    if left is not None and left <= 0:
                        return None
                    self._cond.wait(left)
            finally:
                self._waiting -= 1
                self._cond.notify_all()

    def _notifier_threads(self):
        if self._closed:
            return []
        return [t for t in threading.enumerate() if t.is_alive() and _is_notifier_reader(t, self)]

    def _handoff(self):
        """Waits until every Notifier reader of this bus has taken what is
        queued and is back waiting for more."""
        with self._cond:
            while True:
                readers = self._notifier_threads()
                if not readers or (not self._queue and self._waiting >= len(readers)):
                    return
                self._cond.wait(0.05)

    def shutdown(self):
        if self._closed:
            return
        self._closed = True
        with self._cond:
            self._queue.clear()
            self._cond.notify_all()
        buses = self._board._buses[self._number]
        if self in buses:
            buses.remove(self)
        super().shutdown()

    def fileno(self):
        raise NotImplementedError("the board's buses have no file descriptor; a Notifier reads them from a thread")

    @property
    def state(self):
        return can.BusState.ACTIVE

    def __repr__(self):
        return f"<BoardBus can{self._number}{' closed' if self._closed else ''}>"


__all__ = ["BoardBus", "BoardError"]
