#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "connections/sync_connection.h"

namespace quorvane::engine {

// The permission bits (low nine) of the origin file at `path`, which `opened` reads: from the
// open descriptor when the origin is local, else from the origin's file information; none when
// they cannot be learnt.
std::optional<std::uint32_t> OriginPermissionBits(connections::SyncConnection& origin,
                                                  const std::string& path,
                                                  const connections::ReadStream& opened);

}  // namespace quorvane::engine
