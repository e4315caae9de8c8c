/*
 * Brings log calls and captured standard streams together in one rotating file. A Logger filters
 * by its own level and hands the text to Manager::output, which holds muFile while it folds
 * repeats, opens or rotates the file and writes the line. Captured text takes another way in: a
 * reader thread per stream splits a pipe into lines and calls output directly, past the level
 * filter. Because those threads need muFile, Close has to end them before it takes that lock and
 * shuts the file.
 */
#include "log/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <streambuf>

#include <fmt/format.h>

#include "util/strings.h"
#include "util/time.h"

namespace quorvane::log {
namespace {
// Longer lines are never counted as repeats (see Manager::output).
constexpr std::size_t kRepeatableLength = 1024;
}  // namespace

std::string LevelString(Level level) {
  switch (level) {
    case kDebug: return "DEBUG";
    case kInfo: return "INFO";
    case kWarn: return "WARN";
    case kError: return "ERROR";
    default: return "";
  }
}

std::string_view LevelTag(Level level) {
  switch (level) {
    case kDebug: return "DEBUG ";
    case kInfo: return "INFO  ";
    case kWarn: return "WARN  ";
    case kError: return "ERROR ";
    default: return "      ";
  }
}

// ---------------------------------------------------------------------------------------------
// Logger

Logger::Logger(Manager* manager, Category category, std::string prefix)
    : manager_(manager),
      category_(std::move(category)),
      prefix_(std::move(prefix)),
      minLevel_(category_.Level) {}

// Created once and never deleted, so references stay valid during static destruction. Its null
// manager makes Enabled return false, which keeps write from being reached.
Logger& Logger::Discard() {
  static Logger* discard = new Logger(nullptr, Category{"discard", "Discard", kOff}, "");
  return *discard;
}

bool Logger::Enabled(Level level) const {
  if (manager_ == nullptr) return false;
  std::shared_lock lock(muMinLevel);
  return level >= minLevel_;
}

void Logger::SetMinLevel(Level level) {
  std::unique_lock lock(muMinLevel);
  minLevel_ = level;
}

// Dereferences manager_ unchecked: log and logf call Enabled first, and that is false without a
// manager. A failed write is dropped here, so logging doesn't disturb the caller.
void Logger::write(Level level, std::string_view message) {
  (void)manager_->output(level, prefix_, message);
}

// ---------------------------------------------------------------------------------------------
// Capture of standard streams

namespace {

// A streambuf that writes straight to a file descriptor, for std::clog.
class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) {}

 protected:
  // No put area is ever set, so single characters arrive here one by one and nothing waits in a
  // buffer. An eof argument carries no character; not_eof turns it into a success value.
  int_type overflow(int_type ch) override {
    if (ch == traits_type::eof()) return traits_type::not_eof(ch);
    char c = static_cast<char>(ch);
    return writeAll(&c, 1) ? ch : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return writeAll(s, static_cast<size_t>(n)) ? n : 0;
  }

 private:
  // A write may take only part of the text, so the loop goes on with the rest. A result of 0
  // counts as failure, since retrying it could spin forever.
  bool writeAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  int fd_;
};

// Bounds the text held back while waiting for a line feed.
constexpr size_t kMaxCapturedLine = 64 * 1024;

}  // namespace

// Owns the pipe, the eventfd and the reader thread of one stream. The order in the destructor
// matters: wake the reader, join it, and only then close the descriptors it polls and reads. It
// also cleans up after a half-finished startCapture, hence the checks for -1 and for a thread that
// never started. std::clog must have its old buffer back before this is destroyed, because clogBuf
// goes with it.
struct Manager::Capture {
  int readFd = -1;
  int stopFd = -1;  // eventfd: wakes the reader at Close even if a child still holds the pipe
  int writeFd = -1;  // only for std::clog, which writes through FdStreamBuf
  std::unique_ptr<FdStreamBuf> clogBuf;
  std::thread reader;

  ~Capture() {
    if (stopFd >= 0) {
      std::uint64_t one = 1;
      (void)::write(stopFd, &one, sizeof one);
    }
    if (reader.joinable()) reader.join();
    for (int fd : {readFd, stopFd, writeFd}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Returns null for an unknown category or a failed system call before the thread starts, leaving
// the stream uncaptured. With a `targetFd` of 0 or more the pipe replaces that descriptor; with -1
// the write end is kept in the Capture for the caller to use.
std::unique_ptr<Manager::Capture> Manager::startCapture(std::string_view id, Level level,
                                                        int targetFd, bool stripStdLogStamp) {
  Logger* logger = ForCategory(id);
  if (logger == nullptr) return nullptr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  auto cap = std::make_unique<Capture>();
  cap->readFd = fds[0];
  cap->stopFd = eventfd(0, EFD_CLOEXEC);
  if (cap->stopFd < 0) {
    ::close(fds[1]);
    return nullptr;
  }
  if (targetFd >= 0) {
    // fd 1 and 2 stay inheritable so child processes' output is captured too.
    if (dup2(fds[1], targetFd) < 0) {
      ::close(fds[1]);
      return nullptr;
    }
    ::close(fds[1]);
  } else {
    cap->writeFd = fds[1];
  }
  std::string prefix = logger->Prefix();
  // The descriptors and the prefix are copied into the thread, so it doesn't depend on the Capture
  // object. It does use the Manager through `this`, which is why Close joins it.
  cap->reader = std::thread([this, readFd = cap->readFd, stopFd = cap->stopFd, level, prefix,
                             stripStdLogStamp] {
    std::string pending;
    char buf[8192];
    auto emit = [&](std::string_view line) {
      // Drops a leading stamp such as "2024/01/02 03:04:05 ": 20 characters with the blank, index
      // 0 being the first digit of the year and 18 the last of the seconds. The file gets its own
      // timestamp. Only these two positions are tested.
      if (stripStdLogStamp && line.size() >= 20 && line[0] >= '0' && line[0] <= '9' &&
          line[18] >= '0' && line[18] <= '9') {
        line.remove_prefix(20);
      }
      (void)output(level, prefix, line);
    };
    bool stopping = false;
    for (;;) {
      struct pollfd pfd[2] = {{readFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      // Once asked to stop, drain what is already in the pipe and leave.
      int n = poll(pfd, stopping ? 1 : 2, stopping ? 0 : -1);
      if (n < 0 && errno == EINTR) continue;
      // While waiting normally the timeout is infinite, so 0 comes up only after the stop request,
      // when the pipe has nothing left to give.
      if (n <= 0) break;
      // The stop event doesn't end the loop by itself: if the pipe is readable too, this pass
      // still reads it.
      if (!stopping && (pfd[1].revents & POLLIN)) stopping = true;
      if (!(pfd[0].revents & (POLLIN | POLLHUP))) {
        if (stopping) break;
        continue;
      }
      ssize_t r = ::read(readFd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      // A read can end in the middle of a line. With "ab\ncd" in `pending`, "ab" is emitted and
      // "cd" stays until later reads complete it.
      pending.append(buf, static_cast<size_t>(r));
      size_t start = 0;
      for (;;) {
        size_t nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        size_t end = nl;
        // Accepts CR LF line ends too; the carriage return would otherwise show up escaped in the
        // log.
        if (end > start && pending[end - 1] == '\r') --end;
        emit(std::string_view(pending).substr(start, end - start));
        start = nl + 1;
      }
      pending.erase(0, start);
      // An overlong line is cut into pieces so the stream keeps draining.
      while (pending.size() >= kMaxCapturedLine) {
        emit(std::string_view(pending).substr(0, kMaxCapturedLine));
        pending.erase(0, kMaxCapturedLine);
      }
    }
    // Last words without a line feed would be lost without this.
    if (!pending.empty()) emit(pending);
  });
  return cap;
}

// ---------------------------------------------------------------------------------------------
// Manager

util::Result<std::unique_ptr<Manager>> Manager::NewFile(std::string path,
                                                        const std::vector<Category>& categories) {
  std::unique_ptr<Manager> m(new Manager());
  m->filePath_ = std::move(path);
  // The minimum of 3 keeps the copy off descriptors 0 to 2 even if one of them is closed. If
  // duplication fails the field is -1, and Close then skips restoring that stream.
  m->stdOutFd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  m->stdErrFd_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  m->stdLogBuf_ = std::clog.rdbuf();
  if (util::Error err = m->addCategories(categories)) return err;
  return m;
}

Manager::~Manager() { (void)Close(); }

// Checks all categories before creating a logger, so an invalid one leaves loggers_ untouched.
// Names are padded to the longest, in bytes, to align the messages: with "App" and "Storage" the
// prefixes are "[App    ] " and "[Storage] ".
util::Error Manager::addCategories(const std::vector<Category>& categories) {
  size_t longest = 0;
  for (const Category& c : categories) {
    if (util::TrimView(c.Id).empty()) return util::Error::Format("missing id in log category: %s", c.Name);
    if (util::TrimView(c.Name).empty()) return util::Error::Format("missing name in log category: %s", c.Id);
    longest = std::max(longest, c.Name.size());
  }
  for (const Category& c : categories) {
    std::string prefix = "[" + c.Name + std::string(longest - c.Name.size(), ' ') + "] ";
    loggers_[c.Id] = std::unique_ptr<Logger>(new Logger(this, c, std::move(prefix)));
  }
  return {};
}

// The map owns the logger, so the pointer is valid as long as the Manager lives.
Logger* Manager::ForCategory(std::string_view id) const {
  auto it = loggers_.find(id);
  return it == loggers_.end() ? nullptr : it->second.get();
}

// Overrides the initial level of every category. minLevel_ only remembers the value for GetLevel;
// the filtering happens in the loggers, not in output.
void Manager::SetLevel(Level level) {
  std::unique_lock lock(muMinLevel);
  minLevel_ = level;
  for (auto& [id, logger] : loggers_) logger->SetMinLevel(level);
}

Level Manager::GetLevel() const {
  std::shared_lock lock(muMinLevel);
  return minLevel_;
}

// Does nothing while a capture is active, but a failed start leaves the pointer null, so a later
// call tries again.
void Manager::RedirectStdOut(std::string_view id, Level level) {
  if (!stdOutCapture_) stdOutCapture_ = startCapture(id, level, STDOUT_FILENO, false);
}

void Manager::RedirectStdErr(std::string_view id, Level level) {
  if (!stdErrCapture_) stdErrCapture_ = startCapture(id, level, STDERR_FILENO, false);
}

// std::clog is switched at the stream buffer, not at a descriptor, so its text stays apart from
// that of standard error. The capture must exist first, as it supplies the write end.
void Manager::RedirectStdLog(std::string_view id, Level level) {
  if (stdLogCapture_) return;
  stdLogCapture_ = startCapture(id, level, -1, true);
  if (stdLogCapture_) {
    stdLogCapture_->clogBuf = std::make_unique<FdStreamBuf>(stdLogCapture_->writeFd);
    std::clog.rdbuf(stdLogCapture_->clogBuf.get());
  }
}

// A second call, such as the destructor's after an explicit Close, finds no captures, repeats or
// descriptor left and returns no error.
util::Error Manager::Close() {
  // Put the streams back first: that closes the pipes' write ends, so the readers see the end.
  if (stdOutCapture_ && stdOutFd_ >= 0) {
    // Text still buffered in stdio has to go out while fd 1 is the pipe; after dup2 it would land
    // on the console instead of in the log.
    fflush(stdout);
    dup2(stdOutFd_, STDOUT_FILENO);
  }
  if (stdErrCapture_ && stdErrFd_ >= 0) dup2(stdErrFd_, STDERR_FILENO);
  if (stdLogCapture_) {
    std::clog.flush();
    std::clog.rdbuf(stdLogBuf_);
  }
  // Each reset joins a reader that may be inside output. Taking muFile before this point would
  // deadlock.
  stdOutCapture_.reset();
  stdErrCapture_.reset();
  stdLogCapture_.reset();

  std::lock_guard lock(muFile);
  // Pending counts must be written while the file can still be used; closed_ then stops late lines
  // from lazily opening it again.
  flushRepeats(util::Time::Now(), true);
  closed_ = true;
  util::Error err;
  if (fd_ >= 0 && ::close(fd_) != 0) err = util::Error::New(std::strerror(errno));
  fd_ = -1;
  return err;
}

// Permissions are tightened only on a folder created here, so an existing one keeps its mode.
// Since lines are appended, the size starts from what the file already holds, and rotation takes
// earlier runs into account.
util::Error Manager::openFile() {
  std::error_code ec;
  auto folder = std::filesystem::path(filePath_).parent_path();
  if (!folder.empty() && std::filesystem::create_directories(folder, ec)) {
    ::chmod(folder.c_str(), 0700);
  }
  int fd = ::open(filePath_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return util::Error::Format("error opening file: %s", std::strerror(errno));
  fd_ = fd;
  struct stat st {};
  fileSize_ = fstat(fd, &st) == 0 ? st.st_size : 0;
  return {};
}

// Expects an open fd_ and muFile held. With "logs/app.log" and an index of 4, app.4.log is
// deleted, app.3.log becomes app.4.log and so on down, and app.log becomes app.1.log. Going from
// high to low keeps a rename from overwriting a backup not yet moved. Backups that don't exist yet
// just make their rename fail, which is ignored.
util::Error Manager::rotate() {
  if (::close(fd_) != 0) {
    fd_ = -1;  // the descriptor is gone either way; the next line opens a fresh one
    return util::Error::New(std::strerror(errno));
  }
  fd_ = -1;
  std::string base = filePath_, ext;
  size_t dot = filePath_.rfind('.');
  size_t slash = filePath_.rfind('/');
  // A dot counts only after the last slash: "data.d/app" has no extension and becomes
  // "data.d/app.1".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    base = filePath_.substr(0, dot);
    ext = filePath_.substr(dot);
  }
  auto name = [&](int i) { return fmt::format("{}.{}{}", base, i, ext); };
  ::unlink(name(maxBackupIndex_).c_str());
  for (int i = maxBackupIndex_; i >= 2; --i) ::rename(name(i - 1).c_str(), name(i).c_str());
  ::rename(filePath_.c_str(), name(1).c_str());
  return openFile();
}

util::Error Manager::output(Level level, std::string_view prefix, std::string_view message) {
  std::lock_guard lock(muFile);
  if (closed_) return util::Error::New("log closed");
  util::Time now = util::Time::Now();
  // Removes one trailing line feed, since writeLine adds its own and would escape this one.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // A line that comes again and again (a failure in a loop) is written once per window, then
  // counted: it must not push everything else out of the rotated files.
  flushRepeats(now, false);
  // Long texts are pieces of one long line (a captured stream splits them): never counted.
  if (message.size() > kRepeatableLength) return writeLine(level, prefix, message, now);
  for (auto it = recent_.begin(); it != recent_.end(); ++it) {
    if (it->level == level && it->prefix == prefix && it->message == message) {
      // `since` is left alone, so a steady stream of repeats can't extend its window.
      ++it->count;
      // Kept while it keeps coming: the line seen least recently is the one to make room.
      std::rotate(it, it + 1, recent_.end());
      return {};
    }
  }
  // The front is the line seen least recently. Its count is written before it goes, or those
  // repeats would vanish.
  if (recent_.size() == kRecentLines) {
    (void)writeRepeats(recent_.front(), now);
    recent_.erase(recent_.begin());
  }
  // Starts at 0 because the first showing is written in full: five equal lines give one line and
  // "repeated 4 more times".
  recent_.push_back({level, std::string(prefix), std::string(message), now, 0});
  return writeLine(level, prefix, message, now);
}

// A line first seen at 12:00:00 is kept at 12:00:09 and dropped at 12:00:10. Its next showing is
// then written in full and opens a new window.
void Manager::flushRepeats(const util::Time& now, bool all) {
  std::erase_if(recent_, [&](const Repeated& r) {
    if (!all && now.Sub(r.since) < kRepeatWindow) return false;
    (void)writeRepeats(r, now);
    return true;
  });
}

util::Error Manager::writeRepeats(const Repeated& r, const util::Time& now) {
  if (r.count == 0) return {};
  util::Time::Civil c = r.since.ToCivil();
  return writeLine(r.level, r.prefix,
                   fmt::format("{} [repeated {} more times since {:02d}:{:02d}:{:02d}]", r.message,
                               r.count, c.hour, c.minute, c.second),
                   now);
}

// Expects muFile held. The size is checked before writing, so a file can pass the limit by its
// last line, and an oversized file from an earlier run is rotated before its first new line.
util::Error Manager::writeLine(Level level, std::string_view prefix, std::string_view message,
                               const util::Time& now) {
  if (fd_ < 0) {
    if (util::Error err = openFile()) return err;
  }
  if (fileSize_ > maxFileSize_) {
    if (util::Error err = rotate()) return err;
  }
  std::string line;
  line.reserve(128 + message.size());
  line.append(LevelTag(level));
  util::Time::Civil c = now.ToCivil();
  fmt::format_to(std::back_inserter(line), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year,
                 c.month, c.day, c.hour, c.minute, c.second);
  if (includeNanos_) fmt::format_to(std::back_inserter(line), ".{:06d}", now.Nanos() / 1000);
  if (includeZoneOffset_) {
    int off = now.OffsetSeconds();
    int a = off < 0 ? -off : off;
    fmt::format_to(std::back_inserter(line), "{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600,
                   a / 60 % 60);
  }
  line.push_back(' ');
  line.append(prefix);
  // One message is one line: a control character inside it (a file name with a line feed,
  // say) is written escaped, so no text can forge a line of its own.
  util::AppendEscapedControls(line, message);
  line.push_back('\n');
  ssize_t w = ::write(fd_, line.data(), line.size());
  // A failed write still counts, so a broken disk cannot hold rotation back forever.
  fileSize_ += static_cast<std::int64_t>(line.size());
  if (w < 0) return util::Error::New(std::strerror(errno));
  return {};
}

}  // namespace quorvane::log
