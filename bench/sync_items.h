#pragma once
// What the synchronizer benchmarks share: the item list a simulation of a tree into an empty
// target would give, and the median of timed rounds.

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/simulate_file_item.h"
#include "engine/synchronizer.h"
#include "model/enums.h"

namespace quorvane::bench {

// Every regular file below `origin` (links left out) as a file to copy, sorted by path, and
// their total size. `error` is set when the tree cannot be read.
inline std::vector<engine::SimulateFileItem> FilesToCopy(const std::filesystem::path& origin,
                                                         std::uintmax_t& bytes,
                                                         std::error_code& error) {
  namespace fs = std::filesystem;
  std::vector<engine::SimulateFileItem> items;
  bytes = 0;
  for (auto it = fs::recursive_directory_iterator(origin, error); !error && it != fs::end(it);
       it.increment(error)) {
    std::error_code ec;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    engine::SimulateFileItem item;
    item.Path = it->path().lexically_relative(origin).string();
    item.Type = model::ProjectSyncFileType::kModified;
    bytes += it->file_size(ec);
    items.push_back(std::move(item));
  }
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return items;
}

// Whether a timed run copied every item; when not, says why on stderr (the run's error and the
// first failed item).
inline bool RunSucceeded(const char* bench, int run, const engine::SynchronizeResult& result,
                         std::size_t items) {
  if (result.Success && result.Errors == 0 && result.Copied == items) return true;
  std::fprintf(stderr, "%s: run %d failed: %s (copied %u, errors %u)\n", bench, run,
               result.ErrorMessage.c_str(), result.Copied, result.Errors);
  for (const auto& i : result.Items) {
    if (!i.ErrorMessage.empty()) {
      std::fprintf(stderr, "  %s: %s\n", i.Path.c_str(), i.ErrorMessage.c_str());
      break;
    }
  }
  return false;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace quorvane::bench
