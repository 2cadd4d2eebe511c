// The image in flash, its symbols, and the hooks on the board layer's
// operations that `fail OP` and the call log use.
#include "cpu.h"

#include "core/ops.h"
#include "ops_table.h"

namespace sim::emulated {

bool hold_condition(int op, bool on) {
  const HoldFn hold = hold_for(op_name(op));
  if (hold == nullptr) return false;
  hold(on);
  return true;
}

void Cpu::on_op(uc_engine *, uint64_t, uint32_t, void *user) {
  auto *h = static_cast<OpHook *>(user);
  Cpu *c = h->cpu;
  c->pending_changed = true;
  if (g_record_calls) log_call(h->op);
  if (!g_faults_armed || !fault_take(h->op)) return;
  const uint32_t lr = c->reg(UC_ARM_REG_LR);
  if (c->fail_switch != nullptr && c->fail_switch(h->op, true)) {
    c->failing.push_back({lr, h->op});
    c->set_reg(UC_ARM_REG_LR, kTrampoline | 1U);
    return;
  }
  // No hardware condition: the call fails without doing anything.
  c->set_reg(UC_ARM_REG_R0, 1U);
  c->set_reg(UC_ARM_REG_PC, lr | 1U);
}

void Cpu::on_trampoline(uc_engine *, uint64_t, uint32_t, void *user) {
  auto *c = static_cast<Cpu *>(user);
  c->pending_changed = true;
  if (c->failing.empty()) return;
  const OpCall call = c->failing.back();
  c->failing.pop_back();
  if (c->fail_switch != nullptr) (void)c->fail_switch(call.op, false);
  c->set_reg(UC_ARM_REG_PC, call.ret | 1U);
}

void Cpu::on_error_handler(uc_engine *, uint64_t, uint32_t, void *user) {
  static_cast<Cpu *>(user)->pending_changed = true;
  Kernel &k = kernel();
  const Time t = k.now();
  k.notify([&](Observer &o) { o.on_error_handler(t); });
}

void Cpu::hook_image_symbols() {
  if (error_hook != 0) uc_hook_del(uc, error_hook);
  error_hook = 0;
  auto it = image.symbols.find("Error_Handler");
  if (it != image.symbols.end()) {
    const uint64_t a = it->second & ~1U;
    uc_hook_add(uc, &error_hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::on_error_handler), this, a, a);
  }
  for (auto &h : op_hooks) uc_hook_del(uc, h->hook);
  op_hooks.clear();
  for (const auto &[addr, name] : image.functions) {
    const int op = find_op(name);
    if (op < 0) continue;
    auto h = std::make_unique<OpHook>(OpHook{this, op, 0});
    uc_hook_add(uc, &h->hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::on_op), h.get(), addr, addr);
    op_hooks.push_back(std::move(h));
  }
  if (trampoline_hook == 0) {
    uc_hook_add(uc, &trampoline_hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Cpu::on_trampoline), this,
                kTrampoline, kTrampoline);
  }
  auto d = image.symbols.find("Default_Handler");
  default_handler = d == image.symbols.end() ? 0 : (d->second & ~1U);
}

std::string fail_refusal(const std::string &op) {
  const Cpu &c = cpu();
  const int id = find_op(op);
  for (const auto &h : c.op_hooks) {
    if (h->op == id) return "";
  }
  // A clone takes other arguments or returns elsewhere: catching its entry
  // would not fail the call the firmware made.
  std::string clones;
  for (const auto &[addr, name] : c.image.functions) {
    if (name.size() > op.size() && name.compare(0, op.size(), op) == 0 && name[op.size()] == '.') {
      clones += (clones.empty() ? "" : ", ") + name;
    }
  }
  std::string why = "cannot fail " + op + " on the image: it has no function of its own there (";
  why += clones.empty() ? "inlined by the image's build" : "only a clone, " + clones;
  return why + "), so no call of it can be caught";
}

void Cpu::load_flash() {
  std::fill(flash.begin(), flash.end(), 0xFF);
  for (const Segment &s : image.segments) {
    for (size_t i = 0; i < s.bytes.size(); ++i) {
      const uint32_t a = s.addr + static_cast<uint32_t>(i);
      if (a - kFlashBase < kFlashSize) flash[a - kFlashBase] = s.bytes[i];
    }
  }
  std::fill(flash_counts.begin(), flash_counts.end(), 0);
  other_counts.clear();
  drop_align_sites();
  uc_ctl_remove_cache(uc, 0, 0xFFFFFFFFULL);
}

}  // namespace sim::emulated
