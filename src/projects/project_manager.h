#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/object.h"
#include "log/manager.h"
#include "model/ids.h"
#include "model/project.h"
#include "model/sync_server.h"
#include "platform/drives.h"
#include "rules/rules_engine.h"
#include "util/result.h"

namespace quorvane::projects {

// Twelve ZERO WIDTH SPACE characters: sent instead of a stored password, and, when a server
// description comes back with exactly this text, the stored password stays.
inline constexpr std::string_view kPwdPlaceholder =
    "\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b";

inline constexpr std::size_t kMaxProjectNameBytes = 80;

// Owns every project, hands out their identifiers, and keeps the transient server table of the
// folder browser. Thread-safe; records go in and out as copies.
class ProjectManager {
 public:
  // The drive type code of a local path (0 unknown, 2 removable, 3 fixed, 4 remote, ...).
  using DriveTypeFn = std::function<int(const std::string& path)>;

  ProjectManager(log::Logger& logger, rules::RulesEngine& rulesEngine,
                 platform::UsbDriveRegistry* usbDrives, DriveTypeFn driveType = {});
  ProjectManager(const ProjectManager&) = delete;
  ProjectManager& operator=(const ProjectManager&) = delete;

  // Called when the manager changed stored projects by itself (learned server facts), so the
  // owner can schedule a save. Set once, before use.
  void SetOnProjectsUpdatedInternally(std::function<void()> callback) {
    onProjectsUpdatedInternally = std::move(callback);
  }

  std::vector<model::Project> GetProjects() const;
  std::size_t GetProjectsCount() const;
  bool ContainsProject(model::ProjectId id) const;
  std::optional<model::Project> GetProject(model::ProjectId id) const;
  // Creates (Id 0) or updates a project after validating it. Errors carry the user's texts;
  // a duplicate name is model::kErrNameDuplicated.
  util::Result<model::Project> SaveProject(model::Project project);
  void DeleteProject(model::ProjectId id);
  // A copy under a new name; `reverse` swaps the sides (the mirrored duplicate).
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
  util::Error ImportFromObject(const config::Object& object,
                               const std::map<model::RuleId, model::RuleId>& ruleIds);

  // The next sync id of a run.
  model::ProjectSyncId nextSyncId();

 private:
  model::ProjectId nextProjectId();
  model::ServerId nextServerId();
  model::DiskType diskTypeOf(const model::SyncServer& side) const;
  // Called with muProjects held.
  bool nameTaken(const std::string& lowerName, model::ProjectId except) const;

  log::Logger& logger;
  rules::RulesEngine& rulesEngine;
  platform::UsbDriveRegistry* usbDrives;
  DriveTypeFn driveType;
  std::function<void()> onProjectsUpdatedInternally;

  std::mutex muIds;  // guards the three generators; innermost lock
  std::uint32_t idGen = 1;
  std::uint32_t serverIdGen = 1;
  std::uint32_t syncIdGen = 1;

  mutable std::shared_mutex muProjects;  // guards projects
  std::map<model::ProjectId, model::Project> projects;

  mutable std::shared_mutex muTransientServers;  // guards the two fields below
  std::map<model::ServerId, model::TransientSyncServer> transientServers;
  std::uint32_t transientServerIdGen = 1000000;
};

// Directory cleaning of a saved side: trimmed; slash rules when it contains "/", backslash
// rules when it contains "\", else unchanged.
std::string CleanDirectory(std::string_view directory);

}  // namespace quorvane::projects
