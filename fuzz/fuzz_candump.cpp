// The candump log reader of brenlo-sim against any text: every line it takes
// gives a time stamp in range and a frame that prints and reads back the
// same; a log given to `replay` is either refused at its line or sends its
// frames in time order, from the replay's start on, never the board's own.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scenario.h"

using namespace brenlo_tool;

namespace {
[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "invariant violated: %s\n", what.c_str());
  std::abort();
}

// Ten thousand million seconds: the last stamp taken.
constexpr sim::Time kLastStamp = 10'000'000'000LL * sim::kUnitsPerSecond;

void check_line(std::string_view line) {
  sim::Time t = -1;
  std::string iface, why;
  sim::CanFrame f;
  if (!parse_candump_line(line, t, iface, f, &why)) return;
  if (t < 0 || t > kLastStamp) fail("time stamp out of range taken: " + std::string(line));
  if (iface.empty() || iface.size() > 32) fail("interface name of " + std::to_string(iface.size()) + " bytes");
  if (f.dlc > 8 || f.id > (f.ext ? 0x1FFFFFFFU : 0x7FFU)) fail("frame out of range: " + std::string(line));
  // As --candump writes it, the line reads back to the microsecond.
  const std::string again = "(" + sim::format_time(t) + ") " + iface + " " + sim::format_frame(f);
  sim::Time t2 = -1;
  std::string iface2;
  sim::CanFrame f2;
  if (!parse_candump_line(again, t2, iface2, f2)) fail("'" + again + "' does not read back");
  if (t - t2 < 0 || t - t2 >= sim::us(1) || iface2 != iface || sim::format_frame(f2) != sim::format_frame(f)) {
    fail("'" + again + "' reads back differently");
  }
}

// The log in memory, named by a path as a file would be.
int g_log = -1;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return -1;
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    check_line(text.substr(pos, nl - pos));
    pos = nl + 1;
  }

  if (g_log < 0) g_log = memfd_create("fuzz.log", MFD_CLOEXEC);
  if (g_log < 0 || ftruncate(g_log, 0) != 0 || pwrite(g_log, data, size, 0) != static_cast<ssize_t>(size)) {
    fail("cannot keep the log in memory");
  }
  const std::string path = "/proc/self/fd/" + std::to_string(g_log);
  const sim::Time start = sim::sec(2);
  Scenario sc;
  ParseError err;
  if (!parse_scenario("at 2s replay can2 " + path + "\nend 100000s\n", "fuzz.scn", sc, err)) {
    if (err.line != 1 || err.message.empty()) fail("refused log not named at its statement: " + err.str());
    return 0;
  }
  Timeline tl(sc);
  if (tl.next() != start) fail("the replay does not start at its time");
  (void)tl.pop();
  sim::Time prev = start;
  for (int i = 0; i < 2000 && tl.next() != sim::kNever; ++i) {
    const sim::Time t = tl.next();
    const Statement &st = tl.pop();
    if (t < prev) fail("frames go backwards in time");
    prev = t;
    if (st.kind != Kind::CanFrame || st.number != 2) fail("a replay gave '" + st.text + "'");
    if (st.frame.ext && (st.frame.id == 0x0A100100 || st.frame.id == 0x0A100102)) fail("the board's own frame replayed");
  }
  return 0;
}
