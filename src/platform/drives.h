#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/manager.h"
#include "util/error.h"
#include "util/result.h"

// Drives on Linux are mount points. Their kind comes from /proc/self/mountinfo and /sys, their
// labels from /dev/disk/by-label; everything is read through SystemFiles so that tests can
// feed recorded samples.
namespace quorvane::platform {

// Drive type codes (the numbers are shared with the other platforms).
enum DriveType : int {
  kDriveUnknown = 0,
  kDriveRemovable = 2,
  kDriveFixed = 3,
  kDriveRemote = 4,
  kDriveCdrom = 5,
  kDriveRamdisk = 6,
};

// Read access to the system's information files.
class SystemFiles {
 public:
  virtual ~SystemFiles() = default;
  virtual util::Result<std::string> ReadFile(const std::string& path) const = 0;
  // The target of a symbolic link as stored (often relative to the link's folder).
  virtual util::Result<std::string> ReadLink(const std::string& path) const = 0;
  // The names in a folder, without "." and "..".
  virtual util::Result<std::vector<std::string>> ListDir(const std::string& path) const = 0;

  // The real files of this machine.
  static const SystemFiles& Real();
};

// One line of /proc/self/mountinfo.
struct MountEntry {
  std::string MountPoint;
  std::string FsType;
  std::string Source;
  // "major:minor" of the device.
  std::string Device;
};

// The entries in file order; malformed lines are skipped. Escapes (\040 and the like) are
// decoded.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The entry a path lives on: the longest mount point that is the path or one of its parent
// folders (the later entry wins for the same mount point); nullptr for a relative path.
const MountEntry* FindMount(const std::vector<MountEntry>& mounts, const std::string& path);

// Drive classification over one SystemFiles.
class Drives {
 public:
  explicit Drives(const SystemFiles& files = SystemFiles::Real()) : files_(files) {}

  // The drive type of the file system the path lives on; kDriveUnknown for a relative path or
  // when the mount table cannot be read.
  int GetDriveType(const std::string& path) const;
  // The volume label of the file system the path lives on; empty when it has none.
  util::Result<std::string> GetVolumeName(const std::string& path) const;
  // The roots the folder browser offers: "/" first, then the mounted removable, optical and
  // network volumes, sorted.
  util::Result<std::vector<std::string>> GetDrives() const;

  // The mount table.
  util::Result<std::vector<MountEntry>> Mounts() const;
  // The type of one mounted file system.
  int TypeOf(const MountEntry& mount) const;

 private:
  struct BlockDevice {
    std::string Disk;       // "sdb"
    std::string Partition;  // "sdb1", or the disk for a whole-disk file system
    std::string SysPath;    // the resolved device path under /sys/devices
  };
  bool blockDevice(const MountEntry& mount, BlockDevice* out) const;

  const SystemFiles& files_;
};

int GetDriveType(const std::string& path);
util::Result<std::string> GetVolumeName(const std::string& path);
util::Result<std::vector<std::string>> GetDrives();

// Which local paths live on USB disks.
class UsbDriveRegistry {
 public:
  virtual ~UsbDriveRegistry() = default;
  // True when the path lives on a file system of a USB disk, according to a refresh at most
  // 10 seconds old.
  virtual bool IsUsbDrive(const std::string& path) = 0;
};

// The registry: disks under /sys/block whose device path runs through a USB bus node (or whose
// model names a Seagate Backup Plus); their mounted partitions are the USB drives. Refreshed
// inside IsUsbDrive when the last refresh is more than 10 seconds old.
class usbDriveReg : public UsbDriveRegistry {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit usbDriveReg(log::Logger& logger, const SystemFiles& files = SystemFiles::Real(),
                       Clock clock = {});
  bool IsUsbDrive(const std::string& path) override;

 private:
  void retrieveUsbDrives();

  log::Logger& logger;
  const SystemFiles& files_;
  Clock clock_;

  std::shared_mutex muUsbDrives;         // guards the three fields below
  std::set<std::string> usbDrives;       // mount points on USB disks
  std::vector<std::string> mountPoints;  // every mount point at the last refresh
  std::chrono::steady_clock::time_point usbDrivesFetched;
  bool fetched = false;
};

std::unique_ptr<UsbDriveRegistry> NewUsbDriveRegistry(log::Logger& logger);

}  // namespace quorvane::platform
