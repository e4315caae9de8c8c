#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

namespace quorvane::log {

// 0 DEBUG, 1 INFO, 2 WARN, 3 ERROR; 4 as a minimum level lets nothing through.
using Level = int;
inline constexpr Level kDebug = 0;
inline constexpr Level kInfo = 1;
inline constexpr Level kWarn = 2;
inline constexpr Level kError = 3;
inline constexpr Level kOff = 4;

std::string LevelString(Level level);
// The 6-character tag that starts each line ("DEBUG ", "INFO  ", ...; six blanks otherwise).
std::string_view LevelTag(Level level);

struct Category {
  std::string Id;
  std::string Name;
  int Level = kDebug;  // the Logger's initial minimum level
};

class Manager;

// A logger of one category. Thread-safe. The level is checked before the message is
// formatted, so a dropped call costs one shared lock.
class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <typename... Args>
  void Debugf(std::string_view format, const Args&... args) { logf(kDebug, format, args...); }
  template <typename... Args>
  void Infof(std::string_view format, const Args&... args) { logf(kInfo, format, args...); }
  template <typename... Args>
  void Warnf(std::string_view format, const Args&... args) { logf(kWarn, format, args...); }
  template <typename... Args>
  void Errorf(std::string_view format, const Args&... args) { logf(kError, format, args...); }

  void Debug(std::string_view message) { log(kDebug, message); }
  void Info(std::string_view message) { log(kInfo, message); }
  void Warn(std::string_view message) { log(kWarn, message); }
  void Error(std::string_view message) { log(kError, message); }

  bool Enabled(Level level) const;
  void SetMinLevel(Level level);
  const std::string& Prefix() const { return prefix_; }

  // A logger that drops everything, for components created without one (mostly tests).
  static Logger& Discard();

 private:
  friend class Manager;
  Logger(Manager* manager, Category category, std::string prefix);

  template <typename... Args>
  void logf(Level level, std::string_view format, const Args&... args) {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      write(level, format);
    } else {
      write(level, util::Sprintf(format, args...));
    }
  }
  void log(Level level, std::string_view message) {
    if (Enabled(level)) write(level, message);
  }
  void write(Level level, std::string_view message);

  Manager* manager_;
  Category category_;
  std::string prefix_;
  mutable std::shared_mutex muMinLevel;
  Level minLevel_;
};

// Owns the log file, its rotation and the capture of the standard streams.
// The file is opened lazily on the first line.
class Manager {
 public:
  // Saves the current standard output and error, and adds the categories.
  static util::Result<std::unique_ptr<Manager>> NewFile(std::string path,
                                                        const std::vector<Category>& categories);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // nullptr for an unknown id.
  Logger* ForCategory(std::string_view id) const;
  void SetLevel(Level level);
  Level GetLevel() const;
  void SetMaxFileSize(std::int64_t bytes) { maxFileSize_ = bytes; }
  void WithNanos(bool on) { includeNanos_ = on; }
  void WithTimeZone(bool on) { includeZoneOffset_ = on; }

  // The standard output and error as they were when the Manager was created; writing to
  // them reaches the console past the capture.
  int StdOut() const { return stdOutFd_; }
  int StdErr() const { return stdErrFd_; }

  // Capture of fd 1, fd 2 and std::clog: every line printed there reaches the file with the
  // category's prefix and the given level, whatever the minimum levels.
  void RedirectStdOut(std::string_view id, Level level);
  void RedirectStdErr(std::string_view id, Level level);
  void RedirectStdLog(std::string_view id, Level level);

  // Restores the streams, ends the capture and closes the file. Later lines are lost.
  util::Error Close();

  // Writes one line; errors lose the line and are returned for tests only. A line (of at most
  // 1 KiB) equal to one of the few seen most recently (level, prefix and message) within
  // kRepeatWindow of its first showing is not written but counted; the count follows as one
  // line "<message> [repeated N more times since hh:mm:ss]" once the window has passed (at the
  // next line, or at Close), or when other lines push it out.
  util::Error output(Level level, std::string_view prefix, std::string_view message);

  static constexpr std::chrono::seconds kRepeatWindow{10};

 private:
  struct Capture;
  struct Repeated {
    Level level;
    std::string prefix;
    std::string message;
    util::Time since;
    std::int64_t count;
  };
  static constexpr std::size_t kRecentLines = 8;
  // With muFile held: writes the counts of the lines whose window has passed (all with `all`).
  void flushRepeats(const util::Time& now, bool all);
  util::Error writeRepeats(const Repeated& r, const util::Time& now);
  util::Error writeLine(Level level, std::string_view prefix, std::string_view message,
                        const util::Time& now);
  Manager() = default;
  util::Error addCategories(const std::vector<Category>& categories);
  util::Error openFile();
  util::Error rotate();
  std::unique_ptr<Capture> startCapture(std::string_view id, Level level, int targetFd,
                                        bool stripStdLogStamp);

  std::mutex muFile;  // guards the file, its size and recent_; makes each line one write
  int fd_ = -1;
  std::vector<Repeated> recent_;
  std::int64_t fileSize_ = 0;
  bool closed_ = false;

  int stdOutFd_ = -1;
  int stdErrFd_ = -1;
  std::streambuf* stdLogBuf_ = nullptr;
  std::unique_ptr<Capture> stdOutCapture_, stdErrCapture_, stdLogCapture_;

  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
  std::atomic<bool> includeNanos_{true};
  std::atomic<bool> includeZoneOffset_{false};
  std::string filePath_;
  int maxBackupIndex_ = 4;
  std::atomic<std::int64_t> maxFileSize_{20971520};
  mutable std::shared_mutex muMinLevel;
  Level minLevel_ = kDebug;
};

}  // namespace quorvane::log
