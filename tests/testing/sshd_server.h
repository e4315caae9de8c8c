#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace quorvane::testing {

// OpenSSH's sshd on 127.0.0.1 and a free port, with its own configuration, host key, log and
// authorized-keys file in a temporary folder. Logins by key need no system account (the keys
// in AuthorizedKeysFile() are accepted for any user sshd can run as); password logins need one
// (TestAccount()).
class SshdServer {
 public:
  struct Options {
    bool password = true;
    bool publicKey = true;
    // Lines added to sshd_config (ForceCommand, Subsystem, ...). A "Subsystem" line replaces
    // the default one (sftp-server).
    std::vector<std::string> config;
    // "ed25519", "ecdsa" or "rsa".
    std::string hostKeyType = "ed25519";
  };

  SshdServer() : SshdServer(Options()) {}
  explicit SshdServer(Options options);
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  // Empty when the daemon runs and answers; else why it does not.
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  const TempDir& Dir() const { return dir_; }
  // The host key as a known-hosts key field pair: "<type> <base64>".
  std::string HostKey() const;
  // Adds a public key line ("<type> <base64> [comment]") to the accepted keys.
  void Authorize(const std::string& publicKeyLine) const;
  // The daemon's log (sshd -E).
  std::string Log() const;
  // Kills the daemon and every session process it started, at once.
  void Kill();

  // The name of the account the tests run as.
  static std::string CurrentUser();

 private:
  Options options_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

// A dedicated local account for password logins, created on first use when running as root
// (and kept for later runs: its password lives in a root-only file). Empty, with the reason
// in `why`, when it cannot be had.
struct TestAccount {
  std::string User;
  std::string Password;
  std::string Home;
};
std::optional<TestAccount> EnsureTestAccount(std::string* why);

// ssh-keygen: a new key pair at `path` (and path + ".pub"); `format` "" for OpenSSH's own
// format, "PEM" for the classic one. Returns the public key line, or "" on failure.
std::string GenerateKey(const std::filesystem::path& path, const std::string& type,
                        const std::string& passphrase, const std::string& format = "");

// The SHA256 fingerprint ssh-keygen gives a public key ("<type> <base64>"); "" on failure.
std::string KeygenFingerprint(const std::string& publicKey);

// Whether a tmpfs can be mounted here (root); `why` says why not.
bool CanMount(std::string* why);

// A small size-limited tmpfs, unmounted when the object goes away (root only).
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& where, const std::string& size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool ok() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

}  // namespace quorvane::testing
