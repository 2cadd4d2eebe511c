// The few Thumb instructions whose faults Unicorn does not raise: accesses
// that must be aligned (LDRD/STRD, LDM/STM, LDREX/STREX, VLDR/VSTR,
// VLDM/VSTM whatever CCR says; every LDR/STR/LDRH/STRH under
// CCR.UNALIGN_TRP) and divides by zero under CCR.DIV_0_TRP; and the writes
// of SP from a register, whose two low bits the core holds at zero (MOV SP,
// ADD SP with a register, MSR MSP/PSP: the forms code writes SP with).
// Decoded from the instruction's halfwords; registers read when it runs.
// Unicorn runs no code hook for an instruction its IT block skips, so the
// checks need not know the condition.
#pragma once

#include <cstdint>

namespace sim::emulated {

struct ThumbCheck {
  enum Kind : uint8_t { kNone, kAlign, kDivide, kSpWrite };
  enum SpOp : uint8_t { kMov, kAdd, kMsrMsp, kMsrPsp };
  Kind kind = kNone;
  bool always = false;  // faults whatever CCR says
  uint8_t rn = 0;       // base register (kAlign), divisor (kDivide)
  uint8_t rm = 0xFF;    // index register, shifted left by `shift`; 0xFF: none
  uint8_t shift = 0;
  uint8_t mask = 0;     // address bits that must be zero
  int32_t offset = 0;   // added to the base (15: the word-aligned PC + 4)
  SpOp sp_op = kMov;    // kSpWrite: how SP is written from `rm`
};

inline bool thumb32(uint16_t hw1) { return (hw1 & 0xF800U) >= 0xE800U; }
ThumbCheck thumb_check(uint16_t hw1, uint16_t hw2);
// The register a 16-bit instruction sets to a word-aligned value whatever
// the registers hold (ADR; ADD Rd, SP, #imm: SP is word-aligned), or 0xFF.
inline uint8_t sets_aligned(uint16_t hw) {
  return (hw & 0xF000U) == 0xA000U ? static_cast<uint8_t>((hw >> 8) & 7U) : 0xFFU;
}

}  // namespace sim::emulated
