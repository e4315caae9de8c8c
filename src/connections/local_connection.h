#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connections/sync_connection.h"

namespace quorvane::connections {

// Which folder a descriptor or path leads to (device and inode numbers).
struct FolderId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

// Files on this machine, with native POSIX paths ("/" separator, case-sensitive names). No link
// to open, never pooled. With a root set (SetRoot), every item is reached from the project
// folder's descriptor one path element at a time without following links, so a link below the
// root (also one swapped in later) fails the operation with SymlinkInPathError; and every
// write and delete first checks that its folder is still where the project folder's path leads,
// so a folder renamed away meanwhile (the project folder included) is never changed: the
// operation fails with OutsideRootError (a long store checks again just before its rename).
// Without a root paths are used as given (the folder browser). Dot files are ordinary content:
// listed and synchronised. Symbolic links and anything that is neither a regular file nor a
// folder are system items: never listed. Errors are classified with localError (folder flag
// true for ReadDir and MkdirAll), except Retrieve's.
class LocalSyncConnection : public managedSyncConnection {
 public:
  explicit LocalSyncConnection(ConnectionContext context);
  ~LocalSyncConnection() override;

  util::Error Connect() override { return {}; }
  // Lifts the confinement and hands the connection to the connector, which ignores local
  // connections.
  void Close() override;
  // Opens the project folder (following a link there only) and keeps its descriptor.
  util::Error SetRoot(const std::string& root) override;
  // Logs "Disconnect local: <key>".
  void Disconnect() override;
  model::Protocol Protocol() const override { return model::Protocol::kLocal; }
  void EnableDiagnostics() override {}
  std::string Diagnostics() const override { return {}; }

  // Sorted by name (byte order), without system items; each item left out is logged at debug
  // level as "Skip hidden file: <full path>". An entry whose information cannot be read stays,
  // with the error in Info().
  util::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  util::Result<FileInfo> Stat(const std::string& path) override;
  util::Result<FileInfo> Lstat(const std::string& path) override;
  util::Result<util::Time> ModTime(const std::string& path) override;
  util::Result<HiddenState> IsHidden(const std::string& path) override;
  bool EqualsPath(std::string_view a, std::string_view b) const override { return a == b; }
  std::string PathJoin(const std::vector<std::string>& elements) const override;
  std::string PathDir(const std::string& path) const override;
  util::Result<std::string> Getwd() override;
  util::Result<std::string> GetHomeDir() override;
  util::Error MkdirAll(const std::string& path) override;
  util::Error Remove(const std::string& path) override;
  // Writes a temporary file beside the target and renames it into place, keeping an existing
  // file's permission bits (and, when running as root, its owner). A failed store leaves the
  // old file as it was and no temporary file. A source error that is already a
  // ConnectionError (the other side's) is returned as it is.
  util::Error Store(const std::string& path, ReadStream& source) override;
  // Store with the modification time set on the new file before its rename (one look for the
  // folder, not two); permission bits are not applied.
  StoreOutcome StoreWith(const std::string& path, ReadStream& source, const StoreAttrs& attrs,
                         const StoreDone& done = {}) override;
  util::Error Retrieve(const std::string& path, WriteStream& sink) override;
  // The stream exposes its descriptor (ReadStream::Fd) for kernel copies.
  util::Result<std::unique_ptr<ReadCloser>> OpenRead(const std::string& path) override;
  // Access and modification time, nanoseconds kept; a zero time leaves both unchanged.
  util::Error Chtime(const std::string& path, const util::Time& time) override;
  // Permission bits are not applied to local files.
  util::Error Chmod(const std::string& path, FileMode mode) override { return {}; }

 private:
  // A path below the root, reached without following links: the descriptor of its folder and
  // its last element (empty for the root itself).
  struct Located;
  // Writes (and deletes) check that the item's folder is where the project folder's path
  // leads; kCreate makes missing folders on the way (MkdirAll).
  enum class Access { kRead, kWrite, kCreate };
  util::Result<Located> locate(const std::string& path, Access access = Access::kRead) const;
  util::Result<FileInfo> statConfined(const std::string& path, bool followRoot);
  util::Error store(const std::string& path, ReadStream& source, const util::Time& modTime,
                    util::Error& timeError);

  void dropCachedFolder() const;
  // The error of an operation whose folder is no longer where the project folder's path leads.
  util::Error movedAway(const std::string& path) const;

  // The project folder while a root is set, else -1; and which folder it is.
  int rootFd_ = -1;
  FolderId rootId_;
  // The folder of the last item reached below the root (path relative to it), or -1.
  mutable int cachedFd_ = -1;
  mutable std::string cachedParent_;
  mutable FolderId cachedId_;
};

// The connector's factory for protocol 1.
util::Result<std::shared_ptr<managedSyncConnection>> NewLocalConnection(ConnectionContext context);

// Local path functions; errors come unclassified.

// Hidden: the name starts with "."; system: a symbolic link or anything that is neither a
// regular file nor a folder (reported as hidden and system). A path that does not exist is
// neither; a path holding a NUL byte is an error.
util::Result<HiddenState> IsHidden(const std::string& path);
// Copies one regular file; the destination is created or truncated with the source's
// permission bits. Fails with "<source> is not a regular file" for anything else.
util::Error CopyFile(const std::string& source, const std::string& destination);
// The non-blank path elements, split on "/" ("\" is an ordinary name character on local
// paths); "/" alone gives none.
std::vector<std::string> SplitPathParts(std::string_view path);
// The roots the folder browser offers: "/" and the mounted removable, optical and network
// volumes.
util::Result<std::vector<std::string>> GetDrives();
// File information for a local path, following links.
util::Result<FileInfo> StatPath(const std::string& path);

}  // namespace quorvane::connections
