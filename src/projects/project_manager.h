#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/object.h"
#include "connections/sync_connector.h"
#include "engine/simulate_file_item.h"
#include "engine/simulate_results.h"
#include "engine/sync_simulator.h"
#include "engine/synchronizer.h"
#include "log/manager.h"
#include "model/ids.h"
#include "model/limits.h"
#include "model/project.h"
#include "model/sync_server.h"
#include "platform/drives.h"
#include "projects/file_diff.h"
#include "rules/rules_engine.h"
#include "util/result.h"
#include "util/task_group.h"

namespace quorvane::projects {

// Twelve ZERO WIDTH SPACE characters: sent instead of a stored password, and, when a server
// description comes back with exactly this text, the stored password stays.
inline constexpr std::string_view kPwdPlaceholder =
    "\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b";

// The longest name a duplicate is given.
inline constexpr std::size_t kMaxProjectNameBytes = 80;

inline const util::Error kErrMaxProjects = util::Error::New("Maximum project count reached");

// The checks every project passes before it is stored, whatever way it comes in (a save, an
// import), stopping at the first failure. The name is expected trimmed already.
util::Error ValidateProject(const model::Project& project);

// The latest progress step of a run.
struct ProjectSyncStepInfo {
  model::SyncOperation UpdateOp;
  std::string UpdatePath;
  std::int64_t ProgressIndex = 0;  // 0 for simulations
  std::int64_t ProgressTotal = 0;
};

// The state of a project's current run. Never changed in place: every update stores a new
// copy, so a copy handed out stays consistent. Result items are shared, never changed.
struct ProjectSyncInfo {
  model::ProjectId Id;
  model::ProjectSyncId SyncId;
  util::Time Started;
  util::Time Ended;  // zero while running
  model::ProjectSyncStatus Status;
  bool Failed = false;
  std::string ErrorMessage;
  std::string ErrorDetails;
  std::optional<ProjectSyncStepInfo> LastStep;
  std::shared_ptr<engine::SyncSimulator> simulator;    // while a simulation runs
  std::shared_ptr<engine::Synchronizer> synchronizer;  // while a synchronisation runs
  // In the simulator's order; never null.
  std::shared_ptr<const engine::SimulateResults> SimulateResults =
      std::make_shared<const engine::SimulateResults>();
  // Set when a synchronisation ended; shared, never changed.
  std::shared_ptr<const engine::SynchronizeResult> SyncResult;
  // A warning the user should see with the simulation's results (the origin folder is empty,
  // or the deletions would remove most of the target); empty when there is none.
  std::string Warning;
  // Temporary files of earlier stores found in the target, below the target folder; a
  // synchronisation removes them where it writes.
  std::shared_ptr<const std::vector<std::string>> TargetTempFiles;
};

// The warning of a simulation whose origin folder had no entries (or no file anywhere) while
// the target had some.
inline constexpr std::string_view kWarnEmptyOrigin =
    "The origin folder is empty: nothing is selected for deletion";
// The warning of a simulation whose deletions would remove most of the target: "This would
// delete N of M files in the destination: nothing is selected for deletion".
std::string MassDeletionWarning(std::uint64_t deleted, std::uint64_t targetFiles);

// Owns every project, hands out their identifiers, and keeps the transient server table of the
// folder browser. Thread-safe; records go in and out as copies.
class ProjectManager {
 public:
  // The drive type code of a local path (0 unknown, 2 removable, 3 fixed, 4 remote, ...).
  using DriveTypeFn = std::function<int(const std::string& path)>;

  ProjectManager(log::Logger& logger, connections::SyncConnector& connector,
                 rules::RulesEngine& rulesEngine, platform::UsbDriveRegistry* usbDrives,
                 DriveTypeFn driveType = {});
  ProjectManager(const ProjectManager&) = delete;
  ProjectManager& operator=(const ProjectManager&) = delete;
  // Cancels the runs still going and waits for their tasks.
  ~ProjectManager();

  // Called when the manager changed stored projects by itself (learned server facts, the end
  // of a synchronisation), so the owner can schedule a save. Set once, before use.
  void SetOnProjectsUpdatedInternally(std::function<void()> callback) {
    onProjectsUpdatedInternally = std::move(callback);
  }
  // Called after every change a caller made (save, delete, duplicate, import), with no lock
  // of the manager held, so the owner can save at once. Set once, before use.
  void SetOnChanged(std::function<void()> callback) { onChanged = std::move(callback); }

  std::vector<model::Project> GetProjects() const;
  std::size_t GetProjectsCount() const;
  bool ContainsProject(model::ProjectId id) const;
  std::optional<model::Project> GetProject(model::ProjectId id) const;
  // Creates or updates a project after validating it (ValidateProject). A project whose Id is 0
  // or names no stored project (deleted meanwhile) is new and gets fresh ids, so two projects
  // never share one. Errors carry the user's texts; a duplicate name (ignoring case) is
  // model::kErrNameDuplicated, a new project beyond the limit kErrMaxProjects, used-up ids
  // model::kErrNoIdentifier.
  util::Result<model::Project> SaveProject(model::Project project);
  void DeleteProject(model::ProjectId id);
  // A copy under a new name; `reverse` swaps the sides (the mirrored duplicate). None for an
  // unknown source, at the project limit, or when the ids are used up.
  std::optional<model::Project> DuplicateProject(model::ProjectId id, bool reverse);
  void SetLastSync(model::ProjectId id, const util::Time& when);
  // The first stored side with this id (origin before target of each project).
  std::optional<model::SyncServer> FindServer(model::ServerId id) const;

  // Registers a server description for browsing and testing; 0 for local servers.
  model::ServerId FindTransientServerId(const model::SyncServer& server);
  std::optional<model::SyncServer> FindTransientServer(model::ServerId id) const;

  // Takes over facts a connection learned about a server (its Extra map).
  void OnConnectionServerUpdated(const model::SyncServer& server);

  config::MutableObject ToObject() const;
  void FromObject(const config::Object& object);
  // Adds the projects of an export. All or nothing: a project that fails ValidateProject, or a
  // merge beyond the project limit, is refused with an error naming the project and nothing
  // changes. A name equal to a stored one ignoring case is renamed "name (2)", ... unless the
  // projects are the same. With `commit` false the merge is only tried (give it the rule id
  // map the rules engine's trial answered).
  util::Error ImportFromObject(const config::Object& object,
                               const std::map<model::RuleId, model::RuleId>& ruleIds,
                               bool commit = true);

  // --- runs -------------------------------------------------------------------------------
  // Starts a simulation on a background task. Refused (false) for an unknown project, and when
  // a run is active: that run is cancelled and the user repeats the request.
  std::pair<bool, model::ProjectSyncId> Simulate(model::ProjectId id);
  // Starts synchronising the selected items (Path without the leading "/", and Type) of the
  // last simulation. Refused when there is none or a run is active (which is cancelled). The
  // run carries out the stored simulation, not the request: each requested item must name an
  // item of it with the same type (an unmodified item may be asked for as modified); any other
  // request is recorded as a failed item saying why and changes nothing.
  bool Synchronize(model::ProjectId id, std::vector<engine::SimulateFileItem> items);
  // Cancels the project's run. A simulation is dropped; a synchronisation stops after the item
  // in hand and is kept, done and marked cancelled, with the items it carried out.
  void CancelSync(model::ProjectId id);
  std::optional<ProjectSyncInfo> GetProjectSyncInfo(model::ProjectId id) const;
  // Waits for the background tasks of runs to end (after cancelling them). For shutdown and tests.
  void WaitForRuns();

  // The next sync id of a run; none once every id was handed out (ids are never reused).
  model::ProjectSyncId nextSyncId();
  // The next sync id handed out follows `last` (tests).
  void StartSyncIdsAfter(model::ProjectSyncId last);

  // --- file comparisons -------------------------------------------------------------------
  // The text comparison of one item of the simulation `syncId` (path with or without the
  // leading "/"): started on the first request for it, its current state afterwards.
  DiffResult DiffFiles(model::ProjectId id, model::ProjectSyncId syncId, const std::string& path);

 private:
  model::DiskType diskTypeOf(const model::SyncServer& side) const;
  // Called with muProjects held.
  bool nameTaken(const std::string& foldedName, model::ProjectId except) const;
  void changed() const;

  // Runs. Every update replaces the whole info and names its run's sync id; an update for
  // another run than the stored one is dropped.
  using InfoUpdate = std::function<void(ProjectSyncInfo&)>;
  bool updateRun(model::ProjectId id, model::ProjectSyncId syncId, const InfoUpdate& change);
  // Called with muSyncProjects held for writing: cancels what runs and removes the info.
  void cancelAndRemove(model::ProjectId id);
  void simulateTask(model::Project project, model::ProjectSyncId syncId,
                    std::shared_ptr<engine::SyncSimulator> simulator);
  std::shared_ptr<engine::SyncSimulator> newSimulator(model::ProjectId id,
                                                      model::ProjectSyncId syncId);
  void synchronizeTask(model::Project project, std::vector<engine::SimulateFileItem> items,
                       model::ProjectSyncId syncId);

  log::Logger& logger;
  connections::SyncConnector& connector;
  rules::RulesEngine& rulesEngine;
  platform::UsbDriveRegistry* usbDrives;
  DriveTypeFn driveType;
  std::function<void()> onProjectsUpdatedInternally;
  std::function<void()> onChanged;

  std::mutex muIds;  // guards the three generators; innermost lock
  model::IdGenerator<model::ProjectId> idGen;
  model::IdGenerator<model::ServerId> serverIdGen;
  // Runs are not stored; a number only tells runs apart.
  model::IdGenerator<model::ProjectSyncId> syncIdGen;

  mutable std::shared_mutex muProjects;  // guards projects
  std::map<model::ProjectId, model::Project> projects;

  mutable std::shared_mutex muSyncProjects;  // guards syncProjects
  std::map<model::ProjectId, ProjectSyncInfo> syncProjects;

  // The tasks of runs. Not waited for at exit: the process ends without joining them.
  util::TaskGroup runTasks;

  mutable std::shared_mutex muTransientServers;  // guards the two fields below
  std::map<model::ServerId, model::TransientSyncServer> transientServers;
  model::IdGenerator<model::ServerId> transientServerIdGen{1000001};

  // Last: its fetch tasks end before the rest of the manager goes.
  FileDiffs fileDiffs;
};

// The items a synchronisation executes for a request: for each requested item (Path without the
// leading "/", and Type) the stored result item of that path with the requested type, or, when
// the request does not fit the simulation, the requested item with Refused saying why.
std::vector<engine::SimulateFileItem> MatchRequest(
    const engine::SimulateResults& simulated,
    const std::vector<engine::SimulateFileItem>& requested);

// Directory cleaning of a saved side: trimmed; slash rules when it contains "/", backslash
// rules when it contains "\", else unchanged.
std::string CleanDirectory(std::string_view directory);

}  // namespace quorvane::projects
