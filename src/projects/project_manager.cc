/*
 * Keeps the program's projects in memory under unique names and ids, and saves, copies, imports
 * and exports them. A saved project is cleaned and validated before the lock is taken, then
 * checked for its name and given ids under the lock. Where both locks are needed, muProjects is
 * taken before muIds, an order new code must follow to avoid deadlock. Listeners are told after
 * the locks are released. Readers get clones, so they can work on a project without holding a
 * lock. Servers that belong to no project have a separate table with its own lock and ids.
 */
#include "projects/project_manager.h"

#include <charconv>

#include "model/errors.h"
#include "projects/folder_overlap.h"
#include "util/strings.h"

namespace quorvane::projects {
namespace {

constexpr int kDriveRemovable = 2;
constexpr int kDriveRemote = 4;

// "C:\data\..\x\" style cleaning: repeated separators merged, "." dropped, ".." resolved
// (never above the volume), trailing separator removed except for a volume root.
std::string cleanBackslashPath(std::string_view path) {
  std::string volume;
  std::string_view rest = path;
  bool rooted = false;
  // The volume is set aside so that ".." cannot remove it. "C:\data\..\x\" splits into "C:", a
  // root and the parts data and x, where ".." drops data and the result is "C:\x". For
  // "\\server\share" the two leading separators are the volume.
  if (rest.size() >= 2 && rest[1] == ':') {
    volume = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  } else if (util::StartsWith(rest, "\\\\")) {
    volume = "\\\\";
    rest.remove_prefix(2);
  }
  if (!rest.empty() && rest[0] == '\\') {
    rooted = true;
    rest.remove_prefix(1);
  }
  std::vector<std::string> parts;
  for (const std::string& part : util::Split(rest, "\\")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it. With nothing left to remove it is kept just for a
      // relative path without a volume, so "..\a" stays as it is and "C:\..\a" becomes "C:\a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted && volume.empty()) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out += "\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\\";
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

bool sameExtra(const std::map<std::string, std::string>& a,
               const std::map<std::string, std::string>& b) {
  return a == b;
}

bool validProtocol(model::Protocol protocol) {
  return protocol == model::Protocol::kLocal || protocol == model::Protocol::kFtp ||
         protocol == model::Protocol::kSftp;
}

util::Error checkSide(const model::SyncServer& side, std::string_view which) {
  const std::string prefix(which);
  if (util::Error err = model::CheckLength(prefix + " folder", side.Directory, model::kMaxFolderBytes)) {
    return err;
  }
  for (const auto& [what, text] : {std::pair{" host", &side.Hostname}, std::pair{" user", &side.User},
                                   std::pair{" password", &side.Password}}) {
    if (util::Error err = model::CheckLength(prefix + what, *text, model::kMaxTextBytes)) return err;
  }
  return {};
}

// The import's refusals name the project: long enough to recognise it, short enough for one
// log line.
util::Error importRefusal(std::string_view name, const util::Error& cause) {
  constexpr std::size_t kShown = 80;
  std::string shown = util::Quote(name.substr(0, kShown));
  if (name.size() > kShown) shown += "...";
  return util::Error::Wrap(util::Sprintf("project %s in the import file: %v", shown, cause), cause);
}

}  // namespace

// Returns the first failure found. The name is tested for emptiness, not for blanks, so callers
// trim it first. Port 0 passes and stands for "not given"; SaveProject then fills in the
// protocol's default.
util::Error ValidateProject(const model::Project& p) {
  if (p.Name.empty()) return util::Error::New("missing required project name");
  if (util::Error err = model::CheckLength("project name", p.Name, model::kMaxNameBytes)) return err;
  if (!validProtocol(p.Origin.Protocol)) return util::Error::New("missing required origin protocol");
  if (!validProtocol(p.Target.Protocol)) {
    return util::Error::New("missing required destination protocol");
  }
  if (p.Origin.Port > 65535) return util::Error::New("invalid origin port");
  if (p.Target.Port > 65535) return util::Error::New("invalid destination port");
  if (util::Error err = model::CheckLength("notes", p.Notes, model::kMaxTextBytes)) return err;
  if (util::Error err = checkSide(p.Origin, "origin")) return err;
  if (util::Error err = checkSide(p.Target, "destination")) return err;
  // Absolute local folders that do not overlap: a run could otherwise write into its own origin.
  return CheckProjectFolders(p.Origin, p.Target);
}

std::string MassDeletionWarning(std::uint64_t deleted, std::uint64_t targetFiles) {
  return util::Sprintf(
      "This would delete %d of %d files in the destination: nothing is selected for deletion",
      deleted, targetFiles);
}

std::string CleanDirectory(std::string_view directory) {
  std::string_view d = util::TrimView(directory);
  // A path with "/" is treated as a slash path even if it also holds backslashes. Text with
  // neither separator is just trimmed.
  if (d.find('/') != std::string_view::npos) return model::CleanSlashPath(d);
  if (d.find('\\') != std::string_view::npos) return cleanBackslashPath(d);
  return std::string(d);
}

ProjectManager::ProjectManager(log::Logger& logger, connections::SyncConnector& connector,
                               rules::RulesEngine& rulesEngine,
                               platform::UsbDriveRegistry* usbDrives, DriveTypeFn driveType)
    : logger(logger),
      connector(connector),
      rulesEngine(rulesEngine),
      usbDrives(usbDrives),
      driveType(driveType ? std::move(driveType) : DriveTypeFn(platform::GetDriveType)),
      fileDiffs(logger, connector, [this](model::ProjectId id) -> std::optional<FileDiffs::Run> {
        // Called later, when FileDiffs needs the project's current run. A project without sync
        // information has no run, and a status other than kSimulated keeps new comparisons from
        // starting.
        auto info = GetProjectSyncInfo(id);
        if (!info) return std::nullopt;
        return FileDiffs::Run{info->SyncId, info->Status == model::ProjectSyncStatus::kSimulated,
                              info->SimulateResults};
      }) {}

DiffResult ProjectManager::DiffFiles(model::ProjectId id, model::ProjectSyncId syncId,
                                     const std::string& path) {
  // An unknown project arrives as nullopt and is refused there as a file that was not found.
  return fileDiffs.DiffFiles(GetProject(id), syncId, path);
}

// Call it with muProjects released: a listener that reads the projects would otherwise block on
// the lock its own thread holds.
void ProjectManager::changed() const {
  if (onChanged) onChanged();
}

model::ProjectSyncId ProjectManager::nextSyncId() {
  std::lock_guard lock(muIds);
  // When the ids are used up this is the default id, not an error.
  return syncIdGen.Next().value_or(model::ProjectSyncId());
}

void ProjectManager::StartSyncIdsAfter(model::ProjectSyncId last) {
  std::lock_guard lock(muIds);
  syncIdGen.StartAfter(last.value);
}

std::vector<model::Project> ProjectManager::GetProjects() const {
  std::shared_lock lock(muProjects);
  std::vector<model::Project> out;
  out.reserve(projects.size());
  for (const auto& [id, p] : projects) out.push_back(p.Clone());
  return out;
}

std::size_t ProjectManager::GetProjectsCount() const {
  std::shared_lock lock(muProjects);
  return projects.size();
}

bool ProjectManager::ContainsProject(model::ProjectId id) const {
  std::shared_lock lock(muProjects);
  return projects.count(id) > 0;
}

std::optional<model::Project> ProjectManager::GetProject(model::ProjectId id) const {
  std::shared_lock lock(muProjects);
  auto it = projects.find(id);
  if (it == projects.end()) return std::nullopt;
  return it->second.Clone();
}

// The caller holds muProjects and passes a name already folded. `except` lets a project keep its
// own name, and the default id excludes none of the stored projects.
bool ProjectManager::nameTaken(const std::string& foldedName, model::ProjectId except) const {
  for (const auto& [id, p] : projects) {
    if (id != except && util::FoldCase(p.Name) == foldedName) return true;
  }
  return false;
}

model::DiskType ProjectManager::diskTypeOf(const model::SyncServer& side) const {
  // Only local folders live on a drive; remote sides are "local" for this purpose.
  if (side.Protocol != model::Protocol::kLocal || side.Directory.empty() ||
      side.Directory[0] != '/') {
    return model::DiskType::kLocal;
  }
  // The drive type decides first. The USB registry, which may be null, is asked about drives not
  // reported as removable or remote.
  int type = driveType(side.Directory);
  if (type == kDriveRemovable) return model::DiskType::kUsb;
  if (type == kDriveRemote) return model::DiskType::kNetwork;
  if (usbDrives != nullptr && usbDrives->IsUsbDrive(side.Directory)) return model::DiskType::kUsb;
  return model::DiskType::kLocal;
}

// Saves a new project or replaces a stored one, and returns it as stored, with its ids and times
// filled in.
util::Result<model::Project> ProjectManager::SaveProject(model::Project p) {
  p.Name = std::string(util::TrimSpace(p.Name));
  // Cleaned before validation, so the length and overlap checks see the form that is stored.
  for (model::SyncServer* side : {&p.Origin, &p.Target}) {
    side->Directory = CleanDirectory(side->Directory);
  }
  if (util::Error err = ValidateProject(p)) return err;
  for (model::SyncServer* side : {&p.Origin, &p.Target}) {
    if (side->Port == 0) side->Port = side->Protocol.DefaultPort();
  }
  // The drive lookups are done before the lock, so they do not hold up other users of the list.
  p.Origin.DiskType = diskTypeOf(p.Origin);
  p.Target.DiskType = diskTypeOf(p.Target);

  model::Project stored = p.Clone();
  util::Time now = util::Time::Now();
  {
    std::unique_lock lock(muProjects);
    // Checked under the same lock as the insertion, so two saves at once cannot both take a name.
    if (nameTaken(util::FoldCase(stored.Name), stored.Id)) return model::kErrNameDuplicated;
    // An id that is no longer stored, after a deletion for example, leads to the new-project
    // branch and gets a fresh id.
    auto it = stored.Id.IsNone() ? projects.end() : projects.find(stored.Id);
    if (it != projects.end()) {
      const model::Project& old = it->second;
      stored.Created = old.Created;
      stored.LastSync = old.LastSync;
      stored.Modified = now;
      // The sides stay the ones they were: a side id is never taken from the caller.
      stored.Origin.Id = old.Origin.Id;
      stored.Target.Id = old.Target.Id;
      // The placeholder stands for "password unchanged", so the stored one is put back in its
      // place.
      if (stored.Origin.Password == kPwdPlaceholder) stored.Origin.Password = old.Origin.Password;
      if (stored.Target.Password == kPwdPlaceholder) stored.Target.Password = old.Target.Password;
    } else {
      // Only a new project is counted against the limit; changing a stored one works with a full
      // list.
      if (projects.size() >= model::kMaxProjects) return kErrMaxProjects;
      {
        std::lock_guard ids(muIds);
        // Both generators are checked before either is used, so a refusal uses up no id and the
        // dereferences below have a value.
        if (idGen.Left() < 1 || serverIdGen.Left() < 2) return model::kErrNoIdentifier;
        stored.Id = *idGen.Next();
        stored.Origin.Id = *serverIdGen.Next();
        stored.Target.Id = *serverIdGen.Next();
      }
      stored.Created = now;
      stored.Modified = now;
      stored.LastSync = util::Time();
      // A new project has no earlier password to restore, and the placeholder must not be stored
      // as if it were one.
      if (stored.Origin.Password == kPwdPlaceholder) stored.Origin.Password.clear();
      if (stored.Target.Password == kPwdPlaceholder) stored.Target.Password.clear();
    }
    projects[stored.Id] = stored;
  }
  changed();
  return stored;
}

void ProjectManager::DeleteProject(model::ProjectId id) {
  if (id.IsNone()) return;
  std::size_t erased;
  {
    std::unique_lock lock(muProjects);
    erased = projects.erase(id);
  }
  // Deleting an unknown id tells no listener.
  if (erased > 0) changed();
}

// Stores a copy under new ids and a free name, with its sides exchanged when `reverse` is set.
// Returns nullopt when the source is unknown, the list is full or the ids have run out.
std::optional<model::Project> ProjectManager::DuplicateProject(model::ProjectId id, bool reverse) {
  std::optional<model::Project> source = GetProject(id);
  if (!source) return std::nullopt;
  model::Project copy = source->Clone();
  util::Time now = util::Time::Now();
  copy.Created = now;
  copy.Modified = now;
  copy.LastSync = util::Time();

  std::string base = source->Name;
  std::int64_t number = 1;
  const std::string& name = source->Name;
  size_t open = name.rfind('(');
  // Continues an existing number instead of adding a second suffix. "Photos (2)" gives base
  // "Photos" and number 3, so the copy is "Photos (3)", while plain "Photos" becomes "Photos (1)".
  // The word "mirror" is dropped first, so "Photos (mirror2)" also counts as 2.
  if (name.size() > 4 && name.back() == ')' && open != std::string::npos) {
    std::string inner = name.substr(open + 1, name.size() - open - 2);
    for (size_t at; (at = inner.find("mirror")) != std::string::npos;) inner.erase(at, 6);
    inner = util::Trim(inner);
    std::int64_t parsed = 0;
    // At most nine digits, so the parsed value and its successor stay small. Text that is not a
    // number leaves the whole name as the base.
    if (!inner.empty() && inner.size() < 10 &&
        inner.find_first_not_of("0123456789") == std::string::npos) {
      std::from_chars(inner.data(), inner.data() + inner.size(), parsed);
      base = std::string(util::TrimSpace(name.substr(0, open)));
      number = parsed + 1;
    }
  }
  std::string label = reverse ? "mirror" : "";
  // Zero leaves the number out: the first reversed copy of "Photos" is "Photos (mirror)", and if
  // that is taken the next is "Photos (mirror1)".
  if (reverse && number < 2) number = 0;
  auto build = [&] {
    std::string suffix = number > 0 ? " (" + label + std::to_string(number) + ")" : " (" + label + ")";
    std::string b = base;
    // The base is shortened and never the suffix, so names at the limit still differ by their
    // number and the search below can end.
    if (b.size() + suffix.size() > kMaxProjectNameBytes) {
      b.resize(kMaxProjectNameBytes > suffix.size() ? kMaxProjectNameBytes - suffix.size() : 0);
    }
    return b + suffix;
  };

  {
    std::unique_lock lock(muProjects);
    if (projects.size() >= model::kMaxProjects) return std::nullopt;
    {
      std::lock_guard ids(muIds);
      if (idGen.Left() < 1 || serverIdGen.Left() < 2) return std::nullopt;
      copy.Id = *idGen.Next();
      copy.Origin.Id = *serverIdGen.Next();
      copy.Target.Id = *serverIdGen.Next();
    }
    // Both sides already have new ids, so the exchange cannot bring back an id of the source
    // project.
    if (reverse) std::swap(copy.Origin, copy.Target);
    copy.Name = build();
    // The search and the insertion share one lock, so the free name cannot be taken in between.
    while (nameTaken(util::FoldCase(copy.Name), model::ProjectId())) {
      ++number;
      copy.Name = build();
    }
    projects[copy.Id] = copy;
  }
  changed();
  return copy;
}

void ProjectManager::SetLastSync(model::ProjectId id, const util::Time& when) {
  bool found = false;
  {
    std::unique_lock lock(muProjects);
    auto it = projects.find(id);
    if (it != projects.end()) {
      it->second.LastSync = when;
      found = true;
    }
  }
  // This uses the internal callback instead of changed(), and runs it after the lock is released.
  // An unknown id is ignored.
  if (found && onProjectsUpdatedInternally) onProjectsUpdatedInternally();
}

std::optional<model::SyncServer> ProjectManager::FindServer(model::ServerId id) const {
  std::shared_lock lock(muProjects);
  for (const auto& [pid, p] : projects) {
    if (p.Origin.Id == id) return p.Origin.Clone();
    if (p.Target.Id == id) return p.Target.Clone();
  }
  return std::nullopt;
}

model::ServerId ProjectManager::FindTransientServerId(const model::SyncServer& server) {
  if (server.Protocol == model::Protocol::kLocal) return model::ServerId();
  std::string key = server.Key();
  // Searching and adding happen under one exclusive lock, so two callers with the same key get the
  // same id. A shared lock for the search would leave a gap between the two.
  std::unique_lock lock(muTransientServers);
  for (const auto& [id, entry] : transientServers) {
    if (entry.Key == key) return id;
  }
  // Past the last id nothing more is registered; 0 then reads as an unknown server.
  std::optional<model::ServerId> id = transientServerIdGen.Next();
  if (!id) return model::ServerId();
  transientServers[*id] = model::TransientSyncServer{key, server.Clone()};
  return *id;
}

std::optional<model::SyncServer> ProjectManager::FindTransientServer(model::ServerId id) const {
  std::shared_lock lock(muTransientServers);
  auto it = transientServers.find(id);
  if (it == transientServers.end()) return std::nullopt;
  return it->second.Server.Clone();
}

void ProjectManager::OnConnectionServerUpdated(const model::SyncServer& server) {
  if (server.Id.IsNone()) return;
  // This local flag hides the method changed(). The internal callback is used below.
  bool changed = false;
  {
    std::unique_lock lock(muProjects);
    for (auto& [pid, p] : projects) {
      for (model::SyncServer* side : {&p.Origin, &p.Target}) {
        // Only Extra is taken over, and only when it differs, so repeated reports with the same
        // content cause no notification.
        if (side->Id == server.Id && !sameExtra(side->Extra, server.Extra)) {
          side->Extra = server.Extra;
          changed = true;
        }
      }
    }
  }
  if (changed && onProjectsUpdatedInternally) onProjectsUpdatedInternally();
}

config::MutableObject ProjectManager::ToObject() const {
  config::MutableObject object = config::NewObject();
  config::MutableArray list = object.AddArray("projects");
  std::shared_lock lock(muProjects);
  for (const auto& [id, p] : projects) p.ToObject(list.AddObject());
  return object;
}

void ProjectManager::FromObject(const config::Object& object) {
  // A null object leaves the current projects and ids untouched. Any other one replaces the whole
  // list.
  if (!object) return;
  std::map<model::ProjectId, model::Project> loaded;
  std::uint32_t maxProject = 0, maxServer = 0;
  for (const config::Object& element : object.GetArray("projects").Objects()) {
    model::Project p;
    p.FromObject(element);
    // Counted before the test for a missing id, so server ids seen in a skipped entry are not
    // handed out again. If two entries share an id, the later one wins.
    maxProject = std::max(maxProject, p.Id.value);
    maxServer = std::max({maxServer, p.Origin.Id.value, p.Target.Id.value});
    if (!p.Id.IsNone()) loaded[p.Id] = std::move(p);
  }
  // The list is read before locking, so the locks cover just the exchange. Generators continue
  // after the highest ids seen: with projects 3 and 7 the project generator starts after 7.
  std::unique_lock lock(muProjects);
  projects = std::move(loaded);
  std::lock_guard ids(muIds);
  idGen.StartAfter(maxProject);
  serverIdGen.StartAfter(maxServer);
}

// Adds the file's projects to the stored ones, all or nothing. The work is done on copies of the
// list and of the id generators, so an error return leaves the manager unchanged. With `commit`
// false the same checks run, but nothing is stored or logged.
util::Error ProjectManager::ImportFromObject(const config::Object& object,
                                             const std::map<model::RuleId, model::RuleId>& ruleIds,
                                             bool commit) {
  std::unique_lock lock(muProjects);
  std::unique_lock idLock(muIds);
  auto staged = projects;
  auto projectIds = idGen;
  auto serverIds = serverIdGen;
  // Looks through the staged list, so a project also meets those added earlier from the same file.
  auto sameName = [&](const std::string& name) -> const model::Project* {
    const std::string folded = util::FoldCase(name);
    for (const auto& [id, p] : staged) {
      if (util::FoldCase(p.Name) == folded) return &p;
    }
    return nullptr;
  };
  for (const config::Object& element : object.GetArray("projects").Objects()) {
    model::Project p;
    p.FromObject(element);
    p.Name = std::string(util::TrimSpace(p.Name));
    // Entries without an id or a name are passed over without an error, whereas an invalid project
    // ends the import.
    if (p.Id.IsNone() || p.Name.empty()) continue;
    if (util::Error err = ValidateProject(p)) {
      return importRefusal(p.Name, err);
    }
    // Rule ids in the file are translated through ruleIds. A rule without a counterpart is dropped
    // and the project is still imported.
    std::vector<model::RuleId> mapped;
    for (model::RuleId r : p.Rules) {
      auto it = ruleIds.find(r);
      if (it == ruleIds.end()) {
        if (commit) logger.Warnf("Project import: missing rule for project: %s", p.Name);
        continue;
      }
      mapped.push_back(it->second);
    }
    p.Rules = std::move(mapped);
    if (const model::Project* existing = sameName(p.Name)) {
      // The rules are already translated here, so they are compared in the manager's own ids.
      // Importing the same file twice thus adds nothing, while a different project of that name
      // gets a new one.
      if (existing->Name == p.Name && existing->SameAs(p)) {
        if (commit) logger.Infof("Project to be imported already found: %s", p.Name);
        continue;
      }
      std::string original = p.Name;
      // Numbers start at 2: a second "Photos" becomes "Photos (2)", or "Photos (3)" when that is
      // taken too.
      for (int n = 2;; ++n) {
        p.Name = util::Sprintf("%s (%d)", original, n);
        if (sameName(p.Name) == nullptr) break;
      }
      // The added suffix can push the name over its length limit, so the project is validated
      // again.
      if (util::Error err = ValidateProject(p)) {
        return importRefusal(p.Name, err);
      }
      if (commit) logger.Infof("Project imported '%s' renamed to '%s'", original, p.Name);
    }
    // Ids from the file are replaced, as they may already belong to other projects. They come from
    // the copied generators, so a refused import uses up none.
    if (projectIds.Left() < 1 || serverIds.Left() < 2) return model::kErrNoIdentifier;
    p.Id = *projectIds.Next();
    p.Origin.Id = *serverIds.Next();
    p.Target.Id = *serverIds.Next();
    staged[p.Id] = std::move(p);
  }
  // The second condition lets an import that adds nothing succeed even when the stored list is
  // already over the limit.
  if (staged.size() > model::kMaxProjects && staged.size() > projects.size()) {
    return util::Error::Wrap(
        util::Sprintf("too many projects in the import file: %v", kErrMaxProjects),
        kErrMaxProjects);
  }
  // Staged entries are added and never removed or replaced, so an equal size means there is
  // nothing to store or report.
  if (!commit || staged.size() == projects.size()) return {};
  projects = std::move(staged);
  idGen = projectIds;
  serverIdGen = serverIds;
  // Both locks are released before listeners are called, since a listener may read the projects.
  idLock.unlock();
  lock.unlock();
  changed();
  return {};
}

}  // namespace quorvane::projects
