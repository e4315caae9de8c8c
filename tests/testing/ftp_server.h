#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace quorvane::testing {

// A real FTP server on 127.0.0.1 and a free port, serving a fresh temporary folder to one user
// with a random password. Stopped and removed when the object goes away.
//
// PureFtpd() runs Debian's pure-ftpd with a virtual user from its own pure-pw database;
// Python(flavour) runs a pyftpdlib server from ftp_servers.py with the habits of an awkward
// server (see that script for the flavours). Both return nullptr, with the reason in
// `whyNot`, when the server program is missing or does not come up.
class FtpServer {
 public:
  static std::unique_ptr<FtpServer> PureFtpd(std::string* whyNot);
  static std::unique_ptr<FtpServer> Python(const std::string& flavour, std::string* whyNot);
  ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The folder the user sees as "/".
  const std::filesystem::path& root() const { return root_; }

  // Writes a file below the served folder (folders created on the way) and gives it, and the
  // folders, to the user the server writes as.
  std::filesystem::path WriteFile(const std::string& relative, const std::string& content) const;
  std::filesystem::path MakeDir(const std::string& relative) const;
  std::string ReadFile(const std::string& relative) const;
  // Gives everything below the served folder to the server's user.
  void Own() const;

 private:
  FtpServer() = default;
  bool waitListening(std::string* whyNot);

  std::unique_ptr<TempDir> dir_;
  std::filesystem::path root_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
  std::string user_;
  std::string password_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The test-support folder (where ftp_servers.py lives).
std::string TestingSourceDir();

}  // namespace quorvane::testing
