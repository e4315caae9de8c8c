// Times synchronisations of a whole origin tree into fresh, empty local target folders.
//
//   sync_bench --origin DIR --targets DIR [--runs N] [--keep]
//
// Every regular file below DIR becomes a "modified" item, in path order (as the front end
// sends them). Each run copies into a new folder below --targets that does not exist yet;
// only Synchronize is timed. Dirty pages are flushed before each run, and the copies are
// deleted after the last run (never between runs: mass deletes slow later file creation on
// some disks, which would skew the next run). With --keep they stay.
//
// Output: one line per run, then "median <seconds>" and the file and byte counts.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "connections/sync_connector.h"
#include "engine/synchronizer.h"
#include "log/manager.h"
#include "rules/permission.h"
#include "sync_items.h"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "sync_bench: %s\nusage: sync_bench --origin DIR --targets DIR [--runs N] [--keep]\n",
               why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string origin, targets;
  int runs = 5;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--origin") {
      origin = next();
    } else if (a == "--targets") {
      targets = next();
    } else if (a == "--runs") {
      runs = std::atoi(next().c_str());
    } else if (a == "--keep") {
      keep = true;
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  if (origin.empty() || targets.empty() || runs < 1) usage("missing or bad arguments");
  origin = fs::absolute(origin).lexically_normal().string();
  while (origin.size() > 1 && origin.back() == '/') origin.pop_back();

  std::uintmax_t bytes = 0;
  std::error_code ec;
  std::vector<engine::SimulateFileItem> items = bench::FilesToCopy(origin, bytes, ec);
  if (ec) usage(("cannot read origin: " + ec.message()).c_str());

  fs::create_directories(targets, ec);
  auto connector = connections::NewSyncConnector(log::Logger::Discard(), nullptr);
  model::SyncServer from;
  from.Protocol = model::Protocol::kLocal;
  from.Directory = origin;

  std::vector<double> seconds;
  std::vector<fs::path> made;
  for (int run = 0; run < runs; ++run) {
    fs::path target =
        fs::absolute(targets) / ("sync-" + std::to_string(::getpid()) + "-" + std::to_string(run));
    if (fs::exists(target)) usage(("target exists already: " + target.string()).c_str());
    model::SyncServer to = from;
    to.Directory = target.string();
    ::sync();  // earlier runs' writes must not be flushed on this run's time

    engine::Synchronizer synchronizer(
        log::Logger::Discard(), *connector,
        [](model::SyncOperation, const std::string&, std::int64_t, std::int64_t) {},
        rules::PermissionTable());
    const auto start = std::chrono::steady_clock::now();
    engine::SynchronizeResult result = synchronizer.Synchronize(from, to, items);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    made.push_back(target);
    if (!bench::RunSucceeded("sync_bench", run, result, items.size())) return 1;
    seconds.push_back(s);
    std::printf("run %d: %.3f s\n", run + 1, s);
    std::fflush(stdout);
  }

  if (!keep) {
    for (const auto& p : made) fs::remove_all(p, ec);
  }
  std::printf("files %zu bytes %ju\nmedian %.3f\n", items.size(), bytes, bench::Median(seconds));
  return 0;
}
