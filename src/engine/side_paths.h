#pragma once

#include <string>

#include "connections/sync_connection.h"

namespace quorvane::engine {

// The path rules of one side of a synchronisation: where an item's full path lies, and whether
// it stays below the project folder. Paths are built and cleaned by the side's connection.
class SidePaths {
 public:
  SidePaths() = default;
  SidePaths(connections::SyncConnection* connection, const std::string& directory);

  connections::SyncConnection& Connection() const { return *conn_; }
  // The project folder as configured, and as the connection cleans it.
  const std::string& Directory() const { return directory_; }
  const std::string& Base() const { return base_; }

  // Whether a cleaned full path lies strictly below the project folder.
  bool Below(const std::string& full) const;
  // The item's full path, or empty when it is empty or would not lie strictly below the
  // project folder (".." elements, say).
  std::string Join(const std::string& item) const;
  // The full path with the configured folder removed from its front.
  std::string Relative(const std::string& full) const;
  // The part of a path Below() the folder, without a leading separator.
  std::string Inner(const std::string& full) const;
  // Whether `full` is a direct child of `folder` (both as the connection builds them).
  bool DirectChild(const std::string& full, const std::string& folder) const;

 private:
  bool relativeBase() const { return base_.empty() || base_ == "."; }

  connections::SyncConnection* conn_ = nullptr;
  std::string directory_;
  std::string base_;
};

// A listing entry's name is one plain path element; a server that sends anything else must not
// steer a copy or a deletion elsewhere.
bool PlainName(const std::string& name);

}  // namespace quorvane::engine
