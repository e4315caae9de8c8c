#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/crypto.h"
#include "app/data_file.h"
#include "config/object.h"
#include "connections/sync_connector.h"
#include "log/manager.h"
#include "platform/drives.h"
#include "projects/project_manager.h"
#include "rules/rules_engine.h"
#include "util/result.h"
#include "util/task.h"
#include "util/time.h"

namespace quorvane::app {

inline constexpr std::uint16_t kDefaultPort = 2350;
inline constexpr int kDataFileVersion = 1;
inline constexpr int kExportVersion = 1;

// What the start-up sequence hands to NewServer.
struct ServerOptions {
  log::Logger* logger = nullptr;
  log::Manager* logManager = nullptr;
  bool devMode = false;
  bool encryptData = true;
  std::string dataPath;
  std::string webResourcesPath;  // empty in normal mode
  std::string buildVersion;
  util::Time buildTime;
  std::uint16_t port = kDefaultPort;
};

// The HTTP side, installed by the entry point (the web layer sits above this one).
class HttpService {
 public:
  virtual ~HttpService() = default;
  // Starts listening and serving in the background; a busy port is logged, not fatal.
  virtual void ListenAndServe() = 0;
  // Graceful shutdown, giving open requests at most `limit`.
  virtual void Shutdown(std::chrono::milliseconds limit) = 0;
};

// The application object: lives from start-up to the end of the process and owns the data
// file, the managers and the HTTP side. Thread-safe; every handler may call it.
class Server {
 public:
  [[nodiscard]] static util::Result<std::unique_ptr<Server>> NewServer(ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Loads the data file, starts the save task and the HTTP side.
  void Start();
  // Stops the save task, saves, and shuts the HTTP side down within 3 seconds.
  void Stop();

  void SetHttpService(std::unique_ptr<HttpService> http) { httpServer = std::move(http); }

  // --- data file --------------------------------------------------------------------------
  // Reads the data file. A file that exists but cannot be opened, read or decoded is moved
  // aside first (and when that fails, saving is refused from then on).
  void loadConfig();
  config::MutableObject getConfig() const;
  void setConfig(config::Object cfg);
  void loadSettings();
  // Saves now.
  void saveConfig();
  // Marks the data file dirty; the save task writes it within five seconds.
  void saveConfigRequest();
  void saveConfigIfUpdated();
  config::Object upgradeConfig(config::Object cfg);
  bool cfgExists() const;

  // Why the last save did not reach the data file ("" once one did), or why saving is off:
  // the interface keeps showing it, as the answers of the changes themselves say ok.
  std::string SaveProblem() const;

  model::ProjectId getLastSelectedProject() const;
  void setLastSelectedProject(model::ProjectId id);

  // --- export and import ------------------------------------------------------------------
  util::Error exportConfig(std::ostream& out);
  util::Error importConfig(std::string_view data);

  // --- debug-log switch -------------------------------------------------------------------
  bool isDebugLogEnabled() const;
  void setDebugLogEnabled(bool on);

  bool isShuttingDown() const;
  bool DevMode() const { return devMode; }
  const std::string& Version() const { return version; }
  const std::string& BuildVersion() const { return buildVersion; }
  const std::string& WebResourcesPath() const { return webResourcesPath; }
  std::uint16_t Port() const { return port; }
  util::Time Started() const { return started; }
  log::Logger& Logger() const { return *logger; }
  rules::RulesEngine& RulesEngine() { return rulesEngine; }
  projects::ProjectManager& ProjectManager() { return *projectManager; }
  connections::SyncConnector& Connector() { return *connector; }
  platform::UsbDriveRegistry* UsbDrives() { return usbDriveRegistry.get(); }

 private:
  explicit Server(ServerOptions options);
  // Called with muSaveCfg held.
  void doSaveConfig();
  void toggleDebugLog(bool on);
  // The managers' change callback: saves at once, or, while an import merges, only marks the
  // file dirty (the import saves once at its end).
  void managersChanged();
  // Moves the unusable data file aside and logs where it went.
  void setAsideDataFile();
  // Records the failure of the latest save; no error clears it.
  void setSaveProblem(const util::Error& err);
  util::Result<config::Object> decodeFile(std::string_view bytes) const;

  bool devMode;
  bool encryptData;
  std::string version;
  std::string webResourcesPath;
  std::string buildVersion;
  util::Time buildTime;
  std::unique_ptr<HttpService> httpServer;
  std::string address;
  std::uint16_t port;
  std::string dataPath;

  std::mutex muSaveCfg;  // serialises saves; guards cfgWritePending
  bool cfgWritePending = false;
  mutable std::mutex muSaveProblem;  // guards saveProblem
  std::string saveProblem;
  std::string cfgPath;
  std::unique_ptr<DataFile> dataFile;
  // Set by loadConfig when the start must write a fresh file (none existed, or it was moved
  // aside).
  bool cfgNeedsInit = false;
  std::atomic<int> importsRunning{0};

  mutable std::shared_mutex muCfg;  // guards cfg
  config::Object cfg;

  log::Logger* logger;
  log::Manager* logManager;

  mutable std::mutex shuttingDownLock;  // guards shuttingDown
  bool shuttingDown = false;

  util::Time started;
  std::unique_ptr<util::Task> saveTask;

  mutable std::shared_mutex muLastSelectedProject;  // guards lastSelectedProject
  model::ProjectId lastSelectedProject;

  rules::RulesEngine rulesEngine;
  std::unique_ptr<platform::UsbDriveRegistry> usbDriveRegistry;
  std::unique_ptr<connections::SyncConnector> connector;
  std::unique_ptr<projects::ProjectManager> projectManager;

  mutable std::shared_mutex muDebugLogEnabled;  // guards debugLogEnabled
  bool debugLogEnabled = false;
};

}  // namespace quorvane::app
