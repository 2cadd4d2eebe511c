"""The board's CAN buses as python-can buses, in virtual time."""

import collections
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Optional, Sequence

import can
from can.broadcastmanager import ModifiableCyclicTaskABC, RestartableCyclicTaskABC

from ._errors import BoardError
from .board import _ticks

if TYPE_CHECKING:
    from .board import Board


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

    def start(self) -> None:
        board = self._bus._board
        if self._running:
            return
        self._running = True
        self._index = 0
        self._next = board.ticks
        self._end = None if self._duration is None else board.ticks + self._duration
        board._tasks.append(self)
        self._fire()

    def stop(self) -> None:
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


# How often a Notifier's waiting reader looks whether its Notifier was
# stopped (wall time; Notifier.stop() has no hook of its own).
_STOP_POLL = 0.005
# How long a hand-off waits, at most, before it looks again whether a reader
# thread ended without a word (a listener's exception).
_DEAD_READER = 0.05


def _identifier(value):
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 0x1FFFFFFF:
        raise ValueError(f"an arbitration identifier is an int from 0 to 0x1FFFFFFF, not {value!r}")
    return value


_STATES = (can.BusState.ACTIVE, can.BusState.PASSIVE, can.BusState.ERROR)


def _wanted(arbitration_id, match):
    """The test a queued frame passes to be taken; None takes any."""
    if match is not None and not callable(match):
        raise TypeError(f"match is a function of a can.Message, not {type(match).__name__}")
    if arbitration_id is None:
        return match
    ident = _identifier(arbitration_id)
    if match is None:
        return lambda m: m.arbitration_id == ident
    return lambda m: m.arbitration_id == ident and match(m)


def _notifier_of(thread, bus):
    if _is_notifier_reader(thread, bus):
        return thread._target.__self__
    return None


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

    def __init__(self, board: "Board", number: int, receive_own_messages: bool = False,
                 can_filters: Optional[Sequence[Any]] = None, **kwargs: Any) -> None:
        self._board = board
        self._number = number
        self._own = bool(receive_own_messages)
        self._queue = collections.deque()
        self._cond = threading.Condition()
        self._waiting = 0
        self._handoff_timeouts = 0  # hand-offs that waited out _DEAD_READER
        self._closed = False
        self.channel_info = f"brenlo can{number} (simulated board, virtual time)"
        super().__init__(channel=f"can{number}", can_filters=can_filters, **kwargs)
        board._buses[number].append(self)

    # --- sending ---------------------------------------------------------
    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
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
    def recv(self, timeout: Optional[float] = None, *,
             arbitration_id: Optional[int] = None,
             match: Optional[Callable[[can.Message], bool]] = None) -> Optional[can.Message]:
        """The next frame on this bus (None once `timeout` virtual seconds
        have passed). With `arbitration_id`, the next frame of that
        identifier; with `match`, the next for which match(msg) is true
        (both: the next of that identifier that matches). The others stay
        queued, in order, for later calls."""
        want = _wanted(arbitration_id, match)
        if threading.get_ident() != self._board._owner:
            return self._recv_waiting(timeout, want)
        msg = self._pop(want)
        if msg is not None:
            return msg
        if self._closed:
            return None
        if timeout is None:
            # As long as it takes, in slices a Ctrl-C can end.
            while True:
                self._board._run(self._board.ticks + _ticks(3600), stop_bus=self, want=want)
                msg = self._pop(want)
                if msg is not None:
                    return msg
        deadline = self._board.ticks + _ticks(timeout, "the timeout")
        while True:
            self._board._run(deadline, stop_bus=self, want=want)
            msg = self._pop(want)
            if msg is not None or self._board.ticks >= deadline:
                return msg

    def _recv_internal(self, timeout):
        return self.recv(timeout), True

    def _take(self, want):
        # Under the lock: the first queued frame that passes the filters (set
        # since it was queued) and is of `want`; frames the filters now
        # refuse leave the queue.
        q = self._queue
        i = 0
        while i < len(q):
            msg = q[i]
            if not self._matches_filters(msg):
                del q[i]
                continue
            if want is None or want(msg):
                del q[i]
                return msg
            i += 1
        return None

    def _pop(self, want=None):
        with self._cond:
            return self._take(want)

    def _has_frames(self, want=None):
        with self._cond:
            return any(self._matches_filters(m) and (want is None or want(m)) for m in self._queue)

    def _deliver(self, msg):
        # The filters act on reception, as a controller's acceptance
        # filters: a refused frame is never queued, so no reader is woken
        # for it and no hand-off waits on it.
        if not self._matches_filters(msg):
            return False
        with self._cond:
            self._queue.append(msg)
            self._cond.notify_all()
        return True

    # Another thread waits by the wall clock, for what the board's own
    # thread lets happen. A Notifier's reader also ends its wait as soon as
    # its Notifier is stopped, so that stop() does not wait out the timeout.
    def _recv_waiting(self, timeout, want=None):
        end = None if timeout is None else time.monotonic() + timeout
        notifier = _notifier_of(threading.current_thread(), self)
        with self._cond:
            self._waiting += 1
            self._cond.notify_all()
            try:
                while True:
                    if not self._closed:
                        before = len(self._queue)
                        msg = self._take(want)
                        if msg is not None:
                            return msg
                        if len(self._queue) != before:
                            self._cond.notify_all()
                    if notifier is not None and not notifier._running:
                        return None
                    left = None if end is None else end - time.monotonic()
                    if left is not None and left <= 0:
                        return None
                    if notifier is not None:
                        left = _STOP_POLL if left is None else min(left, _STOP_POLL)
                    self._cond.wait(left)
            finally:
                self._waiting -= 1
                self._cond.notify_all()

    def _notifier_threads(self):
        if self._closed:
            return []
        return [t for t in threading.enumerate() if t.is_alive() and _is_notifier_reader(t, self)]

    def _handoff(self, readers):
        """Waits until every Notifier reader of this bus has taken what is
        queued and is back waiting for more. Every change a reader makes
        notifies; the timeout only notices a reader that died."""
        with self._cond:
            while self._queue or self._waiting < len(readers):
                if self._closed:
                    return
                readers = [t for t in readers if t.is_alive()]
                if not readers:
                    return
                if (self._queue or self._waiting < len(readers)) and not self._cond.wait(_DEAD_READER):
                    self._handoff_timeouts += 1

    def shutdown(self) -> None:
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

    def fileno(self) -> int:
        raise NotImplementedError("the board's buses have no file descriptor; a Notifier reads them from a thread")

    @property
    def state(self) -> can.BusState:
        """The board's controller on this bus: ACTIVE (error-active),
        PASSIVE (error-passive) or ERROR (bus-off, python-can's name for
        it), from its error counters now."""
        if self._closed:
            raise can.CanOperationError("the bus is shut down")
        return _STATES[self._board._core.can_state(self._number)]

    def __repr__(self):
        return f"<BoardBus can{self._number}{' closed' if self._closed else ''}>"


__all__ = ["BoardBus", "BoardError"]
