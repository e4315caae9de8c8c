#include "projects/project_manager.h"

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

}  // namespace

std::string CleanDirectory(std::string_view directory) {
  std::string_view d = util::TrimView(directory);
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
      driveType(driveType ? std::move(driveType) : DriveTypeFn(platform::GetDriveType)) {}

model::ProjectId ProjectManager::nextProjectId() {
  std::lock_guard lock(muIds);
  return model::ProjectId(idGen++);
}

model::ServerId ProjectManager::nextServerId() {
  std::lock_guard lock(muIds);
  return model::ServerId(serverIdGen++);
}

model::ProjectSyncId ProjectManager::nextSyncId() {
  std::lock_guard lock(muIds);
  return model::ProjectSyncId(syncIdGen++);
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

bool ProjectManager::nameTaken(const std::string& lowerName, model::ProjectId except) const {
  for (const auto& [id, p] : projects) {
    if (id != except && util::ToLower(p.Name) == lowerName) return true;
  }
  return false;
}

model::DiskType ProjectManager::diskTypeOf(const model::SyncServer& side) const {
  // Only local folders live on a drive; remote sides are "local" for this purpose.
  if (side.Protocol != model::Protocol::kLocal || side.Directory.empty() ||
      side.Directory[0] != '/') {
    return model::DiskType::kLocal;
  }
  int type = driveType(side.Directory);
  if (type == kDriveRemovable) return model::DiskType::kUsb;
  if (type == kDriveRemote) return model::DiskType::kNetwork;
  if (usbDrives != nullptr && usbDrives->IsUsbDrive(side.Directory)) return model::DiskType::kUsb;
  return model::DiskType::kLocal;
}

util::Result<model::Project> ProjectManager::SaveProject(model::Project p) {
  p.Name = util::Trim(p.Name);
  if (p.Name.empty()) return util::Error::New("missing required project name");
  if (p.Origin.Protocol.Number() == 0) return util::Error::New("missing required origin protocol");
  if (p.Target.Protocol.Number() == 0) {
    return util::Error::New("missing required destination protocol");
  }
  if (p.Origin.Port > 65535) return util::Error::New("invalid origin port");
  if (p.Target.Port > 65535) return util::Error::New("invalid destination port");
  for (model::SyncServer* side : {&p.Origin, &p.Target}) {
    if (side->Port == 0) side->Port = side->Protocol.DefaultPort();
    side->Directory = CleanDirectory(side->Directory);
  }
  // Absolute local folders, no overlap (sync safety): projects/folder_overlap.h.
  if (util::Error err = CheckProjectFolders(p.Origin, p.Target)) return err;
  util::Time now = util::Time::Now();
  if (p.Id.IsNone()) {
    p.Id = nextProjectId();
    p.Created = now;
    p.Modified = now;
  }
  if (p.Origin.Id.IsNone()) p.Origin.Id = nextServerId();
  if (p.Target.Id.IsNone()) p.Target.Id = nextServerId();
  p.Origin.DiskType = diskTypeOf(p.Origin);
  p.Target.DiskType = diskTypeOf(p.Target);

  model::Project stored = p.Clone();
  std::unique_lock lock(muProjects);
  if (nameTaken(util::ToLower(stored.Name), stored.Id)) return model::kErrNameDuplicated;
  auto it = projects.find(stored.Id);
  if (it != projects.end()) {
    stored.Created = it->second.Created;
    stored.LastSync = it->second.LastSync;
    stored.Modified = now;
    if (stored.Origin.Password == kPwdPlaceholder) stored.Origin.Password = it->second.Origin.Password;
    if (stored.Target.Password == kPwdPlaceholder) stored.Target.Password = it->second.Target.Password;
  } else {
    if (stored.Origin.Password == kPwdPlaceholder) stored.Origin.Password.clear();
    if (stored.Target.Password == kPwdPlaceholder) stored.Target.Password.clear();
  }
  projects[stored.Id] = stored;
  return stored.Clone();
}

void ProjectManager::DeleteProject(model::ProjectId id) {
  if (id.IsNone()) return;
  std::unique_lock lock(muProjects);
  projects.erase(id);
}

std::optional<model::Project> ProjectManager::DuplicateProject(model::ProjectId id, bool reverse) {
  std::optional<model::Project> source = GetProject(id);
  if (!source) return std::nullopt;
  model::Project copy = source->Clone();
  util::Time now = util::Time::Now();
  copy.Id = nextProjectId();
  copy.Created = now;
  copy.Modified = now;
  copy.LastSync = util::Time();
  copy.Origin.Id = nextServerId();
  copy.Target.Id = nextServerId();
  if (reverse) std::swap(copy.Origin, copy.Target);

  std::string base = source->Name;
  std::int64_t number = 1;
  const std::string& name = source->Name;
  size_t open = name.rfind('(');
  if (name.size() > 4 && name.back() == ')' && open != std::string::npos) {
    std::string inner = name.substr(open + 1, name.size() - open - 2);
    for (size_t at; (at = inner.find("mirror")) != std::string::npos;) inner.erase(at, 6);
    inner = util::Trim(inner);
    if (!inner.empty() && inner.find_first_not_of("0123456789") == std::string::npos &&
        inner.size() < 10) {
      base = util::Trim(name.substr(0, open));
      number = std::stoll(inner) + 1;
    }
  }
  std::string label = reverse ? "mirror" : "";
  if (reverse && number < 2) number = 0;
  auto build = [&] {
    std::string suffix = number > 0 ? " (" + label + std::to_string(number) + ")" : " (" + label + ")";
    std::string b = base;
    if (b.size() + suffix.size() > kMaxProjectNameBytes) {
      b.resize(kMaxProjectNameBytes > suffix.size() ? kMaxProjectNameBytes - suffix.size() : 0);
    }
    return b + suffix;
  };

  std::unique_lock lock(muProjects);
  copy.Name = build();
  while (nameTaken(util::ToLower(copy.Name), model::ProjectId())) {
    ++number;
    copy.Name = build();
  }
  projects[copy.Id] = copy;
  return copy.Clone();
}

void ProjectManager::SetLastSync(model::ProjectId id, const util::Time& when) {
  std::unique_lock lock(muProjects);
  auto it = projects.find(id);
  if (it != projects.end()) it->second.LastSync = when;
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
  std::unique_lock lock(muTransientServers);
  for (const auto& [id, entry] : transientServers) {
    if (entry.Key == key) return id;
  }
  model::ServerId id(++transientServerIdGen);
  transientServers[id] = model::TransientSyncServer{key, server.Clone()};
  return id;
}

std::optional<model::SyncServer> ProjectManager::FindTransientServer(model::ServerId id) const {
  std::shared_lock lock(muTransientServers);
  auto it = transientServers.find(id);
  if (it == transientServers.end()) return std::nullopt;
  return it->second.Server.Clone();
}

void ProjectManager::OnConnectionServerUpdated(const model::SyncServer& server) {
  if (server.Id.IsNone()) return;
  bool changed = false;
  {
    std::unique_lock lock(muProjects);
    for (auto& [pid, p] : projects) {
      for (model::SyncServer* side : {&p.Origin, &p.Target}) {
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
  if (!object) return;
  std::map<model::ProjectId, model::Project> loaded;
  std::uint32_t maxProject = 0, maxServer = 0;
  for (const config::Object& element : object.GetArray("projects").Objects()) {
    model::Project p;
    p.FromObject(element);
    maxProject = std::max(maxProject, p.Id.value);
    maxServer = std::max({maxServer, p.Origin.Id.value, p.Target.Id.value});
    if (!p.Id.IsNone()) loaded[p.Id] = std::move(p);
  }
  std::unique_lock lock(muProjects);
  projects = std::move(loaded);
  std::lock_guard ids(muIds);
  idGen = maxProject + 1;
  serverIdGen = maxServer + 1;
}

util::Error ProjectManager::ImportFromObject(const config::Object& object,
                                             const std::map<model::RuleId, model::RuleId>& ruleIds) {
  std::unique_lock lock(muProjects);
  std::lock_guard ids(muIds);
  auto exactName = [&](const std::string& name) -> const model::Project* {
    for (const auto& [id, p] : projects) {
      if (p.Name == name) return &p;
    }
    return nullptr;
  };
  for (const config::Object& element : object.GetArray("projects").Objects()) {
    model::Project p;
    p.FromObject(element);
    if (p.Id.IsNone() || util::TrimView(p.Name).empty()) continue;
    // Absolute local folders, no overlap (sync safety): projects/folder_overlap.h.
    if (util::Error err = CheckProjectFolders(p.Origin, p.Target)) {
      logger.Warnf("Project import: '%s' refused: %v", p.Name, err);
      continue;
    }
    std::vector<model::RuleId> mapped;
    for (model::RuleId r : p.Rules) {
      auto it = ruleIds.find(r);
      if (it == ruleIds.end()) {
        logger.Warnf("Project import: missing rule for project: %s", p.Name);
        continue;
      }
      mapped.push_back(it->second);
    }
    p.Rules = std::move(mapped);
    if (const model::Project* existing = exactName(p.Name)) {
      if (existing->SameAs(p)) {
        logger.Infof("Project to be imported already found: %s", p.Name);
        continue;
      }
      std::string original = p.Name;
      for (int n = 2;; ++n) {
        p.Name = util::Sprintf("%s (%d)", original, n);
        if (exactName(p.Name) == nullptr) break;
      }
      logger.Infof("Project imported '%s' renamed to '%s'", original, p.Name);
    }
    p.Id = model::ProjectId(idGen++);
    p.Origin.Id = model::ServerId(serverIdGen++);
    p.Target.Id = model::ServerId(serverIdGen++);
    projects[p.Id] = std::move(p);
  }
  return {};
}

}  // namespace quorvane::projects
