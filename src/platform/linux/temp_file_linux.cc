/*
 * Creates uniquely named files in the system's temporary folder, either handing back the open
 * descriptor with the path or closing it and returning the path alone.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/temp_file.h"

namespace quorvane::platform {

util::Result<OpenTempFile> CreateOpenTempFile(std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return util::Error::Format("temporary folder: %s", ec.message());
  // mkostemps replaces the six X characters. A prefix "q-" and suffix ".txt" under /tmp give
  // "/tmp/q-XXXXXX.txt", and the suffix length 4 tells it where they end.
  std::string name = (folder / std::string(prefix)).string() + "XXXXXX" + std::string(suffix);
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // mkostemps opens with O_EXCL and mode 0600 whatever the umask allows beyond it.
  int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return util::Error::Format("open %s: %s", name, std::strerror(errno));
  // The caller now owns the descriptor, and buf holds the final name.
  return OpenTempFile{fd, std::string(buf.data())};
}

util::Result<std::string> CreateTempFile(std::string_view prefix, std::string_view suffix) {
  auto file = CreateOpenTempFile(prefix, suffix);
  if (!file.ok()) return file.error();
  ::close(file->fd);
  return std::move(file->path);
}

}  // namespace quorvane::platform
