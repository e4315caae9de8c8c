/*
 * Weighs the deletions a simulation proposes against the number of files on the target.
 * CountDeletions gathers both totals in one DeletionCount, using CountFiles for the scanned tree,
 * and TooManyDeletions turns that into a yes or no.
 */
#include "engine/deletion_guard.h"

#include "engine/sync_simulator.h"

namespace quorvane::engine {

namespace {
constexpr std::uint64_t kMassDeletionFloor = 50;
}  // namespace

std::uint64_t CountFiles(const SimulateItem& item) {
  std::uint64_t files = 0;
  for (const SimulateItem& child : item.Children()) {
    files += child.IsDir() ? CountFiles(child) : 1;
  }
  return files;
}

DeletionCount CountDeletions(
    const std::vector<SyncSimulateFileDiffer>& diff, const SimulateItem& targetRoot,
    const std::unordered_map<const SimulateItem*, std::uint64_t>& orphanFolderFiles) {
  DeletionCount count;
  count.TargetFiles = CountFiles(targetRoot);
  for (const auto& [folder, files] : orphanFolderFiles) count.TargetFiles += files;
  for (const SyncSimulateFileDiffer& d : diff) {
    if (d.Origin != nullptr || d.Target == nullptr || d.Problem != nullptr ||
        d.Cause != model::DiffCause::kOrphanFile) {
      continue;
    }
    if (!d.Target->IsDir()) {
      ++count.Deleted;
    } else if (auto it = orphanFolderFiles.find(d.Target); it != orphanFolderFiles.end()) {
      // An orphan folder counts by the files inside it, not as one item; one without an entry in
      // the map adds nothing.
      count.Deleted += it->second;
    }
  }
  return count;
}

bool TooManyDeletions(const DeletionCount& count) {
  // Both tests are strict: 51 of 101 files is too many (102 > 101), 51 of 102 is not, and 50 of 50
  // does not pass the floor.
  return count.Deleted > kMassDeletionFloor && count.Deleted * 2 > count.TargetFiles;
}

}  // namespace quorvane::engine
