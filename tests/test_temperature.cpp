// Temperature acquisition: ADC2 sequences by DMA, blocks of ten, the
// conversion to degrees, the channel map, and recovery from converter and
// stream errors.
#include <array>
#include <string>
#include <vector>

#include "adc.h"
#include "board_fixture.h"
#include "ctrllink.h"
#include "main.h"
#include "models/adc.h"
#include "models/dma.h"
#include "world/analog.h"

using namespace brenlo_test;

namespace {

// One sequence of five ranks of 27 cycles at 6 MHz, in units of 1/48 MHz.
constexpr sim::Time kSequence = 5 * 27 * 8;

void all_inputs(uint16_t code) {
  for (int i = 1; i <= 5; ++i) sim::analog().set_code(i, code);
}

std::array<uint8_t, 5> temperatures() {
  std::array<uint8_t, 5> t{};
  for (size_t i = 0; i < 5; ++i) t[i] = tempsen[i];
  return t;
}

std::array<uint8_t, 5> status_bytes() {
  std::array<uint8_t, 5> t{};
  for (size_t i = 0; i < 5; ++i) t[i] = can2TX_msg_2[i + 1];
  return t;
}

class Temperature : public BoardTest {
 protected:
  // Runs to the start of the acquisition and returns its time.
  sim::Time run_to_acquisition_start() {
    record_calls(true);
    run_until_s(0.9);
    sim::Time started = sim::kNever;
    while (started == sim::kNever) {
      run_until(now() + kSequence / 2);
      for (const Call &c : calls) {
        if (c.op == "HAL_ADC_Start_DMA" && c.priority == sim::kThreadPriority) {
          started = c.t;
          break;
        }
      }
      calls.clear();
    }
    record_calls(false);
    return started;
  }
};

TEST_F(Temperature, ConstantInputsGiveTheirTemperature) {
  struct Case {
    uint16_t code;
    uint8_t degrees;
    float volts10;  // ten readings' worth of volts: code x 33 / 4096, exact here
  };
  const Case cases[] = {{0, 0, 0.0F},
                        {1500, 15, 12.0849609375F},
                        {2000, 30, 16.11328125F},
                        {3000, 60, 24.169921875F},
                        {4095, 94, 32.991943359375F},
                        {1022, 0, 8.23388671875F},
                        {1023, 1, 8.241943359375F}};
  run_until_s(1.5);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    all_inputs(c.code);
    run_for_ms(1.0);  // several whole blocks after the change
    const std::array<uint8_t, 5> want = {c.degrees, c.degrees, c.degrees, c.degrees, c.degrees};
    EXPECT_EQ(temperatures(), want);
    EXPECT_EQ(status_bytes(), want);
    EXPECT_EQ(tempvolt[0], c.volts10);
  }
}

// Any ten consecutive readings of a ten-value ripple sum to the same total.
TEST_F(Temperature, BlockSumThresholdOfOneDegree) {
  struct Case {
    std::array<uint16_t, 10> ripple;
    float volts10;  // the sum x 33 / 40960, to the nearest single
    uint8_t degrees;
  };
  const Case cases[] = {
      {{1023, 1023, 1023, 1022, 1022, 1022, 1022, 1022, 1022, 1022}, 8.23630333F, 0},  // sum 10223
      {{1023, 1023, 1023, 1023, 1022, 1022, 1022, 1022, 1022, 1022}, 8.23710918F, 1},  // sum 10224
      {{4095, 0, 4095, 0, 4095, 0, 4095, 0, 4095, 0}, 16.4959716796875F, 32},         // sum 20475
      // A sum whose scaling in single precision would end one unit lower.
      {{2501, 2501, 2501, 2501, 2500, 2500, 2500, 2500, 2500, 2500}, 20.144825F, 45},  // sum 25004
  };
  run_until_s(1.5);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.volts10);
    for (int i = 1; i <= 5; ++i) sim::analog().set_cycle(i, c.ripple.data(), c.ripple.size());
    run_for_ms(1.0);
    EXPECT_EQ(tempvolt[0], c.volts10);
    const std::array<uint8_t, 5> want = {c.degrees, c.degrees, c.degrees, c.degrees, c.degrees};
    EXPECT_EQ(temperatures(), want);
  }
}

TEST_F(Temperature, EachInputReachesOnlyItsOwnByte) {
  struct Case {
    const char *label;
    size_t index;  // in tempsen; the status byte is one further
  };
  // The first four accumulators take the ranks in reverse order.
  const Case cases[] = {{"temp4", 0}, {"temp3", 1}, {"temp2", 2}, {"temp1", 3}, {"temp5", 4}};
  run_until_s(1.5);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    all_inputs(0);
    sim::analog().set_code(sim::AnalogInputs::input_of(c.label), 3000);
    run_for_ms(1.0);
    std::array<uint8_t, 5> want{};
    want[c.index] = 60;
    EXPECT_EQ(temperatures(), want);
    EXPECT_EQ(status_bytes(), want);
  }
  EXPECT_EQ(sim::AnalogInputs::input_of("temp6"), 0);
}

TEST_F(Temperature, FirstPublicationOnTheTenthSequence) {
  all_inputs(4095);
  // The first start waits out the converter's stabilisation after ADON
  // (3 us); this bound keeps well inside one sequence.
  const sim::Time start = run_to_acquisition_start() + sim::us(4);
  for (uint64_t k = 1; k <= 10; ++k) {
    run_until(start + static_cast<sim::Time>(k) * kSequence);
    EXPECT_EQ(sim::adc2().sequences(), k);
    EXPECT_EQ(tempsen[0], k < 10 ? 0U : 94U) << k;
    EXPECT_EQ(can2TX_msg_2[can2TX_exhaustfan], k < 10 ? 0U : 94U) << k;
  }
  // Sequences follow one another without a gap, two stream interrupts each.
  run_until(start + 1000 * kSequence);
  EXPECT_EQ(sim::adc2().sequences(), 1000U);
}

TEST_F(Temperature, VoltsAndSeededNoise) {
  // 1.2 V is 1489.45 codes of 3.3 V / 4096: the nearest is 1489.
  EXPECT_EQ(sim::AnalogInputs::code_of_volts(1.2), 1489U);
  EXPECT_EQ(sim::AnalogInputs::code_of_volts(3.3), 4095U);
  EXPECT_EQ(sim::AnalogInputs::code_of_volts(-1.0), 0U);
  auto series = [this](uint64_t seed) {
    TearDown();
    SetUp();
    run_until_s(1.5);
    sim::analog().set_volts(4, 1.6113);  // code 2000
    sim::analog().set_noise(4, seed);
    run_for_ms(0.5);  // past the block that straddles the change
    std::vector<float> volts;
    for (int i = 0; i < 20; ++i) {
      run_for_ms(0.25);
      volts.push_back(static_cast<float>(tempvolt[0]));
      // A few codes of noise move the block sums, not the degrees.
      EXPECT_EQ(tempsen[0], 30U);
    }
    return volts;
  };
  const std::vector<float> a = series(1234);
  EXPECT_NE(a.front(), a.back());
  EXPECT_EQ(series(1234), a);
  EXPECT_NE(series(99), a);
}

// After a converter overrun or a stream error the acquisition starts again,
// and the block it interrupted is dropped: the first block after the gap
// holds only readings taken after it.
TEST_F(Temperature, AcquisitionResumesAfterAnErrorAndDropsTheInterruptedBlock) {
  struct Case {
    const char *name;
    void (*fault)();
    const char *handler;  // the interrupt that reports it
  };
  const Case cases[] = {
      {"overrun", [] { sim::adc2().inject_overrun(); }, "HAL_ADC_IRQHandler"},
      {"stream error", [] { sim::dma2().transfer_error(3); }, "HAL_DMA_IRQHandler"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    all_inputs(4095);
    const sim::Time start = run_to_acquisition_start();
    // Fifteen sequences in: block two is half built.
    run_until(start + 15 * kSequence + kSequence / 3);
    ASSERT_EQ(tempsen[0], 94U);
    const uint64_t before = sim::adc2().sequences();
    record_calls(true);
    c.fault();
    all_inputs(1500);
    run_for_ms(0.01);
    record_calls(false);
    // The error callback runs in that interrupt and starts again at once.
    std::vector<std::string> got;
    for (const Call &call : calls) {
      if (call.op == c.handler || call.op == "HAL_ADC_Stop_DMA" || call.op == "HAL_ADC_Start_DMA") {
        got.push_back(call.op);
        if (call.op != c.handler) {
          EXPECT_EQ(call.priority, 0);
        }
      }
      if (got.size() == 3) break;
    }
    EXPECT_EQ(got, (std::vector<std::string>{c.handler, "HAL_ADC_Stop_DMA", "HAL_ADC_Start_DMA"}));
    calls.clear();
    // Every value published from here on: a block mixing five sequences at
    // 4095 with five at 1500 would read 54.
    std::vector<int> published = {tempsen[0]};
    const sim::Time fault_at = now();
    while (now() < fault_at + sim::ms(1)) {
      run_for_ms(0.01);
      if (tempsen[0] != published.back()) published.push_back(tempsen[0]);
    }
    EXPECT_EQ(published, (std::vector<int>{94, 15}));
    EXPECT_GT(sim::adc2().sequences(), before + 30);
    EXPECT_EQ(temperatures(), (std::array<uint8_t, 5>{15, 15, 15, 15, 15}));
    // And it keeps following the input.
    all_inputs(3000);
    run_for_ms(1.0);
    EXPECT_EQ(temperatures(), (std::array<uint8_t, 5>{60, 60, 60, 60, 60}));
    EXPECT_EQ(status_bytes(), (std::array<uint8_t, 5>{60, 60, 60, 60, 60}));
  }
}

}  // namespace

// A restart refused in the completion callback stops the acquisition. The
// next fan decision that finds no block since the one before starts it
// again: the temperatures follow the inputs once more, in the status frame
// too, and a refused start is tried again at the decision after.
TEST_F(Temperature, RefusedRestartIsMadeGoodByAFanDecision) {
  struct Case {
    int refusals;   // the callback's restart, then the decisions' starts
    int decisions;  // decision periods it may take at most
    bool charging;  // the decision runs the fans fully whatever it reads
  };
  // Requests for a decision come every 15 periodic ticks of 66.754 ms.
  const sim::Time period = seconds(15 * 0.066754);
  for (const Case c : {Case{1, 2, false}, Case{2, 3, false}, Case{1, 2, true}}) {
    SCOPED_TRACE(testing::Message() << c.refusals << (c.charging ? ", charging" : ""));
    TearDown();
    SetUp();
    all_inputs(3000);
    chrgsts.charging_G1 = c.charging ? 1 : 0;
    run_until_s(7.3);  // past the start-up and its first decisions
    ASSERT_EQ(temperatures(), (std::array<uint8_t, 5>{60, 60, 60, 60, 60}));
    sim::fail_next("HAL_ADC_Start_DMA", c.refusals);
    const sim::Time fault_at = now();
    run_for_ms(0.1);
    all_inputs(1500);
    run_for_ms(5.0);
    // Stopped: nothing follows the input.
    EXPECT_EQ(temperatures(), (std::array<uint8_t, 5>{60, 60, 60, 60, 60}));
    sim::Time followed = sim::kNever;
    while (followed == sim::kNever && now() < fault_at + 5 * period) {
      run_for_ms(1.0);
      if (tempsen[0] == 15U) followed = now();
    }
    ASSERT_NE(followed, sim::kNever) << "the temperatures never follow the input again";
    EXPECT_LE(followed - fault_at, c.decisions * period + sim::ms(12));
    EXPECT_EQ(temperatures(), (std::array<uint8_t, 5>{15, 15, 15, 15, 15}));
    EXPECT_EQ(status_bytes(), (std::array<uint8_t, 5>{15, 15, 15, 15, 15}));
    all_inputs(4095);
    run_for_ms(1.0);
    EXPECT_EQ(temperatures(), (std::array<uint8_t, 5>{94, 94, 94, 94, 94}));
    EXPECT_EQ(status_bytes(), (std::array<uint8_t, 5>{94, 94, 94, 94, 94}));
  }
}
