/*
 * Learns an origin file's permission bits from its open descriptor, or by path when the stream has
 * none.
 */
#include "engine/origin_mode.h"

#include <sys/stat.h>

namespace quorvane::engine {

std::optional<std::uint32_t> OriginPermissionBits(connections::SyncConnection& origin,
                                                  const std::string& path,
                                                  const connections::ReadStream& opened) {
  // The descriptor stays with the file being read even if its path is replaced; a failed fstat is
  // not retried by path.
  if (opened.Fd() >= 0) {
    struct stat st {};
    if (::fstat(opened.Fd(), &st) == 0) return static_cast<std::uint32_t>(st.st_mode & 0777);
    return std::nullopt;
  }
  auto info = origin.Stat(path);
  if (!info.ok()) return std::nullopt;
  return info->Mode.Perm();
}

}  // namespace quorvane::engine
