/*
 * Speaks FTP over one non-blocking IPv4 socket. Open dials, logs in and sets binary mode; after
 * that Send puts out commands in one write and Read takes replies off pending_ in the order they
 * arrive, so a reply left unread would be taken for the next command's. Store and List both go
 * through openData, which settles the transfer type, the data port and the command, and then move
 * the data while watching the control socket for an early reply. A failed control link goes
 * through linkFailed, which closes the socket and leaves Broken() true.
 */
#include "connections/ftp/ftp_control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "connections/errors.h"
#include "connections/ftp/ftp_connection.h"
#include "util/strings.h"

namespace quorvane::connections::ftp {

namespace {

// Limits on what one reply can make the client hold: the bytes of a line with no line feed in
// sight, and the lines kept. Lines past the second limit are still read up to the closing one, so
// that the replies stay in step.
constexpr std::size_t kMaxReplyLine = 64 * 1024;
constexpr std::size_t kMaxReplyLines = 10000;
constexpr std::size_t kUploadChunk = 256 * 1024;

// Returns 0 for a line that does not begin with three digits; "000" gives 0 too and so counts as
// no code.
int replyCode(std::string_view line) {
  if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
      !std::isdigit(static_cast<unsigned char>(line[1])) ||
      !std::isdigit(static_cast<unsigned char>(line[2]))) {
    return 0;
  }
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Closes a data connection on every way out, unless `fd` was set to -1 first.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Turns off Nagle's algorithm, which could hold a short command back until earlier bytes are
// acknowledged. A failure costs only time and is ignored.
void setNoDelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The port of an EPSV reply: "(<d><d><d>port<d>)" with any delimiter <d>.
int epsvPort(std::string_view text) {
  const std::size_t open = text.find('(');
  // Five characters from the bracket on make the reads up to open + 4 valid. In "(|||5001|)" the
  // digits start at open + 4 and give 5001.
  if (open == std::string_view::npos || open + 5 > text.size()) return 0;
  const char d = text[open + 1];
  if (text[open + 2] != d || text[open + 3] != d) return 0;
  int port = 0;
  std::size_t i = open + 4;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    port = port * 10 + (text[i] - '0');
    // Checked after each digit, so a long run of digits ends here before the int can overflow.
    if (port > 65535) return 0;
  }
  return i < text.size() && text[i] == d ? port : 0;
}

// The port of a PASV reply: the last two of six numbers "h1,h2,h3,h4,p1,p2". The address is not
// used: data goes to the address the control connection reached, as servers behind NAT need.
int pasvPort(std::string_view text) {
  int numbers[6] = {};
  int count = 0;
  for (std::size_t i = 0; i < text.size() && count < 6;) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    int n = 0;
    // The bound keeps n at 9999 or less, however many digits follow.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && n < 1000) {
      n = n * 10 + (text[i++] - '0');
    }
    numbers[count++] = n;
    // A number not directly followed by a comma starts the count again, so digits in the words
    // before the address do not shift it. In "(10,0,0,5,19,137)" the last two numbers give 19 *
    // 256 + 137 = 5001.
    if (i < text.size() && text[i] != ',' && count < 6) count = 0;
  }
  if (count < 6 || numbers[4] > 255 || numbers[5] > 255) return 0;
  const int port = numbers[4] * 256 + numbers[5];
  return port > 0 ? port : 0;
}

}  // namespace

util::Error ReplyRefusal(const ControlReply& reply) {
  return util::Error::WithDetail(util::Sprintf("%d %s", reply.code, reply.text),
                                 std::make_shared<FtpReplyError>(reply.code, reply.text));
}

Control::Control(int fd, std::chrono::milliseconds timeout, Log log)
    : fd_(fd), timeout_(timeout), log_(std::move(log)) {}

Control::~Control() {
  if (fd_ < 0) return;
  // No reply to the QUIT is waited for. MSG_DONTWAIT keeps a full send buffer from blocking the
  // destructor, and MSG_NOSIGNAL keeps a connection closed by the server from raising SIGPIPE.
  static constexpr std::string_view kQuit = "QUIT\r\n";
  (void)::send(fd_, kQuit.data(), kQuit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd_);
}

bool Control::Usable() const {
  if (fd_ < 0) return false;
  // The reply to an outstanding port request may be waiting here, unread and expected, so readable
  // data proves nothing and only a hang-up or an error counts.
  if (passiveAsked_) {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  if (!pending_.empty()) return false;
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

void Control::log(char mark, std::string_view line) const {
  // The log may be an empty std::function, which would throw if called.
  if (log_) log_(mark, line);
}

// Ends the control connection and builds the error that reports it. ECONNREFUSED before the
// greeting becomes kRefused, a failure after the greeting kLost, the rest kOther. An `err` of 0
// means there is no system reason to add. Later calls find fd_ at -1 and fail at once.
util::Error Control::linkFailed(const std::string& what, int err) {
  const bool greeted = greeted_;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::string text = what;
  if (err != 0) text += std::string(": ") + std::strerror(err);
  log('*', text);
  LinkError::Kind kind = LinkError::Kind::kOther;
  if (err == ECONNREFUSED && !greeted) {
    kind = LinkError::Kind::kRefused;
  } else if (greeted) {
    kind = LinkError::Kind::kLost;
  }
  util::Error reply = util::Error::WithDetail(text, std::make_shared<FtpReplyError>(0, text));
  return util::Error::WithDetail(text, std::make_shared<LinkError>(kind), reply);
}

util::Result<int> Control::dial(const ::sockaddr* address, unsigned length, bool data) {
  // Non-blocking from the start, so that connect can return with EINPROGRESS and the wait for it
  // be bounded by timeout_. The send and receive loops rely on the same mode.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Error::Format("cannot open a socket: %s", std::strerror(errno));
  int err = 0;
  if (::connect(fd, address, length) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
      socklen_t len = sizeof err;
      // A writable socket only means that the attempt has ended; SO_ERROR then tells how, and
      // leaves 0 in err when the connection stands.
      if (ready <= 0) {
        err = ready == 0 ? ETIMEDOUT : errno;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
  }
  if (err != 0) {
    ::close(fd);
    if (!data) return linkFailed("cannot connect", err);
    // The control connection is unharmed; the server tells why when it can (425 otherwise).
    const std::string text =
        std::string("cannot open the data connection: ") + std::strerror(err);
    log('*', text);
    return util::Error::WithDetail(text, std::make_shared<FtpReplyError>(425, text));
  }
  setNoDelay(fd);
  return fd;
}

util::Result<std::unique_ptr<Control>> Control::Open(const std::string& host, int port,
                                                     const std::string& user,
                                                     const std::string& password,
                                                     std::chrono::milliseconds timeout, Log log) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    // As a link that could not be set up: a name that does not resolve now may later.
    const std::string text = util::Sprintf("cannot resolve %s: %s", host, ::gai_strerror(rc));
    return util::Error::WithDetail(text, std::make_shared<LinkError>(LinkError::Kind::kOther),
                                   util::Error::WithDetail(
                                       text, std::make_shared<FtpReplyError>(0, text)));
  }
  // Made before there is a socket, because dial needs its time-out, its log and linkFailed. An
  // early return below destroys it, which closes the connection.
  std::unique_ptr<Control> control(new Control(-1, timeout, std::move(log)));
  auto fd = control->dial(found->ai_addr, found->ai_addrlen, false);
  ::freeaddrinfo(found);
  if (!fd.ok()) return fd.error();
  control->fd_ = *fd;

  auto greeting = control->ReadFinal();
  if (!greeting.ok()) return greeting.error();
  if (greeting->code != 220) return ReplyRefusal(*greeting);
  control->greeted_ = true;
  if (util::Error err = control->Send({"USER " + user})) return err;
  auto asked = control->ReadFinal();
  if (!asked.ok()) return asked.error();
  if (asked->code == 331 || asked->code == 332) {
    if (util::Error err = control->Send({"PASS " + password, "TYPE I"})) return err;
    auto in = control->ReadFinal();
    if (!in.ok()) return in.error();
    if (in->code != 230 && in->code != 202) return ReplyRefusal(*in);
  } else if (asked->code == 230) {
    if (util::Error err = control->Send({"TYPE I"})) return err;
  } else {
    return ReplyRefusal(*asked);
  }
  auto binary = control->ReadFinal();
  if (!binary.ok()) return binary.error();
  if (binary->code != 200) return ReplyRefusal(*binary);
  return control;
}

// Collects the bytes first and writes them at the end, so a command that `add` turns down means
// that none is sent. The caller owes a ReadFinal for each command, in the same order; the port
// request's reply is taken by readPassive or SkipPassive.
util::Error Control::Send(const std::vector<std::string>& commands, bool askPassive,
                          const std::vector<std::string>& after) {
  if (fd_ < 0) return linkFailed("the control connection is closed", 0);
  if (askPassive && passiveAsked_) return util::Error::New("a data port is already asked for");
  std::string bytes;
  auto add = [&](std::string_view c) -> util::Error {
    // The length is given because the set includes NUL, at which a plain C string would end.
    if (c.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return util::Error::Format("FTP command holds a line break: %s", util::Quote(std::string(c)));
    }
    log('>', util::StartsWith(c, "PASS ") ? std::string_view("PASS ******") : c);
    bytes += c;
    bytes += "\r\n";
    return {};
  };
  for (const std::string& c : commands) {
    if (util::Error err = add(c)) return err;
  }
  if (askPassive) (void)add(epsvRefused_ ? "PASV" : "EPSV");
  for (const std::string& c : after) {
    if (util::Error err = add(c)) return err;
  }
  if (util::Error err = writeAll(fd_, bytes, false, nullptr)) return err;
  // Set after the write succeeded: a request that did not go out has no reply to wait for.
  passiveAsked_ = passiveAsked_ || askPassive;
  return {};
}

// A refused port request is no error here, since its reply only had to be cleared out of the way
// of the next command's. Just a broken link is reported.
util::Error Control::SkipPassive() {
  if (!passiveAsked_) return {};
  passiveAsked_ = false;
  auto reply = ReadFinal();
  return reply.ok() ? util::Error() : reply.error();
}

// Serves both sockets: Send passes fd_, Store a data socket with `watchControl`. A send failure on
// fd_ breaks the link, while one on a data socket leaves it open so that the caller can read the
// server's reply. `early` may be null when `watchControl` is false. A final reply that comes early
// returns success with bytes unsent, so the caller must look at its code.
util::Error Control::writeAll(int fd, std::string_view bytes, bool watchControl,
                              ControlReply* early) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;
      if (fd == fd_) return linkFailed("cannot send to the server", err);
      // The server closed the data connection: its reply says why.
      return util::Error::Format("the data connection was closed: %s", std::strerror(err));
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {fd_, POLLIN, 0}};
    // Lines already in pending_ do not make the socket readable. The poll then gets a time-out of
    // 0, and its running out is no failure.
    const bool buffered = watchControl && replyBuffered();
    const int ready =
        ::poll(p, watchControl ? 2 : 1, buffered ? 0 : static_cast<int>(timeout_.count()));
    if (ready == 0 && !buffered) {
      return linkFailed("the server took nothing for too long", ETIMEDOUT);
    }
    if (ready < 0 && errno != EINTR) return linkFailed("cannot wait for the server", errno);
    if (watchControl && (buffered || (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)) {
      // A reply while the data still flows: a refusal (or a server that ended the transfer).
      auto reply = Read();
      if (!reply.ok()) return reply.error();
      // A preliminary reply such as 150 is dropped and the sending goes on.
      if (reply->code >= 200) {
        *early = *reply;
        return {};
      }
    }
  }
  return {};
}

// Takes one reply off pending_, filling it from the socket as needed; bytes past the reply stay
// for the next call. A reply that opens with "211-" runs to the first line with 211 and a blank,
// or 211 alone. Lines between may hold other text or codes.
util::Result<ControlReply> Control::Read() {
  if (fd_ < 0) return linkFailed("the control connection is closed", 0);
  ControlReply reply;
  std::vector<std::string> lines;
  for (;;) {
    const std::size_t eol = pending_.find('\n');
    if (eol == std::string::npos) {
      if (pending_.size() > kMaxReplyLine) return linkFailed("the server's reply line is too long", 0);
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        pending_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return linkFailed("the server closed the connection", 0);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return linkFailed("cannot read from the server", errno);
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
      if (ready == 0) return linkFailed("no reply from the server", ETIMEDOUT);
      if (ready < 0 && errno != EINTR) return linkFailed("cannot wait for the server", errno);
      continue;
    }
    std::string line = pending_.substr(0, eol);
    pending_.erase(0, eol + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    log('<', line);
    const int code = replyCode(line);
    const bool coded = code != 0 && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
    if (lines.empty()) {
      // Without a code on the first line there is no telling where the reply ends, so the link is
      // given up.
      if (!coded) return linkFailed("the server's reply makes no sense: " + line.substr(0, 200), 0);
      reply.code = code;
    }
    const bool last = coded && code == reply.code && (line.size() == 3 || line[3] == ' ');
    if (lines.size() < kMaxReplyLines) lines.push_back(std::move(line));
    if (!last) continue;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string_view l = lines[i];
      // The first and last lines lose their code and separator, those between stay whole:
      // "211-Features:", " MDTM", "211 End" becomes "Features:", " MDTM", "End". parseFeatures
      // relies on the blank kept before MDTM.
      if (i == 0 || i + 1 == lines.size()) l.remove_prefix(std::min<std::size_t>(4, l.size()));
      if (i > 0) reply.text += "\n";
      reply.text += l;
    }
    return reply;
  }
}

util::Result<ControlReply> Control::ReadFinal() {
  for (;;) {
    auto reply = Read();
    if (!reply.ok() || reply->code >= 200) return reply;
  }
}

util::Result<int> Control::readPassive() {
  // Cleared first, as the reply is used up whatever it says; Send would also turn down the PASV
  // request below if this were still set.
  passiveAsked_ = false;
  auto reply = ReadFinal();
  if (!reply.ok()) return reply.error();
  int port = 0;
  if (reply->code == 229) {
    port = epsvPort(reply->text);
  } else if (reply->code == 227) {
    port = pasvPort(reply->text);
  } else if (!epsvRefused_ && (reply->code == 500 || reply->code == 502)) {
    // Makes Send ask with PASV and keeps this branch from being taken again, so the recursion goes
    // one level deep.
    epsvRefused_ = true;
    if (util::Error err = Send({}, true)) return err;
    return readPassive();
  } else {
    return ReplyRefusal(*reply);
  }
  if (port == 0) return linkFailed("the server named no usable data port", 0);
  passiveWorks_ = true;
  return port;
}

// Once passiveWorks_ is set, a listing can send TYPE A, the port request and MLSD in one write;
// before that the MLSD waits until the data connection stands. With a port asked for in advance
// the order on the wire is port request, TYPE A, MLSD, and the replies are read to match. The
// caller owns the returned socket.
util::Result<int> Control::openData(bool ascii, const std::string& command) {
  const bool prefetched = passiveAsked_;
  const bool switchType = ascii != ascii_;
  // Only a server known to give ports gets the command before its port is read: one that
  // refuses EPSV would refuse the command too.
  const bool pipelined = passiveWorks_;
  std::vector<std::string> first;
  if (switchType) first.push_back(ascii ? "TYPE A" : "TYPE I");
  std::vector<std::string> after;
  if (pipelined) after.push_back(command);
  // There is nothing to send when the port was asked for earlier, the type is right and the
  // command has to wait.
  if (!first.empty() || !prefetched || !after.empty()) {
    if (util::Error err = Send(first, !prefetched, after)) return err;
  }
  auto readType = [&]() -> util::Error {
    auto reply = ReadFinal();
    if (!reply.ok()) return reply.error();
    if (reply->code >= 300) return ReplyRefusal(*reply);
    // Recorded only once the server agreed, so a refused switch is asked for again next time.
    ascii_ = ascii;
    return {};
  };
  // The replies come in the order of the commands: an earlier port request's first.
  if (switchType && !prefetched) {
    if (util::Error err = readType()) return err;
  }
  auto port = readPassive();
  if (!port.ok()) return port.error();
  if (switchType && prefetched) {
    if (util::Error err = readType()) return err;
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return linkFailed("cannot read the server's address", errno);
  }
  peer.sin_port = htons(static_cast<std::uint16_t>(*port));
  auto data = dial(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, true);
  if (!data.ok()) {
    if (!pipelined) return data.error();
    // The command went ahead: its reply says why there was no data connection (a folder that
    // is not there, say), and keeps the replies in step.
    auto reply = ReadFinal();
    if (!reply.ok()) return reply.error();
    return reply->code >= 300 ? ReplyRefusal(*reply) : data.error();
  }
  if (!pipelined) {
    // No FdCloser holds the data socket yet, so a failed send has to close it here.
    if (util::Error err = Send({command})) {
      ::close(*data);
      return err;
    }
  }
  return data;
}

// Waits on both sockets, because the data and the closing reply travel on separate connections and
// can arrive in either order. The end of the data connection ends the listing; a closing reply
// that came first is kept in `final`, else it is read afterwards.
util::Result<ControlReply> Control::List(const std::string& command, std::string* into,
                                         std::size_t limit, bool* overflowed) {
  auto opened = openData(true, command);
  if (!opened.ok()) return opened.error();
  const int data = *opened;
  FdCloser closer{data};
  std::optional<ControlReply> final;
  char buf[65536];
  for (;;) {
    pollfd p[2] = {{data, POLLIN, 0}, {fd_, POLLIN, 0}};
    // A reply read along with earlier ones waits in the buffer, where poll cannot see it.
    const bool buffered = !final && replyBuffered();
    const int ready =
        ::poll(p, final ? 1 : 2, buffered ? 0 : static_cast<int>(timeout_.count()));
    if (ready == 0 && !buffered) return linkFailed("the listing stalled", ETIMEDOUT);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return linkFailed("cannot wait for the server", errno);
    }
    if (!final && (buffered || (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)) {
      auto reply = Read();
      if (!reply.ok()) return reply.error();
      // A refusal ends it; the closing reply may come before the last of the data.
      if (reply->code >= 400) return reply;
      if (reply->code >= 200) final = *reply;
    }
    // The control socket alone may have woken the poll, with no data to read yet.
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::recv(data, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the end of the listing (or a data connection the server dropped)
    // A listing of exactly `limit` bytes still fits. The piece that would pass it is dropped
    // whole.
    if (into->size() + static_cast<std::size_t>(n) > limit) {
      *overflowed = true;
      // Linger switched on with a time of 0 makes close reset the connection.
      linger abort{1, 0};
      (void)::setsockopt(data, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      break;
    }
    into->append(buf, static_cast<std::size_t>(n));
  }
  ::close(data);
  // Disarms the closer: the number may by then belong to another descriptor of the process, which
  // a second close would hit.
  closer.fd = -1;
  if (final) return *final;
  // Read after a break-off too, so that the server's answer is not left for the next command.
  return ReadFinal();
}

// Reads and sends chunk by chunk until the source gives 0 bytes. Closing the data connection marks
// the end of the file, so it has to come before the wait for the reply; an empty source just
// closes at once. `sent` is added to, not reset.
util::Result<ControlReply> Control::Store(const std::string& path, ReadStream& source,
                                          std::int64_t* sent, util::Error* sourceError) {
  auto opened = openData(false, "STOR " + path);
  if (!opened.ok()) return opened.error();
  const int data = *opened;
  FdCloser closer{data};
  std::string buf(kUploadChunk, '\0');
  for (;;) {
    auto n = source.Read(buf.data(), buf.size());
    if (!n.ok()) {
      *sourceError = n.error();
      // Reset rather than close: the server must not take the part sent for the whole file.
      linger abort{1, 0};
      (void)::setsockopt(data, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      break;
    }
    if (*n == 0) break;
    *sent += static_cast<std::int64_t>(*n);
    ControlReply early;
    util::Error err = writeAll(data, std::string_view(buf.data(), *n), true, &early);
    // The order matters: a broken link has no reply left to read, an early reply speaks for
    // itself, and only then does a plain data failure leave the reason to the reply still to come.
    if (err && Broken()) return err;
    if (early.code != 0) {
      // A success reply while the source still had data cannot stand for the whole file, so it is
      // turned into a link failure.
      if (early.code < 300) {
        return linkFailed("the server ended the upload before its end", 0);
      }
      return early;
    }
    if (err) break;  // the server dropped the data connection: its reply follows
  }
  ::close(data);
  closer.fd = -1;
  return ReadFinal();
}

}  // namespace quorvane::connections::ftp
