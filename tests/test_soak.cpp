// A long run of random but valid traffic, inputs and faults, seeded, with the
// board's invariants checked throughout. CTest runs four simulated minutes;
// scripts/soak.sh runs ten hours (BRENLO_SOAK_SECONDS, BRENLO_SOAK_SEED).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/kernel.h"
#include "core/ops.h"
#include "core/trace.h"
#include "ctrllink.h"
#include "invariants.h"
#include "oracle.h"
#include "models/adc.h"
#include "world/analog.h"
#include "world/can_bus.h"
#include "world/serial_line.h"
#include "world/world.h"

using namespace brenlo_test;

namespace {
// Drives the simulated board with a seeded random schedule and lets two observers judge what it
// does. Each 10 ms step first acts on the outside world, then runs the kernel, then polls both
// checkers. Every kind of input keeps its own next due time, and a new fault also waits until the
// last one's time is over. Faults that may make the board late are announced to both checkers as
// excused windows. At the end the resets seen are balanced against those the run caused.
constexpr sim::Time kMs = sim::kUnitsPerSecond / 1000;
constexpr sim::Time kS = sim::kUnitsPerSecond;

// Unset or empty gives the fallback. Otherwise the leading decimal digits count: "60s" gives 60,
// and text without digits gives 0.
uint64_t env_or(const char *name, uint64_t fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

class Soak {
 public:
  explicit Soak(uint64_t seed) : rng_(seed) {}

  void run(sim::Time end) {
    // Set before the first act(), since fault() reads it to see whether a stuck loop still has
    // time to restart.
    end_ = end;
    sim::Kernel &k = sim::kernel();
    sim::clear_faults();
    // The observers join before power_on(), so they see the start-up as well.
    k.add_observer(&check_);
    k.add_observer(&oracle_);
    // BRENLO_SOAK_TRACE=SECONDS: the trace from then on, to see a finding.
    const double from = std::getenv("BRENLO_SOAK_TRACE") != nullptr ? std::atof(std::getenv("BRENLO_SOAK_TRACE")) : -1;
    sim::TraceWriter trace([&](const std::string &l) {
      if (from >= 0 && sim::to_seconds(k.now()) >= from) std::fprintf(stderr, "%s\n", l.c_str());
    });
    if (from >= 0) k.add_observer(&trace);
    k.power_on();
    check_.allow_stops(true);  // stuck loops are injected; each restart is counted against them
    while (k.now() < end) {
      const sim::Time t = k.now();
      act(t);
      // Due times are only looked at between these steps, so something due at 5 ms happens at 10
      // ms.
      k.run_until(t + 10 * kMs);
      check_.poll();
      oracle_.poll(k.now());
      if (check_.stats().watchdog_resets > seen_watchdog_) {
        // The stuck loop has been restarted; the new one refreshes again.
        seen_watchdog_ = check_.stats().watchdog_resets;
        // Without this the refusals armed in fault() would go on after the restart, and further
        // watchdog resets would outnumber the stuck loops. It drops every armed failure, not just
        // that one.
        sim::clear_faults();
      }
    }
    check_.finish();
    oracle_.finish(k.now());
    k.remove_observer(&trace);
    k.remove_observer(&oracle_);
    k.remove_observer(&check_);
    sim::clear_faults();
  }

  InvariantChecker check_;
  SafetyOracle oracle_;  // sees only the outside of the board
  uint64_t faults = 0;
  uint64_t stuck_loops = 0;
  uint64_t external_resets = 0;

 private:
  // Gives 0 to n - 1; n must not be 0, as n - 1 would wrap. All randomness comes through here, so
  // one more or one fewer draw anywhere shifts everything after it for the same seed.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  // Both ends can come up, hence the + 1. hi must not lie below lo, or the unsigned span wraps.
  sim::Time between(sim::Time lo, sim::Time hi) {
    return lo + static_cast<sim::Time>(pick(static_cast<uint64_t>(hi - lo) + 1));
  }
  uint8_t order() {
    const uint8_t o[4] = {C_ON, C_OFF, 0x00, 0x37};
    return o[pick(4)];
  }

  // The checks are independent, so several can fire in one step. Their order is part of what a
  // seed means, because they share one generator.
  void act(sim::Time t) {
    if (t >= next_cmd_) command(t);
    if (t >= next_block_) block(t);
    if (t >= next_input_) input(t);
    if (t >= next_analog_) {
      sim::analog().set_code(static_cast<int>(pick(5)) + 1, static_cast<uint16_t>(pick(4096)));
      next_analog_ = t + between(2 * kS, 20 * kS);
    }
    if (t >= next_can1_) {
      sim::CanFrame f;
      f.ext = pick(2) == 1;
      f.rtr = pick(8) == 0;
      // The limits are the 29-bit extended and 11-bit standard identifier ranges.
      f.id = static_cast<uint32_t>(pick(f.ext ? 0x20000000ULL : 0x800ULL));
      f.dlc = static_cast<uint8_t>(pick(9));
      for (uint8_t &b : f.data) b = static_cast<uint8_t>(pick(256));
      sim::can_bus(1).send(f);
      next_can1_ = t + between(5 * kMs, 500 * kMs);
    }
    // Both times matter: a short at 100 s may last until 140 s and hold faults off until 145 s,
    // while the next one could be due at 120 s.
    if (t >= next_fault_ && t >= fault_over_) fault(t);
    // Zero means no line fault is waiting to be undone.
    if (line_back_ != 0 && t >= line_back_) {
      sim::can_bus(2).set_line(sim::LineState::Ok);
      line_back_ = 0;
    }
  }

  // The main controller: orders every 100 ms to 1 s, a restart now and then.
  void command(sim::Time t) {
    sim::CanFrame f;
    f.id = CMD_FRAME_ID;
    f.ext = true;
    f.dlc = 8;
    f.data[0] = static_cast<uint8_t>(pick(8) == 0 ? 100 + pick(156) : 20 + pick(60));
    f.data[1] = order();
    f.data[2] = order();
    f.data[3] = static_cast<uint8_t>(pick(8) == 0 ? 100 + pick(156) : 40 + pick(60));
    const uint8_t faults[5] = {C1_ON, C2_ON, C12_ON, C_OFF, 0x00};
    f.data[4] = faults[pick(5)];
    f.data[5] = order();
    // At about one command every 550 ms, this comes up roughly once in 27 simulated minutes, so a
    // short run often has none.
    f.data[6] = pick(3000) == 0 ? C_ON : 0x00;
    f.data[7] = order();
    sim::can_bus(2).send(f);
    next_cmd_ = t + between(100 * kMs, 1000 * kMs);
  }

  // The insulation monitor: a block every 500 ms, silent spells.
  void block(sim::Time t) {
    if (pick(400) == 0) {
      next_block_ = t + between(5 * kS, 20 * kS);
      return;
    }
    uint8_t b[8] = {0xA5, 0x5A, 0x08, static_cast<uint8_t>(pick(256)), static_cast<uint8_t>(pick(2)),
                    static_cast<uint8_t>(pick(256)), static_cast<uint8_t>(pick(2)),
                    static_cast<uint8_t>(pick(10) == 0 ? 0xFF : 0x00)};
    sim::monitor_line().send(b, 8);
    next_block_ = t + 500 * kMs;
  }

  // Field inputs: one changes now and then, the emergency stop among them.
  void input(sim::Time t) {
    const char *labels[9] = {"USER_IN1", "USER_IN2", "USER_IN3", "USER_IN4", "USER_IN5",
                             "USER_IN6", "USER_IN7", "USER_IN8", "USER_IN9"};
    const char *l = labels[pick(9)];
    // Writes the opposite of the present level, so each call is a real change.
    sim::world().set_input(l, sim::world().input(l) == 0);
    next_input_ = t + between(10 * kMs, 10 * kS);
  }

  // Both checkers need the same window, or one would report what the other forgives.
  void excuse(sim::Time from, sim::Time to) {
    check_.excuse(from, to);
    oracle_.excuse(from, to);
  }

  void fault(sim::Time t) {
    ++faults;
    // Windows open this long before the fault, since an answer already owed when it strikes may be
    // late too.
    const sim::Time d = InvariantChecker::kAnswerDeadline;
    uint64_t kind = pick(8);
    // A stuck loop counted without its watchdog reset would fail the test's comparison of the two.
    if (kind == 5 && t + 45 * kS > end_) kind = 3;  // its restart would come after the end
    switch (kind) {
      case 0:  // nobody acknowledges for a while
        sim::can_bus(2).set_line(sim::LineState::NoAck);
        line_back_ = t + between(1 * kS, 5 * kS);
        excuse(t - d, line_back_ + d);
        fault_over_ = line_back_ + 1 * kS;
        break;
      case 1:  // a short long enough for bus-off, then the recovery
        sim::can_bus(2).set_line(sim::LineState::Short);
        line_back_ = t + between(20 * kS, 40 * kS);
        excuse(t - d, line_back_ + 5 * kS);
        fault_over_ = line_back_ + 5 * kS;
        break;
      case 2: {  // serial noise and framing errors
        // n is drawn once, in the initialiser; drawn in the condition, the bound would change on
        // every pass.
        for (int i = 0, n = static_cast<int>(1 + pick(40)); i < n; ++i) {
          sim::monitor_line().send_fault(pick(2) == 0 ? sim::SerialFault::Noise : sim::SerialFault::Framing,
                                         static_cast<uint8_t>(pick(256)));
        }
        fault_over_ = t + 1 * kS;
        break;
      }
      case 3:
        sim::adc2().inject_overrun();
        fault_over_ = t + 1 * kS;
        break;
      case 4:  // sends refused
        sim::fail_next("HAL_CAN_AddTxMessage", static_cast<uint32_t>(1 + pick(5)));
        excuse(t - d, t + 10 * kS);
        fault_over_ = t + 10 * kS;
        break;
      case 5:  // the main loop stops refreshing the watchdog
        // Far more refusals than a run uses up: they last until run() sees the watchdog reset and
        // clears them.
        sim::fail_next("HAL_IWDG_Refresh", 1000000000U);
        ++stuck_loops;
        excuse(t - d, t + 40 * kS);
        fault_over_ = t + 45 * kS;
        break;
      case 6:  // reset from outside
        ++external_resets;
        sim::kernel().external_reset();
        fault_over_ = t + 1 * kS;
        break;
      default: {  // a burst of traffic that beats the board's frames
        sim::CanFrame f;
        f.ext = true;
        // The lower identifier wins arbitration on CAN. The whole burst shares this one.
        f.id = static_cast<uint32_t>(pick(0x0A100000));
        f.dlc = 8;
        for (int i = 0, n = static_cast<int>(1 + pick(50)); i < n; ++i) sim::can_bus(2).send(f);
        fault_over_ = t + 1 * kS;
        break;
      }
    }
    // Counted from the start of this fault, not its end; fault_over_ covers the longer ones.
    next_fault_ = t + between(20 * kS, 120 * kS);
  }

  std::mt19937_64 rng_;
  sim::Time next_cmd_ = 0, next_block_ = 0, next_input_ = 0, next_analog_ = 0, next_can1_ = 0;
  // With the first fault at 40 s and gaps of 20 to 120 s, a 240 s run gets between 2 and 10
  // faults.
  sim::Time next_fault_ = 40 * kS, fault_over_ = 0, line_back_ = 0;
  // Watchdog resets already dealt with, so each new one clears the faults once.
  uint64_t seen_watchdog_ = 0;
  sim::Time end_ = 0;
};
}  // namespace

TEST(Soak, RandomTrafficInputsAndFaultsKeepEveryInvariant) {
  const uint64_t seconds = env_or("BRENLO_SOAK_SECONDS", 240);
  const uint64_t seed = env_or("BRENLO_SOAK_SEED", 20261218);
  Soak soak(seed);
  const auto wall0 = std::chrono::steady_clock::now();
  soak.run(static_cast<sim::Time>(seconds) * kS);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const InvariantChecker::Stats &s = soak.check_.stats();
  std::printf("soak: %llu s simulated in %.1f s (seed %llu); faults injected %llu (stuck loops %llu, outside "
              "resets %llu)\nsoak: %s\n",
              static_cast<unsigned long long>(seconds), wall, static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(soak.faults), static_cast<unsigned long long>(soak.stuck_loops),
              static_cast<unsigned long long>(soak.external_resets), soak.check_.summary().c_str());
  std::printf("soak: %s\n", soak.oracle_.summary().c_str());
  EXPECT_TRUE(soak.check_.ok()) << ::testing::PrintToString(soak.check_.violations());
  EXPECT_TRUE(soak.oracle_.ok()) << ::testing::PrintToString(soak.oracle_.violations());
  // Every watchdog restart is one the soak caused; nothing else stops.
  EXPECT_EQ(s.watchdog_resets, soak.stuck_loops);
  EXPECT_EQ(s.error_handler, 0U);
  // A reset of any other cause would leave the total above this sum: 2 watchdog, 1 software and 3
  // outside resets must make exactly 6.
  EXPECT_EQ(s.resets, s.watchdog_resets + s.software_resets + soak.external_resets);
}
