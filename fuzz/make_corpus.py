#!/usr/bin/env python3
"""Writes the seed inputs of fuzz/corpus/: charging sessions, the AC mains
count against the emergency stop, bus-off and no acknowledgement, the gate
and the filter's other identifiers, monitor blocks among noise, misaligned
and at wrong baud rates, temperatures on every side of the fan band, refused
operations, and scenarios using every statement. Each board input starts
with the state it starts from. The committed corpus is these and what
campaigns found beyond them, cut down to what adds coverage to these
(scripts/fuzz.sh --minimise)."""
import os
import struct
import sys

# Into fuzz/corpus, or the directory given.
HERE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')


def write(target, name, data):
    os.makedirs(os.path.join(HERE, target), exist_ok=True)
    mode = 'w' if isinstance(data, str) else 'wb'
    with open(os.path.join(HERE, target, name), mode) as f:
        f.write(data)


# --- fuzz_can: op byte, delay in 20 us steps, operation bytes ------------------
def can_rec(op, gap_us, payload=b''):
    return bytes([op]) + struct.pack('<H', min(gap_us // 20, 0xFFFF)) + payload


def cmd(b, gap=5000, bus=2):
    return can_rec(0x10 | (0x08 if bus == 2 else 0), gap, bytes([0x81]) + bytes(b))


def line(state, gap):  # state 0 ok, 1 no-ack, 2 short, on CAN2
    return can_rec(0x04 | 0x08 | (state << 4), gap)


CHARGE = [35, 0xA5, 0xA5, 55, 0x5A, 0xA5, 0, 0xA5]
STOP = [35, 0, 0x5A, 55, 0x5A, 0x5A, 0, 0x5A]
RESTART = [35, 0xA5, 0xA5, 55, 0x5A, 0xA5, 0xA5, 0xA5]
AC_ON = [0, 0xA5, 0, 0, 0, 0, 0, 0]

# States the harness starts from (board_harness.h), by the first byte.
FIRST_PAUSE, LATE_PAUSE, GATE_CLOSING, GATE_OPEN, CHARGING, ESTOP, AC_ONE_FROM_OPEN, AC_OPENED, \
    NEARLY_SILENT, SILENT, CONVERTER_STOPPED, CAN2_NEARLY_OFF_BUS, CAN2_RESTART_DUE = range(13)

write('can', 'charge_stop_restart', bytes([GATE_OPEN]) + cmd(CHARGE, 50000) + cmd(STOP, 50000) +
      cmd(CHARGE, 50000) + cmd(RESTART, 200000))
s = bytes([AC_OPENED]) + b''.join(cmd(AC_ON, 20000) for _ in range(7))
s += can_rec(0x05, 100000)  # emergency stop pressed
s += b''.join(cmd([0, 0xA5, 0xA5, 0, 0, 0, 0, 0], 20000) for _ in range(7))
s += can_rec(0x15, 200000)  # released
s += cmd(AC_ON, 20000) + cmd([0, 0x5A, 0, 0, 0, 0, 0, 0], 20000)
write('can', 'ac_count_estop', s)
write('can', 'ac_last_order', bytes([AC_ONE_FROM_OPEN]) + cmd([0, 0x5A, 0, 0, 0, 0, 0, 0], 20000) + cmd(AC_ON, 20000))
s = bytes([LATE_PAUSE]) + can_rec(0x05, 700000) + can_rec(0x15, 100000)  # pressed over the start-up check
write('can', 'estop_over_startup_check', s)
s = bytes([ESTOP]) + b''.join(cmd(AC_ON, 20000) for _ in range(7)) + can_rec(0x15, 200000)
s += b''.join(cmd(AC_ON, 20000) for _ in range(7))
write('can', 'estop_latched_orders', s)
s = bytes([CHARGING]) + line(2, 300000) + line(0, 100000) + b''.join(cmd(STOP, 100000) for _ in range(5))
write('can', 'busoff_then_stop', s)
s = bytes([CHARGING]) + can_rec(0x25 | 0x40, 10000) + cmd(STOP, 100000) + cmd(CHARGE, 300000)
s += can_rec(0x35, 300000) + b''.join(cmd(CHARGE, 100000) for _ in range(2))
write('can', 'refused_sends_and_reset', s)
write('can', 'busoff_retry', bytes([CAN2_RESTART_DUE]) + line(0, 600000) +
      b''.join(cmd(STOP, 100000) for _ in range(3)))
write('can', 'busoff_recovery', bytes([CAN2_NEARLY_OFF_BUS]) + line(0, 700000) +
      b''.join(cmd(STOP, 150000) for _ in range(6)))
write('can', 'gun_faults', bytes([GATE_OPEN]) + b''.join(cmd([35, 0, 0xA5, 55, f, 0, 0, 0xA5], 60000)
                                                         for f in (0xA0, 0xB0, 0xFA, 0x5A, 0x11)))
write('can', 'noack', bytes([CHARGING]) + line(1, 300000) + cmd(STOP, 100000) + line(0, 200000) +
      cmd(CHARGE, 100000))
s = bytes([GATE_CLOSING]) + cmd(CHARGE, 200000)  # before the gate
for alias in range(8):
    s += can_rec(0x20 | 0x08, 3000, bytes([0x81, alias]) + bytes(CHARGE))
s += can_rec(0x00, 3000, bytes([0x03]) + struct.pack('<I', 0x123))  # standard remote frame on CAN1
s += can_rec(0x08, 3000, bytes([0x81]) + struct.pack('<I', 1) + bytes(CHARGE))  # beats everything on CAN2
s += can_rec(0x08 | 0x30, 3000, bytes([0x81, 1]) + bytes(8))  # someone else's status frame
s += can_rec(0x10 | 0x08, 3000, bytes([0x83]))  # remote frame with the command identifier
s += can_rec(0x10 | 0x08, 3000, bytes([0x31, 0xA5, 0xA5, 0xA5]))  # three-byte command
s += can_rec(0x07 | 0x08 | 0xF0, 60000)  # a burst of it
s += b''.join(cmd(CHARGE if i % 2 == 0 else STOP, 100000) for i in range(4))
write('can', 'gate_aliases_bursts', s)
s = bytes([CHARGING])
s += b''.join(can_rec(0x06 | ((i % 8) << 4) | ((i % 2) << 7), 20000) for i in range(40))
write('can', 'inputs', s + cmd(STOP, 50000))


# --- fuzz_serial: op byte, delay in 50 us steps, operation bytes ---------------
def ser(op, gap_us, payload=b''):
    return bytes([op]) + struct.pack('<H', min(gap_us // 50, 0xFFFF)) + payload


def blk(b, rep=1, gap=500000):
    return ser(0x01 | ((rep - 1) << 2), gap, bytes(b))


write('serial', 'blocks', bytes([GATE_OPEN]) + b''.join(blk([0x11, 0x22, 0x33, 0x44, 0x00], 1, 80000)
                                                        for _ in range(10)) + blk([1, 2, 3, 4, 0xFF]))
write('serial', 'before_reception', bytes([FIRST_PAUSE]) + b''.join(blk([5, 6, 7, 8, 0], 1, 100000) for _ in range(8)))
write('serial', 'noise_between', bytes([GATE_OPEN]) + b''.join(
    blk([0x11, 0x22, 0x33, 0x44, 0x00], 1, 100000) + ser(0x02, 2000, b'\xA5') + ser(0x06, 2000, b'\x5A') +
    ser(0x00 | (2 << 2), 100000, b'\xA5\x5A\x08') for _ in range(5)))
write('serial', 'misaligned_silence', bytes([NEARLY_SILENT]) + blk([9, 9, 9, 9, 0], 1, 100000) +
      ser(0x00 | (4 << 2), 300000, bytes([0x11, 0xA5, 0x5A, 0x08, 1])) + blk([7, 7, 7, 7, 0], 3, 300000) +
      ser(0x00, 100000, b'\x00') * 2 + blk([5, 5, 5, 5, 0]))
write('serial', 'silent_then_blocks', bytes([SILENT]) + b''.join(blk([3, 1, 4, 1, 0], 1, 150000) for _ in range(5)))
# Out of step, a candidate block not followed by the next one's identifier.
write('serial', 'candidate_without_next', bytes([GATE_OPEN]) +
      ser(0x00 | (11 << 2), 200000, bytes([0, 0, 0xA5, 0x5A, 0x08, 1, 2, 3, 4, 5, 6, 7])))
write('serial', 'baud', bytes([GATE_OPEN]) + ser(0x03 | (1 << 2), 1000) + blk([1, 1, 1, 1, 0], 4, 100000) +
      ser(0x03 | (3 << 2), 1000) + blk([2, 2, 2, 2, 0], 4, 100000) + ser(0x03, 1000) + blk([3, 3, 3, 3, 0], 4, 100000))
write('serial', 'error_storm', bytes([GATE_OPEN]) + b''.join(ser(0x02 | ((i % 2) << 2), 1000, b'\xA5')
                                                             for i in range(200)) + blk([4, 3, 2, 1, 0], 8, 300000))


# --- fuzz_board: a source byte, then that source's record ----------------------
def ana(op, gap_us, payload=b''):
    return bytes([2, op]) + struct.pack('<H', min(gap_us // 50, 0xFFFF)) + payload


def code(inp, c, gap=1000):  # input 1..5, 12-bit code
    return ana(((inp - 1) << 2), gap, struct.pack('<H', c))


def refuse(which, count, gap=1000):  # kOps index in the harness
    return bytes([3, which | ((count - 1) << 3)]) + struct.pack('<H', min(gap // 50, 0xFFFF))


def bcmd(b, gap=5000):
    return bytes([0]) + cmd(b, gap)


def bblk(b, gap=100000):
    return bytes([1]) + blk(b, 1, gap)


FANS = [35, 0, 0, 55, 0, 0, 0, 0]  # fans 35..55, nothing switched
write('board', 'hot', bytes([GATE_OPEN]) + code(4, 4095) + bcmd(FANS, 300000) + bblk([1, 2, 3, 4, 0], 700000) +
      bcmd(FANS, 50000))
write('board', 'warm', bytes([GATE_OPEN]) + code(4, 1900) + bcmd([30, 0, 0, 60, 0, 0, 0, 0], 950000) +
      bcmd(FANS, 50000))
write('board', 'cold', bytes([GATE_OPEN]) + code(4, 0) + bcmd([120, 0, 0, 130, 0, 0, 0, 0], 950000) +
      bcmd(FANS, 50000))
write('board', 'ripple_noise', bytes([GATE_OPEN]) + ana(0x03 | (3 << 2) | (3 << 5), 1000, struct.pack('<4H', 0, 4095, 2000, 100)) +
      ana(0x02, 1000, bytes([40, 7])) + bcmd(FANS, 950000) + bcmd(FANS, 50000))
write('board', 'converter_refused', bytes([GATE_OPEN]) + refuse(1, 2) + refuse(2, 1) +
      b''.join(bcmd(FANS, 200000) for _ in range(5)))
write('board', 'converter_restart', bytes([CONVERTER_STOPPED]) + b''.join(bcmd(FANS, 150000) for _ in range(6)))
write('board', 'overrun', bytes([GATE_OPEN]) + bytes([3, 0x20]) + struct.pack('<H', 20) +
      b''.join(bcmd(FANS, 200000) for _ in range(4)))
write('board', 'recovery_init_refused', bytes([CAN2_NEARLY_OFF_BUS]) + refuse(5, 1, 800000) + bytes([0]) +
      line(0, 100000) + bcmd(STOP, 100000))
write('board', 'recovery_start_refused', bytes([CAN2_NEARLY_OFF_BUS]) + refuse(6, 1, 800000) + bytes([0]) +
      line(0, 100000) + bcmd(STOP, 100000))
write('board', 'link_refusals', bytes([CHARGING]) + refuse(0, 2) + bcmd(STOP, 100000) + refuse(5, 1) + refuse(6, 1) +
      bytes([0]) + line(2, 200000) + bytes([0]) + line(0, 200000) + bcmd(CHARGE, 100000) + refuse(7, 4) +
      bcmd(STOP, 100000))
write('board', 'monitor_refusals', bytes([GATE_OPEN]) + refuse(3, 2) + refuse(4, 2) +
      bytes([1]) + ser(0x02, 1000, b'\xA5') + b''.join(bblk([1, 1, 2, 2, 0], 150000) for _ in range(5)))
write('board', 'everything', bytes([ESTOP]) + bcmd(CHARGE, 20000) + bblk([8, 8, 8, 8, 0], 20000) + code(1, 3000, 20000) +
      bytes([0]) + can_rec(0x15, 100000) + bytes([0]) + can_rec(0x06 | (1 << 4) | 0x80, 100000) + bcmd(AC_ON, 20000) +
      bytes([0]) + can_rec(0x35, 300000) + bcmd(CHARGE, 100000))


# --- fuzz_scenario: text ----------------------------------------------------------
write('scenario', 'example.scn', '''# A charging session on gun 1
every 500ms from 2s to 60s serial A55A081122334400
at 31s can2 0A105695#23A5A537005A0000        # fans 35..55, AC mains close order, gun 1 on
at 31.01s watch chrgsts.charging_G1
end 60s
''')
write('scenario', 'everything.scn', '''at 0s input USER_IN3 low
at 8us reset
at 1s input USER_IN3 high
at 1.5s analog temp4 1.25V
at 1.5s analog temp1 4095
at 2s can1 123#
at 2s can1 7FF#R
at 2.5s can1 1ABCDEF0#R8
at 3s can2 0A105695#0102030405060708
at 3s can2 line no-ack
at 4s can2 line short
at 5s can2 line ok
at 6s serial A55A08
at 6s serial-error framing
at 6s serial-error noise
at 7s fail HAL_CAN_AddTxMessage 3
at 7s fail HAL_CAN_Init
every 250ms from 10s to 11s watch tempsen[0] startCAN
every 1s from 12s watch SWstatus
at 30.0394s reset
end 40s
''')
write('scenario', 'errors.scn', '''at 2s input USER_IN0 high
at 1s reset
at 3 s reset
end 1s
''')


# --- fuzz_candump: log text -------------------------------------------------------
write('candump', 'both-buses.log', '''(6.004312) can2 0A100102#1122E8033344E803
(31.001080) can2 0A105695#23A5A537005A0000
(31.002216) can2 0A100100#0023212120200000
(32.500000) can1 123#0102
(33.000000) can1 7FF#R
(33.100000) can1 1ABCDEF0#R8
''')
write('candump', 'epoch.log', '''(1700000000.000000) vcan0 0A105695#23A5A537005A0000
(1700000000.500000) vcan0 0A105695#00A55A3700000000

(1700000001.250) vcan0 123#
(0001700000002.123456789) vcan0 1FFFFFFF#FFFFFFFFFFFFFFFF
''')
write('candump', 'out-of-range.log', '''(1.0) can2 123#01
(10000000000.999999999) can2 124#02
(10000000000.000000010) can2 126#04
(999999999999.0) can2 125#03
''')
write('candump', 'garbage.log', '''(1.5) can2 123#0
1.5 can2 123#01
(1.5 can2 123#01
(2.) can2 12#01
(2.5) can2 123#010203040506070809
(3.0) can2 123#01 extra
''')
