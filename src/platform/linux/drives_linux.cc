/*
 * Works out which mounted file system a path lives on and what kind of drive is behind it, from
 * the kernel's mount table and the links under /sys. Drives reads the mount table anew for each
 * query, finds the entry with the longest matching mount point and follows its device number to a
 * disk. usbDriveReg answers just the USB question, from a snapshot it rebuilds when stale and
 * guards with a shared mutex. Both read through SystemFiles, whose real implementation comes first
 * here.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/drives.h"
#include "util/stopwatch.h"
#include "util/strings.h"

namespace quorvane::platform {
namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";
constexpr const char* kSysBlock = "/sys/block";
constexpr const char* kByLabel = "/dev/disk/by-label";
// Compared with "greater than", so a snapshot exactly 10 seconds old is still used.
constexpr auto kUsbRefreshPeriod = std::chrono::seconds(10);

// The code is a parameter because close and closedir may overwrite errno before the message is
// built.
util::Error errnoError(const std::string& op, const std::string& path, int code) {
  return util::Error::Format("%s %s: %s", op, path, std::strerror(code));
}

// Turns failed system calls into error results. It has no data members, so the single instance
// behind Real() can serve all callers.
class RealSystemFiles : public SystemFiles {
 public:
  util::Result<std::string> ReadFile(const std::string& path) const override {
    // /proc and /sys files report no useful size: read until the end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnoError("open", path, errno);
    std::string out;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal interrupted the read before any data arrived; trying again loses nothing.
        if (errno == EINTR) continue;
        const int code = errno;
        ::close(fd);
        return errnoError("read", path, code);
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  util::Result<std::string> ReadLink(const std::string& path) const override {
    std::string buf(4096, '\0');
    // readlink adds no terminating zero and returns the length, so the buffer is cut to that
    // length below.
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return errnoError("readlink", path, errno);
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  util::Result<std::vector<std::string>> ListDir(const std::string& path) const override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return errnoError("open", path, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; errno is what tells them apart, so it
    // must start at 0.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
    }
    // Saved before closedir, which may change errno.
    const int code = errno;
    ::closedir(d);
    if (code != 0) return errnoError("readdirent", path, code);
    // The system returns names in no particular order; sorting makes the results repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A lexically cleaned absolute path ("/a/./b/../c/" gives "/a/c"); empty for a relative one.
std::string cleanAbsolute(std::string_view path) {
  // Callers such as FindMount and IsUsbDrive take the empty text as the sign of a relative path.
  if (path.empty() || path[0] != '/') return {};
  return util::CleanSlashPath(path);
}

// A link target made absolute against the link's folder.
std::string resolveLink(const std::string& linkPath, const std::string& target) {
  if (!target.empty() && target[0] == '/') return cleanAbsolute(target);
  // For the link /sys/block/sdb with the target ../devices/x/block/sdb, the folder part
  // /sys/block/ is put in front and cleaning gives /sys/devices/x/block/sdb.
  const std::size_t slash = linkPath.rfind('/');
  return cleanAbsolute(linkPath.substr(0, slash + 1) + target);
}

// The last path element, ignoring trailing slashes: "../../sdb1" gives "sdb1", and "/" gives the
// empty text.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// mountinfo writes blanks, tabs, newlines and backslashes as octal escapes (\040).
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // All three digits must be present, and the first may be at most 3 so that the value fits a
    // byte: \040 is 0 * 64 + 4 * 8 + 0 = 32, a blank, and \377 is 255. Anything else is copied
    // unchanged.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      // Skips the three digits; the loop's own step passes the backslash.
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// udev writes unsafe label characters as \xHH ("My\x20Stick").
std::string unescapeHex(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs both hex digits: \x20 gives 2 * 16 + 0 = 32, a blank. An incomplete escape stays as it
    // is.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex(s[i + 2]) >= 0 &&
        hex(s[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3])));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Compares whole path elements: the character after the prefix must be "/", so /media/usb2 is not
// under /media/usb. The root needs its own case because its slash is already part of the prefix.
// The path must be cleaned and absolute.
bool underMountPoint(const std::string& path, const std::string& mountPoint) {
  if (mountPoint == "/") return true;
  return path.size() >= mountPoint.size() && path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

// The longest mount point holding the cleaned absolute path.
const std::string* longestMountPoint(const std::vector<std::string>& mountPoints,
                                     const std::string& path) {
  const std::string* best = nullptr;
  for (const auto& mp : mountPoints) {
    // ">=" lets a later entry replace an earlier one of the same length, as a later mount covers
    // an earlier one.
    if (underMountPoint(path, mp) && (best == nullptr || mp.size() >= best->size())) best = &mp;
  }
  return best;
}

bool hasUsbBusNode(const std::string& sysPath) {
  // The host controller's root hub appears as a path element "usb<bus number>".
  for (const auto& part : util::Split(sysPath, "/")) {
    // The length test matters because all_of is true for an empty range: "usb3" matches, while a
    // bare "usb" and "usb-storage" do not.
    if (part.size() > 3 && part.compare(0, 3, "usb") == 0 &&
        std::all_of(part.begin() + 3, part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

bool isRemoteFs(const MountEntry& m) {
  static const std::set<std::string, std::less<>> kRemote = {
      "nfs",           "nfs4",           "cifs",
      "smb3",          "smbfs",          "ncpfs",
      "afs",           "coda",           "ceph",
      "glusterfs",     "lustre",         "davfs",
      "sshfs",         "fuse.sshfs",     "fuse.rclone",
      "fuse.s3fs",     "fuse.glusterfs", "fuse.curlftpfs",
      "fuse.smbnetfs", "fuse.ceph-fuse", "fuse.gcsfuse",
      "fuse.juicefs",  "fuse.goofys",    "fuse.davfs2",
      "fuse.afpfs"};
  if (kRemote.count(m.FsType) != 0) return true;
  // Other FUSE file systems count as network ones when their source names a host
  // ("user@host:/path", "//host/share").
  if (util::StartsWith(m.FsType, "fuse.") || m.FsType == "fuse") {
    return m.Source.find(':') != std::string::npos || util::StartsWith(m.Source, "//");
  }
  return false;
}

// Kernel interfaces rather than storage. TypeOf reports them as unknown, which also keeps them out
// of GetDrives. The transparent comparison allows lookup by string_view without building a string.
bool isPseudoFs(std::string_view fsType) {
  static const std::set<std::string, std::less<>> kPseudo = {
      "proc",        "sysfs",  "cgroup",   "cgroup2", "devpts",     "securityfs", "debugfs",
      "tracefs",     "pstore", "bpf",      "mqueue",  "hugetlbfs",  "configfs",   "fusectl",
      "binfmt_misc", "autofs", "efivarfs", "nsfs",    "rpc_pipefs", "devtmpfs",   "selinuxfs"};
  return kPseudo.count(fsType) != 0;
}

}  // namespace

// Created on first use, so it is ready even when needed as a default argument during static
// initialisation.
const SystemFiles& SystemFiles::Real() {
  static const RealSystemFiles real;
  return real;
}

// Splits a line at blanks first and decodes escapes afterwards; the other way round, a mount point
// containing a blank would fall into two fields.
std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  for (const auto& line : util::Split(text, "\n")) {
    std::vector<std::string> f;
    for (auto& part : util::Split(line, " ")) {
      if (!part.empty()) f.push_back(std::move(part));
    }
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto dash = std::find(f.begin(), f.end(), "-");
    // The number of optional fields varies, so type and source are located from the dash. In "41
    // 29 8:17 / /media/My\040Stick rw - vfat /dev/sdb1 rw" the dash has index 6, the lowest
    // accepted, and type and source follow at 7 and 8.
    if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    MountEntry e;
    e.Device = f[2];
    e.MountPoint = unescapeOctal(f[4]);
    e.FsType = unescapeOctal(*(dash + 1));
    e.Source = unescapeOctal(*(dash + 2));
    out.push_back(std::move(e));
  }
  return out;
}

// The result points into the caller's vector, so that vector must stay alive and unchanged while
// the pointer is used.
const MountEntry* FindMount(const std::vector<MountEntry>& mounts, const std::string& path) {
  const std::string clean = cleanAbsolute(path);
  if (clean.empty()) return nullptr;
  const MountEntry* best = nullptr;
  for (const auto& m : mounts) {
    if (underMountPoint(clean, m.MountPoint) &&
        (best == nullptr || m.MountPoint.size() >= best->MountPoint.size())) {
      best = &m;
    }
  }
  return best;
}

util::Result<std::vector<MountEntry>> Drives::Mounts() const {
  auto text = files_.ReadFile(kMountInfo);
  if (!text.ok()) return text.error();
  return ParseMountInfo(*text);
}

// Follows the device link to its place under /sys/devices and takes the names after the last
// "/block/". A path ending in /block/sdb/sdb1 gives the disk sdb and the partition sdb1; one
// ending in /block/sdb gives sdb for both. Returns false when no block device can be found, and
// `out` may then be partly filled.
bool Drives::blockDevice(const MountEntry& mount, BlockDevice* out) const {
  std::string linkPath = "/sys/dev/block/" + mount.Device;
  auto link = files_.ReadLink(linkPath);
  if (!link.ok() && util::StartsWith(mount.Source, "/dev/")) {
    // Some file systems (btrfs) show an anonymous device number; the source names the device.
    linkPath = "/sys/class/block/" + baseName(mount.Source);
    link = files_.ReadLink(linkPath);
  }
  if (!link.ok()) return false;
  out->SysPath = resolveLink(linkPath, *link);
  const std::size_t block = out->SysPath.rfind("/block/");
  if (block == std::string::npos) return false;
  // 7 is the length of "/block/".
  auto parts = util::Split(std::string_view(out->SysPath).substr(block + 7), "/");
  if (parts.empty() || parts.front().empty()) return false;
  out->Disk = parts.front();
  out->Partition = parts.back();
  return true;
}

// Tests run from the file-system type to the device, so network and memory file systems are
// settled without a look at /sys.
int Drives::TypeOf(const MountEntry& mount) const {
  if (isRemoteFs(mount)) return kDriveRemote;
  if (mount.FsType == "tmpfs" || mount.FsType == "ramfs") return kDriveRamdisk;
  if (mount.FsType == "iso9660") return kDriveCdrom;
  // Must come before the device lookup, where a file system without a block device counts as
  // fixed.
  if (isPseudoFs(mount.FsType)) return kDriveUnknown;
  BlockDevice dev;
  if (!blockDevice(mount, &dev)) return kDriveFixed;
  if (util::StartsWith(dev.Disk, "sr")) return kDriveCdrom;
  if (util::StartsWith(dev.Disk, "zram") || util::StartsWith(dev.Disk, "ram")) return kDriveRamdisk;
  // Asked before the removable flag, because USB hard disks commonly report 0 there.
  if (hasUsbBusNode(dev.SysPath)) return kDriveRemovable;
  // The flag belongs to the whole disk, so Disk is used and not Partition. The file's text ends in
  // a line break, hence the trim.
  auto removable = files_.ReadFile(std::string(kSysBlock) + "/" + dev.Disk + "/removable");
  if (removable.ok() && util::Trim(*removable) == "1") return kDriveRemovable;
  return kDriveFixed;
}

int Drives::GetDriveType(const std::string& path) const {
  auto mounts = Mounts();
  if (!mounts.ok()) return kDriveUnknown;
  const MountEntry* m = FindMount(*mounts, path);
  return m == nullptr ? kDriveUnknown : TypeOf(*m);
}

// A relative path or an unreadable mount table is an error, whereas a volume without a device or
// label gives an empty name.
util::Result<std::string> Drives::GetVolumeName(const std::string& path) const {
  auto mounts = Mounts();
  if (!mounts.ok()) return mounts.error();
  const MountEntry* m = FindMount(*mounts, path);
  if (m == nullptr) return util::Error::Format("no volume for %s", path);
  BlockDevice dev;
  if (!blockDevice(*m, &dev)) return std::string();
  // No labelled volume at all: udev does not create the folder.
  auto labels = files_.ListDir(kByLabel);
  if (!labels.ok()) return std::string();
  for (const auto& name : *labels) {
    const std::string linkPath = std::string(kByLabel) + "/" + name;
    auto target = files_.ReadLink(linkPath);
    // Each label is a link to its device, such as ../../sdb1, so the last element is compared with
    // the partition. The escaped name is needed to read the link; decoding is for the result.
    if (target.ok() && baseName(*target) == dev.Partition) return unescapeHex(name);
  }
  return std::string();
}

util::Result<std::vector<std::string>> Drives::GetDrives() const {
  auto mounts = Mounts();
  if (!mounts.ok()) return mounts.error();
  // The last entry for a mount point is the one in effect.
  std::map<std::string, const MountEntry*> byPoint;
  for (const auto& m : *mounts) byPoint[m.MountPoint] = &m;
  std::vector<std::string> out{"/"};
  // The map iterates in sorted order, which sorts the result after the leading "/". The root is in
  // the list already, whatever its type.
  for (const auto& [point, m] : byPoint) {
    if (point == "/") continue;
    const int type = TypeOf(*m);
    if (type == kDriveRemovable || type == kDriveRemote || type == kDriveCdrom) {
      out.push_back(point);
    }
  }
  return out;
}

// These free functions build a Drives over the real files for each call and keep nothing between
// calls.
int GetDriveType(const std::string& path) { return Drives().GetDriveType(path); }
util::Result<std::string> GetVolumeName(const std::string& path) {
  return Drives().GetVolumeName(path);
}
util::Result<std::vector<std::string>> GetDrives() { return Drives().GetDrives(); }

usbDriveReg::usbDriveReg(log::Logger& logger, const SystemFiles& files, Clock clock)
    : logger(logger), files_(files), clock_(std::move(clock)) {
  // Tests the member, since the parameter has been moved from. Tests can pass a clock of their own
  // to control ageing.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// Refreshes the snapshot if needed, then looks the path up in it. The first shared lock ends with
// its block because retrieveUsbDrives takes the same mutex exclusively; holding on to it would
// deadlock.
bool usbDriveReg::IsUsbDrive(const std::string& path) {
  const auto now = clock_();
  bool stale;
  {
    std::shared_lock<std::shared_mutex> lock(muUsbDrives);
    // `now` was read before the lock, so another thread may have stored a later time meanwhile;
    // the distance is therefore taken in either direction.
    const auto age = now > usbDrivesFetched ? now - usbDrivesFetched : usbDrivesFetched - now;
    stale = !fetched || age > kUsbRefreshPeriod;
  }
  if (stale) retrieveUsbDrives();
  const std::string clean = cleanAbsolute(path);
  if (clean.empty()) return false;
  std::shared_lock<std::shared_mutex> lock(muUsbDrives);
  // The search covers all mount points, not just USB ones. With a network share mounted at
  // /media/usb/net inside a USB disk at /media/usb, a file on the share finds the share's mount
  // point and gives false.
  const std::string* mp = longestMountPoint(mountPoints, clean);
  return mp != nullptr && usbDrives.count(*mp) != 0;
}

// Collects the USB disks and their partitions, matches them against the mount table and then
// publishes the result in one step. If the disk list or mount table cannot be read, it returns
// early with the old snapshot and time untouched, so a stale snapshot leads to another attempt on
// the next call.
void usbDriveReg::retrieveUsbDrives() {
  const auto stopwatch = util::Stopwatch::Start();
  struct LogElapsed {
    log::Logger& logger;
    const util::Stopwatch& sw;
    // Logging from the destructor covers the early returns too. The stopwatch is declared first so
    // that it outlives this object.
    ~LogElapsed() { logger.Debugf("Retrieve Usb drives took %s", sw.ElapsedTimeText()); }
  } logElapsed{logger, stopwatch};

  auto disks = files_.ListDir(kSysBlock);
  if (!disks.ok()) {
    logger.Warnf("Error in query '%s': %v", kSysBlock, disks.error());
    return;
  }
  auto mountText = files_.ReadFile(kMountInfo);
  if (!mountText.ok()) {
    logger.Warnf("Error in query '%s': %v", kMountInfo, mountText.error());
    return;
  }
  const std::vector<MountEntry> mounts = ParseMountInfo(*mountText);

  std::set<std::string> usbDevices;  // "major:minor" of USB disks and their partitions
  std::set<std::string> usbNames;    // their names ("sdb", "sdb1")
  for (const auto& disk : *disks) {
    const std::string diskPath = std::string(kSysBlock) + "/" + disk;
    auto link = files_.ReadLink(diskPath);
    if (!link.ok()) {
      logger.Warnf("Error in query '%s': %v", diskPath, link.error());
      // A disk that cannot be resolved is left out without stopping the search for others.
      continue;
    }
    const std::string sysPath = resolveLink(diskPath, *link);
    std::string interfaceType = "other";
    // The order matters: a USB disk's path usually has a "/host" element as well and would
    // otherwise be labelled SCSI. Among these labels, just "USB" affects the result; the others
    // serve the log.
    if (hasUsbBusNode(sysPath)) {
      interfaceType = "USB";
    } else if (sysPath.find("/nvme") != std::string::npos) {
      interfaceType = "NVMe";
    } else if (sysPath.find("/ata") != std::string::npos) {
      interfaceType = "ATA";
    } else if (sysPath.find("/virtual/") != std::string::npos) {
      interfaceType = "virtual";
    } else if (sysPath.find("/virtio") != std::string::npos) {
      interfaceType = "virtio";
    } else if (sysPath.find("/host") != std::string::npos) {
      interfaceType = "SCSI";
    }
    std::string caption;
    for (const char* f : {"/device/vendor", "/device/model"}) {
      auto v = files_.ReadFile(diskPath + f);
      if (!v.ok()) continue;
      const std::string t = util::Trim(*v);
      if (t.empty()) continue;
      // Vendor and model are joined by one blank, which the search in the caption below relies on,
      // as its text spans both.
      if (!caption.empty()) caption += " ";
      caption += t;
    }
    if (caption.empty()) caption = disk;
    logger.Debugf("Disk found: %s (%s)", caption, interfaceType);
    // Seagate Backup Plus disks count as USB whatever bus they report.
    const bool usb =
        interfaceType == "USB" || util::ToLower(caption).find("seagate bup") != std::string::npos;
    if (!usb) continue;

    usbNames.insert(disk);
    if (auto dev = files_.ReadFile(diskPath + "/dev"); dev.ok()) {
      usbDevices.insert(util::Trim(*dev));
    }
    if (auto children = files_.ListDir(diskPath); children.ok()) {
      for (const auto& child : *children) {
        // Partitions are subfolders whose names begin with the disk's, such as sdb1 in sdb; other
        // entries such as "queue" are passed over.
        if (!util::StartsWith(child, disk)) continue;
        usbNames.insert(child);
        if (auto dev = files_.ReadFile(diskPath + "/" + child + "/dev"); dev.ok()) {
          usbDevices.insert(util::Trim(*dev));
        }
      }
    }
  }

  // The last entry for a mount point is the one in effect.
  std::map<std::string, const MountEntry*> effective;
  // Later entries overwrite earlier ones. The pointers refer to `mounts`, which lives until the
  // function returns.
  for (const auto& m : mounts) effective[m.MountPoint] = &m;
  std::set<std::string> found;
  for (const auto& [point, m] : effective) {
    // Some file systems (btrfs) show an anonymous device number; the source names the device.
    const bool onUsb =
        usbDevices.count(m->Device) != 0 ||
        (util::StartsWith(m->Source, "/dev/") && usbNames.count(baseName(m->Source)) != 0);
    if (!onUsb) continue;
    logger.Infof("USB drive found: %s", point);
    found.insert(point);
  }

  std::vector<std::string> points;
  for (const auto& m : mounts) points.push_back(m.MountPoint);
  // Locked after all file reading is done, so lookups are not held up by it. The sets and the time
  // change under one lock, and readers see either the old snapshot or the new one.
  std::unique_lock<std::shared_mutex> lock(muUsbDrives);
  usbDrives = std::move(found);
  mountPoints = std::move(points);
  // Read again here, so the 10 seconds count from the end of the refresh.
  usbDrivesFetched = clock_();
  fetched = true;
}

// Uses the real files and the steady clock. The registry keeps a reference to the logger, which
// must outlive it.
std::unique_ptr<UsbDriveRegistry> NewUsbDriveRegistry(log::Logger& logger) {
  return std::make_unique<usbDriveReg>(logger);
}

}  // namespace quorvane::platform
