#pragma once

#include <string>

#include "model/sync_server.h"
#include "util/error.h"

namespace quorvane::projects {

// A validation failure that concerns one field of the project form: "origin.dir" or
// "target.dir". Reached with err.As<FieldError>().
class FieldError : public util::ErrorDetail {
 public:
  explicit FieldError(std::string field) : Field(std::move(field)) {}
  std::string Field;
};

// An error with this text that names `field`.
util::Error NewFieldError(std::string field, std::string message);

// Checks the two project folders on their own, without looking at any disk: local folders
// must be absolute paths, and two folders on the same server (both local, or the same
// protocol, host, port and user) may not be equal, nor one inside the other, compared after
// cleaning. The error names the field of the folder to change.
util::Error CheckFolderPair(const model::SyncServer& origin, const model::SyncServer& target);

// CheckFolderPair, then, for two local folders, the same with the links in both folders' paths
// resolved (a missing end of a path stays as written), so a link cannot hide an overlap.
util::Error CheckProjectFolders(const model::SyncServer& origin, const model::SyncServer& target);

// A local path with its links resolved: the longest existing leading part through realpath,
// the rest appended as written. The path cleaned when nothing of it exists.
std::string ResolveLocalPath(const std::string& path);

}  // namespace quorvane::projects
