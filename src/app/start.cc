/*
 * Brings the application up and takes it down again. MainStart works out folders and port from the
 * environment, prepares the data folder, opens the boot log and then the main log, and only then
 * builds, equips and starts the server; the ping comes last. The Application it returns owns these
 * pieces, and MainStop later stops them in the opposite order, with logging last because the
 * others write to it. The remaining functions either feed this sequence or report on the process
 * and its limits.
 */
#include "app/start.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "build_info.h"
#include "log/boot_log.h"
#include "platform/platform.h"
#include "util/strings.h"
#include "util/text_forms.h"

namespace quorvane::app {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBanner =
    "   ____                                        \n"
    "  / __ \\                                       \n"
    " | |  | |_   _  ___  _ ____   ____ _ _ __   ___ \n"
    " | |  | | | | |/ _ \\| '__\\ \\ / / _` | '_ \\ / _ \\\n"
    " | |__| | |_| | (_) | |   \\ V / (_| | | | |  __/\n"
    "  \\___\\_\\\\__,_|\\___/|_|    \\_/ \\__,_|_| |_|\\___|\n"
    "                                               \n"
    "                 folder synchronisation        ";

// An unset variable and one set to nothing both come back as "", so callers treat them alike. The
// null check matters because a std::string must not be built from a null pointer.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Counts the entries of /proc/self/task, one per thread, leaving out "." and "..". The calling
// thread is included, so the answer is at least 1, which is also the fallback when the folder
// cannot be opened.
int countThreads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n > 0 ? n : 1;
}

// One line per thread: its id, name and the kernel function it waits in.
std::string threadListing() {
  std::string out = "Threads still running:\n";
  std::error_code ec;
  // If the folder cannot be opened, `ec` takes the error, the loop body never runs and only the
  // heading is returned.
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    // A thread may end between being listed and being read; its file then fails to open and the
    // field is left blank.
    auto read = [&](const char* file) {
      std::ifstream in(entry.path() / file);
      std::string s;
      std::getline(in, s);
      return s;
    };
    out += fmt::format("  {} {} waiting in {}\n", entry.path().filename().string(), read("comm"),
                       read("wchan"));
  }
  return out;
}

}  // namespace

Arguments ParseArguments(const std::vector<std::string>& args) {
  Arguments a;
  for (const auto& raw : args) {
    // " Debug " therefore matches "debug", while "open" without its dash matches nothing.
    std::string arg = util::ToLower(util::Trim(raw));
    if (arg == "debug") a.debug = true;
    if (arg == "-open") a.open = true;
  }
  return a;
}

Paths ResolvePaths(bool devMode) {
  Paths p;
  auto exe = platform::ExecutableFolder();
  // On failure the program folder stays empty, and the console-mode default below becomes
  // "../data", relative to the current folder.
  if (exe.ok()) p.programFolder = *exe;
  if (std::string d = envOr("QUORVANE_DATA_DIR"); !d.empty()) {
    p.dataFolder = d;
  } else if (devMode) {
    p.dataFolder = (fs::path(p.programFolder) / ".." / "data").lexically_normal().string();
  } else {
    auto appData = platform::AppDataPath();
    // Without an application-data folder the name is taken relative to the current folder.
    p.dataFolder = appData.ok() ? (fs::path(*appData) / "Quorvane").string() : "Quorvane";
  }
  if (devMode) {
    if (std::string w = envOr("QUORVANE_WEB_DIR"); !w.empty()) {
      p.webFolder = w;
    } else {
      // Derived from the data folder, not the program folder, so overriding the data folder moves
      // this default too: /srv/q/data gives /srv/q/web.
      p.webFolder = (fs::path(p.dataFolder) / ".." / "web").lexically_normal().string();
    }
  }
  return p;
}

std::uint16_t ResolvePort() {
  std::string v = envOr("QUORVANE_PORT");
  if (v.empty()) return kDefaultPort;
  try {
    size_t used = 0;
    long port = std::stol(v, &used);
    // `used` must cover the whole text, so "8080x" (4 of 5 characters read) falls back to the
    // default, as do 0 and 65536. Text without a leading number, or too large for a long, makes
    // stol throw and ends at the same default.
    if (used == v.size() && port > 0 && port < 65536) return static_cast<std::uint16_t>(port);
  } catch (const std::exception&) {
  }
  return kDefaultPort;
}

std::optional<util::Time> ParseBuildStamp(const std::string& stamp) {
  std::string s;
  // Dropping "Z" turns "2023-02-27T11:06:06Z+01:00" into "2023-02-27T11:06:06+01:00", leaving the
  // numeric offset as the only zone.
  for (char c : stamp) {
    if (c != 'Z') s.push_back(c);
  }
  return util::Time::ParseRfc3339(s);
}

// Every connection of the web interface holds a descriptor, and so does every file a run has
// open: the soft limit many sessions start with (1024) is a few hundred idle browser sockets
// away. Select() is not used anywhere, so descriptors past 1024 are fine.
std::string raiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::strerror(errno);
  const rlim_t before = limit.rlim_cur;
  // An unprivileged process may raise its soft limit up to the hard one, but not beyond. With 1024
  // soft and 4096 hard the result reads "4096 (raised from 1024)".
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return fmt::format("{} (raising it failed: {})", before, std::strerror(errno));
    }
  }
  // Tested before the comparison with `before`, so a limit that was already infinite is also
  // reported as a word and not as a huge number.
  if (limit.rlim_cur == RLIM_INFINITY) return "unlimited";
  if (limit.rlim_cur == before) return std::to_string(before);
  return fmt::format("{} (raised from {})", limit.rlim_cur, before);
}

void headerLogging(log::Logger& logger, const std::string& dataPath) {
  const std::string rule(80, '=');
  logger.Infof("%s", rule);
  for (const auto& line : util::Split(kBanner, "\n")) logger.Infof("%s", line);
  logger.Infof("Version: %s", build::kFullVersion);
  logger.Infof("Build: %s", build::kBuildStamp);
  logger.Infof("CPUs: %d", std::thread::hardware_concurrency());
  logger.Infof("Memory: %s", util::IBytes(platform::SystemMemory()));
  logger.Infof("OS: %s", platform::OsArch());
  logger.Infof("Host: %s", platform::HostName());
  // With an error code, a current folder that has been deleted gives an empty path instead of an
  // exception during start-up.
  std::error_code ec;
  logger.Infof("Current path: %s", fs::current_path(ec).string());
  logger.Infof("Data path: %s", dataPath);
  logger.Infof("%s", rule);
}

Application::~Application() {
  // The server and the ping before the logging they write to.
  ping.reset();
  // Members would be destroyed in this same order, the reverse of their declaration; the explicit
  // resets keep it so if the declarations are rearranged.
  server.reset();
  logManager.reset();
}

int Application::ConsoleFd() const { return logManager ? logManager->StdOut() : STDOUT_FILENO; }

// A failure of the data folder, of logging or, in console mode, of the web folder returns an
// error. A failure to build the server or its HTTP side does not: the application is returned
// without a server, with its logging still open.
util::Result<std::unique_ptr<Application>> MainStart(bool devMode, const HttpFactory& http) {
  auto app = std::make_unique<Application>();
  util::Time start = util::Time::Now();
  Paths paths = ResolvePaths(devMode);

  std::error_code ec;
  fs::create_directories(paths.dataFolder, ec);
  // An existing folder is no error for create_directories, so later starts pass here as well.
  if (ec || !fs::is_directory(paths.dataFolder)) {
    return util::Error::Format("unable to create debug data directory '%s': %v", paths.dataFolder,
                               ec ? ec.message() : std::string("not a directory"));
  }
  // Owner-only: the folder holds the data file and the logs.
  fs::permissions(paths.dataFolder, fs::perms::owner_all, fs::perm_options::replace, ec);

  log::bootlog::Open(paths.dataFolder);
  log::bootlog::Write("Init");
  log::bootlog::Write("Version %s", build::kFullVersion);
  log::bootlog::Write("Path: %s", paths.programFolder);
  log::bootlog::Write("Data: %s", paths.dataFolder);

  // Outside console mode, the mere presence of debug.log in the data folder turns debug logging
  // on; its content is not read here.
  bool debug = devMode || platform::Exists((fs::path(paths.dataFolder) / "debug.log").string());

  auto manager = log::Manager::NewFile(
      (fs::path(paths.dataFolder) / "debug" / "quorvane.log").string(),
      {{"quorvane", "Quorvane", log::kDebug}, {"stdout", "StdOut", log::kDebug},
       {"stdlog", "StdLog", log::kDebug}});
  if (!manager.ok()) {
    log::bootlog::Write("Unable to initialize logging: %v", manager.error());
    return util::Error::Format("error initializing logging: %v", manager.error());
  }
  // Handed to `app` at once, so an early return below also destroys the manager through
  // Application's destructor.
  app->logManager = std::move(*manager);
  log::Manager& logManager = *app->logManager;
  logManager.RedirectStdOut("stdout", log::kDebug);
  logManager.RedirectStdErr("stdout", log::kWarn);
  logManager.RedirectStdLog("stdlog", log::kDebug);
  logManager.SetMaxFileSize(10485760);
  logManager.WithNanos(true);
  logManager.WithTimeZone(true);
  if (debug) {
    log::bootlog::Write("Debug log enabled");
    logManager.SetLevel(log::kDebug);
  } else {
    logManager.SetLevel(log::kOff);
  }

  log::Logger* logger = logManager.ForCategory("quorvane");
  app->logger = logger;
  headerLogging(*logger, paths.dataFolder);
  // Done once logging works, so the outcome can be recorded, and before the server starts opening
  // connections and files.
  const std::string openFiles = raiseDescriptorLimit();
  logger->Infof("Open files limit: %s", openFiles);

  if (devMode && !fs::is_directory(paths.webFolder)) {
    logger->Errorf("Unable to find static resources: %s", paths.webFolder);
    logger->Errorf("Shutting down...");
    return util::Error::Format("unable to find static resources: %s", paths.webFolder);
  }

  ServerOptions options;
  options.logger = logger;
  options.logManager = &logManager;
  options.devMode = devMode;
  options.encryptData = true;
  options.dataPath = paths.dataFolder;
  options.webResourcesPath = paths.webFolder;
  options.buildVersion = build::kFullVersion;
  // An unreadable stamp is replaced by the current time, so it cannot stop the start.
  options.buildTime = ParseBuildStamp(build::kBuildStamp).value_or(util::Time::Now());
  options.port = ResolvePort();

  auto server = Server::NewServer(std::move(options));
  // An empty factory is allowed; the server then runs without an HTTP side being installed here.
  if (server.ok() && http) {
    auto service = http(**server);
    if (service.ok()) {
      (*server)->SetHttpService(std::move(*service));
    } else {
      // Storing the error in `server` destroys the server just built and sends this failure
      // through the same branch as a failed NewServer.
      server = service.error();
    }
  }
  if (!server.ok()) {
    logger->Errorf("Unable to start server: %v", server.error());
    logger->Errorf("Shutting down...");
    log::bootlog::Write("Unable to start server: %v", server.error());
  } else {
    app->server = std::move(*server);
    // Must follow SetHttpService, because Start also starts the HTTP side.
    app->server->Start();
    // In the background; nothing waits for it.
    app->ping = std::make_unique<PingTask>(*logger, app->server->Version(), BuildPingEndpoint(),
                                           platform::SettingsStore::Default());
    log::bootlog::Write("Started");
    log::bootlog::Close();
    if (debug) logger->Infof("Quorvane started in %s", util::formatDuration(util::Time::Now().Sub(start)));
  }
  log::bootlog::Close();
  return app;
}

// The server is only stopped here, not destroyed; that is left to Application's destructor. The
// thread count is taken after the stop, so it shows what outlived it.
void MainStop(Application& app, bool devMode) {
  util::Time start = util::Time::Now();
  log::Logger& logger = app.Logger();
  logger.Infof("Stopping Quorvane service...");
  // A ping still in flight is abandoned, not waited for.
  app.ping.reset();
  if (app.server) app.server->Stop();
  logger.Infof("Quorvane stopped in %s", util::formatCompactDuration(util::Time::Now().Sub(start)));
  logger.Infof("Background tasks still running: %d", countThreads());
  if (devMode) {
    std::string listing = threadListing();
    // Standard output is redirected into the log, so the listing goes straight to the saved
    // console descriptor, before the manager that supplies it is closed.
    int console = app.ConsoleFd();
    (void)!::write(console, listing.data(), listing.size());
  }
  if (app.logManager) (void)app.logManager->Close();
}

}  // namespace quorvane::app
