#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connections/sync_connection.h"
#include "connections/sync_connector.h"
#include "engine/deletion_guard.h"
#include "engine/simulate_tree.h"
#include "log/manager.h"
#include "model/enums.h"
#include "model/sync_server.h"
#include "rules/rule.h"
#include "util/error.h"
#include "util/task_group.h"
#include "util/throttle.h"

namespace quorvane::engine {

// One raw difference between the trees. The items belong to the trees of the result that holds
// the difference and stay valid while any copy of that result lives.
//
// Origin and Target by cause:
// - missing file: Origin only (an origin file without counterpart);
// - orphan file: Target only (a target file or folder without counterpart);
// - rule: the item a rule matched: Origin (with Target when the pair exists), or, for a
//   target-only item, Target only;
// - file/dir mismatch: both (an origin file whose counterpart is a folder, or an origin folder
//   whose counterpart is a file: its contents get no difference of their own);
// - the comparison causes (size equal/mismatch, modified time equal/newer/older, copy always):
//   both, files only.
//
// An item that can be neither copied nor deleted (its folder or its information cannot be read,
// its name is not valid UTF-8) comes with cause none and Problem set; Origin or Target or both
// are set as for the other causes.
struct SyncSimulateFileDiffer {
  const SimulateItem* Origin = nullptr;
  const SimulateItem* Target = nullptr;
  model::DiffCause Cause;
  // Why the item cannot be synchronised; null for an ordinary difference. Owned by a tree.
  const std::string* Problem = nullptr;
  // For an orphan folder: a fingerprint of its contents (FolderFingerprint), 0 when not taken.
  std::uint64_t Fingerprint = 0;
};

struct SyncSimulateResult {
  // In the order found.
  std::vector<SyncSimulateFileDiffer> Diff;
  bool Success = false;
  bool Cancelled = false;
  // The error that ended the run; absent on success and on cancellation.
  util::Error Error;
  std::string ErrorMessage;
  std::string ErrorDetails;
  // Own the items the differences point into; null when that side was never read.
  std::shared_ptr<const SimulateTree> OriginTree;
  std::shared_ptr<const SimulateTree> TargetTree;
  // The origin's project folder had no entries, or no file anywhere below it, while the
  // target's had some (an unmounted disk, a wrong folder): deletions must not be preselected.
  bool EmptyOrigin = false;
  // With deletions on and an origin that is not empty: what the deletions would remove, and
  // whether that is most of the target (then, too, no deletion is preselected).
  DeletionCount Deletions;
  bool TooManyDeletions = false;
  // Temporary files of earlier stores found in the target, as paths below the target folder
  // with a leading "/": never items, removed when a run writes their folder.
  std::vector<std::string> TargetTempFiles;
};

// Compares an origin item with its target counterpart under a change detection. Times within
// 2 seconds of each other (inclusive) are equal.
model::DiffCause Compare(const SimulateItem& origin, const SimulateItem& target,
                         model::FileChangeDetect detect);

// The "simulate" step of a project: lists both trees, compares them and returns the
// differences, changing nothing. One simulator runs one simulation.
//
// The two sides are scanned on two threads: the target thread lists a folder, then waits until
// its origin counterpart is listed, so it never lists what the origin does not have (when
// orphans are kept) and never descends into target-only folders. Results are the same as
// scanning the origin first and the target after it. On a remote side, folders are listed
// ahead of the walk on further pooled connections (SyncConnector::ConnectionsFor), so that
// their round trips overlap; what is found, and in which order, does not change.
class SyncSimulator {
 public:
  // Receives the latest progress step at most once a second, on the simulator's progress
  // thread, never on the scanning threads. Simulate waits for a call in progress before it
  // returns, so the updater must not wait for Simulate.
  using StatusUpdater = std::function<void(model::SyncOperation, const std::string&)>;

  SyncSimulator(log::Logger& logger, connections::SyncConnector& connector,
                StatusUpdater statusUpdater);
  SyncSimulator(const SyncSimulator&) = delete;
  SyncSimulator& operator=(const SyncSimulator&) = delete;
  ~SyncSimulator();

  SyncSimulateResult Simulate(const model::SyncServer& origin, const model::SyncServer& target,
                              model::FileChangeDetect changeDetect, bool deleteTargetOrphans,
                              const std::vector<rules::Rule>& rules);
  // Stops a running simulation at its next test; any thread, any time, never blocks.
  void Cancel();
  bool IsCancelled() const { return cancelled.Cancelled(); }

  // Scan the target on its own thread (the default). Off, both sides are listed one after the
  // other on the calling thread. For measurements.
  void SetParallelSides(bool parallel) { parallelSides = parallel; }

 private:
  struct Side;
  class NameIndex;

  util::Error buildTree(Side& side);
  // Lists one folder and descends. Fails only when the project folder itself cannot be
  // listed; a sub-folder that cannot be listed stays empty.
  util::Error traverse(Side& side, SimulateItem& folder, const std::string& fullPath,
                       std::string& relativePath);
  // Waits until the origin counterpart of a target folder is settled (listed, not listed, or
  // the origin scan ended).
  void waitForOrigin(const SimulateItem& originFolder);
  void settle(Side& side, SimulateItem& folder, std::uint8_t state);
  // A folder's listing on the side's connection (or listed ahead). When the link is lost, the
  // side dials again and lists anew; when it cannot, Side::lost is set.
  util::Result<std::vector<connections::DirEntry>> listFolder(Side& side,
                                                               const std::string& path);
  // Whether the walk goes into a child of the folder at `fullPath`: a folder that is readable,
  // that no rule skips and, on the target, that faces its origin counterpart. Settles the
  // folders it leaves out and fingerprints orphan folders.
  bool walksInto(Side& side, SimulateItem& child, const std::string& fullPath,
                 const std::string& relativePath);

  // The first rule that matches decides; the skip is logged. `relativePath` saves building it.
  bool testRules(const SimulateItem& item, const std::string* relativePath);
  // testRules, remembered in the item (folders met while scanning).
  bool ruleMatchesOnce(SimulateItem& item, const std::string& relativePath);
  // The remembered answer, else testRules.
  bool ruleMatches(const SimulateItem& item);
  // Appends a difference and marks its path item with the difference's position.
  static void addDiff(std::vector<SyncSimulateFileDiffer>& diff, const SyncSimulateFileDiffer& d);
  void compareTrees(const SimulateItem* origin, const SimulateItem* target,
                    std::vector<SyncSimulateFileDiffer>& diff);
  void addSubtree(const SimulateItem& item, bool originSide,
                  std::vector<SyncSimulateFileDiffer>& diff);
  // The problem text of either item, origin first; null when both are ordinary.
  const std::string* problemOf(const SimulateItem* origin, const SimulateItem* target) const;

  struct Step {
    model::SyncOperation op;
    std::string path;
  };
  void notifyUpdate(model::SyncOperation op, const std::string& path);
  void startProgress();
  void stopProgress();

  log::Logger& logger;
  connections::SyncConnector& connector;
  StatusUpdater statusUpdater;
  bool parallelSides = true;

  // Settings of the current run.
  bool deleteOrphans = false;
  model::FileChangeDetect detect;
  const std::vector<rules::Rule>* rules = nullptr;
  // The trees while they are compared.
  const SimulateTree* originTree_ = nullptr;
  const SimulateTree* targetTree_ = nullptr;

  // Any thread sets it; the scans test it before every entry.
  util::CancelFlag cancelled;

  // Origin scan state the target thread follows: bumped after every settled origin folder.
  std::atomic<std::uint32_t> originProgress{0};
  std::atomic<bool> originFinished{false};
  std::atomic<const SimulateItem*> originRoot{nullptr};

  // Hands the latest step to the status updater while Simulate runs; null without an updater.
  std::unique_ptr<util::Throttle<Step>> progress;
};

}  // namespace quorvane::engine
