#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.h"

namespace quorvane::testing {

// A private message bus (dbus-daemon --session) for one test; ends with the object.
class PrivateBus {
 public:
  PrivateBus();
  const std::string& Address() const { return address_; }
  bool Ok() const { return !address_.empty(); }
  // Ends the daemon: every connection to it closes.
  void Stop() { daemon_.reset(); }

 private:
  std::unique_ptr<Process> daemon_;
  std::string address_;
};

// A GLib main loop on a thread of its own, for the stand-ins that serve on the bus.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  // Runs `fn` on the loop thread and waits for it.
  void Invoke(const std::function<void()>& fn);

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// A connection of its own to a bus; null (and a test failure) when it cannot be opened.
GDBusConnection* Connect(const std::string& address);

// Synchronous method calls and property reads for the checks. Results are owned by the caller
// (g_variant_unref); null on error, with the error text in `error`.
GVariant* Call(GDBusConnection* c, const std::string& dest, const std::string& path,
               const std::string& iface, const std::string& method, GVariant* params,
               std::string* error = nullptr);
GVariant* GetAll(GDBusConnection* c, const std::string& dest, const std::string& path,
                 const std::string& iface);

// A StatusNotifierWatcher stand-in: owns the watcher's name, records each item that registers,
// and accepts or refuses them. Dropping it takes the name off the bus (a panel that ends).
class FakeWatcher {
 public:
  FakeWatcher(const std::string& address, bool accept = true);
  ~FakeWatcher();
  bool Owned() const { return owned_; }
  // Waits until at least `count` registrations arrived; the services registered so far.
  std::vector<std::string> WaitForRegistrations(std::size_t count,
                                                std::chrono::milliseconds limit);

 private:
  bool accept_;
  bool owned_ = false;
  LoopThread loop_;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint reg_ = 0;
  std::mutex mu_;  // guards services_
  std::vector<std::string> services_;
};

// Owns `name` on the bus for as long as the returned connection lives.
GDBusConnection* OwnName(const std::string& address, const std::string& name);

}  // namespace quorvane::testing
