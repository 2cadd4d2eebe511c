// The event queue: due events fire in time order, ties in the order they
// were scheduled, whatever the callbacks schedule while they run; a reset
// from inside a callback leaves nothing stale behind.
#include <string>
#include <vector>

#include "board_fixture.h"
#include "core/kernel.h"
#include "models/iwdg.h"

using namespace brenlo_test;

namespace {

struct Fired {
  std::string name;
  sim::Time at;
  bool operator==(const Fired &o) const { return name == o.name && at == o.at; }
};

std::vector<Fired> g_fired;
int g_a = -1, g_b = -1, g_c = -1, g_d = -1, g_e = -1;
sim::Time g_base = 0;

void fire(const char *name) { g_fired.push_back({name, sim::kernel().now() - g_base}); }

void on_a(void *) {
  fire("a");
  sim::Kernel &k = sim::kernel();
  // From inside a callback: one at this very instant, one in the past (taken
  // as now), two later ones in reverse order.
  k.schedule(g_b, k.now());
  k.schedule(g_c, k.now() - sim::us(5));
  k.schedule(g_d, k.now() + sim::us(20));
  k.schedule(g_e, k.now() + sim::us(10));
  k.schedule(g_a, k.now() + sim::us(30));  // itself, again
}
void on_b(void *) { fire("b"); }
void on_c(void *) { fire("c"); }
void on_d(void *) { fire("d"); }
void on_e(void *) {
  fire("e");
  // Moving a pending event earlier and another later from a callback.
  sim::Kernel &k = sim::kernel();
  k.schedule(g_d, k.now() + sim::us(2));
}

class EventQueue : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    if (g_a < 0) {
      sim::Kernel &kk = sim::kernel();
      // Every slot alike: a's callback schedules the others at the front of
      // the list, in the past and behind it, and itself again.
      g_a = kk.add_timer(on_a, nullptr);
      g_b = kk.add_timer(on_b, nullptr);
      g_c = kk.add_timer(on_c, nullptr);
      g_d = kk.add_timer(on_d, nullptr);
      g_e = kk.add_timer(on_e, nullptr);
    }
    g_fired.clear();
  }
};

TEST_F(EventQueue, CallbacksSchedulingOthersKeepTimeOrder) {
  run_until_s(7.0);  // a busy board: every peripheral's events interleave
  g_base = now() + sim::us(100);
  k().schedule(g_a, g_base);
  run_for_ms(0.2);
  k().cancel(g_a);
  const std::vector<Fired> want = {
      {"a", 0}, {"b", 0}, {"c", 0}, {"e", sim::us(10)}, {"d", sim::us(12)}, {"a", sim::us(30)},
  };
  ASSERT_GE(g_fired.size(), want.size());
  g_fired.resize(want.size());
  EXPECT_EQ(g_fired, want);
}

TEST_F(EventQueue, TiesFireInTheOrderTheyWereScheduled) {
  run_until_s(7.0);
  g_base = now() + sim::us(50);
  k().schedule(g_d, g_base);
  k().schedule(g_b, g_base);
  k().schedule(g_c, g_base);
  run_for_ms(0.1);
  const std::vector<Fired> want = {{"d", 0}, {"b", 0}, {"c", 0}};
  EXPECT_EQ(g_fired, want);
}

TEST_F(EventQueue, WatchdogResetFromItsOwnEventLeavesNothingStale) {
  run_until_s(10);
  sim::fail_next("HAL_IWDG_Refresh", 1000000000U);
  run_until_s(45);
  ASSERT_EQ(resets.size(), 2U);
  ASSERT_EQ(resets[1].second, sim::ResetCause::Watchdog);
  sim::clear_faults();
  // The new start-up refreshes as usual: no second watchdog reset, however
  // long it runs, and the watchdog's deadline follows the refreshes.
  run_until_s(150);
  EXPECT_EQ(resets.size(), 2U);
  EXPECT_TRUE(sim::iwdg().running());
  EXPECT_LE(sim::iwdg().due() - now(), sim::ms(32768));
  EXPECT_TRUE(error_handler_entries.empty());
}

}  // namespace
