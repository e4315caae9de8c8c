// The SFTP kind against a real OpenSSH sshd started by the tests.
#include "connections/sftp/sftp_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "connections/errors.h"
#include "connections/sftp/known_hosts.h"
#include "connections/sftp/sftp_errors.h"
#include "connections/sync_connector.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace quorvane::connections {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SshdServer;

// A plain file's bytes with its descriptor exposed, as the synchronizer's local reads are.
struct FdStream : ReadStream {
  explicit FdStream(int fd) : fd_(fd) {}
  util::Result<std::size_t> Read(char* buf, std::size_t size) override {
    const ssize_t n = ::read(fd_, buf, size);
    if (n < 0) return util::Error::New("read");
    return static_cast<std::size_t>(n);
  }
  int Fd() const override { return fd_; }
  int fd_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::int64_t mtimeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<std::int64_t>(st.st_mtime);
}

SshdServer::Options keysOnly(std::vector<std::string> config = {}) {
  SshdServer::Options o;
  o.password = false;
  o.config = std::move(config);
  return o;
}

SshdServer::Options passwordOnly() {
  SshdServer::Options o;
  o.publicKey = false;
  return o;
}

SyncErrorCause causeOf(const util::Error& err) {
  const ConnectionError* ce = err.As<ConnectionError>();
  return ce != nullptr ? ce->Cause : SyncErrorCause::FromNumber(255);
}

// A keys folder, a log and a key provider of their own per test.
class SftpTest : public ::testing::Test {
 protected:
  SftpTest() {
    fs::create_directories(keys());
    auto m = log::Manager::NewFile((home / "q.log").string(), {{"quorvane", "Quorvane"}});
    EXPECT_TRUE(m.ok());
    logs = std::move(*m);
    provider = std::make_shared<PublicKeyAuthProvider>(logger(), keys().string());
  }

  log::Logger& logger() { return *logs->ForCategory("quorvane"); }
  fs::path keys() const { return home / ".ssh"; }
  std::string Log() const { return readFile(home / "q.log"); }

  model::SyncServer record(const SshdServer& sshd, const std::string& user,
                           const std::string& password) const {
    model::SyncServer s;
    s.Protocol = model::Protocol::kSftp;
    s.Hostname = "127.0.0.1";
    s.Port = static_cast<std::uint32_t>(sshd.Port());
    s.User = user;
    s.Password = password;
    return s;
  }

  std::shared_ptr<SFTPSyncConnection> make(const model::SyncServer& server, bool diag = false) {
    ConnectionContext ctx;
    ctx.logger = &logger();
    ctx.server = server;
    ctx.key = server.Key();
    auto c = std::make_shared<SFTPSyncConnection>(ctx, provider);
    if (diag) c->EnableDiagnostics();
    return c;
  }

  // A key for the current user, authorised on `sshd`, as "<keys>/<name>".
  void keyFor(const SshdServer& sshd, const std::string& name, const std::string& type,
              const std::string& passphrase, const std::string& format = "") {
    const std::string pub = testing::GenerateKey(keys() / name, type, passphrase, format);
    ASSERT_FALSE(pub.empty());
    sshd.Authorize(pub);
  }

  // Logged in to `sshd` with a fresh key, uploading over SFTP only (SCP off); null on failure.
  std::shared_ptr<SFTPSyncConnection> connectSftpOnly(const SshdServer& sshd) {
    keyFor(sshd, "id_ed25519", "ed25519", "");
    model::SyncServer s = record(sshd, SshdServer::CurrentUser(), "");
    s.Extra["supports.scp"] = "false";
    auto conn = make(s);
    if (util::Error err = conn->Connect()) {
      ADD_FAILURE() << err.Message();
      return nullptr;
    }
    return conn;
  }

  testing::TempDir home;
  std::unique_ptr<log::Manager> logs;
  std::shared_ptr<PublicKeyAuthProvider> provider;
};

#define REQUIRE_SSHD(s) \
  ASSERT_TRUE((s).Error().empty()) << (s).Error()

// --- Pure rules -------------------------------------------------------------------------------

TEST(SftpRules, AddressesHiddenNamesAndPaths) {
  EXPECT_EQ(SftpAddress("h", 0), "h:22");
  EXPECT_EQ(SftpAddress("h", 65536), "h:22");
  EXPECT_EQ(SftpAddress("h", 2222), "h:2222");
  EXPECT_EQ(SftpAddress("h", 65535), "h:65535");

  struct {
    const char* path;
    bool hidden;
  } hidden[] = {{"/home/u/.cache/", true}, {"/home/u/file", false}, {"", true},
                {"///", false},            {".x", true},            {"/a/.b/c", false}};
  for (const auto& c : hidden) EXPECT_EQ(SftpIsHidden(c.path), c.hidden) << c.path;

  ConnectionContext ctx;
  SFTPSyncConnection c(ctx, std::make_shared<PublicKeyAuthProvider>(log::Logger::Discard()));
  EXPECT_EQ(c.PathJoin({"/a", "", "b/../c", "d"}), "/a/c/d");
  EXPECT_EQ(c.PathDir("/a/b"), "/a");
  EXPECT_EQ(c.PathDir("/a"), "/");
  EXPECT_TRUE(c.EqualsPath("/A", "/A"));
  EXPECT_FALSE(c.EqualsPath("/A", "/a"));
  auto h = c.IsHidden("/home/u/.cache/");
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->Hidden);
  EXPECT_FALSE(h->System);

  EXPECT_EQ(ShellQuote("/a b/it's;rm -rf $HOME"), "'/a b/it'\\''s;rm -rf $HOME'");
}

TEST(SftpRules, ErrorClassification) {
  struct {
    std::uint32_t code;
    SyncErrorCause cause;
    const char* message;
  } table[] = {
      {1, SyncErrorCause::CauseConnectionFailed, ""},
      {2, SyncErrorCause::CauseFileNotFound, ""},
      {3, SyncErrorCause::CausePermissionDenied, ""},
      {4, SyncErrorCause::CauseUnclassified, "failure"},
      {5, SyncErrorCause::CauseUnclassified, "bad message"},
      {8, SyncErrorCause::CauseUnclassified, "operation unsupported"},
      {10, SyncErrorCause::CauseFileNotFound, ""},
      {14, SyncErrorCause::CauseNoSpace, ""},
      {15, SyncErrorCause::CauseNoSpace, ""},
      {19, SyncErrorCause::CauseNotAFolder, ""},
      {21, SyncErrorCause::CauseUnclassified, "failure"},
  };
  for (const auto& t : table) {
    util::Error err = sftpError(NewSftpStatusError(t.code, "x"), "/p", true);
    const ConnectionError* ce = err.As<ConnectionError>();
    ASSERT_NE(ce, nullptr) << t.code;
    EXPECT_EQ(ce->Cause, t.cause) << t.code;
    EXPECT_EQ(ce->Message, t.message) << t.code;
    EXPECT_EQ(ce->Path, "/p");
    EXPECT_TRUE(ce->IsDir);
  }
  EXPECT_EQ(sftpError(NewSftpStatusError(4, "x"), "/p", false).Message(), "Connection failed: failure");

  util::Error noMethods = sftpError(
      util::Error::New("ssh: unable to authenticate, attempted methods [none password], no "
                       "supported methods remain"),
      "/p", false);
  EXPECT_EQ(noMethods.Message(), "Authentication failed");
  EXPECT_EQ(noMethods.As<ConnectionError>()->Path, "");
  EXPECT_EQ(causeOf(sftpError(kErrPassphraseProtected, "", false)),
            SyncErrorCause::CauseAuthenticationFailed);
  EXPECT_EQ(causeOf(sftpError(util::Error::Wrap("login", kErrPrivateKeyNotFound), "", false)),
            SyncErrorCause::CauseAuthenticationFailed);
  util::Error net = sftpError(NewNetOpError(-43, "read: reset"), "/p", false);
  EXPECT_EQ(causeOf(net), SyncErrorCause::CauseConnectionFailed);
  EXPECT_EQ(net.As<ConnectionError>()->Path, "");
  EXPECT_EQ(causeOf(sftpError(NewScpError("scp: /x: No space left on device"), "/x", false)),
            SyncErrorCause::CauseNoSpace);
  // Unknown errors pass unchanged; a wrapped status is not the error itself.
  util::Error plain = util::Error::New("key mismatch");
  EXPECT_TRUE(sftpError(plain, "", false).Is(plain));
  EXPECT_EQ(sftpError(util::Error::Wrap("w", NewSftpStatusError(2, "x")), "", false)
                .As<ConnectionError>(),
            nullptr);
  EXPECT_FALSE(sftpError(util::Error(), "", false));
}

TEST(SftpRules, KeyFilesSayWhetherTheyAreEncrypted) {
  testing::TempDir dir;
  struct {
    const char* type;
    const char* passphrase;
    const char* format;
    bool encrypted;
  } keys[] = {{"ed25519", "", "", false},           {"ed25519", "phrase", "", true},
              {"rsa", "", "PEM", false},            {"rsa", "phrase", "PEM", true},
              {"ecdsa", "phrase", "PKCS8", true},   {"rsa", "phrase", "", true}};
  for (const auto& k : keys) {
    ASSERT_FALSE(testing::GenerateKey(dir / "k", k.type, k.passphrase, k.format).empty());
    auto kind = InspectKeyFile(readFile(dir / "k"));
    ASSERT_TRUE(kind.ok()) << k.type << k.format;
    EXPECT_TRUE(kind->Pem);
    EXPECT_EQ(kind->Encrypted, k.encrypted) << k.type << " " << k.format << " " << k.passphrase;
  }
  EXPECT_FALSE(InspectKeyFile("not a key").value().Pem);
  EXPECT_FALSE(InspectKeyFile("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n"
                              "-----END OPENSSH PRIVATE KEY-----\n")
                   .ok());
}

TEST(SftpRules, KnownHostsFile) {
  testing::TempDir dir;
  const std::string file = (dir / "known_hosts").string();
  // A key blob: string "ssh-ed25519", string 32 bytes.
  std::string blob("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  blob += std::string(32, 'k');
  std::string other = blob;
  other.back() = 'z';

  EXPECT_EQ(CheckKnownHost(file, "[h]:2222", blob).value(), KnownHostStatus::kNotListed);
  ASSERT_FALSE(AppendKnownHost(file, KnownHostsLine("[h]:2222", blob)));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(CheckKnownHost(file, "[h]:2222", blob).value(), KnownHostStatus::kMatch);
  EXPECT_EQ(CheckKnownHost(file, "[h]:2222", other).value(), KnownHostStatus::kMismatch);
  // Port 22 is the bare host, and other ports are other hosts.
  EXPECT_EQ(KnownHostName("Example.COM", 22), "example.com");
  EXPECT_EQ(CheckKnownHost(file, "h", other).value(), KnownHostStatus::kNotListed);

  // Names hashed by ssh-keygen.
  ASSERT_EQ(std::system(("ssh-keygen -q -H -f " + file + " >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(readFile(file).rfind("|1|", 0), 0u) << readFile(file);
  EXPECT_EQ(CheckKnownHost(file, "[h]:2222", blob).value(), KnownHostStatus::kMatch);
  EXPECT_EQ(CheckKnownHost(file, "[h]:2222", other).value(), KnownHostStatus::kMismatch);
  EXPECT_EQ(CheckKnownHost(file, "[g]:2222", other).value(), KnownHostStatus::kNotListed);

  // Patterns, negations and revocations, beside lines this reader does not know.
  std::ofstream(file) << "# comment\n"
                      << "@cert-authority *.x ssh-ed25519 AAAA\n"
                      << "garbage line\n"
                      << "*.example.com,!bad.example.com " << KnownHostsLine("", blob).substr(1)
                      << "\n"
                      << "@revoked * " << KnownHostsLine("", other).substr(1) << "\n";
  EXPECT_EQ(CheckKnownHost(file, "a.example.com", blob).value(), KnownHostStatus::kMatch);
  EXPECT_EQ(CheckKnownHost(file, "bad.example.com", blob).value(), KnownHostStatus::kNotListed);
  EXPECT_EQ(CheckKnownHost(file, "new.host", other).value(), KnownHostStatus::kMismatch);

  // A file of nothing readable, or one that cannot be read, is an error, not an empty list.
  std::ofstream(file) << "this is not\na known hosts file\n";
  EXPECT_FALSE(CheckKnownHost(file, "h", blob).ok());
  EXPECT_FALSE(CheckKnownHost(dir.str(), "h", blob).ok());
}

TEST(SftpRules, ReplacingAKnownHostKeyChangesOnlyItsLine) {
  testing::TempDir dir;
  const std::string file = (dir / "known_hosts").string();
  std::string oldKey("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  oldKey += std::string(32, 'o');
  std::string newKey = oldKey;
  newKey.back() = 'n';
  std::string rsaKey("\0\0\0\x07ssh-rsa\0\0\0\x03" "abc", 18);
  auto keyPart = [](std::string_view blob) { return KnownHostsLine("", blob).substr(1); };
  const std::string other = "other.host " + keyPart(oldKey) + "\n";

  struct Case {
    const char* name;
    std::string before;
    std::string after;  // empty: refused, the file unchanged
    int line;
  };
  const std::string mine = "[h]:2222 ";
  const Case cases[] = {
      {"the host's line, CRLF kept, no newline at the end",
       "# keep me\r\n" + other + mine + keyPart(oldKey) + " old comment\r\n" + other.substr(0, 9),
       "# keep me\r\n" + other + mine + keyPart(newKey) + "\r\n" + other.substr(0, 9), 3},
      {"the line of the presented key's type", mine + keyPart(rsaKey) + "\n" + mine +
       keyPart(oldKey) + "\n", mine + keyPart(rsaKey) + "\n" + mine + keyPart(newKey) + "\n", 2},
      {"another type only", other + "[H]:2222 " + keyPart(rsaKey) + "\n",
       other + "[H]:2222 " + keyPart(newKey) + "\n", 2},
      {"not listed: appended", other.substr(0, other.size() - 1),
       other + "[h]:2222 " + keyPart(newKey) + "\n", 2},
      {"already recorded", other + mine + keyPart(newKey) + "\n", other + mine + keyPart(newKey) +
       "\n", 2},
      {"a list of hosts", "[h]:2222,other " + keyPart(oldKey) + "\n", "", 1},
      {"a pattern", "[h]:* " + keyPart(oldKey) + "\n", "", 1},
      {"a revoked key", mine + keyPart(oldKey) + "\n@revoked * " + keyPart(newKey) + "\n", "", 2},
  };
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.before;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    int line = 0;
    ASSERT_TRUE(CheckKnownHost(file, "[h]:2222", newKey, &line).ok()) << c.name;
    auto replaced = ReplaceKnownHost(file, "[h]:2222", newKey);
    if (c.after.empty()) {
      EXPECT_FALSE(replaced.ok()) << c.name;
      EXPECT_EQ(line, c.line) << c.name;
      EXPECT_EQ(readFile(file), c.before) << c.name;
      continue;
    }
    ASSERT_TRUE(replaced.ok()) << c.name << ": " << replaced.error().Message();
    EXPECT_EQ(*replaced, c.line) << c.name;
    EXPECT_EQ(readFile(file), c.after) << c.name;
    EXPECT_EQ(CheckKnownHost(file, "[h]:2222", newKey).value(), KnownHostStatus::kMatch) << c.name;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << c.name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";

  // A hashed name stays hashed: the line keeps its host field.
  std::ofstream(file, std::ios::trunc) << other << "[h]:2222 " << keyPart(oldKey) << "\n";
  ASSERT_EQ(std::system(("ssh-keygen -q -H -f " + file + " >/dev/null 2>&1").c_str()), 0);
  const std::string hashedBefore = readFile(file);
  const std::size_t second = hashedBefore.find('\n') + 1;
  const std::string field = hashedBefore.substr(second, hashedBefore.find(' ', second) - second);
  ASSERT_EQ(field.rfind("|1|", 0), 0u) << hashedBefore;
  EXPECT_EQ(ReplaceKnownHost(file, "[h]:2222", newKey).value(), 2);
  EXPECT_EQ(readFile(file), hashedBefore.substr(0, second) + field + " " + keyPart(newKey) + "\n");
}

// --- Against sshd -----------------------------------------------------------------------------

TEST_F(SftpTest, KeyLoginsWithThePasswordAsPassphrase) {
  SshdServer sshd(keysOnly());
  REQUIRE_SSHD(sshd);
  const std::string user = SshdServer::CurrentUser();
  struct {
    const char* name;
    const char* type;
    const char* format;
  } cases[] = {{"id_rsa", "rsa", ""}, {"id_rsa", "rsa", "PEM"}, {"id_ed25519", "ed25519", ""}};
  for (const auto& c : cases) {
    fs::remove_all(keys());
    fs::create_directories(keys());
    keyFor(sshd, c.name, c.type, "s3cret", c.format);
    auto conn = make(record(sshd, user, "s3cret"));
    util::Error err = conn->Connect();
    ASSERT_FALSE(err) << c.name << c.format << ": " << err.Message() << "\n" << sshd.Log();
    auto wd = conn->Getwd();
    EXPECT_TRUE(wd.ok());
    conn->Disconnect();
  }
  const std::string log = Log();
  EXPECT_NE(log.find("Using public key authentication"), std::string::npos);
  EXPECT_NE(log.find("Private key file parsed"), std::string::npos);
  EXPECT_NE(log.find("SFTP connection closed"), std::string::npos);

  // The key is read once while the file stays the same.
  auto again = make(record(sshd, user, "s3cret"));
  ASSERT_FALSE(again->Connect());
  EXPECT_NE(Log().find("Private key file previously parsed"), std::string::npos);

  // A wrong passphrase, and no key that the server knows: both are refused logins.
  auto wrong = make(record(sshd, user, "other"));
  util::Error wrongErr = wrong->Connect();
  EXPECT_EQ(causeOf(wrongErr), SyncErrorCause::CauseAuthenticationFailed) << wrongErr.Message();
  fs::remove_all(keys() / "id_ed25519");
  fs::create_directories(keys() / "id_dsa");  // a folder named like a key is no key
  ASSERT_FALSE(testing::GenerateKey(keys() / "id_ecdsa", "ecdsa", "").empty());
  EXPECT_EQ(provider->privateKeyFile()->Path, (keys() / "id_ecdsa").string());
  auto unknown = make(record(sshd, user, ""));
  EXPECT_EQ(causeOf(unknown->Connect()), SyncErrorCause::CauseAuthenticationFailed);
}

TEST_F(SftpTest, FirstKeyFoundWins) {
  SshdServer sshd(keysOnly());
  REQUIRE_SSHD(sshd);
  // id_rsa is authorised, but id_dsa comes first: it is the one used, and refused.
  keyFor(sshd, "id_rsa", "rsa", "");
  ASSERT_FALSE(testing::GenerateKey(keys() / "id_dsa", "ed25519", "").empty());
  auto conn = make(record(sshd, SshdServer::CurrentUser(), ""));
  EXPECT_EQ(causeOf(conn->Connect()), SyncErrorCause::CauseAuthenticationFailed);
  EXPECT_EQ(provider->privateKeyFile()->Path, (keys() / "id_dsa").string());
}

TEST_F(SftpTest, HostKeysAreRecordedAndChecked) {
  SshdServer sshd(keysOnly());
  REQUIRE_SSHD(sshd);
  keyFor(sshd, "id_ed25519", "ed25519", "");
  const fs::path knownHosts = keys() / "known_hosts";
  const std::string host = "[127.0.0.1]:" + std::to_string(sshd.Port());

  // The fingerprint as OpenSSH computes it.
  const std::string fingerprint = testing::KeygenFingerprint(sshd.HostKey());
  ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;

  // An unknown host: accepted, recorded and logged with its fingerprint.
  auto first = make(record(sshd, SshdServer::CurrentUser(), ""), true);
  ASSERT_FALSE(first->Connect());
  EXPECT_EQ(readFile(knownHosts), host + " " + sshd.HostKey() + "\n");
  EXPECT_NE(Log().find("Unknown SSH host " + host + ": accepting its host key " + sshd.HostKey() +
                       " (fingerprint " + fingerprint + ")"),
            std::string::npos)
      << Log();
  EXPECT_EQ(fs::status(knownHosts).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(Log().find("Connect SSH: " + host + " " + sshd.HostKey()), std::string::npos);
  EXPECT_NE(first->Diagnostics().find(host + " " + sshd.HostKey() + "\r\n"), std::string::npos);
  EXPECT_NE(first->Diagnostics().find("Server version: SSH-2.0-OpenSSH"), std::string::npos);
  first->Disconnect();

  // Recorded: accepted again, the file unchanged.
  auto second = make(record(sshd, SshdServer::CurrentUser(), ""));
  ASSERT_FALSE(second->Connect());
  second->Disconnect();
  EXPECT_EQ(readFile(knownHosts), host + " " + sshd.HostKey() + "\n");

  // Another server on the same address and port: refused before any login, naming the server,
  // the new key's fingerprint and the line of the old key.
  testing::TempDir other;
  const std::string otherKey = testing::GenerateKey(other / "k", "ed25519", "");
  const std::string before = "# mine\n[other]:1 " + otherKey + "\n" + host + " " + otherKey +
                             "\nlast.example " + otherKey + "\n";
  std::ofstream(knownHosts) << before;
  auto third = make(record(sshd, SshdServer::CurrentUser(), ""), true);
  util::Error err = third->Connect();
  ASSERT_EQ(causeOf(err), SyncErrorCause::CauseConnectionFailed) << err.Message();
  const auto* changed = err.As<ConnectionError>()->Source.As<HostKeyChangedError>();
  ASSERT_NE(changed, nullptr) << err.Message();
  EXPECT_EQ(changed->Host, "127.0.0.1");
  EXPECT_EQ(changed->Port, sshd.Port());
  EXPECT_EQ(changed->Fingerprint, fingerprint);
  EXPECT_EQ(changed->KnownHostsFile, knownHosts.string());
  EXPECT_EQ(changed->Line, 3);
  const ErrorMessageResult texts = formatErrorMessageResult(err, true, record(sshd, "", ""));
  EXPECT_EQ(texts.Message, "The server's host key has changed: 127.0.0.1");
  EXPECT_NE(texts.Details.find(fingerprint), std::string::npos) << texts.Details;
  EXPECT_NE(texts.Details.find("line 3 of " + knownHosts.string()), std::string::npos);
  EXPECT_NE(third->Diagnostics().find("host key changed"), std::string::npos);
  EXPECT_EQ(readFile(knownHosts), before);

  // Accepting: only the fingerprint the server presents is taken, and only that line changes.
  auto accept = make(record(sshd, "", ""));
  auto refused = accept->AcceptHostKey(HostKeyFingerprint("another key"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kErrHostKeyNotConfirmed));
  EXPECT_EQ(readFile(knownHosts), before);
  auto line = accept->AcceptHostKey(fingerprint);
  ASSERT_TRUE(line.ok()) << line.error().Message();
  EXPECT_EQ(*line, 3);
  std::string after = before;
  const std::size_t at = after.find(host + " ");
  after.replace(at, after.find('\n', at) - at, host + " " + sshd.HostKey());
  EXPECT_EQ(readFile(knownHosts), after);
  auto fourth = make(record(sshd, SshdServer::CurrentUser(), ""));
  EXPECT_FALSE(fourth->Connect());
  fourth->Disconnect();
  EXPECT_NE(Log().find("Host key of " + host + " accepted: " + fingerprint), std::string::npos);

  // A known-hosts file that cannot be read stops the connection with a clear cause.
  std::ofstream(knownHosts) << "garbage\nmore garbage\n";
  EXPECT_EQ(causeOf(make(record(sshd, SshdServer::CurrentUser(), ""))->Connect()),
            SyncErrorCause::CauseConnectionFailed);
}

TEST_F(SftpTest, ConnectionFailuresSayWhatHappened) {
  // Nothing listens on a port just released: refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  model::SyncServer closed;
  closed.Protocol = model::Protocol::kSftp;
  closed.Hostname = "127.0.0.1";
  closed.Port = ntohs(addr.sin_port);
  util::Error refused = make(closed)->Connect();
  EXPECT_EQ(causeOf(refused), SyncErrorCause::CauseConnectionFailed);
  EXPECT_EQ(formatErrorMessageResult(refused, true, closed).Message,
            "Connection refused: server 127.0.0.1")
      << refused.Message();

  // A server gone in the middle of the work: lost, never a missing folder.
  SshdServer sshd(keysOnly());
  REQUIRE_SSHD(sshd);
  keyFor(sshd, "id_ed25519", "ed25519", "");
  const model::SyncServer s = record(sshd, SshdServer::CurrentUser(), "");
  auto conn = make(s);
  ASSERT_FALSE(conn->Connect());
  sshd.Kill();
  auto info = conn->Stat("/");
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(causeOf(info.error()), SyncErrorCause::CauseConnectionFailed) << info.error().Message();
  EXPECT_EQ(formatErrorMessageResult(info.error(), true, s).Message,
            "Connection lost: server 127.0.0.1")
      << info.error().Message();
}

TEST_F(SftpTest, PasswordLogins) {
  std::string why;
  auto account = testing::EnsureTestAccount(&why);
  if (!account) GTEST_SKIP() << why;
  SshdServer sshd(passwordOnly());
  REQUIRE_SSHD(sshd);
  auto ok = make(record(sshd, account->User, account->Password));
  ASSERT_FALSE(ok->Connect()) << sshd.Log();
  auto home = ok->GetHomeDir();
  ASSERT_TRUE(home.ok()) << home.error().Message();
  EXPECT_EQ(*home, account->Home);

  // A refused login: cause 2, and the transcript holds the host-key line.
  auto refused = make(record(sshd, account->User, "wrong"), true);
  util::Error err = refused->Connect();
  EXPECT_EQ(causeOf(err), SyncErrorCause::CauseAuthenticationFailed) << err.Message();
  EXPECT_NE(refused->Diagnostics().find(sshd.HostKey()), std::string::npos);
  EXPECT_EQ(refused->Diagnostics().find(account->Password), std::string::npos);
  EXPECT_EQ(Log().find(account->Password), std::string::npos);

  // A user name with "@" is just a user the server does not know.
  EXPECT_EQ(causeOf(make(record(sshd, "nobody@example.com", "x"))->Connect()),
            SyncErrorCause::CauseAuthenticationFailed);

  // Status codes reach the caller as causes.
  auto missing = ok->Stat(account->Home + "/missing");
  EXPECT_EQ(causeOf(missing.error()), SyncErrorCause::CauseFileNotFound);
  auto denied = ok->ReadDir("/root");
  EXPECT_EQ(causeOf(denied.error()), SyncErrorCause::CausePermissionDenied);
  const std::string file = account->Home + "/plain.txt";
  StringReadStream text("x");
  ASSERT_FALSE(ok->Store(file, text));
  EXPECT_EQ(causeOf(ok->MkdirAll(file + "/sub")), SyncErrorCause::CauseNotAFolder);
  EXPECT_EQ(causeOf(ok->ReadDir(file).error()), SyncErrorCause::CauseFileNotFound);
  ASSERT_FALSE(ok->Remove(file));
}

TEST_F(SftpTest, ScpProbeAndUploads) {
  SshdServer sshd(keysOnly());
  REQUIRE_SSHD(sshd);
  keyFor(sshd, "id_ed25519", "ed25519", "");
  const fs::path dir = sshd.Dir() / "files";
  fs::create_directories(dir);
  testing::TempDir local;

  // First connection probes and keeps the answer in its record.
  auto conn = make(record(sshd, SshdServer::CurrentUser(), ""));
  ASSERT_FALSE(conn->Connect());
  EXPECT_TRUE(conn->Probed());
  EXPECT_TRUE(conn->UsesScp());
  EXPECT_EQ(conn->ServerRecord().Extra.at("supports.scp"), "true");
  EXPECT_NE(Log().find("Server supports SCP"), std::string::npos);

  // Two uploads, each on a fresh channel, the second over an existing file.
  for (int i = 0; i < 2; ++i) {
    const std::string content =
        "content " + std::to_string(i) + std::string(SFTPSyncConnection::kScpMinSize + i, 'x');
    local.WriteFile("f", content);
    FILE* f = fopen((local / "f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    FdStream stream(fileno(f));
    const int before = conn->ScpChannelsOpened();
    ASSERT_FALSE(conn->Store((dir / "up.txt").string(), stream));
    fclose(f);
    EXPECT_EQ(conn->ScpChannelsOpened(), before + 1);
    EXPECT_EQ(readFile(dir / "up.txt"), content);
  }
  // A stream without a size, and a small file, go over SFTP: same result, no SCP channel used.
  const int channels = conn->ScpChannelsOpened();
  StringReadStream noSize("no size");
  ASSERT_FALSE(conn->Store((dir / "up.txt").string(), noSize));
  EXPECT_EQ(readFile(dir / "up.txt"), "no size");
  local.WriteFile("small", "small");
  FILE* small = fopen((local / "small").c_str(), "rb");
  struct FdOnly : StringReadStream {
    FdOnly(std::string s, int fd) : StringReadStream(std::move(s)), fd_(fd) {}
    int Fd() const override { return fd_; }
    int fd_;
  } smallStream("small", fileno(small));
  ASSERT_FALSE(conn->Store((dir / "up.txt").string(), smallStream));
  fclose(small);
  EXPECT_EQ(readFile(dir / "up.txt"), "small");
  EXPECT_EQ(conn->ScpChannelsOpened(), channels);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "no temporary file left";
  conn->Disconnect();

  // Stored "true": SCP without probing; any other value: no SCP and no probe.
  for (const char* value : {"true", "TRUE", "false"}) {
    model::SyncServer s = record(sshd, SshdServer::CurrentUser(), "");
    s.Extra["supports.scp"] = value;
    auto c = make(s);
    ASSERT_FALSE(c->Connect());
    EXPECT_FALSE(c->Probed()) << value;
    EXPECT_EQ(c->UsesScp(), std::string(value) == "true") << value;
    EXPECT_EQ(c->ServerRecord().Extra.at("supports.scp"), value);
  }
}

TEST_F(SftpTest, ServersThatRunNoCommandsOrOddShells) {
  // A forced SFTP server: the probe says no and uploads use SFTP.
  {
    SshdServer sshd(keysOnly({"ForceCommand internal-sftp"}));
    REQUIRE_SSHD(sshd);
    keyFor(sshd, "id_ed25519", "ed25519", "");
    auto conn = make(record(sshd, SshdServer::CurrentUser(), ""));
    ASSERT_FALSE(conn->Connect());
    EXPECT_FALSE(conn->UsesScp());
    EXPECT_EQ(conn->ServerRecord().Extra.at("supports.scp"), "false");
    EXPECT_NE(Log().find("Server does not support SCP"), std::string::npos);
    StringReadStream s("over sftp");
    ASSERT_FALSE(conn->Store((sshd.Dir() / "f.txt").string(), s));
    EXPECT_EQ(readFile(sshd.Dir() / "f.txt"), "over sftp");
    auto home = conn->GetHomeDir();
    ASSERT_TRUE(home.ok()) << home.error().Message();
    EXPECT_EQ(*home, conn->Getwd().value());
  }
  // A login shell that greets first, and one that does not expand $HOME.
  {
    testing::TempDir scripts;
    scripts.WriteFile("shell.sh",
                      "#!/bin/sh\n"
                      "case \"$SSH_ORIGINAL_COMMAND\" in\n"
                      "  /usr/lib/openssh/sftp-server) exec /usr/lib/openssh/sftp-server ;;\n"
                      "  'echo OK') echo 'Welcome!'; echo OK ;;\n"
                      "  'echo $HOME') echo '$HOME' ;;\n"
                      "esac\n");
    fs::permissions(scripts / "shell.sh", fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec);
    SshdServer sshd(keysOnly({"ForceCommand " + (scripts / "shell.sh").string()}));
    REQUIRE_SSHD(sshd);
    keyFor(sshd, "id_ed25519", "ed25519", "");
    auto conn = make(record(sshd, SshdServer::CurrentUser(), ""));
    ASSERT_FALSE(conn->Connect()) << sshd.Log();
    EXPECT_EQ(conn->ServerRecord().Extra.at("supports.scp"), "false");
    auto home = conn->GetHomeDir();
    ASSERT_TRUE(home.ok());
    auto wd = conn->Getwd();
    ASSERT_TRUE(wd.ok());
    EXPECT_EQ(*home, *wd);
    EXPECT_NE(*home, "$HOME");
  }
}

TEST_F(SftpTest, LinksAreReportedAndNeverFollowed) {
  SshdServer sshd(keysOnly());
  REQUIRE_SSHD(sshd);
  keyFor(sshd, "id_ed25519", "ed25519", "");
  testing::TempDir outside;
  outside.WriteFile("secret.txt", "keep me");
  const fs::path project = sshd.Dir() / "project";
  fs::create_directories(project / "sub");
  fs::create_symlink(outside / "secret.txt", project / "link.txt");
  fs::create_symlink(outside.path(), project / "linkdir");

  for (const char* scp : {"true", "false"}) {
    model::SyncServer s = record(sshd, SshdServer::CurrentUser(), "");
    s.Extra["supports.scp"] = scp;
    auto conn = make(s);
    ASSERT_FALSE(conn->Connect());
    ASSERT_FALSE(conn->SetRoot(project.string()));
    auto entries = conn->ReadDir(project.string());
    ASSERT_TRUE(entries.ok());
    int links = 0;
    for (const auto& e : *entries) {
      if (e.Type().Bits() & FileMode::kSymlink) {
        ++links;
        EXPECT_FALSE(e.IsDir()) << e.Name();
      }
    }
    EXPECT_EQ(links, 2);
    auto l = conn->Lstat((project / "linkdir").string());
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(l->Mode.Bits() & FileMode::kSymlink);
    EXPECT_TRUE(conn->Stat((project / "linkdir").string())->IsDir);
    EXPECT_FALSE(conn->ReadDir(outside.str()).ok()) << "outside the root";

    // Store replaces the link itself; Remove deletes a link, not what it points at.
    StringReadStream data("new");
    ASSERT_FALSE(conn->Store((project / "link.txt").string(), data));
    EXPECT_FALSE(fs::is_symlink(project / "link.txt"));
    EXPECT_EQ(readFile(project / "link.txt"), "new");
    EXPECT_EQ(readFile(outside / "secret.txt"), "keep me");
    ASSERT_FALSE(conn->Remove((project / "linkdir").string()));
    EXPECT_TRUE(fs::exists(outside / "secret.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(project / "linkdir")));
    fs::remove(project / "link.txt");
    fs::create_symlink(outside / "secret.txt", project / "link.txt");
    fs::create_symlink(outside.path(), project / "linkdir");
    conn->Close();
  }
}

TEST_F(SftpTest, ServerWithoutRenamesGetsDirectWrites) {
  SshdServer sshd(keysOnly(
      {"Subsystem sftp /usr/lib/openssh/sftp-server -P rename,posix-rename"}));
  REQUIRE_SSHD(sshd);
  auto conn = connectSftpOnly(sshd);
  ASSERT_TRUE(conn);
  const fs::path f = sshd.Dir() / "target.txt";
  // The first upload learns it with its rename left pending; its attributes still arrive.
  int finished = 0;
  for (const char* content : {"first version", "second"}) {
    StringReadStream data(content);
    StoreAttrs attrs;
    attrs.Mode = FileMode(0666);
    attrs.ModTime = util::Time::FromUnix(1500000000, 0, 0);
    StoreOutcome out = conn->StoreWith(f.string(), data, attrs, [&](const util::Error& err) {
      EXPECT_FALSE(err) << err.Message();
      ++finished;
    });
    ASSERT_FALSE(out.Error) << out.Error.Message();
    conn->FinishStores();
    EXPECT_EQ(readFile(f), content);
    EXPECT_EQ(fs::status(f).permissions(), fs::perms(0666));
    EXPECT_EQ(mtimeOf(f), 1500000000);
  }
  EXPECT_EQ(finished, 1) << "only the first upload was renamed, later ones write in place";
  EXPECT_NE(Log().find("refuses renames"), std::string::npos);
  for (const auto& e : fs::directory_iterator(sshd.Dir().path())) {
    EXPECT_FALSE(IsStoreTempName(e.path().filename().string())) << e.path();
  }
}

TEST_F(SftpTest, UploadsTakeTwoRoundTripsWithTheirModeAndTime) {
  SshdServer sshd(keysOnly());
  REQUIRE_SSHD(sshd);
  auto conn = connectSftpOnly(sshd);
  ASSERT_TRUE(conn);
  const fs::path dir = sshd.Dir() / "up";
  fs::create_directories(dir / "taken" / "inner");
  std::ofstream(dir / "f1.txt") << "old content";
  fs::permissions(dir / "f1.txt", fs::perms(0600));

  // Each upload leaves its rename on the way and is told how it ended during the next one: two
  // round trips per file (open, and the writes with attributes and close); the rename rides
  // along with the next open. Modes the umask would cut prove that the attributes came after.
  struct Case {
    std::string name;
    std::uint32_t mode;
    bool fails;  // "taken" is a folder with content: the rename cannot replace it
  };
  const std::vector<Case> cases = {{"f0.txt", 0666, false},
                                   {"f1.txt", 0640, false},
                                   {"taken", 0644, true},
                                   {"f3.txt", 0777, false},
                                   {"f4.txt", 0606, false}};
  std::vector<std::string> ended;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    StringReadStream data("content of " + cases[i].name);
    StoreAttrs attrs;
    attrs.Mode = FileMode(cases[i].mode);
    attrs.ModTime = util::Time::FromUnix(1600000000 + static_cast<std::int64_t>(i), 0, 0);
    const int before = conn->UploadRoundTrips();
    StoreOutcome out = conn->StoreWith(
        (dir / cases[i].name).string(), data, attrs,
        [&, name = cases[i].name](const util::Error& err) {
          ended.push_back(name + (err ? " failed" : ""));
        });
    ASSERT_FALSE(out.Error) << out.Error.Message();
    EXPECT_FALSE(out.ModeError);
    EXPECT_FALSE(out.TimeError);
    EXPECT_TRUE(out.Pending);
    EXPECT_EQ(ended.size(), i) << "the previous upload ended with this one";
    if (i > 0) {
      EXPECT_EQ(conn->UploadRoundTrips() - before, 2);
    }
  }
  // Any other operation waits for the last rename first.
  auto last = conn->Stat((dir / "f4.txt").string());
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->Mode.Perm(), 0606u);
  EXPECT_EQ(ended, (std::vector<std::string>{"f0.txt", "f1.txt", "taken failed", "f3.txt",
                                             "f4.txt"}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].fails) continue;
    const fs::path f = dir / cases[i].name;
    EXPECT_EQ(readFile(f), "content of " + cases[i].name);
    EXPECT_EQ(fs::status(f).permissions(), fs::perms(cases[i].mode)) << f;
    EXPECT_EQ(mtimeOf(f), 1600000000 + static_cast<std::int64_t>(i));
  }
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inner")) << "the old target stays";
  // Without `done` a store waits for its rename: one more round trip.
  const int before = conn->UploadRoundTrips();
  StringReadStream data("plain");
  ASSERT_FALSE(conn->Store((dir / "f0.txt").string(), data));
  EXPECT_EQ(conn->UploadRoundTrips() - before, 3);
  EXPECT_EQ(readFile(dir / "f0.txt"), "plain");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_FALSE(IsStoreTempName(e.path().filename().string())) << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, cases.size());
}

TEST_F(SftpTest, FileOperations) {
  SshdServer sshd(keysOnly());
  REQUIRE_SSHD(sshd);
  auto conn = connectSftpOnly(sshd);
  ASSERT_TRUE(conn);
  const std::string root = (sshd.Dir() / "tree").string();
  ASSERT_FALSE(conn->MkdirAll(root + "/a/b/c"));
  ASSERT_FALSE(conn->MkdirAll(root + "/a/b/c"));
  const std::string big(3 << 20, 'q');
  StringReadStream data(big + "end");
  ASSERT_FALSE(conn->Store(root + "/a/big.bin", data));
  auto t = util::Time::FromUnix(1600000000, 0, 0);
  ASSERT_FALSE(conn->Chtime(root + "/a/big.bin", t));
  ASSERT_FALSE(conn->Chmod(root + "/a/big.bin", FileMode(0640)));
  auto info = conn->Stat(root + "/a/big.bin");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Name, "big.bin");
  EXPECT_EQ(info->Size, static_cast<std::int64_t>(big.size() + 3));
  EXPECT_EQ(info->Mode.Perm(), 0640u);
  EXPECT_EQ(info->ModTime.Unix(), 1600000000);
  EXPECT_EQ(conn->ModTime(root + "/a/big.bin")->Unix(), 1600000000);

  StringWriteStream sink;
  ASSERT_FALSE(conn->Retrieve(root + "/a/big.bin", sink));
  EXPECT_EQ(sink.Data(), big + "end");
  auto reader = conn->OpenRead(root + "/a/big.bin");
  ASSERT_TRUE(reader.ok());
  StringWriteStream copy;
  ASSERT_TRUE(Copy(copy, **reader).ok());
  EXPECT_FALSE((*reader)->Close());
  EXPECT_EQ(copy.Data().size(), big.size() + 3);

  auto entries = conn->ReadDir(root + "/a");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(causeOf(conn->Remove(root + "/a")), SyncErrorCause::CauseUnclassified);
  ASSERT_FALSE(conn->Remove(root + "/a/b/c"));
  EXPECT_EQ(causeOf(conn->Remove(root + "/a/b/c")), SyncErrorCause::CauseFileNotFound);

  // A project folder that does not exist yet is made, with its parents, by the first copy.
  ASSERT_FALSE(conn->SetRoot(root + "/p/q"));
  ASSERT_FALSE(conn->MkdirAll(root + "/p/q/r"));
  EXPECT_TRUE(fs::is_directory(root + "/p/q/r"));
  EXPECT_TRUE(conn->MkdirAll(root + "/p/other"));
  EXPECT_FALSE(fs::exists(root + "/p/other"));
}

// Fails the upload's source after `limit` bytes by running `action` once.
class TrippingStream : public ReadStream {
 public:
  TrippingStream(std::size_t total, std::size_t limit, std::function<void()> action)
      : total_(total), limit_(limit), action_(std::move(action)) {}
  util::Result<std::size_t> Read(char* buf, std::size_t size) override {
    if (sent_ >= limit_ && action_) {
      action_();
      action_ = nullptr;
    }
    const std::size_t n = std::min(size, total_ - sent_);
    std::fill(buf, buf + n, 'n');
    sent_ += n;
    return n;
  }

 private:
  std::size_t total_, limit_, sent_ = 0;
  std::function<void()> action_;
};

TEST_F(SftpTest, FailedUploadsKeepTheOldFile) {
  SshdServer sshd(keysOnly());
  REQUIRE_SSHD(sshd);
  keyFor(sshd, "id_ed25519", "ed25519", "");

  std::string why;
  if (testing::CanMount(&why)) {
    testing::TmpfsMount small(sshd.Dir() / "small", "1m");
    ASSERT_TRUE(small.ok());
    std::ofstream(sshd.Dir() / "small" / "old.txt") << "old content";
    for (const char* scp : {"false", "true"}) {
      model::SyncServer s = record(sshd, SshdServer::CurrentUser(), "");
      s.Extra["supports.scp"] = scp;
      auto conn = make(s);
      ASSERT_FALSE(conn->Connect());
      const fs::path local = home / "big.bin";
      std::ofstream(local) << std::string(2 << 20, 'b');
      FILE* f = fopen(local.c_str(), "rb");
      FdStream stream(fileno(f));
      util::Error err = conn->Store((sshd.Dir() / "small" / "old.txt").string(), stream);
      fclose(f);
      EXPECT_EQ(causeOf(err), SyncErrorCause::CauseNoSpace) << scp << ": " << err.Message();
      EXPECT_EQ(readFile(sshd.Dir() / "small" / "old.txt"), "old content");
      EXPECT_EQ(std::distance(fs::directory_iterator(sshd.Dir() / "small"),
                              fs::directory_iterator()),
                1);
    }
  } else {
    std::cout << "Skipping the full file system case: " << why << "\n";
  }

  // The server killed in the middle of an upload.
  std::ofstream(sshd.Dir() / "target.bin") << "old content";
  auto conn = make(record(sshd, SshdServer::CurrentUser(), ""));
  ASSERT_FALSE(conn->Connect());
  TrippingStream stream(256u << 20, 16u << 20, [&] { sshd.Kill(); });
  util::Error err = conn->Store((sshd.Dir() / "target.bin").string(), stream);
  EXPECT_EQ(causeOf(err), SyncErrorCause::CauseConnectionFailed) << err.Message();
  EXPECT_EQ(readFile(sshd.Dir() / "target.bin"), "old content");
  EXPECT_TRUE(conn->ReadDir(sshd.Dir().str()).error());
  conn->Disconnect();
}

// A listener that accepts and then closes at once, or never says anything.
class SilentServer {
 public:
  explicit SilentServer(bool closeAtOnce) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this, closeAtOnce] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (closeAtOnce) {
        (void)!write(c, "SSH-2.0-half", 12);
        close(c);
        return;
      }
      while (!stop_) std::this_thread::sleep_for(10ms);
      close(c);
    });
  }
  ~SilentServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SftpTest, BadInputFailsClearly) {
  struct {
    const char* host;
    std::uint32_t port;
  } hosts[] = {{"bad host", 2222}, {"bad\x01host", 2222}, {"", 2222}, {"a@b", 2222}};
  for (const auto& h : hosts) {
    model::SyncServer s;
    s.Protocol = model::Protocol::kSftp;
    s.Hostname = h.host;
    s.Port = h.port;
    s.User = "u";
    util::Error err = make(s)->Connect();
    EXPECT_EQ(causeOf(err), SyncErrorCause::CauseConnectionFailed) << h.host;
  }
  {
    SilentServer closing(true);
    model::SyncServer s;
    s.Protocol = model::Protocol::kSftp;
    s.Hostname = "127.0.0.1";
    s.Port = static_cast<std::uint32_t>(closing.port());
    s.User = "u";
    EXPECT_EQ(causeOf(make(s)->Connect()), SyncErrorCause::CauseConnectionFailed);
  }
  {
    SilentServer mute(false);
    model::SyncServer s;
    s.Protocol = model::Protocol::kSftp;
    s.Hostname = "127.0.0.1";
    s.Port = static_cast<std::uint32_t>(mute.port());
    s.User = "u";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(causeOf(make(s)->Connect()), SyncErrorCause::CauseConnectionFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  }
}

TEST_F(SftpTest, PoolStoresTheScpAnswer) {
  SshdServer sshd(keysOnly());
  REQUIRE_SSHD(sshd);
  keyFor(sshd, "id_ed25519", "ed25519", "");
  SyncConnector connector(logger(), provider);
  connector.SetConnectionFactory(model::Protocol::kSftp, NewSFTPConnection);
  std::vector<model::SyncServer> updates;
  connector.OnConnectionServerUpdated(
      [&](const model::SyncServer& s) { updates.push_back(s); });
  auto c = connector.Connect(record(sshd, SshdServer::CurrentUser(), ""));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*c)->Close();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Extra.at("supports.scp"), "true");

  // Unmanaged with diagnostics: a failed login hands back the transcript.
  auto failed = connector.ConnectUnmanaged(record(sshd, "no-such-user-q", "x"), true);
  EXPECT_EQ(causeOf(failed.error), SyncErrorCause::CauseAuthenticationFailed);
  ASSERT_TRUE(failed.connection);
  EXPECT_NE(failed.connection->Diagnostics().find(sshd.HostKey()), std::string::npos);
  failed.connection->Close();
  EXPECT_EQ(updates.size(), 1u);
  connector.Shutdown();
}

}  // namespace
}  // namespace quorvane::connections
