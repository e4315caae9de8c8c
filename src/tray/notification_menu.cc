/*
 * Puts the program in the desktop's notification area by exporting a StatusNotifierItem icon and a
 * com.canonical.dbusmenu menu over D-Bus. Run() starts a loop thread that owns the connections and
 * blocks its caller until quit() is called, from this process or on a shutdown signal from logind.
 * Menu entries, icon and tooltip are changed under their own locks on the caller's thread, and a
 * signal posted to the loop thread then makes the host read the new state back. A click travels
 * the other way: host, menuCall(), select(), offerClick(), and finally a thread waiting in
 * WaitClicked().
 */
#include "tray/notification_menu.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "util/error.h"

namespace quorvane::tray {
namespace {

// Registration passes just a bus name, so the item has to sit at this path, where watchers look by
// convention. The menu path is free to choose, because hosts learn it from the item's Menu
// property.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Bounds what logf() stores while no logger is set: the first 32 messages are kept and later ones
// dropped.
constexpr std::size_t kPendingLogLimit = 32;

// setupItem() picks the interfaces by position, 0 for the item and 1 for the menu, so their order
// here matters. GDBus checks incoming calls against these signatures before a handler runs, which
// lets the handlers unpack parameters without checking types. A property or method added here also
// needs a branch in the matching handler.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>
)xml";

// Accepts null, and leaves the error with the caller, who still has to clear it.
std::string errorText(GError* err) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  return text;
}

// Returns a floating variant for the caller to hand on. The bytes are copied, so the icon may
// change afterwards. The protocol expects four bytes per pixel in `argb`, so a 22 by 22 pixmap
// takes 22 * 22 * 4 = 1936 bytes; the size is not checked against width and height here.
GVariant* pixmapsVariant(const std::vector<IconPixmap>& pixmaps) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : pixmaps) {
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&b);
}

// By the dbusmenu convention an empty list of names asks for every property.
bool wanted(const std::vector<std::string>& names, const char* name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Copies the strings, so the result outlives `as`, whose reference stays with the caller.
std::vector<std::string> stringList(GVariant* as) {
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, as);
  // "&s" lends a pointer into the variant, so there is nothing to free.
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Click queues

bool MenuItem::WaitClicked() {
  // Two counters carry a click: `waiting` is the number of threads ready for one, `handed` the
  // clicks given out but not yet picked up. offerClick() moves one unit from the first to the
  // second, so a thread that takes a click must not lower `waiting` again.
  std::unique_lock lock(muClicks);
  ++waiting;
  // The predicate covers spurious wake-ups and a click taken by another waiter. If a new waiter
  // takes the click meant for this one, this thread sleeps on and the counters still add up: 1
  // waiting, 0 after the offer, 1 again with the newcomer, who leaves with the click.
  clicksCv.wait(lock, [&] { return handed > 0 || closed; });
  // Tested before `closed`, so a click handed over just before close() is still delivered.
  if (handed > 0) {
    --handed;
    return true;
  }
  // Leaving without a click: this thread's unit is still in `waiting` and has to be withdrawn, or
  // a later offer would go to nobody.
  --waiting;
  return false;
}

// Same accounting as WaitClicked(), with false also meaning that the time ran out.
bool MenuItem::WaitClickedFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(muClicks);
  ++waiting;
  clicksCv.wait_for(lock, limit, [&] { return handed > 0 || closed; });
  // wait_for's result isn't needed: a click handed over right at the time limit shows in `handed`
  // and is taken, so it isn't lost to the timeout.
  if (handed > 0) {
    --handed;
    return true;
  }
  --waiting;
  return false;
}

// Clicks are not queued: with no thread waiting the click is refused. With one waiter, two quick
// clicks give one true and one false, because the first offer already brings `waiting` to 0.
bool MenuItem::offerClick() {
  std::lock_guard lock(muClicks);
  if (closed || waiting == 0) return false;
  --waiting;
  ++handed;
  clicksCv.notify_one();
  return true;
}

// Permanent, as nothing here resets `closed`. Present waiters wake, and later calls to wait return
// false at once unless a handed click is left.
void MenuItem::close() {
  std::lock_guard lock(muClicks);
  closed = true;
  clicksCv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// The D-Bus side. Everything in here runs on the loop thread; other threads reach it through
// post().

struct NotificationMenu::Bus {
  // Uses a context of its own, apart from GLib's default one. It exists before the thread does, so
  // functions posted before Start() wait in it until the loop runs.
  explicit Bus(NotificationMenu* menu) : menu(menu) {
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
  }
  // Needs Stop() first: the thread uses both objects, and destroying a joinable std::thread ends
  // the process.
  ~Bus() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void Start() {
    thread = std::thread([this] {
      // Has to come before setup(): GDBus delivers signals, method calls and name changes to the
      // context that is the thread's default at the time of subscribing or registering.
      g_main_context_push_thread_default(context);
      setup();
      g_main_loop_run(loop);
      // Runs on this thread after the loop has ended, so no handler can be active while the
      // connections go.
      teardown();
      // Let pending callbacks of the closed connections run so they release what they hold.
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_pop_thread_default(context);
    });
  }

  // May be called twice, as it is when Run() and then the destructor do so: the second time there
  // is no thread to join. It must not be called on the loop thread, which would be joining itself.
  void Stop() {
    // Posted rather than called directly, because a quit that arrives before g_main_loop_run() is
    // forgotten. This way a stop during setup() takes effect as soon as the loop starts.
    post([this] { g_main_loop_quit(loop); });
    if (thread.joinable()) thread.join();
  }

  // Runs `fn` on the loop thread, never on the caller's.
  void post(std::function<void()> fn) {
    // The function moves to the heap because it outlives this call. The source's destroy notify
    // deletes it, whether it has run or the context is destroyed with it still pending.
    auto* heap = new std::function<void()>(std::move(fn));
    GSource* src = g_idle_source_new();
    g_source_set_callback(
        src,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(src, context);
    // The context took its own reference in g_source_attach(); this gives up ours.
    g_source_unref(src);
  }

  // Consumes `params` even when there is no session; it may be null for a signal without
  // arguments. Expects to run on the loop thread, since `session` has no lock.
  void emit(const char* iface, const char* signal, GVariant* params) {
    if (session == nullptr) {
      // Sinking the floating reference and releasing it frees the variant, which would otherwise
      // leak without a connection to take it.
      if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
      return;
    }
    // The null destination broadcasts the signal. The interface decides the object path:
    // com.canonical.dbusmenu goes out from the menu, the item's interface from the icon.
    g_dbus_connection_emit_signal(session, nullptr,
                                  std::string(iface).starts_with("com.canonical") ? kMenuPath
                                                                                 : kItemPath,
                                  iface, signal, params, nullptr);
  }

  // Logs a change of the icon's state once, not at every repeat.
  void reportState(int state, log::Level level, std::string message) {
    // Compares with the last state alone, so a refusal after a successful registration is reported
    // again, while two refusals in a row give one line, even if their messages differ.
    if (state == lastState) return;
    lastState = state;
    menu->logf(level, std::move(message));
  }

  // A missing session bus costs the icon and nothing else: logind is watched either way, and the
  // loop still runs.
  void setup() {
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (address != nullptr) {
      // A private connection instead of the shared one of g_bus_get(), so that teardown() may
      // close it without affecting other users in the process. `err` is set by whichever of the
      // two steps failed.
      session = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      g_free(address);
    }
    if (session == nullptr) {
      reportState(kNoBus, log::kWarn,
                  util::Sprintf("No session bus, running without the notification icon: %s",
                                errorText(err)));
      g_clear_error(&err);
    } else {
      setupItem();
    }
    setupLogind();
  }

  // Order matters: both objects are exported first, then the bus name is settled, and the watcher
  // is looked for last, since a host may query the item as soon as it hears of it. A failure to
  // export returns early, and teardown() undoes the part that succeeded.
  void setupItem() {
    GError* err = nullptr;
    // Losing the bus must not end the process; the handler below records the loss instead.
    g_dbus_connection_set_exit_on_close(session, FALSE);
    closedHandler = g_signal_connect(
        session, "closed",
        G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
          auto* bus = static_cast<Bus*>(self);
          bus->registered = false;
          bus->reportState(kBusClosed, log::kWarn,
                           "Session bus closed, running without the notification icon");
        }),
        this);

    nodeInfo = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    if (nodeInfo == nullptr) {
      menu->logf(log::kError, util::Sprintf("Unable to init instance: %s", errorText(err)));
      g_clear_error(&err);
      return;
    }
    // The null third member is the property setter: kIntrospection declares its properties as read
    // only.
    static const GDBusInterfaceVTable itemVtable = {&Bus::itemCall, &Bus::itemProperty, nullptr,
                                                    {}};
    static const GDBusInterfaceVTable menuVtable = {&Bus::menuCall, &Bus::menuProperty, nullptr,
                                                    {}};
    itemReg = g_dbus_connection_register_object(session, kItemPath, nodeInfo->interfaces[0],
                                                &itemVtable, this, nullptr, &err);
    // The second registration is tried only after the first succeeded, so `err` holds one error at
    // most.
    if (itemReg != 0) {
      menuReg = g_dbus_connection_register_object(session, kMenuPath, nodeInfo->interfaces[1],
                                                  &menuVtable, this, nullptr, &err);
    }
    if (itemReg == 0 || menuReg == 0) {
      menu->logf(log::kError, util::Sprintf("Unable to init instance: %s", errorText(err)));
      g_clear_error(&err);
      return;
    }

    // The well-known name hosts expect; the unique name serves when it cannot be had.
    static std::atomic<int> instances{0};
    // The counter keeps several menus in one process apart: the first one in process 4321 asks for
    // "org.kde.StatusNotifierItem-4321-1", the next for "-4321-2".
    std::string wanted =
        util::Sprintf("org.kde.StatusNotifierItem-%d-%d", static_cast<int>(::getpid()), ++instances);
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", wanted.c_str(), 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    // A failed request isn't reported, since `result` stays 0 and the unique name is used.
    g_clear_error(&err);
    {
      // BusName() reads this from other threads. Reply 1 means that the connection became the
      // owner of the name.
      std::lock_guard lock(muName);
      busName = result == 1 ? wanted : g_dbus_connection_get_unique_name(session);
    }

    // Called at once with the watcher's state, then at each change of its owner: a desktop
    // that restarts its panel gets the item again.
    watchId = g_bus_watch_name_on_connection(
        session, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
          static_cast<Bus*>(self)->registerItem(owner);
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          auto* bus = static_cast<Bus*>(self);
          bus->registered = false;
          // Tells a desktop that had no notification area from the start from one that lost it.
          // From kUnknown the first message is chosen; after kRegistered, kRefused or kBusClosed
          // the second.
          if (bus->lastState == kUnknown || bus->lastState == kNoBus) {
            bus->reportState(kNoWatcher, log::kInfo,
                             "No notification area on the desktop, running without the icon");
          } else {
            bus->reportState(kNoWatcher, log::kInfo,
                             "Notification area gone, the icon returns with it");
          }
        },
        this, nullptr);
  }

  // Addresses the watcher by the `owner` just announced, so the call goes to that very instance
  // even if the well-known name changes hands meanwhile. The call is asynchronous because the host
  // may query the item while handling the registration, and the loop must be free to answer.
  void registerItem(const gchar* owner) {
    std::string name = BusName();
    g_dbus_connection_call(
        session, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer self) {
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          if (err != nullptr && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
            // Shutting down: the connection went first; nothing to report.
            g_error_free(err);
            return;
          }
          auto* bus = static_cast<Bus*>(self);
          if (reply != nullptr) {
            g_variant_unref(reply);
            // Set on the watcher's answer, not when the call is sent, so Registered() is true only
            // once the icon was accepted.
            bus->registered = true;
            ++bus->registrations;
            bus->reportState(kRegistered, log::kInfo, "Notification icon registered");
          } else {
            bus->registered = false;
            bus->reportState(kRefused, log::kWarn,
                             util::Sprintf("Notification area refused the icon: %s",
                                           errorText(err)));
            g_clear_error(&err);
          }
        },
        this);
  }

  // logind announces the end of the session on the system bus; without it (no system bus, a
  // container) SIGTERM from the session manager still ends the program.
  void setupLogind() {
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (address != nullptr) {
      system = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      g_free(address);
    }
    if (system == nullptr) {
      // Logged at debug level, as running without a system bus is an accepted case and not a fault
      // of the program.
      menu->logf(log::kDebug,
                 util::Sprintf("No system bus, shutdown not watched: %s", errorText(err)));
      g_clear_error(&err);
      return;
    }
    g_dbus_connection_set_exit_on_close(system, FALSE);
    logindSub = g_dbus_connection_signal_subscribe(
        system, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* params, gpointer self) {
          gboolean start = FALSE;
          // A signal with another signature leaves `start` false and is ignored.
          if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) {
            g_variant_get(params, "(b)", &start);
          }
          // logind sends true before the shutdown and false when it is over or called off; only
          // the first one matters.
          if (!start) return;
          auto* bus = static_cast<Bus*>(self);
          bus->menu->logf(log::kInfo, "System shutting down");
          // Works from the loop thread because quit() merely wakes Run(). Stopping the bus here
          // would make the thread wait for itself.
          bus->menu->quit();
        },
        this, nullptr);
  }

  // Subscriptions and registrations go before their connection. Ids of 0 mark steps that setup did
  // not reach, so this also fits a partly completed setup.
  void teardown() {
    if (system != nullptr) {
      if (logindSub != 0) g_dbus_connection_signal_unsubscribe(system, logindSub);
      g_dbus_connection_close_sync(system, nullptr, nullptr);
      g_object_unref(system);
      system = nullptr;
    }
    if (session != nullptr) {
      if (watchId != 0) g_bus_unwatch_name(watchId);
      if (itemReg != 0) g_dbus_connection_unregister_object(session, itemReg);
      if (menuReg != 0) g_dbus_connection_unregister_object(session, menuReg);
      // Disconnected before the close below, or the program's own shutdown would be reported as a
      // lost session bus.
      if (closedHandler != 0) g_signal_handler_disconnect(session, closedHandler);
      // Closing the connection drops the bus name, which takes the icon off the panel.
      g_dbus_connection_close_sync(session, nullptr, nullptr);
      g_object_unref(session);
      // The drain in Start() may still run posted signals after this; emit() sees the null and
      // drops them.
      session = nullptr;
    }
    if (nodeInfo != nullptr) g_dbus_node_info_unref(nodeInfo);
    nodeInfo = nullptr;
    registered = false;
  }

  // Returns a copy, so the lock isn't needed beyond this call. Empty until setupItem() has settled
  // the name.
  std::string BusName() const {
    std::lock_guard lock(muName);
    return busName;
  }

  // --- org.kde.StatusNotifierItem ---------------------------------------------------------

  static void itemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                       gpointer self) {
    // Runs on the loop thread, which is why activate() passes its action to another thread. A null
    // return value is the empty reply these methods declare.
    auto* bus = static_cast<Bus*>(self);
    if (g_strcmp0(method, "Activate") == 0) bus->menu->activate();
    // ContextMenu, SecondaryActivate and Scroll: the host shows the menu itself.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* itemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* name, GError** error, gpointer self) {
    auto* menu = static_cast<Bus*>(self)->menu;
    std::string n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string("quorvane");
    if (n == "Title") return g_variant_new_string("Quorvane");
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconThemePath" || n == "OverlayIconName" || n == "AttentionIconName" ||
        n == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmapsVariant({});
    // False tells the host that a plain click should call Activate, with the menu kept for the
    // context click.
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    // The constant answers above need no lock. From here on the icon and tooltip are read, which
    // SetIcon() and SetTooltip() may be changing on another thread; the variants copy them before
    // the lock is released.
    std::lock_guard lock(menu->muIcon);
    if (n == "IconName") return g_variant_new_string(menu->icon.themeName.c_str());
    if (n == "IconPixmap") return pixmapsVariant(menu->icon.pixmaps);
    if (n == "ToolTip") {
      // The fields are icon name, pixmaps, title and description. The tooltip text goes out as the
      // title and the description stays empty.
      return g_variant_new("(s@a(iiay)ss)", menu->icon.themeName.c_str(),
                           pixmapsVariant(menu->icon.pixmaps), menu->tooltip.c_str(), "");
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  // --- com.canonical.dbusmenu -------------------------------------------------------------

  // The properties of one entry (0 is the root); null when there is no such entry.
  GVariant* entryProperties(std::int32_t id, const std::vector<std::string>& names) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // The root is not stored in `entries`. Its one property tells the host that it has children.
    if (id == 0) {
      if (wanted(names, "children-display")) {
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      }
      return g_variant_builder_end(&b);
    }
    // Held until the properties are copied, so the caller must not hold menuItemsLock already:
    // locking a std::shared_mutex twice on one thread is undefined.
    std::shared_lock lock(menu->menuItemsLock);
    auto it = std::find_if(menu->entries.begin(), menu->entries.end(),
                           [&](const Entry& e) { return static_cast<std::int32_t>(e.id) == id; });
    if (it == menu->entries.end()) {
      // The builder owns memory from its init on, and this path doesn't reach
      // g_variant_builder_end(), which would release it.
      g_variant_builder_clear(&b);
      return nullptr;
    }
    if (it->separator) {
      if (wanted(names, "type")) {
        g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
      }
    } else {
      const MenuItem& item = *it->item;
      if (wanted(names, "label")) {
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(item.title.c_str()));
      }
      if (wanted(names, "enabled")) {
        g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(!item.disabled));
      }
      // An unchecked entry carries no toggle properties at all. A checked, enabled "Open" yields
      // label "Open", enabled true, toggle-type "checkmark", toggle-state 1 and visible true;
      // unchecked, it yields label, enabled and visible.
      if (item.checked) {
        if (wanted(names, "toggle-type")) {
          g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
        }
        if (wanted(names, "toggle-state")) {
          g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(1));
        }
      }
    }
    if (wanted(names, "visible")) {
      g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
  }

  // Builds the (id, properties, children) tuple of dbusmenu, or null for an unknown id. The menu
  // is flat, so only the root gets children. A negative depth means no limit and is passed on
  // unchanged; depth 1 on the root gives its entries with depth 0, and depth 0 gives the root
  // alone.
  GVariant* layout(std::int32_t id, int depth, const std::vector<std::string>& names) {
    GVariant* props = entryProperties(id, names);
    if (props == nullptr) return nullptr;
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      // The ids are copied so that the lock is free again when the recursion reaches
      // entryProperties(), which takes it itself.
      std::vector<std::int32_t> ids;
      {
        std::shared_lock lock(menu->menuItemsLock);
        for (const auto& e : menu->entries) ids.push_back(static_cast<std::int32_t>(e.id));
      }
      for (std::int32_t child : ids) {
        // Null if the entry is no longer there by the time its turn comes; it is then left out.
        if (GVariant* sub = layout(child, depth < 0 ? depth : depth - 1, names)) {
          g_variant_builder_add(&children, "v", sub);
        }
      }
    }
    return g_variant_new("(i@a{sv}av)", id, props, &children);
  }

  // Each path must answer `invocation` exactly once, since returning a value or an error uses it
  // up. Calls run one after another on the loop thread, so nothing here may wait.
  static void menuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                       gpointer self) {
    auto* bus = static_cast<Bus*>(self);
    std::string m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* namesV = nullptr;
      // "@as" gives a reference of our own that must be released, unlike the borrowed "&s" strings
      // below, which live as long as `params`.
      g_variant_get(params, "(ii@as)", &parent, &depth, &namesV);
      auto names = stringList(namesV);
      g_variant_unref(namesV);
      GVariant* l = bus->layout(parent, depth, names);
      if (l == nullptr) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no menu entry %d", parent);
        return;
      }
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", bus->revision.load(), l));
    } else if (m == "GetGroupProperties") {
      GVariant *idsV = nullptr, *namesV = nullptr;
      g_variant_get(params, "(@ai@as)", &idsV, &namesV);
      auto names = stringList(namesV);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      GVariantIter it;
      g_variant_iter_init(&it, idsV);
      gint32 id = 0;
      while (g_variant_iter_next(&it, "i", &id)) {
        // Unknown ids are left out of the reply, so one stale id doesn't fail the whole request.
        if (GVariant* props = bus->entryProperties(id, names)) {
          g_variant_builder_add(&b, "(i@a{sv})", id, props);
        }
      }
      g_variant_unref(idsV);
      g_variant_unref(namesV);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))",
                                                                      g_variant_builder_end(&b)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      GVariant* props = bus->entryProperties(id, {name});
      // The lookup returns its own reference, so `value` stays valid when `props` is released on
      // the next line.
      GVariant* value = props != nullptr ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      if (props != nullptr) g_variant_unref(g_variant_ref_sink(props));
      // Covers an unknown entry as well as a property the entry doesn't carry, such as
      // toggle-state of an unchecked one.
      if (value == nullptr) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no property %s of entry %d", name, id);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      // Other events, such as hovering or opening, are acknowledged without effect. The null
      // arguments above skip the event's data and timestamp.
      if (g_strcmp0(event, "clicked") == 0) bus->menu->select(static_cast<std::uint32_t>(id));
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 ts = 0;
      // g_variant_iter_loop() frees `data` at the start of the next round, so `continue` is fine,
      // but leaving the loop early would require releasing it by hand.
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &data, &ts)) {
        // Clicks on 3 and 99, with no entry 99, select 3 and return [99]. The root has no entry,
        // hence the exception for 0.
        if (id != 0 && !bus->hasEntry(id)) {
          g_variant_builder_add(&errors, "i", id);
          continue;
        }
        if (g_strcmp0(event, "clicked") == 0) bus->menu->select(static_cast<std::uint32_t>(id));
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)",
                                                                      g_variant_builder_end(&errors)));
    } else if (m == "AboutToShow") {
      // No update is needed before showing, because layoutChanged() already announces new entries
      // when they are added.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new(
                                                "(@ai@ai)",
                                                g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
    }
  }

  static GVariant* menuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* name, GError** error, gpointer) {
    std::string n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  bool hasEntry(std::int32_t id) {
    std::shared_lock lock(menu->menuItemsLock);
    return std::any_of(menu->entries.begin(), menu->entries.end(),
                       [&](const Entry& e) { return static_cast<std::int32_t>(e.id) == id; });
  }

  // States for reportState(), which compares them for equality alone. kUnknown is the starting
  // value and is not reported.
  enum { kUnknown, kNoBus, kBusClosed, kNoWatcher, kRegistered, kRefused };

  // The menu owns this object and its destructor stops the thread first, so the pointer is valid
  // for as long as callbacks run.
  NotificationMenu* menu;
  GMainContext* context;
  GMainLoop* loop;
  std::thread thread;
  // The connections and the registration ids below belong to the loop thread and have no lock;
  // reach them through post().
  GDBusConnection* session = nullptr;
  GDBusConnection* system = nullptr;
  GDBusNodeInfo* nodeInfo = nullptr;
  guint itemReg = 0;
  guint menuReg = 0;
  guint watchId = 0;
  guint logindSub = 0;
  gulong closedHandler = 0;
  int lastState = kUnknown;
  // Atomic, like the two counters after it, because threads other than the loop thread use them
  // too.
  std::atomic<bool> registered{false};
  std::atomic<int> registrations{0};
  std::atomic<std::uint32_t> revision{1};
  mutable std::mutex muName;  // guards busName
  std::string busName;
};

// ---------------------------------------------------------------------------------------------

NotificationMenu::NotificationMenu() : bus(std::make_unique<Bus>(this)) {}

// The bus thread is stopped before any member is destroyed, since its handlers read the entries
// and the icon. Closing the items then releases threads still blocked in WaitClicked(). A shared
// lock is enough, as the map itself doesn't change.
NotificationMenu::~NotificationMenu() {
  quit();
  bus->Stop();
  std::shared_lock lock(menuItemsLock);
  for (auto& [id, item] : menuItems) item->close();
}

// Blocks until quit(). The shutdown order is fixed: onReady finishes, the bus stops, the items
// close, then onExit runs. Because items close after onReady is joined, onReady must not itself
// loop on WaitClicked() until it returns false; that would block the exit for good.
void NotificationMenu::Run(std::function<void()> onReady, std::function<void()> onExit) {
  systrayExit = onExit ? std::move(onExit) : [] {};
  bus->Start();
  std::thread readyTask;
  if (onReady) readyTask = std::thread(std::move(onReady));
  {
    std::unique_lock lock(muQuit);
    // The flag is not reset, so a quit() made before Run() ends the wait at once.
    quitCv.wait(lock, [&] { return quitRequested; });
  }
  // The program must be fully started before it is stopped.
  if (readyTask.joinable()) readyTask.join();
  // Stopped before the items close, so no click can arrive from the host during the rest of the
  // shutdown.
  bus->Stop();
  {
    std::shared_lock lock(menuItemsLock);
    for (auto& [id, item] : menuItems) item->close();
  }
  systrayExit();
  std::lock_guard lock(muLogger);
  // Messages after this point go to the pending list and no longer to the logger, whose owner may
  // release it once Run() returns.
  logger = nullptr;
}

// The returned pointer belongs to the menu and stays valid as long as the menu does: the item is
// on the heap, and nothing here removes it from the map.
MenuItem* NotificationMenu::AddMenuItem(const std::string& title, const std::string& tooltip) {
  std::uint32_t id = nextID();
  MenuItem* raw = nullptr;
  {
    std::unique_lock lock(menuItemsLock);
    auto item = std::unique_ptr<MenuItem>(new MenuItem(id, title, tooltip));
    raw = item.get();
    menuItems[id] = std::move(item);
    Entry e{id, false, raw};
    // Ordered by id, not by arrival. If two threads draw ids 5 and 6 and the one with 6 gets the
    // lock first, 5 is still inserted before it.
    entries.insert(std::upper_bound(entries.begin(), entries.end(), e,
                                    [](const Entry& a, const Entry& b) { return a.id < b.id; }),
                   e);
  }
  // After the entry is stored and the lock released, because a host answers the signal by asking
  // for the layout.
  layoutChanged();
  return raw;
}

// A separator takes a place in the order by the caller's `id` but has no MenuItem, so select()
// finds nothing under it.
void NotificationMenu::addSeparator(std::uint32_t id) {
  {
    std::unique_lock lock(menuItemsLock);
    Entry e{id, true, nullptr};
    entries.insert(std::upper_bound(entries.begin(), entries.end(), e,
                                    [](const Entry& a, const Entry& b) { return a.id < b.id; }),
                   e);
  }
  layoutChanged();
}

// The signal carries no data; the host reads IconName and IconPixmap again. The icon therefore has
// to be stored before the signal is posted. Works before Run() as well, as the post then waits for
// the loop.
void NotificationMenu::SetIcon(const Icon& next) {
  {
    std::lock_guard lock(muIcon);
    icon = next;
  }
  bus->post([b = bus.get()] { b->emit("org.kde.StatusNotifierItem", "NewIcon", nullptr); });
}

void NotificationMenu::SetTooltip(const std::string& text) {
  {
    std::lock_guard lock(muIcon);
    tooltip = text;
  }
  bus->post([b = bus.get()] { b->emit("org.kde.StatusNotifierItem", "NewToolTip", nullptr); });
}

// Callable from any thread and repeatedly, because it just sets a flag and wakes Run(). The flag
// changes under the mutex so that the wake-up can't fall between Run()'s test and its sleep.
void NotificationMenu::quit() {
  std::lock_guard lock(muQuit);
  quitRequested = true;
  quitCv.notify_all();
}

// Hands the stored messages to the new logger under the lock, so they come out ahead of anything
// logged meanwhile. The logger must not log through this menu from inside these calls, as muLogger
// is held. With null the stored messages are discarded.
void NotificationMenu::SetLogger(log::Logger* next) {
  std::vector<std::pair<log::Level, std::string>> pending;
  {
    std::lock_guard lock(muLogger);
    logger = next;
    pending.swap(pendingLog);
    if (logger == nullptr) return;
    for (const auto& [level, message] : pending) {
      switch (level) {
        case log::kDebug: logger->Debug(message); break;
        case log::kInfo: logger->Info(message); break;
        case log::kWarn: logger->Warn(message); break;
        default: logger->Error(message); break;
      }
    }
  }
}

bool NotificationMenu::Registered() const { return bus->registered.load(); }

std::string NotificationMenu::BusName() const { return bus->BusName(); }

// The lock covers just the lookup; the pointer stays good because items are not erased. A click
// that offerClick() refuses, with nobody waiting on the item, is dropped silently.
void NotificationMenu::select(std::uint32_t id) {
  MenuItem* item = nullptr;
  {
    std::shared_lock lock(menuItemsLock);
    auto it = menuItems.find(id);
    if (it != menuItems.end()) item = it->second.get();
  }
  if (item == nullptr) {
    logf(log::kError, util::Sprintf("No menu item with ID %d", id));
    return;
  }
  item->offerClick();
}

// Without an action the click leaves a debug line and nothing else. The action runs on a detached
// thread that nobody joins, so it must not rely on the menu waiting for it at shutdown.
void NotificationMenu::activate() {
  if (!onDoubleClick) {
    logf(log::kDebug, "Double click");
    return;
  }
  // The action may wait on a browser; the bus must not.
  std::thread(onDoubleClick).detach();
}

// The revision rises on the caller's thread and is captured, so each signal carries its own number
// even if several are queued. It starts at 1, so the first entry sends (2, 0), where parent 0
// means the whole menu.
void NotificationMenu::layoutChanged() {
  std::uint32_t rev = ++bus->revision;
  bus->post([b = bus.get(), rev] {
    b->emit("com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", rev, 0));
  });
}

// Used from the loop thread and others. The logger is called with muLogger held, which keeps Run()
// from dropping it in the middle of a message.
void NotificationMenu::logf(log::Level level, std::string message) {
  std::lock_guard lock(muLogger);
  if (logger == nullptr) {
    if (pendingLog.size() < kPendingLogLimit) pendingLog.emplace_back(level, std::move(message));
    return;
  }
  switch (level) {
    case log::kDebug: logger->Debug(message); break;
    case log::kInfo: logger->Info(message); break;
    case log::kWarn: logger->Warn(message); break;
    default: logger->Error(message); break;
  }
}

// The first call creates the menu, also when several threads race for it: the others wait in
// call_once. Later calls get the same object and leave an error in the log.
NotificationMenu& InitNotificationsMenu() {
  static std::once_flag once;
  static NotificationMenu* menu = nullptr;
  bool created = false;
  std::call_once(once, [&] {
    // Lives to the end of the process: its threads may still answer while the process exits.
    menu = new NotificationMenu();
    created = true;
  });
  if (!created) menu->logf(log::kError, "Notifications Menu already initialized");
  return *menu;
}

}  // namespace quorvane::tray
