// The runs of the project manager: one simulation or synchronisation per project at a time,
// each on a background task, with its state kept as a whole-info replacement per update.
#include <cstdlib>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "model/text_extensions.h"
#include "projects/folder_overlap.h"
#include "projects/project_manager.h"
#include "util/strings.h"

namespace quorvane::projects {
namespace {

using model::DiffCause;
using model::ProjectSyncFileReason;
using model::ProjectSyncFileType;
using model::ProjectSyncStatus;

constexpr std::int64_t kComparableMaxSize = 1048576;

std::int64_t wholeSecondsBetween(const util::Time& a, const util::Time& b) {
  auto d = a.Sub(b).count();
  return std::llabs(d) / 1'000'000'000;
}

// The text after the last "." of the last path element; none without a dot.
std::string_view extensionOf(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

bool comparable(const engine::SimulateFileItem& item, const engine::SimulateItem& origin,
                const engine::SimulateItem& target) {
  if (origin.IsDir() || target.IsDir()) return false;
  bool differ = origin.Size() != target.Size() ||
                std::llabs(origin.ModTime().Sub(target.ModTime()).count()) > 2'000'000'000LL;
  if (item.Type != ProjectSyncFileType::kModified &&
      !(item.Type == ProjectSyncFileType::kUnmodified && differ)) {
    return false;
  }
  if (origin.Size() >= kComparableMaxSize || target.Size() >= kComparableMaxSize) return false;
  std::string_view ext = extensionOf(item.Path);
  return !ext.empty() && model::IsTextExtension(ext);
}

}  // namespace

namespace {

// What each difference cause becomes, by cause number. A file on one side and a folder on the
// other (file/dir mismatch) is listed as skipped for the user to resolve, never overwritten
// by default.
struct Conversion {
  ProjectSyncFileType type;
  ProjectSyncFileReason reason;
};
constexpr Conversion kConversions[] = {
    {ProjectSyncFileType::kUnmodified, ProjectSyncFileReason::kNone},       // none
    {ProjectSyncFileType::kModified, ProjectSyncFileReason::kMissing},      // missing file
    {ProjectSyncFileType::kSkipped, ProjectSyncFileReason::kNone},          // file/dir mismatch
    {ProjectSyncFileType::kUnmodified, ProjectSyncFileReason::kSizeEqual},  // size equal
    {ProjectSyncFileType::kModified, ProjectSyncFileReason::kSize},         // size mismatch
    {ProjectSyncFileType::kUnmodified, ProjectSyncFileReason::kTimeEqual},  // time equal
    {ProjectSyncFileType::kModified, ProjectSyncFileReason::kTimeNewer},    // time newer
    {ProjectSyncFileType::kUnmodified, ProjectSyncFileReason::kTimeOlder},  // time older
    {ProjectSyncFileType::kDeleted, ProjectSyncFileReason::kNone},          // orphan file
    {ProjectSyncFileType::kSkipped, ProjectSyncFileReason::kRule},          // rule
    {ProjectSyncFileType::kModified, ProjectSyncFileReason::kCopyAlways},   // copy always
};

}  // namespace

engine::SimulateFileItem ToSimulateFileItem(const engine::SyncSimulateFileDiffer& diff) {
  const engine::SimulateItem* origin = diff.Origin;
  const engine::SimulateItem* target = diff.Target;
  engine::SimulateFileItem item;
  if (diff.Problem != nullptr) {
    // Listed so that nothing vanishes silently; never executed.
    item.Type = ProjectSyncFileType::kSkipped;
    item.Problem = *diff.Problem;
  } else if (diff.Cause.Number() < std::size(kConversions)) {
    item.Type = kConversions[diff.Cause.Number()].type;
    item.Reason = kConversions[diff.Cause.Number()].reason;
  }
  // Orphans are target items; a rule may have matched a target-only item, and a target-only
  // item may be one that cannot be synchronised.
  const engine::SimulateItem* pathItem = origin != nullptr ? origin : target;
  if (pathItem != nullptr) {
    item.Path = pathItem->RelativePath();
    item.IsDir = pathItem->IsDir();
  }
  if (origin != nullptr) {
    item.Size = origin->Size();
    item.OriginSize = origin->Size();
    item.OriginModTime = origin->ModTime();
  }
  item.DestinationSeen = true;
  if (target != nullptr) {
    item.DestinationSize = target->Size();
    item.DestinationModTime = target->ModTime();
    item.DestinationExists = true;
    item.DestinationIsDir = target->IsDir();
    item.DestinationFingerprint = diff.Fingerprint;
  }
  if (origin != nullptr && target != nullptr) {
    if (diff.Cause == DiffCause::kModifiedTimeNewer ||
        diff.Cause == DiffCause::kModifiedTimeOlder) {
      item.Difference = wholeSecondsBetween(origin->ModTime(), target->ModTime());
    }
    if (diff.Cause == DiffCause::kSizeMismatch) item.Difference = target->Size() - origin->Size();
    item.SizeDifference = origin->Size() - target->Size();
    item.Comparable = comparable(item, *origin, *target);
  }
  return item;
}

std::vector<engine::SimulateFileItem> MatchRequest(
    const std::vector<engine::SimulateFileItem>& simulated,
    const std::vector<engine::SimulateFileItem>& requested) {
  std::unordered_map<std::string_view, const engine::SimulateFileItem*> byPath;
  byPath.reserve(simulated.size());
  for (const auto& item : simulated) {
    std::string_view path = item.Path;
    if (util::StartsWith(path, "/")) path.remove_prefix(1);
    if (util::StartsWith(path, "\\")) path.remove_prefix(1);
    byPath.emplace(path, &item);
  }
  std::unordered_set<std::string_view> seen;
  std::vector<engine::SimulateFileItem> out;
  out.reserve(requested.size());
  for (const auto& request : requested) {
    auto it = byPath.find(request.Path);
    const engine::SimulateFileItem* stored = it == byPath.end() ? nullptr : it->second;
    std::string refused;
    if (stored == nullptr) {
      refused = "not an item of the simulation";
    } else if (!seen.insert(it->first).second) {
      refused = "asked for twice";
    } else if (!stored->Problem.empty()) {
      refused = stored->Problem;
    } else {
      // An unmodified item may be copied all the same; every other type must be the listed one.
      const bool fits = request.Type == stored->Type ||
                        (request.Type == ProjectSyncFileType::kModified &&
                         stored->Type == ProjectSyncFileType::kUnmodified);
      if (!fits) {
        refused = util::Sprintf("not %s in the simulation but %s", request.Type.String(),
                                stored->Type.String());
      }
    }
    if (!refused.empty()) {
      engine::SimulateFileItem item;
      item.Path = request.Path;
      item.Type = request.Type;
      item.Refused = "refused: " + refused;
      out.push_back(std::move(item));
      continue;
    }
    engine::SimulateFileItem item = *stored;
    item.Path = request.Path;
    item.Type = request.Type;
    out.push_back(std::move(item));
  }
  return out;
}

ProjectManager::~ProjectManager() { WaitForRuns(); }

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
  model::ProjectSyncId syncId = nextSyncId();
  if (syncId.IsNone()) {
    logger.Errorf("No sync id left for a simulation of project (%s)", id.HashId());
    return {false, model::ProjectSyncId()};
  }
  std::shared_ptr<engine::SyncSimulator> simulator = newSimulator(id, syncId);
  {
    std::unique_lock lock(muSyncProjects);
    auto it = syncProjects.find(id);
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
  runTasks.Go([this, p = std::move(*project), syncId, simulator]() mutable {
    simulateTask(std::move(p), syncId, std::move(simulator));
  });
  return {true, syncId};
}

std::shared_ptr<engine::SyncSimulator> ProjectManager::newSimulator(model::ProjectId id,
                                                                    model::ProjectSyncId syncId) {
  return std::make_shared<engine::SyncSimulator>(
      logger, connector, [this, id, syncId](model::SyncOperation op, const std::string& path) {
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

void ProjectManager::simulateTask(model::Project project, model::ProjectSyncId syncId,
                                  std::shared_ptr<engine::SyncSimulator> simulator) {
  model::ProjectId id = project.Id;
  // Cancelled or superseded before the task ran.
  if (simulator->IsCancelled()) return;
  std::vector<rules::Rule> projectRules;
  for (model::RuleId ruleId : project.Rules) {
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
    auto items = std::make_shared<std::vector<engine::SimulateFileItem>>();
    items->reserve(result.Diff.size());
    for (const auto& diff : result.Diff) {
      items->push_back(ToSimulateFileItem(diff));
      // An empty origin is more likely a disk that is not there than a wish to empty the
      // target: the deletions are listed, none is preselected.
      if (result.EmptyOrigin && items->back().Type == ProjectSyncFileType::kDeleted) {
        items->back().NotPreselected = true;
      }
    }
    std::shared_ptr<const std::vector<engine::SimulateFileItem>> shared = std::move(items);
    auto temps = std::make_shared<const std::vector<std::string>>(std::move(result.TargetTempFiles));
    updateRun(id, syncId, [&](ProjectSyncInfo& info) {
      info.Status = ProjectSyncStatus::kSimulated;
      info.Ended = util::Time::Now();
      info.simulator.reset();
      info.SimulateResults = shared;
      info.TargetTempFiles = temps;
      if (result.EmptyOrigin) info.Warning = std::string(kWarnEmptyOrigin);
    });
  } else {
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
    std::unique_lock lock(muSyncProjects);
    auto it = syncProjects.find(id);
    if (it == syncProjects.end() || it->second.Status != ProjectSyncStatus::kSimulated ||
        it->second.SyncId != syncId) {
      return;
    }
    std::unordered_set<std::string> requested;
    for (const auto& item : items) requested.insert(item.Path);
    items = MatchRequest(*it->second.SimulateResults, items);
    if (it->second.TargetTempFiles) staleTemps = *it->second.TargetTempFiles;
    for (const auto& result : *it->second.SimulateResults) {
      if (result.Reason != ProjectSyncFileReason::kRule) continue;
      std::string_view path = result.Path;
      if (util::StartsWith(path, "/")) path.remove_prefix(1);
      if (util::StartsWith(path, "\\")) path.remove_prefix(1);
      if (requested.count(std::string(path)) == 0) ++skipped;
    }
    ProjectSyncInfo info;
    info.Id = id;
    info.SyncId = syncId;
    info.Started = util::Time::Now();
    info.Status = ProjectSyncStatus::kSynchronizing;
    it->second = std::move(info);
  }
  auto synchronizer = std::make_shared<engine::Synchronizer>(
      logger, connector,
      [this, id, syncId](model::SyncOperation op, const std::string& path, std::int64_t index,
                         std::int64_t total) {
        updateRun(id, syncId, [&](ProjectSyncInfo& info) {
          if (info.Status == ProjectSyncStatus::kDone) return;
          info.LastStep = ProjectSyncStepInfo{op, path, index, total};
          info.Status = ProjectSyncStatus::kSynchronizing;
        });
      },
      rules::PermissionTable(rulesEngine.GetPermissions()));
  synchronizer->SetStaleTempFiles(std::move(staleTemps));
  bool registered = updateRun(id, syncId, [&](ProjectSyncInfo& info) {
    if (info.synchronizer) info.synchronizer->Cancel();
    info.synchronizer = synchronizer;
  });
  if (!registered) return;  // cancelled before it began

  engine::SynchronizeResult result;
  if (util::Error err = CheckProjectFolders(project.Origin, project.Target)) {
    logger.Warnf("Synchronize refused for project (%s): %v", id.HashId(), err);
    result.Error = err;
    result.ErrorMessage = "The project folders cannot be used";
    result.ErrorDetails = err.Message();
  } else {
    result = synchronizer->Synchronize(project.Origin, project.Target, items);
  }
  if (result.Success) {
    result.Skipped = skipped;
    bool stored = updateRun(id, syncId, [&](ProjectSyncInfo& info) {
      info.Status = ProjectSyncStatus::kDone;
      info.Ended = util::Time::Now();
      info.synchronizer.reset();
      info.SyncResult = std::make_shared<const engine::SynchronizeResult>(std::move(result));
    });
    if (stored) SetLastSync(id, util::Time::Now());
  } else {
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

void ProjectManager::CancelSync(model::ProjectId id) {
  std::unique_lock lock(muSyncProjects);
  cancelAndRemove(id);
}

std::optional<ProjectSyncInfo> ProjectManager::GetProjectSyncInfo(model::ProjectId id) const {
  std::shared_lock lock(muSyncProjects);
  auto it = syncProjects.find(id);
  if (it == syncProjects.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvane::projects
