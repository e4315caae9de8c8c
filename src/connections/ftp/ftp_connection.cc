/*
 * Reaches one FTP server over two kinds of connection. An ftp::Control, kept in control_ between
 * uses, carries raw commands, listings and batched uploads; libcurl handles from a small pool
 * carry downloads, resumed uploads and what the control connection cannot take. Where a rename may
 * replace a file, uploads go to a temporary name in the target's folder and are then renamed.
 * StoreWith can return before the closing replies are read, so file operations that go to the
 * server start with FinishStores. What the server supports is learnt on the way and cached under
 * muFeatures.
 */
#include "connections/ftp/ftp_connection.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "connections/errors.h"
#include "connections/ftp/ftp_control.h"
#include "connections/ftp/ftp_listing.h"
#include "connections/listing_time.h"
#include "util/strings.h"

namespace quorvane::connections {

namespace {

// Limits the connection set-up of the libcurl handles and is the base that ReplyTimeout gets for
// waiting on replies.
constexpr long kTimeoutSeconds = 10;
constexpr std::size_t kMaxIdleHandles = 10;
constexpr long kTransferBuffer = 512 * 1024;

// curl_global_init is not thread-safe; run it once before the first handle.
void curlGlobalInit() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait until it is done.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool hasLineBreak(std::string_view s) {
  // The length 3 is needed: without it the view would end before the NUL and never look for it. An
  // FTP command ends at its line break, so a break inside a name would start a second command.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// "a/b/" gives "b", "///" gives "/" and an empty path gives ".".
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Does no cleaning, it just avoids a doubled slash: "/" and "a" give "/a". An empty folder leaves
// the name relative, so it is looked up in the login folder.
std::string joinSlash(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

FileInfo rootInfo() {
  FileInfo info;
  info.Name = "/";
  info.Mode = FileMode(FileMode::kDir);
  info.IsDir = true;
  return info;
}

util::Error commandFailed(int code, const std::string& text) {
  return util::Error::WithDetail(util::Sprintf("FTP command failed with status %d: %s", code, text),
                                 std::make_shared<FtpReplyError>(code, text));
}

}  // namespace

// Replies 430 and 530 count as a failed login and everything else as a failed connection, even a
// 550 about one file. The reply stays reachable through Source, which is how Lstat later tells a
// missing file apart.
util::Error ftpError(const util::Error& error, const std::string& path) {
  if (!error) return {};
  ConnectionError ce;
  const FtpReplyError* reply = error.As<FtpReplyError>();
  ce.Cause = reply != nullptr && (reply->Code == 430 || reply->Code == 530)
                 ? SyncErrorCause::CauseAuthenticationFailed
                 : SyncErrorCause::CauseConnectionFailed;
  ce.Path = path;
  ce.IsDir = false;
  ce.Source = error;
  return ce.ToError();
}

namespace ftp {

// One command and the server's answer to it (every line, the last code).
struct Exchange {
  std::string command;
  int code = 0;
  std::vector<std::string> lines;

  // The reply without its codes: the first line's text, inner lines as they are, and the last
  // line's text for a multi-line reply.
  std::string Text() const {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string_view l = lines[i];
      const bool coded = l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
                         std::isdigit(static_cast<unsigned char>(l[1])) &&
                         std::isdigit(static_cast<unsigned char>(l[2])) &&
                         (l.size() == 3 || l[3] == ' ' || l[3] == '-');
      // Strips the code and its separator: the lines "211-Features:", " MDTM", "211 End" give
      // "Features:", " MDTM" and "End". An inner line that happens to start like a code is kept
      // whole. The min covers a line that is just the three digits.
      if (coded && (i == 0 || i + 1 == lines.size())) l.remove_prefix(std::min<std::size_t>(4, l.size()));
      if (i > 0) text += "\n";
      text += l;
    }
    return text;
  }
};

// One control connection: a curl easy handle that keeps its connection between transfers.
class Handle {
 public:
  // Creating any of the three curl objects may fail and leave a null pointer: prepare reports a
  // missing easy or URL handle, perform does without a missing multi handle.
  explicit Handle(FTPSyncConnection& owner) : owner_(owner) {
    curlGlobalInit();
    curl_ = curl_easy_init();
    multi_ = curl_multi_init();
    url_ = curl_url();
  }
  ~Handle() {
    // The connection lives in the multi handle's cache; its cleanup sends QUIT.
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    if (url_ != nullptr) curl_url_cleanup(url_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURL* curl() const { return curl_; }
  // The data of the transfer as it came off the wire, up to `limit` bytes (more sets
  // `overflowed`). libcurl turns every CR of an ASCII transfer (a listing) into a line break
  // before the write callback sees it; a name holding one would be cut in two.
  void ReceiveRaw(std::string* into, std::size_t limit) {
    // Call this after prepare, which clears the pointer. The string must outlive the transfer,
    // because onDebug appends to it directly.
    received_ = into;
    receiveLimit_ = limit;
    overflowed_ = false;
  }
  bool Overflowed() const { return overflowed_; }

  // Resets the options of the last transfer (the connection stays) and points the handle at
  // `path`: a folder when `folder`, else a file.
  util::Error prepare(const std::string& path, bool folder) {
    if (curl_ == nullptr || url_ == nullptr) return util::Error::New("cannot create FTP client");
    curl_easy_reset(curl_);
    // The exchanges belong to one transfer: find, lastReplyLower and failure must not see the
    // replies of the handle's previous use.
    exchanges_.clear();
    errbuf_[0] = '\0';
    received_ = nullptr;
    const model::SyncServer& s = owner_.syncServer;
    const int port = s.Port >= 1 && s.Port <= 65535 ? s.Port : 21;
    // The URL path is the server path after its first "/": "//a" is the absolute /a, "/a" the
    // folder a below the login folder.
    std::string urlPath = "/" + path;
    // The final slash makes libcurl take the path for a folder. An empty path gives "/", the login
    // folder, which is what sendRawCommand and renameFile ask for when they just need a
    // connection.
    if (folder && !urlPath.ends_with('/')) urlPath += '/';
    if (curl_url_set(url_, CURLUPART_SCHEME, "ftp", 0) != CURLUE_OK ||
        curl_url_set(url_, CURLUPART_HOST, s.Hostname.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url_, CURLUPART_PORT, std::to_string(port).c_str(), 0) != CURLUE_OK) {
      return util::Error::Format("invalid FTP server address: %s", s.Hostname);
    }
    // The path holds raw names and no URL syntax, so characters such as a space or # have to be
    // encoded here.
    if (curl_url_set(url_, CURLUPART_PATH, urlPath.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
      return util::Error::Format("invalid FTP path: %s", path);
    }
    curl_easy_setopt(curl_, CURLOPT_CURLU, url_);
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(curl_, CURLOPT_USERNAME, s.User.c_str());
    curl_easy_setopt(curl_, CURLOPT_PASSWORD, s.Password.c_str());
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    // A server that answers nothing, or a transfer that moves nothing, for this long has stalled.
    const long replyTimeout = static_cast<long>(
        ReplyTimeout(s, std::chrono::seconds(kTimeoutSeconds)).count());
    curl_easy_setopt(curl_, CURLOPT_SERVER_RESPONSE_TIMEOUT, replyTimeout);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, replyTimeout);
    curl_easy_setopt(curl_, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    // libcurl then sends full paths and no CWD. The working folder stays the login folder on a
    // reused connection, and relative paths in raw commands keep their meaning; absolute() relies
    // on this too.
    curl_easy_setopt(curl_, CURLOPT_FTP_FILEMETHOD, CURLFTPMETHOD_NOCWD);
    curl_easy_setopt(curl_, CURLOPT_FTP_USE_EPSV, 1L);
    // Data connections go to the address of the control connection, not to the one in the PASV
    // answer, which behind address translation is often a private one.
    curl_easy_setopt(curl_, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    // Keeps libcurl from using signals for its timeouts, which does not go together with several
    // threads; OpenRead runs transfers on a thread of its own.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kTransferBuffer);
    curl_easy_setopt(curl_, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBuffer);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Handle::onHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
    // Not just for logging: libcurl calls the debug function only in verbose mode, and onDebug is
    // what records the commands sent and the raw listing data. Without it find() would find
    // nothing and ReceiveRaw would stay empty.
    curl_easy_setopt(curl_, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl_, CURLOPT_DEBUGFUNCTION, &Handle::onDebug);
    curl_easy_setopt(curl_, CURLOPT_DEBUGDATA, this);
    return {};
  }

  // Runs the transfer. curl (7.88) can leave a new data connection out of its own wait and
  // then sleep a whole second before connecting it; waking every few milliseconds bounds that.
  CURLcode perform() {
    // Without a multi handle the transfer still runs, but without the short waits of the loop
    // below.
    if (multi_ == nullptr) return curl_easy_perform(curl_);
    if (curl_multi_add_handle(multi_, curl_) != CURLM_OK) return CURLE_FAILED_INIT;
    int running = 1;
    CURLMcode mc = CURLM_OK;
    while (running != 0 && mc == CURLM_OK) {
      mc = curl_multi_perform(multi_, &running);
      if (running != 0 && mc == CURLM_OK) mc = curl_multi_poll(multi_, nullptr, 0, 10, nullptr);
    }
    CURLcode rc = mc == CURLM_OK ? CURLE_OK : CURLE_FAILED_INIT;
    int queued = 0;
    // The result of the transfer itself comes only as a message in this queue; mc just says
    // whether the multi handle worked.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl_) rc = msg->data.result;
    }
    // The easy handle must be taken out before it can be added again by the next perform. Its
    // connection stays in the cache of the multi handle.
    curl_multi_remove_handle(multi_, curl_);
    return rc;
  }

  // The last exchange of `command`, or nullptr when it was never sent.
  const Exchange* find(const std::string& command) const {
    for (auto it = exchanges_.rbegin(); it != exchanges_.rend(); ++it) {
      // Commands are recorded without their line ending. The "*" that sendRawCommand puts in front
      // is a mark for libcurl and is not sent, so the plain command matches here. The search runs
      // backwards to get the newest answer when a command was sent twice.
      if (it->command == command) return &*it;
    }
    return nullptr;
  }

  // The final answer to the last command, lower case (all its lines).
  std::string lastReplyLower() const {
    if (exchanges_.empty()) return {};
    return util::ToLower(exchanges_.back().Text());
  }

  // The error of a failed perform: the server's refusal when the last command got one, else
  // curl's own explanation.
  util::Error failure(CURLcode rc) const {
    // The server's own refusal says more than curl's error code, and its code is what ftpError
    // needs to recognise a failed login.
    if (!exchanges_.empty() && exchanges_.back().code >= 400) {
      const Exchange& last = exchanges_.back();
      const std::string text = last.Text();
      return util::Error::WithDetail(util::Sprintf("%d %s", last.code, text),
                                     std::make_shared<FtpReplyError>(last.code, text));
    }
    std::string text = curl_easy_strerror(rc);
    if (errbuf_[0] != '\0') text += std::string(": ") + errbuf_;
    // Code 0 stands for "no reply". This error becomes the source of the one returned below, so
    // the outer error tells the link kind and the inner one is still an FtpReplyError.
    util::Error reply = util::Error::WithDetail(text, std::make_shared<FtpReplyError>(0, text));
    // How the link failed, told apart as for the other kinds of server.
    LinkError::Kind kind = LinkError::Kind::kOther;
    long osErrno = 0;
    curl_easy_getinfo(curl_, CURLINFO_OS_ERRNO, &osErrno);
    if (rc == CURLE_COULDNT_CONNECT && osErrno == ECONNREFUSED) {
      kind = LinkError::Kind::kRefused;
    } else if (!exchanges_.empty() &&
               (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_RECV_ERROR ||
                rc == CURLE_SEND_ERROR || rc == CURLE_GOT_NOTHING || rc == CURLE_PARTIAL_FILE ||
                rc == CURLE_FTP_WEIRD_SERVER_REPLY)) {
      // The server had greeted: an established link broke or went silent.
      kind = LinkError::Kind::kLost;
    }
    return util::Error::WithDetail(text, std::make_shared<LinkError>(kind), reply);
  }

 private:
  // "211-Features" is not final, "211 End" is. An exchange therefore keeps code 0 until its
  // closing line has arrived.
  static bool isFinal(std::string_view line) {
    return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) &&
           std::isdigit(static_cast<unsigned char>(line[2])) && line[3] == ' ';
  }

  static std::string_view chomp(const char* data, std::size_t size) {
    std::string_view s(data, size);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  }

  // Every reply line of the server, in order.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* h = static_cast<Handle*>(self);
    const std::string_view line = chomp(data, size * n);
    if (h->exchanges_.empty()) h->exchanges_.emplace_back();  // the greeting
    // Reply lines belong to the command sent last; onDebug opens its exchange when the command
    // goes out, before the answer can arrive.
    Exchange& e = h->exchanges_.back();
    // A server that never ends a line must not grow memory without bound.
    if (e.lines.size() < 10000) e.lines.emplace_back(line.substr(0, 4096));
    // Taken even when the line itself was dropped by the limit above. A later final line replaces
    // an earlier one: after 150 and then 226 the exchange ends with 226.
    if (isFinal(line)) e.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // libcurl takes any other count for an error and ends the transfer.
    return size * n;
  }

  static int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* self) {
    auto* h = static_cast<Handle*>(self);
    std::string_view text = chomp(data, size);
    char mark;
    switch (type) {
      case CURLINFO_HEADER_OUT: {
        mark = '>';
        std::string command(text);
        // The password never leaves this callback.
        if (util::StartsWith(command, "PASS ") || command == "PASS") command = "PASS ******";
        h->exchanges_.push_back(Exchange{command, 0, {}});
        // The log line is made from the stored command, so it shows the masked password too. The
        // view stays valid because nothing is added to the exchanges before it is written.
        text = h->exchanges_.back().command;
        break;
      }
      case CURLINFO_HEADER_IN: mark = '<'; break;
      case CURLINFO_TEXT: mark = '*'; break;
      case CURLINFO_DATA_IN:
        if (h->received_ != nullptr) {
          // A block that would pass the limit is dropped whole. The flag makes the write callback
          // of fetchListing return 0, which stops the transfer.
          if (h->received_->size() + size > h->receiveLimit_) {
            h->overflowed_ = true;
          } else {
            h->received_->append(data, size);
          }
        }
        return 0;
      default: return 0;
    }
    if (h->owner_.wantsLog()) {
      std::string line(FTPSyncConnection::kLogPrefix);
      line += mark;
      line += ' ';
      line += text;
      line += '\n';
      h->owner_.Write(line);
    }
    return 0;
  }

  FTPSyncConnection& owner_;
  CURL* curl_ = nullptr;
  CURLM* multi_ = nullptr;
  CURLU* url_ = nullptr;
  // The commands of the current transfer in order. On a new connection the first entry is the
  // greeting, which has an empty command.
  std::vector<Exchange> exchanges_;
  // libcurl writes here during the transfer, so the buffer has to live as long as the handle;
  // failure() reads it afterwards.
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string* received_ = nullptr;
  std::size_t receiveLimit_ = 0;
  bool overflowed_ = false;
};

}  // namespace ftp

FTPSyncConnection::FTPSyncConnection(ConnectionContext context)
    : managedSyncConnection(std::move(context)) {
  // A port outside 1 to 65535, such as 0 or 70000, becomes 21. Handle::prepare and openControl
  // apply the same rule, so `address` names the port in use.
  const int port = syncServer.Port >= 1 && syncServer.Port <= 65535 ? syncServer.Port : 21;
  address = util::Sprintf("%s:%d", syncServer.Hostname, port);
}

FTPSyncConnection::~FTPSyncConnection() {
  std::vector<std::unique_ptr<ftp::Handle>> handles;
  {
    std::lock_guard lock(muHandles);
    // The handles refer back to this object and may log through it while they close, so they have
    // to end here, before the members they use. Being declared outside the block, they close after
    // the lock is gone.
    handles.swap(idleHandles);
  }
}

bool FTPSyncConnection::wantsLog() const {
  if (logger.Enabled(log::kDebug)) return true;
  std::lock_guard lock(muDiagnostics);
  return diagnosticsEnabled;
}

std::size_t FTPSyncConnection::Write(std::string_view bytes) {
  if (bytes.empty()) return 0;
  std::string_view text = bytes;
  {
    std::lock_guard lock(muDiagnostics);
    if (diagnosticsEnabled) {
      // The diagnostics keep the text without the log prefix but with its line break; the logger
      // gets it the other way round.
      std::string_view kept = text;
      if (kept.starts_with(kLogPrefix)) kept.remove_prefix(kLogPrefix.size());
      diagsBuffer.append(kept);
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  logger.Debugf("   FTP log: %s", std::string(text));
  // Reports the full length, prefix and line break included, because a writer that reports less
  // looks like a short write.
  return bytes.size();
}

void FTPSyncConnection::EnableDiagnostics() {
  std::lock_guard lock(muDiagnostics);
  diagnosticsEnabled = true;
}

std::string FTPSyncConnection::Diagnostics() const {
  std::lock_guard lock(muDiagnostics);
  return diagsBuffer;
}

util::Error FTPSyncConnection::Connect() {
  {
    std::lock_guard lock(muHandles);
    // A second Connect succeeds without a new login.
    if (connected) return {};
  }
  // The login goes over the control connection that then carries the listings, commands and
  // uploads; libcurl's connections open only for downloads and the rest.
  util::Result<std::unique_ptr<ftp::Control>> control =
      hasLineBreak(syncServer.User) || hasLineBreak(syncServer.Password)
          ? util::Error::New("user name or password holds a line break")
          : openControl();
  // The path is empty because a failed login belongs to no file. On each of these failures the new
  // control connection ends with the local variable and `connected` stays false.
  auto failed = [&](const util::Error& err) {
    logger.Errorf("FTP connection failed: %v", err);
    return ftpError(err, "");
  };
  if (!control.ok()) return failed(control.error());
  const util::Error sent = (*control)->Send({"PWD"});
  auto reply = sent ? util::Result<ftp::ControlReply>(sent) : (*control)->ReadFinal();
  if (!reply.ok()) return failed(reply.error());
  // A refused or unreadable PWD does not fail the login: loginFolder_ is then not set here, and
  // absolute() asks again when it needs the folder.
  const std::string pwd = reply->code == 257 ? ftp::parseQuotedPath(reply->text) : "";
  logger.Debugf("FTP pwd: %s", pwd);
  if (!pwd.empty()) {
    std::unique_lock lock(muFeatures);
    loginFolder_ = pwd;
  }
  // muHandles is still held when muControl is taken, so no thread sees `connected` before the
  // control connection is in place. Code that needs both locks has to take them in this order.
  std::lock_guard lock(muHandles);
  connected = true;
  std::lock_guard controlLock(muControl);
  control_ = std::move(control).value();
  return {};
}

void FTPSyncConnection::Disconnect() {
  // Must come first: the pending store still has replies to read, and giveBackControl keeps a
  // connection only while `connected` is true.
  FinishStores();
  std::vector<std::unique_ptr<ftp::Handle>> handles;
  {
    std::lock_guard lock(muHandles);
    if (!connected) return;
    // Handles out on loan are not waited for. release() sees the flag and destroys them instead of
    // putting them back.
    connected = false;
    handles.swap(idleHandles);
  }
  // Each handle ends its control connection with QUIT; curl reports no error for that.
  handles.clear();
  std::unique_ptr<ftp::Control> control;
  {
    std::lock_guard lock(muControl);
    control.swap(control_);
  }
  logger.Infof("FTP connection closed");
}

// Gives the caller a handle of its own until release(), the one put back last if there is one. A
// new handle opens its connection with its first perform, so a server that is down shows up there
// and not here.
util::Result<std::unique_ptr<ftp::Handle>> FTPSyncConnection::acquire() {
  std::lock_guard lock(muHandles);
  if (!connected) return util::Error::New("client closed");
  if (!idleHandles.empty()) {
    auto h = std::move(idleHandles.back());
    idleHandles.pop_back();
    return h;
  }
  return std::make_unique<ftp::Handle>(*this);
}

util::Result<std::unique_ptr<ftp::Handle>> FTPSyncConnection::acquirePrepared(
    const std::string& path, bool folder) {
  auto acquired = acquire();
  if (!acquired.ok()) return acquired.error();
  std::unique_ptr<ftp::Handle> handle = std::move(acquired).value();
  if (util::Error err = handle->prepare(path, folder)) {
    // A handle that could not be pointed at the path is still good for others, so it goes back to
    // the pool.
    release(std::move(handle));
    return err;
  }
  return handle;
}

void FTPSyncConnection::release(std::unique_ptr<ftp::Handle> handle) {
  std::unique_lock lock(muHandles);
  if (connected && idleHandles.size() < kMaxIdleHandles) {
    idleHandles.push_back(std::move(handle));
    return;
  }
  // The lock goes first: destroying the handle ends its connection, and other threads should not
  // wait for that.
  lock.unlock();
  handle.reset();
}

util::Result<FTPSyncConnection::Reply> FTPSyncConnection::sendRawCommand(const std::string& command,
                                                                       Reply* replyOut) {
  // One call must stay one command; a break would also put the replies out of step with the
  // commands.
  if (hasLineBreak(command)) {
    return util::Error::Format("FTP command holds a line break: %s", util::Quote(command));
  }
  if (std::unique_ptr<ftp::Control> control = takeControl()) {
    // A data port asked for ahead of an upload is answered first.
    util::Error sent = control->SkipPassive();
    // Runs the steps until one fails: an error from SkipPassive or Send becomes the result and no
    // reply is waited for.
    if (!sent) sent = control->Send({command});
    util::Result<ftp::ControlReply> answered =
        sent ? util::Result<ftp::ControlReply>(sent) : control->ReadFinal();
    // Given back before the result is judged, so each return below leaves the connection
    // available. A broken one is dropped there.
    giveBackControl(std::move(control));
    if (!answered.ok()) return answered.error();
    Reply reply{answered->code, answered->text};
    // Filled for a refusal as well, since the returned error does not hand out the code directly.
    // Without an answer it is left untouched, so a caller that starts with an empty Reply sees
    // code 0.
    if (replyOut != nullptr) *replyOut = reply;
    // Codes from 300 up count as refused, also the 350 that asks for a second command. RNFR
    // therefore cannot go through this method; renames use renameFile or a batch.
    if (reply.code >= 100 && reply.code <= 299) return reply;
    util::Error err = commandFailed(reply.code, reply.text);
    logger.Debugf("Command failed '%s': %s - %v", command, reply.text, err);
    return err;
  }
  // From here on the libcurl way, for when no control connection can be had. The empty path with
  // NOBODY below means log in, run the quoted command and transfer nothing.
  auto acquired = acquirePrepared("", true);
  if (!acquired.ok()) return acquired.error();
  std::unique_ptr<ftp::Handle> handle = std::move(acquired).value();
  // "*": curl goes on after a refusal, so the control connection stays open for the next
  // command; the reply decides.
  struct curl_slist* quote = curl_slist_append(nullptr, ("*" + command).c_str());
  curl_easy_setopt(handle->curl(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(handle->curl(), CURLOPT_QUOTE, quote);
  const CURLcode rc = handle->perform();
  // libcurl does not copy the list, so it may be freed only after perform.
  curl_slist_free_all(quote);
  const ftp::Exchange* e = handle->find(command);
  if (e == nullptr || e->code == 0) {
    // The command never got an answer: the control connection failed.
    util::Error err = handle->failure(rc == CURLE_OK ? CURLE_WEIRD_SERVER_REPLY : rc);
    release(std::move(handle));
    return err;
  }
  // Copied out before the release, because the exchange belongs to the handle and its next user
  // clears it.
  Reply reply{e->code, e->Text()};
  release(std::move(handle));
  if (replyOut != nullptr) *replyOut = reply;
  if (reply.code >= 100 && reply.code <= 299) return reply;
  util::Error err = commandFailed(reply.code, reply.text);
  logger.Warnf("Command failed '%s': %s - %v", command, reply.text, err);
  return err;
}

std::map<std::string, std::string> FTPSyncConnection::getFeatures() {
  {
    std::shared_lock lock(muFeatures);
    if (features) return *features;
  }
  auto reply = sendRawCommand("FEAT");
  // A failure is not cached, so the next call asks again. Callers just see a server without
  // features and take their fallback.
  if (!reply.ok()) return {};
  auto parsed = ftp::parseFeatures(reply->text);
  // The lock is not held while the command runs, so two threads may both ask; the later answer
  // stays.
  std::unique_lock lock(muFeatures);
  features = parsed;
  return parsed;
}

bool FTPSyncConnection::supportsSiteUtime() {
  {
    std::shared_lock lock(muFeatures);
    if (siteUtimeSupported != FeatureSupport::kUnprobed) {
      return siteUtimeSupported == FeatureSupport::kSupported;
    }
  }
  Reply reply;
  // Sent without arguments on purpose: a server that knows the command answers 501, a complaint
  // about its parameters, and no file is touched. An accepted bare command does not count as
  // support.
  auto sent = sendRawCommand("SITE UTIME", &reply);
  const bool supported =
      !sent.ok() && (reply.code == 501 || sent.error().Message().find("understood") != std::string::npos);
  std::unique_lock lock(muFeatures);
  siteUtimeSupported = supported ? FeatureSupport::kSupported : FeatureSupport::kUnsupported;
  return supported;
}

bool FTPSyncConnection::supportsSiteChmod() {
  std::shared_lock lock(muFeatures);
  // Nothing is probed here: the answer turns true once a SITE CHMOD has succeeded, in Chmod or in
  // finishStore.
  return siteChmodSupported == FeatureSupport::kSupported;
}

FTPSyncConnection::ListingFormat FTPSyncConnection::dirListing() const {
  std::shared_lock lock(muFeatures);
  return dirListing_;
}

// Why a listing that came to its end is not whole: it outgrew kMaxListing, or the server's
// closing reply (lower case) says it cut it. Servers that cap listings say so only there; a cut
// listing taken for the whole folder would make the missing entries look deleted.
util::Error FTPSyncConnection::listingProblem(const std::string& path, bool overflowed,
                                              const std::string& closingLower) {
  if (overflowed) {
    return util::Error::Format("listing of %s is larger than %zu bytes", path, kMaxListing);
  }
  if (closingLower.find("truncated") != std::string::npos) {
    return util::Error::Format("listing of %s cut short by the server: %s", path, closingLower);
  }
  return {};
}

util::Result<std::string> FTPSyncConnection::fetchListing(const std::string& path,
                                                          const char* command) {
  if (std::unique_ptr<ftp::Control> control = takeControl()) {
    std::string data;
    bool overflowed = false;
    auto reply = control->List(path.empty() ? command : std::string(command) + " " + path, &data,
                               kMaxListing, &overflowed);
    giveBackControl(std::move(control));
    util::Error err;
    // The overflow is looked at first: the transfer was given up because of it, so whatever the
    // reply says is just a result of that.
    if (!overflowed && !reply.ok()) {
      err = reply.error();
    } else if (!overflowed && reply->code >= 300) {
      err = ftp::ReplyRefusal(*reply);
    } else {
      err = listingProblem(path, overflowed, reply.ok() ? util::ToLower(reply->text) : "");
    }
    if (err) return err;
    return data;
  }
  auto acquired = acquirePrepared(path, true);
  if (!acquired.ok()) return acquired.error();
  std::unique_ptr<ftp::Handle> handle = std::move(acquired).value();
  std::string data;
  // Replaces the LIST that libcurl would send for a folder, which is how MLSD is asked for.
  curl_easy_setopt(handle->curl(), CURLOPT_CUSTOMREQUEST, command);
  // The data is taken as received (ReceiveRaw); what the write callback gets is dropped.
  handle->ReceiveRaw(&data, kMaxListing);
  curl_easy_setopt(handle->curl(), CURLOPT_WRITEDATA, handle.get());
  curl_easy_setopt(handle->curl(), CURLOPT_WRITEFUNCTION,
                   +[](char*, std::size_t size, std::size_t n, void* h) -> std::size_t {
                     // Ends the transfer once the listing outgrew its limit.
                     return static_cast<ftp::Handle*>(h)->Overflowed() ? 0 : size * n;
                   });
  const CURLcode rc = handle->perform();
  util::Error err = rc == CURLE_OK ? util::Error() : handle->failure(rc);
  // Stopping at the limit makes perform fail with a write error; the clearer message about the
  // size takes its place. A transfer that succeeded is still checked for a closing reply that
  // admits a cut. Both need the handle, so they come before the release.
  if (handle->Overflowed() || !err) {
    err = listingProblem(path, handle->Overflowed(), handle->lastReplyLower());
  }
  release(std::move(handle));
  if (err) return err;
  return data;
}

// Reads a folder in up to three steps: fetch it as MLSD or LIST, parse it as a standard listing,
// and fall back to the Windows format when that fails. Entries with unusable names are dropped,
// while entries whose information could not be read stay in with their error, so that stat and
// ReadDir can report them.
util::Result<std::vector<ftp::ListedEntry>> FTPSyncConnection::listDir(const std::string& path) {
  // FEAT announces MLSD through the MLST line (RFC 3659); there is no line of its own for it.
  const bool mlsd = getFeatures().count("MLST") != 0;
  auto data = fetchListing(path, mlsd ? "MLSD" : "LIST");
  if (!data.ok()) return data.error();
  auto parsed = ftp::ParseStandardListing(*data, util::Time::Now());
  std::vector<ftp::ListedEntry> entries;
  if (parsed.ok()) {
    entries = std::move(parsed).value();
    // A Unix listing shows only the date for files older than about half a year; MLSD facts
    // are exact.
    if (!mlsd) {
      for (ftp::ListedEntry& e : entries) {
        FileInfo& info = e.info;
        // Just plain files are refined, and the name is checked first because it becomes part of a
        // path here, before the filter at the end of the method.
        if (!e.error && !info.IsDir && !info.Mode.Type().Bits() && ftp::isUsableName(info.Name)) {
          info.ModTime = RefineDateOnlyTime(*this, joinSlash(path, info.Name), info.ModTime);
        }
      }
    }
  } else {
    const ListingFormat format = dirListing();
    // The standard parser goes first even on a known Windows server. The Windows format is tried
    // when it was seen before, or when nothing is settled yet and the error looks like that
    // format.
    const bool windows =
        format == ListingFormat::kWindows ||
        (format == ListingFormat::kUndetermined && ftp::isWindDirFormatError(parsed.error().Message()));
    if (!windows) {
      if (format == ListingFormat::kUndetermined) {
        std::unique_lock lock(muFeatures);
        // Settles the format: once an unreadable listing did not look like Windows, later ones are
        // not tried that way either.
        dirListing_ = ListingFormat::kStandard;
      }
      return parsed.error();
    }
    if (format != ListingFormat::kWindows) {
      logger.Infof("ReaDir using Windows directory listing format");
      std::unique_lock lock(muFeatures);
      dirListing_ = ListingFormat::kWindows;
    }
    // The LIST answer just read is the Windows listing; an MLSD answer is not.
    if (mlsd) {
      data = fetchListing(path, "LIST");
      if (!data.ok()) return data.error();
    }
    auto windows_entries = readDirWindowsFormat(path, *data);
    if (!windows_entries.ok()) return windows_entries.error();
    entries = std::move(windows_entries).value();
  }
  std::vector<ftp::ListedEntry> usable;
  usable.reserve(entries.size());
  for (ftp::ListedEntry& e : entries) {
    e.info.Name = ftp::stripLinkTarget(e.info.Name);
    // Whatever else its line holds, a name that is no name never becomes a path.
    if (!ftp::isUsableName(e.info.Name)) {
      if (e.info.Name != "." && e.info.Name != "..") {
        logger.Debugf("Skipping listing entry of %s with an unusable name: %s", path,
                      util::Quote(e.info.Name));
      }
      continue;
    }
    if (e.error) {
      logger.Infof("Entry %s of %s: %v", util::Quote(e.info.Name.substr(0, 200)), path, e.error);
    }
    usable.push_back(std::move(e));
  }
  return usable;
}

util::Result<std::vector<FileInfo>> FTPSyncConnection::readDir(const std::string& path) {
  auto listed = listDir(path);
  if (!listed.ok()) return listed.error();
  std::vector<FileInfo> readable;
  readable.reserve(listed->size());
  for (ftp::ListedEntry& e : *listed) {
    // Drops entries that carry an error, so users of this method see readable ones only; listDir
    // keeps them all.
    if (!e.error) readable.push_back(std::move(e.info));
  }
  return readable;
}

util::Result<std::vector<ftp::ListedEntry>> FTPSyncConnection::readDirWindowsFormat(
    const std::string& path, const std::string& data) {
  std::string badLine;
  auto parsed = ftp::parseDirListWindowsLines(data, &badLine);
  if (!parsed.ok()) {
    logger.Errorf("ParseDirListWindowsLine '%s' : %v", badLine, parsed.error());
    return parsed.error();
  }
  std::vector<ftp::ListedEntry> entries = std::move(parsed).value();
  // Costs one command and reply per usable entry, so a folder of 500 entries means 500 round
  // trips. An entry whose MDTM is refused or unreadable keeps the time from the listing.
  if (getFeatures().count("MDTM") != 0) {
    for (ftp::ListedEntry& e : entries) {
      if (e.error || !ftp::isUsableName(e.info.Name)) continue;
      auto reply = sendRawCommand("MDTM " + joinSlash(path, e.info.Name));
      if (!reply.ok()) continue;
      auto t = ftp::parseFtpTime(util::Trim(reply->text));
      if (t.ok()) e.info.ModTime = *t;
    }
  }
  return entries;
}

util::Result<std::vector<DirEntry>> FTPSyncConnection::ReadDir(const std::string& path) {
  // Otherwise the listing could still show the temporary name of a store whose rename has not been
  // confirmed.
  FinishStores();
  if (util::Error err = confine(path)) return err;
  auto listed = listDir(path);
  if (!listed.ok()) return listed.error();
  std::vector<DirEntry> entries;
  entries.reserve(listed->size());
  for (ftp::ListedEntry& e : *listed) {
    // Copied first, because the info is moved into the new entry below.
    const FileMode mode = e.info.Mode;
    if (e.error) {
      entries.emplace_back(std::move(e.info.Name), e.info.IsDir, mode, std::move(e.error));
    } else {
      entries.emplace_back(std::move(e.info), mode);
    }
  }
  return entries;
}

util::Result<FileInfo> FTPSyncConnection::mlst(const std::string& path) {
  auto reply = sendRawCommand("MLST " + path);
  if (!reply.ok()) return reply.error();
  for (const std::string& line : util::Split(reply->text, "\n")) {
    // The line with the facts starts with a space, between the opening and closing lines of the
    // reply, which do not.
    if (line.empty() || line[0] != ' ') continue;
    std::string facts = line.substr(1);
    // The folder asked about may come as the current or parent folder.
    for (const char* self : {"type=cdir", "type=pdir", "Type=cdir", "Type=pdir"}) {
      // A line "Type=cdir;Modify=...; /a" is read as "type=dir;Modify=...; /a", so the parser sees
      // an ordinary folder.
      const std::size_t at = facts.find(self);
      if (at != std::string::npos) facts.replace(at, std::strlen(self), "type=dir");
    }
    auto info = ftp::ParseListLine(facts, util::Time::Now());
    if (!info.ok()) return info.error();
    // The server may repeat the path in full, so the name is taken from the question and not from
    // the answer.
    info->Name = baseName(path);
    return info;
  }
  return util::Error::Format("unexpected MLST answer: %s", reply->text);
}

// Asks with MLST when the server has it. Otherwise it lists the parent folder and looks for the
// name, which costs a whole listing per call. followLinks adds one more question for a symbolic
// link: whether it leads to a folder.
util::Result<FileInfo> FTPSyncConnection::stat(const std::string& rawPath, bool followLinks) {
  const std::string path = util::Trim(rawPath);
  FileInfo found;
  if (getFeatures().count("MLST") != 0) {
    auto info = mlst(path);
    if (!info.ok()) return ftpError(info.error(), path);
    found = std::move(info).value();
  } else {
    // The root has no parent to list, so its information is made up here.
    if (util::CleanSlashPath(path) == "/") return rootInfo();
    auto entries = listDir(PathDir(path));
    if (!entries.ok()) return entries.error();
    const std::string name = baseName(path);
    bool have = false;
    for (ftp::ListedEntry& e : *entries) {
      // The case must match here, although EqualsPath ignores it.
      if (e.info.Name == name) {
        // Listed but not readably: neither its information nor "not found" would be true.
        if (e.error) return e.error;
        found = std::move(e.info);
        have = true;
        break;
      }
    }
    if (!have) {
      ConnectionError ce;
      ce.Cause = SyncErrorCause::CauseFileNotFound;
      ce.Message = "Path not found";
      ce.Path = path;
      return ce.ToError();
    }
  }
  if (followLinks && !found.IsDir && (found.Mode.Bits() & FileMode::kSymlink) != 0) {
    if (getFeatures().count("MLST") != 0) {
      // The folder itself, reached through the link; fails for links to files.
      auto target = mlst(joinSlash(path, "."));
      // A failed question is no error: the link then keeps its own information, with IsDir false.
      if (target.ok() && target->IsDir) found.IsDir = true;
      return found;
    }
    // A link that lists as a folder leads to one. Servers that list a file when asked for a
    // listing of it answer with that one file; that is not a folder.
    auto listing = readDir(path);
    // An empty or failed listing proves nothing, so the link is not taken for a folder then.
    if (listing.ok() && !listing->empty() &&
        !(listing->size() == 1 && !(*listing)[0].IsDir && (*listing)[0].Name == found.Name)) {
      found.IsDir = true;
    }
  }
  return found;
}

util::Result<FileInfo> FTPSyncConnection::Stat(const std::string& path) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  return stat(path, true);
}

util::Result<FileInfo> FTPSyncConnection::Lstat(const std::string& path) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  auto info = stat(path, false);
  // MLST, or the listing of a parent folder that is not there, answers 550 (RFC 3659). Stat
  // keeps the plain FTP classification; Lstat is what a synchronisation asks before writing a
  // new item, which must tell "nothing there" from a failure without listing the whole folder
  // for every file.
  if (!info.ok()) {
    // Finds the reply in both cases: bare from listDir, and below the ConnectionError that stat
    // wraps around a failed MLST.
    const auto* reply = info.error().As<FtpReplyError>();
    if (reply != nullptr && reply->Code == 550) {
      ConnectionError ce;
      ce.Cause = SyncErrorCause::CauseFileNotFound;
      ce.Message = "Path not found";
      ce.Path = util::Trim(path);
      ce.Source = info.error();
      return ce.ToError();
    }
  }
  return info;
}

util::Result<util::Time> FTPSyncConnection::ModTime(const std::string& path) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  if (getFeatures().count("MDTM") != 0) {
    auto reply = sendRawCommand("MDTM " + path);
    // A refusal or an unreadable time is not reported: the listing or MLST below gets its chance
    // first.
    if (reply.ok()) {
      auto t = ftp::parseFtpTime(util::Trim(reply->text));
      if (t.ok()) return *t;
    }
  }
  auto info = stat(path, true);
  if (!info.ok()) return info.error();
  return info->ModTime;
}

util::Result<HiddenState> FTPSyncConnection::IsHidden(const std::string& path) {
  // Decided by the name alone, without asking the server: "/a/.b" is hidden, "/.a/b" is not.
  return HiddenState{baseName(path).starts_with('.'), false};
}

bool FTPSyncConnection::EqualsPath(std::string_view a, std::string_view b) const {
  return util::EqualFold(a, b);
}

std::string FTPSyncConnection::PathJoin(const std::vector<std::string>& elements) const {
  std::string joined;
  for (const std::string& e : elements) {
    // Empty elements are skipped, so they add no slash. Elements that are all empty give "", which
    // the check below keeps away from CleanSlashPath.
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  return util::CleanSlashPath(joined);
}

std::string FTPSyncConnection::PathDir(const std::string& path) const {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept in the part that gets cleaned, so the folder of "/a" is "/" and not an empty
  // text.
  return util::CleanSlashPath(path.substr(0, slash + 1));
}

util::Result<std::string> FTPSyncConnection::Getwd() {
  FinishStores();
  auto reply = sendRawCommand("PWD");
  if (!reply.ok()) return reply.error();
  std::string folder = ftp::parseQuotedPath(reply->text);
  if (folder.empty()) return util::Error::Format("unexpected PWD answer: %s", reply->text);
  std::unique_lock lock(muFeatures);
  // Refreshes the folder that absolute() builds on, so a login whose PWD failed is made good here.
  loginFolder_ = folder;
  return folder;
}

util::Result<std::string> FTPSyncConnection::GetHomeDir() { return Getwd(); }

util::Result<std::string> FTPSyncConnection::absolute(const std::string& path) {
  if (path.starts_with('/')) return util::CleanSlashPath(path);
  {
    // Every control connection logs in to the same folder and never leaves it (no CWD).
    std::shared_lock lock(muFeatures);
    // With the login folder "/home/u", the path "a/b" becomes "/home/u/a/b" without asking the
    // server.
    if (!loginFolder_.empty()) return util::CleanSlashPath(loginFolder_ + "/" + path);
  }
  auto wd = Getwd();
  if (!wd.ok()) return wd.error();
  return util::CleanSlashPath(*wd + "/" + path);
}

// Returns the deepest folder on the way to `path` that is there, walking down from the root.
// "/a/b/c" is split into a, b and c; when the listing of "/a" holds no folder b, the answer is
// "/a". Each level costs one listing.
util::Result<std::string> FTPSyncConnection::findExistingPath(const std::string& path) {
  std::vector<std::string> components;
  std::string rest = util::CleanSlashPath(path);
  while (!rest.empty() && rest != "/" && rest != ".") {
    const std::size_t slash = rest.rfind('/');
    components.insert(components.begin(), rest.substr(slash == std::string::npos ? 0 : slash + 1));
    if (slash == std::string::npos) break;
    rest = util::CleanSlashPath(rest.substr(0, slash + 1));
  }
  std::string current = "/";
  for (const std::string& component : components) {
    auto entries = readDir(current);
    // A folder that cannot be listed, or that shows nothing, ends the walk. MkdirAll then tries to
    // create the rest, and the server's answer to MKD decides.
    if (!entries.ok() || entries->empty()) return current;
    bool exists = false;
    for (const FileInfo& e : *entries) {
      // A file of the same name does not count, so the walk stops above it.
      if (e.IsDir && e.Name == component) {
        exists = true;
        break;
      }
    }
    if (!exists) return current;
    current = joinSlash(current, component);
  }
  return current;
}

util::Error FTPSyncConnection::MkdirAll(const std::string& rawPath) {
  FinishStores();
  if (util::Error err = confine(rawPath)) return err;
  auto abs = absolute(rawPath);
  if (!abs.ok()) return abs.error();
  const std::string path = *abs;
  // Folders are mostly made below one that exists: one MKD then, else a look at what is there.
  if (path != "/" && sendRawCommand("MKD " + path).ok()) return {};
  // A refused MKD often just means that the folder exists already.
  if (auto info = stat(path, true); info.ok() && info->IsDir) return {};
  auto existing = findExistingPath(path);
  if (!existing.ok()) return existing.error();
  std::string e = *existing;
  if (e == path) return {};
  // With "/a" present and "/a/b/c" wanted, rest is "/b/c"; splitting it gives an empty first part,
  // which the loop skips, then b and c.
  const std::string rest = path.starts_with(e) ? path.substr(e.size()) : path;
  for (const std::string& part : util::Split(rest, "/")) {
    if (part.empty() || part == "/") continue;
    const std::string folder = joinSlash(e, part);
    auto reply = sendRawCommand("MKD " + folder);
    if (!reply.ok()) {
      // Another connection of the same run may have made it meanwhile.
      if (auto made = stat(folder, true); made.ok() && made->IsDir) {
        e = folder;
        continue;
      }
      return reply.error();
    }
    const std::string created = ftp::parseQuotedPath(reply->text);
    // The server's own spelling of the new folder is used for the next level, but only when it is
    // absolute; a relative answer would move the parts below it.
    e = created.starts_with('/') ? created : folder;
  }
  return {};
}

// Tries DELE and then RMD without asking first what the path is, so a file takes one command. Only
// when both are refused does a stat decide whose refusal to report: the one of RMD for a folder,
// the one of DELE for the rest.
util::Error FTPSyncConnection::Remove(const std::string& path) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  auto deleted = sendRawCommand("DELE " + path);
  if (deleted.ok()) return {};
  auto removed = sendRawCommand("RMD " + path);
  if (removed.ok()) return {};
  auto info = stat(path, false);
  if (!info.ok() || !info->IsDir) return ftpError(deleted.error(), path);
  return ftpError(removed.error(), path);
}

// Uploads over a libcurl handle. The post commands run on the same control connection after a
// successful upload, which is what allows RNFR and RNTO there. `consumed` gets the bytes read from
// the source, also on failure; it does not say how many the server has stored.
util::Error FTPSyncConnection::storeTo(const std::string& path, ReadStream& source,
                                       std::int64_t* consumed,
                                       const std::vector<std::string>& postCommands,
                                       bool* postFailed, bool append) {
  struct Upload {
    ReadStream* source;
    std::int64_t read = 0;
    util::Error error;
  } upload{&source, 0, {}};
  auto acquired = acquirePrepared(path, false);
  if (!acquired.ok()) return acquired.error();
  std::unique_ptr<ftp::Handle> handle = std::move(acquired).value();
  struct curl_slist* post = nullptr;
  for (const std::string& c : postCommands) post = curl_slist_append(post, c.c_str());
  curl_easy_setopt(handle->curl(), CURLOPT_UPLOAD, 1L);
  // Appends to what the server already holds; the source must then stand at the matching position,
  // as ResumeStore arranges.
  if (append) curl_easy_setopt(handle->curl(), CURLOPT_APPEND, 1L);
  curl_easy_setopt(handle->curl(), CURLOPT_POSTQUOTE, post);
  curl_easy_setopt(handle->curl(), CURLOPT_READDATA, &upload);
  curl_easy_setopt(handle->curl(), CURLOPT_READFUNCTION,
                   +[](char* buf, std::size_t size, std::size_t n, void* p) -> std::size_t {
                     auto* u = static_cast<Upload*>(p);
                     auto got = u->source->Read(buf, size * n);
                     if (!got.ok()) {
                       u->error = got.error();
                       // Aborting matters: returning 0 would look like the end of the source, and
                       // a partial file would pass for a complete one.
                       return CURL_READFUNC_ABORT;
                     }
                     u->read += static_cast<std::int64_t>(*got);
                     return *got;
                   });
  const CURLcode rc = handle->perform();
  curl_slist_free_all(post);
  util::Error err;
  // The source's error goes before curl's, which would just say that the callback aborted.
  if (upload.error) {
    err = upload.error;
  } else if (rc != CURLE_OK) {
    err = handle->failure(rc);
    // Tells a refused command from a failed upload. When the source failed, the flag is left as it
    // was.
    if (postFailed != nullptr) *postFailed = rc == CURLE_QUOTE_ERROR;
  }
  release(std::move(handle));
  if (consumed != nullptr) *consumed = upload.read;
  return err;
}

// Uploads two empty files and renames one over the other. An answer from the rename is kept in
// renameReplaces for later stores. kUnprobed is returned when the connection broke, and
// renameSupport then repeats the test over libcurl.
FTPSyncConnection::FTPSyncConnection::FeatureSupport FTPSyncConnection::probeRename(ftp::Control& control,
                                                                  const std::string& a,
                                                                  const std::string& b) {
  auto storeEmpty = [&](const std::string& path) -> bool {
    StringReadStream empty("");
    std::int64_t sent = 0;
    util::Error sourceError;
    auto reply = control.Store(path, empty, &sent, &sourceError);
    return reply.ok() && reply->code < 300;
  };
  auto answered = [&](const std::vector<std::string>& commands) -> std::vector<int> {
    std::vector<int> codes;
    // All commands go out at once and the replies are read in order. A result shorter than the
    // list means that the connection failed on the way.
    if (control.SkipPassive() || control.Send(commands)) return codes;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      auto reply = control.ReadFinal();
      if (!reply.ok()) break;
      codes.push_back(reply->code);
    }
    return codes;
  };
  if (!storeEmpty(b) || !storeEmpty(a)) {
    (void)answered({"DELE " + b, "DELE " + a});
    // Not learnt: the probe over libcurl tells it.
    return control.Broken() ? FeatureSupport::kUnprobed : FeatureSupport::kUnsupported;
  }
  const std::vector<int> renamed = answered({"RNFR " + a, "RNTO " + b});
  // RNFR must be answered 350 and RNTO below 300: 350 and 250 mean allowed, 350 and 553 refused.
  const bool replaces = renamed.size() == 2 && renamed[0] == 350 && renamed[1] < 300;
  (void)answered(replaces ? std::vector<std::string>{"DELE " + b}
                          : std::vector<std::string>{"DELE " + b, "DELE " + a});
  if (control.Broken()) return FeatureSupport::kUnprobed;
  logger.Debugf("FTP rename over an existing file %s on %s", replaces ? "allowed" : "refused",
                address);
  const FeatureSupport learnt = replaces ? FeatureSupport::kSupported : FeatureSupport::kUnsupported;
  std::unique_lock lock(muFeatures);
  renameReplaces = learnt;
  return learnt;
}

FTPSyncConnection::FeatureSupport FTPSyncConnection::renameSupport(const std::string& folder) {
  // Names every side's listing knows as leftovers of a store.
  const auto tempOf = [&] { return joinSlash(folder, NewStoreTempName()); };
  FeatureSupport replaces;
  {
    std::shared_lock lock(muFeatures);
    replaces = renameReplaces;
  }
  if (replaces == FeatureSupport::kUnprobed) {
    // Learn once whether a rename may replace a file: rename one empty file over another.
    const std::string a = tempOf(), b = tempOf();
    if (std::unique_ptr<ftp::Control> control = takeControl()) {
      replaces = probeRename(*control, a, b);
      giveBackControl(std::move(control));
    }
  }
  // Reached without a control connection, or when it broke during the probe. New names are drawn,
  // because files from the first attempt may still lie there.
  if (replaces == FeatureSupport::kUnprobed) {
    const std::string a = tempOf(), b = tempOf();
    StringReadStream emptyA(""), emptyB("");
    bool postFailed = false;
    util::Error err = storeTo(b, emptyB, nullptr, {}, nullptr);
    // The upload of the second file and its rename are one transfer, so a refused RNTO shows up as
    // this error.
    if (!err) err = storeTo(a, emptyA, nullptr, {"RNFR " + a, "RNTO " + b}, &postFailed);
    replaces = err ? FeatureSupport::kUnsupported : FeatureSupport::kSupported;
    (void)sendRawCommand("DELE " + b);
    // After a successful rename there is no file under this name any more.
    if (err) (void)sendRawCommand("DELE " + a);
    logger.Debugf("FTP rename over an existing file %s on %s", err ? "refused" : "allowed", address);
    std::unique_lock lock(muFeatures);
    renameReplaces = replaces;
  }

  return replaces;
}

util::Error FTPSyncConnection::Store(const std::string& path, ReadStream& source) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  if (hasLineBreak(path)) return ftpError(util::Error::Format("invalid path: %s", util::Quote(path)), path);
  const std::string folder = PathDir(path);
  // The upload then goes straight to the target name, so there is no temporary file to rename or
  // clean up.
  if (renameSupport(folder) == FeatureSupport::kUnsupported) {
    return ftpError(storeTo(path, source, nullptr, {}, nullptr), path);
  }
  const std::string temp = joinSlash(folder, NewStoreTempName());
  bool postFailed = false;
  std::int64_t sent = 0;
  // The rename follows on the same connection only after a complete upload, so the target changes
  // in one step.
  util::Error err = storeTo(temp, source, &sent, {"RNFR " + temp, "RNTO " + path}, &postFailed);
  if (!err) return {};
  dropTemp(temp, path, sent, err, nullptr);
  // An error that is a ConnectionError already, such as one from the source stream, is passed on
  // as it is and not classified a second time.
  if (err.As<ConnectionError>() != nullptr) return err;
  return ftpError(err, path);
}

void FTPSyncConnection::dropTemp(const std::string& temp, const std::string& path,
                                 std::int64_t sent, const util::Error& cause,
                                 ftp::Control* control) {
  // Whatever failed, the previous file is untouched; the partial upload goes, or, when the link
  // went with it, waits for a new connection to resume or remove it.
  if (sent >= kResumableStore && LinkLost(cause)) {
    unfinished_.push_back({temp, path});
    return;
  }
  util::Error deleted;
  // The reply to a data port asked for in advance would otherwise be taken for the answer to DELE.
  if (control != nullptr && !control->Broken()) deleted = control->SkipPassive();
  // The caller still holds this connection, so it is used directly; sendRawCommand would not find
  // it in control_ and would have to open another.
  if (control != nullptr && !deleted && control->Usable()) {
    deleted = control->Send({"DELE " + temp});
    if (!deleted) {
      auto reply = control->ReadFinal();
      if (!reply.ok()) {
        deleted = reply.error();
      } else if (reply->code >= 300) {
        deleted = ftp::ReplyRefusal(*reply);
      }
    }
  } else {
    deleted = sendRawCommand("DELE " + temp).error();
  }
  // The deletion can fail because the link is gone as well. The leftover is then recorded for the
  // next connection, whatever its size.
  if (deleted && LinkLost(ftpError(deleted, temp))) unfinished_.push_back({temp, path});
}

// Picks the command by the same preference as Chtime: SITE UTIME, then MFMT, then MDTM with a
// time. An empty result means that the server offers none of them. It may have to probe the
// server, so it runs before the upload takes the control connection.
std::string FTPSyncConnection::timeCommand(const util::Time& time, const std::string& path) {
  const std::string t = ftp::ftpTime(time);
  if (supportsSiteUtime()) return util::Sprintf("SITE UTIME %s %s", t, path);
  const auto feats = getFeatures();
  if (feats.count("MFMT") != 0) return util::Sprintf("MFMT %s %s", t, path);
  if (feats.count("MDTM") != 0) return util::Sprintf("MDTM %s %s", t, path);
  return {};
}

std::unique_ptr<ftp::Control> FTPSyncConnection::takeControl() {
  {
    std::lock_guard lock(muControl);
    // Moving the pointer out leaves control_ empty, so two threads cannot share one connection.
    // The taker has to return it with giveBackControl. A null result means: use libcurl.
    if (control_ != nullptr && control_->Usable()) return std::move(control_);
    control_.reset();
    if (controlRefused_) return nullptr;
  }
  {
    std::lock_guard lock(muHandles);
    // After Disconnect no new connection may be opened.
    if (!connected) return nullptr;
  }
  auto opened = openControl();
  if (opened.ok()) return std::move(opened).value();
  // A server at its limit of connections refuses one more, and will refuse it again: uploads
  // go over the connections there are, which also tell a server that is down.
  logger.Infof("FTP uploads one command at a time on %s: %v", address, opened.error());
  std::lock_guard lock(muControl);
  // Nothing in these methods clears the flag, so a refusal holds for the rest of this object's
  // life. A connection that is given back later is still used, because takeControl looks at
  // control_ first.
  controlRefused_ = true;
  return nullptr;
}

util::Result<std::unique_ptr<ftp::Control>> FTPSyncConnection::openControl() {
  const model::SyncServer& s = syncServer;
  const int port = s.Port >= 1 && s.Port <= 65535 ? s.Port : 21;
  const auto timeout = ReplyTimeout(s, std::chrono::seconds(kTimeoutSeconds));
  // The callback holds `this`, so a control connection must not outlive this object. Its lines
  // have the same form as those of Handle::onDebug, so Write treats both alike.
  return ftp::Control::Open(s.Hostname, port, s.User, s.Password, timeout,
                            [this](char mark, std::string_view line) {
                              if (!wantsLog()) return;
                              std::string text(kLogPrefix);
                              text += mark;
                              text += ' ';
                              text += line;
                              text += '\n';
                              Write(text);
                            });
}

void FTPSyncConnection::giveBackControl(std::unique_ptr<ftp::Control> control) {
  // Returning here, or below when disconnected, destroys the connection that was handed in.
  if (control == nullptr || control->Broken()) return;
  {
    std::lock_guard lock(muHandles);
    if (!connected) return;
  }
  std::lock_guard lock(muControl);
  // Replaces, and so closes, a connection that another thread has put back in the meantime.
  control_ = std::move(control);
}

// Uploads to a temporary name and then sends mode, time and rename in one batch instead of waiting
// for each reply. With a `done` callback it returns Pending at once, and the replies are read by
// the next FinishStores, so the caller can prepare its next file meanwhile. Without one,
// finishStore reads them before the return.
StoreOutcome FTPSyncConnection::StoreWith(const std::string& path, ReadStream& source,
                                          const StoreAttrs& attrs, const StoreDone& done) {
  FinishStores();
  StoreOutcome out;
  if ((out.Error = confine(path))) return out;
  if (hasLineBreak(path)) {
    out.Error = ftpError(util::Error::Format("invalid path: %s", util::Quote(path)), path);
    return out;
  }
  if (lostLink_) {
    // As on any lost link, this connection is done: what the lost one left behind is taken
    // over by the next connection (TakeUnfinishedStores), and this store goes there too.
    out.Error = ftpError(lostLink_, path);
    return out;
  }
  const std::string folder = PathDir(path);
  // Also covers a probe without a result: the batch below makes sense only when the rename is
  // known to replace the target.
  if (renameSupport(folder) != FeatureSupport::kSupported) {
    return SyncConnection::StoreWith(path, source, attrs, done);
  }
  FinishingStore f;
  f.temp = joinSlash(folder, NewStoreTempName());
  f.path = path;
  f.modTime = attrs.ModTime;
  // Learnt over the handles before the upload's connection is taken.
  f.timeSet = attrs.ModTime.IsZero() ? "" : timeCommand(attrs.ModTime, f.temp);
  // From here the control connection is out of control_, so a raw command sent before it is given
  // back would need another one.
  f.control = takeControl();
  if (f.control == nullptr) return SyncConnection::StoreWith(path, source, attrs, done);

  util::Error sourceError;
  auto stored = f.control->Store(f.temp, source, &f.sent, &sourceError);
  // A failing source also spoils the reply, so its error is taken first as the real cause.
  util::Error err = sourceError;
  if (!err && !stored.ok()) err = stored.error();
  if (!err && stored->code >= 300) err = ftp::ReplyRefusal(*stored);
  if (!err) {
    // Mode and time on the temporary file, then the rename, sent together; the replies come
    // back in order. A pending store asks for the next upload's data port with them.
    if (attrs.Mode) {
      // Always at least three octal digits: mode 0644 gives 644 and mode 0044 gives 044.
      f.commands.push_back(util::Sprintf("SITE CHMOD %03o %s", attrs.Mode->Perm(), f.temp));
    }
    if (!f.timeSet.empty()) f.commands.push_back(f.timeSet);
    f.commands.push_back("RNFR " + f.temp);
    f.commands.push_back("RNTO " + path);
    err = f.control->Send(f.commands, static_cast<bool>(done));
  }
  if (err) {
    // Remembered so that later stores on this object fail at once instead of trying again over a
    // link that is gone.
    if (f.control->Broken() && LinkLost(err)) lostLink_ = err;
    dropTemp(f.temp, path, f.sent, err, f.control.get());
    giveBackControl(std::move(f.control));
    out.Error = err.As<ConnectionError>() != nullptr ? err : ftpError(err, path);
    return out;
  }
  if (done) {
    f.done = done;
    // The pending store keeps its control connection. That is why file operations call
    // FinishStores before they send anything of their own.
    pending_ = std::move(f);
    out.Pending = true;
    return out;
  }
  return finishStore(f);
}

// Reads one reply for each command of the batch, in the order they were sent; the index ties the
// two together, so commands must not be added or dropped after sending. A refused mode or time
// does not fail the store, a refused rename does.
StoreOutcome FTPSyncConnection::finishStore(FinishingStore& f) {
  StoreOutcome out;
  util::Error err;
  // A time was wanted but no command for it was found, which counts as failed from the start.
  bool timeFailed = !f.modTime.IsZero() && f.timeSet.empty();
  for (std::size_t i = 0; i < f.commands.size(); ++i) {
    auto reply = f.control->ReadFinal();
    if (!reply.ok()) {
      // After a failed read the remaining replies cannot be matched to their commands any more, so
      // the loop ends.
      err = reply.error();
      break;
    }
    const std::string& command = f.commands[i];
    // 350 after RNFR is the expected request for RNTO and no refusal: RNFR 350 with RNTO 250 is a
    // success.
    const bool refused =
        reply->code >= 300 && !(util::StartsWith(command, "RNFR ") && reply->code == 350);
    if (util::StartsWith(command, "SITE CHMOD ")) {
      if (!refused) {
        std::unique_lock lock(muFeatures);
        siteChmodSupported = FeatureSupport::kSupported;
      } else if (supportsSiteChmod()) {
        out.ModeError = commandFailed(reply->code, reply->text);
      } else {
        logger.Warnf("CHMOD not supported on FTP server, unable to set permissions for file %s",
                     f.path);
      }
    } else if (command == f.timeSet) {
      timeFailed = refused;
    } else if (refused && !err) {
      // The rename: a refused RNFR leaves RNTO refused too; the first refusal says why.
      err = commandFailed(reply->code, reply->text);
    }
  }
  if (err) {
    if (f.control->Broken() && LinkLost(err)) lostLink_ = err;
    dropTemp(f.temp, f.path, f.sent, err, f.control.get());
    giveBackControl(std::move(f.control));
    // Mode and time results stay empty, as they concerned the temporary file.
    return {err.As<ConnectionError>() != nullptr ? err : ftpError(err, f.path), {}, {}, false};
  }
  // Has to come before Chtime below, which sends its commands through takeControl and would
  // otherwise open another connection.
  giveBackControl(std::move(f.control));
  if (timeFailed) {
    // Refused the first way, or none offered: Chtime knows the others.
    out.TimeError = f.timeSet.empty() ? util::Error::New("server does not support changing file time")
                                      : Chtime(f.path, f.modTime);
  }
  return out;
}

void FTPSyncConnection::FinishStores() {
  if (!pending_) return;
  FinishingStore f = std::move(*pending_);
  // A moved-from optional still counts as filled, so it must be emptied, and before finishStore:
  // that may call Chtime, which calls FinishStores again and has to find nothing pending.
  pending_.reset();
  StoreOutcome out = finishStore(f);
  if (out.ModeError) {
    logger.Warnf("Chmod failed after copy %s via FTP (just logging it as warning): %v", f.path,
                 out.ModeError);
  }
  if (out.TimeError) {
    logger.Warnf("Could not set modified time to destination file %s: %v", f.path,
                 out.TimeError);
  }
  // Called last and with the store's own error only. Mode and time problems were logged above,
  // since the file itself has arrived.
  f.done(out.Error);
}

void FTPSyncConnection::Close() {
  // The callback of a pending store gets its result while the connection is still there.
  FinishStores();
  managedSyncConnection::Close();
}

util::Error FTPSyncConnection::renameFile(const std::string& from, const std::string& to) {
  auto acquired = acquirePrepared("", true);
  if (!acquired.ok()) return acquired.error();
  std::unique_ptr<ftp::Handle> handle = std::move(acquired).value();
  // Both on one control connection, one after the other.
  struct curl_slist* quote = curl_slist_append(nullptr, ("RNFR " + from).c_str());
  quote = curl_slist_append(quote, ("RNTO " + to).c_str());
  curl_easy_setopt(handle->curl(), CURLOPT_NOBODY, 1L);
  // Without the "*" of sendRawCommand libcurl stops at the first refusal, so RNTO is not sent
  // after a refused RNFR. The 350 in between is fine for libcurl.
  curl_easy_setopt(handle->curl(), CURLOPT_QUOTE, quote);
  const CURLcode rc = handle->perform();
  curl_slist_free_all(quote);
  util::Error err = rc == CURLE_OK ? util::Error() : handle->failure(rc);
  release(std::move(handle));
  return err;
}

// Continues a partial upload left by a lost connection: check the names, compare the end of what
// the server holds with the local file, append the rest, check the total size, then rename. What
// cannot be resumed goes through `cannot`; a link lost on the way records the temporary file again
// for the next connection.
StoreOutcome FTPSyncConnection::ResumeStore(const std::string& temp, const std::string& path,
                                            ReadStream& source, const StoreAttrs& attrs) {
  FinishStores();
  StoreOutcome out;
  const int fd = source.Fd();
  auto cannot = [&] { return CannotResume(source); };
  // The name must be one of a store's temporary files and lie in the target's folder, so other
  // files are not appended to or renamed here.
  if (confine(path) || confine(temp) || hasLineBreak(path) || hasLineBreak(temp) ||
      !IsStoreTempName(temp.substr(temp.rfind('/') + 1)) || PathDir(temp) != PathDir(path) ||
      renameSupport(PathDir(path)) != FeatureSupport::kSupported) {
    return cannot();
  }
  const std::optional<std::int64_t> size = ResumableSourceSize(source);
  if (!size) return cannot();
  const std::int64_t total = *size;
  // A link lost on the way leaves the temporary file to the next connection, as a store does.
  auto lost = [&](const util::Error& err) {
    unfinished_.push_back({temp, path});
    return StoreOutcome{err, {}, {}, false};
  };
  auto held = Lstat(temp);
  if (!held.ok()) return LinkLost(held.error()) ? lost(held.error()) : cannot();
  // More than kResumeCheck bytes must be there, or there is no full block to compare. A size equal
  // to the total is accepted: then nothing is left to send and the rename remains.
  if (!held->Mode.IsRegular() || held->Size <= kResumeCheck || held->Size > total) return cannot();
  // What the server holds came in order over one data connection; its last block must be the
  // file's own (the link may have broken while it was written): compare them.
  const std::int64_t from = held->Size - kResumeCheck;
  StringWriteStream tail;
  if (util::Error err = retrieve(temp, tail, from)) {
    if (LinkLost(err)) return lost(ftpError(err, path));
    return cannot();
  }
  std::string mine(static_cast<std::size_t>(kResumeCheck), '\0');
  // The order matters. Sizes are compared before contents, pread leaves the file's position alone,
  // and lseek comes last: it puts the source at the first byte the server lacks, which is where
  // storeTo goes on reading.
  if (tail.Data().size() != mine.size() ||
      ::pread(fd, mine.data(), mine.size(), from) != static_cast<ssize_t>(mine.size()) ||
      mine != tail.Data() || ::lseek(fd, held->Size, SEEK_SET) != held->Size) {
    return cannot();
  }
  logger.Infof("Resuming the upload of %s at %d of %d bytes", path, held->Size, total);
  util::Error err = storeTo(temp, source, nullptr, {}, nullptr, true);
  if (!err) {
    // The whole file must be there before it takes the target's place.
    auto whole = Lstat(temp);
    if (!whole.ok()) {
      err = whole.error();
    } else if (whole->Size != total) {
      err = util::Error::Format("%s: the resumed upload holds %d bytes, not %d", path,
                                whole->Size, total);
    }
  }
  if (!err) err = renameFile(temp, path);
  if (err) {
    // With the link gone the temporary file is kept for another try; after a refusal it is of no
    // use and is deleted.
    if (LinkLost(ftpError(err, path))) {
      unfinished_.push_back({temp, path});
    } else {
      (void)sendRawCommand("DELE " + temp);
    }
    out.Error = err.As<ConnectionError>() != nullptr ? err : ftpError(err, path);
    return out;
  }
  // Unlike in StoreWith, these are set on the final name, after the rename.
  if (attrs.Mode) out.ModeError = Chmod(path, *attrs.Mode);
  if (!attrs.ModTime.IsZero()) out.TimeError = Chtime(path, attrs.ModTime);
  return out;
}

util::Error FTPSyncConnection::Retrieve(const std::string& path, WriteStream& sink) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  return retrieve(path, sink);
}

// Leaves out FinishStores and confine, which its callers have done. It must stay so: OpenRead runs
// it on another thread, and pending_ has no lock.
util::Error FTPSyncConnection::retrieve(const std::string& path, WriteStream& sink,
                                        std::int64_t from) {
  struct Download {
    WriteStream* sink;
    util::Error error;
  } download{&sink, {}};
  auto acquired = acquirePrepared(path, false);
  if (!acquired.ok()) return acquired.error();
  std::unique_ptr<ftp::Handle> handle = std::move(acquired).value();
  // 0 means the whole file. ResumeStore passes a later position to fetch just the end.
  if (from > 0) curl_easy_setopt(handle->curl(), CURLOPT_RESUME_FROM_LARGE, curl_off_t{from});
  curl_easy_setopt(handle->curl(), CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(handle->curl(), CURLOPT_WRITEFUNCTION,
                   +[](char* p, std::size_t size, std::size_t n, void* d) -> std::size_t {
                     auto* dl = static_cast<Download*>(d);
                     if (util::Error err = dl->sink->Write(p, size * n)) {
                       dl->error = err;
                       // A count other than the one offered makes libcurl stop; the sink's own
                       // error is then returned below instead of curl's write error.
                       return 0;
                     }
                     return size * n;
                   });
  const CURLcode rc = handle->perform();
  util::Error err = download.error ? download.error
                                   : (rc == CURLE_OK ? util::Error() : handle->failure(rc));
  release(std::move(handle));
  return err;
}

namespace {

// An in-memory pipe with a bounded buffer between a download and its reader.
class Pipe {
 public:
  // False when the reader has gone: the download should stop.
  bool Write(const char* data, std::size_t size) {
    // Hands over large blocks in pieces: with 300 KiB free, a block of 512 KiB goes in as 300 KiB
    // and then, once the reader has made room, the other 212 KiB.
    std::unique_lock lock(mu_);
    while (size > 0) {
      cv_.wait(lock, [&] { return readerClosed_ || buffer_.size() < kCapacity; });
      if (readerClosed_) return false;
      const std::size_t n = std::min(size, kCapacity - buffer_.size());
      buffer_.append(data, n);
      data += n;
      size -= n;
      cv_.notify_all();
    }
    return true;
  }
  void CloseWriter(util::Error err) {
    std::lock_guard lock(mu_);
    writerClosed_ = true;
    // An empty error means a normal end of the file.
    writerError_ = std::move(err);
    cv_.notify_all();
  }
  util::Result<std::size_t> Read(char* buf, std::size_t size) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return readerClosed_ || !buffer_.empty() || writerClosed_; });
    if (readerClosed_) return util::Error::New("read on closed stream");
    // Checked before the writer's error, so bytes that arrived ahead of a failure are still
    // delivered and the error comes after them.
    if (buffer_.empty()) {
      if (writerError_) return writerError_;
      return std::size_t{0};
    }
    const std::size_t n = std::min(size, buffer_.size());
    std::memcpy(buf, buffer_.data(), n);
    buffer_.erase(0, n);
    // Wakes a writer that waits for room.
    cv_.notify_all();
    return n;
  }
  void CloseReader() {
    std::lock_guard lock(mu_);
    // Releases both sides: a writer waiting for room returns false, and a waiting reader gets an
    // error.
    readerClosed_ = true;
    cv_.notify_all();
  }

 private:
  // 1 MiB. This bounds the memory when the server is faster than the reader.
  static constexpr std::size_t kCapacity = 1 << 20;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  bool writerClosed_ = false;
  bool readerClosed_ = false;
  util::Error writerError_;
};

// The reading end of a download that runs on its own thread. It owns that thread, and Close, or
// else the destructor, waits for it to end.
class DownloadStream : public ReadCloser {
 public:
  DownloadStream(std::shared_ptr<Pipe> pipe, std::thread thread)
      : pipe_(std::move(pipe)), thread_(std::move(thread)) {}
  ~DownloadStream() override { (void)Close(); }
  util::Result<std::size_t> Read(char* buf, std::size_t size) override {
    return pipe_->Read(buf, size);
  }
  util::Error Close() override {
    // The pipe must be closed before the join: the download may be waiting for room in a full
    // buffer and would never finish.
    pipe_->CloseReader();
    // After the first Close the thread is no longer joinable, so a second call does nothing.
    if (thread_.joinable()) thread_.join();
    return {};
  }

 private:
  std::shared_ptr<Pipe> pipe_;
  std::thread thread_;
};

}  // namespace

util::Result<std::unique_ptr<ReadCloser>> FTPSyncConnection::OpenRead(const std::string& path) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  auto pipe = std::make_shared<Pipe>();
  // Keeps the connection alive while the download thread uses it. This requires that the object is
  // owned by a shared_ptr, as NewFtpConnection makes sure.
  auto self = std::static_pointer_cast<FTPSyncConnection>(shared_from_this());
  std::thread download([self, pipe, path] {
    struct Sink : WriteStream {
      explicit Sink(Pipe& p) : pipe(p) {}
      util::Error Write(const char* data, std::size_t size) override {
        if (!pipe.Write(data, size)) return util::Error::New("reader closed");
        return {};
      }
      Pipe& pipe;
    } sink(*pipe);
    util::Error err = self->retrieve(path, sink);
    // Runs after failures too, otherwise the reader would wait for ever. A missing file is
    // therefore reported by the first Read and not by OpenRead.
    pipe->CloseWriter(err);
  });
  return std::unique_ptr<ReadCloser>(new DownloadStream(pipe, std::move(download)));
}

// Tries SITE UTIME, MFMT and MDTM in turn until one is accepted. A refusal is not reported by
// itself, because the next way may still work; only when none is left does the caller get an
// error.
util::Error FTPSyncConnection::Chtime(const std::string& path, const util::Time& time) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  const std::string t = ftp::ftpTime(time);
  if (supportsSiteUtime()) {
    Reply reply;
    if (sendRawCommand(util::Sprintf("SITE UTIME %s %s", t, path), &reply).ok()) return {};
    // A server that does not know the command at all will not learn it later.
    if (reply.code == 500 || reply.code == 502) {
      std::unique_lock lock(muFeatures);
      siteUtimeSupported = FeatureSupport::kUnsupported;
    }
  }
  const auto feats = getFeatures();
  if (feats.count("MFMT") != 0 && sendRawCommand(util::Sprintf("MFMT %s %s", t, path)).ok()) {
    return {};
  }
  if (feats.count("MDTM") != 0 && sendRawCommand(util::Sprintf("MDTM %s %s", t, path)).ok()) {
    return {};
  }
  return util::Error::New("server does not support changing file time");
}

// Until the server has accepted one CHMOD, a failure is just logged and the call succeeds, so
// servers without the command do not fail a run. After the first success a failure is returned as
// an error.
util::Error FTPSyncConnection::Chmod(const std::string& path, FileMode mode) {
  FinishStores();
  if (util::Error err = confine(path)) return err;
  const std::string perm = util::Sprintf("%03o", mode.Perm());
  const std::string command = util::Sprintf("SITE CHMOD %s %s", perm, path);
  if (supportsSiteChmod()) {
    logger.Debugf("Setting permissions to '%s' for file %s", perm, path);
    auto sent = sendRawCommand(command);
    return sent.ok() ? util::Error() : sent.error();
  }
  if (sendRawCommand(command).ok()) {
    std::unique_lock lock(muFeatures);
    siteChmodSupported = FeatureSupport::kSupported;
  } else {
    logger.Warnf("CHMOD not supported on FTP server, unable to set permissions to '%s' for file %s",
                 perm, path);
  }
  return {};
}

std::vector<UnfinishedStore> FTPSyncConnection::TakeUnfinishedStores() {
  // Finishing a pending store can add its temporary file to the list, so this comes before the
  // list is taken.
  FinishStores();
  // Hands the list over and leaves it empty, so a leftover is given out once.
  return std::exchange(unfinished_, {});
}

util::Result<std::shared_ptr<managedSyncConnection>> NewFtpConnection(ConnectionContext context) {
  // Only creates the object; the login happens in Connect. Using make_shared is what lets OpenRead
  // call shared_from_this.
  return std::shared_ptr<managedSyncConnection>(
      std::make_shared<FTPSyncConnection>(std::move(context)));
}

}  // namespace quorvane::connections
