/*
 * Turns the halfwords of one Thumb instruction into a ThumbCheck that says what to test when it
 * runs. thumb_check separates 16-bit from 32-bit encodings, matches opcode patterns and fills the
 * result through the small builders above it; an instruction with nothing to test yields the
 * default kNone. No register is read here, only register numbers are recorded.
 */
#include "thumb_checks.h"

namespace sim::emulated {

namespace {
constexpr uint8_t kSp = 13, kPc = 15;

ThumbCheck align(uint8_t rn, uint8_t mask, bool always) {
  ThumbCheck c;
  c.kind = ThumbCheck::kAlign;
  c.rn = rn;
  c.mask = mask;
  c.always = always;
  return c;
}
// Multi-word accesses move in steps of 4 from the base: the base's low bits
// decide. SP's are always zero and PC-relative ones are word aligned.
ThumbCheck word_base(uint8_t rn) { return rn == kSp || rn == kPc ? ThumbCheck{} : align(rn, 3, true); }

ThumbCheck single32(uint16_t hw1, uint16_t hw2) {
  const uint32_t size = (hw1 >> 5) & 3U;
  if (size == 0 || size == 3) return {};
  const uint8_t rn = hw1 & 0xFU;
  const uint8_t rt = static_cast<uint8_t>(hw2 >> 12);
  // A word load into PC has size 2, so it passes this test and is still checked.
  if ((hw1 & 0x10U) != 0 && rt == kPc && size == 1) return {};  // memory hints
  // Size 1 gives mask 1, size 2 gives mask 3.
  ThumbCheck c = align(rn, static_cast<uint8_t>((1U << size) - 1U), false);
  const int32_t imm12 = hw2 & 0xFFF;
  // Tested first: with PC as base, bit 7 is the offset's sign, while for other bases it selects
  // the imm12 form.
  if (rn == kPc) {
    c.offset = (hw1 & 0x80U) != 0 ? imm12 : -imm12;
  } else if ((hw1 & 0x80U) != 0) {
    c.offset = imm12;
  } else if ((hw2 & 0x800U) != 0) {
    const int32_t imm8 = hw2 & 0xFF;
    // Post-indexed forms access the unmodified base, so their offset stays 0. Low bits 0xD04 give
    // -4.
    if ((hw2 & 0x400U) != 0) c.offset = (hw2 & 0x200U) != 0 ? imm8 : -imm8;  // pre-indexed
  } else if ((hw2 & 0xFC0U) == 0) {
    c.rm = hw2 & 0xFU;
    c.shift = (hw2 >> 4) & 3U;
  } else {
    return {};
  }
  return c;
}
}  // namespace

ThumbCheck sp_write(uint8_t rm, ThumbCheck::SpOp op) {
  ThumbCheck c;
  c.kind = ThumbCheck::kSpWrite;
  c.always = true;
  c.rm = rm;
  c.sp_op = op;
  return c;
}

ThumbCheck thumb_check(uint16_t hw1, uint16_t hw2) {
  if (!thumb32(hw1)) {
    // The destination is split over bit 7 and bits 2:0, and 0x85 spells 13. For 0x468D, rm is 1.
    if ((hw1 & 0xFF87U) == 0x4685U) return sp_write((hw1 >> 3) & 0xFU, ThumbCheck::kMov);
    if ((hw1 & 0xFF87U) == 0x4485U) return sp_write((hw1 >> 3) & 0xFU, ThumbCheck::kAdd);
    if ((hw1 & 0xF000U) == 0xC000U) return word_base((hw1 >> 8) & 7U);  // LDM, STM
    if ((hw1 & 0xF000U) == 0x5000U) {  // register offset
      static const uint8_t kMask[8] = {3, 1, 0, 0, 3, 1, 0, 1};
      const uint8_t m = kMask[(hw1 >> 9) & 7U];
      if (m == 0) return {};
      ThumbCheck c = align((hw1 >> 3) & 7U, m, false);
      c.rm = (hw1 >> 6) & 7U;
      return c;
    }
    // The scaled immediate cannot change the tested low bits, so it is left out.
    if ((hw1 & 0xF000U) == 0x6000U) return align((hw1 >> 3) & 7U, 3, false);  // LDR, STR imm5*4
    if ((hw1 & 0xF000U) == 0x8000U) return align((hw1 >> 3) & 7U, 1, false);  // LDRH, STRH imm5*2
    return {};
  }
  const uint8_t rn = hw1 & 0xFU;
  if ((hw1 & 0xFE40U) == 0xE840U && (hw1 & 0x120U) != 0) return word_base(rn);  // LDRD, STRD
  if ((hw1 & 0xFFE0U) == 0xE840U) return word_base(rn);                          // LDREX, STREX
  if ((hw1 & 0xFFE0U) == 0xE8C0U) {                                              // ...B, ...H
    const uint32_t op = (hw2 >> 4) & 0xFU;
    return op == 5 ? align(rn, 1, true) : ThumbCheck{};
  }
  if ((hw1 & 0xFFC0U) == 0xE880U || (hw1 & 0xFFC0U) == 0xE900U) return word_base(rn);  // LDM, STM
  // Bits 8 and 7 both clear would be a register transfer, not a memory access.
  if ((hw1 & 0xFE00U) == 0xEC00U && (hw2 & 0x0E00U) == 0x0A00U && (hw1 & 0x0180U) != 0) {
    return word_base(rn);  // VLDR, VSTR, VLDM, VSTM
  }
  if ((hw1 & 0xFE00U) == 0xF800U) return single32(hw1, hw2);
  if ((hw1 & 0xFFF0U) == 0xF380U && (hw2 & 0xFFFEU) == 0x8808U) {
    return sp_write(rn, hw2 == 0x8808U ? ThumbCheck::kMsrMsp : ThumbCheck::kMsrPsp);
  }
  if (((hw1 & 0xFFF0U) == 0xFB90U || (hw1 & 0xFFF0U) == 0xFBB0U) && (hw2 & 0xF0F0U) == 0xF0F0U) {
    ThumbCheck c;
    c.kind = ThumbCheck::kDivide;
    // The divisor is in the second halfword; hw1 holds the dividend.
    c.rn = hw2 & 0xFU;
    return c;
  }
  return {};
}

}  // namespace sim::emulated
