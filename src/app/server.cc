#include "app/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "connections/ftp/ftp_connection.h"
#include "connections/sftp/sftp_connection.h"
#include "log/boot_log.h"
#include "platform/platform.h"

namespace quorvane::app {
namespace fs = std::filesystem;

namespace {

util::Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Error::Format("open %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return util::Error::Format("read %s: %s", path, std::strerror(errno));
  return ss.str();
}

}  // namespace

util::Result<std::unique_ptr<Server>> Server::NewServer(ServerOptions options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  s->connector = connections::NewSyncConnector(
      *s->logger, std::make_shared<connections::PublicKeyAuthProvider>(*s->logger));
  s->connector->SetConnectionFactory(model::Protocol::kSftp, connections::NewSFTPConnection);
  s->connector->SetConnectionFactory(model::Protocol::kFtp, connections::NewFtpConnection);
  s->usbDriveRegistry = platform::NewUsbDriveRegistry(*s->logger);
  s->projectManager = std::make_unique<projects::ProjectManager>(
      *s->logger, *s->connector, s->rulesEngine, s->usbDriveRegistry.get());
  s->connector->OnConnectionServerUpdated(
      [pm = s->projectManager.get()](const model::SyncServer& server) {
        pm->OnConnectionServerUpdated(server);
      });
  s->projectManager->SetOnProjectsUpdatedInternally([raw = s.get()] { raw->saveConfigRequest(); });
  // The HTTP side is installed by the entry point.
  return s;
}

Server::Server(ServerOptions o)
    : devMode(o.devMode),
      encryptData(o.encryptData),
      version(o.buildVersion),
      webResourcesPath(o.webResourcesPath),
      buildVersion(o.buildVersion),
      buildTime(o.buildTime),
      address(fmt::format(":{}", o.port)),
      port(o.port),
      dataPath(o.dataPath),
      cfgPath((fs::path(o.dataPath) / "quorvane.dat").string()),
      logger(o.logger != nullptr ? o.logger : &log::Logger::Discard()),
      logManager(o.logManager),
      started(util::Time::Now()) {}

Server::~Server() {
  if (saveTask) saveTask->StopAndJoin();
  std::lock_guard lock(muBackground);
  for (auto& t : background) {
    if (t.joinable()) t.join();
  }
}

void Server::Start() {
  bool existed = cfgExists();
  loadConfig();
  if (!existed) {
    logger->Infof("Data file initialized");
    log::bootlog::Write("Data file initialized");
    saveConfig();
  }
  loadSettings();
  std::int64_t loadedVersion;
  {
    std::shared_lock lock(muCfg);
    loadedVersion = cfg.IntOr("version", 1);
  }
  if (loadedVersion != kDataFileVersion) {
    logger->Infof("Data file upgraded");
    log::bootlog::Write("Data file upgraded");
    saveConfig();
  }
  saveTask = util::scheduleDelayed([this] { saveConfigIfUpdated(); }, std::chrono::seconds(5),
                                   std::chrono::seconds(5));
  if (httpServer) httpServer->ListenAndServe();
}

void Server::Stop() {
  if (saveTask) saveTask->StopAndJoin();
  saveConfig();
  {
    std::lock_guard lock(shuttingDownLock);
    shuttingDown = true;
  }
  connector->Shutdown();
  if (httpServer) httpServer->Shutdown(std::chrono::seconds(3));
}

bool Server::isShuttingDown() const {
  std::lock_guard lock(shuttingDownLock);
  return shuttingDown;
}

// ---------------------------------------------------------------------------------------------
// Data file

bool Server::cfgExists() const { return platform::Exists(cfgPath); }

util::Result<config::Object> Server::decodeFile(std::string_view bytes) const {
  auto plain = Decrypt(bytes, BuildDataKey());
  if (plain.ok()) {
    auto doc = config::ParseBytes(*plain);
    if (doc.ok()) return doc;
  }
  return config::ParseBytes(bytes);
}

std::string Server::setAsideUnreadable() {
  util::Time::Civil c = util::Time::Now().ToCivil();
  std::string aside = fmt::format("{}.unreadable-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", cfgPath,
                                  c.year, c.month, c.day, c.hour, c.minute, c.second);
  // Never replace an earlier copy: add a counter when the name is taken.
  std::string candidate = aside;
  for (int i = 2; platform::Exists(candidate); ++i) candidate = fmt::format("{}-{}", aside, i);
  if (::rename(cfgPath.c_str(), candidate.c_str()) != 0) {
    logger->Errorf("Could not set aside unreadable data file %s: %s", cfgPath,
                   std::strerror(errno));
    return {};
  }
  return candidate;
}

void Server::loadConfig() {
  config::Object doc = config::NewObject().Immutable();
  auto bytes = readWholeFile(cfgPath);
  if (!bytes.ok()) {
    logger->Warnf("Config file not found: %v", bytes.error());
    log::bootlog::Write("Data file not found");
  } else {
    auto parsed = decodeFile(*bytes);
    if (!parsed.ok()) {
      logger->Warnf("Config file read error: %v", parsed.error());
      log::bootlog::Write("Data file error: %v", parsed.error());
      // Keep the unreadable file: the next save would otherwise replace it with an empty state.
      std::string aside = setAsideUnreadable();
      if (!aside.empty()) {
        logger->Warnf("Unreadable data file moved to %s", aside);
        log::bootlog::Write("Unreadable data file moved to %s", aside);
      }
    } else {
      doc = *parsed;
      logger->Infof("Config file read (version %d)", doc.IntOr("version", 1));
      log::bootlog::Write("Data file loaded");
    }
  }

  std::int64_t v = doc.IntOr("version", 1);
  if (v > kDataFileVersion) {
    logger->Warnf("Config file is from a newer version: %d", v);
    log::bootlog::Write("Config file is from a newer version: %d", v);
    std::string backup = fmt::format("{}.{}", cfgPath, v);
    std::error_code ec;
    fs::copy_file(cfgPath, backup, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
      ::chmod(backup.c_str(), 0600);
      logger->Infof("Config file backed up to %s", backup);
      log::bootlog::Write("Config file backed up to %s", backup);
    } else {
      logger->Warnf("Could not make backup of config file to %s: %v", backup, ec.message());
      log::bootlog::Write("Config file backup failed: %v", ec.message());
    }
  } else if (v <= 0) {
    logger->Warnf("Config file is from an older version: %d", v);
    log::bootlog::Write("Config file is from a older version: %d", v);
    doc = upgradeConfig(doc);
    logger->Infof("Config file upgraded to version %d", kDataFileVersion);
    log::bootlog::Write("Config file upgraded to version %d", kDataFileVersion);
  }
  setConfig(doc);
}

config::MutableObject Server::getConfig() const {
  std::shared_lock lock(muCfg);
  return cfg.Mutable();
}

void Server::setConfig(config::Object doc) {
  std::unique_lock lock(muCfg);
  cfg = doc.Immutable();
}

config::Object Server::upgradeConfig(config::Object doc) {
  // Steps by target version; none exist yet at version 1.
  static const std::vector<std::pair<int, std::function<config::Object(config::Object)>>> steps;
  std::int64_t v = doc.IntOr("version", 1);
  if (v < 1) v = 1;
  while (v < kDataFileVersion) {
    logger->Infof("Upgrading config from version %d to %d", v, v + 1);
    for (const auto& [target, step] : steps) {
      if (target == v + 1) doc = step(doc);
    }
    ++v;
  }
  return doc;
}

void Server::loadSettings() {
  config::MutableObject doc = getConfig();
  projectManager->FromObject(doc.GetObject("quorvane.projects"));
  model::ProjectId selected = model::ProjectIdFromHash(doc.Str("quorvane.project.sel"));
  if (!selected.IsNone() && projectManager->ContainsProject(selected)) {
    setLastSelectedProject(selected);
  }
  config::Object rulesSection = doc.GetObject("quorvane.rules");
  rulesEngine.LoadRules(rulesSection);
  rulesEngine.LoadPermissions(rulesSection);
  setDebugLogEnabled(doc.Bool("quorvane.debug"));
}

void Server::saveConfig() {
  std::lock_guard lock(muSaveCfg);
  doSaveConfig();
}

void Server::saveConfigRequest() {
  std::lock_guard lock(muSaveCfg);
  cfgWritePending = true;
}

void Server::saveConfigIfUpdated() {
  std::lock_guard lock(muSaveCfg);
  if (cfgWritePending) doSaveConfig();
}

void Server::doSaveConfig() {
  struct ClearPending {
    bool& flag;
    ~ClearPending() { flag = false; }
  } clear{cfgWritePending};

  config::MutableObject doc = getConfig();
  doc.SetInt("version", kDataFileVersion);
  doc.SetObject("quorvane.projects", projectManager->ToObject());
  doc.SetStr("quorvane.project.sel", getLastSelectedProject().HashId());
  config::MutableObject rulesSection = doc.AddObject("quorvane.rules");
  rulesEngine.SaveRules(rulesSection);
  rulesEngine.SavePermissions(rulesSection);
  doc.SetBool("quorvane.debug", isDebugLogEnabled());
  std::string text = doc.MarshalJSONIndent();
  std::string bytes = text;
  if (encryptData) {
    auto enc = Encrypt(text, BuildDataKey());
    if (!enc.ok()) {
      logger->Warnf("Error encrypting config: %v", enc.error());
      return;
    }
    bytes = std::move(*enc);
  }
  if (util::Error err = writeDataFile(bytes)) {
    logger->Warnf("Error saving config file: %v", err);
    return;
  }
  logger->Infof("Config file saved");
}

util::Error Server::writeDataFile(const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(dataPath, ec);
  std::string tmpl = cfgPath + ".tmp-XXXXXX";
  int fd = mkstemp(tmpl.data());  // created 0600
  if (fd < 0) return util::Error::Format("create temporary file: %s", std::strerror(errno));
  auto fail = [&](const char* what) {
    util::Error err = util::Error::Format("%s %s: %s", what, tmpl, std::strerror(errno));
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err;
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail("write");
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return util::Error::Format("close %s: %s", tmpl, std::strerror(errno));
  }
  if (::rename(tmpl.c_str(), cfgPath.c_str()) != 0) {
    util::Error err = util::Error::Format("rename %s: %s", tmpl, std::strerror(errno));
    ::unlink(tmpl.c_str());
    return err;
  }
  // The rename itself must reach the disk too.
  int dirFd = ::open(dataPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

model::ProjectId Server::getLastSelectedProject() const {
  std::shared_lock lock(muLastSelectedProject);
  return lastSelectedProject;
}

void Server::setLastSelectedProject(model::ProjectId id) {
  std::unique_lock lock(muLastSelectedProject);
  lastSelectedProject = id;
}

// ---------------------------------------------------------------------------------------------
// Export and import

util::Error Server::exportConfig(std::ostream& out) {
  config::MutableObject doc = config::NewObject();
  doc.SetInt("export.version", kExportVersion);
  doc.SetObject("quorvane.projects", projectManager->ToObject());
  config::MutableObject rulesSection = doc.AddObject("quorvane.rules");
  rulesEngine.SaveRules(rulesSection);
  rulesEngine.SavePermissions(rulesSection);
  doc.SetTime("export.time", util::Time::Now());
  std::string bytes = doc.MarshalJSONIndent();
  if (encryptData) {
    auto enc = Encrypt(bytes, BuildDataKey());
    if (!enc.ok()) return util::Error::Wrap(util::Sprintf("error encrypting export data: %v", enc.error()), enc.error());
    bytes = std::move(*enc);
  }
  std::streampos start = out.tellp();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::streamoff written = start >= 0 && out.tellp() >= start ? out.tellp() - start : 0;
    return util::Error::Format("error serializing export data, length %d, expected %d",
                               static_cast<long long>(written), bytes.size());
  }
  return {};
}

util::Error Server::importConfig(std::string_view data) {
  auto doc = decodeFile(data);
  if (!doc.ok()) {
    return util::Error::Wrap(util::Sprintf("error reading import file: %v", doc.error()), doc.error());
  }
  std::int64_t v = doc->IntOr("export.version", 1);
  if (v != kExportVersion) {
    return util::Error::Format("unsupported import file version: %d (≠%d)", v, kExportVersion);
  }
  config::Object rules = doc->GetObject("quorvane.rules");
  config::Object projects = doc->GetObject("quorvane.projects");
  if (!rules || !projects) return util::Error::New("invalid import file");
  // Rules are merged before projects so the projects' rule ids can be translated.
  auto ruleIds = rulesEngine.ImportFromObject(rules);
  if (!ruleIds.ok()) return ruleIds.error();
  util::Error err = projectManager->ImportFromObject(projects, *ruleIds);
  if (!err) saveConfig();
  return err;
}

// ---------------------------------------------------------------------------------------------
// Debug-log switch

bool Server::isDebugLogEnabled() const {
  std::shared_lock lock(muDebugLogEnabled);
  return debugLogEnabled;
}

void Server::setDebugLogEnabled(bool on) {
  std::unique_lock lock(muDebugLogEnabled);
  if (on != debugLogEnabled) {
    std::lock_guard bg(muBackground);
    background.emplace_back([this, on] { toggleDebugLog(on); });
  }
  debugLogEnabled = on;
}

void Server::toggleDebugLog(bool on) {
  if (logManager == nullptr) return;
  bool current = logManager->GetLevel() != log::kOff;
  if (on == current) return;
  std::string marker = (fs::path(dataPath) / "debug.log").string();
  if (on) {
    logManager->SetLevel(log::kDebug);
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    logger->Infof("Debug log enabled");
  } else {
    logger->Infof("Debug log disabled");
    logManager->SetLevel(log::kOff);
    ::unlink(marker.c_str());
  }
}

}  // namespace quorvane::app
