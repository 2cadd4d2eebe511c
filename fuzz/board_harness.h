// A fresh board per input, the invariant checker watching it, and a reader of
// the fuzzer's bytes. The converter is held off (its first start is refused,
// which the firmware does not test): its conversions cost the simulation
// about 80 times what the rest of the board does, and nothing a fuzzer drives
// here depends on temperatures. The soak and the tests run it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/kernel.h"
#include "core/ops.h"
#include "invariants.h"

namespace brenlo_fuzz {

class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }

 private:
  const uint8_t *p_;
  size_t n_;
};

inline sim::Time us(int64_t v) { return v * (sim::kUnitsPerSecond / 1000000); }
inline sim::Time ms(int64_t v) { return v * (sim::kUnitsPerSecond / 1000); }

class Board {
 public:
  Board() {
    sim::clear_faults();
    sim::fail_next("HAL_ADC_Start_DMA", 1);
    sim::kernel().add_observer(&check);
    sim::kernel().power_on();
  }
  ~Board() {
    sim::kernel().remove_observer(&check);
    sim::clear_faults();
  }
  // Runs on, the invariants polled every 10 ms.
  void run_to(sim::Time t) {
    sim::Kernel &k = sim::kernel();
    while (k.now() < t) {
      const sim::Time step = k.now() + ms(10) < t ? k.now() + ms(10) : t;
      k.run_until(step);
      check.poll();
    }
  }
  void run_for(sim::Time d) { run_to(sim::kernel().now() + d); }
  // Judges what is left; a broken invariant is a finding.
  void finish() {
    check.finish();
    if (check.ok()) return;
    for (const std::string &v : check.violations()) std::fprintf(stderr, "invariant violated: %s\n", v.c_str());
    std::fprintf(stderr, "%s\n", check.summary().c_str());
    std::abort();
  }
  brenlo_test::InvariantChecker check;
};

}  // namespace brenlo_fuzz
