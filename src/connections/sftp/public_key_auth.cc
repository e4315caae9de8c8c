#include "connections/sftp/public_key_auth.h"

#include <libssh2.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "connections/sftp/sftp_errors.h"
#include "platform/platform.h"
#include "util/strings.h"

namespace quorvane::connections {

const util::Error kErrPrivateKeyNotFound = util::Error::New("private key file not found");
const util::Error kErrPassphraseProtected =
    util::Error::New("the private key is passphrase protected");
const util::Error kErrLoginRefused = util::Error::New("login refused");

namespace {

std::string base64Decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  }
  if (clean.empty() || clean.size() % 4 != 0) return {};
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  if (clean.ends_with("==")) {
    pad = 2;
  } else if (clean.ends_with("=")) {
    pad = 1;
  }
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string openSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown key format";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Checks a PEM key (not the OpenSSH format) the way the login will read it.
util::Error parsePem(std::string_view content, const std::string* passphrase) {
  BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  if (bio == nullptr) return util::Error::New("out of memory");
  // With no passphrase, a callback that answers nothing keeps OpenSSL from prompting.
  auto noPrompt = [](char*, int, int, void*) -> int { return -1; };
  EVP_PKEY* key = passphrase != nullptr
                      ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr,
                                                const_cast<char*>(passphrase->c_str()))
                      : PEM_read_bio_PrivateKey(bio, nullptr, noPrompt, nullptr);
  BIO_free(bio);
  if (key == nullptr) return util::Error::New(openSslError());
  EVP_PKEY_free(key);
  return {};
}

std::string sessionError(LIBSSH2_SESSION* session) {
  char* msg = nullptr;
  int len = 0;
  libssh2_session_last_error(session, &msg, &len, 0);
  return msg != nullptr ? std::string(msg, static_cast<std::size_t>(len)) : std::string();
}

}  // namespace

util::Result<KeyFileKind> InspectKeyFile(std::string_view content) {
  KeyFileKind kind;
  const std::size_t begin = content.find("-----BEGIN ");
  if (begin == std::string_view::npos) return kind;
  const std::size_t labelEnd = content.find("-----", begin + 11);
  if (labelEnd == std::string_view::npos) return kind;
  const std::string_view label = content.substr(begin + 11, labelEnd - begin - 11);
  const std::size_t end = content.find("-----END " + std::string(label) + "-----", labelEnd);
  if (end == std::string_view::npos) return kind;
  kind.Pem = true;
  const std::string_view body = content.substr(labelEnd + 5, end - labelEnd - 5);
  if (label == "ENCRYPTED PRIVATE KEY") {
    kind.Encrypted = true;
  } else if (label == "OPENSSH PRIVATE KEY") {
    // "openssh-key-v1\0", then the cipher name as an SSH string.
    const std::string raw = base64Decode(body);
    static constexpr std::string_view kMagic("openssh-key-v1\0", 15);
    if (raw.size() < kMagic.size() + 4 || std::string_view(raw).substr(0, 15) != kMagic) {
      return util::Error::New("ssh: invalid openssh private key format");
    }
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + kMagic.size();
    const std::size_t n = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) |
                          (std::size_t(p[2]) << 8) | std::size_t(p[3]);
    if (kMagic.size() + 4 + n > raw.size()) {
      return util::Error::New("ssh: invalid openssh private key format");
    }
    kind.Encrypted = raw.substr(kMagic.size() + 4, n) != "none";
  } else {
    kind.Encrypted = body.find("ENCRYPTED") != std::string_view::npos;
  }
  return kind;
}

PublicKeyAuthProvider::PublicKeyAuthProvider(log::Logger& logger, std::string keysPath)
    : logger(logger), keysPath_(std::move(keysPath)) {}

util::Result<std::string> PublicKeyAuthProvider::sshKeysPath() const {
  if (!keysPath_.empty()) return keysPath_;
  auto home = platform::HomeDir();
  if (!home.ok()) return home.error();
  return util::CleanSlashPath(*home + "/.ssh");
}

std::optional<PublicKeyAuthProvider::KeyFile> PublicKeyAuthProvider::privateKeyFile() const {
  auto dir = sshKeysPath();
  if (!dir.ok()) return std::nullopt;
  for (const char* name : kKeyNames) {
    const std::string path = *dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    KeyFile f;
    f.Path = path;
    f.Info.Name = name;
    f.Info.Size = st.st_size;
    f.Info.Mode = FileMode::FromUnix(st.st_mode);
    f.Info.ModTime = util::Time::FromTimespec(st.st_mtim);
    return f;
  }
  return std::nullopt;
}

std::shared_ptr<const KeySigner> PublicKeyAuthProvider::CachedKeySigner() const {
  std::shared_lock<std::shared_mutex> lock(muKeySigner);
  return keySigner;
}

void PublicKeyAuthProvider::SetKeySigner(std::shared_ptr<const KeySigner> signer) {
  std::unique_lock<std::shared_mutex> lock(muKeySigner);
  keySigner = std::move(signer);
}

util::Result<std::shared_ptr<const KeySigner>> PublicKeyAuthProvider::getSigner(
    std::string_view passphrase) {
  auto file = privateKeyFile();
  if (!file) return kErrPrivateKeyNotFound;
  if (auto cached = CachedKeySigner(); cached && cached->KeyFilePath == file->Path &&
                                       cached->KeyFileModified.Equal(file->Info.ModTime) &&
                                       cached->KeyFileSize == file->Info.Size) {
    logger.Infof("Private key file previously parsed");
    return cached;
  }
  auto parsed = parseKeyFile(*file, passphrase);
  if (!parsed.ok()) return parsed.error();
  logger.Infof("Private key file parsed");
  SetKeySigner(*parsed);
  return parsed;
}

util::Result<std::shared_ptr<const KeySigner>> PublicKeyAuthProvider::parseKeyFile(
    const KeyFile& file, std::string_view passphrase) {
  std::ifstream in(file.Path, std::ios::binary);
  std::ostringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) {
    logger.Warnf("Could not read private key %s: %v", file.Path,
                 util::Error::New(std::strerror(errno)));
    return kErrPrivateKeyNotFound;
  }
  std::string content = ss.str();
  auto kind = InspectKeyFile(content);
  if (!kind.ok()) {
    logger.Warnf("Parsing private key failed %v", kind.error());
    return kErrPrivateKeyNotFound;
  }
  if (!kind->Pem) return kErrPrivateKeyNotFound;
  // PEM keys can be checked now; OpenSSH-format keys are read by the SSH library at login
  // (their key derivation is its own), and login failures to read them are reported there.
  if (content.find("-----BEGIN OPENSSH PRIVATE KEY-----") == std::string::npos) {
    if (!kind->Encrypted) {
      if (util::Error err = parsePem(content, nullptr)) {
        logger.Warnf("Parsing private key failed %v", err);
        return kErrPrivateKeyNotFound;
      }
    } else {
      const std::string pass(passphrase);
      if (util::Error err = parsePem(content, &pass)) {
        logger.Warnf("Parsing private key with passphrase failed %v", err);
        return kErrPassphraseProtected;
      }
    }
  }
  auto signer = std::make_shared<KeySigner>();
  signer->KeyData = std::move(content);
  signer->Encrypted = kind->Encrypted;
  signer->KeyFilePath = file.Path;
  signer->KeyFileSize = file.Info.Size;
  signer->KeyFileModified = file.Info.ModTime;
  return std::shared_ptr<const KeySigner>(std::move(signer));
}

PublicKeyAuthMethod PublicKeyAuthProvider::AuthMethod(std::string passphrase) {
  return [this, passphrase = std::move(passphrase)](LIBSSH2_SESSION* session,
                                                    const std::string& user) -> util::Error {
    auto signer = getSigner(passphrase);
    if (!signer.ok()) return signer.error();
    logger.Infof("Using public key authentication");
    const KeySigner& key = **signer;
    const int rc = libssh2_userauth_publickey_frommemory(
        session, user.data(), user.size(), nullptr, 0, key.KeyData.data(), key.KeyData.size(),
        key.Encrypted ? passphrase.c_str() : nullptr);
    if (rc == 0) return {};
    const std::string text = sessionError(session);
    if (rc == LIBSSH2_ERROR_FILE || rc == LIBSSH2_ERROR_KEYFILE_AUTH_FAILED ||
        (rc == LIBSSH2_ERROR_PROTO && key.Encrypted)) {
      // The library could not read the key: with a passphrase, the passphrase was wrong.
      if (key.Encrypted) {
        logger.Warnf("Parsing private key with passphrase failed %v", util::Error::New(text));
        return kErrPassphraseProtected;
      }
      logger.Warnf("Parsing private key failed %v", util::Error::New(text));
      return kErrPrivateKeyNotFound;
    }
    if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED ||
        rc == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED) {
      return kErrLoginRefused;
    }
    return NewNetOpError(rc, "ssh: " + text);
  };
}

}  // namespace quorvane::connections
