// Start-up: clock tree, pins, start-up order and pauses, AC mains check.
#include "board_fixture.h"
#include "ctrllink.h"
#include "main.h"
#include "models/iwdg.h"
#include "models/rcc.h"
#include "models/systick.h"
#include "tim.h"

using namespace brenlo_test;

TEST_F(BoardTest, BootsToMainLoopWithContactorsOff) {
  run_until_s(0.5);
  EXPECT_EQ(SystemCoreClock, 48000000U);
  for (const char *out : {"USER_OUT1", "USER_OUT2", "USER_OUT3", "USER_OUT4", "USER_OUT5", "USER_OUT6", "USER_OUT7"}) {
    EXPECT_EQ(pin(out), '1') << out;
  }
  EXPECT_EQ(pin("heartbeat"), '0');
  EXPECT_EQ(pin("test"), '0');
  EXPECT_EQ(sim::systick().period(), sim::ms(1));
  EXPECT_TRUE(sim::iwdg().running());
  run_until_s(8);
  EXPECT_TRUE(error_handler_entries.empty());
  EXPECT_EQ(bluests, 1);
}
