/*
 * Gives desktop tests a D-Bus session bus of their own and the peers to talk to on it. PrivateBus
 * starts the daemon and reads its address, Connect opens a client connection to that address, and
 * Call and GetAll make blocking requests over it. LoopThread runs a GLib main loop on a separate
 * thread, which lets FakeWatcher answer requests while the test thread is blocked in a call. Setup
 * problems are reported as gtest failures instead of being thrown, so callers still have to check
 * for null.
 */
#include "desktop/bus_fixture.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// GDBus checks incoming calls against this description before the handlers run, so they only see
// the methods, properties and argument types declared here.
constexpr const char* kWatcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>
)xml";

// Flag 4 tells the bus not to queue the request, so a name that is already taken fails at once.
// Only reply 1, primary owner, counts as success; if the call itself fails, result stays 0 and the
// function returns false.
bool requestName(GDBusConnection* c, const std::string& name) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &err);
  guint32 result = 0;
  if (r != nullptr) {
    g_variant_get(r, "(u)", &result);
    g_variant_unref(r);
  }
  if (err != nullptr) {
    ADD_FAILURE() << "RequestName " << name << ": " << err->message;
    g_error_free(err);
  }
  return result == 1;
}

}  // namespace

PrivateBus::PrivateBus() {
  // Without --nofork the daemon would detach, and the Process object would no longer hold the
  // running bus.
  daemon_ = std::make_unique<Process>(
      "/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
      std::map<std::string, std::string>{});
  // The address is one line, so waiting for the newline avoids reading half of it.
  if (!daemon_->WaitForOutput("\n", 10s)) {
    ADD_FAILURE() << "dbus-daemon did not start: " << daemon_->Output();
    return;
  }
  address_ = daemon_->Output().substr(0, daemon_->Output().find('\n'));
}

LoopThread::LoopThread() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] {
    // GDBus delivers callbacks to the context that is the thread default at registration, so this
    // makes objects registered through Invoke answer on this thread.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    // Dispatches what is still ready after the loop has quit, so pending sources are not dropped.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
}

LoopThread::~LoopThread() {
  // Quitting from inside the loop matters: a quit issued before g_main_loop_run has started would
  // be lost, and join would wait forever.
  Invoke([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Runs fn on the loop thread and blocks until it has finished, so fn may capture the caller's
// locals by reference. Calling it from the loop thread itself would deadlock, as the thread would
// wait for a source only it can dispatch.
void LoopThread::Invoke(const std::function<void()>& fn) {
  struct Job {
    const std::function<void()>* fn = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } job;
  job.fn = &fn;
  GSource* src = g_idle_source_new();
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        (*j->fn)();
        // The lock is held through notify_all so that the waiter cannot return and destroy job,
        // which lives on its stack, while the condition variable is in use.
        std::lock_guard lock(j->mu);
        j->done = true;
        j->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &job, nullptr);
  g_source_attach(src, context_);
  // The context holds its own reference after the attach.
  g_source_unref(src);
  std::unique_lock lock(job.mu);
  // The predicate covers a job that finished before the wait began, as well as spurious wakeups.
  job.cv.wait(lock, [&] { return job.done; });
}

// The caller owns the returned connection; null means the failure has already been reported.
GDBusConnection* Connect(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (c == nullptr) {
    ADD_FAILURE() << "connect " << address << ": " << (err != nullptr ? err->message : "");
    g_clear_error(&err);
    return nullptr;
  }
  // With this setting on, GDBus would end the test process when the bus goes away.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

// Returns null on failure and leaves reporting to the caller, so a test can expect a refusal and
// inspect its text. The caller unrefs a non-null reply, and error may be null.
GVariant* Call(GDBusConnection* c, const std::string& dest, const std::string& path,
               const std::string& iface, const std::string& method, GVariant* params,
               std::string* error) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, dest.c_str(), path.c_str(), iface.c_str(),
                                            method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, &err);
  if (err != nullptr) {
    if (error != nullptr) *error = err->message;
    g_error_free(err);
  }
  return r;
}

GVariant* GetAll(GDBusConnection* c, const std::string& dest, const std::string& path,
                 const std::string& iface) {
  std::string error;
  GVariant* r = Call(c, dest, path, "org.freedesktop.DBus.Properties", "GetAll",
                     g_variant_new("(s)", iface.c_str()), &error);
  if (r == nullptr) {
    ADD_FAILURE() << "GetAll " << iface << ": " << error;
    return nullptr;
  }
  // The reply is a tuple holding one dictionary. The child comes with its own reference, so the
  // tuple can be released and the caller unrefs only the dictionary.
  GVariant* props = g_variant_get_child_value(r, 0);
  g_variant_unref(r);
  return props;
}

// Setup runs on the loop thread so that the handlers are dispatched there too. The object is
// registered before the name is requested, so whoever sees the name appear can already call the
// path.
FakeWatcher::FakeWatcher(const std::string& address, bool accept) : accept_(accept) {
  loop_.Invoke([&] {
    conn_ = Connect(address);
    if (conn_ == nullptr) return;
    info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
          auto* w = static_cast<FakeWatcher*>(self);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0 && !w->accept_) {
            g_dbus_method_invocation_return_dbus_error(
                inv, "org.kde.StatusNotifierWatcher.Error.Refused", "items are not welcome");
            return;
          }
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            // The & borrows the string from params; emplace_back then makes the copy that outlives
            // the call.
            g_variant_get(params, "(&s)", &service);
            std::lock_guard lock(w->mu_);
            w->services_.emplace_back(service);
          }
          // Reached by host registrations as well, which are accepted but not recorded. An item is
          // stored before its caller gets this reply.
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
            GError**, gpointer self) -> GVariant* {
          auto* w = static_cast<FakeWatcher*>(self);
          if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
            return g_variant_new_boolean(TRUE);
          }
          std::lock_guard lock(w->mu_);
          std::vector<const gchar*> v;
          for (const auto& s : w->services_) v.push_back(s.c_str());
          // The length is passed explicitly because the vector has no terminating null; an empty
          // list gives length 0. The strings are copied into the variant, so the lock may be
          // released on return.
          return g_variant_new_strv(v.data(), static_cast<gssize>(v.size()));
        },
        nullptr,
        {}};
    reg_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0],
                                             &vtable, this, nullptr, nullptr);
    owned_ = reg_ != 0 && requestName(conn_, "org.kde.StatusNotifierWatcher");
  });
}

FakeWatcher::~FakeWatcher() {
  // Done on the loop thread, where the handlers run, so none of them can be in progress during the
  // teardown. Closing the connection also makes the bus release the name.
  loop_.Invoke([&] {
    if (conn_ == nullptr) return;
    if (reg_ != 0) g_dbus_connection_unregister_object(conn_, reg_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
  });
}

// Returns once count items are present or the limit has passed, so callers must check the size.
// The size is tested before the time, and even a zero limit gets one look.
std::vector<std::string> FakeWatcher::WaitForRegistrations(std::size_t count,
                                                           std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (services_.size() >= count || std::chrono::steady_clock::now() >= end) return services_;
    }
    // Sleeps outside the locked block, so the handler can add services in between.
    std::this_thread::sleep_for(20ms);
  }
}

// The name stays held only while the returned connection is open. If the name is refused, the
// failure is recorded but the connection is still returned.
GDBusConnection* OwnName(const std::string& address, const std::string& name) {
  GDBusConnection* c = Connect(address);
  if (c != nullptr && !requestName(c, name)) ADD_FAILURE() << "could not own " << name;
  return c;
}

}  // namespace quorvane::testing
