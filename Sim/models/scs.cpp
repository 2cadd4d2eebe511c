// The Cortex-M4's system control space (0xE000E000): SysTick, the NVIC's
// registers and the system control block, over the kernel's interrupt
// controller and the SysTick model.
//
// Only what the core has: four implemented priority bits (the top of each
// priority byte), 82 device interrupts, a reset request through AIRCR with
// its key. Fault status registers hold what a CPU writes into them.
#include "scs.h"

#include <cstddef>

#include "core/bus.h"
#include "core/kernel.h"
#include "core/snapshot.h"
#include "fields/nvic.h"
#include "fields/scb.h"
#include "stm32f407.h"
#include "systick.h"

namespace sim {

namespace {
// The bus hands this model offsets from BHAL_SCS_BASE, so block addresses are turned into offsets
// once, here. SysTick at 0xE000E010 becomes 0x10.
constexpr uint32_t kSysTick = BHAL_SYSTICK_BASE - BHAL_SCS_BASE;
constexpr uint32_t kNvic = BHAL_NVIC_BASE - BHAL_SCS_BASE;
constexpr uint32_t kScb = BHAL_SCB_BASE - BHAL_SCS_BASE;
constexpr uint32_t kStir = 0xF00U;

constexpr uint32_t kCpuid = 0x410FC241U;  // Cortex-M4 r0p1
namespace scb = stm32f407::scb;
namespace ipr = stm32f407::nvic::ipr;
using stm32f407::mask_of;
// STKALIGN is set at reset and ORed back in at each CCR write, so it reads as one whatever the
// firmware writes.
constexpr uint32_t kCcrReset = scb::ccr::STKALIGN.mask();
constexpr uint32_t kCcrWritable = mask_of(scb::ccr::NONBASETHRDENA, scb::ccr::USERSETMPEND, scb::ccr::UNALIGN_TRP,
                                          scb::ccr::DIV_0_TRP, scb::ccr::BFHFNMIGN, scb::ccr::STKALIGN);
constexpr uint32_t kScrWritable = mask_of(scb::scr::SLEEPONEXIT, scb::scr::SLEEPDEEP, scb::scr::SEVONPEND);
constexpr uint32_t kShcsrWritable = mask_of(scb::shcsr::MEMFAULTENA, scb::shcsr::BUSFAULTENA, scb::shcsr::USGFAULTENA);
// Only CP10 and CP11 exist.
constexpr uint32_t kCpacrWritable = mask_of(scb::cpacr::CP10, scb::cpacr::CP11);

constexpr int kDeviceIrqs = BHAL_DEVICE_IRQ_COUNT;
// The MPU: 8 unified regions. Its registers hold what is written; its
// protection is not modelled (the emulated core refuses an enable).
constexpr uint32_t kMpuType = 0x00000800U;
// A power of two: one less, 7, is the mask that keeps the region number inside the two MPU arrays.
constexpr uint32_t kMpuRegions = 8;

// Decodes the accesses and keeps only the SCB and MPU registers itself. Interrupt enables, pending
// bits and priorities live in the kernel and the counter in SysTick. Their registers are worked
// out from there at each read, so no second copy can go stale.
class Scs final : public Peripheral {
 public:
  Scs() { bus_map(BHAL_SCS_BASE, BHAL_SCS_SIZE, this, kNoGate); }

  // Puts back what this object holds. Interrupt state in the kernel is not touched, and SysTick
  // has a reset hook of its own.
  void reset() {
    vtor_ = 0;
    prigroup_ = 0;  // with four implemented bits, 0 to 3 all mean no sub-priority
    ccr_ = kCcrReset;
    scr_ = 0;
    cpacr_ = 0;
    shcsr_ = cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
    mpu_ctrl_ = mpu_rnr_ = 0;
    for (uint32_t i = 0; i < kMpuRegions; ++i) mpu_rbar_[i] = mpu_rasr_[i] = 0;
  }

  // Priority bytes come first because they are put together byte by byte at any access size. Any
  // other register is fetched as its whole word and shifted down: a byte read at 0xD0E fetches
  // word 0xD0C and shifts by 16. A narrow read therefore has the side effects of a full one, such
  // as clearing COUNTFLAG in SysTick's CTRL.
  uint32_t read(uint32_t offset, unsigned size) override {
    if (offset >= kNvic + 0x300U && offset < kNvic + 0x300U + 240U) return read_ip(offset - kNvic - 0x300U, size);
    if (offset >= kScb + 0x18U && offset < kScb + 0x24U) return read_shp(offset - kScb - 0x18U, size);
    const uint32_t word = offset & ~3U;
    uint32_t v = read_word(word);
    if (size < 4U) v >>= 8U * (offset & 3U);
    return v;
  }

  void write(uint32_t offset, uint32_t value, unsigned size) override {
    if (offset >= kNvic + 0x300U && offset < kNvic + 0x300U + 240U) {
      write_ip(offset - kNvic - 0x300U, value, size);
      return;
    }
    if (offset >= kScb + 0x18U && offset < kScb + 0x24U) {
      write_shp(offset - kScb - 0x18U, value, size);
      return;
    }
    if (size != 4U) return;  // the other registers take whole words
    write_word(offset, value);
  }

  uint32_t cpacr() const { return cpacr_; }
  uint32_t vtor() const { return vtor_; }
  uint32_t ccr() const { return ccr_; }
  // Called for a fault the CPU took. Status bits add up until the firmware clears them, while an
  // address is replaced only when its valid bit comes along, so a fault without an address leaves
  // the earlier one readable.
  void set_fault_status(uint32_t cfsr, uint32_t hfsr, uint32_t mmfar, uint32_t bfar) {
    cfsr_ |= cfsr;
    hfsr_ |= hfsr;
    if (scb::cfsr::MMARVALID.set_in(cfsr)) mmfar_ = mmfar;
    if (scb::cfsr::BFARVALID.set_in(cfsr)) bfar_ = bfar;
  }

 private:
  // NVIC bitmaps: 32 lines a word; lines above the chip's 82 read as zero.
  template <class F>
  static uint32_t bitmap(uint32_t word, F bit) {
    uint32_t v = 0;
    for (uint32_t b = 0; b < 32U; ++b) {
      const int irqn = static_cast<int>(word * 32U + b);
      if (irqn < kDeviceIrqs && bit(irqn)) v |= 1U << b;
    }
    return v;
  }
  template <class F>
  static void each_set(uint32_t word, uint32_t value, F f) {
    // Zeros in the value do nothing, which is what lets firmware write a set or clear register
    // without reading it first. Bits beyond the last device line are dropped before they reach the
    // kernel.
    for (uint32_t b = 0; b < 32U; ++b) {
      const int irqn = static_cast<int>(word * 32U + b);
      if ((value & (1U << b)) != 0U && irqn < kDeviceIrqs) f(irqn);
    }
  }

  // PRIGROUP n leaves 7 - n bits for preemption, capped at the four that exist: 3 gives 4, 5 gives
  // 2 and 7 gives 0.
  static uint32_t preempt_bits_of(uint32_t prigroup) { return prigroup <= 3U ? 4U : 7U - prigroup; }

  uint32_t read_word(uint32_t o) {
    Kernel &k = kernel();
    SysTick &st = systick();
    if (o >= kNvic && o < kNvic + 0x300U) {
      const uint32_t rel = o - kNvic;
      const uint32_t group = rel / 0x80U, word = (rel % 0x80U) / 4U;
      if (word >= 8U) return 0;
      switch (group) {
        case 0:  // ISER
        case 1:  // ICER
          // A set register and its clear twin show the same state, so both cases share one answer.
          return bitmap(word, [&](int n) { return k.irq_enabled(n); });
        case 2:  // ISPR
        case 3:  // ICPR
          return bitmap(word, [&](int n) { return k.pending(n); });
        case 4:  // IABR
          return bitmap(word, [&](int n) { return k.active(n); });
        default: return 0;
      }
    }
    switch (o) {
      case kSysTick + 0x0U: return st.read_ctrl();
      case kSysTick + 0x4U: return st.load();
      case kSysTick + 0x8U: return st.read_val();
      case kSysTick + 0xCU: return 0;  // CALIB: no reference calibration
      case kScb + 0x00U: return kCpuid;
      case kScb + 0x04U: {
        // Zero or a negative number means that no exception is active, and the field then reads 0.
        const int v = k.active_vector();
        uint32_t icsr = v > 0 ? static_cast<uint32_t>(v) : 0U;
        if (k.pending(SysTick_IRQn)) icsr |= scb::icsr::PENDSTSET.mask();
        if (k.pending(PendSV_IRQn)) icsr |= scb::icsr::PENDSVSET.mask();
        return icsr;
      }
      case kScb + 0x08U: return vtor_;
      // The key field reads back as a different value from the one a write needs. Writing a read
      // value back unchanged is therefore ignored; the key has to be put in afresh.
      case kScb + 0x0CU: return scb::aircr::VECTKEY.of(scb::aircr::kVectkeyStat) | scb::aircr::PRIGROUP.of(prigroup_);
      case kScb + 0x10U: return scr_;
      case kScb + 0x14U: return ccr_;
      case kScb + 0x24U: return shcsr_;
      case kScb + 0x28U: return cfsr_;
      case kScb + 0x2CU: return hfsr_;
      case kScb + 0x34U: return mmfar_;
      case kScb + 0x38U: return bfar_;
      case kScb + 0x88U: return cpacr_;
      case kScb + 0x90U: return kMpuType;
      case kScb + 0x94U: return mpu_ctrl_;
      case kScb + 0x98U: return mpu_rnr_;
      default:
        // RBAR, RASR and their three aliases.
        if (o >= kScb + 0x9CU && o < kScb + 0xBCU) {
          // RBAR and RASR alternate word by word, so bit 2 of the distance tells them apart. 0xA4
          // - 0x9C = 8 has it clear and is an RBAR alias. The aliases all reach the region
          // selected in RNR, and RBAR reads with that number in its low bits.
          return ((o - kScb - 0x9CU) & 4U) == 0 ? mpu_rbar_[mpu_rnr_] | mpu_rnr_ : mpu_rasr_[mpu_rnr_];
        }
        return 0;
    }
  }

  void write_word(uint32_t o, uint32_t v) {
    Kernel &k = kernel();
    SysTick &st = systick();
    if (o >= kNvic && o < kNvic + 0x300U) {
      const uint32_t rel = o - kNvic;
      const uint32_t group = rel / 0x80U, word = (rel % 0x80U) / 4U;
      if (word >= 8U) return;
      switch (group) {
        case 0: each_set(word, v, [&](int n) { k.enable_irq(n, true); }); break;
        case 1: each_set(word, v, [&](int n) { k.enable_irq(n, false); }); break;
        case 2: each_set(word, v, [&](int n) { k.set_pending(n); }); break;
        case 3: each_set(word, v, [&](int n) { k.clear_pending(n); }); break;
        default: break;  // IABR is read-only
      }
      return;
    }
    switch (o) {
      case kSysTick + 0x0U: st.write_ctrl(v); break;
      case kSysTick + 0x4U: st.write_load(v); break;
      case kSysTick + 0x8U: st.write_val(); break;
      case kScb + 0x04U:
        // Set and clear are separate bits, and zeros leave the pending state alone. The NMI can be
        // set pending here but has no clear bit.
        if (scb::icsr::PENDSTSET.set_in(v)) k.set_pending(SysTick_IRQn);
        if (scb::icsr::PENDSTCLR.set_in(v)) k.clear_pending(SysTick_IRQn);
        if (scb::icsr::PENDSVSET.set_in(v)) k.set_pending(PendSV_IRQn);
        if (scb::icsr::PENDSVCLR.set_in(v)) k.clear_pending(PendSV_IRQn);
        if (scb::icsr::NMIPENDSET.set_in(v)) k.set_pending(NonMaskableInt_IRQn);
        break;
      case kScb + 0x08U: vtor_ = v & scb::vtor::TBLOFF.mask(); break;
      case kScb + 0x0CU:
        // Without its key the write is ignored.
        if (scb::aircr::VECTKEY.in(v) != scb::aircr::kVectkey) break;
        // Any write with the key replaces PRIGROUP, a reset request included. The kernel is given
        // the number of preemption bits, not the field itself.
        prigroup_ = scb::aircr::PRIGROUP.in(v);
        k.set_priority_grouping(preempt_bits_of(prigroup_));
        if (scb::aircr::SYSRESETREQ.set_in(v)) k.reset_from_firmware(ResetCause::Software);
        break;
      case kScb + 0x10U: scr_ = v & kScrWritable; break;
      case kScb + 0x14U: ccr_ = (v & kCcrWritable) | kCcrReset; break;
      case kScb + 0x24U: shcsr_ = v & kShcsrWritable; break;
      // The ones written drop out and the rest stays: 0x8200 with 0x0200 written leaves 0x8000.
      case kScb + 0x28U: cfsr_ &= ~v; break;  // write 1 to clear
      case kScb + 0x2CU: hfsr_ &= ~v; break;
      case kScb + 0x88U: cpacr_ = v & kCpacrWritable; break;
      case kScb + 0x94U: mpu_ctrl_ = v & 7U; break;
      case kScb + 0x98U: mpu_rnr_ = v & (kMpuRegions - 1U); break;
      case kStir:
        // Numbers from 82 up have no line behind them and are ignored.
        if (stm32f407::nvic::stir::INTID.in(v) < static_cast<uint32_t>(kDeviceIrqs)) {
          k.set_pending(static_cast<int>(stm32f407::nvic::stir::INTID.in(v)));
        }
        break;
      default:
        if (o >= kScb + 0x9CU && o < kScb + 0xBCU) {
          if (((o - kScb - 0x9CU) & 4U) != 0) {
            mpu_rasr_[mpu_rnr_] = v & 0x173FFF3FU;
          } else {
            // The region has to change before the store below, so that the base lands in the
            // region named. Writing 0x20000013 selects region 3 and stores 0x20000000 there; a
            // following RASR write then goes to region 3 too.
            if ((v & 0x10U) != 0U) mpu_rnr_ = v & (kMpuRegions - 1U);  // VALID: the region named
            mpu_rbar_[mpu_rnr_] = v & 0xFFFFFFE0U;
          }
        }
        break;
    }
  }

  // Priority bytes: only the top four bits are implemented.
  uint32_t read_ip(uint32_t first, unsigned size) const {
    // One byte per line, so the byte offset is the interrupt number. The kernel holds the priority
    // as 0 to 15 and the register shows it in the top half: 5 reads as 0x50. Lines beyond the last
    // read as zero.
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
      const int irqn = static_cast<int>(first + i);
      const uint32_t b = irqn < kDeviceIrqs ? kernel().raw_priority(irqn) << ipr::PRI.shift : 0U;
      v |= b << (8U * i);
    }
    return v;
  }
  void write_ip(uint32_t first, uint32_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i) {
      const int irqn = static_cast<int>(first + i);
      // The low four bits of the byte are lost: 0x5F is kept as 5 and reads back as 0x50.
      if (irqn < kDeviceIrqs) kernel().set_raw_priority(irqn, ipr::PRI.in(value >> (8U * i)));
    }
  }
  // SHPR1..3: exceptions 4 to 15; 4-6 (MemManage, BusFault, UsageFault),
  // 11 (SVCall), 14 (PendSV) and 15 (SysTick) have a priority.
  static bool configurable(uint32_t exception) {
    // Exception 12, the debug monitor, takes a priority as well. The others read as zero and
    // ignore writes.
    return exception == 4U || exception == 5U || exception == 6U || exception == 11U || exception == 12U ||
           exception == 14U || exception == 15U;
  }
  uint32_t read_shp(uint32_t first, unsigned size) const {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
      // Byte 0 belongs to exception 4. The kernel counts system exceptions as negative interrupt
      // numbers, exception less 16: byte 11 is exception 15, SysTick, number -1.
      const uint32_t exception = 4U + first + i;
      const uint32_t b =
          configurable(exception) ? kernel().raw_priority(static_cast<int>(exception) - 16) << ipr::PRI.shift : 0U;
      v |= b << (8U * i);
    }
    return v;
  }
  void write_shp(uint32_t first, uint32_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i) {
      const uint32_t exception = 4U + first + i;
      if (configurable(exception)) {
        kernel().set_raw_priority(static_cast<int>(exception) - 16, ipr::PRI.in(value >> (8U * i)));
      }
    }
  }

  uint32_t vtor_ = 0, prigroup_ = 0, ccr_ = kCcrReset, scr_ = 0, cpacr_ = 0;
  uint32_t shcsr_ = 0, cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0;
  uint32_t mpu_ctrl_ = 0, mpu_rnr_ = 0, mpu_rbar_[kMpuRegions] = {}, mpu_rasr_[kMpuRegions] = {};
};

// The constructor maps the space on the bus, so it has to run before the first access to it.
SIM_EARLY(4) Scs g_scs;
ResetHook scs_reset([] { g_scs.reset(); }, 5);
const SnapshotObject snap_scs(g_scs);
}  // namespace

uint32_t scs_cpacr() { return g_scs.cpacr(); }
uint32_t scs_vtor() { return g_scs.vtor(); }
uint32_t scs_ccr() { return g_scs.ccr(); }
void scs_record_fault(uint32_t cfsr, uint32_t hfsr, uint32_t mmfar, uint32_t bfar) {
  // Goes round the register path, because a bus write to CFSR or HFSR would clear these bits
  // instead of setting them.
  g_scs.set_fault_status(cfsr, hfsr, mmfar, bfar);
}

}  // namespace sim
