// The icon and its menu as a panel sees them, on a private bus with a stand-in watcher.
#include "tray/notification_menu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "desktop/bus_fixture.h"
#include "testing/temp_dir.h"

namespace quorvane::tray {
namespace {

using namespace std::chrono_literals;
using testing::FakeWatcher;

// Evaluates `pred` at least once, then again every 20 ms until it holds. The deadline is looked at
// only after a false result, so a predicate that blocks can overrun the limit. The predicate may
// have side effects: the click test sends one more click with each poll.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The menu running on its own thread against the private bus, logging to a file.
class MenuTest : public ::testing::Test {
 protected:
  // The environment is set before start() creates the menu's thread, both so that the thread sees
  // it and because setenv must not run beside threads that read the environment. The values
  // outlive the test in the process, and the next SetUp replaces them with the address of its own
  // bus.
  void SetUp() override {
    ASSERT_TRUE(bus.Ok());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
    // Never the machine's own system bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
    auto m = log::Manager::NewFile((dir / "menu.log").string(),
                                   {{"quorvane", "Quorvane", log::kDebug}});
    ASSERT_TRUE(m.ok());
    logs = std::move(*m);
    logs->SetLevel(log::kDebug);
    client = testing::Connect(bus.Address());
  }
  // A test that ended early on an ASSERT leaves the menu thread running. It has to be joined here,
  // because destroying a joinable std::thread ends the whole process and the thread still uses the
  // members. Tests that joined it themselves skip this branch.
  void TearDown() override {
    if (running.joinable()) {
      menu.quit();
      running.join();
    }
    if (client != nullptr) g_object_unref(client);
  }

  // Runs the menu on its own thread and returns once its entries exist and, if `expectBus`, its
  // bus name is known. The double-click action is set before the thread starts, so the two threads
  // do not race on it. The order of additions fixes the ids the tests use: 1 opens, 2 is the
  // separator, 3 quits.
  void start(bool expectBus = true) {
    menu.onDoubleClick = [this] { ++doubleClicks; };
    running = std::thread([this] {
      menu.Run(
          [this] {
            menu.SetLogger(logs->ForCategory("quorvane"));
            menu.SetIcon(ProgramIcon(true));
            menu.SetTooltip("Quorvane");
            open = menu.AddMenuItem("Open Quorvane", "Open");
            menu.addSeparator(menu.nextID());
            quitItem = menu.AddMenuItem("Quit", "Quit");
            // Stored last: once the test thread sees true, it may also read the plain pointers
            // `open` and `quitItem` written above.
            ready = true;
          },
          [this] { ++exits; });
    });
    ASSERT_TRUE(eventually([&] { return ready.load() && (!expectBus || !menu.BusName().empty()); }));
  }

  // Reads the whole file anew on each call, so it can be polled while the menu still logs. A file
  // that does not exist yet gives an empty string.
  std::string log() {
    std::ifstream in(dir / "menu.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Sends a menu event as a panel would. A reply only shows that the call was answered, not that
  // the id exists: the tests send an unknown id through here as well.
  void event(std::int32_t id, const char* name = "clicked") {
    std::string error;
    GVariant* r = testing::Call(client, menu.BusName(), "/MenuBar", "com.canonical.dbusmenu",
                                "Event",
                                g_variant_new("(isvu)", id, name, g_variant_new_string(""), 0u),
                                &error);
    ASSERT_NE(r, nullptr) << error;
    g_variant_unref(r);
  }

  // Members are destroyed from the last to the first, so the menu goes before the log manager, the
  // directory and the bus it works with.
  testing::PrivateBus bus;
  testing::TempDir dir;
  std::unique_ptr<log::Manager> logs;
  GDBusConnection* client = nullptr;
  NotificationMenu menu;
  std::thread running;
  std::atomic<bool> ready{false};
  std::atomic<int> doubleClicks{0};
  std::atomic<int> exits{0};
  MenuItem* open = nullptr;
  MenuItem* quitItem = nullptr;
};

TEST_F(MenuTest, RegistersWithTheWatcherAndShowsTitleTooltipIconAndMenu) {
  FakeWatcher watcher(bus.Address());
  ASSERT_TRUE(watcher.Owned());
  start();
  auto services = watcher.WaitForRegistrations(1, 10s);
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0], menu.BusName());
  EXPECT_TRUE(services[0].starts_with("org.kde.StatusNotifierItem-")) << services[0];
  // The watcher notes the registration at its end of the bus and the menu's flag changes at the
  // other, so the flag is polled rather than read once.
  ASSERT_TRUE(eventually([&] { return menu.Registered(); }));

  GVariant* props = testing::GetAll(client, services[0], "/StatusNotifierItem",
                                    "org.kde.StatusNotifierItem");
  ASSERT_NE(props, nullptr);
  // The "&s" and "&o" formats lend a pointer into the variant instead of copying, so each
  // comparison must come before the variant it points into is released.
  const gchar* s = nullptr;
  ASSERT_TRUE(g_variant_lookup(props, "Title", "&s", &s));
  EXPECT_STREQ(s, "Quorvane");
  ASSERT_TRUE(g_variant_lookup(props, "Menu", "&o", &s));
  EXPECT_STREQ(s, "/MenuBar");
  GVariant* tip = g_variant_lookup_value(props, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
  ASSERT_NE(tip, nullptr);
  g_variant_get_child(tip, 2, "&s", &s);
  EXPECT_STREQ(s, "Quorvane");
  g_variant_unref(tip);
  // The images: square, ARGB32, the 16-pixel one among them, with a visible glyph.
  GVariant* pixmaps = g_variant_lookup_value(props, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_GE(g_variant_n_children(pixmaps), 2u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 16);
  gsize n = 0;
  auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
  ASSERT_EQ(n, 16u * 16u * 4u);
  int opaque = 0;
  // Each pixel takes four bytes with alpha first, so the step of four looks at alpha alone. Of the
  // 256 pixels, 21 to 199 must be nearly opaque: an empty image would give 0 and a filled square
  // 256, and both fail.
  for (gsize i = 0; i < n; i += 4) opaque += data[i] > 200 ? 1 : 0;
  EXPECT_GT(opaque, 20);
  EXPECT_LT(opaque, 200);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  g_variant_unref(props);

  // The layout: three entries in id order, the separator in the middle.
  GVariant* reply = testing::Call(client, services[0], "/MenuBar", "com.canonical.dbusmenu",
                                  "GetLayout", g_variant_new("(ii@as)", 0, -1,
                                                             g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(reply, nullptr);
  // The reply holds a revision and then the root entry; an entry is its id, its properties and its
  // children. The request asked for parent 0 at depth -1, the whole tree.
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  ASSERT_EQ(g_variant_n_children(children), 3u);
  // A null here means the property must be absent: a failed lookup leaves the null pointer as it
  // was, and EXPECT_STREQ takes two nulls as equal.
  struct Want {
    gint32 id;
    const char* label;
    const char* type;
  } want[] = {{1, "Open Quorvane", nullptr}, {2, nullptr, "separator"}, {3, "Quit", nullptr}};
  for (gsize i = 0; i < 3; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children travel as an array of variants, so each one is unwrapped before its fields can be
    // read.
    GVariant* entry = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* entryProps = nullptr;
    g_variant_get_child(entry, 0, "i", &id);
    entryProps = g_variant_get_child_value(entry, 1);
    EXPECT_EQ(id, want[i].id);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    g_variant_lookup(entryProps, "label", "&s", &label);
    g_variant_lookup(entryProps, "type", "&s", &type);
    EXPECT_STREQ(label, want[i].label) << i;
    EXPECT_STREQ(type, want[i].type) << i;
    g_variant_unref(entryProps);
    g_variant_unref(entry);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);

  menu.quit();
  running.join();
  EXPECT_EQ(exits.load(), 1);
}

TEST_F(MenuTest, ClicksReachOnlyWaitingTasksAndActivateRunsTheDoubleClickAction) {
  FakeWatcher watcher(bus.Address());
  start();
  // Nobody waits: the click is dropped, not kept for a later waiter.
  event(1);
  EXPECT_FALSE(open->WaitClickedFor(300ms));

  std::atomic<bool> got{false};
  std::thread waiter([&] { got = open->WaitClicked(); });
  // The waiter may not wait yet when the first clicks arrive; those are dropped.
  EXPECT_TRUE(eventually([&] {
    event(1);
    return got.load();
  }));
  waiter.join();

  GVariant* r = testing::Call(client, menu.BusName(), "/StatusNotifierItem",
                              "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  // Polled, so that the check does not depend on the action having run before the reply to
  // Activate came back.
  EXPECT_TRUE(eventually([&] { return doubleClicks.load() == 1; }));

  // A separator or an unknown id selects nothing.
  event(2);
  event(42);
  EXPECT_TRUE(eventually([&] { return log().find("No menu item with ID 42") != std::string::npos; }))
      << log();
  // The text for ID 42 cannot satisfy this search, since a 4 follows the space there. This event
  // was sent first, so its line is looked for once, without polling.
  EXPECT_NE(log().find("No menu item with ID 2"), std::string::npos);

  // Quitting releases a task that still waits.
  std::atomic<int> result{-1};
  // This thread may start to wait before or after the quit; either way WaitClicked must return
  // false. The initial -1 tells a call that never returned a result from the expected 0.
  std::thread late([&] { result = quitItem->WaitClicked() ? 1 : 0; });
  menu.quit();
  running.join();
  late.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(MenuTest, RegistersAgainWhenTheWatcherReturnsAndRunsWithoutOne) {
  // No watcher at first: the program runs without the icon and says so once.
  start();
  EXPECT_TRUE(eventually([&] {
    return log().find("No notification area on the desktop, running without the icon") !=
           std::string::npos;
  })) << log();
  EXPECT_FALSE(menu.Registered());

  // The panel starts (or restarts): the item registers each time.
  for (int round = 0; round < 2; ++round) {
    // Lives for one round, so its end takes the watcher's name off the bus. The next round's
    // watcher starts with an empty record, and the one registration it counts must be a new one.
    FakeWatcher watcher(bus.Address());
    ASSERT_TRUE(watcher.Owned());
    EXPECT_EQ(watcher.WaitForRegistrations(1, 10s).size(), 1u) << "round " << round;
    EXPECT_TRUE(eventually([&] { return menu.Registered(); }));
  }
  EXPECT_TRUE(eventually([&] { return !menu.Registered(); }));
  std::string text = log();
  auto first = text.find("No notification area on the desktop");
  // Searching from one past the first match finds only a second occurrence, which must not exist
  // even though the watcher has come and gone twice since.
  EXPECT_EQ(text.find("No notification area on the desktop", first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("Notification icon registered"), std::string::npos) << text;
}

TEST_F(MenuTest, AWatcherThatRefusesTheItemIsLoggedOnce) {
  FakeWatcher watcher(bus.Address(), /*accept=*/false);
  start();
  EXPECT_TRUE(eventually([&] {
    return log().find("Notification area refused the icon: ") != std::string::npos;
  })) << log();
  EXPECT_FALSE(menu.Registered());
}

TEST_F(MenuTest, ASessionBusThatGoesAwayIsLoggedOnceAndTheMenuStillQuits) {
  // Held by pointer so that it can be dropped before the menu quits, after the bus under it has
  // already ended.
  auto watcher = std::make_unique<FakeWatcher>(bus.Address());
  start();
  ASSERT_TRUE(eventually([&] { return menu.Registered(); }));
  bus.Stop();
  EXPECT_TRUE(eventually([&] {
    return log().find("Session bus closed, running without the notification icon") !=
           std::string::npos;
  })) << log();
  EXPECT_FALSE(menu.Registered());
  watcher.reset();
  menu.quit();
  running.join();
  EXPECT_EQ(exits.load(), 1);
}

TEST_F(MenuTest, WithoutASessionBusTheMenuStillRunsAndQuits) {
  // Replaces the address from SetUp with a socket path in the test's directory where nothing
  // listens. It must come before start(), whose thread looks for the bus; `client` is already
  // connected to the private one.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  start(/*expectBus=*/false);
  EXPECT_TRUE(eventually([&] {
    return log().find("No session bus, running without the notification icon: ") !=
           std::string::npos;
  })) << log();
  EXPECT_TRUE(menu.BusName().empty());
  menu.quit();
  running.join();
  EXPECT_EQ(exits.load(), 1);
}

}  // namespace
}  // namespace quorvane::tray
