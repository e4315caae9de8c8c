#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "connections/sync_connector.h"
#include "engine/simulate_file_item.h"
#include "engine/simulate_results.h"
#include "log/manager.h"
#include "model/enums.h"
#include "model/ids.h"
#include "model/project.h"
#include "util/task_group.h"

// Text comparison of one simulated item's origin and target copies: both copies fetched on
// background tasks (remote ones into owner-only temporary files), compared line by line, and
// kept as a unified diff under the key of project, run and path.
namespace quorvane::projects {

// Neither copy may be larger; exactly this size is still compared.
inline constexpr std::int64_t kMaxDiffFileSize = 1048576;

// One run of unchanged or changed lines: `aCount` lines of the old text from `aStart` are
// replaced by `bCount` lines of the new text from `bStart` (indices from 0).
struct LineChange {
  std::size_t aStart = 0;
  std::size_t aCount = 0;
  std::size_t bStart = 0;
  std::size_t bCount = 0;
};

// The lines of a text, each with its line end ("\n"); the last one may lack it.
std::vector<std::string_view> SplitLines(std::string_view text);

// The changes turning `a` into `b` (Myers), in order, deleted lines of a change before its
// inserted ones.
std::vector<LineChange> LineChanges(const std::vector<std::string_view>& a,
                                    const std::vector<std::string_view>& b);

// The unified form of `changes`: "--- path", "+++ path", then hunks with three lines of
// context; changes whose context would meet or overlap (at most six unchanged lines between
// them) share one hunk. A line without its line end is followed by "\ No newline at end of
// file". Empty when there is no change.
std::string FormatUnified(std::string_view path, const std::vector<std::string_view>& a,
                          const std::vector<std::string_view>& b,
                          const std::vector<LineChange>& changes);

// The unified diff turning the target text into the origin text, both named `path`.
std::string UnifiedDiff(std::string_view path, std::string_view target, std::string_view origin);

// The state of a comparison handed to callers.
struct DiffResult {
  bool Success = false;
  model::DiffStatus DiffStatus;
  bool FilesEqual = false;
  std::string Diff;
  std::uint8_t DownloadPercent = 0;
};

// "<project hash id>-<sync id>-<path as requested>".
std::string FileDiffKey(model::ProjectId project, model::ProjectSyncId syncId,
                        std::string_view path);

// The comparisons of the running program. Thread-safe.
//
// A comparison stays answerable under its key while its run is the project's current one.
// When a later comparison starts, finished comparisons whose run has been replaced (a newer
// simulation, a synchronisation, a deleted project) are released, so that memory does not
// grow with every file ever compared.
class FileDiffs {
 public:
  // What a comparison needs to know of its project's current run.
  struct Run {
    model::ProjectSyncId SyncId;
    bool Simulated = false;
    std::shared_ptr<const engine::SimulateResults> Items;
  };
  using RunOf = std::function<std::optional<Run>(model::ProjectId)>;

  FileDiffs(log::Logger& logger, connections::SyncConnector& connector, RunOf runOf);
  FileDiffs(const FileDiffs&) = delete;
  FileDiffs& operator=(const FileDiffs&) = delete;
  // Waits for the comparisons still fetching.
  ~FileDiffs();

  // The comparison of `path` in run `syncId` of `project` (none: unknown project): its
  // current state, started on the first request for its key.
  DiffResult DiffFiles(const std::optional<model::Project>& project, model::ProjectSyncId syncId,
                       const std::string& path);
  // Registered comparisons (tests).
  std::size_t Size() const;

 private:
  struct Comparison;
  void fetchAndCompare(std::shared_ptr<Comparison> c);
  void releaseReplaced();

  log::Logger& logger;
  connections::SyncConnector& connector;
  RunOf runOf;

  mutable std::shared_mutex muDiffFiles;  // guards diffFiles
  std::map<std::string, std::shared_ptr<Comparison>> diffFiles;

  util::TaskGroup tasks;
};

}  // namespace quorvane::projects
