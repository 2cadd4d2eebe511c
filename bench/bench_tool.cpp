// brenlo-sim run of a ten-minute charging session (bench/charging-10min.scn)
// with every peripheral at work, once bare and once with every writer.
// Reports how many times faster than real time it runs and the process's
// peak resident memory; the targets are 200x (under 3 s) and 50 MB.
// bench/tool_speed.sh measures the same with the command itself.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"

namespace {

const std::filesystem::path kScenario = std::filesystem::path(__FILE__).parent_path() / "charging-10min.scn";
constexpr double kSessionSeconds = 600.0;

int tool(std::vector<std::string> args) { return brenlo_tool::main_words(std::move(args)); }

double peak_rss_mb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void ChargingSession(benchmark::State &state) {
  const bool writers = state.range(0) != 0;
  const std::string dir = std::filesystem::temp_directory_path() / ("brenlo-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> args = {"run", "--trace", dir + "/trace"};
  if (writers) {
    for (const char *w : {"--candump", "--vcd", "--svg"}) {
      args.push_back(w);
      args.push_back(dir + "/out" + std::string(w + 2));
    }
  }
  args.push_back(kScenario.string());
  int runs = 0;
  for (auto _ : state) {
    if (tool(args) != 0) {
      state.SkipWithError("brenlo-sim run failed");
      break;
    }
    ++runs;
  }
  state.counters["x_real_time"] =
      benchmark::Counter(kSessionSeconds * runs, benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = peak_rss_mb();
  std::filesystem::remove_all(dir);
}
BENCHMARK(ChargingSession)->Arg(0)->Arg(1)->ArgName("writers")->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
