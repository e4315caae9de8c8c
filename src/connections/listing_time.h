#pragma once

#include <string>

#include "connections/sync_connection.h"
#include "util/time.h"

namespace quorvane::connections {

// The modification time of a listed file whose listing may show only a date. Such a listing
// gives midnight (hour, minute and second 0 in the time's own zone): the precise time is then
// asked from the connection (ModTime of `path`) and used when that succeeds. Any other time,
// and the zero time, comes back as listed. The FTP connection calls this for the files of its
// listings, so the engine sees precise times without knowing the protocol.
util::Time RefineDateOnlyTime(SyncConnection& connection, const std::string& path,
                              const util::Time& listed);

}  // namespace quorvane::connections
