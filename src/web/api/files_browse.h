#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connections/sync_connection.h"
#include "log/manager.h"
#include "platform/drives.h"
#include "util/result.h"
#include "web/api/files_json.h"

// The folder browser's listings over one connection: a folder's entries, the root (the local
// machine's volumes, or "/" of a server), the tree down to a folder to reveal, and the free
// name of a new folder.
namespace quorvane::web::api {

// How long a volume label is waited for; the look-ups run in parallel, so the limit holds for
// the whole root, not per volume.
inline constexpr std::chrono::milliseconds kVolumeLabelLimit{3000};
// How long the content of the mounted volumes (other than "/") is waited for at the root. A
// volume not listed by then comes without content; the browser lists it when it is opened.
inline constexpr std::chrono::milliseconds kVolumeListLimit{500};

// What the local root needs of the system.
struct LocalVolumes {
  std::function<util::Result<std::vector<std::string>>()> drives;
  std::function<util::Result<std::string>(const std::string&)> volumeName;
  std::function<int(const std::string&)> driveType;
  std::function<bool(const std::string&)> isUsb;
  std::chrono::milliseconds labelLimit = kVolumeLabelLimit;
  std::chrono::milliseconds listLimit = kVolumeListLimit;

  // The machine's own volumes; `usb` may be null (no USB registry: nothing counts as USB).
  static LocalVolumes System(platform::UsbDriveRegistry* usb);
};

// The label of a volume whose name is empty or unknown: "External Disk" for a removable or USB
// volume, "Network Drive" for a remote one, else "Local Disk".
std::string FallbackDriveLabel(int driveType, bool usb);

// The label of each drive, in order: its volume name, or the fallback. The names are asked for
// in parallel and waited for at most `labelLimit` in all; a look-up still running then counts
// as failed ("timeout getting volume name for %s") and ends on its own later.
std::vector<std::string> DriveLabels(const std::vector<std::string>& drives,
                                     const LocalVolumes& volumes, log::Logger& logger);

// Folders first, then by lower-cased name (byte order).
void SortedFiles(std::vector<FileEntry>& list);

// Whether a requested path may be used: no NUL byte and no ".." element (either separator).
bool AcceptablePath(const std::string& path);

class FileBrowser {
 public:
  // `volumes` is used for the root of a local connection only.
  FileBrowser(connections::SyncConnection& connection, log::Logger& logger, LocalVolumes volumes);

  bool Local() const { return local_; }

  // One folder's entries (system items left out), sorted; the root when `path` is empty.
  util::Result<std::vector<FileEntry>> GetFilesList(const std::string& path);
  // With depth 2 or more, every folder entry (never a symbolic link) comes with its content
  // listed to depth - 1; a folder that cannot be listed keeps null content.
  util::Result<std::vector<FileEntry>> GetFiles(const std::string& path, int depth);
  // The root level with the folders on the way to `target` filled in, down to the listing of
  // its parent (and, with `expandTarget`, its own content). Folders on the way that cannot be
  // read are bridged with single entries. An error only when the root cannot be listed.
  util::Result<std::vector<FileEntry>> FindPath(const std::string& target, bool expandTarget);

 private:
  std::vector<std::string> split(const std::string& path) const;
  void listVolumesContent(std::vector<FileEntry>& root);

  connections::SyncConnection& c_;
  log::Logger& logger_;
  LocalVolumes volumes_;
  bool local_;
};

// The folder a create-folder request makes for `dir`: `dir` itself when nothing exists there,
// else "<base> (2)" ... "<base> (98)" beside it, the first that does not exist. The full path
// and the name; an error when every name is taken.
struct FreeFolder {
  std::string path;
  std::string name;
};
util::Result<FreeFolder> FreeFolderName(connections::SyncConnection& connection,
                                        const std::string& dir);

}  // namespace quorvane::web::api
