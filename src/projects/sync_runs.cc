// The runs of the project manager: one simulation or synchronisation per project at a time,
// each on a background task, with its state kept as a whole-info replacement per update.
#include <cstdlib>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "projects/folder_overlap.h"
#include "projects/project_manager.h"
#include "util/memory.h"
#include "util/strings.h"

namespace quorvane::projects {
namespace {

using model::ProjectSyncFileReason;
using model::ProjectSyncFileType;
using model::ProjectSyncStatus;

// Strips at most one "/" and then at most one "\": "/a/b" gives "a/b", "/\a" gives "a", but "//a"
// keeps its second slash and gives "/a". The result is a view into the argument, so it is valid
// only while that string stays alive and unchanged.
std::string_view trimmedPath(std::string_view path) {
  if (util::StartsWith(path, "/")) path.remove_prefix(1);
  if (util::StartsWith(path, "\\")) path.remove_prefix(1);
  return path;
}

}  // namespace

// The answer has one item per requested item, in the same order: refused requests keep their place
// instead of being dropped. An empty request gives an empty answer without walking the simulation.
std::vector<engine::SimulateFileItem> MatchRequest(
    const engine::SimulateResults& simulated,
    const std::vector<engine::SimulateFileItem>& requested) {
  // The requested paths are looked up while the stored items are walked once, so the cost in
  // memory follows the request, not the simulation.
  constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
  // The keys are views into the Path strings of `requested`, which must not change while the map
  // is in use. A path requested twice gets a single entry, since emplace leaves the existing one
  // alone.
  std::unordered_map<std::string_view, std::size_t> found;
  found.reserve(requested.size());
  for (const auto& request : requested) found.emplace(request.Path, kNotFound);
  std::string path;
  for (std::size_t i = 0; i < simulated.size() && !found.empty(); ++i) {
    path.clear();
    simulated.AppendPath(i, path);
    auto it = found.find(trimmedPath(path));
    // If two stored items trim to the same path, the first one in the simulator's order wins.
    if (it != found.end() && it->second == kNotFound) it->second = i;
  }
  std::unordered_set<std::string_view> seen;
  std::vector<engine::SimulateFileItem> out;
  out.reserve(requested.size());
  engine::SimulateFileItem stored;
  for (const auto& request : requested) {
    auto it = found.find(request.Path);
    const bool known = it != found.end() && it->second != kNotFound;
    // `stored` is one buffer reused for every request. For an unknown path it still holds an
    // earlier item, so the branches below read it only once the path is known.
    if (known) simulated.Get(it->second, stored);
    std::string refused;
    if (!known) {
      // The order of the checks matters: a path counts as seen even when its request is then
      // refused for another reason. If "a" is asked for first with a wrong type and then with the
      // right one, the first is refused for its type and the second as asked for twice.
      refused = "not an item of the simulation";
    } else if (!seen.insert(it->first).second) {
      refused = "asked for twice";
    } else if (!stored.Problem.empty()) {
      refused = stored.Problem;
    } else {
      // An unmodified item may be copied all the same; every other type must be the listed one.
      const bool fits = request.Type == stored.Type ||
                        (request.Type == ProjectSyncFileType::kModified &&
                         stored.Type == ProjectSyncFileType::kUnmodified);
      if (!fits) {
        refused = util::Sprintf("not %s in the simulation but %s", request.Type.String(),
                                stored.Type.String());
      }
    }
    if (!refused.empty()) {
      // A refused item starts from an empty one, with just the path and type that were asked for,
      // so no detail of a stored item is carried into the run.
      engine::SimulateFileItem item;
      item.Path = request.Path;
      item.Type = request.Type;
      item.Refused = "refused: " + refused;
      out.push_back(std::move(item));
      continue;
    }
    // The stored item supplies everything except the path, which takes the request's form without
    // the leading slash, and the type. The type differs from the stored one just when an
    // unmodified item was asked for as modified.
    engine::SimulateFileItem item = stored;
    item.Path = request.Path;
    item.Type = request.Type;
    out.push_back(std::move(item));
  }
  return out;
}

// The tasks use the manager through `this`, so they have to end here, before the destruction of
// the members begins.
ProjectManager::~ProjectManager() { WaitForRuns(); }

// The lock is released before the wait because a finishing task stores its outcome through
// updateRun, which needs the same mutex; waiting with it held would deadlock. The entries stay in
// the map, unlike with cancelAndRemove.
void ProjectManager::WaitForRuns() {
  {
    std::unique_lock lock(muSyncProjects);
    for (auto& [id, info] : syncProjects) {
      if (info.simulator) info.simulator->Cancel();
      if (info.synchronizer) info.synchronizer->Cancel();
    }
  }
  runTasks.Wait();
}

// `change` runs with muSyncProjects held for writing, so it must not call anything that takes that
// mutex again. It is not called at all when the run was removed or replaced, and the false result
// tells the caller that nothing was stored.
bool ProjectManager::updateRun(model::ProjectId id, model::ProjectSyncId syncId,
                               const InfoUpdate& change) {
  std::unique_lock lock(muSyncProjects);
  auto it = syncProjects.find(id);
  if (it == syncProjects.end() || it->second.SyncId != syncId) return false;
  ProjectSyncInfo next = it->second;
  change(next);
  it->second = std::move(next);
  return true;
}

// Cancelling only signals; the task keeps its own shared pointer, so the object survives the
// erase. With the entry gone, updateRun no longer finds the run, and whatever the task still
// reports is dropped.
void ProjectManager::cancelAndRemove(model::ProjectId id) {
  auto it = syncProjects.find(id);
  if (it == syncProjects.end()) return;
  if (it->second.simulator) it->second.simulator->Cancel();
  if (it->second.synchronizer) it->second.synchronizer->Cancel();
  syncProjects.erase(it);
}

std::pair<bool, model::ProjectSyncId> ProjectManager::Simulate(model::ProjectId id) {
  std::optional<model::Project> project = GetProject(id);
  if (!project) return {false, model::ProjectSyncId()};
  // The id is taken before the check for an active run, so a refused request uses one up too.
  model::ProjectSyncId syncId = nextSyncId();
  if (syncId.IsNone()) {
    logger.Errorf("No sync id left for a simulation of project (%s)", id.HashId());
    return {false, model::ProjectSyncId()};
  }
  std::shared_ptr<engine::SyncSimulator> simulator = newSimulator(id, syncId);
  {
    std::unique_lock lock(muSyncProjects);
    auto it = syncProjects.find(id);
    // A set `simulator` or `synchronizer` pointer is what marks a run as active here, not the
    // status. An entry with neither is a finished run; it is overwritten below, so its results are
    // gone as soon as the new simulation is registered, even if that one fails.
    if (it != syncProjects.end()) {
      if (it->second.simulator) {
        logger.Warnf(
            "There was a simulate (%s) in progress for this project (%s), cancelling previous "
            "simulation",
            it->second.Status.String(), id.HashId());
        cancelAndRemove(id);
        return {false, model::ProjectSyncId()};
      }
      if (it->second.synchronizer) {
        logger.Warnf(
            "There was a sync (%s) in progress for this project (%s), cancelling previous sync",
            it->second.Status.String(), id.HashId());
        cancelAndRemove(id);
        return {false, model::ProjectSyncId()};
      }
    }
    // The run is registered before its task starts, so a cancel or a second request that
    // arrives before the task runs finds it.
    ProjectSyncInfo info;
    info.Id = id;
    info.SyncId = syncId;
    info.Started = util::Time::Now();
    info.Status = ProjectSyncStatus::kSimulating;
    info.simulator = simulator;
    syncProjects[id] = std::move(info);
  }
  // The task works on its own copy of the project taken at the request, so a save made during the
  // run does not affect it.
  runTasks.Go([this, p = std::move(*project), syncId, simulator]() mutable {
    simulateTask(std::move(p), syncId, std::move(simulator));
  });
  return {true, syncId};
}

// The progress callback captures just the ids, not the simulator, so the simulator does not keep
// itself alive through its own callback.
std::shared_ptr<engine::SyncSimulator> ProjectManager::newSimulator(model::ProjectId id,
                                                                    model::ProjectSyncId syncId) {
  return std::make_shared<engine::SyncSimulator>(
      logger, connector, [this, id, syncId](model::SyncOperation op, const std::string& path) {
        // A first look under the shared lock avoids copying the whole info when the run has
        // already ended. The lock must be released before updateRun takes the same mutex for
        // writing. The state can change between the two locks, which is why the status is tested
        // again inside the update.
        std::shared_lock read(muSyncProjects);
        auto it = syncProjects.find(id);
        if (it == syncProjects.end() || it->second.Status == ProjectSyncStatus::kSimulated) return;
        read.unlock();
        updateRun(id, syncId, [&](ProjectSyncInfo& info) {
          if (info.Status == ProjectSyncStatus::kSimulated) return;
          info.LastStep = ProjectSyncStepInfo{op, path, 0, 0};
          info.Status = ProjectSyncStatus::kSimulating;
        });
      });
}

// Runs without holding muSyncProjects, apart from the short updates that store its outcome. Both
// success and failure end in kSimulated, so a reader has to look at Failed to tell them apart.
void ProjectManager::simulateTask(model::Project project, model::ProjectSyncId syncId,
                                  std::shared_ptr<engine::SyncSimulator> simulator) {
  model::ProjectId id = project.Id;
  // Cancelled or superseded before the task ran.
  if (simulator->IsCancelled()) return;
  std::vector<rules::Rule> projectRules;
  for (model::RuleId ruleId : project.Rules) {
    // A rule id the engine no longer knows is left out, and the remaining rules keep the project's
    // order.
    if (auto rule = rulesEngine.GetRule(ruleId)) projectRules.push_back(std::move(*rule));
  }
  engine::SyncSimulateResult result;
  // Stored projects were checked when saved; the folders (and their links) may have changed
  // since.
  if (util::Error err = CheckProjectFolders(project.Origin, project.Target)) {
    logger.Warnf("Simulate refused for project (%s): %v", id.HashId(), err);
    result.Error = err;
    result.ErrorMessage = "The project folders cannot be used";
    result.ErrorDetails = err.Message();
  } else {
    result = simulator->Simulate(project.Origin, project.Target,
                                 project.Settings.FileChangeDetection,
                                 project.Settings.DeleteTargetOrphanedFiles, projectRules);
  }
  if (result.Success) {
    // The results are converted before the update, so the lock is not held for that work. Inside
    // it only shared pointers are assigned, which also keeps the later whole-info copies cheap.
    std::shared_ptr<const engine::SimulateResults> shared =
        std::make_shared<const engine::SimulateResults>(
            engine::SimulateResults::FromSimulation(result));
    // The temporary file list is moved out of `result` after the conversion above has read it; the
    // fields used in the update below are untouched by the move.
    auto temps = std::make_shared<const std::vector<std::string>>(std::move(result.TargetTempFiles));
    updateRun(id, syncId, [&](ProjectSyncInfo& info) {
      info.Status = ProjectSyncStatus::kSimulated;
      info.Ended = util::Time::Now();
      // Clearing the pointer is what ends the run for Simulate and Synchronize. If it stayed set,
      // the next request would be refused as if this run were still going.
      info.simulator.reset();
      info.SimulateResults = shared;
      info.TargetTempFiles = temps;
      // One warning is kept at most, and the empty origin takes precedence over the deletion
      // count.
      if (result.EmptyOrigin) {
        info.Warning = std::string(kWarnEmptyOrigin);
      } else if (result.TooManyDeletions) {
        info.Warning = MassDeletionWarning(result.Deletions.Deleted, result.Deletions.TargetFiles);
      }
    });
    // The run this one replaced is gone now: give its memory back.
    util::ReleaseFreeMemory();
  } else {
    // SimulateResults keeps its default, an empty but non-null list. If the run was cancelled its
    // entry is already gone, and this update stores nothing.
    updateRun(id, syncId, [&](ProjectSyncInfo& info) {
      info.Failed = true;
      if (!result.ErrorMessage.empty()) {
        info.ErrorMessage = result.ErrorMessage;
        info.ErrorDetails = result.ErrorDetails;
      }
      info.Status = ProjectSyncStatus::kSimulated;
      info.Ended = util::Time::Now();
      info.simulator.reset();
    });
  }
}

// True means the task was queued, not that items will be carried out: synchronizeTask checks the
// state again before it begins.
bool ProjectManager::Synchronize(model::ProjectId id, std::vector<engine::SimulateFileItem> items) {
  std::optional<model::Project> project = GetProject(id);
  if (!project) return false;
  model::ProjectSyncId syncId;
  {
    std::unique_lock lock(muSyncProjects);
    auto it = syncProjects.find(id);
    if (it == syncProjects.end()) {
      logger.Warnf("Simulate results not found for this project (%s), cannot start syncing",
                   id.HashId());
      return false;
    }
    if (it->second.simulator) {
      logger.Warnf(
          "There was a simulate (%s) in progress for this project (%s), cancelling previous "
          "simulation",
          it->second.Status.String(), id.HashId());
      cancelAndRemove(id);
      return false;
    }
    if (it->second.Status != ProjectSyncStatus::kSimulated && it->second.synchronizer) {
      logger.Warnf(
          "There was a sync (%s) in progress for this project (%s), cancelling previous sync",
          it->second.Status.String(), id.HashId());
      cancelAndRemove(id);
      return false;
    }
    // The synchronisation continues under the simulation's sync id. By comparing it, the task can
    // tell whether the simulation the user chose from is still the stored one.
    syncId = it->second.SyncId;
  }
  runTasks.Go([this, p = std::move(*project), items = std::move(items), syncId]() mutable {
    synchronizeTask(std::move(p), std::move(items), syncId);
  });
  return true;
}

void ProjectManager::synchronizeTask(model::Project project,
                                     std::vector<engine::SimulateFileItem> items,
                                     model::ProjectSyncId syncId) {
  model::ProjectId id = project.Id;
  std::uint32_t skipped = 0;
  std::vector<std::string> staleTemps;
  {
    // The check and the switch to kSynchronizing happen under one exclusive lock. If two tasks
    // were queued for the same simulation, the first changes the status and the second returns
    // here.
    std::unique_lock lock(muSyncProjects);
    auto it = syncProjects.find(id);
    if (it == syncProjects.end() || it->second.Status != ProjectSyncStatus::kSimulated ||
        it->second.SyncId != syncId) {
      return;
    }
    // Holds copies of the paths, because `items` is replaced on the next line.
    std::unordered_set<std::string> requested;
    for (const auto& item : items) requested.insert(item.Path);
    items = MatchRequest(*it->second.SimulateResults, items);
    if (it->second.TargetTempFiles) staleTemps = *it->second.TargetTempFiles;
    // This reference points into the entry that is overwritten below, so everything needed from
    // the simulation has to be read before then.
    const engine::SimulateResults& results = *it->second.SimulateResults;
    std::string path;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Counts the items listed because of a rule that the user did not ask for. With rule items
      // a, b and c and a request for a and an ordinary item d, `skipped` is 2. A requested item
      // that MatchRequest refused does not count as skipped.
      if (results.Reason(i) != ProjectSyncFileReason::kRule) continue;
      path.clear();
      results.AppendPath(i, path);
      if (requested.count(std::string(trimmedPath(path))) == 0) ++skipped;
    }
    ProjectSyncInfo info;
    info.Id = id;
    info.SyncId = syncId;
    info.Started = util::Time::Now();
    info.Status = ProjectSyncStatus::kSynchronizing;
    // The new info starts with empty results, so the entry lets go of the simulation here;
    // synchronising again needs a new simulation.
    it->second = std::move(info);
  }
  auto synchronizer = std::make_shared<engine::Synchronizer>(
      logger, connector,
      [this, id, syncId](model::SyncOperation op, const std::string& path, std::int64_t index,
                         std::int64_t total) {
        updateRun(id, syncId, [&](ProjectSyncInfo& info) {
          // A progress step that arrives after the end must not turn a finished run back into a
          // running one.
          if (info.Status == ProjectSyncStatus::kDone) return;
          info.LastStep = ProjectSyncStepInfo{op, path, index, total};
          info.Status = ProjectSyncStatus::kSynchronizing;
        });
      },
      rules::PermissionTable(rulesEngine.GetPermissions()));
  synchronizer->SetStaleTempFiles(std::move(staleTemps));
  // From here on a cancel can reach the synchronizer. One that came earlier found no pointer and
  // removed the entry, so this update returns false and the task stops before touching the
  // folders.
  bool registered = updateRun(id, syncId, [&](ProjectSyncInfo& info) {
    if (info.synchronizer) info.synchronizer->Cancel();
    info.synchronizer = synchronizer;
  });
  if (!registered) return;  // cancelled before it began

  engine::SynchronizeResult result;
  // The folders are checked again because they may have changed since the simulation. Doing it
  // after the registration lets a refusal be stored as this run's failure.
  if (util::Error err = CheckProjectFolders(project.Origin, project.Target)) {
    logger.Warnf("Synchronize refused for project (%s): %v", id.HashId(), err);
    result.Error = err;
    result.ErrorMessage = "The project folders cannot be used";
    result.ErrorDetails = err.Message();
  } else {
    result = synchronizer->Synchronize(project.Origin, project.Target, items);
  }
  // Stopped by the user (a run superseded by another is gone from the list, so it stores
  // nothing): the items carried out so far are its results.
  if (result.Success || result.Cancelled) {
    result.Skipped = skipped;
    // The error texts are copied before `result` is moved into SyncResult, so the move has to stay
    // last. `skipped` is put into the result beforehand for the same reason.
    bool stored = updateRun(id, syncId, [&](ProjectSyncInfo& info) {
      info.Status = ProjectSyncStatus::kDone;
      info.Ended = util::Time::Now();
      // A run that ended early because the server stayed away: its one error, beside the items.
      info.ErrorMessage = result.ErrorMessage;
      info.ErrorDetails = result.ErrorDetails;
      info.synchronizer.reset();
      info.SyncResult = std::make_shared<const engine::SynchronizeResult>(std::move(result));
    });
    // The last sync time is also set for a cancelled run, but not for one whose entry was removed
    // meanwhile. The call comes after updateRun has released its lock.
    if (stored) SetLastSync(id, util::Time::Now());
  } else {
    // A failed run goes back to kSimulated rather than kDone and leaves SyncResult null; Failed
    // and the error texts carry the outcome.
    updateRun(id, syncId, [&](ProjectSyncInfo& info) {
      info.Failed = true;
      if (!result.ErrorMessage.empty()) {
        info.ErrorMessage = result.ErrorMessage;
        info.ErrorDetails = result.ErrorDetails;
      }
      info.Status = ProjectSyncStatus::kSimulated;
      info.Ended = util::Time::Now();
      info.synchronizer.reset();
    });
  }
}

// While a synchronisation is running its entry stays, so that synchronizeTask can store the
// partial result as kDone. In every other state the entry is removed, including the results of a
// finished simulation. An unknown project is ignored.
void ProjectManager::CancelSync(model::ProjectId id) {
  std::unique_lock lock(muSyncProjects);
  auto it = syncProjects.find(id);
  if (it != syncProjects.end() && it->second.synchronizer &&
      it->second.Status == ProjectSyncStatus::kSynchronizing) {
    // A synchronisation stops where it is and keeps what it did.
    it->second.synchronizer->Cancel();
    return;
  }
  cancelAndRemove(id);
}

// The copy shares the result lists through its pointers, so it is cheap to make and keeps them
// alive even after the run is replaced or removed.
std::optional<ProjectSyncInfo> ProjectManager::GetProjectSyncInfo(model::ProjectId id) const {
  std::shared_lock lock(muSyncProjects);
  auto it = syncProjects.find(id);
  if (it == syncProjects.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvane::projects
