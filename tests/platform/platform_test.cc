/*
 * Tests the operating system layer with real files, locks and environment variables. The files
 * mostly live in temporary folders, and a lock is held for as long as the handle returned for it.
 * Tests that point variables such as HOME elsewhere note the old value first and put it back at
 * the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "testing/temp_dir.h"

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  testing::TempDir dir;
  auto first = CreateMutex("quorvane_mutex", dir.str());
  ASSERT_TRUE(first.ok());
  // Refused even within one process, so the lock can't be of a kind that belongs to the process as
  // a whole.
  auto second = CreateMutex("quorvane_mutex", dir.str());
  EXPECT_FALSE(second.ok());
  // Another data folder is another scope.
  testing::TempDir other;
  EXPECT_TRUE(CreateMutex("quorvane_mutex", other.str()).ok());
  // Dropping the handle frees the name at once, and the next attempt succeeds without a new
  // process.
  first->reset();
  EXPECT_TRUE(CreateMutex("quorvane_mutex", dir.str()).ok());
}

// Without a runtime folder and with TMPDIR naming a missing folder, the lock falls back to /tmp
// instead of failing (and nothing throws).
TEST(InstanceLock, FallsBackWhenTheTemporaryFolderIsMissing) {
  struct Saved {
    std::string name;
    // Keeps an unset variable apart from an empty one, so that each can be restored exactly as it
    // was.
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* n : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
  }
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", "/nonexistent/quorvane-tmp", 1);
  auto folder = LockFolder();
  ASSERT_TRUE(folder.ok()) << folder.error().Message();
  EXPECT_EQ(*folder, "/tmp");
  // /tmp is shared by everything on the machine, so the process id keeps test runs at the same
  // time from refusing each other.
  const std::string name = "quorvane_test_lock_" + std::to_string(::getpid());
  auto lock = CreateMutex(name, "");
  ASSERT_TRUE(lock.ok()) << lock.error().Message();
  auto second = CreateMutex(name, "");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(kErrAlreadyRunning));
  lock->reset();
  ::unlink(("/tmp/" + name + "-" + std::to_string(::getuid()) + ".lock").c_str());
  for (const auto& s : saved) {
    if (s.value) {
      setenv(s.name.c_str(), s.value->c_str(), 1);
    } else {
      unsetenv(s.name.c_str());
    }
  }
}

TEST(Files, ReadRegularFileNeverBlocksAndTellsAbsentApart) {
  testing::TempDir dir;
  auto missing = ReadRegularFile((dir / "none").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrFileNotFound));
  // An ordinary open for reading waits until someone writes to the pipe. Nobody does here, so a
  // reader without a guard would hang the test.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto pipe = ReadRegularFile((dir / "pipe").string());
  ASSERT_FALSE(pipe.ok());
  // The pipe and the folder exist, so they must fail with some other error than "not found".
  EXPECT_FALSE(pipe.error().Is(kErrFileNotFound));
  auto folder = ReadRegularFile(dir.str());
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(folder.error().Is(kErrFileNotFound));
  dir.WriteFile("f", "content");
  auto file = ReadRegularFile((dir / "f").string());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, "content");
}

TEST(SettingsStore, RoundTripOwnerOnly) {
  testing::TempDir dir;
  // The parent folders don't exist yet, so the first write has to create them.
  SettingsStore store((dir / "Pelomar/Quorvane/settings").string());
  EXPECT_FALSE(store.ReadString("device").ok());
  // The write calls return an error value, so false means success here and true further down means
  // the write was refused.
  ASSERT_FALSE(store.WriteString("device", "abc=def"));
  ASSERT_FALSE(store.WriteInteger("count", 42));
  ASSERT_FALSE(store.WriteString("device", "xyz"));
  EXPECT_EQ(*store.ReadString("device"), "xyz");
  EXPECT_EQ(*store.ReadInteger("count"), 42u);
  // The stored text "xyz" isn't a number, which gives an error and not a zero.
  EXPECT_FALSE(store.ReadInteger("device").ok());
  EXPECT_TRUE(store.WriteString("bad=name", "x"));
  EXPECT_TRUE(store.WriteString("name", "two\nlines"));
  // Only the owner may read or write the file, even after several writes.
  EXPECT_EQ(fs::status(store.Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(UserFolders, XdgDocumentsFolder) {
  testing::TempDir home;
  fs::create_directories(home / "Docs");
  home.WriteFile(".config/user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  // Copied before HOME is changed, because setenv may invalidate the pointer that getenv returned.
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.str().c_str(), 1);
  // With this variable set, the settings folder would not be derived from the temporary home.
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*AppDataPath(), home.str() + "/.config");
  EXPECT_EQ(*LocalMyDocumentsPath(), home.str() + "/Docs");
  fs::remove_all(home / ".config");
  EXPECT_EQ(*LocalMyDocumentsPath(), home.str());  // no Documents folder: the home folder
  setenv("HOME", oldHome.c_str(), 1);
}

TEST(System, FactsAreSensible) {
  // The values depend on the machine, so only their plausibility is checked.
  EXPECT_GT(SystemMemory(), 0u);
  EXPECT_EQ(OsArch().rfind("linux ", 0), 0u);
  EXPECT_TRUE(OsVersion().ok());
  EXPECT_TRUE(Exists("/"));
  EXPECT_FALSE(Exists("/no/such/path"));
  EXPECT_TRUE(OpenUrl("-x"));  // never passed on as an option
}

}  // namespace
}  // namespace quorvane::platform
