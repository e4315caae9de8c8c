#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/simulate_tree.h"

namespace quorvane::engine {

struct SyncSimulateFileDiffer;

// Deletions are preselected only while they look like a wish: an origin without a single file
// is more often a disk that is not mounted, and a run that would remove most of the target
// more often a wrong folder, than a wish to empty the target.

// Regular files below `item` in a scanned tree (folders that were not listed count as empty).
std::uint64_t CountFiles(const SimulateItem& item);

struct DeletionCount {
  // Files the deletions of `diff` would remove (orphan files, and the files inside orphan
  // folders); deletions that cannot be carried out (a rule, a problem) are not counted.
  std::uint64_t Deleted = 0;
  // Files of the target: those of its scanned tree and those inside its orphan folders.
  std::uint64_t TargetFiles = 0;
};

// `orphanFolderFiles`: the files found inside each orphan folder of the target.
DeletionCount CountDeletions(
    const std::vector<SyncSimulateFileDiffer>& diff, const SimulateItem& targetRoot,
    const std::unordered_map<const SimulateItem*, std::uint64_t>& orphanFolderFiles);

// More than half of the target's files, and more than 50 of them.
bool TooManyDeletions(const DeletionCount& count);

}  // namespace quorvane::engine
