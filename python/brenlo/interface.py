"""The board's buses as a python-can interface, "brenlo" (entry point
`can.interface`):

    bus = can.Bus(interface="brenlo", channel="can2", board=board)

or from a python-can configuration file ([default] interface = brenlo,
channel = can2): without `board=` the bus is on the board open in this
process. Virtual time moves as on board.bus(...).
"""

from typing import Any, Optional, Sequence

from . import _board
from . import board as _board_module
from ._errors import BoardError
from .board import Board
from .bus import BoardBus

_OPTIONS = "channel, board, receive_own_messages, can_filters, bitrate"


def _flag(value: Any, what: str) -> bool:
    # A configuration file gives its values as text.
    if isinstance(value, str):
        words = {"true": True, "1": True, "yes": True, "false": False, "0": False, "no": False}
        if value.strip().lower() in words:
            return words[value.strip().lower()]
        raise ValueError(f"{what} is true or false, not {value!r}")
    return bool(value)


def _the_open_board() -> Board:
    boards = [b for b in list(_board_module._boards) if not b.closed]
    if not boards:
        raise BoardError("no board is open for the brenlo interface: make a brenlo.Board first, or give board=")
    return boards[0]


class BrenloBus(BoardBus):
    """A python-can bus on the board's "can1" or "can2"."""

    def __init__(self, channel: Any = None, board: Optional[Board] = None, receive_own_messages: Any = False,
                 can_filters: Optional[Sequence[Any]] = None, bitrate: Optional[int] = None, **kwargs: Any) -> None:
        if kwargs:
            raise ValueError(f"the brenlo interface has no option {', '.join(map(repr, sorted(kwargs)))} "
                             f"(its options: {_OPTIONS})")
        if board is None:
            board = _the_open_board()
        elif not isinstance(board, Board):
            raise TypeError(f"board= takes a brenlo.Board, not {type(board).__name__}")
        if board.closed:
            raise BoardError("the board is closed")
        number = {"can1": 1, "can2": 2}.get(channel) if isinstance(channel, str) else None
        if number is None:
            raise ValueError(f"the board has buses can1 and can2, not {channel!r}")
        if bitrate is not None and int(bitrate) != _board.bitrate(number):
            raise ValueError(f"{channel} runs at {_board.bitrate(number)} bit/s, not {bitrate}")
        super().__init__(board, number, receive_own_messages=_flag(receive_own_messages, "receive_own_messages"),
                         can_filters=can_filters)


__all__ = ["BrenloBus"]
