#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config/object.h"
#include "testing/process.h"
#include "web/http_client.h"

namespace quorvane::testing {

class FtpServer;

// One copy of the program in console mode, with its own data folder, a free port and the
// repository's web folder. Started by the constructor, stopped (Enter: the data file is saved)
// by Stop() or the destructor, which expect a clean exit.
class Program {
 public:
  struct Options {
    // Added to (or replacing) the environment, HOME for instance.
    std::map<std::string, std::string> env;
    // Runs the program as user and group 65534 through setpriv, for tests run as root that
    // need permissions to apply.
    bool unprivileged = false;
    // The descriptor limits the program starts with (soft, hard), through prlimit; none: the
    // test's own.
    std::optional<std::pair<int, int>> openFiles = std::nullopt;
  };

  explicit Program(std::filesystem::path dataDir);
  Program(std::filesystem::path dataDir, Options options);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { Stop(); }

  void Start();
  void Stop();
  // Whether the last Start() saw the program ready (a test failure otherwise).
  bool Started() const { return started_; }
  std::string Output() const;
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  const std::filesystem::path& dataDir() const { return dataDir_; }

  web::testing::HttpResult Get(const std::string& target);
  web::testing::HttpResult Post(const std::string& target, const std::string& body,
                                const web::testing::Headers& headers = {});
  // A JSON answer with status 200; null (and a test failure) otherwise.
  boost::json::value GetJson(const std::string& target);
  boost::json::value PostJson(const std::string& target, const std::string& body);
  // Posts `body` to a run's route until the answer is ok with that run status; that answer, or
  // null when `limit` passes first.
  boost::json::value WaitFor(const std::string& route, const std::string& body,
                             const std::string& status,
                             std::chrono::seconds limit = std::chrono::seconds(120));

  // The debug log.
  std::string Log() const;
  // The data file, decrypted: as text, and parsed.
  std::string DataFileText() const;
  config::Object DataFile() const;

 private:
  std::filesystem::path dataDir_;
  Options options_;
  int port_ = 0;
  bool started_ = false;
  std::unique_ptr<Process> proc_;
};

// `s` as a JSON string.
std::string JsonString(std::string_view s);
// The JSON of a local side on `dir`, for project bodies.
std::string LocalSide(const std::filesystem::path& dir);
// The JSON of an FTP side on 127.0.0.1, for project and connection-test bodies.
std::string FtpSide(int port, const std::string& user, const std::string& password,
                    const std::string& dir);
// The same for the test server `s` with its own user and password.
std::string FtpSide(const FtpServer& s, const std::string& dir);

}  // namespace quorvane::testing
