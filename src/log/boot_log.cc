/*
 * Writes timestamped lines to one process-wide descriptor, holding the mutex for the whole call so
 * lines from different threads don't mix. After Close, Open can start the log again.
 */
#include "log/boot_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "util/strings.h"
#include "util/time.h"

namespace quorvane::log::bootlog {
namespace {
std::shared_mutex muBootLog;
int bootFd = -1;
}  // namespace

void Open(const std::string& folder) {
  std::unique_lock lock(muBootLog);
  if (bootFd >= 0) return;
  // O_TRUNC drops the previous contents, so the file covers one opening.
  bootFd = ::open((folder + "/boot.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

void WriteLine(std::string_view message) {
  std::unique_lock lock(muBootLog);
  if (bootFd < 0) return;
  util::Time now = util::Time::Now();
  util::Time::Civil c = now.ToCivil();
  int off = now.OffsetSeconds();
  // The sign is printed separately: an offset of -12600 gives a = 12600 and "-03:30".
  int a = off < 0 ? -off : off;
  std::string line = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}{}{:02d}:{:02d} ",
                                 c.year, c.month, c.day, c.hour, c.minute, c.second,
                                 now.Nanos() / 1000, off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  util::AppendEscapedControls(line, message);
  line.push_back('\n');
  (void)::write(bootFd, line.data(), line.size());
}

void Close() {
  std::unique_lock lock(muBootLog);
  if (bootFd >= 0) ::close(bootFd);
  bootFd = -1;
}

}  // namespace quorvane::log::bootlog
