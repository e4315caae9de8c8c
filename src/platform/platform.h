#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/result.h"

// Operating-system facilities behind small functions. The Linux implementation lives in
// linux/; another system adds its own implementation of the same declarations.
namespace quorvane::platform {

// Single-instance lock. Holding the returned object holds the lock; it is released when the
// process ends. Fails when another process holds a lock of the same name in the same place.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};
// `name` is the lock's name ("quorvane_mutex"); `folder`, when not empty, is where the lock
// file lives (so copies with different data folders run side by side); otherwise the user's
// runtime folder, or the temporary folder with the user id in the name.
// Fails with kErrAlreadyRunning when another process holds the lock; any other error (no
// usable folder, say) says what went wrong.
inline const util::Error kErrAlreadyRunning = util::Error::New("another copy is running");
// The folder of the lock when no folder is given: $XDG_RUNTIME_DIR when it names a folder,
// else $TMPDIR when it names a folder, else /tmp; an error when none of them is a folder.
util::Result<std::string> LockFolder();
util::Result<std::unique_ptr<InstanceLock>> CreateMutex(const std::string& name,
                                                        const std::string& folder);

// Cleaned full path of the running program, and its folder.
util::Result<std::string> Executable();
util::Result<std::string> ExecutableFolder();

// The roaming application-data folder: $XDG_CONFIG_HOME, else ~/.config.
util::Result<std::string> AppDataPath();
// The user's documents folder: XDG documents folder, else ~/Documents, else the home folder.
util::Result<std::string> LocalMyDocumentsPath();
util::Result<std::string> HomeDir();

// Installed physical memory in bytes; 0 when unknown.
std::uint64_t SystemMemory();
// "linux amd64": system and architecture for the log header.
std::string OsArch();
// The kernel release ("6.1.0-18-amd64").
util::Result<std::string> OsVersion();
std::string HostName();

// Whether the path's metadata can be read.
bool Exists(const std::string& path);

// The error a file operation wraps when the file does not exist (and nothing else).
inline const util::Error kErrFileNotFound = util::Error::New("file not found");

// The whole content of a regular file. The file is opened without blocking and checked before
// it is read, so a named pipe or a device in its place fails at once instead of hanging the
// caller. Only a file that does not exist fails with an error that Is(kErrFileNotFound); any
// other failure (permissions, I/O, not a regular file) is an error of its own.
util::Result<std::string> ReadRegularFile(const std::string& path);
// Replaces `path` atomically: the bytes go to a new owner-only temporary file beside it
// ("<path>.tmp-XXXXXX"), which is flushed to disk and renamed over `path`; a crash leaves the
// old file or the new one, never a mix.
util::Error WriteFileAtomic(const std::string& path, std::string_view bytes);
// Removes the temporary files WriteFileAtomic left for `path` when the process was killed
// mid-write; returns the paths removed. Call only while no write of `path` can run.
std::vector<std::string> RemoveStaleTemporaries(const std::string& path);
// Renames `from` to `to`, failing instead of replacing an existing `to`.
util::Error RenameNoReplace(const std::string& from, const std::string& to);

// Opens a URL or an existing local folder with the desktop's handler (xdg-open), without a
// shell, and waits for the opener to end. A missing opener, or one that fails (its exit
// status), is an error, never fatal.
util::Error OpenUrl(const std::string& url);

// Light application colours preferred by the desktop; false when unknown.
bool isAppsUseLightTheme();

// A small owner-only settings store of the program's own (in place of a registry), kept in
// $XDG_CONFIG_HOME/Pelomar/Quorvane/settings. Keys are plain names.
class SettingsStore {
 public:
  explicit SettingsStore(std::string path);
  static SettingsStore Default();
  util::Result<std::string> ReadString(const std::string& name) const;
  util::Result<std::uint64_t> ReadInteger(const std::string& name) const;
  util::Error WriteString(const std::string& name, const std::string& value);
  util::Error WriteInteger(const std::string& name, std::uint64_t value);
  const std::string& Path() const { return path_; }

 private:
  util::Result<std::vector<std::pair<std::string, std::string>>> load() const;
  std::string path_;
};

}  // namespace quorvane::platform
