#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "log/manager.h"

// The notification-area icon and its menu on a Linux desktop: a StatusNotifierItem with a
// com.canonical.dbusmenu menu, spoken directly over the session bus with GDBus (no toolkit, so
// it needs no display and works on any session bus). The D-Bus side runs its own GLib main
// loop on its own thread.
namespace quorvane::tray {

// One image of an icon: ARGB32 pixels, each in network byte order (A, R, G, B).
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::string argb;
};

// An icon as the desktop takes it: a name looked up in the icon theme, and the images a host
// uses when the theme has no such icon.
struct Icon {
  std::string themeName;
  std::vector<IconPixmap> pixmaps;
};

// The program's icon in the form for a light panel (dark glyph) or a dark one (light glyph),
// drawn at the sizes panels use.
Icon ProgramIcon(bool lightPanel);
// Whether an icon named `name` exists in the hicolor theme of the XDG data folders.
bool IconThemeHas(const std::string& name);

class NotificationMenu;
NotificationMenu& InitNotificationsMenu();

// One entry of the menu. Clicks reach a task only while it waits: a click nobody waits for is
// dropped.
class MenuItem {
 public:
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;

  // Waits for the next click; false once the menu has quit.
  bool WaitClicked();
  // The same with a limit; false when it passes first.
  bool WaitClickedFor(std::chrono::milliseconds limit);

  std::uint32_t Id() const { return id; }
  const std::string& Title() const { return title; }
  const std::string& Tooltip() const { return tooltip; }

 private:
  friend class NotificationMenu;
  MenuItem(std::uint32_t id, std::string title, std::string tooltip)
      : id(id), title(std::move(title)), tooltip(std::move(tooltip)) {}
  // Hands one click to a waiting task; false (dropped) when none waits.
  bool offerClick();
  void close();

  const std::uint32_t id;
  const std::string title;
  const std::string tooltip;
  bool disabled = false;
  bool checked = false;

  std::mutex muClicks;  // guards waiting, handed and closed
  std::condition_variable clicksCv;
  int waiting = 0;
  int handed = 0;
  bool closed = false;
};

class NotificationMenu {
 public:
  NotificationMenu();
  ~NotificationMenu();
  NotificationMenu(const NotificationMenu&) = delete;
  NotificationMenu& operator=(const NotificationMenu&) = delete;

  // The double-click action (the item's Activate); set before Run. Runs on a task of its own.
  std::function<void()> onDoubleClick;

  // Starts the D-Bus side on its own thread and `onReady` on a background task, then waits on
  // the calling thread until quit() (the menu, a stop signal or the end of the session). Then
  // waits for `onReady` to finish, calls `onExit` on the calling thread and takes the icon down.
  // Without a session bus or a notification area the program runs on without the icon.
  void Run(std::function<void()> onReady, std::function<void()> onExit);

  // Adds an item to the menu with the next id; items and separators appear in id order.
  MenuItem* AddMenuItem(const std::string& title, const std::string& tooltip);
  // The next id of the shared counter (for separators).
  std::uint32_t nextID() { return ++currentID; }
  void addSeparator(std::uint32_t id);
  void SetIcon(const Icon& icon);
  void SetTooltip(const std::string& text);
  // Asks Run to end. Safe from any thread and signal-free context; later calls do nothing.
  void quit();
  // Where this component's messages go. Messages logged before a logger is set are kept (a
  // few) and written when it is.
  void SetLogger(log::Logger* logger);

  // Whether a StatusNotifierWatcher currently holds the item.
  bool Registered() const;
  // The unique bus name of the item ("" without a session bus).
  std::string BusName() const;

 private:
  struct Bus;
  struct Entry {
    std::uint32_t id;
    bool separator;
    MenuItem* item;  // null for separators
  };
  friend struct Bus;
  friend NotificationMenu& InitNotificationsMenu();

  void select(std::uint32_t id);
  void activate();
  void layoutChanged();
  void logf(log::Level level, std::string message);

  std::function<void()> systrayExit;

  mutable std::shared_mutex menuItemsLock;  // guards menuItems and entries
  std::map<std::uint32_t, std::unique_ptr<MenuItem>> menuItems;
  std::vector<Entry> entries;  // ascending ids
  std::atomic<std::uint32_t> currentID{0};

  mutable std::mutex muIcon;  // guards icon and tooltip
  Icon icon;
  std::string tooltip;

  std::mutex muQuit;  // guards quitRequested
  std::condition_variable quitCv;
  bool quitRequested = false;

  std::mutex muLogger;  // guards logger and pendingLog
  log::Logger* logger = nullptr;
  std::vector<std::pair<log::Level, std::string>> pendingLog;

  std::unique_ptr<Bus> bus;
};

// The process's menu; a second call logs "Notifications Menu already initialized" and returns
// the same object.
NotificationMenu& InitNotificationsMenu();

}  // namespace quorvane::tray
