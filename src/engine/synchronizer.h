#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connections/sync_connector.h"
#include "engine/simulate_file_item.h"
#include "log/manager.h"
#include "model/enums.h"
#include "model/sync_server.h"
#include "rules/permission.h"
#include "util/error.h"
#include "util/task_group.h"
#include "util/throttle.h"

namespace quorvane::engine {

// The outcome of one executed file or folder.
struct SynchronizeFileItem {
  // Full path on the side acted on: the origin path for copies, the target path for
  // deletions.
  std::string Path;
  // The same path with that side's folder removed from its front.
  std::string RelativePath;
  // Empty on success.
  std::string ErrorMessage;
  model::SynchronizeOperationResult Operation;
  // Bytes copied, for copied files; 0 otherwise.
  std::int64_t Size = 0;
};

struct SynchronizeResult {
  // In execution order; those carried out before a cancellation when Cancelled.
  std::vector<SynchronizeFileItem> Items;
  // How long Synchronize took.
  std::chrono::nanoseconds Time{0};
  std::uint32_t Copied = 0;
  std::uint32_t Deleted = 0;
  std::uint32_t Errors = 0;
  // Filled in by the run coordinator.
  std::uint32_t Skipped = 0;
  bool Cancelled = false;
  // Every item was attempted (failed items included).
  bool Success = false;
  // Why the run could not be carried out, with the user's texts for it.
  util::Error Error;
  std::string ErrorMessage;
  std::string ErrorDetails;
};

// Receives the latest progress step: the operation, the path below the project folder ("/"
// separators), how many steps were reported so far and the number of items asked for. The
// index counts the files of folders copied as a whole too, so it can exceed the total.
using SyncStatusUpdater =
    std::function<void(model::SyncOperation operation, const std::string& path, std::int64_t index,
                       std::int64_t total)>;

// Carries out one synchronisation: copies origin files and folders to the target (with their
// modification times and, on remote targets, the permission bits of the table), deletes
// target items, and records the outcome of every item. Created for one run, given
// Synchronize once, then dropped. Cancel() may be called from any thread at any time.
//
// Where a side is remote, several items are under way at once, each lane on connections of its
// own (SyncConnector::ConnectionsFor): their round trips overlap. Results come in list order
// and are the same as one at a time would give them.
class Synchronizer {
 public:
  Synchronizer(log::Logger& logger, connections::SyncConnector& connector,
               SyncStatusUpdater statusUpdater, rules::PermissionTable permissions);
  Synchronizer(const Synchronizer&) = delete;
  Synchronizer& operator=(const Synchronizer&) = delete;
  ~Synchronizer();

  // Executes the items in the given order: Path (below the project folder, without a leading
  // separator) and Type say what to do: modified and skipped items are copied, deleted items
  // deleted, anything else left alone. An item with Refused set is recorded as failed with that
  // text. For an item with DestinationSeen, the target is looked at again just before it is
  // overwritten or deleted; when it changed since the simulation it is left alone and the item
  // fails with "changed since the simulation". Both connections are confined to their project
  // folders (SetRoot) for the run. The status updater is called at most once a second
  // while the run goes on, and once more with the last step before this returns; never after.
  SynchronizeResult Synchronize(const model::SyncServer& origin, const model::SyncServer& target,
                                const std::vector<SimulateFileItem>& items);

  // Temporary files of earlier stores that the simulation found in the target (paths below the
  // target folder): each is removed once the run writes its folder. Set before Synchronize.
  void SetStaleTempFiles(std::vector<std::string> paths) { staleTempFiles = std::move(paths); }

  // Stops the run before its next file, and a copy in progress between two blocks (its target
  // keeps its old content).
  void Cancel();
  bool IsCancelled() const;

 private:
  struct Shared;
  struct Run;

  // A lane takes on items only for every this many items of the list beyond the first lane's.
  static constexpr std::size_t kItemsPerLane = 4;

  class Lanes;

  // Carries out the list on `originConn` and `targetConn` (open and confined) and on the
  // further lanes, then joins them.
  void execute(const model::SyncServer& origin, const model::SyncServer& target,
               connections::SyncConnection& originConn, connections::SyncConnection& targetConn,
               Shared& shared, Lanes& lanes, SynchronizeResult& result);
  // One further lane: connects, waits for the run to open, confines and takes items until none
  // is left.
  void lane(const model::SyncServer& origin, const model::SyncServer& target, Shared& shared);

  struct Step {
    model::SyncOperation op;
    std::string path;
    std::int64_t index = 0;  // steps reported so far; never reset during a run
    std::int64_t total = 0;
  };
  void notifyUpdate(model::SyncOperation operation, const std::string& path);

  log::Logger& logger;
  connections::SyncConnector& connector;
  SyncStatusUpdater statusUpdater;
  const rules::PermissionTable permissions;
  std::vector<std::string> staleTempFiles;

  // Hands the latest step to the status updater while Synchronize runs.
  std::unique_ptr<util::Throttle<Step>> progress;

  util::CancelFlag cancelled;
};

}  // namespace quorvane::engine
