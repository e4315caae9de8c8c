#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/platform.h"
#include "testing/temp_dir.h"

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  testing::TempDir dir;
  auto first = CreateMutex("quorvane_mutex", dir.str());
  ASSERT_TRUE(first.ok());
  auto second = CreateMutex("quorvane_mutex", dir.str());
  EXPECT_FALSE(second.ok());
  // Another data folder is another scope.
  testing::TempDir other;
  EXPECT_TRUE(CreateMutex("quorvane_mutex", other.str()).ok());
  first->reset();
  EXPECT_TRUE(CreateMutex("quorvane_mutex", dir.str()).ok());
}

TEST(SettingsStore, RoundTripOwnerOnly) {
  testing::TempDir dir;
  SettingsStore store((dir / "Pelomar/Quorvane/settings").string());
  EXPECT_FALSE(store.ReadString("device").ok());
  ASSERT_FALSE(store.WriteString("device", "abc=def"));
  ASSERT_FALSE(store.WriteInteger("count", 42));
  ASSERT_FALSE(store.WriteString("device", "xyz"));
  EXPECT_EQ(*store.ReadString("device"), "xyz");
  EXPECT_EQ(*store.ReadInteger("count"), 42u);
  EXPECT_FALSE(store.ReadInteger("device").ok());
  EXPECT_TRUE(store.WriteString("bad=name", "x"));
  EXPECT_TRUE(store.WriteString("name", "two\nlines"));
  EXPECT_EQ(fs::status(store.Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(UserFolders, XdgDocumentsFolder) {
  testing::TempDir home;
  fs::create_directories(home / "Docs");
  home.WriteFile(".config/user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.str().c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*AppDataPath(), home.str() + "/.config");
  EXPECT_EQ(*LocalMyDocumentsPath(), home.str() + "/Docs");
  fs::remove_all(home / ".config");
  EXPECT_EQ(*LocalMyDocumentsPath(), home.str());  // no Documents folder: the home folder
  setenv("HOME", oldHome.c_str(), 1);
}

TEST(System, FactsAreSensible) {
  EXPECT_GT(SystemMemory(), 0u);
  EXPECT_EQ(OsArch().rfind("linux ", 0), 0u);
  EXPECT_TRUE(OsVersion().ok());
  EXPECT_TRUE(Exists("/"));
  EXPECT_FALSE(Exists("/no/such/path"));
  EXPECT_TRUE(OpenUrl("-x"));  // never passed on as an option
}

}  // namespace
}  // namespace quorvane::platform
