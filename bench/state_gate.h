// The state gate: the firmware's whole data and the models' registers hashed
// at every millisecond of virtual time, so that a change meant to be
// invisible (a faster path through the simulator) can be shown to leave the
// board in the same state at every instant, not only to print the same
// trace. Native CPU only: it reads the firmware's sections in this process
// and the models between a save and a restore of the board.
//
// The firmware's data is hashed variable by variable, by name, from this
// program's own symbol table, so that two builds compare whatever the
// linker's layout; a word that points into this program (a handle's link to
// another, a callback) is hashed as the symbol and offset it points at, not
// as a host address, which differs from one build and one run to the next.
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "busy_board.h"
#include "core/bus.h"
#include "core/firmware_sections.h"
#include "core/kernel.h"
#include "core/snapshot.h"
#include "stm32f407.h"
#include "world/world.h"

namespace state_gate {

// FNV-1a, 64 bits.
constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001B3ULL;
inline uint64_t fnv1a(uint64_t h, const void *data, size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}
inline uint64_t fnv1a(uint64_t h, uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  return fnv1a(h, b, sizeof b);
}
inline uint64_t fnv1a(uint64_t h, const std::string &s) { return fnv1a(h, s.data(), s.size()); }

struct Symbol {
  uintptr_t addr = 0;
  size_t size = 0;
  std::string name;
  uint64_t name_hash = 0;
};

// The firmware's sections hold the address sanitizer's red zones: read byte
// by byte where it does not look.
#ifdef SIM_ASAN
__attribute__((no_sanitize("address"))) inline void copy_raw(unsigned char *dst, const unsigned char *src, size_t n) {
  volatile const unsigned char *s = src;
  for (size_t i = 0; i < n; ++i) dst[i] = s[i];
}
#else
inline void copy_raw(unsigned char *dst, const unsigned char *src, size_t n) { std::memcpy(dst, src, n); }
#endif

namespace detail {
inline int first_object(struct dl_phdr_info *info, size_t, void *bias) {
  *static_cast<uintptr_t *>(bias) = static_cast<uintptr_t>(info->dlpi_addr);
  return 1;  // the program itself comes first
}

// Every function and data object of this program, at its run-time address.
inline std::vector<Symbol> program_symbols() {
  const int fd = open("/proc/self/exe", O_RDONLY);
  if (fd < 0) throw std::runtime_error("state gate: cannot open /proc/self/exe");
  struct stat st {};
  fstat(fd, &st);
  void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) throw std::runtime_error("state gate: cannot map /proc/self/exe");
  const auto *base = static_cast<const unsigned char *>(map);
  const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
  const auto *sh = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
  uintptr_t bias = 0;
  dl_iterate_phdr(&first_object, &bias);
  std::vector<Symbol> out;
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB) continue;
    const auto *syms = reinterpret_cast<const Elf64_Sym *>(base + sh[i].sh_offset);
    const char *names = reinterpret_cast<const char *>(base + sh[sh[i].sh_link].sh_offset);
    for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
      const Elf64_Sym &s = syms[k];
      const int type = ELF64_ST_TYPE(s.st_info);
      if ((type != STT_OBJECT && type != STT_FUNC) || s.st_shndx == SHN_UNDEF || s.st_value == 0) continue;
      Symbol sym;
      sym.addr = bias + s.st_value;
      sym.size = s.st_size;
      sym.name = names + s.st_name;
      sym.name_hash = fnv1a(kFnvBasis, sym.name);
      out.push_back(std::move(sym));
    }
  }
  munmap(map, static_cast<size_t>(st.st_size));
  if (out.empty()) throw std::runtime_error("state gate: this program has no symbol table");
  std::sort(out.begin(), out.end(), [](const Symbol &a, const Symbol &b) {
    return a.addr != b.addr ? a.addr < b.addr : a.name < b.name;
  });
  return out;
}
}  // namespace detail

// The firmware's variables: everything in its initialised and zeroed data.
class FirmwareData {
 public:
  FirmwareData(const FirmwareData &) = delete;
  FirmwareData &operator=(const FirmwareData &) = delete;
  FirmwareData() : symbols_(detail::program_symbols()) {
    for (const Symbol &s : symbols_) {
      if (s.size == 0 || !in_sections(s.addr)) continue;
      vars_.push_back(&s);
    }
    // By name: the linker may lay the same variables out otherwise.
    std::sort(vars_.begin(), vars_.end(), [](const Symbol *a, const Symbol *b) {
      return a->name != b->name ? a->name < b->name : a->addr < b->addr;
    });
    if (vars_.empty()) throw std::runtime_error("state gate: no firmware data in this program");
    for (const Symbol *v : vars_) largest_ = std::max(largest_, v->size);
    buf_.resize(largest_);
    lowest_ = symbols_.front().addr;
    highest_ = symbols_.back().addr + symbols_.back().size;
  }

  uint64_t hash() const {
    uint64_t h = kFnvBasis;
    for (const Symbol *v : vars_) {
      h = fnv1a(h, v->name_hash);
      h = visit(*v, h, [](uint64_t acc, const Symbol *to, uint64_t value, size_t n) {
        if (to != nullptr) return fnv1a(fnv1a(acc, to->name_hash), value);
        if (n == 8) return fnv1a(acc, value);
        const auto byte = static_cast<unsigned char>(value);
        return fnv1a(acc, &byte, 1);
      });
    }
    return h;
  }

  // One line a variable: its name and its bytes in hex, a pointer as the
  // symbol and offset it points at.
  void dump(FILE *out) const {
    for (const Symbol *v : vars_) {
      std::string line = v->name + " ";
      visit(*v, 0, [&line](uint64_t, const Symbol *to, uint64_t value, size_t n) {
        char b[32];
        if (to != nullptr) {
          line += "[&" + to->name + "+" + std::to_string(value) + "]";
        } else if (n == 8) {
          for (int i = 0; i < 8; ++i) {
            std::snprintf(b, sizeof b, "%02X", static_cast<unsigned>((value >> (8 * i)) & 0xFFU));
            line += b;
          }
        } else {
          std::snprintf(b, sizeof b, "%02X", static_cast<unsigned>(value));
          line += b;
        }
        return uint64_t{0};
      });
      std::fprintf(out, "%s\n", line.c_str());
    }
  }

  // Where a variable lives, for a test that changes one.
  uintptr_t address_of(const std::string &name) const {
    for (const Symbol *v : vars_) {
      if (v->name == name) return v->addr;
    }
    throw std::runtime_error("state gate: no firmware variable " + name);
  }
  size_t variables() const { return vars_.size(); }

 private:
  static bool in(uintptr_t a, const unsigned char *start, const unsigned char *stop) {
    return start != nullptr && a >= reinterpret_cast<uintptr_t>(start) && a < reinterpret_cast<uintptr_t>(stop);
  }
  static bool in_sections(uintptr_t a) {
    return in(a, __start_fw_data, __stop_fw_data) || in(a, __start_fw_bss, __stop_fw_bss);
  }

  const Symbol *pointee(uint64_t value) const {
    if (value < lowest_ || value >= highest_) return nullptr;
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), value,
                               [](uint64_t a, const Symbol &s) { return a < s.addr; });
    if (it == symbols_.begin()) return nullptr;
    --it;
    return value < it->addr + std::max<size_t>(it->size, 1) ? &*it : nullptr;
  }

  // Feeds the variable's bytes to `f(acc, pointee, value, width)`: whole
  // aligned words (a pointer among them with the symbol it points into and
  // its offset there), single bytes elsewhere.
  template <class F>
  uint64_t visit(const Symbol &v, uint64_t acc, F &&f) const {
    copy_raw(buf_.data(), reinterpret_cast<const unsigned char *>(v.addr), v.size);
    size_t i = 0;
    while (i < v.size) {
      if (((v.addr + i) & 7U) == 0U && i + 8 <= v.size) {
        uint64_t w;
        std::memcpy(&w, buf_.data() + i, sizeof w);
        const Symbol *to = pointee(w);
        acc = to != nullptr ? f(acc, to, w - to->addr, 8) : f(acc, nullptr, w, 8);
        i += 8;
      } else {
        acc = f(acc, nullptr, buf_[i], 1);
        ++i;
      }
    }
    return acc;
  }

  std::vector<Symbol> symbols_;
  std::vector<const Symbol *> vars_;
  size_t largest_ = 0;
  uintptr_t lowest_ = 0, highest_ = 0;
  mutable std::vector<unsigned char> buf_;
};

// The models' registers as the firmware would read them: every register of
// every block the board has, word by word. Some reads have side effects on
// the chip (a data register's flag, SysTick's COUNTFLAG, the calendar's
// shadow lock), and some models bring their state up to date when read: the
// board is saved before the reads and put back after, so that hashing
// changes nothing the board goes on to do.
struct Block {
  const char *name;
  uint32_t base;
  uint32_t words;
};
constexpr uint32_t gpio_base(int port) { return static_cast<uint32_t>(BHAL_GPIOA_BASE + port * BHAL_GPIO_STRIDE); }
constexpr Block kBlocks[] = {
    {"RCC", BHAL_RCC_BASE, 0x88 / 4},
    {"FLASH", BHAL_FLASH_R_BASE, 6},
    {"PWR", BHAL_PWR_BASE, 2},
    {"GPIOA", gpio_base(0), 10},
    {"GPIOB", gpio_base(1), 10},
    {"GPIOC", gpio_base(2), 10},
    {"GPIOD", gpio_base(3), 10},
    {"GPIOE", gpio_base(4), 10},
    {"GPIOH", gpio_base(7), 10},
    {"TIM2", BHAL_TIM2_BASE, 0x54 / 4},
    {"TIM3", BHAL_TIM3_BASE, 0x54 / 4},
    {"TIM4", BHAL_TIM4_BASE, 0x54 / 4},
    {"TIM5", BHAL_TIM5_BASE, 0x54 / 4},
    {"RTC", BHAL_RTC_BASE, 0xA0 / 4},
    {"IWDG", BHAL_IWDG_BASE, 4},
    {"CAN1", BHAL_CAN1_BASE, 8},
    {"CAN1 mailboxes", BHAL_CAN1_BASE + 0x180, 20},
    {"CAN filters", BHAL_CAN1_BASE + 0x200, 0x120 / 4},
    {"CAN2", BHAL_CAN2_BASE, 8},
    {"CAN2 mailboxes", BHAL_CAN2_BASE + 0x180, 20},
    {"USART1", BHAL_USART1_BASE, 7},
    {"ADC2", BHAL_ADC2_BASE, 0x50 / 4},
    {"ADC common", BHAL_ADC_COMMON_BASE, 3},
    {"DMA2", BHAL_DMA2_BASE, 4 + 8 * 6},
    {"SysTick", BHAL_SYSTICK_BASE, 4},
    {"NVIC ISER", BHAL_NVIC_BASE, 3},
    {"NVIC ISPR", BHAL_NVIC_BASE + 0x100, 3},
    {"NVIC IABR", BHAL_NVIC_BASE + 0x200, 3},
    {"NVIC IPR", BHAL_NVIC_BASE + 0x300, 21},
    {"SCB", BHAL_SCB_BASE, 0x40 / 4},
};
// A word no block answers (a bus error) hashes as this.
constexpr uint64_t kNoRegister = 0xB0B0B0B0B0B0B0B0ULL;

class Registers {
 public:
  uint64_t hash() {
    uint64_t h = kFnvBasis;
    read_all([&h](const Block &, uint32_t, bool ok, uint32_t v) { h = fnv1a(h, ok ? v : kNoRegister); });
    return h;
  }
  void dump(FILE *out) {
    read_all([out](const Block &b, uint32_t i, bool ok, uint32_t v) {
      if (ok) {
        std::fprintf(out, "%s+%02X %08" PRIX32 "\n", b.name, 4U * i, v);
      } else {
        std::fprintf(out, "%s+%02X none\n", b.name, 4U * i);
      }
    });
  }

 private:
  template <class F>
  void read_all(F &&f) {
    sim::save_board(before_);
    for (const Block &b : kBlocks) {
      for (uint32_t i = 0; i < b.words; ++i) {
        uint32_t v = 0;
        const bool ok = sim::bus_read(b.base + 4U * i, 4, &v);
        f(b, i, ok, v);
      }
    }
    sim::restore_board(before_);
  }
  sim::Snapshot before_;
};

// The gate's board: the busy board of bench_board from power-on, with two
// field inputs toggling at their own pace and off the millisecond (the
// emergency stop among them, so that AC mains opens and closes), run one
// millisecond at a time. What the world does depends on the virtual time
// alone, so that a run restored from a snapshot meets the same world.
class Board {
 public:
  void power_on() {
    sim::clear_faults();
    sim::kernel().power_on();
  }
  // The millisecond just completed.
  int64_t ms() const { return sim::kernel().now() / sim::ms(1); }

  // Runs the next millisecond.
  void step() {
    const sim::Time t = sim::kernel().now();
    const int64_t m = t / sim::ms(1);
    if (t == busy_board::kInsidePause) busy_board::set_inputs();
    if (t >= busy_board::kBusy && (t - busy_board::kBusy) % busy_board::kStep == 0) {
      busy_board::world_step(static_cast<uint64_t>((t - busy_board::kBusy) / busy_board::kStep));
    }
    if (m >= 2000 && (m % 730 == 0 || m % 1900 == 0)) {
      sim::kernel().run_until(t + sim::us(290));
      const char *label = m % 730 == 0 ? "USER_IN2" : "USER_IN3";
      sim::world().set_input(label, sim::world().input(label) == 0);
    }
    sim::kernel().run_until(t + sim::ms(1));
  }

  // Runs until `until` without hashing, one millisecond at a time all the
  // same, so that the board meets the world as a hashed run does.
  void run_until(sim::Time until) {
    while (sim::kernel().now() < until) step();
  }
};

}  // namespace state_gate
