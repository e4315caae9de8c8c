#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "connections/sync_connection.h"
#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

namespace quorvane::engine {

// What a simulation saw of a target item, for the look again before it is overwritten or
// deleted.
struct SeenTarget {
  bool Exists = false;
  bool IsDir = false;
  std::int64_t Size = 0;
  util::Time ModTime;
  // For a folder: FolderFingerprint of its contents; 0 when not taken.
  std::uint64_t Fingerprint = 0;
};

// "changed since the simulation".
extern const util::Error kErrChangedSinceSimulation;

// A digest of everything below a folder (relative paths, kinds, sizes, modification times to the
// second), independent of listing order. Links and other system items are not part of it, as
// they are not part of a listing. `cancelled` is asked before each folder. `files`, when given,
// receives the number of regular files below the folder.
util::Result<std::uint64_t> FolderFingerprint(connections::SyncConnection& connection,
                                              const std::string& path,
                                              const std::function<bool()>& cancelled = {},
                                              std::uint64_t* files = nullptr);

// Looks at the target item at `path` again (without following links): success when it is what
// the simulation saw (kind, size and modification time; for a folder with a fingerprint, its
// contents), kErrChangedSinceSimulation when it changed, appeared or went away, or the error
// that kept it from being looked at. Times are compared exactly when `exactTimes`, else to the
// second.
util::Error CheckUnchanged(connections::SyncConnection& connection, const std::string& path,
                           const SeenTarget& seen, bool exactTimes);

}  // namespace quorvane::engine
