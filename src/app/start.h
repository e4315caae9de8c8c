#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ping.h"
#include "app/server.h"
#include "log/manager.h"
#include "util/result.h"

namespace quorvane::app {

// Builds the HTTP side for a server; supplied by the entry point.
using HttpFactory = std::function<util::Result<std::unique_ptr<HttpService>>(Server&)>;

struct Arguments {
  bool debug = false;
  bool open = false;
};
// Trimmed, lower-cased, empty ones dropped; "debug" and "-open" anywhere; the rest ignored.
Arguments ParseArguments(const std::vector<std::string>& args);

// The folders of one run, after the environment overrides.
struct Paths {
  std::string programFolder;
  std::string dataFolder;
  std::string webFolder;  // console mode only
};
Paths ResolvePaths(bool devMode);
// QUORVANE_PORT when set to a valid port, else 2350.
std::uint16_t ResolvePort();
// The build stamp "2023-02-27T11:06:06Z+01:00" with every "Z" removed, read as RFC 3339;
// nullopt when unreadable.
std::optional<util::Time> ParseBuildStamp(const std::string& stamp);

// What the start-up builds and the shutdown takes down: logging and the server. Owned by the
// entry point; nothing of it lives in globals.
class Application {
 public:
  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  log::Logger& Logger() const { return *logger; }
  // The log manager's saved standard output (the console past the capture), or fd 1.
  int ConsoleFd() const;

 private:
  friend util::Result<std::unique_ptr<Application>> MainStart(bool devMode, const HttpFactory& http);
  friend void MainStop(Application& app, bool devMode);
  std::unique_ptr<log::Manager> logManager;
  std::unique_ptr<Server> server;
  std::unique_ptr<PingTask> ping;
  log::Logger* logger = &log::Logger::Discard();
};

// The whole start-up. Returns the running application, or the error that must end the
// process (logging is closed again by then, so the error belongs on standard error).
util::Result<std::unique_ptr<Application>> MainStart(bool devMode, const HttpFactory& http);
// Stops the server (when one was started) and closes logging. In console mode the threads
// still running are listed on the console.
void MainStop(Application& app, bool devMode);

// Writes the header block: "=" line, banner, version, build, CPUs, memory, OS, host, paths.
void headerLogging(log::Logger& logger, const std::string& dataPath);

}  // namespace quorvane::app
