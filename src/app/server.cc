/*
 * Ties connections, projects and rules to one data file and controls when it is read and written.
 * Start loads the document, fills the managers from it, starts a five-second save task and then
 * the HTTP server, if one is installed; Stop makes a last save before closing connections. Changes
 * come back through callbacks that either save at once or set a pending flag for the task. A save
 * collects the current state from the managers, so it must not run on a loaded file before they
 * are filled. Export and import carry the projects and rules under a version number of their own.
 */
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

// The connector and the drive registry come first because the project manager is built on them.
// The callbacks keep the server's plain address, which stays the same when the unique_ptr is
// handed to the caller.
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
  // Changes the projects make by themselves only set the pending flag, so a burst of them ends in
  // one write by the save task.
  s->projectManager->SetOnProjectsUpdatedInternally([raw = s.get()] { raw->saveConfigRequest(); });
  // Changes made through the managers reach the data file at once.
  s->projectManager->SetOnChanged([raw = s.get()] { raw->managersChanged(); });
  s->rulesEngine.SetOnChanged([raw = s.get()] { raw->managersChanged(); });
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
      started(util::Time::Now()) {
  dataFile = std::make_unique<DataFile>(cfgPath, *logger);
}

Server::~Server() {
  // The task calls into this object, so it has to end before any member is destroyed, even when
  // Stop was not called.
  if (saveTask) saveTask->StopAndJoin();
}

void Server::managersChanged() {
  // An import can report many changes; they only set the flag, and importConfig saves once at its
  // end.
  if (importsRunning.load() > 0) {
    saveConfigRequest();
  } else {
    saveConfig();
  }
}

void Server::Start() {
  loadConfig();
  // After a broken link or a failed move aside, nothing is written and the start goes on with an
  // empty state.
  if (cfgNeedsInit && dataFile->Writable()) {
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
  // Compares the number as it was loaded, since upgradeConfig leaves it alone. This save comes
  // after loadSettings: earlier, the managers would still be empty and would replace the stored
  // projects and rules.
  if (loadedVersion != kDataFileVersion) {
    logger->Infof("Data file upgraded");
    log::bootlog::Write("Data file upgraded");
    saveConfig();
  }
  // Started once everything is loaded, so the task cannot write a half-filled state.
  saveTask = util::scheduleDelayed([this] { saveConfigIfUpdated(); }, std::chrono::seconds(5),
                                   std::chrono::seconds(5));
  if (httpServer) httpServer->ListenAndServe();
}

void Server::Stop() {
  // Joined first, so no periodic save can follow the last one below.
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
  return DecodeDataFile(bytes);
}

void Server::setAsideDataFile() {
  // Keep the unusable file: the next save would otherwise replace it with an empty state.
  auto aside = dataFile->SetAside();
  if (aside.ok()) {
    logger->Warnf("Unreadable data file moved to %s", *aside);
    log::bootlog::Write("Unreadable data file moved to %s", *aside);
    // Start writes a fresh file when it sees this; the old one now has another name.
    cfgNeedsInit = true;
  } else {
    log::bootlog::Write("Data file could not be moved aside, saving disabled: %v", aside.error());
    setSaveProblem(kErrDataFileProtected);
  }
}

// An empty error clears the problem, as doSaveConfig does after a good write.
void Server::setSaveProblem(const util::Error& err) {
  std::lock_guard lock(muSaveProblem);
  saveProblem = err ? err.Message() : std::string();
}

std::string Server::SaveProblem() const {
  std::lock_guard lock(muSaveProblem);
  return saveProblem;
}

// Always ends by setting a document: the parsed one, or an empty one when the file is absent,
// unreachable or unusable. Only the absent and moved-aside cases ask for a fresh file.
void Server::loadConfig() {
  config::Object doc = config::NewObject().Immutable();
  cfgNeedsInit = false;
  DataFile::ReadResult read = dataFile->Read();
  switch (read.status) {
    case DataFile::Status::kAbsent:
      logger->Warnf("Config file not found: %v", read.error);
      log::bootlog::Write("Data file not found");
      cfgNeedsInit = true;
      break;
    case DataFile::Status::kUnreadable:
      logger->Warnf("Config file read error: %v", read.error);
      log::bootlog::Write("Data file error: %v", read.error);
      setAsideDataFile();
      break;
    case DataFile::Status::kBrokenLink:
      logger->Errorf("Config file read error: %v", read.error);
      log::bootlog::Write("Data file error, saving disabled: %v", read.error);
      // cfgNeedsInit stays false, since the real file may still exist behind the link.
      setSaveProblem(read.error);
      break;
    case DataFile::Status::kRead: {
      auto parsed = decodeFile(read.bytes);
      if (!parsed.ok()) {
        logger->Warnf("Config file read error: %v", parsed.error());
        log::bootlog::Write("Data file error: %v", parsed.error());
        setAsideDataFile();
      } else {
        doc = *parsed;
        logger->Infof("Config file read (version %d)", doc.IntOr("version", 1));
        log::bootlog::Write("Data file loaded");
      }
      break;
    }
  }

  // A missing number counts as 1, which covers the empty document too.
  std::int64_t v = doc.IntOr("version", 1);
  if (v > kDataFileVersion) {
    logger->Warnf("Config file is from a newer version: %d", v);
    log::bootlog::Write("Config file is from a newer version: %d", v);
    // Version 3 is copied to "quorvane.dat.3", replacing an earlier copy of that name. This comes
    // before Start saves in the current format.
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
    // Reached only with zero or a negative number.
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
  // Goes up one version at a time, so a step can rely on those before it. The number in the
  // document is not changed here; doSaveConfig writes it.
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
  // The projects must be loaded by now, or every stored selection would look unknown and be
  // dropped.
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
  // Shares muSaveCfg with the saves, so a request made during one waits, and its flag is not
  // cleared by that save.
  cfgWritePending = true;
}

void Server::saveConfigIfUpdated() {
  std::lock_guard lock(muSaveCfg);
  if (cfgWritePending) doSaveConfig();
}

// Call with muSaveCfg held; it guards the pending flag and keeps two saves from overlapping.
void Server::doSaveConfig() {
  // Clears the flag on every way out, failures included. A failed save is therefore not repeated
  // every five seconds, but tried again at the next change or at Stop.
  struct ClearPending {
    bool& flag;
    ~ClearPending() { flag = false; }
  } clear{cfgWritePending};

  if (!dataFile->Writable()) {
    util::Error refused = dataFile->Refusal();
    logger->Errorf("Error saving config file: %v", refused);
    setSaveProblem(refused);
    return;
  }
  // Starts from the loaded document, so entries this code does not set stay in the file.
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
  // Either form can be read back, because decoding tries the encrypted one first and then plain
  // JSON; the setting can change between runs.
  if (encryptData) {
    auto enc = Encrypt(text, BuildDataKey());
    if (!enc.ok()) {
      logger->Warnf("Error encrypting config: %v", enc.error());
      setSaveProblem(enc.error());
      return;
    }
    bytes = std::move(*enc);
  }
  std::error_code ec;
  // The error is not looked at here: without the folder, the write below fails and is reported.
  fs::create_directories(dataPath, ec);
  if (util::Error err = dataFile->Write(bytes)) {
    logger->Warnf("Error saving config file: %v", err);
    setSaveProblem(err);
    return;
  }
  setSaveProblem({});
  logger->Infof("Config file saved");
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
  // Starts empty, unlike a save, so the selected project and the debug switch stay out of the
  // export.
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
  // There is no upgrade path for exports, so any other number is refused.
  if (v != kExportVersion) {
    return util::Error::Format("unsupported import file version: %d (≠%d)", v, kExportVersion);
  }
  config::Object rules = doc->GetObject("quorvane.rules");
  config::Object projects = doc->GetObject("quorvane.projects");
  // Both sections are required; a file with rules alone is refused.
  if (!rules || !projects) return util::Error::New("invalid import file");

  // All or nothing: both merges are tried first, so a file that breaks a limit or a check
  // anywhere is refused before the rules are merged.
  auto trial = rulesEngine.ImportFromObject(rules, /*commit=*/false);
  if (!trial.ok()) return trial.error();
  // The trial's id map takes the place of the real one, so projects are checked against rules that
  // are not merged yet.
  if (util::Error err = projectManager->ImportFromObject(projects, *trial, /*commit=*/false)) {
    return err;
  }
  // Lowers the count on early returns too. Being a count and not a flag, it stays above zero until
  // the last of several overlapping imports ends.
  struct Running {
    std::atomic<int>& count;
    explicit Running(std::atomic<int>& c) : count(c) { ++count; }
    ~Running() { --count; }
  };
  util::Error err;
  {
    Running running(importsRunning);
    // Rules are merged before projects so the projects' rule ids can be translated.
    auto ruleIds = rulesEngine.ImportFromObject(rules);
    if (!ruleIds.ok()) return ruleIds.error();
    err = projectManager->ImportFromObject(projects, *ruleIds);
  }
  // Runs after the count has dropped and writes both merges at once, which also clears the flag
  // they may have set.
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
  if (on == debugLogEnabled) return;
  debugLogEnabled = on;
  // Under the lock, so two quick toggles are applied in the order they were made.
  toggleDebugLog(on);
}

void Server::toggleDebugLog(bool on) {
  if (logManager == nullptr) return;
  // Compares with the log manager's real level, so a log already in the wanted state is left
  // alone, marker file included.
  bool current = logManager->GetLevel() != log::kOff;
  if (on == current) return;
  std::string marker = (fs::path(dataPath) / "debug.log").string();
  if (on) {
    logManager->SetLevel(log::kDebug);
    // Created empty, or emptied when it exists; switching off removes it.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    logger->Infof("Debug log enabled");
  } else {
    // Logged before the level drops, as the message would be lost afterwards; switching on raises
    // the level first for the same reason.
    logger->Infof("Debug log disabled");
    logManager->SetLevel(log::kOff);
    ::unlink(marker.c_str());
  }
}

}  // namespace quorvane::app
