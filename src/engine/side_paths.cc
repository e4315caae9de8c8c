/*
 * Builds and checks item paths for one side of a synchronisation purely as text, without looking
 * at the file system. Join is the guarded way in, as it returns only paths that pass Below; Inner
 * relies on that check having been made.
 */
#include "engine/side_paths.h"

#include "util/strings.h"

namespace quorvane::engine {

SidePaths::SidePaths(connections::SyncConnection* connection, const std::string& directory)
    : conn_(connection),
      directory_(directory),
      base_(directory.empty() ? std::string() : connection->PathJoin({directory})) {}

// Expects a cleaned path: ".." is recognised only at the front, not in the middle.
bool SidePaths::Below(const std::string& full) const {
  if (full.empty()) return false;
  if (relativeBase()) {
    // Relative to the connection's working folder.
    return full != "." && full != ".." && full.front() != '/' && !util::StartsWith(full, "../");
  }
  if (base_ == "/") return full.size() > 1 && full.front() == '/';
  // The separator test keeps siblings out: with base "/srv/app", "/srv/app2/x" has "2" where "/"
  // must stand.
  return full.size() > base_.size() + 1 && util::StartsWith(full, base_) &&
         full[base_.size()] == '/';
}

std::string SidePaths::Join(const std::string& item) const {
  if (item.empty()) return {};
  std::string full = conn_->PathJoin({directory_, item});
  if (!Below(full)) return {};
  return full;
}

std::string SidePaths::Relative(const std::string& full) const {
  if (!relativeBase()) {
    if (util::StartsWith(full, directory_)) return full.substr(directory_.size());
    if (util::StartsWith(full, base_)) return full.substr(base_.size());
  }
  return full;
}

std::string SidePaths::Inner(const std::string& full) const {
  if (relativeBase()) return full;
  // For base "/srv/app", "/srv/app/a/b" gives "a/b"; the root's own slash is already the
  // separator, so only one character goes.
  return full.substr(base_ == "/" ? 1 : base_.size() + 1);
}

bool SidePaths::DirectChild(const std::string& full, const std::string& folder) const {
  return conn_->PathDir(full) == conn_->PathJoin({folder});
}

bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace quorvane::engine
