// brenlo-sim run and serve: the examples give their excerpts, errors stop
// before anything is simulated, the writers' formats, and the same trace
// whatever the pacing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/can.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge.h"
#include "cli.h"
#include "core/kernel.h"
#include "pacer.h"
#include "writers.h"

namespace fs = std::filesystem;

namespace {

const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path();

fs::path tool_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "brenlo-sim"; }

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/brenlo-tool-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path operator/(const std::string &name) const { return path / name; }
};

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

void write_file(const fs::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// brenlo-sim in this process, as main() would call it.
int tool(std::vector<std::string> args) { return brenlo_tool::main_words(std::move(args)); }

std::vector<std::string> run_trace(const fs::path &scenario, const TempDir &dir) {
  const fs::path trace = dir / "trace.txt";
  EXPECT_EQ(tool({"run", "--trace", trace.string(), scenario.string()}), 0);
  return lines_of(slurp(trace));
}

TEST(ToolRun, ExamplesGiveTheirExcerpts) {
  int checked = 0;
  for (const auto &entry : fs::directory_iterator(kRoot / "examples")) {
    if (entry.path().extension() != ".scn") continue;
    const fs::path expected = fs::path(entry.path()).replace_extension(".expected");
    ASSERT_TRUE(fs::exists(expected)) << "no excerpt beside " << entry.path();
    TempDir dir;
    const std::vector<std::string> trace = run_trace(entry.path(), dir);
    size_t at = 0;
    for (const std::string &want : lines_of(slurp(expected))) {
      if (want.empty() || want[0] == '#') continue;
      while (at < trace.size() && trace[at] != want) ++at;
      ASSERT_LT(at, trace.size()) << entry.path().filename() << ": missing, or out of order: " << want;
      ++at;
    }
    ++checked;
  }
  EXPECT_GE(checked, 4);
}

// Each statement reaches the board at its time, through the model it names.
TEST(ToolRun, StatementsActOnTheBoardAtTheirTime) {
  const struct {
    const char *scenario;
    std::vector<std::string> want;  // in order
  } cases[] = {
      {"at 1s input USER_IN2 high\nat 1.2s watch SWstatus\nend 1.2s\n",
       {"1.000000 input USER_IN2 1", "1.200000 var SWstatus 2"}},
      {"at 2s reset\nend 2.5s\n", {"0.000000 reset power-on", "2.000000 reset external"}},
      {"at 0s fail HAL_CAN_Init\nend 1s\n", {"0.000000 reset power-on", "error-handler"}},
      // At power-on, before the firmware's first call.
      {"at 0s fail HAL_RCC_OscConfig\nend 1s\n", {"0.000000 reset power-on", "error-handler"}},
      {"at 0s input USER_IN3 low\nend 1s\n", {"0.000000 reset power-on", "0.000000 input USER_IN3 0"}},
      {"at 0s analog temp4 4095\nat 0s analog temp1 3.3V\nat 3s watch tempsen[0] tempsen[3] tempsen[1]\nend 3s\n",
       {"3.000000 var tempsen[0] 94", "3.000000 var tempsen[3] 94", "3.000000 var tempsen[1] 0"}},
      {"every 500ms from 2s serial A55A081122334400\nat 5s watch can2TX_msg\nend 5s\n",
       {"5.000000 var can2TX_msg 17,34,232,3,51,68,232,3"}},
      {"at 1s can1 123#R\nat 1.5s can2 0A105695#00\nend 2s\n",
       {"can1 rx 123#R", "can2 rx 0A105695#00"}},  // at the end of each frame
      {"at 5.8s can2 line no-ack\nend 7s\n", {"can2 error no-ack"}},
      {"at 1s watch startCAN\nat 31s watch startCAN\nend 31s\n", {"1.000000 var startCAN 0", "31.000000 var startCAN 1"}},
      // Armed after the boot's only call, a failure waits for the next boot.
      {"at 2s fail HAL_CAN_Init\nat 3s reset\nend 3.5s\n", {"3.000000 reset external", "error-handler"}},
  };
  for (const auto &c : cases) {
    TempDir dir;
    write_file(dir / "s.scn", c.scenario);
    const std::vector<std::string> trace = run_trace(dir / "s.scn", dir);
    size_t at = 0;
    for (const std::string &want : c.want) {
      // A needle without a time matches the event anywhere after the last.
      const bool timed = want[0] >= '0' && want[0] <= '9';
      while (at < trace.size() && !(timed ? trace[at] == want
                                          : trace[at].find(want) != std::string::npos &&
                                                trace[at].find(' ') + 1 == trace[at].find(want))) {
        ++at;
      }
      ASSERT_LT(at, trace.size()) << c.scenario << "missing: " << want;
      ++at;
    }
  }
}

// Nothing is simulated (no output appears) when the command line or the
// scenario is wrong; the status says which.
TEST(ToolRun, ErrorsExitBeforeSimulating) {
  TempDir dir;
  write_file(dir / "good.scn", "end 1s\n");
  write_file(dir / "bad.scn", "at 1s input USER_IN3 low\nat 2s input USER_IN99 low\nend 3s\n");
  write_file(dir / "noend.scn", "at 1s reset\n");
  const std::string trace = (dir / "out.txt").string();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;  // part of standard error
  } cases[] = {
      {{"run", "--trace", trace, (dir / "bad.scn").string()}, 2, "bad.scn:2: unknown input label 'USER_IN99'"},
      {{"run", "--trace", trace, (dir / "noend.scn").string()}, 2, "noend.scn:1: missing 'end TIME'"},
      {{"run", "--trace", trace, (dir / "none.scn").string()}, 2, "cannot read"},
      {{"run", "--trace", trace}, 2, "run needs a scenario"},
      {{"run", "--trace"}, 2, "needs a value"},
      {{"run", "--speed", "2", (dir / "good.scn").string()}, 2, "--speed is for serve, or run with --panel"},
      {{"run", "--trace", trace, (dir / "good.scn").string(), "x.scn"}, 2, "more than one scenario"},
      {{"walk"}, 2, "unknown command 'walk'"},
      {{}, 2, "no command"},
      {{"serve", "--speed", "0", "--trace", trace}, 2, "--speed wants a number"},
      {{"serve", "--speed", "fast", "--trace", trace}, 2, "--speed wants a number"},
      {{"serve", "--can2", "tcp:1234", "--trace", trace}, 2, "unknown bridge 'tcp:1234'"},
      {{"serve", "--monitor", "/dev/ttyS0", "--trace", trace}, 2, "unknown monitor link"},
      {{"serve", "--trace", trace, (dir / "bad.scn").string()}, 2, "bad.scn:2:"},
      {{"serve", "--trace", trace, "-"}, 2, "give the scenario as a file"},
      {{"run", "--trace", trace, "--candump", "/nonexistent/dir/x.log", (dir / "good.scn").string()}, 2,
       "cannot write /nonexistent/dir/x.log"},
      {{"run", "--trace", trace, dir.path.string()}, 2, "is a directory"},
      {{"serve", "--trace", trace, dir.path.string()}, 2, "is a directory"},
      {{"serve", "--trace", trace, "--can1", "slcan:" + (dir / "bus").string(), "--can2",
        "slcan:" + (dir.path / "." / "bus").string()},
       2, "--can1 and --can2 name the same link"},
      {{"serve", "--trace", trace, "--can2", "slcan:" + (dir / "bus").string(), "--monitor",
        "pty:" + (dir / "bus").string()},
       2, "--can2 and --monitor name the same link"},
      {{"serve", "--trace", trace, "--can1", "socketcand:127.0.0.1:29536", "--can2", "socketcand:127.0.0.1:29536"},
       2, "name the same link"},
      {{"serve", "--trace", trace, "--can2", "socketcand:127.0.0.1"}, 2, "malformed address"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    const int status = tool(c.args);
    const std::string err = testing::internal::GetCapturedStderr();
    std::string joined;
    for (const std::string &a : c.args) joined += a + " ";
    EXPECT_EQ(status, c.status) << joined;
    EXPECT_NE(err.find(c.message), std::string::npos) << joined << "\n  stderr: " << err;
    EXPECT_FALSE(fs::exists(trace)) << joined << ": wrote a trace";
  }
  // A file that is not a link is never replaced by the pseudo-terminal's link.
  write_file(dir / "precious", "keep");
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool({"serve", "--trace", trace, "--can2", "slcan:" + (dir / "precious").string()}), 2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not a symbolic link"), std::string::npos);
  EXPECT_EQ(slurp(dir / "precious"), "keep");
}

// An output on an input, by any name, would cut it short before the run has
// read it; two outputs on one file would interleave. Refused before
// anything is written.
TEST(ToolRun, OutputOnAnInputIsRefused) {
  TempDir dir;
  const std::string scn = (dir / "s.scn").string(), log = (dir / "r.log").string();
  const std::string text = "at 1s replay can1 r.log\nend 2s\n";
  write_file(scn, text);
  write_file(log, "(0.000000) can1 123#01\n");
  fs::create_symlink(scn, dir / "link");
  const std::string link = (dir / "link").string(), fresh = (dir / "new.txt").string();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"run", "--trace", scn, scn}, "--trace " + scn + " is the scenario"},
      {{"run", "--candump", (dir.path / "." / "s.scn").string(), scn}, "is the scenario"},
      {{"run", "--vcd", link, scn}, "--vcd " + link + " is the scenario"},
      {{"run", "--svg", scn, link}, "is the scenario"},
      {{"run", "--trace", fresh, "--candump", log, scn}, "--candump " + log + " is the log"},
      {{"run", "--trace", fresh, "--vcd", (dir.path / "." / "new.txt").string(), scn}, "is the same file as --trace"},
      {{"serve", "--trace", scn, scn}, "is the scenario"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(tool(c.args), 2) << c.args[2];
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(slurp(scn), text);
    EXPECT_EQ(slurp(log), "(0.000000) can1 123#01\n");
    EXPECT_FALSE(fs::exists(fresh));
  }
}

// A scenario from a pipe (`run <(...)`) or a FIFO is read once, as it comes,
// and runs as the same file would.
TEST(ToolRun, ScenarioFromAPipeOrFifoRuns) {
  TempDir dir;
  const std::string text = "at 1s input USER_IN2 high\nat 1.2s watch SWstatus\nend 1.2s\n";
  write_file(dir / "s.scn", text);
  const std::vector<std::string> want = run_trace(dir / "s.scn", dir);
  ASSERT_NE(std::find(want.begin(), want.end(), "1.200000 var SWstatus 2"), want.end());
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (bool fifo : {false, true}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string path = "/dev/fd/" + std::to_string(fds[0]);
    if (fifo) {
      close(fds[0]);
      close(fds[1]);
      path = (dir / "fifo").string();
    }
    std::thread writer([&] {
      const int w = fifo ? open(path.c_str(), O_WRONLY) : fds[1];
      (void)!write(w, text.data(), text.size());
      close(w);
    });
    const fs::path trace = dir / "pipe.txt";
    EXPECT_EQ(tool({"run", "--trace", trace.string(), path}), 0) << path;
    writer.join();
    if (!fifo) close(fds[0]);
    EXPECT_EQ(lines_of(slurp(trace)), want) << path;
  }
}

// A device or a stream that never ends a line is refused at its first line,
// not read forever.
TEST(ToolRun, EndlessOrBinaryScenarioIsRefused) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool({"run", "/dev/zero"}), 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("/dev/zero:1: NUL byte"), std::string::npos) << err;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  signal(SIGPIPE, SIG_IGN);
  // Endless for the tool: it must stop long before the writer would.
  size_t sent = 0;
  std::thread writer([w = fds[1], &sent] {
    const std::string chunk(4096, 'x');
    ssize_t n;
    while (sent < (16U << 20) && (n = write(w, chunk.data(), chunk.size())) > 0) sent += static_cast<size_t>(n);
    close(w);
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool({"run", "/dev/fd/" + std::to_string(fds[0])}), 2);
  close(fds[0]);  // the writer now meets a closed pipe
  writer.join();
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(":1: line longer than 65536 bytes"), std::string::npos) << err;
  EXPECT_LT(sent, 1U << 20);
}

// Many replays at once need no file each: with a dozen descriptors all 101
// overlapping replays send all their frames. A log that cannot be read is
// an error, not frames left out.
TEST(ToolRun, OverlappingReplaysNeedNoFileEach) {
  TempDir dir;
  write_file(dir / "r.log", "(0.000000) can1 123#01\n(0.500000) can1 124#02\n(1.000000) can1 125#03\n");
  write_file(dir / "s.scn", "every 10ms from 1s to 2s replay can1 r.log\nend 3.1s\n");
  // The tool alone with standard input, output and error, and `files`
  // descriptors at most.
  auto run = [&](int files) {
    const std::string tool_bin = tool_path().string(), trace = (dir / "t.txt").string(),
                      scn = (dir / "s.scn").string(), err = (dir / "err.txt").string();
    const pid_t pid = fork();
    if (pid == 0) {
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(e, 2);
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      struct rlimit rl;
      getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = static_cast<rlim_t>(files);
      setrlimit(RLIMIT_NOFILE, &rl);
      execl(tool_bin.c_str(), tool_bin.c_str(), "run", "--trace", trace.c_str(), scn.c_str(), nullptr);
      _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(run(12), 0) << slurp(dir / "err.txt");
  const std::vector<std::string> t = lines_of(slurp(dir / "t.txt"));
  EXPECT_EQ(std::count_if(t.begin(), t.end(), [](const std::string &l) { return l.find(" can1 rx ") != l.npos; }),
            303);
  // Room for the scenario and the trace, none for the log. (A sanitizer
  // checks memory through a pipe of its own, which needs room too.)
#if defined(__SANITIZE_ADDRESS__)
  return;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return;
#endif
#endif
  EXPECT_EQ(run(5), 2);
  EXPECT_NE(slurp(dir / "err.txt").find("/r.log: Too many open files at "), std::string::npos)
      << slurp(dir / "err.txt");
}

// What the user typed comes back cut and escaped: a megabyte of one word or
// binary garbage must not flood or drive the terminal.
TEST(ToolRun, ErrorsShowLongAndBinaryWordsCutAndEscaped) {
  TempDir dir;
  const struct {
    std::string text;
    std::string shown;  // part of the message
  } cases[] = {
      {"at 1s " + std::string(1 << 20, 'x') + "\nend 2s\n", "line longer than 65536 bytes"},
      {"at 1s input " + std::string(50000, 'Q') + " low\nend 2s\n", "QQQQ... (50000 bytes)"},
      {"at 1s \x01\x1b[2J\xff\xfe rest\nend 2s\n", "unknown statement '\\x01\\x1B[2J\\xFF\\xFE'"},
      {"at 1s watch \x1b]0;pwned\x07\nend 2s\n", "malformed variable name '\\x1B]0;pwned\\x07'"},
  };
  for (const auto &c : cases) {
    write_file(dir / "s.scn", c.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tool({"run", "--trace", (dir / "t").string(), (dir / "s.scn").string()}), 2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.shown), std::string::npos) << err.substr(0, 300);
    EXPECT_LT(err.size(), 400U);
    for (char ch : err) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << "raw byte " << int(ch);
  }
}

// A run leaves nothing behind that changes the next: every output of a
// second run in the same process is the same, byte for byte.
TEST(ToolRun, RunsRepeatBitForBit) {
  TempDir dir;
  const fs::path scn = kRoot / "examples" / "emergency-stop.scn";
  std::vector<std::string> outputs[2];
  for (int i = 0; i < 2; ++i) {
    const std::string p = (dir / std::to_string(i)).string();
    ASSERT_EQ(tool({"run", "--trace", p + ".trace", "--candump", p + ".log", "--vcd", p + ".vcd", "--svg", p + ".svg",
                    scn.string()}),
              0);
    for (const char *ext : {".trace", ".log", ".vcd", ".svg"}) outputs[i].push_back(slurp(p + ext));
  }
  for (size_t k = 0; k < outputs[0].size(); ++k) {
    EXPECT_FALSE(outputs[0][k].empty()) << k;
    EXPECT_TRUE(outputs[0][k] == outputs[1][k]) << "output " << k << " differs between runs";
  }
}

// Output that cannot be written is an internal failure, not a success.
TEST(ToolRun, UnwritableOutputFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  TempDir dir;
  write_file(dir / "s.scn", "end 10s\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool({"run", "--trace", "/dev/full", (dir / "s.scn").string()}), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("could not write"), std::string::npos);
}

TEST(ToolRun, HelpAndVersion) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(tool({"--help"}), 0);
  const std::string help = testing::internal::GetCapturedStdout();
  for (const char *word : {"brenlo-sim run", "brenlo-sim serve", "--candump", "--speed", "slcan:PATH", "every",
                           "socketcand:HOST:PORT", "replay can1|can2", "Operations `fail` takes", " HAL_CAN_Init",
                           " HAL_RCC_OscConfig", " HAL_CAN_AddTxMessage"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
  // Nothing the firmware never calls, nothing without a status.
  for (const char *word : {" HAL_InitTick", " HAL_DMA_Start_IT", " HAL_CAN_Stop", " HAL_GPIO_WritePin"}) {
    EXPECT_EQ(help.find(word), std::string::npos) << word;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(tool({"--version"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "brenlo-sim " BRENLO_TOOL_VERSION "\n");
}

// A session with frames both ways, inputs and lights, through every writer.
const char kSession[] =
    "at 0s analog temp4 1.75V\n"
    "every 500ms from 2s to 40s serial A55A081122334400\n"
    "every 1s from 31s to 40s can2 0A105695#23A5A537005A0000\n"
    "at 32.5s can1 123#0102\n"
    "at 35s input USER_IN3 low\n"
    "end 40s\n";

TEST(ToolRun, CandumpHasEveryFrameOfTheTrace) {
  TempDir dir;
  write_file(dir / "s.scn", kSession);
  ASSERT_EQ(tool({"run", "--trace", (dir / "t").string(), "--candump", (dir / "c.log").string(),
                  (dir / "s.scn").string()}),
            0);
  std::vector<std::string> from_trace;
  const std::regex can_line(R"(^(\d+\.\d{6}) (can[12]) (tx|rx) (\S+)$)");
  for (const std::string &l : lines_of(slurp(dir / "t"))) {
    std::smatch m;
    if (std::regex_match(l, m, can_line)) from_trace.push_back("(" + m[1].str() + ") " + m[2].str() + " " + m[4].str());
  }
  const std::vector<std::string> dump = lines_of(slurp(dir / "c.log"));
  EXPECT_EQ(dump, from_trace);
  const std::regex candump(R"(^\(\d+\.\d{6}\) can[12] ([0-9A-F]{3}|[0-9A-F]{8})#([0-9A-F]{2}){0,8}(R\d?)?$)");
  for (const std::string &l : dump) EXPECT_TRUE(std::regex_match(l, candump)) << l;
  // Both directions and both buses are there.
  auto has = [&](const std::string &s) {
    for (const std::string &l : dump) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(") can2 0A105695#23A5A537005A0000"));
  EXPECT_TRUE(has(") can2 0A100100#"));
  EXPECT_TRUE(has(") can2 0A100102#1122E803"));
  EXPECT_TRUE(has("(32.5") && has(") can1 123#0102"));
}

TEST(ToolRun, VcdDumpsPinsLightsAndChannels) {
  TempDir dir;
  write_file(dir / "s.scn", kSession);
  ASSERT_EQ(tool({"run", "--trace", (dir / "t").string(), "--vcd", (dir / "w.vcd").string(), (dir / "s.scn").string()}),
            0);
  const std::vector<std::string> vcd = lines_of(slurp(dir / "w.vcd"));
  std::map<std::string, std::string> code;  // name -> identifier
  size_t defs_end = 0;
  const std::regex var(R"(^\$var (wire|reg) (\d+) (\S+) (\S+) \$end$)");
  for (size_t i = 0; i < vcd.size(); ++i) {
    std::smatch m;
    if (std::regex_match(vcd[i], m, var)) code[m[4].str()] = m[3].str();
    if (vcd[i] == "$enddefinitions $end") defs_end = i;
  }
  ASSERT_GT(defs_end, 0U);
  EXPECT_NE(std::find(vcd.begin(), vcd.end(), "$timescale 1ns $end"), vcd.end());
  for (const char *name : {"USER_OUT1", "USER_OUT4", "USER_IN3", "heartbeat", "light1_green", "light1_red",
                           "fan1_compare", "tim3_ch1_compare", "tim3_ch1_running", "can2_id"}) {
    EXPECT_TRUE(code.count(name)) << name;
  }
  // Value changes per variable at their time, in nanoseconds.
  std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> changes;
  std::map<std::string, std::string> by_code;
  for (const auto &kv : code) by_code[kv.second] = kv.first;
  uint64_t t = 0;
  uint64_t last = 0;
  for (size_t i = defs_end + 1; i < vcd.size(); ++i) {
    const std::string &l = vcd[i];
    if (l.empty() || l[0] == '$') continue;
    if (l[0] == '#') {
      t = std::stoull(l.substr(1));
      EXPECT_GE(t, last) << "time goes backwards at line " << i;
      last = t;
    } else if (l[0] == 'b') {
      const size_t sp = l.find(' ');
      changes[by_code[l.substr(sp + 1)]].push_back({t, l.substr(1, sp - 1)});
    } else {
      changes[by_code[l.substr(1)]].push_back({t, l.substr(0, 1)});
    }
  }
  auto value_at = [&](const std::string &name, uint64_t ns) {
    std::string v = "?";
    for (const auto &c : changes[name]) {
      if (c.first > ns) break;
      v = c.second;
    }
    return v;
  };
  // The emergency stop at 35 s: the input at once, AC mains open and the
  // lights red 50 ms later.
  EXPECT_EQ(value_at("USER_IN3", 34'999'999'999ULL), "1");
  EXPECT_EQ(value_at("USER_IN3", 35'000'000'000ULL), "0");
  EXPECT_EQ(value_at("USER_OUT4", 34'000'000'000ULL), "0");
  EXPECT_EQ(value_at("USER_OUT4", 35'100'000'000ULL), "1");
  EXPECT_EQ(value_at("light1_green", 34'000'000'000ULL), "1");
  EXPECT_EQ(value_at("light1_red", 35'100'000'000ULL), "1");
  EXPECT_EQ(value_at("USER_OUT1", 0), "x");
  EXPECT_EQ(value_at("USER_OUT1", 32'000'000'000ULL), "0");
  EXPECT_EQ(value_at("can2_id", 31'001'100'000ULL), "1010000100000101011010010101");  // 0x0A105695
  EXPECT_GT(changes["tim3_ch1_compare"].size(), 10U);  // the breathing light
}

TEST(ToolRun, SvgDrawsRowsBandsStepsAndMarks) {
  TempDir dir;
  write_file(dir / "s.scn", kSession);
  ASSERT_EQ(tool({"run", "--trace", (dir / "t").string(), "--svg", (dir / "d.svg").string(), (dir / "s.scn").string()}),
            0);
  const std::string svg = slurp(dir / "d.svg");
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0U);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  for (const char *row : {">USER_OUT1<", ">USER_OUT4<", ">USER_IN3<", ">emergency stop<", ">light gun1<",
                          ">light gun2<", ">fan1<", ">can1<", ">can2<"}) {
    EXPECT_NE(svg.find(row), std::string::npos) << row;
  }
  EXPECT_NE(svg.find("class=\"on\""), std::string::npos);  // a closed contactor
  EXPECT_NE(svg.find("fill=\"#2f6fdf\""), std::string::npos);  // blue band
  EXPECT_NE(svg.find("fill=\"#22a34a\""), std::string::npos);  // green band
  EXPECT_NE(svg.find("fill=\"#d93025\""), std::string::npos);  // red band
  EXPECT_NE(svg.find("class=\"fan\""), std::string::npos);
  EXPECT_NE(svg.find(">0A105695<"), std::string::npos);
  EXPECT_NE(svg.find(">0A100102<"), std::string::npos);
  EXPECT_NE(svg.find(">123<"), std::string::npos);
  // Every element that opens is closed.
  size_t opens = 0, closes = 0;
  for (size_t i = svg.find('<'); i != std::string::npos; i = svg.find('<', i + 1)) {
    const size_t end = svg.find('>', i);
    ASSERT_NE(end, std::string::npos);
    if (svg[i + 1] == '/') ++closes;
    else if (svg[end - 1] != '/') ++opens;
  }
  EXPECT_EQ(opens, closes);
}

// --- serve -----------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  int err_to = -1;  // where its standard error goes, when set before start()
  std::string buffered;

  // A test that gave up leaves no process behind.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }

  bool start(const std::vector<std::string> &args) {
    // A child that ended by itself must not take the test with it.
    signal(SIGPIPE, SIG_IGN);
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      if (err_to >= 0) dup2(err_to, 2);
      close(to[1]);
      close(from[0]);
      std::vector<char *> argv;
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in = to[1];
    out = from[0];
    return pid > 0;
  }
  // The next line of its output, waiting at most until `deadline`.
  bool line(std::string &l, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const size_t nl = buffered.find('\n');
      if (nl != std::string::npos) {
        l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      buffered.append(buf, static_cast<size_t>(n));
    }
  }
  void say(const std::string &s) { (void)!write(in, s.data(), s.size()); }
  int wait_exit(bool close_input = true) {
    if (close_input && in >= 0) {
      close(in);
      in = -1;
    }
    // A child that does not end within a minute is a failure, not a hang.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        close(out);
        out = -1;
        return -1;
      }
      // Keep draining its output so that it cannot block on a full pipe.
      struct pollfd p = {out, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char buf[4096];
        const ssize_t n = read(out, buf, sizeof buf);
        if (n > 0) buffered.append(buf, static_cast<size_t>(n));
        else usleep(20'000);
      }
    }
    pid = -1;
    close(out);
    out = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Paced or not, the same scenario gives the same events at the same
// virtual times.
TEST(ToolServe, SameTraceAsRun) {
  TempDir dir;
  const std::string scenario = std::string(kSession).replace(std::string(kSession).find("end 40s"), 7,
                                                             "at 40s watch chrgsts\nend 40s");
  write_file(dir / "s.scn", scenario);
  const std::vector<std::string> ran = run_trace(dir / "s.scn", dir);
  ASSERT_FALSE(ran.empty());
  ASSERT_EQ(ran.back(), "40.000000 var chrgsts 1,0,1,0,0,0,0,0");

  Child c;
  ASSERT_TRUE(c.start({tool_path().string(), "serve", "--speed", "50", (dir / "s.scn").string()}));
  // 40 virtual seconds take 0.8 s at this speed; a loaded machine gets slack.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> served;
  std::string l;
  while (c.line(l, deadline)) {
    served.push_back(l);
    if (l == ran.back()) break;
  }
  c.say("quit\n");
  EXPECT_EQ(c.wait_exit(), 0);
  EXPECT_EQ(served, ran);
}

// `run -` reads the scenario from standard input.
TEST(ToolServe, RunReadsTheScenarioFromStandardInput) {
  Child c;
  ASSERT_TRUE(c.start({tool_path().string(), "run", "-"}));
  c.say("at 1s watch startCAN\nend 1s\n");
  close(c.in);
  c.in = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> got;
  std::string l;
  while (c.line(l, deadline)) got.push_back(l);
  EXPECT_EQ(c.wait_exit(false), 0);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "0.000000 reset power-on");
  EXPECT_EQ(got.back(), "1.000000 var startCAN 0");
}

// Statements from standard input apply at the virtual time they are read,
// and the trace says when.
TEST(ToolServe, StandardInputAppliesAtOnceAndIsTraced) {
  Child c;
  ASSERT_TRUE(c.start({tool_path().string(), "serve", "--speed", "20"}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string l;
  // Wait until the board is up (AC mains closes at the end of start-up).
  bool up = false;
  while (!up && c.line(l, deadline)) up = l.find(" pin USER_OUT4 0") != std::string::npos;
  ASSERT_TRUE(up);
  c.say("bogus words\ninput USER_IN2 high\n");
  std::string outside, input;
  std::vector<std::pair<double, int>> answers;  // time, SWstatus
  while (c.line(l, deadline)) {
    if (outside.empty() && l.find(" outside input USER_IN2 high") != std::string::npos) {
      outside = l;
      c.say("watch SWstatus\n");
    }
    if (l.find(" input USER_IN2 1") != std::string::npos) input = l;
    if (l.find(" var SWstatus ") != std::string::npos) {
      const int sw = std::stoi(l.substr(l.rfind(' ') + 1));
      answers.emplace_back(std::stod(l), sw);
      if ((sw & 2) != 0) break;
      c.say("watch SWstatus\n");  // again, until the door lock shows
    }
  }
  c.say("quit\n");
  EXPECT_EQ(c.wait_exit(), 0);
  ASSERT_FALSE(outside.empty());
  ASSERT_FALSE(input.empty());
  // The same instant for the statement and its effect.
  EXPECT_EQ(outside.substr(0, outside.find(' ')), input.substr(0, input.find(' ')));
  ASSERT_FALSE(answers.empty());
  ASSERT_NE(answers.back().second & 2, 0) << "the door lock never tripped";
  // The door lock (bit 1) trips on the 50th 1 ms sample after the input:
  // clear in every answer before that, set in every answer from then on. (The
  // silent monitor may set bit 2 meanwhile.)
  const double t_in = std::stod(input);
  for (const auto &[t, sw] : answers) {
    EXPECT_GE(t, t_in);
    if ((sw & 2) != 0) {
      EXPECT_GT(t - t_in, 0.049 - 1e-6) << t;
    } else {
      EXPECT_LE(t - t_in, 0.050 + 1e-6) << t;
    }
  }
}

// Asked for more speed than the host has, the board runs flat out and still
// reads its input promptly.
TEST(ToolServe, StaysResponsiveWhenTheBoardCannotKeepUp) {
  Child c;
  ASSERT_TRUE(c.start({tool_path().string(), "serve", "--speed", "1000000"}));
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(60);
  std::string l;
  ASSERT_TRUE(c.line(l, deadline));
  for (int round = 0; round < 3; ++round) {
    c.say("watch startCAN\n");
    bool answered = false;
    while (!answered && c.line(l, deadline)) answered = l.find(" var startCAN ") != std::string::npos;
    ASSERT_TRUE(answered) << "round " << round;
  }
  c.say("quit\n");
  EXPECT_EQ(c.wait_exit(), 0);
  // Each answer comes within one short slice; a run-away lag would take
  // minutes here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// `quit`, SIGTERM and the scenario's end stop serve with status 0; the end
// of standard input does not (a serve in the background has none).
TEST(ToolServe, EndsOnQuitSignalAndEndNotOnEndOfInput) {
  TempDir dir;
  write_file(dir / "s.scn", "end 3s\n");
  for (const char *how : {"quit", "SIGTERM", "end"}) {
    Child c;
    std::vector<std::string> args = {tool_path().string(), "serve", "--speed", "20"};
    if (std::string(how) == "end") args.push_back((dir / "s.scn").string());
    ASSERT_TRUE(c.start(args));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string l;
    ASSERT_TRUE(c.line(l, deadline));
    EXPECT_EQ(l, "0.000000 reset power-on");
    // Standard input ends first: the board runs on (AC mains closes at 6 s).
    if (std::string(how) != "quit") {
      close(c.in);
      c.in = -1;
    }
    if (std::string(how) != "end") {
      bool up = false;
      while (!up && c.line(l, deadline)) up = l.find(" pin USER_OUT4 0") != std::string::npos;
      EXPECT_TRUE(up) << how << ": stopped before 6 s: " << l;
    }
    if (std::string(how) == "quit") c.say("quit\n");
    if (std::string(how) == "SIGTERM") kill(c.pid, SIGTERM);
    std::string last = l;
    while (c.line(l, deadline)) last = l;
    EXPECT_EQ(c.wait_exit(false), 0) << how;
    if (std::string(how) == "end") {
      EXPECT_LE(std::stod(last), 3.0) << last;
    }
  }
}

// Bytes written to the monitor's pseudo-terminal reach the board's USART and
// enter the trace at the time they were read.
TEST(ToolServe, MonitorLineFromAPseudoTerminal) {
  TempDir dir;
  const std::string link = (dir / "imd").string();
  Child c;
  ASSERT_TRUE(c.start({tool_path().string(), "serve", "--speed", "20", "--monitor", "pty:" + link}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string l;
  // Reception starts with the main loop; AC mains closing marks it.
  bool up = false;
  while (!up && c.line(l, deadline)) up = l.find(" pin USER_OUT4 0") != std::string::npos;
  ASSERT_TRUE(up);
  ASSERT_TRUE(fs::is_symlink(link));
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  const unsigned char block[] = {0xA5, 0x5A, 0x08, 0x11, 0x22, 0x33, 0x44, 0x00};
  ASSERT_EQ(write(fd, block, sizeof block), static_cast<ssize_t>(sizeof block));
  std::string outside;
  while (c.line(l, deadline)) {
    if (l.find(" outside serial ") != std::string::npos) {
      outside = l;
      break;
    }
  }
  // 8 bytes at 9600 baud take 8.3 ms; ask after that, in virtual time.
  std::string var;
  for (int tries = 0; var.empty() && tries < 200; ++tries) {
    c.say("watch can2TX_msg\n");
    while (c.line(l, deadline)) {
      if (l.find(" var can2TX_msg ") != std::string::npos) {
        if (l.substr(l.rfind(' ') + 1) != "0,0,0,0,0,0,0,0") var = l;
        break;
      }
    }
  }
  close(fd);
  c.say("quit\n");
  EXPECT_EQ(c.wait_exit(), 0);
  ASSERT_FALSE(outside.empty());
  EXPECT_EQ(outside.substr(outside.find(" outside ")), " outside serial A55A081122334400");
  ASSERT_FALSE(var.empty());
  EXPECT_EQ(var.substr(var.rfind(' ') + 1), "17,34,232,3,51,68,232,3");
  EXPECT_GE(std::stod(var) - std::stod(outside), 0.0083);
  EXPECT_FALSE(fs::exists(link));
}

// A pseudo-terminal for a child's standard error, read from our side.
struct Terminal {
  int master = -1, slave = -1;
  Terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Terminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  // Reads until `want` has appeared or the deadline passes.
  bool wait_for(std::string &got, const std::string &want, std::chrono::steady_clock::time_point deadline) {
    while (got.find(want) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
};

// Stopped by a signal, `run` ends at a virtual time with every output whole
// and says so; what it wrote is what a run ending there writes. On a
// terminal it showed its progress meanwhile.
TEST(ToolRun, StopsOnSignalWithEveryOutputWhole) {
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir dir;
    // Repeats from 0 s, so that a run ending at any stop is a valid scenario.
    const std::string body = "every 500ms from 0s serial A55A081122334400\n"
                             "every 1s from 0s can2 0A105695#23A5A537005A0000\n";
    write_file(dir / "long.scn", body + "end 100000s\n");
    Terminal term;
    ASSERT_GE(term.slave, 0);
    Child c;
    c.err_to = term.slave;
    const std::string p = (dir / "o").string();
    ASSERT_TRUE(c.start({tool_path().string(), "run", "--trace", p + ".trace", "--candump", p + ".log", "--vcd",
                         p + ".vcd", "--svg", p + ".svg", (dir / "long.scn").string()}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string err;
    ASSERT_TRUE(term.wait_for(err, " s simulated, ", deadline)) << err;
    ASSERT_TRUE(term.wait_for(err, " left", deadline)) << err;
    kill(c.pid, sig);
    const int status = c.wait_exit();
    EXPECT_EQ(status, 128 + sig);
    ASSERT_TRUE(term.wait_for(err, "outputs are complete", deadline)) << err;
    const std::smatch m = [&] {
      std::smatch r;
      std::regex_search(err, r, std::regex(R"(stopped by (SIGINT|SIGTERM) at (\d+\.\d{6}) s)"));
      return r;
    }();
    ASSERT_FALSE(m.empty()) << err;
    EXPECT_EQ(m[1].str(), sig == SIGINT ? "SIGINT" : "SIGTERM");
    const std::string stop = m[2].str();
    for (const char *ext : {".trace", ".log", ".vcd"}) {
      const std::string text = slurp(p + ext);
      ASSERT_FALSE(text.empty()) << ext;
      EXPECT_EQ(text.back(), '\n') << ext << " ends mid-line";
    }
    const std::string svg = slurp(p + ".svg");
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    // The dump's last time stamp is the stop, in nanoseconds.
    const std::vector<std::string> vcd = lines_of(slurp(p + ".vcd"));
    std::string last_stamp;
    for (const std::string &v : vcd) {
      if (!v.empty() && v[0] == '#') last_stamp = v;
    }
    EXPECT_EQ(last_stamp, "#" + std::to_string(static_cast<uint64_t>(std::llround(std::stod(stop) * 1e9))));
    // The same scenario ending at the stop gives the same trace and log.
    write_file(dir / "short.scn", body + "end " + stop + "s\n");
    ASSERT_EQ(tool({"run", "--trace", p + "2.trace", "--candump", p + "2.log", (dir / "short.scn").string()}), 0);
    EXPECT_TRUE(slurp(p + ".trace") == slurp(p + "2.trace")) << "trace differs from a run ending at " << stop;
    EXPECT_TRUE(slurp(p + ".log") == slurp(p + "2.log"));
  }
}

// A link that a running serve owns is refused to a second one, which leaves
// it alone.
// A stop asked for between two statements of a slice is acted on at the
// next instant, not at the slice's end; what was simulated is then the run
// that ends there.
TEST(ToolRun, StopsAtTheInstantItIsAskedFor) {
  TempDir dir;
  const std::string body =
      "every 1ms from 1005ms input USER_IN1 high\n"
      "every 1ms from 1005500us input USER_IN1 low\n"
      "every 1ms from 1005500us input USER_IN2 high\n"
      "every 1ms from 1006ms input USER_IN2 low\n";
  write_file(dir / "s.scn", body + "end 3s\n");
  struct Stopper : sim::Observer {
    void on_input(sim::Time t, std::string_view label, int) override {
      if (t == sim::us(1006500) && label == "USER_IN1") raise(SIGTERM);
    }
  } stopper;
  sim::kernel().add_observer(&stopper);
  testing::internal::CaptureStderr();
  const int status = tool({"run", "--trace", (dir / "a.trace").string(), (dir / "s.scn").string()});
  const std::string err = testing::internal::GetCapturedStderr();
  sim::kernel().remove_observer(&stopper);
  EXPECT_EQ(status, 128 + SIGTERM);
  EXPECT_NE(err.find("stopped by SIGTERM at 1.006500 s"), std::string::npos) << err;
  write_file(dir / "e.scn", body + "end 1006500us\n");
  ASSERT_EQ(tool({"run", "--trace", (dir / "e.trace").string(), (dir / "e.scn").string()}), 0);
  EXPECT_EQ(lines_of(slurp(dir / "a.trace")).back(), "1.006500 input USER_IN2 1");
  EXPECT_TRUE(slurp(dir / "a.trace") == slurp(dir / "e.trace"));
}

TEST(ToolServe, SecondServeOnALinkIsRefused) {
  TempDir dir;
  const std::string link = (dir / "can2").string();
  Child first;
  ASSERT_TRUE(first.start({tool_path().string(), "serve", "--speed", "5", "--can2", "slcan:" + link}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string l;
  ASSERT_TRUE(first.line(l, deadline));
  ASSERT_TRUE(fs::is_symlink(link));
  const fs::path target = fs::read_symlink(link);
  for (const std::string &again : {link, (dir.path / "." / "can2").string()}) {
    Terminal term;
    Child second;
    second.err_to = term.slave;
    ASSERT_TRUE(second.start({tool_path().string(), "serve", "--can2", "slcan:" + again}));
    std::string err;
    if (!term.wait_for(err, "another brenlo-sim serve that is still running", deadline)) {
      ADD_FAILURE() << "a second serve took the link: " << err;
      kill(second.pid, SIGKILL);
    }
    EXPECT_EQ(second.wait_exit(), 2);
    EXPECT_EQ(fs::read_symlink(link), target) << "the first serve's link was re-pointed";
  }
  first.say("quit\n");
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(link));
  // Once the first has gone the path is free again.
  Child third;
  ASSERT_TRUE(third.start({tool_path().string(), "serve", "--can2", "slcan:" + link}));
  ASSERT_TRUE(third.line(l, deadline));
  third.say("quit\n");
  EXPECT_EQ(third.wait_exit(), 0);
}

// On a shorted line the adapter's status flags show the bus errors and the
// controller's error state; a refused bit rate keeps the channel shut and is
// said on standard error, not once per retry of a client in a loop.
TEST(ToolServe, SlcanReportsTheLinesErrorsAndRefusesOtherRates) {
  TempDir dir;
  write_file(dir / "s.scn", "at 0s can2 line short\nend 3600s\n");
  const std::string link = (dir / "can2").string();
  Terminal term;
  ASSERT_GE(term.slave, 0);
  Child c;
  c.err_to = term.slave;
  ASSERT_TRUE(c.start({tool_path().string(), "serve", "--speed", "50", "--can2", "slcan:" + link,
                       (dir / "s.scn").string()}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string l;
  bool passive = false;
  while (!passive && c.line(l, deadline)) passive = l.find(" can2 error error-passive") != std::string::npos;
  ASSERT_TRUE(passive);
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  auto ask = [&](const std::string &cmd, size_t answers) {
    (void)!write(fd, cmd.data(), cmd.size());
    std::string got;
    while (static_cast<size_t>(std::count_if(got.begin(), got.end(), [](char ch) { return ch == '\r' || ch == '\a'; })) <
           answers) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 10'000) <= 0) break;
      char buf[64];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  EXPECT_EQ(ask("S6\rO\r", 2), "\a\a");
  std::string err;
  EXPECT_TRUE(term.wait_for(err,
                            "brenlo-sim: can2: slcan client asked for 500 kbit/s (S6); the bus runs at 125 kbit/s: "
                            "refused, the channel stays closed",
                            deadline))
      << err;
  const auto loop_from = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) ASSERT_EQ(ask("S6\r", 1), "\a");
  const auto loop_s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - loop_from);
  // Another rate is said at once.
  EXPECT_EQ(ask("S8\r", 1), "\a");
  EXPECT_TRUE(term.wait_for(err, "asked for 1000 kbit/s (S8)", deadline)) << err;
  size_t said = 0;
  for (size_t at = err.find("(S6)"); at != std::string::npos; at = err.find("(S6)", at + 1)) ++said;
  EXPECT_LE(said, 2U + static_cast<size_t>(loop_s.count())) << err;
  EXPECT_EQ(ask("S4\rO\r", 2), "\r\r");
  const std::string f = ask("F\r", 1);
  ASSERT_EQ(f.size(), 4U) << f;
  const int flags = std::stoi(f.substr(1, 2), nullptr, 16);
  EXPECT_EQ(flags & 0xA0, 0xA0) << f << ": bus error and error passive expected";
  close(fd);
  c.say("quit\n");
  EXPECT_EQ(c.wait_exit(), 0);
}

// A shorted bus drives the board's controller error-passive, then bus-off;
// the layer brings it back and the trace says so, in the trace's words.
TEST(ToolRun, ControllerStateChangesAreTracedThroughBusOffAndRecovery) {
  TempDir dir;
  write_file(dir / "s.scn", "at 1s can2 line short\nat 25s can2 line ok\nend 26s\n");
  std::vector<std::string> states;
  sim::Time off = -1, back = -1;
  for (const std::string &l : run_trace(dir / "s.scn", dir)) {
    const size_t at = l.find(" can2 state ");
    if (at == std::string::npos) continue;
    states.push_back(l.substr(at + 12));
    const sim::Time t = sim::us(std::llround(std::stod(l.substr(0, at)) * 1e6));
    if (states.back() == "bus-off") off = t;
    if (states.back() == "error-active") back = t;
  }
  EXPECT_EQ(states, (std::vector<std::string>{"error-passive", "bus-off", "error-active"}));
  // Not before 128 x 11 recessive bits at 125 kbit/s.
  EXPECT_GE(back - off, sim::us(128 * 11 * 8));
}

// A run's candump log replayed into a new run gives the board the same bus,
// so the board does the same things at the same times.
// Statements faster than the line: the run keeps a bounded queue and the
// trace says what was lost, at the statement that lost it.
TEST(ToolRun, ProducersFasterThanTheLineAreCutAndTraced) {
  TempDir dir;
  write_file(dir / "flood.scn", "every 1ms from 0s to 99ms serial " + std::string(2000, 'A') +
                                    "\n"
                                    "at 0s can1 line short\n"
                                    "every 10us from 0s to 700ms can1 123#\n"
                                    "end 700ms\n");
  const std::vector<std::string> trace = run_trace(dir / "flood.scn", dir);
  std::vector<std::string> serial, can;
  size_t lost = 0;
  for (const std::string &l : trace) {
    const size_t at = l.find(" serial dropped ");
    if (at != std::string::npos) {
      serial.push_back(l);
      lost += std::stoul(l.substr(at + 16));
    }
    if (l.find(" can1 dropped ") != std::string::npos) can.push_back(l);
  }
  // 65 blocks of 1000 are in by 65 ms, less the 62 characters out by then;
  // by 99 ms 95 are out, and the line holds its bound.
  ASSERT_EQ(serial.size(), 35U);
  EXPECT_EQ(serial.front(), "0.065000 serial dropped 402");
  EXPECT_EQ(lost, 100U * 1000U - 95U - 65536U);
  // The shorted bus holds every frame: the 65537th, at 655.36 ms, is the
  // first one lost.
  ASSERT_EQ(can.size(), 70001U - 65536U);
  EXPECT_EQ(can.front(), "0.655360 can1 dropped 123#");
}

TEST(ToolRun, ReplayOfARecordedRunReproducesIt) {
  TempDir dir;
  const std::string head = "at 0s analog temp4 1.75V\nevery 500ms from 2s to 40s serial A55A081122334400\n";
  write_file(dir / "a.scn", head +
                                "every 1s from 31s to 38s can2 0A105695#23A5A537005A0000\n"
                                "at 32.5s can1 123#0102\n"
                                "at 35s input USER_IN3 low\n"
                                "at 36.2s can2 0A105695#00A55A3700000000\n"
                                "end 40s\n");
  ASSERT_EQ(tool({"run", "--trace", (dir / "a.trace").string(), "--candump", (dir / "a.log").string(),
                  (dir / "a.scn").string()}),
            0);
  const std::string log = slurp(dir / "a.log");
  ASSERT_FALSE(log.empty());
  const std::string first = log.substr(1, log.find(')') - 1);
  write_file(dir / "b.scn", head + "at " + first + "s replay can2 a.log\nat " + first +
                                "s replay can1 a.log\nat 35s input USER_IN3 low\nend 40s\n");
  ASSERT_EQ(tool({"run", "--trace", (dir / "b.trace").string(), "--candump", (dir / "b.log").string(),
                  (dir / "b.scn").string()}),
            0);
  const std::vector<std::string> a = lines_of(slurp(dir / "a.trace")), b = lines_of(slurp(dir / "b.trace"));
  EXPECT_GT(std::count_if(a.begin(), a.end(), [](const std::string &x) { return x.find(" rx ") != std::string::npos; }),
            8);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(log == slurp(dir / "b.log"));
}

// --- Bridge framing ----------------------------------------------------------------

TEST(ToolBridge, SlcanCommandsAndAnswers) {
  const struct {
    const char *in;
    const char *answer;
    size_t frames;
  } cases[] = {
      {"V\r", "V1013\r", 0},
      {"N\r", "NB2E1\r", 0},
      {"C\rS4\rO\r", "\r\r\r", 0},
      {"S6\r", "\a", 0},   // the bus runs at 125 kbit/s only
      {"S9\r", "\a", 0},
      {"t12320102\r", "\a", 0},  // closed channel
      {"O\rO\r", "\r\a", 0},
      {"O\rt12320102\r", "\rz\r", 1},
      {"O\rT0A1056958A5A5A5A5A5A5A5A5\r", "\rZ\r", 1},
      {"O\rr1230\rR0A1056952\r", "\rz\rZ\r", 2},
      {"O\rt1239\r", "\r\a", 0},
      {"O\rt12320\r", "\r\a", 0},
      {"O\rT2A10569500\r", "\r\a", 0},
      {"O\rt8000\r", "\r\a", 0},
      {"O\rt123201XY\r", "\r\a", 0},
      {"L\rt1230\r", "\r\a", 0},  // listen only
      {"O\rF\r", "\rF00\r", 0},
      // A refused rate keeps the channel shut until a good one is set.
      {"S6\rO\rt1230\r", "\a\a\a", 0},
      {"S6\rL\r", "\a\a", 0},
      {"S6\rC\rO\r", "\a\r\a", 0},
      {"S6\rS4\rO\rt1230\r", "\a\r\rz\r", 1},
      {"x\r", "\a", 0},
      {"O\r\nt1230\r\n", "\rz\r", 1},
  };
  for (const auto &c : cases) {
    brenlo_tool::Slcan s;
    std::vector<sim::CanFrame> frames;
    const std::string in = c.in;
    EXPECT_EQ(s.feed(in.data(), in.size(), frames), c.answer) << c.in;
    EXPECT_EQ(frames.size(), c.frames) << c.in;
  }
  // Split across reads, the command still lands whole.
  brenlo_tool::Slcan s;
  std::vector<sim::CanFrame> frames;
  EXPECT_EQ(s.feed("O\rT0A10", 7, frames), "\r");
  EXPECT_EQ(s.feed("5695823A5A537005A0000\r", 22, frames), "Z\r");
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(sim::format_frame(frames[0]), "0A105695#23A5A537005A0000");
  // A runaway line is refused once, and the next command works.
  std::string junk(200, 'A');
  junk += "\rV\r";
  EXPECT_EQ(s.feed(junk.data(), junk.size(), frames), "\aV1013\r");
  EXPECT_EQ(s.overlong(), 1U);
}

// `F` reports the errors seen since the last `F`, and a shorted line while
// it lasts.
TEST(ToolBridge, SlcanStatusFlagsReportTheErrorState) {
  brenlo_tool::Slcan s;
  std::vector<sim::CanFrame> frames;
  auto ask = [&](const std::string &in) { return s.feed(in.data(), in.size(), frames); };
  EXPECT_EQ(ask("O\rF\r"), "\rF00\r");
  s.note_error("bit");
  EXPECT_EQ(ask("F\r"), "F80\r");
  EXPECT_EQ(ask("F\r"), "F00\r");  // read and cleared
  s.note_error("error-passive");
  EXPECT_EQ(ask("F\r"), "F24\r");
  s.note_error("bus-off");
  EXPECT_EQ(ask("F\r"), "FA4\r");
  s.set_line_short(true);
  EXPECT_EQ(ask("F\r"), "F80\r");
  EXPECT_EQ(ask("F\r"), "F80\r");
  s.set_line_short(false);
  EXPECT_EQ(ask("F\r"), "F00\r");
}

TEST(ToolBridge, SocketcandFraming) {
  const struct {
    const char *frame;
    const char *out;
  } outs[] = {
      {"0A100100#0123000000000000", "< frame 0A100100 31.002216 0123000000000000 >"},
      {"123#", "< frame 123 31.002216  >"},
      {"7FF#R8", "< frame 7FF 31.002216  >"},
  };
  for (const auto &c : outs) {
    sim::CanFrame f;
    ASSERT_TRUE(sim::parse_frame(c.frame, f));
    EXPECT_EQ(brenlo_tool::socketcand_frame(sim::us(31'002'216), f), c.out);
  }
  const struct {
    const char *in;
    const char *frame;  // nullptr: refused
  } ins[] = {
      // As python-can writes them: no padding, lower case.
      {"< send A105695 8 23 a5 a5 37 0 5a 0 0 >", "0A105695#23A5A537005A0000"},
      {"< send 123 2 1 2 >", "123#0102"},
      {"< send 7 0 >", "007#"},
      {"< send 0123 1 ff >", "00000123#FF"},  // four digits: extended
      {"< send 123 3 1 2 >", nullptr},
      {"< send 123 9 1 2 3 4 5 6 7 8 9 >", nullptr},
      {"< send 3FFFFFFF 0 >", nullptr},
      {"< send 123 1 100 >", nullptr},
      {"< send xyz 0 >", nullptr},
      {"< frame 123 1.0 00 >", nullptr},
  };
  for (const auto &c : ins) {
    sim::CanFrame f;
    const bool ok = brenlo_tool::socketcand_send(c.in, f);
    EXPECT_EQ(ok, c.frame != nullptr) << c.in;
    if (ok && c.frame != nullptr) {
      EXPECT_EQ(sim::format_frame(f), c.frame) << c.in;
    }
  }
}

// Who may reach a listening address: the warning for one off loopback
// depends on it.
TEST(ToolBridge, LoopbackAddressesAreToldApart) {
  const struct {
    const char *host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true}, {"127.255.3.4", true}, {"0.0.0.0", false},         {"10.0.0.1", false},
      {"128.0.0.1", false}, {"::1", true},        {"::", false},              {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", false}, {"fe80::1", false},
  };
  for (const auto &c : cases) {
    struct sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    if (std::strchr(c.host, ':') == nullptr) {
      auto *in = reinterpret_cast<struct sockaddr_in *>(&ss);
      in->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.host, &in->sin_addr), 1) << c.host;
    } else {
      auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.host, &in6->sin6_addr), 1) << c.host;
    }
    EXPECT_EQ(brenlo_tool::loopback_address(reinterpret_cast<struct sockaddr *>(&ss)), c.loopback) << c.host;
  }
}

// The pace holds over any pattern of wake-ups: the board is always run to
// where the wall clock says, in slices, and the anchor moves only when the
// host truly cannot keep up, which it then says.
TEST(ToolServe, PacerKeepsThePaceAndSaysWhenItCannot) {
  const int64_t ms = 1'000'000;
  for (int64_t gap_ms : {1, 3, 7, 40}) {
    brenlo_tool::Pacer p(100, 0);
    sim::Time now = 0;
    std::string note;
    for (int64_t wall = 0; wall <= 10'000 * ms; wall += gap_ms * ms) {
      for (;;) {
        const sim::Time t = p.target(wall, now, note);
        EXPECT_TRUE(note.empty()) << note;
        if (t <= now) break;
        now = t;  // a host that keeps up
      }
    }
    // 10 wall seconds at 100x, to within one gap.
    EXPECT_NEAR(sim::to_seconds(now), 1000.0, 0.1 * static_cast<double>(gap_ms) + 1e-6) << gap_ms << " ms gaps";
  }
  // A host that manages only 50x is told so, once, and then runs flat out.
  brenlo_tool::Pacer p(100, 0);
  sim::Time now = 0;
  std::string note, said;
  for (int64_t wall = 0; wall <= 5'000 * ms; wall += ms) {
    const sim::Time t = p.target(wall, now, note);
    said += note;
    now = std::min(t, static_cast<sim::Time>(static_cast<long double>(wall) * 50 * sim::kUnitsPerSecond / 1e9L));
  }
  EXPECT_NE(said.find("cannot keep --speed 100"), std::string::npos) << said;
  EXPECT_NE(said.find("about 50x"), std::string::npos) << said;
  EXPECT_EQ(said.find("cannot keep"), said.rfind("cannot keep"));
  EXPECT_EQ(p.wait_ns(now), 0);
}

// The picture keeps what a pixel can show, whatever the length of the run;
// the fan lane shows the drive in percent.
TEST(ToolRun, SvgIsBoundedByItsPixelsAndShowsFanDrive) {
  brenlo_tool::SvgWriter w;
  const sim::Time day = sim::sec(86'400);
  w.set_span(day);
  sim::CanFrame f;
  ASSERT_TRUE(sim::parse_frame("0A100100#0023212120200000", f));
  for (sim::Time t = sim::ms(5); t < day; t += sim::ms(50)) {
    w.on_can(t, 2, sim::CanDir::Tx, f);
    w.on_pin(t, "USER_OUT1", (t / sim::ms(50)) % 2 ? '0' : '1');
  }
  w.on_pwm(sim::sec(10), 1, 0);     // full drive
  w.on_pwm(sim::sec(20000), 1, 101);  // none
  w.on_pwm(sim::sec(40000), 1, 50);
  const std::string svg = w.render(day, "day");
  EXPECT_LT(svg.size(), 600'000U) << "1.7 million events drawn one by one";
  EXPECT_NE(svg.find(">0A100100<"), std::string::npos);
  EXPECT_NE(svg.find("drive, 0..100 %"), std::string::npos);
  // Full drive at the top of the lane, none at its foot, 50 at about half.
  const size_t fan = svg.find("class=\"fan\"");
  ASSERT_NE(fan, std::string::npos);
  const size_t d = svg.rfind("<path d=\"", fan);
  std::vector<double> ys;
  std::regex step(R"([ML][0-9.]+ ([0-9.]+))");
  const std::string path = svg.substr(d, fan - d);
  for (auto it = std::sregex_iterator(path.begin(), path.end(), step); it != std::sregex_iterator(); ++it) {
    ys.push_back(std::stod((*it)[1].str()));
  }
  ASSERT_GE(ys.size(), 6U);
  const double top = ys[0], foot = ys[2], half = ys[4];
  EXPECT_LT(top, foot);
  EXPECT_NEAR((half - top) / (foot - top), 50.0 / 101.0, 0.02);
}

TEST(ToolBridge, FramesEncodeBothWays) {
  const struct {
    const char *frame;
    const char *slcan;
  } cases[] = {
      {"0A100100#0123000000000000", "T0A10010080123000000000000\r"},
      {"123#", "t1230\r"},
      {"7FF#R8", "r7FF8\r"},
      {"0A105695#R", "R0A1056950\r"},
      {"001#FF", "t0011FF\r"},
  };
  for (const auto &c : cases) {
    sim::CanFrame f;
    ASSERT_TRUE(sim::parse_frame(c.frame, f)) << c.frame;
    EXPECT_EQ(brenlo_tool::Slcan::encode(f), c.slcan);
    // What the adapter reports reads back as the same frame.
    brenlo_tool::Slcan s;
    std::vector<sim::CanFrame> got;
    const std::string in = std::string("O\r") + c.slcan;
    s.feed(in.data(), in.size(), got);
    ASSERT_EQ(got.size(), 1U) << c.frame;
    EXPECT_EQ(sim::format_frame(got[0]), c.frame);
    // And through a CAN socket's frame layout.
    struct can_frame cf;
    brenlo_tool::to_socketcan(f, cf);
    sim::CanFrame back;
    ASSERT_TRUE(brenlo_tool::from_socketcan(cf, back));
    EXPECT_EQ(sim::format_frame(back), c.frame);
  }
}

}  // namespace

// The image on the emulated core through the tool: the same board behaviour,
// the same values read by `watch` from the image's own memory, and a profile
// of where the core's time went. Needs the image the README's test command
// builds first.
TEST(ToolRun, ImageRunsTheSameScenarioOnTheEmulatedCore) {
  const fs::path image = kRoot / "build" / "stm32f407" / "brenlo.elf";
  if (!fs::exists(image)) GTEST_SKIP() << "no image at " << image;
  TempDir dir;
  write_file(dir / "s.scn", "at 6.5s can2 0A105695#23A5A537005A0000\n"
                            "at 6.51s watch chrgsts.charging_G1 Dutycycle\nend 6.6s\n");
  const std::string host = (dir / "host.trace").string(), img = (dir / "image.trace").string();
  const std::string prof = (dir / "profile.txt").string();
  ASSERT_EQ(std::system((tool_path().string() + " run --trace " + host + " " + (dir / "s.scn").string()).c_str()), 0);
  ASSERT_EQ(std::system((tool_path().string() + " run --image " + image.string() + " --profile " + prof +
                         " --trace " + img + " " + (dir / "s.scn").string() + " 2>/dev/null")
                            .c_str()),
            0);
  // Events without their times: the image's code takes time of its own.
  const auto events = [](const std::string &path) {
    std::vector<std::string> out;
    for (const std::string &l : lines_of(slurp(path))) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  };
  EXPECT_EQ(events(img), events(host));
  // 100 since the first fan decision; 30 where nothing ran.
  EXPECT_NE(slurp(img).find("var Dutycycle 100"), std::string::npos) << "watch reads the image's own memory";
  EXPECT_NE(slurp(prof).find("DMA2_Stream3_IRQHandler"), std::string::npos);
  // A profile is the emulated core's; an image that is not there is refused.
  EXPECT_EQ(tool({"run", "--profile", prof, (dir / "s.scn").string()}), 2);
  EXPECT_EQ(tool({"run", "--image", (dir / "none.elf").string(), (dir / "s.scn").string()}), 2);
}

// On the image a failure is injected where the operation's own function is
// entered. One the image's build inlined, or kept only as a clone, has none:
// its `fail` is refused, naming it, rather than accepted and never taking
// effect. (The operations are the ones today's image build inlines or clones.)
TEST(ToolRun, ImageRefusesFailOfAnOperationItCannotCatch) {
  const fs::path image = kRoot / "build" / "stm32f407" / "brenlo.elf";
  if (!fs::exists(image)) GTEST_SKIP() << "no image at " << image;
  TempDir dir;
  const std::string err = (dir / "err.txt").string(), trace = (dir / "t.trace").string();
  const auto run = [&](const std::string &scn, const std::string &options) {
    write_file(dir / "s.scn", "at 0s " + scn + "\nend 0.5s\n");
    const int st = std::system((tool_path().string() + " run " + options + " --trace " + trace + " " +
                                (dir / "s.scn").string() + " 2>" + err)
                                   .c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  const std::string on_image = "--image " + image.string();
  struct Refused {
    const char *op, *why;
  };
  const Refused refused[] = {
      {"HAL_CAN_ActivateNotification", "(inlined by the image's build)"},
      {"HAL_TIM_Base_Start_IT", "(only a clone, HAL_TIM_Base_Start_IT.isra.0)"},
  };
  for (const Refused &r : refused) {
    EXPECT_EQ(run(std::string("fail ") + r.op, on_image), 2) << r.op;
    const std::string said = slurp(err);
    EXPECT_NE(said.find(std::string("cannot fail ") + r.op + " on the image: it has no function of its own there " +
                        r.why),
              std::string::npos)
        << said;
    // The firmware built for the host takes it.
    EXPECT_EQ(run(std::string("fail ") + r.op, ""), 0) << slurp(err);
  }
  // One the image keeps as a function of its own still fails there.
  EXPECT_EQ(run("fail HAL_CAN_Init", on_image), 0) << slurp(err);
  EXPECT_NE(slurp(trace).find("error-handler"), std::string::npos) << slurp(trace);
}
