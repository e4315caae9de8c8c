/*
 * Tests drive lookup against an in-memory set of Linux system files. A path is matched to a mount,
 * the mount's device number or source leads through the links to a disk, and the disk's bus and
 * attributes decide the answer. The Drives tests check types, labels and the list of roots. The
 * registry tests add a clock set by hand and count the scans of /sys/block, to show when answers
 * are reused. One last test asks the running machine.
 */
#include "platform/drives.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/temp_dir.h"

namespace quorvane::platform {
namespace {

using namespace std::chrono_literals;

// System files recorded from a desktop with a USB stick, an NFS, a CIFS and an sshfs mount,
// a card reader, a DVD, a Seagate Backup Plus on a SATA bridge and a btrfs USB disk.
const char* kMountInfo =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "27 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw,errors=remount-ro\n"
    "30 27 8:17 / /media/bob/MY\\040STICK rw,nosuid,nodev,relatime shared:120 - vfat /dev/sdb1 "
    "rw,fmask=0022,dmask=0022\n"
    "31 27 0:52 / /mnt/nfs rw,relatime shared:200 - nfs4 fileserver:/export/home rw,vers=4.2\n"
    "32 27 0:53 / /mnt/share rw,relatime shared:201 - cifs //nas/share rw,vers=3.1.1\n"
    "33 27 0:54 / /mnt/ssh rw,nosuid,nodev,relatime shared:202 - fuse.sshfs bob@host:/srv rw\n"
    "34 27 0:55 / /run/user/1000/gvfs rw,nosuid - fuse.gvfsd-fuse gvfsd-fuse rw\n"
    "35 27 8:33 / /mnt/card rw - ext4 /dev/sdc1 rw\n"
    "36 27 11:0 / /media/cdrom ro - udf /dev/sr0 ro\n"
    "37 27 0:23 / /dev/shm rw - tmpfs tmpfs rw\n"
    "38 27 8:65 / /media/bob/backup rw - ext4 /dev/sde1 rw\n"
    "39 27 0:45 / /media/bob/BTRFS rw - btrfs /dev/sdd1 rw\n"
    "garbage line\n";

// The bus can be told from the directory names: this path passes through an ata entry, the one
// below through a usb entry. Both end in a slash so that a disk name can be appended.
const char* kSataPath = "../devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/";
const char* kUsbPath =
    "../devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/"
    "6:0:0:0/block/";

// Answers from maps and gives an error for any path it doesn't hold, as a missing file would.
// Tests may edit the maps between calls to imitate a change in the system.
class FakeSystemFiles : public SystemFiles {
 public:
  FakeSystemFiles() {
    // Values keep the line end and the padding blanks that the kernel writes, so readers have to
    // trim them: "Cruzer Blade    \n" must show up in the log as "Cruzer Blade".
    files = {
        {"/proc/self/mountinfo", kMountInfo},
        {"/sys/block/sda/removable", "0\n"},
        {"/sys/block/sdb/removable", "0\n"},
        {"/sys/block/sdc/removable", "1\n"},
        {"/sys/block/sde/removable", "0\n"},
        {"/sys/block/sda/dev", "8:0\n"},
        {"/sys/block/sda/sda2/dev", "8:2\n"},
        {"/sys/block/sdb/dev", "8:16\n"},
        {"/sys/block/sdb/sdb1/dev", "8:17\n"},
        {"/sys/block/sdb/device/vendor", "SanDisk \n"},
        {"/sys/block/sdb/device/model", "Cruzer Blade    \n"},
        {"/sys/block/sdd/dev", "8:48\n"},
        {"/sys/block/sde/dev", "8:64\n"},
        {"/sys/block/sde/sde1/dev", "8:65\n"},
        {"/sys/block/sde/device/vendor", "Seagate \n"},
        {"/sys/block/sde/device/model", "BUP Slim BK\n"},
    };
    const std::string sata = kSataPath, usb = kUsbPath;
    // The btrfs mount has device number 0:45, which has no entry under /sys/dev/block. Its disk
    // can only be found by the source name, /dev/sdd1, through the /sys/class/block link.
    links = {
        {"/sys/dev/block/8:2", "../." + sata + "sda/sda2"},
        {"/sys/dev/block/8:17", "../." + usb + "sdb/sdb1"},
        {"/sys/dev/block/8:33",
         "../../devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0/block/sdc/sdc1"},
        {"/sys/dev/block/11:0",
         "../../devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sr0"},
        {"/sys/dev/block/8:65",
         "../../devices/pci0000:00/0000:00:1f.2/ata4/host3/target3:0:0/3:0:0:0/block/sde/sde1"},
        {"/sys/class/block/sdd1",
         "../../devices/pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/"
         "sdd/sdd1"},
        {"/sys/block/sda", sata + "sda"},
        {"/sys/block/sdb", usb + "sdb"},
        {"/sys/block/sdc",
         "../devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0/block/sdc"},
        {"/sys/block/sdd",
         "../devices/pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sdd"},
        {"/sys/block/sde",
         "../devices/pci0000:00/0000:00:1f.2/ata4/host3/target3:0:0/3:0:0:0/block/sde"},
        {"/sys/block/loop0", "../devices/virtual/block/loop0"},
        {"/dev/disk/by-label/MY\\x20STICK", "../../sdb1"},
        {"/dev/disk/by-label/root", "../../sda2"},
    };
    // Label names write a blank as \x20, whereas the mount table writes it as \040. Both have to
    // be decoded for the stick's path and label to come out right.
    dirs = {
        {"/sys/block", {"loop0", "sda", "sdb", "sdc", "sdd", "sde"}},
        {"/sys/block/sda", {"dev", "device", "removable", "sda1", "sda2"}},
        {"/sys/block/sdb", {"dev", "device", "removable", "sdb1"}},
        {"/sys/block/sdd", {"dev", "sdd1"}},
        {"/sys/block/sde", {"dev", "device", "sde1"}},
        {"/dev/disk/by-label", {"MY\\x20STICK", "root"}},
    };
  }

  util::Result<std::string> ReadFile(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return util::Error::New("open " + path + ": No such file or directory");
    return it->second;
  }
  util::Result<std::string> ReadLink(const std::string& path) const override {
    auto it = links.find(path);
    if (it == links.end()) return util::Error::New("readlink " + path + ": not found");
    return it->second;
  }
  util::Result<std::vector<std::string>> ListDir(const std::string& path) const override {
    if (path == "/sys/block") {
      // Counted before the failure check, so a refused listing also counts as an attempt. The
      // retry test relies on this.
      ++blockListings;
      if (failBlockListing) return util::Error::New("open /sys/block: Permission denied");
    }
    auto it = dirs.find(path);
    if (it == dirs.end()) return util::Error::New("open " + path + ": No such file or directory");
    return it->second;
  }

  std::map<std::string, std::string> files, links;
  std::map<std::string, std::vector<std::string>> dirs;
  // Mutable because the interface declares ListDir as const.
  mutable int blockListings = 0;
  bool failBlockListing = false;
};

TEST(DrivesTest, DriveTypeOfPaths) {
  FakeSystemFiles sys;
  Drives drives(sys);
  // The innermost mount that contains the path decides, compared by whole path elements: "MY
  // STICKS" isn't inside "MY STICK", so it falls back to "/" and is fixed. The stick has 0 in its
  // removable file and still counts as removable because of its USB bus, while the card reader
  // sits on ATA and counts because its file says 1. Dots are resolved first, so
  // /mnt/nfs/../card/./x is looked up as /mnt/card/x.
  struct Case {
    const char* path;
    int type;
  } cases[] = {
      {"/", kDriveFixed},
      {"/home/bob/docs", kDriveFixed},
      {"/media/bob/MY STICK/docs", kDriveRemovable},  // on the USB bus
      {"/media/bob/MY STICK", kDriveRemovable},
      {"/media/bob/MY STICKS/x", kDriveFixed},  // a sibling name, not inside the mount
      {"/mnt/nfs/a", kDriveRemote},
      {"/mnt/share", kDriveRemote},
      {"/mnt/ssh/x", kDriveRemote},
      {"/run/user/1000/gvfs", kDriveFixed},
      {"/mnt/card/x", kDriveRemovable},  // marked removable
      {"/media/cdrom", kDriveCdrom},
      {"/dev/shm/x", kDriveRamdisk},
      {"/proc/1", kDriveUnknown},
      {"/media/bob/BTRFS/x", kDriveRemovable},  // anonymous device number, named by its source
      {"/media/bob/backup", kDriveFixed},
      {"/mnt/nfs/../card/./x", kDriveRemovable},
      {"relative/path", kDriveUnknown},
      {"", kDriveUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(drives.GetDriveType(c.path), c.type) << c.path;

  // The same Drives object now has no mount table to read. Its answers have to follow the present
  // state and not the one from the calls above.
  sys.files.erase("/proc/self/mountinfo");
  EXPECT_EQ(drives.GetDriveType("/"), kDriveUnknown);
  EXPECT_FALSE(drives.GetDrives().ok());
}

TEST(DrivesTest, VolumeNamesAndDrives) {
  FakeSystemFiles sys;
  Drives drives(sys);
  // A mount without a label gives an empty name and still succeeds. Only a path that can't be
  // placed, such as a relative one, is an error.
  struct Case {
    const char* path;
    const char* label;
  } cases[] = {
      {"/media/bob/MY STICK/docs", "MY STICK"},
      {"/etc", "root"},
      {"/mnt/nfs", ""},
      {"/media/cdrom", ""},
  };
  for (const auto& c : cases) {
    auto label = drives.GetVolumeName(c.path);
    ASSERT_TRUE(label.ok()) << c.path;
    EXPECT_EQ(*label, c.label) << c.path;
  }
  EXPECT_FALSE(drives.GetVolumeName("relative").ok());

  auto roots = drives.GetDrives();
  ASSERT_TRUE(roots.ok());
  // Sorted by path, not in mount table order: BTRFS comes before MY STICK though it is mounted
  // later. The proc, tmpfs and gvfs mounts aren't listed, and neither is the fixed disk at
  // /media/bob/backup.
  EXPECT_EQ(*roots, (std::vector<std::string>{"/", "/media/bob/BTRFS", "/media/bob/MY STICK",
                                              "/media/cdrom", "/mnt/card", "/mnt/nfs", "/mnt/share",
                                              "/mnt/ssh"}));
}

// Joins the registry to the fake files, a real log file in a temporary folder and a clock that
// moves only when a test adds to it.
class UsbDriveRegistryTest : public ::testing::Test {
 protected:
  UsbDriveRegistryTest() {
    auto m = log::Manager::NewFile((logDir / "q.log").string(), {{"quorvane", "Quorvane"}});
    EXPECT_TRUE(m.ok());
    logs = std::move(*m);
    // The logs have to exist first, as the registry is given one of their categories. The clock
    // function reads the fixture's own field, so changing that field moves the registry's time
    // without any waiting.
    reg =
        std::make_unique<usbDriveReg>(*logs->ForCategory("quorvane"), sys, [this] { return now; });
  }
  std::string logText() { return logDir.ReadFile("q.log"); }

  FakeSystemFiles sys;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  testing::TempDir logDir;
  // Declared before the registry, so it is destroyed after it and the logger outlives its user.
  std::unique_ptr<log::Manager> logs;
  std::unique_ptr<usbDriveReg> reg;
};

TEST_F(UsbDriveRegistryTest, UsbDisksAndTheirMounts) {
  // The question here is narrower than the drive type. The card is removable but not USB, so the
  // answer is no. The backup disk is reported as fixed and ATA, yet its vendor and model make it
  // count as USB.
  struct Case {
    const char* path;
    bool usb;
  } cases[] = {
      {"/media/bob/MY STICK", true},
      {"/media/bob/MY STICK/a/b", true},
      {"/media/bob/BTRFS", true},
      {"/media/bob/backup/x", true},  // Seagate Backup Plus, whatever its bus
      {"/mnt/card", false},           // removable, but not USB
      {"/home/bob", false},
      {"/", false},
      {"relative", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reg->IsUsbDrive(c.path), c.usb) << c.path;
  // Read only after the lookups, because it is a lookup that starts the scan which writes these
  // lines.
  const std::string log = logText();
  // The duration is matched only up to the minutes, since the rest may vary.
  for (const char* line :
       {"Disk found: SanDisk Cruzer Blade (USB)", "Disk found: Seagate BUP Slim BK (ATA)",
        "USB drive found: /media/bob/MY STICK", "USB drive found: /media/bob/backup",
        "Retrieve Usb drives took 00:00:"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("USB drive found: /mnt/card"), std::string::npos);
}

TEST_F(UsbDriveRegistryTest, RefreshesAtMostEveryTenSeconds) {
  // The first lookup scans and starts the ten seconds. The one at five seconds reuses that result,
  // so the count stays at one.
  reg->IsUsbDrive("/media/bob/MY STICK");
  now += 5s;
  EXPECT_TRUE(reg->IsUsbDrive("/media/bob/MY STICK"));
  EXPECT_EQ(sys.blockListings, 1);
  // The stick is pulled: the answer changes with the next refresh only.
  sys.files["/proc/self/mountinfo"] = "27 1 8:2 / / rw - ext4 /dev/sda2 rw\n";
  // Exactly ten seconds after the scan the old answer still stands, although the mount is already
  // gone.
  now += 5s;
  EXPECT_TRUE(reg->IsUsbDrive("/media/bob/MY STICK"));
  // At eleven seconds the limit has passed, so this lookup scans again and finds only the root
  // mount.
  now += 1s;
  EXPECT_FALSE(reg->IsUsbDrive("/media/bob/MY STICK"));
  EXPECT_EQ(sys.blockListings, 2);
}

TEST_F(UsbDriveRegistryTest, FailedRefreshKeepsOldAnswerAndRetries) {
  sys.failBlockListing = true;
  // Nothing was found before this failure, so the answer kept is "no".
  EXPECT_FALSE(reg->IsUsbDrive("/media/bob/MY STICK"));
  EXPECT_NE(logText().find("Error in query '/sys/block': open /sys/block: Permission denied"),
            std::string::npos);
  sys.failBlockListing = false;
  // The clock hasn't moved since the failure. A failed scan therefore doesn't start the ten
  // seconds, otherwise this lookup would repeat the wrong answer.
  EXPECT_TRUE(reg->IsUsbDrive("/media/bob/MY STICK"));  // tried again at once
  EXPECT_EQ(sys.blockListings, 2);
}

// Uses the free functions on the running machine. What is mounted there varies, so only the root
// is checked.
TEST(DrivesTest, RealSystemAnswers) {
  auto roots = GetDrives();
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  EXPECT_EQ(roots->front(), "/");
  EXPECT_NE(GetDriveType("/"), kDriveUnknown);
}

}  // namespace
}  // namespace quorvane::platform
