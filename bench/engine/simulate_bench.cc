// Times the simulate step over two local trees (see make_trees.sh) and reports the median wall
// time and the peak memory above the idle process.
//
// Usage: simulate_bench <origin> <target> [--runs N] [--sequential] [--keep-orphans]
//                       [--detect time|size|always]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "connections/sync_connector.h"
#include "engine/sync_simulator.h"
#include "log/manager.h"

namespace {

using namespace quorvane;

// The process's peak resident size in KiB (VmHWM), or -1.
long peakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The offset 6 skips the label "VmHWM:"; strtol then passes over the blanks and stops at the
    // unit, so "VmHWM:   5124 kB" gives 5124.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  struct rusage usage {};
  // Reached when /proc has no such line. Linux reports ru_maxrss in KiB as well, so both sources
  // can be compared.
  if (::getrusage(RUSAGE_SELF, &usage) == 0) return usage.ru_maxrss;
  return -1;
}

model::SyncServer local(const std::string& directory) {
  model::SyncServer s;
  s.Protocol = model::Protocol::kLocal;
  s.Directory = directory;
  return s;
}

int usage() {
  std::fprintf(stderr,
               "usage: simulate_bench <origin> <target> [--runs N] [--sequential] "
               "[--keep-orphans] [--detect time|size|always]\n");
  // Exit status 2 means bad arguments, while a failed simulation ends with 1.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string originDir = argv[1];
  const std::string targetDir = argv[2];
  int runs = 5;
  bool parallel = true;
  bool deleteOrphans = true;
  model::FileChangeDetect detect = model::FileChangeDetect::kTime;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    // A flag that needs a value but comes last fails the bounds test and falls through to the
    // usage text.
    if (arg == "--runs" && i + 1 < argc) {
      // Text that is not a number becomes 0 in atoi and is raised to 1, so at least one time
      // exists for the median, front() and back() below.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--sequential") {
      parallel = false;
    } else if (arg == "--keep-orphans") {
      deleteOrphans = false;
    } else if (arg == "--detect" && i + 1 < argc) {
      detect = model::FileChangeDetect::From(argv[++i]);
    } else {
      return usage();
    }
  }

  connections::SyncConnector connector(log::Logger::Discard(), nullptr);
  // Taken after the connector is built and before the first run. The high-water mark doesn't fall
  // as memory is freed, so the later difference is how far the runs pushed it up.
  const long idleKiB = peakRssKiB();

  std::vector<double> seconds;
  std::size_t items = 0;
  std::map<std::string, std::size_t> causes;
  for (int run = 0; run < runs; ++run) {
    // Each run gets a new simulator, but the connector is shared by them all.
    engine::SyncSimulator simulator(log::Logger::Discard(), connector,
                                    [](model::SyncOperation, const std::string&) {});
    simulator.SetParallelSides(parallel);
    const auto start = std::chrono::steady_clock::now();
    engine::SyncSimulateResult result =
        simulator.Simulate(local(originDir), local(targetDir), detect, deleteOrphans, {});
    const auto end = std::chrono::steady_clock::now();
    if (!result.Success) {
      std::fprintf(stderr, "simulate failed: %s %s\n", result.ErrorMessage.c_str(),
                   result.ErrorDetails.c_str());
      return 1;
    }
    seconds.push_back(std::chrono::duration<double>(end - start).count());
    // The runs repeat the same comparison, so counting every one would multiply the causes by the
    // number of runs.
    if (run == 0) {
      items = result.OriginTree->ItemCount() + result.TargetTree->ItemCount();
      for (const auto& d : result.Diff) ++causes[std::string(d.Cause.String())];
    }
  }
  const long peakKiB = peakRssKiB();

  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  // With an even count the two middle times are averaged: 1, 2, 3 and 4 s use indexes 1 and 2 and
  // give 2.5 s.
  const double median = sorted.size() % 2 == 1
                            ? sorted[sorted.size() / 2]
                            : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  const long aboveKiB = peakKiB - idleKiB;
  std::printf("quorvane simulate (%s, %s): runs %d, median %.3f s, min %.3f s, max %.3f s\n",
              parallel ? "sides in parallel" : "sides in sequence",
              std::string(detect.String()).c_str(), runs, median, sorted.front(), sorted.back());
  // Items are those of both trees together. For example, 20480 KiB above idle over 100000 items
  // prints 210 bytes/item; zero items print 0 instead of dividing by zero.
  std::printf(
      "items scanned %zu; peak RSS %ld KiB, idle %ld KiB, above idle %ld KiB = %.0f bytes/item\n",
      items, peakKiB, idleKiB, aboveKiB,
      items > 0 ? static_cast<double>(aboveKiB) * 1024.0 / static_cast<double>(items) : 0.0);
  std::printf("differences:");
  // The map keeps its keys sorted, so causes print in name order, whatever order the differences
  // came in.
  for (const auto& [cause, count] : causes) std::printf(" %s=%zu", cause.c_str(), count);
  std::printf("\n");
  return 0;
}
