// The board's image on the emulated core against the firmware compiled for
// the host, on the same models and world: every bundled example and a set
// of scenarios covering each subsystem give the same events in the same
// order per channel, at times equal within a tolerance.
//
// The tolerance: the native CPU takes no time between register accesses;
// the image takes one HCLK cycle (1/48 us after the boot's clock set-up) per
// instruction. The longest chain from a stimulus to an output is a pass of
// the main loop plus the handlers before it, a few thousand instructions:
// under 100 us. A wait counted in 1 ms ticks (HAL_Delay) that starts on one
// side of a tick boundary on one CPU and on the other side on the other ends
// a whole tick apart. Hence one tick plus 250 us.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "core/kernel.h"
#include "core/trace.h"
#include "cpu/emulated/emulated.h"
#include "scenario.h"

namespace fs = std::filesystem;

namespace {

constexpr double kTolerance = 0.001250;
const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path();

std::string image_path() {
  const char *env = std::getenv("BRENLO_IMAGE");
  return env != nullptr ? env : BRENLO_BOARD_IMAGE;
}

struct Result {
  bool ok = false;
  std::string error;
  std::vector<std::string> lines;
  std::string profile;
};

// Each run in a process of its own: one CPU per process, a fresh board.
Result run_in_child(const std::string &text, bool image, bool fast_forward = true) {
  Result r;
  int out[2];
  if (pipe(out) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string msg;
    brenlo_tool::Scenario sc;
    brenlo_tool::ParseError pe;
    std::vector<std::string> lines;
    if (!brenlo_tool::parse_scenario(text, "case", sc, pe)) {
      msg = "!" + pe.str();
    } else if (image && !sim::emulated::use_image(image_path(), &msg)) {
      msg = "!" + msg;
    } else {
      if (image) sim::emulated::set_fast_forward(fast_forward);
      sim::TraceLog log;
      sim::kernel().add_observer(&log);
      brenlo_tool::run_scenario(sc);
      sim::kernel().remove_observer(&log);
      for (const std::string &l : log.lines) msg += l + "\n";
      if (image) msg += "#profile\n" + sim::emulated::profile_summary();
    }
    size_t at = 0;
    while (at < msg.size()) {
      const ssize_t n = write(out[1], msg.data() + at, msg.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(out[1]);
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.error = "child died";
    return r;
  }
  if (!all.empty() && all[0] == '!') {
    r.error = all.substr(1);
    return r;
  }
  const size_t prof = all.find("#profile\n");
  if (prof != std::string::npos) {
    r.profile = all.substr(prof + 9);
    all.resize(prof);
  }
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) r.lines.push_back(l);
  r.ok = true;
  return r;
}

struct Event {
  double t;
  std::string payload;
};

// Channel of a trace line: its kind and the thing it is about. Watched
// variables are left out (the image's are read from its own memory); a
// fault is compared by its handler only (the image adds cause and PC).
bool channel_of(const std::string &line, double *t, std::string *channel, std::string *payload) {
  std::istringstream in(line);
  std::string time, kind, what;
  in >> time >> kind;
  if (kind.empty() || kind == "var") return false;
  *t = std::stod(time);
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  if (kind == "fault") {
    *channel = kind;
    *payload = rest.substr(0, rest.find(' '));
    return true;
  }
  if (kind == "pin" || kind == "light" || kind == "pwm" || kind == "input" || kind == "analog" ||
      kind.rfind("can", 0) == 0) {
    const size_t sp = rest.find(' ');
    *channel = kind + " " + rest.substr(0, sp);
    *payload = sp == std::string::npos ? "" : rest.substr(sp + 1);
    return true;
  }
  *channel = kind;
  *payload = rest;
  return true;
}

std::map<std::string, std::vector<Event>> by_channel(const std::vector<std::string> &lines) {
  std::map<std::string, std::vector<Event>> out;
  for (const std::string &l : lines) {
    double t = 0;
    std::string ch, p;
    if (channel_of(l, &t, &ch, &p)) out[ch].push_back({t, p});
  }
  return out;
}

// Empty when the runs agree; else the first difference of each channel.
std::string differences(const Result &native, const Result &image) {
  const auto a = by_channel(native.lines);
  const auto b = by_channel(image.lines);
  std::ostringstream d;
  for (const auto &[ch, ev] : a) {
    auto it = b.find(ch);
    const std::vector<Event> none;
    const std::vector<Event> &other = it == b.end() ? none : it->second;
    for (size_t i = 0; i < std::max(ev.size(), other.size()); ++i) {
      if (i >= ev.size() || i >= other.size()) {
        d << ch << ": native has " << ev.size() << " events, the image " << other.size() << "\n";
        break;
      }
      if (ev[i].payload != other[i].payload || std::fabs(ev[i].t - other[i].t) > kTolerance) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "%s #%zu: native %.6f %s, image %.6f %s\n", ch.c_str(), i, ev[i].t,
                      ev[i].payload.c_str(), other[i].t, other[i].payload.c_str());
        d << buf;
        break;
      }
    }
  }
  for (const auto &[ch, ev] : b) {
    if (a.find(ch) == a.end()) d << ch << ": only the image has it (" << ev.size() << " events)\n";
  }
  return d.str();
}

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Case {
  const char *name;
  std::string text;
  // What proves the run got where the case needs it: the main loop's pins,
  // or for a set-up that fails, the reset and the error handler.
  size_t min_lines = 3;
};

const char *const kMonitor = "every 500ms from 2s to 40s serial A55A081122334400\n";

// One scenario per subsystem, short: the board is in its main loop at 6 s.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (const auto &e : fs::directory_iterator(kRoot / "examples")) {
    if (e.path().extension() == ".scn") {
      static std::vector<std::string> names;
      names.push_back("example_" + e.path().stem().string());
      for (char &c : names.back()) {
        if (c == '-') c = '_';
      }
      out.push_back({names.back().c_str(), slurp(e.path())});
    }
  }
  const std::string m = kMonitor;
  out.push_back({"commands",
                 m + "every 1s from 31s to 36s can2 0A105695#23A5A537005A0000\n"
                     "every 1s from 37s to 39s can2 0A105695#23A55A375A5A0000\n"
                     // Everything closed, then a refused receive: the stop opens it all.
                     "at 39.2s can2 0A105695#23A5A53700A500A5\nat 39.5s fail HAL_CAN_GetRxMessage\n"
                     "at 39.6s can2 0A105695#23A5A53700A500A5\nend 40s\n"});
  out.push_back({"ac_mains_and_inputs", m + "at 7s input USER_IN1 high\nat 7.3s input USER_IN1 low\n"
                                            "at 8s input USER_IN3 low\nat 9s input USER_IN3 high\n"
                                            "at 10s input USER_IN7 low\nat 11s input USER_IN7 high\nend 14s\n"});
  out.push_back({"monitor_silence", "every 500ms from 2s to 8s serial A55A081122334400\nend 20s\n"});
  out.push_back({"monitor_line_faults", m + "at 8.1s serial-error framing\nat 9.1s serial-error noise\nend 12s\n"});
  // Every third fan decision shares its tick with the insulation frame, and
  // which of the two the main loop takes first is the loop's phase, not
  // the converter's: the steps fall on decisions of their own.
  out.push_back({"temperatures_and_fans", "at 0s analog temp4 1.75V\nat 0s analog temp3 1.70V\n" + m +
                                              "at 8s analog temp4 2.05V\nat 10s analog temp4 2.35V\n"
                                              "at 11s analog temp4 1.5V\nend 15s\n"});
  out.push_back({"restart", m + "at 8s reset\nend 16s\n"});
  out.push_back({"bus_faults", m + "at 8s can2 line no-ack\nat 8s can1 line short\nat 10s can2 line short\n"
                                   "at 12s can2 line ok\nend 15s\n"});
  // Failed operations must be functions of their own in the image: the
  // image's build inlines the set-ups it calls once (the clock tree's, the
  // watchdog's), which the emulated core cannot fail.
  out.push_back({"fault_injection", "at 0s fail HAL_CAN_Init\n" + m + "end 10s\n", 2});
  out.push_back({"watchdog", "at 0s fail HAL_CAN_ConfigFilter\n" + m + "end 40s\n"});
  return out;
}

class Differential : public ::testing::TestWithParam<Case> {};

TEST_P(Differential, SameEventsPerChannel) {
  const Case &c = GetParam();
  if (!fs::exists(image_path())) GTEST_SKIP() << "no image at " << image_path();
  const Result native = run_in_child(c.text, false);
  ASSERT_TRUE(native.ok) << native.error;
  const Result image = run_in_child(c.text, true);
  ASSERT_TRUE(image.ok) << image.error;
  // A run that never got where the case needs it proves nothing.
  ASSERT_GE(native.lines.size(), c.min_lines);
  if (std::getenv("BRENLO_DIFF_SHOW") != nullptr) {
    for (const std::string &l : native.lines) std::printf("native %s\n", l.c_str());
    for (const std::string &l : image.lines) std::printf("image  %s\n", l.c_str());
  }
  EXPECT_EQ(differences(native, image), "") << "profile of the image:\n" << image.profile;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Differential, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Skipping idle main-loop passes changes nothing the board does: every line
// of the trace (watched variables included) at the same time as running
// each pass. Catches a skip that stops past an event, skips a pass that did
// change something, or drops the watchdog reload the skipped passes made.
TEST(FastForward, SameTraceAsRunningEveryPass) {
  if (!fs::exists(image_path())) GTEST_SKIP() << "no image at " << image_path();
  const std::string text = std::string(kMonitor) +
                           "at 6.5s watch Emergency_stop chrgsts.empress SWstatus\n"
                           "at 7s input USER_IN3 low\nat 7.3s watch Emergency_stop chrgsts.empress SWstatus\n"
                           "at 8s input USER_IN3 high\nat 8.2s can2 0A105695#23A5A537005A0000\nend 9s\n";
  const Result every = run_in_child(text, true, false);
  ASSERT_TRUE(every.ok) << every.error;
  const Result skipping = run_in_child(text, true, true);
  ASSERT_TRUE(skipping.ok) << skipping.error;
  ASSERT_GE(every.lines.size(), 3U);
  EXPECT_EQ(every.lines, skipping.lines);
  EXPECT_NE(every.profile.find("passes skipped: 0,"), std::string::npos) << every.profile;
  EXPECT_EQ(skipping.profile.find("passes skipped: 0,"), std::string::npos) << skipping.profile;
  // Same instructions counted, same cycles: the clock is the same.
  const auto counts = [](const std::string &p) { return p.substr(p.find("instructions:"), p.find('\n', p.find("instructions:")) - p.find("instructions:")); };
  EXPECT_EQ(counts(every.profile), counts(skipping.profile));
}

}  // namespace
