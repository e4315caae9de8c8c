// Times the answer of "/api/simulate-result" for a large run: the handler's ordering of the
// result items and the JSON text of the answer, as the handler builds them.
//
//   simulate_results_bench [items] [rounds]     (defaults: 100000 items, 15 rounds)
//
// Prints the median and the fastest round in milliseconds, and the answer's size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "web/api/sync_json.h"

namespace {

using namespace quorvane;

std::vector<engine::SimulateFileItem> makeItems(std::size_t count) {
  std::mt19937_64 rng(42);
  std::vector<engine::SimulateFileItem> items;
  items.reserve(count);
  using T = model::ProjectSyncFileType;
  using R = model::ProjectSyncFileReason;
  const T types[] = {T::kModified, T::kDeleted, T::kUnmodified, T::kSkipped};
  const R reasons[] = {R::kTimeNewer, R::kMissing, R::kTimeEqual, R::kRule};
  for (std::size_t i = 0; i < count; ++i) {
    engine::SimulateFileItem item;
    char path[96];
    std::snprintf(path, sizeof path, "/projects/area%03zu/folder%03zu/document-%07zu.txt", i % 97,
                  (i / 97) % 211, i);
    item.Path = path;
    std::size_t kind = rng() % 4;
    item.Type = types[kind];
    item.Reason = reasons[kind];
    item.Size = static_cast<std::int64_t>(rng() % 10'000'000);
    item.Difference = static_cast<std::int64_t>(rng() % 100'000);
    item.SizeDifference = static_cast<std::int64_t>(rng() % 2000) - 1000;
    item.Comparable = rng() % 3 == 0;
    items.push_back(std::move(item));
  }
  std::shuffle(items.begin(), items.end(), rng);
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  if (rounds < 1) rounds = 1;

  projects::ProjectSyncInfo info;
  info.Id = model::ProjectId(1);
  info.SyncId = model::ProjectSyncId(1);
  info.Status = model::ProjectSyncStatus::kSimulated;
  info.SimulateResults = std::make_shared<const engine::SimulateResults>(makeItems(count));

  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    {
      // What the handler does with the copy of the run state it got.
      std::optional<projects::ProjectSyncInfo> copy = info;
      std::string body = web::api::SimulateResultsText(copy);
      bytes = body.size();
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("simulate-result: %zu items, %d rounds: median %.1f ms, fastest %.1f ms, %zu bytes\n",
              count, rounds, ms[ms.size() / 2], ms.front(), bytes);
  return 0;
}
