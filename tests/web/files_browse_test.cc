/*
 * Checks the folder browser from its small rules up to whole listings. Drive labels are tested
 * with made-up volume look-ups, some of which hang, so the time limit can be measured. Listing,
 * finding and naming folders run on a real local connection inside a temporary directory, with the
 * volume look-ups still faked so that the root and its label do not depend on the machine.
 */
#include "web/api/files_browse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "connections/local_connection.h"
#include "testing/temp_dir.h"

namespace quorvane::web::api {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// USB turns a fixed drive into an external one; a removable drive is external even without it.
// Types with no label of their own fall back to "Local Disk".
TEST(FilesBrowseTest, FallbackLabels) {
  struct {
    int type;
    bool usb;
    const char* want;
  } cases[] = {
      {platform::kDriveRemovable, false, "External Disk"},
      {platform::kDriveFixed, true, "External Disk"},
      {platform::kDriveRemote, false, "Network Drive"},
      {platform::kDriveFixed, false, "Local Disk"},
      {platform::kDriveCdrom, false, "Local Disk"},
      {platform::kDriveUnknown, false, "Local Disk"},
  };
  for (const auto& c : cases) EXPECT_EQ(FallbackDriveLabel(c.type, c.usb), c.want) << c.type;
}

// A look-up that hangs until the test ends.
struct Gate {
  // Guards open, which is both written and tested under it.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mu);
    // The predicate lets a look-up that arrives after Open() return at once, and makes it ignore
    // spurious wake-ups.
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(FilesBrowseTest, LabelsInParallelWithOneLimitForAll) {
  // Shared, and captured by value below, because a look-up that has been given up on may still be
  // waiting on the gate when DriveLabels returns.
  auto gate = std::make_shared<Gate>();
  // Atomic because the look-ups run in parallel and may count at the same time.
  std::atomic<int> usbAsked{0};
  LocalVolumes v;
  v.labelLimit = 300ms;
  v.volumeName = [gate](const std::string& drive) -> util::Result<std::string> {
    if (drive == "/mnt/hung") gate->Wait();
    if (drive == "/media/stick") return std::string("STICK");
    if (drive == "/mnt/broken") return util::Error::New("no label");
    return std::string();
  };
  v.driveType = [](const std::string& drive) {
    if (drive == "/media/card") return static_cast<int>(platform::kDriveRemovable);
    if (drive == "/mnt/hung" || drive == "/mnt/share") return static_cast<int>(platform::kDriveRemote);
    return static_cast<int>(platform::kDriveFixed);
  };
  v.isUsb = [&usbAsked](const std::string& drive) {
    ++usbAsked;
    return drive == "/media/usbdisk";
  };
  std::vector<std::string> drives = {"/", "/media/stick", "/media/card", "/media/usbdisk",
                                     "/mnt/share", "/mnt/broken"};
  // Twenty hanging volumes still cost one limit, not twenty.
  for (int i = 0; i < 20; ++i) drives.push_back("/mnt/hung");
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> labels = DriveLabels(drives, v, log::Logger::Discard());
  const auto took = std::chrono::steady_clock::now() - start;
  // Releases the hanging look-ups only after the time is taken; opened earlier, the gate would
  // hide a wait that ignores the limit.
  gate->Open();
  ASSERT_EQ(labels.size(), drives.size());
  EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 6),
            (std::vector<std::string>{"Local Disk", "STICK", "External Disk", "External Disk",
                                      "Network Drive", "Local Disk"}));
  // Their names never arrived in time, so the label comes from the drive type, which is remote.
  for (std::size_t i = 6; i < labels.size(); ++i) EXPECT_EQ(labels[i], "Network Drive");
  // One limit is 300 ms, while twenty in a row would take 6 s, so the bound tells the two apart
  // and leaves room for a slow machine.
  EXPECT_LT(took, 3s);
  // The removable card needs no USB look-up.
  EXPECT_EQ(usbAsked.load(), 24);
}

// Only a whole element equal to ".." is refused, with either separator, so names such as "..b"
// pass. The explicit length of 4 keeps the zero byte inside the last path.
TEST(FilesBrowseTest, AcceptablePaths) {
  struct {
    std::string path;
    bool want;
  } cases[] = {
      {"/home/user/docs", true},
      {"/", true},
      {"/a/..b/c..", true},
      {"/a/../etc", false},
      {"..", false},
      {"/a/..", false},
      {"a\\..\\b", false},
      {std::string("/a\0b", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptablePath(c.path), c.want) << c.path;
}

// Gives each test its own directory, a local connection and a single fixed drive "/" without a
// name, which must therefore be labelled "Local Disk". A failed assertion in SetUp keeps the test
// body from running with no connection.
class BrowseLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connections::ConnectionContext context;
    context.logger = &log::Logger::Discard();
    context.server.Protocol = model::Protocol::kLocal;
    context.key = "local";
    auto c = connections::NewLocalConnection(std::move(context));
    ASSERT_TRUE(c.ok());
    conn = *c;
    volumes.drives = [] { return util::Result<std::vector<std::string>>(std::vector<std::string>{"/"}); };
    volumes.volumeName = [](const std::string&) { return util::Result<std::string>(std::string()); };
    volumes.driveType = [](const std::string&) { return static_cast<int>(platform::kDriveFixed); };
    volumes.isUsb = [](const std::string&) { return false; };
  }

  testing::TempDir dir;
  std::shared_ptr<connections::managedSyncConnection> conn;
  LocalVolumes volumes;
};

TEST_F(BrowseLocalTest, FreeFolderNames) {
  fs::create_directories(dir / "New folder");
  fs::create_directories(dir / "New folder (2)");
  dir.WriteFile("New folder (3)", "a file takes the name too");
  auto free = FreeFolderName(*conn, (dir / "New folder").string());
  ASSERT_TRUE(free.ok()) << free.error().Message();
  EXPECT_EQ(free->name, "New folder (4)");
  EXPECT_EQ(free->path, (dir / "New folder (4)").string());
  // A trailing separator names the same folder.
  auto again = FreeFolderName(*conn, (dir / "Other").string() + "/");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->name, "Other");

  // With the plain name and (2) to (98) all taken, the search gives up with an error instead of
  // trying further numbers.
  for (int i = 4; i <= 98; ++i) fs::create_directories(dir / ("New folder (" + std::to_string(i) + ")"));
  EXPECT_FALSE(FreeFolderName(*conn, (dir / "New folder").string()).ok());
}

TEST_F(BrowseLocalTest, ListingsAndFindMode) {
  dir.WriteFile("tree/b.txt", "b");
  dir.WriteFile("tree/A.txt", "a");
  dir.WriteFile("tree/.hidden", "h");
  dir.WriteFile("tree/zdir/deep/inner/file.txt", "f");
  fs::create_directories(dir / "tree/Adir");
  fs::create_symlink(dir / "tree/zdir", dir / "tree/link");
  // The browser is handed the connection as a plain reference, which the fixture keeps alive for
  // the whole test.
  FileBrowser browser(*conn, log::Logger::Discard(), volumes);

  auto list = browser.GetFiles((dir / "tree").string(), 1);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> got;
  for (const FileEntry& e : *list) {
    got.push_back(e.name + (e.dir ? "/" : "") + (e.hidden ? " hidden" : ""));
    EXPECT_FALSE(e.files.has_value());
  }
  // Folders first, names without case; the link is a system item and never listed.
  EXPECT_EQ(got, (std::vector<std::string>{"Adir/", "zdir/", ".hidden hidden", "A.txt", "b.txt"}));

  // The second argument is the depth: 1 lists the folder alone, 2 also fills each folder in it.
  // Index 1 is "zdir", after "Adir", and its child "deep" is left unfilled.
  auto two = browser.GetFiles((dir / "tree").string(), 2);
  ASSERT_TRUE(two.ok());
  ASSERT_TRUE((*two)[1].files.has_value());
  EXPECT_EQ((*two)[1].files->at(0).name, "deep");
  EXPECT_FALSE((*two)[1].files->at(0).files.has_value());

  EXPECT_FALSE(browser.GetFiles((dir / "missing").string(), 1).ok());

  // Find mode: the root, then every folder on the way filled, down to the target's parent.
  const fs::path target = dir / "tree/zdir/deep";
  auto found = browser.FindPath(target.string(), false);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].name, "/");
  EXPECT_EQ((*found)[0].lbl, "Local Disk");
  // Points into found and moves down one listing per path element, so found must stay unchanged
  // during the walk.
  const std::vector<FileEntry>* level = &*(*found)[0].files;
  const FileEntry* entry = nullptr;
  for (const auto& part : fs::relative(target, "/")) {
    ASSERT_NE(level, nullptr) << part;
    entry = nullptr;
    for (const FileEntry& e : *level) {
      if (e.name == part.string()) entry = &e;
    }
    ASSERT_NE(entry, nullptr) << part;
    // Null once an entry has no listing. That is right for the last element; on an earlier one the
    // check at the top of the next round fails and names the element.
    level = entry->files ? &*entry->files : nullptr;
  }
  EXPECT_FALSE(entry->files.has_value());  // the target itself is not listed...
  auto expanded = browser.FindPath(target.string(), true);
  ASSERT_TRUE(expanded.ok());
  const FileEntry* e = &(*expanded)[0];
  // Walks the same path again, but through the entries, so that it ends on the target itself and
  // its own listing can be checked.
  for (const auto& part : fs::relative(target, "/")) {
    const FileEntry* next = nullptr;
    for (const FileEntry& x : *e->files) {
      if (x.name == part.string()) next = &x;
    }
    ASSERT_NE(next, nullptr);
    e = next;
  }
  ASSERT_TRUE(e->files.has_value());  // ...unless asked for
  EXPECT_EQ(e->files->at(0).name, "inner");
}

}  // namespace
}  // namespace quorvane::web::api
