// The program in normal mode on a private session bus: its icon and menu, the opener, and the
// ways it ends (the menu, SIGTERM, logind's shutdown announcement), each with the data saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "desktop/bus_fixture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The running program with a stand-in opener on PATH that records its arguments.
class NormalModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.Ok());
    fs::create_directories(dir / "data");
    // Its presence turns the debug log on in normal mode.
    dir.WriteFile("data/debug.log", "");
    fs::path opener = dir.WriteFile(
        "bin/xdg-open", "#!/bin/sh\necho \"$@\" >> \"" + (dir / "opened").string() + "\"\n");
    fs::permissions(opener, fs::perms::owner_all);
    client = Connect(bus.Address());
  }
  void TearDown() override {
    program.reset();
    if (client != nullptr) g_object_unref(client);
  }

  void start() {
    port = FreePort();
    program = std::make_unique<Process>(
        QUORVANE_BINARY, std::vector<std::string>{},
        std::map<std::string, std::string>{
            {"QUORVANE_DATA_DIR", (dir / "data").string()},
            {"QUORVANE_PORT", std::to_string(port)},
            {"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
            {"DBUS_SYSTEM_BUS_ADDRESS", bus.Address()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_DATA_HOME", (dir / "share").string()},
            {"XDG_DATA_DIRS", (dir / "share").string()},
            {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(eventually([&] { return readFile(dir / "data" / "boot.log").find("Started") !=
                                        std::string::npos; }))
        << program->Output();
    startedInode = inode();
  }

  ino_t inode() {
    struct stat st {};
    return ::stat((dir / "data" / "quorvane.dat").c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string log() { return readFile(dir / "data" / "debug" / "quorvane.log"); }

  // Ended with status 0, and the final save replaced the data file.
  void expectStoppedAndSaved() {
    ASSERT_EQ(program->Wait(20s), 0) << program->Output();
    EXPECT_NE(inode(), 0u);
    EXPECT_NE(inode(), startedInode) << "the data file was not written at the end";
    std::string text = log();
    EXPECT_NE(text.find("Stopping Quorvane service..."), std::string::npos) << text;
    EXPECT_NE(text.find("Quorvane stopped in"), std::string::npos) << text;
  }

  void menuEvent(const std::string& service, std::int32_t id) {
    GVariant* r = Call(client, service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  }

  std::size_t openedLines() {
    std::string text = readFile(dir / "opened");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  PrivateBus bus;
  TempDir dir;
  GDBusConnection* client = nullptr;
  std::unique_ptr<Process> program;
  int port = 0;
  ino_t startedInode = 0;
};

TEST_F(NormalModeTest, MenuOpensTheInterfaceDoubleClickTooAndQuitStopsWithTheDataSaved) {
  FakeWatcher watcher(bus.Address());
  start();
  auto services = watcher.WaitForRegistrations(1, 15s);
  ASSERT_EQ(services.size(), 1u) << log();
  const std::string service = services[0];

  // The items are added once the program has started; the panel hears of them through
  // LayoutUpdated, the test asks until they are there.
  std::string layout;
  EXPECT_TRUE(eventually([&] {
    GVariant* reply = Call(client, service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (reply == nullptr) return false;
    gchar* text = g_variant_print(reply, FALSE);
    layout = text;
    g_free(text);
    g_variant_unref(reply);
    return layout.find("'Quit'") != std::string::npos;
  })) << layout;
  auto open = layout.find("'Open Quorvane'");
  auto sep = layout.find("'separator'");
  auto quit = layout.find("'Quit'");
  ASSERT_NE(open, std::string::npos) << layout;
  EXPECT_LT(open, sep) << layout;
  EXPECT_LT(sep, quit) << layout;

  const std::string address = "http://localhost:" + std::to_string(port);
  // The click waiter may not be waiting yet; a click that finds nobody is dropped, so the
  // click is repeated until the opener ran.
  ASSERT_TRUE(eventually([&] {
    if (openedLines() == 0) menuEvent(service, 1);
    return openedLines() >= 1;
  }));
  std::this_thread::sleep_for(500ms);
  std::size_t clicked = openedLines();
  GVariant* r = Call(client, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                     "Activate", g_variant_new("(ii)", 0, 0));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  ASSERT_TRUE(eventually([&] { return openedLines() == clicked + 1; }));
  std::string expected;
  for (std::size_t i = 0; i < clicked + 1; ++i) expected += address + "\n";
  EXPECT_EQ(readFile(dir / "opened"), expected);

  menuEvent(service, 3);
  expectStoppedAndSaved();
  // Once again is harmless: the item is gone with the program.
  EXPECT_EQ(Call(client, service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", 3, "clicked", g_variant_new_string(""), 0u)),
            nullptr);
}

TEST_F(NormalModeTest, SessionEndStopsTheProgramWithTheDataSaved) {
  struct Case {
    const char* name;
    bool logind;
  } cases[] = {{"SIGTERM from the session manager", false}, {"logind PrepareForShutdown", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWatcher watcher(bus.Address());
    // logind's name must be owned when the program subscribes to its signal.
    GDBusConnection* logind = c.logind ? OwnName(bus.Address(), "org.freedesktop.login1") : nullptr;
    start();
    ASSERT_EQ(watcher.WaitForRegistrations(1, 15s).size(), 1u) << log();
    if (c.logind) {
      GError* err = nullptr;
      ASSERT_TRUE(g_dbus_connection_emit_signal(logind, nullptr, "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager",
                                                "PrepareForShutdown", g_variant_new("(b)", TRUE),
                                                &err));
      g_dbus_connection_flush_sync(logind, nullptr, nullptr);
    } else {
      program->Signal(SIGTERM);
    }
    expectStoppedAndSaved();
    if (c.logind) {
      EXPECT_NE(log().find("System shutting down"), std::string::npos);
      g_object_unref(logind);
    }
    program.reset();
  }
}

TEST_F(NormalModeTest, WithoutANotificationAreaTheProgramServesAndTheIconComesLater) {
  start();
  ASSERT_TRUE(eventually([&] {
    return log().find("No notification area on the desktop, running without the icon") !=
           std::string::npos;
  })) << log();
  // Built from the source tree: the theme has no icon, so the panel gets the images. The line
  // comes from the start-up task, which may log it after the tray's own line.
  EXPECT_TRUE(eventually([&] { return log().find("not in the icon theme") != std::string::npos; }))
      << log();
  // The web interface answers meanwhile.
  Process curl("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}",
                                 "http://127.0.0.1:" + std::to_string(port) + "/"},
               {});
  EXPECT_EQ(curl.Wait(10s), 0);
  EXPECT_EQ(curl.Output(), "200");

  FakeWatcher watcher(bus.Address());
  EXPECT_EQ(watcher.WaitForRegistrations(1, 15s).size(), 1u) << log();
  program->Signal(SIGTERM);
  expectStoppedAndSaved();
}

}  // namespace
}  // namespace quorvane::testing
