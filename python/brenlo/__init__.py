"""The brenlo I/O board, simulated in this process, in virtual time.

    import brenlo
    with brenlo.Board() as board:
        board.run_until(30.0)
        board.can2.send(can.Message(arbitration_id=0x0A105695, data=bytes.fromhex("23A5A537005A0000")))
        status = board.can2.recv(timeout=0.1)
        print(brenlo.decode(status))

Virtual time moves only inside the board's calls (run_for, run_until, and
recv on its buses); two runs of the same test see the same events at the
same virtual times.
"""

from ._errors import BoardError
from .board import Board, UNITS_PER_SECOND, run_scenario
from .bus import BoardBus
from .dbc import Decoded, decode, database, encode
from .events import Event, parse_line

__all__ = ["Board", "BoardBus", "BoardError", "Event", "UNITS_PER_SECOND", "Decoded", "database", "decode", "encode", "parse_line", "run_scenario"]
