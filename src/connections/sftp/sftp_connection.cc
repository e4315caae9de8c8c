#include "connections/sftp/sftp_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "connections/errors.h"
#include "connections/sftp/known_hosts.h"
#include "connections/sftp/sftp_errors.h"
#include "util/strings.h"

namespace quorvane::connections {

const util::Error kErrHostKeyNotConfirmed =
    util::Error::New("the server presents another host key than the one confirmed");

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
// Once logged in, a server that answers nothing for this long counts as gone (unless the
// record sets its own time-out).
constexpr auto kOperationTimeout = 120s;
constexpr std::size_t kReadChunk = 1u << 20;

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

std::string sessionErrorText(LIBSSH2_SESSION* session) {
  if (session == nullptr) return {};
  char* msg = nullptr;
  int len = 0;
  libssh2_session_last_error(session, &msg, &len, 0);
  return msg != nullptr ? std::string(msg, static_cast<std::size_t>(len)) : std::string();
}

const char* statusText(unsigned long code) {
  switch (code) {
    case LIBSSH2_FX_OK: return "ok";
    case LIBSSH2_FX_EOF: return "end of file";
    case LIBSSH2_FX_NO_SUCH_FILE: return "no such file";
    case LIBSSH2_FX_PERMISSION_DENIED: return "permission denied";
    case LIBSSH2_FX_FAILURE: return "failure";
    case LIBSSH2_FX_BAD_MESSAGE: return "bad message";
    case LIBSSH2_FX_NO_CONNECTION: return "no connection";
    case LIBSSH2_FX_CONNECTION_LOST: return "connection lost";
    case LIBSSH2_FX_OP_UNSUPPORTED: return "operation unsupported";
    case LIBSSH2_FX_NO_SUCH_PATH: return "no such path";
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM: return "no space on file system";
    case LIBSSH2_FX_QUOTA_EXCEEDED: return "quota exceeded";
    case LIBSSH2_FX_NOT_A_DIRECTORY: return "not a directory";
    default: return "status error";
  }
}

// The base name the slash-path way: "." for an empty path, "/" for slashes only.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

FileInfo infoFromAttrs(std::string name, const LIBSSH2_SFTP_ATTRIBUTES& a) {
  FileInfo info;
  info.Name = std::move(name);
  if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) info.Size = static_cast<std::int64_t>(a.filesize);
  if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
    info.Mode = FileMode::FromUnix(static_cast<std::uint32_t>(a.permissions));
  }
  if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) {
    info.ModTime = util::Time::LocalFromUnix(static_cast<std::int64_t>(a.mtime));
  }
  info.IsDir = info.Mode.IsDir();
  return info;
}

// A name beside `path` that no one else uses, one that every side's listing knows as a
// leftover of a store.
std::string tempPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return dir + NewStoreTempName();
}

bool isRefusal(const util::Error& err) {
  const SftpStatusError* st = err.As<SftpStatusError>();
  return st != nullptr && (st->Code == LIBSSH2_FX_PERMISSION_DENIED ||
                           st->Code == LIBSSH2_FX_OP_UNSUPPORTED);
}

const util::Error kErrRenameRefused = util::Error::New("rename refused by the server");

bool validHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '@') return false;
  }
  return true;
}

}  // namespace

std::string SftpAddress(const std::string& host, std::uint32_t port) {
  return host + ":" + std::to_string(SftpPort(port));
}

int SftpPort(std::uint32_t port) {
  return port >= 1 && port <= 65535 ? static_cast<int>(port) : 22;
}

bool SftpIsHidden(std::string_view path) { return baseName(path).starts_with("."); }

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

util::Result<std::shared_ptr<managedSyncConnection>> NewSFTPConnection(ConnectionContext context) {
  std::shared_ptr<PublicKeyAuthProvider> provider = context.publicKeyAuthProvider;
  if (!provider) {
    // A connector made without a provider still finds the user's key.
    static auto fallback =
        std::make_shared<PublicKeyAuthProvider>(log::Logger::Discard());
    provider = fallback;
  }
  return std::shared_ptr<managedSyncConnection>(
      std::make_shared<SFTPSyncConnection>(std::move(context), std::move(provider)));
}

SFTPSyncConnection::SFTPSyncConnection(ConnectionContext context,
                                       std::shared_ptr<PublicKeyAuthProvider> provider)
    : managedSyncConnection(std::move(context)), publicKeyAuthProvider(std::move(provider)) {
  initLibrary();
}

SFTPSyncConnection::~SFTPSyncConnection() {
  if (client != nullptr) {
    Disconnect();
  } else {
    closeAll();
  }
}

void SFTPSyncConnection::EnableDiagnostics() {
  std::lock_guard<std::mutex> lock(muDiagnostics);
  diagnosticsEnabled = true;
}

std::string SFTPSyncConnection::Diagnostics() const {
  std::lock_guard<std::mutex> lock(muDiagnostics);
  return diagsBuffer;
}

void SFTPSyncConnection::logDiagnostics(const std::string& text) {
  std::lock_guard<std::mutex> lock(muDiagnostics);
  if (!diagnosticsEnabled) return;
  diagsBuffer += text;
  diagsBuffer += "\r\n";
}

util::Error SFTPSyncConnection::lastError(const std::string& what) const {
  const int rc = sshClient != nullptr ? libssh2_session_last_errno(sshClient) : 0;
  if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && client != nullptr) {
    const unsigned long code = libssh2_sftp_last_error(client);
    return NewSftpStatusError(static_cast<std::uint32_t>(code),
                              what + ": " + statusText(code));
  }
  std::string text = sessionErrorText(sshClient);
  if (text.empty()) text = "connection lost";
  return NewNetOpError(rc, what + ": " + text);
}

void SFTPSyncConnection::closeAll() {
  // The upload session's channel belongs to the SSH session: released first.
  pipe_.reset();
  pipeRefused = false;
  pending_.reset();
  if (scpClient != nullptr) {
    libssh2_channel_free(scpClient);
    scpClient = nullptr;
  }
  if (client != nullptr) {
    libssh2_sftp_shutdown(client);
    client = nullptr;
  }
  if (sshClient != nullptr) {
    libssh2_session_disconnect(sshClient, "closed");
    libssh2_session_free(sshClient);
    sshClient = nullptr;
  }
  if (sock >= 0) {
    ::close(sock);
    sock = -1;
  }
}

util::Error SFTPSyncConnection::Connect() {
  if (client != nullptr) return {};
  util::Error err = connect();
  if (err) closeAll();
  return err;
}

util::Error SFTPSyncConnection::connect() {
  const int port = SftpPort(syncServer.Port);
  auto fail = [&](util::Error e) {
    logger.Warnf("SFTP connection failed: %v", e);
    logDiagnostics(e.Message());
    return sftpError(e, "", false);
  };
  if (util::Error err = openSession(port)) return err;
  // Before any secret is sent.
  if (util::Error err = checkHostKey(port)) return fail(err);
  if (util::Error err = authenticate()) return fail(err);

  // SFTP.
  client = libssh2_sftp_init(sshClient);
  if (client == nullptr) {
    util::Error err = lastError("sftp: start");
    logDiagnostics(err.Message());
    ConnectionError ce;
    ce.Cause = SyncErrorCause::CauseConnectionFailed;
    ce.Source = err;
    return ce.ToError();
  }
  libssh2_session_set_timeout(
      sshClient, std::chrono::duration_cast<std::chrono::milliseconds>(
                     ReplyTimeout(syncServer, kOperationTimeout))
                     .count());

  // SCP.
  probed = false;
  auto it = syncServer.Extra.find("supports.scp");
  if (it == syncServer.Extra.end()) {
    probed = true;
    if (supportsScpConnections()) openScp(false);
    syncServer.Extra["supports.scp"] = scpClient != nullptr ? "true" : "false";
  } else if (it->second == "true") {
    openScp(false);
  }
  if (scpClient == nullptr) logger.Infof("Server does not support SCP");
  if (const char* banner = libssh2_session_banner_get(sshClient)) {
    logDiagnostics(util::Sprintf("Server version: %s", banner));
  }
  return {};
}

util::Error SFTPSyncConnection::openSession(int port) {
  const std::string address = SftpAddress(syncServer.Hostname, syncServer.Port);
  auto fail = [&](util::Error e) {
    logger.Warnf("SFTP connection failed: %v", e);
    logDiagnostics(e.Message());
    return sftpError(e, "", false);
  };

  // Dial.
  if (!validHostName(syncServer.Hostname)) {
    return fail(NewNetOpError(0, "dial tcp " + util::Quote(syncServer.Hostname) +
                                     ": invalid host name"));
  }
  for (unsigned char c : syncServer.User) {
    if (c < ' ' || c == 0x7f) {
      return fail(util::Error::New(
          "ssh: unable to authenticate: the user name holds control characters, "
          "no supported methods remain"));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addrs = nullptr;
  const int gai = getaddrinfo(syncServer.Hostname.c_str(), std::to_string(port).c_str(), &hints,
                              &addrs);
  if (gai != 0) {
    return fail(NewNetOpError(0, "dial tcp " + address + ": lookup " + syncServer.Hostname +
                                     ": " + gai_strerror(gai)));
  }
  std::string dialError = "no address";
  int dialErrno = 0;
  for (addrinfo* a = addrs; a != nullptr && sock < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      dialError = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      const int pr = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
      if (pr == 0) {
        ::close(fd);
        dialError = "i/o timeout";
        break;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      rc = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (rc != 0) {
      dialErrno = errno;
      dialError = std::strerror(errno);
      ::close(fd);
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    sock = fd;
  }
  freeaddrinfo(addrs);
  if (sock < 0) {
    // Refused only when the last address tried said so (a time-out ends the dial at once).
    return fail(NewNetOpErrorOfKind(0, "dial tcp " + address + ": " + dialError,
                                    dialErrno == ECONNREFUSED && dialError != "i/o timeout"
                                        ? LinkError::Kind::kRefused
                                        : LinkError::Kind::kOther));
  }

  // Handshake.
  sshClient = libssh2_session_init();
  if (sshClient == nullptr) return fail(NewNetOpError(0, "ssh: cannot create a session"));
  libssh2_session_set_blocking(sshClient, 1);
  libssh2_session_set_timeout(sshClient, static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout).count()));
  if (libssh2_session_handshake(sshClient, sock) != 0) {
    // The link broke before a session existed: not a lost connection, one never made.
    util::Error err = lastError("ssh: handshake failed");
    const NetOpError* net = err.As<NetOpError>();
    return fail(NewNetOpErrorOfKind(net != nullptr ? net->Code : 0, err.Message(),
                                    LinkError::Kind::kOther));
  }
  return {};
}

util::Error SFTPSyncConnection::checkHostKey(int port) {
  std::size_t len = 0;
  int type = 0;
  const char* key = libssh2_session_hostkey(sshClient, &len, &type);
  if (key == nullptr) return lastError("ssh: no host key");
  const std::string_view blob(key, len);

  // The line as seen from the address actually reached.
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  char ip[INET6_ADDRSTRLEN] = "";
  int peerPort = port;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
    if (peer.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&peer);
      inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
      peerPort = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
      inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
      peerPort = ntohs(in6->sin6_port);
    }
  }
  const std::string seen = KnownHostsLine(KnownHostName(ip, peerPort), blob);
  logger.Infof("Connect SSH: %s", seen);
  logDiagnostics(seen);

  auto file = knownHostsFile();
  if (!file.ok()) return file.error();
  const std::string hostName = KnownHostName(syncServer.Hostname, port);
  int line = 0;
  auto status = CheckKnownHost(*file, hostName, blob, &line);
  if (!status.ok()) return NewNetOpError(0, "ssh: " + status.error().Message());
  switch (*status) {
    case KnownHostStatus::kMatch:
      return {};
    case KnownHostStatus::kMismatch: {
      HostKeyChangedError changed;
      changed.Host = syncServer.Hostname;
      changed.Port = port;
      changed.Fingerprint = HostKeyFingerprint(blob);
      changed.KnownHostsFile = *file;
      changed.Line = line;
      return NewHostKeyChangedError(std::move(changed));
    }
    case KnownHostStatus::kNotListed:
      break;
  }
  // Trust on first use: the key is recorded and the login goes on.
  logger.Infof("Unknown SSH host %s: accepting its host key %s (fingerprint %s)", hostName,
               KnownHostsLine("", blob).substr(1), HostKeyFingerprint(blob));
  if (util::Error err = AppendKnownHost(*file, KnownHostsLine(hostName, blob))) {
    // The key is accepted for this login all the same; only remembering it failed.
    logger.Warnf("Could not record host key: %v", err);
  }
  return {};
}

util::Result<std::string> SFTPSyncConnection::knownHostsFile() const {
  auto dir = publicKeyAuthProvider->sshKeysPath();
  if (!dir.ok()) return NewNetOpError(0, "ssh: known hosts: " + dir.error().Message());
  return *dir + "/known_hosts";
}

util::Result<int> SFTPSyncConnection::AcceptHostKey(const std::string& fingerprint) {
  closeAll();
  const int port = SftpPort(syncServer.Port);
  util::Error err = openSession(port);
  std::string blob;
  if (!err) {
    std::size_t len = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(sshClient, &len, &type);
    if (key == nullptr) {
      err = sftpError(lastError("ssh: no host key"), "", false);
    } else {
      blob.assign(key, len);
    }
  }
  closeAll();
  if (err) return err;
  const std::string presented = HostKeyFingerprint(blob);
  const std::string hostName = KnownHostName(syncServer.Hostname, port);
  if (presented != fingerprint) {
    logger.Warnf("Host key of %s not accepted: the server presents %s, not the confirmed key",
                 hostName, presented);
    return util::Error::Wrap(
        util::Sprintf("the server %s presents the key %s, not the confirmed one", hostName,
                      presented),
        kErrHostKeyNotConfirmed);
  }
  auto file = knownHostsFile();
  if (!file.ok()) return file.error();
  auto line = ReplaceKnownHost(*file, hostName, blob);
  if (!line.ok()) {
    logger.Warnf("Host key of %s not accepted: %v", hostName, line.error());
    return line.error();
  }
  logger.Infof("Host key of %s accepted: %s on line %d of %s", hostName, presented, *line, *file);
  return *line;
}

util::Error SFTPSyncConnection::authenticate() {
  const std::string& user = syncServer.User;
  std::vector<std::string> attempted{"none"};
  auto unable = [&]() {
    std::string methods;
    for (const auto& m : attempted) methods += (methods.empty() ? "" : " ") + m;
    return util::Error::New("ssh: handshake failed: ssh: unable to authenticate, attempted "
                            "methods [" + methods + "], no supported methods remain");
  };
  const char* list = libssh2_userauth_list(sshClient, user.data(),
                                           static_cast<unsigned int>(user.size()));
  if (list == nullptr) {
    if (libssh2_userauth_authenticated(sshClient)) return {};
    const int rc = libssh2_session_last_errno(sshClient);
    if (rc == LIBSSH2_ERROR_EAGAIN || rc == 0) return unable();
    return lastError("ssh: handshake failed");
  }
  const std::vector<std::string> offered = util::Split(list, ",");
  auto offers = [&](std::string_view m) {
    for (const auto& o : offered) {
      if (o == m) return true;
    }
    return false;
  };

  if (offers("password")) {
    attempted.emplace_back("password");
    const int rc = libssh2_userauth_password_ex(
        sshClient, user.data(), static_cast<unsigned int>(user.size()),
        syncServer.Password.data(), static_cast<unsigned int>(syncServer.Password.size()),
        nullptr);
    if (rc == 0) return {};
    if (rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED && rc != LIBSSH2_ERROR_PASSWORD_EXPIRED) {
      return lastError("ssh: handshake failed");
    }
  }
  if (offers("publickey") && publicKeyAuthProvider->UserPrivateKeyFound()) {
    attempted.emplace_back("publickey");
    PublicKeyAuthMethod method = publicKeyAuthProvider->AuthMethod(syncServer.Password);
    util::Error err = method(sshClient, user);
    if (!err) return {};
    if (!err.Is(kErrLoginRefused)) return err;
  }
  return unable();
}

util::Result<std::string> SFTPSyncConnection::runCommand(const std::string& command) {
  LIBSSH2_CHANNEL* ch = libssh2_channel_open_session(sshClient);
  if (ch == nullptr) return lastError("ssh: open channel");
  std::string out;
  util::Error err;
  if (libssh2_channel_exec(ch, command.c_str()) != 0) {
    err = lastError("ssh: run " + command);
  } else {
    // A forced SFTP server would otherwise wait for its client: end our input at once.
    libssh2_channel_send_eof(ch);
    char buf[4096];
    for (;;) {
      const ssize_t n = libssh2_channel_read(ch, buf, sizeof buf);
      if (n < 0) {
        err = lastError("ssh: read output");
        break;
      }
      if (n == 0) break;
      if (out.size() < (1u << 20)) out.append(buf, static_cast<std::size_t>(n));
    }
    while (!err && libssh2_channel_read_stderr(ch, buf, sizeof buf) > 0) {
    }
  }
  libssh2_channel_close(ch);
  if (!err) {
    libssh2_channel_wait_closed(ch);
    const int status = libssh2_channel_get_exit_status(ch);
    if (status != 0) err = util::Error::Format("Process exited with status %d", status);
  }
  libssh2_channel_free(ch);
  if (err) return err;
  return out;
}

bool SFTPSyncConnection::supportsScpConnections() {
  auto out = runCommand("echo OK");
  return out.ok() && util::Trim(*out) == "OK";
}

void SFTPSyncConnection::openScp(bool reopen) {
  LIBSSH2_CHANNEL* ch = libssh2_channel_open_session(sshClient);
  if (ch == nullptr) {
    util::Error err = lastError("ssh: open channel");
    if (reopen) {
      logger.Warnf("SCP connection reopen failed. Fall back to SFTP. Error: %v", err);
    } else {
      logger.Warnf("SCP connection failed. Fall back to SFTP. Error: %v", err);
    }
    scpClient = nullptr;
    return;
  }
  scpClient = ch;
  ++scpChannelsOpened;
  if (!reopen) logger.Infof("Server supports SCP");
}

void SFTPSyncConnection::Disconnect() {
  if (client != nullptr) FinishStores();
  if (client == nullptr) {
    closeAll();
    return;
  }
  // The SCP channel belongs to the session: release it while the session lives.
  if (scpClient != nullptr) {
    libssh2_channel_free(scpClient);
    scpClient = nullptr;
  }
  const int rc = libssh2_sftp_shutdown(client);
  client = nullptr;
  util::Error err;
  if (rc != 0) err = NewNetOpError(rc, sessionErrorText(sshClient));
  closeAll();
  if (err) {
    logger.Infof("Error closing SFTP connection: %v", err);
  } else {
    logger.Infof("SFTP connection closed");
  }
}

// Listing and information.

util::Result<FileInfo> SFTPSyncConnection::stat(const std::string& path, int type) {
  if (client == nullptr) return NewNetOpError(0, "sftp: not connected");
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_stat_ex(client, path.data(), static_cast<unsigned int>(path.size()), type,
                           &attrs) != 0) {
    return lastError((type == LIBSSH2_SFTP_LSTAT ? "lstat " : "stat ") + path);
  }
  return infoFromAttrs(std::string(baseName(path)), attrs);
}

util::Result<std::vector<DirEntry>> SFTPSyncConnection::ReadDir(const std::string& path) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  if (client == nullptr) return sftpError(NewNetOpError(0, "sftp: not connected"), path, true);
  if (SftpPipe* pipe = uploadPipe()) return readDirPiped(*pipe, path);
  LIBSSH2_SFTP_HANDLE* dir = libssh2_sftp_open_ex(client, path.data(),
                                                  static_cast<unsigned int>(path.size()), 0, 0,
                                                  LIBSSH2_SFTP_OPENDIR);
  if (dir == nullptr) return sftpError(lastError("opendir " + path), path, true);
  std::vector<DirEntry> entries;
  std::string name(4096, '\0');
  util::Error err;
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    const int n = libssh2_sftp_readdir_ex(dir, name.data(), name.size(), nullptr, 0, &attrs);
    if (n == 0) break;
    if (n < 0) {
      err = lastError("readdir " + path);
      break;
    }
    std::string entry(name.data(), static_cast<std::size_t>(n));
    if (entry == "." || entry == "..") continue;
    FileInfo info = infoFromAttrs(std::move(entry), attrs);
    const FileMode type = info.Mode;
    entries.emplace_back(std::move(info), type);
  }
  libssh2_sftp_close_handle(dir);
  if (err) return sftpError(err, path, true);
  return entries;
}

util::Result<FileInfo> SFTPSyncConnection::Stat(const std::string& path) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  auto info = stat(path, LIBSSH2_SFTP_STAT);
  if (!info.ok()) {
    logDiagnostics(info.error().Message());
    return sftpError(info.error(), path, false);
  }
  return info;
}

util::Result<FileInfo> SFTPSyncConnection::Lstat(const std::string& path) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  auto info = stat(path, LIBSSH2_SFTP_LSTAT);
  if (!info.ok()) return sftpError(info.error(), path, false);
  return info;
}

util::Result<util::Time> SFTPSyncConnection::ModTime(const std::string& path) {
  auto info = Stat(path);
  if (!info.ok()) return info.error();
  return info->ModTime;
}

util::Result<HiddenState> SFTPSyncConnection::IsHidden(const std::string& path) {
  return HiddenState{SftpIsHidden(path), false};
}

std::string SFTPSyncConnection::PathJoin(const std::vector<std::string>& elements) const {
  std::string joined;
  for (const auto& e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += e;
  }
  if (joined.empty()) return {};
  return util::CleanSlashPath(joined);
}

std::string SFTPSyncConnection::PathDir(const std::string& path) const {
  const std::string clean = util::CleanSlashPath(path);
  const std::size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

util::Result<std::string> SFTPSyncConnection::Getwd() {
  FinishStores();
  if (client == nullptr) return sftpError(NewNetOpError(0, "sftp: not connected"), "", false);
  std::string buf(4096, '\0');
  const int n = libssh2_sftp_realpath(client, ".", buf.data(), static_cast<unsigned int>(buf.size()));
  if (n < 0) return sftpError(lastError("realpath ."), "", false);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

util::Result<std::string> SFTPSyncConnection::GetHomeDir() {
  FinishStores();
  if (sshClient == nullptr) return NewNetOpError(0, "ssh: not connected");
  auto out = runCommand("echo $HOME");
  if (!out.ok()) {
    // A server that runs no commands (SFTP only) still has a home: where SFTP starts.
    const NetOpError* ne = out.error().As<NetOpError>();
    if (ne == nullptr || ne->Code == LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED ||
        ne->Code == LIBSSH2_ERROR_CHANNEL_FAILURE) {
      return Getwd();
    }
    return out.error();
  }
  const std::string home = util::Trim(*out);
  // Shells that do not expand it leave the SFTP server's own idea of home: its starting folder.
  if (home == "$HOME" || home.empty()) return Getwd();
  return home;
}

// Changes.

util::Error SFTPSyncConnection::MkdirAll(const std::string& path) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  return mkdirAll(path);
}

// The folders above a confined path lie inside the root or above it: those above are the
// project folder's own parents, made when the project folder does not exist yet.
util::Error SFTPSyncConnection::mkdirAll(const std::string& path) {
  if (SftpPipe* pipe = uploadPipe()) return mkdirPiped(*pipe, path);
  auto info = stat(path, LIBSSH2_SFTP_STAT);
  if (info.ok()) {
    if (info->IsDir) return {};
    return sftpError(NewSftpStatusError(LIBSSH2_FX_NOT_A_DIRECTORY, "mkdir " + path +
                                                                        ": not a directory"),
                     path, true);
  }
  if (info.error().As<NetOpError>() != nullptr) return sftpError(info.error(), path, true);
  const std::string parent = PathDir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (util::Error err = mkdirAll(parent)) return err;
  }
  if (libssh2_sftp_mkdir_ex(client, path.data(), static_cast<unsigned int>(path.size()), 0755) !=
      0) {
    util::Error err = lastError("mkdir " + path);
    // Someone else may have made it meanwhile.
    auto again = stat(path, LIBSSH2_SFTP_STAT);
    if (again.ok() && again->IsDir) return {};
    return sftpError(err, path, true);
  }
  return {};
}

util::Error SFTPSyncConnection::Remove(const std::string& path) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  if (client == nullptr) return sftpError(NewNetOpError(0, "sftp: not connected"), path, false);
  // Unlinking never follows a link: a link is removed, not what it points at.
  if (libssh2_sftp_unlink_ex(client, path.data(), static_cast<unsigned int>(path.size())) == 0) {
    return {};
  }
  util::Error err = lastError("remove " + path);
  const SftpStatusError* st = err.As<SftpStatusError>();
  // Folders answer a generic failure (or "is a directory") to a file removal.
  if (st != nullptr && (st->Code == LIBSSH2_FX_FAILURE || st->Code == 24)) {
    if (libssh2_sftp_rmdir_ex(client, path.data(), static_cast<unsigned int>(path.size())) == 0) {
      return {};
    }
    err = lastError("remove " + path);
  }
  return sftpError(err, path, false);
}

namespace {

// Reads from `source` into a window of bytes kept in flight by the SFTP layer.
struct WriteOutcome {
  util::Error writeError;   // from the server
  util::Error sourceError;  // from the stream being uploaded
};

WriteOutcome pipelinedWrite(LIBSSH2_SFTP_HANDLE* handle, ReadStream& source,
                            const std::function<util::Error(const std::string&)>& lastError,
                            const std::string& what) {
  WriteOutcome out;
  const std::size_t window = SFTPSyncConnection::kWriteWindow;
  std::string buf;
  buf.reserve(window * 2);
  std::size_t acked = 0;  // bytes of buf the server confirmed
  bool eof = false;
  std::string chunk(1u << 20, '\0');
  for (;;) {
    // Keep the window full: libssh2 sends what is new in the buffer and waits for the oldest
    // answer only.
    while (!eof && buf.size() - acked < window) {
      auto n = source.Read(chunk.data(), chunk.size());
      if (!n.ok()) {
        out.sourceError = n.error();
        return out;
      }
      if (*n == 0) {
        eof = true;
      } else {
        buf.append(chunk.data(), *n);
      }
    }
    if (acked == buf.size()) {
      if (eof) return out;
      continue;
    }
    const ssize_t rc = libssh2_sftp_write(handle, buf.data() + acked, buf.size() - acked);
    if (rc < 0) {
      out.writeError = lastError(what);
      return out;
    }
    acked += static_cast<std::size_t>(rc);
    if (acked >= window) {
      buf.erase(0, acked);
      acked = 0;
    }
  }
}

}  // namespace

util::Error SFTPSyncConnection::classifyWriteError(const util::Error& err, const std::string& tmp,
                                                   const std::string& path) {
  const SftpStatusError* st = err.As<SftpStatusError>();
  if (st != nullptr && st->Code == LIBSSH2_FX_FAILURE && client != nullptr) {
    // Version 3 servers report a full disk as a generic failure: ask the file system.
    const std::string dir = PathDir(tmp);
    LIBSSH2_SFTP_STATVFS vfs{};
    if (libssh2_sftp_statvfs(client, dir.data(), dir.size(), &vfs) == 0 &&
        vfs.f_bavail * std::max<libssh2_uint64_t>(vfs.f_frsize, 1) < 64 * 1024) {
      ConnectionError ce;
      ce.Cause = SyncErrorCause::CauseNoSpace;
      ce.Path = path;
      ce.Source = err;
      return ce.ToError();
    }
  }
  return sftpError(err, path, false);
}

util::Error SFTPSyncConnection::storeSftp(const std::string& path, ReadStream& source,
                                          bool direct) {
  if (direct) {
    // Writing in place must not go through a link to somewhere else.
    auto info = stat(path, LIBSSH2_SFTP_LSTAT);
    if (info.ok() && (info->Mode.Bits() & FileMode::kSymlink) != 0) {
      return SymlinkInPathError(path);
    }
  }
  const std::string target = direct ? path : tempPath(path);
  const unsigned long flags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT |
                              (direct ? LIBSSH2_FXF_TRUNC : LIBSSH2_FXF_EXCL);
  LIBSSH2_SFTP_HANDLE* handle =
      libssh2_sftp_open_ex(client, target.data(), static_cast<unsigned int>(target.size()), flags,
                           0666, LIBSSH2_SFTP_OPENFILE);
  if (handle == nullptr) return sftpError(lastError("open " + path), path, false);
  WriteOutcome w = pipelinedWrite(
      handle, source, [this](const std::string& what) { return lastError(what); },
      "write " + path);
  util::Error err = w.writeError;
  if (err) err = classifyWriteError(err, target, path);
  if (libssh2_sftp_close_handle(handle) != 0 && !err && !w.sourceError) {
    // The server reports late write failures at close.
    err = classifyWriteError(lastError("close " + path), target, path);
  }
  if (err || w.sourceError) {
    if (!direct) libssh2_sftp_unlink_ex(client, target.data(), static_cast<unsigned int>(target.size()));
    return err ? err : w.sourceError;
  }
  if (direct) return {};
  err = replaceTarget(target, path);
  if (err.Is(kErrRenameRefused)) {
    renameRefused = true;
    logger.Warnf("SFTP server refuses renames, writing files in place: %s", syncServer.Hostname);
    // The content is on the server already: copy it over the target there.
    err = copyOnServer(target, path);
    libssh2_sftp_unlink_ex(client, target.data(), static_cast<unsigned int>(target.size()));
    return err;
  }
  if (err) {
    libssh2_sftp_unlink_ex(client, target.data(), static_cast<unsigned int>(target.size()));
    return sftpError(err, path, false);
  }
  return {};
}

util::Error SFTPSyncConnection::copyOnServer(const std::string& from, const std::string& to) {
  LIBSSH2_SFTP_HANDLE* in = libssh2_sftp_open_ex(client, from.data(),
                                                 static_cast<unsigned int>(from.size()),
                                                 LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
  if (in == nullptr) return sftpError(lastError("open " + from), to, false);
  class HandleReader : public ReadStream {
   public:
    HandleReader(LIBSSH2_SFTP_HANDLE* h, SFTPSyncConnection* c) : h_(h), c_(c) {}
    util::Result<std::size_t> Read(char* buf, std::size_t n) override {
      const ssize_t r = libssh2_sftp_read(h_, buf, n);
      if (r < 0) return c_->lastError("read");
      return static_cast<std::size_t>(r);
    }

   private:
    LIBSSH2_SFTP_HANDLE* h_;
    SFTPSyncConnection* c_;
  } reader(in, this);
  util::Error err = storeSftp(to, reader, true);
  libssh2_sftp_close_handle(in);
  return err;
}

util::Error SFTPSyncConnection::replaceTarget(const std::string& tmp, const std::string& path) {
  auto rename = [&](const std::string& from, const std::string& to) {
    return libssh2_sftp_rename_ex(client, from.data(), static_cast<unsigned int>(from.size()),
                                  to.data(), static_cast<unsigned int>(to.size()),
                                  LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC |
                                      LIBSSH2_SFTP_RENAME_NATIVE);
  };
  if (rename(tmp, path) == 0) return {};
  util::Error err = lastError("rename " + tmp);
  if (err.As<NetOpError>() != nullptr) return err;
  if (isRefusal(err)) return kErrRenameRefused;
  // Version 3 renames never replace: move the old file aside, put the new one in place, and
  // only then remove the old one.
  auto old = stat(path, LIBSSH2_SFTP_LSTAT);
  if (!old.ok()) return err;
  if (old->IsDir) return util::Error::Format("cannot replace folder %s with a file", path);
  const std::string aside = tempPath(path);
  if (rename(path, aside) != 0) {
    util::Error e = lastError("rename " + path);
    return isRefusal(e) ? kErrRenameRefused : e;
  }
  if (rename(tmp, path) != 0) {
    util::Error e = lastError("rename " + tmp);
    if (rename(aside, path) != 0) {
      logger.Errorf("Could not put %s back in place, it is kept as %s", path, aside);
    }
    return e;
  }
  if (libssh2_sftp_unlink_ex(client, aside.data(), static_cast<unsigned int>(aside.size())) != 0) {
    logger.Warnf("Could not remove the previous version %s: %v", aside, lastError("remove"));
  }
  return {};
}

util::Error SFTPSyncConnection::writeScp(const std::string& target, ReadStream& source,
                                         std::int64_t size) {
  LIBSSH2_CHANNEL* ch = scpClient;
  scpClient = nullptr;  // one upload per channel
  struct Free {
    LIBSSH2_CHANNEL* ch;
    ~Free() { libssh2_channel_free(ch); }
  } release{ch};
  auto readAck = [&]() -> util::Error {
    char c = 0;
    const ssize_t n = libssh2_channel_read(ch, &c, 1);
    if (n < 0) return lastError("scp");
    if (n == 0) return NewNetOpError(LIBSSH2_ERROR_CHANNEL_CLOSED, "scp: remote end closed");
    if (c == 0) return {};
    std::string line;
    while (line.size() < 4096) {
      const ssize_t m = libssh2_channel_read(ch, &c, 1);
      if (m <= 0 || c == '\n') break;
      line.push_back(c);
    }
    return NewScpError(line.empty() ? "scp: refused" : line);
  };
  auto writeAll = [&](const char* data, std::size_t len) -> util::Error {
    while (len > 0) {
      const ssize_t n = libssh2_channel_write(ch, data, len);
      if (n < 0) return lastError("scp: write");
      data += n;
      len -= static_cast<std::size_t>(n);
    }
    return {};
  };
  const std::string command = "scp -t " + ShellQuote(target);
  if (libssh2_channel_exec(ch, command.c_str()) != 0) return lastError("scp: start");
  if (util::Error err = readAck()) return err;
  const std::string header = util::Sprintf("C0655 %d %s\n", size, std::string(baseName(target)));
  if (util::Error err = writeAll(header.data(), header.size())) return err;
  if (util::Error err = readAck()) return err;
  std::string buf(1u << 20, '\0');
  std::int64_t left = size;
  while (left > 0) {
    auto n = source.Read(buf.data(), static_cast<std::size_t>(
                                         std::min<std::int64_t>(left, buf.size())));
    if (!n.ok()) return n.error();
    if (*n == 0) return util::Error::Format("%s: the file shrank while it was uploaded", target);
    if (util::Error err = writeAll(buf.data(), *n)) return err;
    left -= static_cast<std::int64_t>(*n);
  }
  if (util::Error err = writeAll("", 1)) return err;
  if (util::Error err = readAck()) return err;
  libssh2_channel_send_eof(ch);
  libssh2_channel_close(ch);
  return {};
}

util::Error SFTPSyncConnection::storeScp(const std::string& path, ReadStream& source,
                                         std::int64_t size) {
  const std::string target = renameRefused ? path : tempPath(path);
  util::Error err = writeScp(target, source, size);
  const bool sourceFailed = err && err.As<NetOpError>() == nullptr &&
                            err.As<ScpError>() == nullptr && err.As<SftpStatusError>() == nullptr;
  if (err) {
    if (!renameRefused && LinkLost(err)) {
      // Left for a new connection to resume or remove.
      unfinished_.push_back({target, path});
    } else if (!renameRefused) {
      libssh2_sftp_unlink_ex(client, target.data(), static_cast<unsigned int>(target.size()));
    }
    return sourceFailed ? err : sftpError(err, path, false);
  }
  if (renameRefused) return {};
  err = replaceTarget(target, path);
  if (err.Is(kErrRenameRefused)) {
    // Same as over SFTP: copy the uploaded content over the target on the server.
    renameRefused = true;
    err = copyOnServer(target, path);
    libssh2_sftp_unlink_ex(client, target.data(), static_cast<unsigned int>(target.size()));
    return err;
  }
  if (err) {
    libssh2_sftp_unlink_ex(client, target.data(), static_cast<unsigned int>(target.size()));
    return sftpError(err, path, false);
  }
  return {};
}

util::Error SFTPSyncConnection::Store(const std::string& path, ReadStream& source) {
  return StoreWith(path, source, {}, {}).Error;
}

void SFTPSyncConnection::setAttrs(const std::string& path, const StoreAttrs& attrs,
                                  StoreOutcome& out) {
  if (attrs.Mode) out.ModeError = Chmod(path, *attrs.Mode);
  if (!attrs.ModTime.IsZero()) out.TimeError = Chtime(path, attrs.ModTime);
}

StoreOutcome SFTPSyncConnection::StoreWith(const std::string& path, ReadStream& source,
                                           const StoreAttrs& attrs, const StoreDone& done) {
  StoreOutcome out;
  if ((out.Error = confine(path))) return out;
  if (client == nullptr) {
    out.Error = sftpError(NewNetOpError(0, "sftp: not connected"), path, false);
    return out;
  }
  if (scpClient != nullptr) {
    // SCP announces the size first: only a plain file, read from its current offset, has one.
    const int fd = source.Fd();
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      const off_t pos = ::lseek(fd, 0, SEEK_CUR);
      // Small files go over SFTP: an SCP upload starts a command on the server and costs
      // several more round trips (measured 87 ms against 4 ms per file on loopback).
      if (pos >= 0 && pos <= st.st_size && st.st_size - pos >= kScpMinSize) {
        FinishStores();
        out.Error = storeScp(path, source, st.st_size - pos);
        openScp(true);
        if (!out.Error) setAttrs(path, attrs, out);
        return out;
      }
    }
  }
  if (uploadPipe() != nullptr) return storePiped(path, source, attrs, done);
  FinishStores();
  out.Error = storeSftp(path, source, renameRefused);
  if (!out.Error) setAttrs(path, attrs, out);
  return out;
}

SftpPipe* SFTPSyncConnection::uploadPipe() {
  if (pipe_ || pipeRefused) return pipe_.get();
  auto started = SftpPipe::Start(sshClient);
  if (!started.ok()) {
    pipeRefused = true;
    logger.Warnf("SFTP upload session could not be started, uploading one request at a time: %v",
                 started.error());
    return nullptr;
  }
  pipe_ = std::move(started).value();
  return pipe_.get();
}

namespace {

// The answer to one request as an error: a transport failure, a status other than OK, or an
// answer of another kind than `expected`.
util::Error answerError(const util::Result<SftpPipe::Reply>& reply, const std::string& what,
                        std::uint8_t expected = SftpPipe::kStatus) {
  if (!reply.ok()) return reply.error();
  if (reply->type == SftpPipe::kStatus) {
    if (reply->status == LIBSSH2_FX_OK && expected == SftpPipe::kStatus) return {};
    return NewSftpStatusError(reply->status, what + ": " + statusText(reply->status));
  }
  if (reply->type == expected) return {};
  return NewSftpStatusError(LIBSSH2_FX_BAD_MESSAGE, what + ": unexpected answer");
}

// Fills `chunk` from `source` unless the stream ends first; the bytes read.
util::Result<std::size_t> readChunk(ReadStream& source, std::string& chunk) {
  std::size_t filled = 0;
  while (filled < chunk.size()) {
    auto n = source.Read(chunk.data() + filled, chunk.size() - filled);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

// The content of one upload over the pipe, with at most a window of it unanswered.
class PipedWrites {
 public:
  PipedWrites(SftpPipe& pipe, std::string handle, std::string what)
      : pipe_(pipe), handle_(std::move(handle)), what_(std::move(what)) {}

  // Sends what `source` holds, from `offset` of the file on; stops at the first failure.
  void Send(ReadStream& source, std::uint64_t offset) {
    std::string chunk(SFTPSyncConnection::kPipeChunk, '\0');
    while (!writeErr) {
      auto n = readChunk(source, chunk);
      if (!n.ok()) {
        sourceErr = n.error();
        return;
      }
      if (*n == 0) return;
      writes_.push_back({pipe_.Write(handle_, offset, chunk.data(), *n), *n});
      offset += *n;
      inFlight_ += *n;
      while (inFlight_ > SFTPSyncConnection::kWriteWindow && !writes_.empty()) {
        collect(writes_.front());
        writes_.pop_front();
      }
      if (*n < chunk.size()) return;
    }
  }
  // Waits for the answers still outstanding.
  void Drain() {
    for (const Sent& w : writes_) collect(w);
    writes_.clear();
  }

  util::Error writeErr;   // the first the server reported
  util::Error sourceErr;  // from the stream being uploaded

 private:
  struct Sent {
    std::uint32_t id;
    std::size_t size;
  };
  void collect(const Sent& w) {
    util::Error err = answerError(pipe_.Await(w.id), what_);
    if (err && !writeErr) writeErr = err;
    inFlight_ -= w.size;
  }

  SftpPipe& pipe_;
  std::string handle_;
  std::string what_;
  std::deque<Sent> writes_;
  std::size_t inFlight_ = 0;
};

}  // namespace

// Two round trips for most folders: the open, then two reads at once, the second of which
// brings the end of a listing that fits one answer. The close is not waited for.
util::Result<std::vector<DirEntry>> SFTPSyncConnection::readDirPiped(SftpPipe& pipe,
                                                                      const std::string& path) {
  auto opened = pipe.Await(pipe.Opendir(path));
  if (util::Error err = answerError(opened, "opendir " + path, SftpPipe::kHandle)) {
    return sftpError(err, path, true);
  }
  const std::string handle = opened->handle;
  std::vector<DirEntry> entries;
  std::deque<std::uint32_t> reads{pipe.Readdir(handle), pipe.Readdir(handle)};
  util::Error err;
  while (!reads.empty()) {
    auto reply = pipe.Await(reads.front());
    reads.pop_front();
    if (!reply.ok()) return sftpError(reply.error(), path, true);
    if (reply->type == SftpPipe::kName) {
      for (SftpPipe::NameEntry& e : reply->names) {
        if (e.name == "." || e.name == "..") continue;
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        attrs.flags = e.flags;
        attrs.filesize = e.size;
        attrs.permissions = e.permissions;
        attrs.mtime = e.mtime;
        FileInfo info = infoFromAttrs(std::move(e.name), attrs);
        const FileMode type = info.Mode;
        entries.emplace_back(std::move(info), type);
      }
      if (reads.empty()) reads = {pipe.Readdir(handle), pipe.Readdir(handle)};
      continue;
    }
    if (reply->type != SftpPipe::kStatus || reply->status != SftpPipe::kEof) {
      err = answerError(reply, "readdir " + path, SftpPipe::kName);
      if (!err) err = NewSftpStatusError(LIBSSH2_FX_BAD_MESSAGE, "readdir " + path);
    }
    break;
  }
  for (std::uint32_t id : reads) pipe.Forget(id);
  pipe.Forget(pipe.Close(handle));
  (void)pipe.Flush();
  if (err) return sftpError(err, path, true);
  return entries;
}

// One round trip for a folder whose parent exists, made or found: the make and a look at the
// folder travel together. The server may carry them out in either order; when the make failed
// and the look found nothing, the parent is missing (or another connection made the folder in
// between, which the last look settles).
util::Error SFTPSyncConnection::mkdirPiped(SftpPipe& pipe, const std::string& path) {
  SftpPipe::Attrs attrs;
  attrs.permissions = 0755;
  auto attempt = [&](bool parentMade) -> std::optional<util::Error> {
    const std::uint32_t made = pipe.Mkdir(path, attrs);
    const std::uint32_t looked = pipe.Stat(path);
    auto madeReply = pipe.Await(made);
    auto lookedReply = pipe.Await(looked);
    if (!madeReply.ok()) return sftpError(madeReply.error(), path, true);
    if (!answerError(madeReply, "mkdir " + path)) return util::Error();
    if (!lookedReply.ok()) return sftpError(lookedReply.error(), path, true);
    if (lookedReply->type == SftpPipe::kAttrs && !lookedReply->names.empty()) {
      const SftpPipe::NameEntry& e = lookedReply->names.front();
      if ((e.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 &&
          FileMode::FromUnix(e.permissions).IsDir()) {
        return util::Error();
      }
      return sftpError(NewSftpStatusError(LIBSSH2_FX_NOT_A_DIRECTORY,
                                          "mkdir " + path + ": not a directory"),
                       path, true);
    }
    if (parentMade) return sftpError(answerError(madeReply, "mkdir " + path), path, true);
    return std::nullopt;
  };
  if (auto done = attempt(false)) return *done;
  const std::string parent = PathDir(path);
  if (parent == path || parent == "." || parent == "/") {
    return sftpError(NewSftpStatusError(LIBSSH2_FX_NO_SUCH_FILE, "mkdir " + path + ": no such file"),
                     path, true);
  }
  if (util::Error err = mkdirPiped(pipe, parent)) return err;
  return *attempt(true);
}

StoreOutcome SFTPSyncConnection::storePiped(const std::string& path, ReadStream& source,
                                            const StoreAttrs& attrs, const StoreDone& done) {
  StoreOutcome out;
  SftpPipe& pipe = *pipe_;
  const bool direct = renameRefused;
  if (direct) {
    FinishStores();
    // Writing in place must not go through a link to somewhere else.
    auto info = stat(path, LIBSSH2_SFTP_LSTAT);
    if (info.ok() && (info->Mode.Bits() & FileMode::kSymlink) != 0) {
      out.Error = SymlinkInPathError(path);
      return out;
    }
  }
  const std::string target = direct ? path : tempPath(path);
  if (!direct) unfinished_.push_back({target, path});
  SftpPipe::Attrs wanted;
  if (attrs.Mode) wanted.permissions = attrs.Mode->Perm();
  if (!attrs.ModTime.IsZero()) wanted.time = static_cast<std::uint32_t>(attrs.ModTime.Unix());
  // The server applies its umask to the mode of a new file, so it can only come out stricter;
  // the exact bits follow with the attributes.
  SftpPipe::Attrs openAttrs;
  openAttrs.permissions = attrs.Mode ? attrs.Mode->Perm() : 0666;
  const std::uint32_t openId =
      pipe.Open(target, SftpPipe::kWrite | SftpPipe::kCreate |
                            (direct ? SftpPipe::kTruncate : SftpPipe::kExclusive),
                openAttrs);
  // The previous upload's rename is answered in the same round trip as this open.
  (void)pipe.Flush();
  FinishStores();
  auto opened = pipe.Await(openId);
  if (util::Error err = answerError(opened, "open " + path, SftpPipe::kHandle)) {
    out.Error = sftpError(err, path, false);
    return out;
  }
  const std::string handle = opened->handle;

  PipedWrites content(pipe, handle, "write " + path);
  content.Send(source, 0);
  const util::Error& writeErr = content.writeErr;
  const util::Error& sourceErr = content.sourceErr;
  // Attributes and close travel with the last writes; the server carries out requests on one
  // handle in order, so the attributes come after the content.
  std::uint32_t setId = 0;
  if (!writeErr && !sourceErr && !wanted.Empty()) setId = pipe.Fsetstat(handle, wanted);
  const std::uint32_t closeId = pipe.Close(handle);
  content.Drain();
  util::Error setErr = setId != 0 ? answerError(pipe.Await(setId), "setstat " + path)
                                  : util::Error();
  util::Error closeErr = answerError(pipe.Await(closeId), "close " + path);
  util::Error err = writeErr ? writeErr : (sourceErr ? util::Error() : closeErr);
  if (err || sourceErr) {
    if (err) err = classifyWriteError(err, target, path);
    if (!direct && !pipe.Broken()) {
      (void)pipe.Await(pipe.Remove(target));
      settled(target);
    }
    out.Error = err ? err : sourceErr;
    return out;
  }
  if (setErr) {
    if (setErr.As<NetOpError>() != nullptr) {
      out.Error = sftpError(setErr, path, false);
      return out;
    }
    // One of the two was refused: find out which, so that each is reported for itself.
    SftpPipe::Attrs mode, time;
    mode.permissions = wanted.permissions;
    time.time = wanted.time;
    const std::uint32_t modeId = mode.Empty() ? 0 : pipe.Setstat(target, mode);
    const std::uint32_t timeId = time.Empty() ? 0 : pipe.Setstat(target, time);
    if (modeId != 0) out.ModeError = sftpError(answerError(pipe.Await(modeId), "chmod " + path), path, false);
    if (timeId != 0) out.TimeError = sftpError(answerError(pipe.Await(timeId), "chtimes " + path), path, false);
  }
  if (direct) return out;

  PendingStore pending = sendRename(pipe, target, path, attrs);
  if (!done) {
    out.Error = finishRename(pending);
    return out;
  }
  pending.done = done;
  pending_ = std::move(pending);
  (void)pipe.Flush();
  out.Pending = true;
  return out;
}

StoreOutcome SFTPSyncConnection::ResumeStore(const std::string& temp, const std::string& path,
                                             ReadStream& source, const StoreAttrs& attrs) {
  StoreOutcome out;
  const int fd = source.Fd();
  auto cannot = [&] { return CannotResume(source); };
  if (confine(path) || confine(temp) || client == nullptr || renameRefused ||
      !IsStoreTempName(baseName(temp)) || PathDir(temp) != PathDir(path)) {
    return cannot();
  }
  SftpPipe* pipe = uploadPipe();
  if (pipe == nullptr) return cannot();
  FinishStores();
  const std::optional<std::int64_t> size = ResumableSourceSize(source);
  if (!size) return cannot();
  const auto total = static_cast<std::uint64_t>(*size);
  auto held = stat(temp, LIBSSH2_SFTP_LSTAT);
  if (!held.ok() && LinkLost(held.error())) {
    // Left to the next connection, as a store's.
    unfinished_.push_back({temp, path});
    out.Error = held.error();
    return out;
  }
  if (!held.ok() || !held->Mode.IsRegular() || held->Size < 0 ||
      static_cast<std::uint64_t>(held->Size) > total) {
    return cannot();
  }
  // The server wrote what it received in order; the last block it holds may be short of what
  // was sent when the link broke in the middle of it, so that block is sent again.
  const auto heldSize = static_cast<std::uint64_t>(held->Size);
  const std::uint64_t from = heldSize > kResumeOverlap ? heldSize - kResumeOverlap : 0;
  if (from == 0 || ::lseek(fd, static_cast<off_t>(from), SEEK_SET) != static_cast<off_t>(from)) {
    return cannot();
  }
  auto opened = pipe->Await(pipe->Open(temp, SftpPipe::kWrite, {}));
  if (util::Error err = answerError(opened, "open " + temp, SftpPipe::kHandle)) {
    if (!LinkLost(err)) return cannot();
    unfinished_.push_back({temp, path});
    out.Error = sftpError(err, path, false);
    return out;
  }
  unfinished_.push_back({temp, path});
  logger.Infof("Resuming the upload of %s at %d of %d bytes", path, from, total);
  const std::string handle = opened->handle;
  SftpPipe::Attrs wanted;
  if (attrs.Mode) wanted.permissions = attrs.Mode->Perm();
  if (!attrs.ModTime.IsZero()) wanted.time = static_cast<std::uint32_t>(attrs.ModTime.Unix());
  PipedWrites content(*pipe, handle, "write " + path);
  content.Send(source, from);
  const std::uint32_t setId =
      !content.writeErr && !content.sourceErr && !wanted.Empty() ? pipe->Fsetstat(handle, wanted)
                                                                 : 0;
  const std::uint32_t closeId = pipe->Close(handle);
  content.Drain();
  util::Error err = content.writeErr ? content.writeErr : content.sourceErr;
  if (setId != 0) {
    if (util::Error e = answerError(pipe->Await(setId), "setstat " + path)) {
      if (attrs.Mode) out.ModeError = sftpError(e, path, false);
      if (!attrs.ModTime.IsZero()) out.TimeError = sftpError(e, path, false);
    }
  }
  util::Error closeErr = answerError(pipe->Await(closeId), "close " + path);
  if (!err) err = closeErr;
  // The whole file must be there: the held part and what was sent now.
  if (!err) {
    auto whole = pipe->Await(pipe->Stat(temp));
    err = answerError(whole, "stat " + temp, SftpPipe::kAttrs);
    if (!err && (whole->names.empty() || whole->names[0].size != total)) {
      err = util::Error::Format("%s: the resumed upload holds %d bytes, not %d", path,
                                whole->names.empty() ? 0 : whole->names[0].size, total);
    }
  }
  if (err) {
    if (LinkLost(err)) {
      out.Error = sftpError(err, path, false);
      return out;
    }
    (void)pipe->Await(pipe->Remove(temp));
    settled(temp);
    out.Error = err.As<SftpStatusError>() != nullptr ? classifyWriteError(err, temp, path) : err;
    return out;
  }
  PendingStore pending = sendRename(*pipe, temp, path, attrs);
  if (util::Error renamed = finishRename(pending)) {
    out = {};
    out.Error = renamed;
  }
  return out;
}

SFTPSyncConnection::PendingStore SFTPSyncConnection::sendRename(SftpPipe& pipe,
                                                                const std::string& tmp,
                                                                const std::string& path,
                                                                const StoreAttrs& attrs) {
  PendingStore pending;
  pending.tmp = tmp;
  pending.path = path;
  pending.attrs = attrs;
  pending.posixRename = pipe.HasExtension("posix-rename@openssh.com");
  pending.id = pending.posixRename ? pipe.PosixRename(tmp, path) : pipe.Rename(tmp, path);
  return pending;
}

void SFTPSyncConnection::FinishStores() {
  if (!pending_) return;
  PendingStore pending = std::move(*pending_);
  pending_.reset();
  util::Error err = finishRename(pending);
  if (pending.done) pending.done(err);
}

util::Error SFTPSyncConnection::finishRename(const PendingStore& p) {
  util::Error err = answerError(pipe_->Await(p.id), "rename " + p.tmp);
  if (!err) {
    settled(p.tmp);
    return {};
  }
  // Lost with the link: the temporary file stays unfinished for a new connection to remove.
  if (err.As<NetOpError>() != nullptr) return sftpError(err, p.path, false);
  settled(p.tmp);
  auto removeTmp = [&] {
    libssh2_sftp_unlink_ex(client, p.tmp.data(), static_cast<unsigned int>(p.tmp.size()));
  };
  // The ways of a plain upload: a version 3 rename does not replace, so move the old file aside
  // first; a server that renames nothing gets the content copied over the target.
  if (isRefusal(err)) {
    err = kErrRenameRefused;
  } else if (!p.posixRename) {
    err = replaceTarget(p.tmp, p.path);
  }
  if (err.Is(kErrRenameRefused)) {
    renameRefused = true;
    logger.Warnf("SFTP server refuses renames, writing files in place: %s", syncServer.Hostname);
    err = copyOnServer(p.tmp, p.path);
    removeTmp();
    if (!err) {
      StoreOutcome attrs;
      setAttrs(p.path, p.attrs, attrs);
      if (attrs.ModeError || attrs.TimeError) {
        logger.Warnf("Could not set the attributes of %s: %v", p.path,
                     attrs.ModeError ? attrs.ModeError : attrs.TimeError);
      }
    }
    return err;
  }
  if (err) {
    removeTmp();
    return sftpError(err, p.path, false);
  }
  return {};
}

void SFTPSyncConnection::Close() {
  FinishStores();
  managedSyncConnection::Close();
}

void SFTPSyncConnection::settled(const std::string& tmp) {
  std::erase_if(unfinished_, [&](const UnfinishedStore& u) { return u.Temp == tmp; });
}

std::vector<UnfinishedStore> SFTPSyncConnection::TakeUnfinishedStores() {
  return std::exchange(unfinished_, {});
}

util::Error SFTPSyncConnection::Retrieve(const std::string& path, WriteStream& sink) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  if (client == nullptr) return NewNetOpError(0, "sftp: not connected");
  LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open_ex(
      client, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_FXF_READ, 0,
      LIBSSH2_SFTP_OPENFILE);
  if (h == nullptr) return lastError("open " + path);
  std::string buf(kReadChunk, '\0');
  util::Error err;
  for (;;) {
    const ssize_t n = libssh2_sftp_read(h, buf.data(), buf.size());
    if (n < 0) {
      err = lastError("read " + path);
      break;
    }
    if (n == 0) break;
    if ((err = sink.Write(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  libssh2_sftp_close_handle(h);
  return err;
}

// A remote file open for reading. It keeps its connection alive and does nothing once the
// connection was disconnected underneath it.
class SftpReadCloser : public ReadCloser {
 public:
  SftpReadCloser(std::shared_ptr<SyncConnection> owner, SFTPSyncConnection* conn,
                 LIBSSH2_SFTP_HANDLE* handle, LIBSSH2_SFTP* client)
      : owner_(std::move(owner)), conn_(conn), handle_(handle), client_(client) {}
  ~SftpReadCloser() override { (void)Close(); }

  util::Result<std::size_t> Read(char* buf, std::size_t size) override {
    if (handle_ == nullptr || !alive()) return NewNetOpError(0, "sftp: file closed");
    const ssize_t n = libssh2_sftp_read(handle_, buf, size);
    if (n < 0) return conn_->lastError("read");
    return static_cast<std::size_t>(n);
  }
  util::Error Close() override {
    if (handle_ == nullptr) return {};
    LIBSSH2_SFTP_HANDLE* h = handle_;
    handle_ = nullptr;
    if (!alive()) return {};
    if (libssh2_sftp_close_handle(h) != 0) return conn_->lastError("close");
    return {};
  }

 private:
  bool alive() const { return conn_->client == client_; }
  std::shared_ptr<SyncConnection> owner_;
  SFTPSyncConnection* conn_;
  LIBSSH2_SFTP_HANDLE* handle_;
  LIBSSH2_SFTP* client_;
};

util::Result<std::unique_ptr<ReadCloser>> SFTPSyncConnection::OpenRead(const std::string& path) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  if (client == nullptr) return sftpError(NewNetOpError(0, "sftp: not connected"), path, false);
  LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open_ex(
      client, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_FXF_READ, 0,
      LIBSSH2_SFTP_OPENFILE);
  if (h == nullptr) return sftpError(lastError("open " + path), path, false);
  return std::unique_ptr<ReadCloser>(
      std::make_unique<SftpReadCloser>(shared_from_this(), this, h, client));
}

util::Error SFTPSyncConnection::Chtime(const std::string& path, const util::Time& time) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  if (client == nullptr) return sftpError(NewNetOpError(0, "sftp: not connected"), path, false);
  if (time.IsZero()) return {};
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  attrs.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
  attrs.atime = attrs.mtime = static_cast<unsigned long>(time.Unix());
  if (libssh2_sftp_stat_ex(client, path.data(), static_cast<unsigned int>(path.size()),
                           LIBSSH2_SFTP_SETSTAT, &attrs) != 0) {
    return sftpError(lastError("chtimes " + path), path, false);
  }
  return {};
}

util::Error SFTPSyncConnection::Chmod(const std::string& path, FileMode mode) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  if (client == nullptr) return sftpError(NewNetOpError(0, "sftp: not connected"), path, false);
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  attrs.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  attrs.permissions = mode.Perm();
  if (libssh2_sftp_stat_ex(client, path.data(), static_cast<unsigned int>(path.size()),
                           LIBSSH2_SFTP_SETSTAT, &attrs) != 0) {
    return sftpError(lastError("chmod " + path), path, false);
  }
  return {};
}

}  // namespace quorvane::connections
