#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "connections/file_types.h"
#include "log/manager.h"
#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;

namespace quorvane::connections {

// The two key errors; recognised with Is() or by their texts.
extern const util::Error kErrPrivateKeyNotFound;    // "private key file not found"
extern const util::Error kErrPassphraseProtected;   // "the private key is passphrase protected"
// A login method the server refused; the login goes on with the next method.
extern const util::Error kErrLoginRefused;

// A private key read from its file and checked. The SSH library parses keys only while logging
// in, so the key travels as the file's bytes together with what the file says about itself.
struct KeySigner {
  std::string KeyData;
  // The file says the key is encrypted: the login needs its passphrase.
  bool Encrypted = false;
  std::string KeyFilePath;
  std::int64_t KeyFileSize = 0;
  util::Time KeyFileModified;
};

// Logs in on an SSH session as `user`; success, a key error, or the login's failure.
using PublicKeyAuthMethod = std::function<util::Error(LIBSSH2_SESSION*, const std::string& user)>;

// The user's private key for SFTP logins, shared by every SFTP connection. Keys are looked up
// in the keys folder ("~/.ssh"): "id_dsa", "id_rsa", "id_ed25519", "id_ecdsa", first found
// wins. The checked key is cached and read again only when the file's path, size or
// modification time changes. Thread-safe.
class PublicKeyAuthProvider {
 public:
  // `keysPath` empty: the home folder's ".ssh".
  explicit PublicKeyAuthProvider(log::Logger& logger, std::string keysPath = {});
  PublicKeyAuthProvider(const PublicKeyAuthProvider&) = delete;
  PublicKeyAuthProvider& operator=(const PublicKeyAuthProvider&) = delete;

  // The keys folder; an error when the system defines no home folder.
  util::Result<std::string> sshKeysPath() const;
  struct KeyFile {
    std::string Path;
    FileInfo Info;
  };
  // The first key file that exists and is not a folder.
  std::optional<KeyFile> privateKeyFile() const;
  bool UserPrivateKeyFound() const { return privateKeyFile().has_value(); }
  // A public-key login whose key comes from getSigner(passphrase) each time it is used. On
  // success of getSigner it logs "Using public key authentication".
  PublicKeyAuthMethod AuthMethod(std::string passphrase);
  // The checked key, from the cache when the file is unchanged.
  util::Result<std::shared_ptr<const KeySigner>> getSigner(std::string_view passphrase);

  std::shared_ptr<const KeySigner> CachedKeySigner() const;
  void SetKeySigner(std::shared_ptr<const KeySigner> signer);

  static constexpr const char* kKeyNames[] = {"id_dsa", "id_rsa", "id_ed25519", "id_ecdsa"};

 private:
  util::Result<std::shared_ptr<const KeySigner>> parseKeyFile(const KeyFile& file,
                                                               std::string_view passphrase);
  log::Logger& logger;
  std::string keysPath_;
  mutable std::shared_mutex muKeySigner;
  std::shared_ptr<const KeySigner> keySigner;
};

// What a key file says about itself: whether it holds a PEM block, and whether that block is
// encrypted (PEM "ENCRYPTED" headers, PKCS#8 encrypted keys, or the OpenSSH format's cipher).
// An OpenSSH-format block whose body cannot be read is an error.
struct KeyFileKind {
  bool Pem = false;
  bool Encrypted = false;
};
util::Result<KeyFileKind> InspectKeyFile(std::string_view content);

}  // namespace quorvane::connections
