// A test's own interrupt table: a copy of the one in use (or an empty one),
// with some handlers replaced by probes, given back when the test is done.
// Entries set while it is installed take effect at once.
#pragma once

#include <array>

#include "core/kernel.h"

namespace brenlo_test {

class VectorTable {
 public:
  using Handler = sim::Kernel::Handler;

  // `empty`: no handler at all, not even the default one.
  void take_over(bool empty = false) {
    sim::Kernel &k = sim::kernel();
    saved_ = k.vector_table();
    saved_default_ = k.default_handler();
    if (empty || saved_ == nullptr) {
      table_.fill(nullptr);
    } else {
      table_ = *saved_;
    }
    k.set_vector_table(&table_, empty ? nullptr : saved_default_);
  }
  void set(int irqn, Handler h) { table_[static_cast<size_t>(sim::vector_of(irqn))] = h; }
  void give_back() { sim::kernel().set_vector_table(saved_, saved_default_); }

 private:
  std::array<Handler, sim::kVectorCount> table_{};
  const std::array<Handler, sim::kVectorCount> *saved_ = nullptr;
  Handler saved_default_ = nullptr;
};

}  // namespace brenlo_test
