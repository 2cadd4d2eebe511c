// Placeholder command line until the tool lands: runs a boot for N seconds.
#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/kernel.h"
#include "core/trace.h"

namespace brenlo_tool {

int main_entry(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  sim::TraceWriter trace([](const std::string &l) { std::cout << l << '\n'; });
  sim::kernel().add_observer(&trace);
  sim::kernel().power_on();
  sim::kernel().run_until(static_cast<sim::Time>(seconds * static_cast<double>(sim::kUnitsPerSecond)));
  return 0;
}

}  // namespace brenlo_tool
