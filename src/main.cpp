// Entry point: single instance, arguments, console or normal mode.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/start.h"
#include "platform/platform.h"
#include "tray/notification_menu.h"
#include "util/memory.h"
#include "util/strings.h"
#include "web/app_service.h"

namespace {

using namespace quorvane;

std::string appUrl(std::uint16_t port) { return fmt::format("http://localhost:{}", port); }

// A failed opener is reported once, with its reason; the program goes on without it.
void openAppUrl(std::uint16_t port, log::Logger* logger) {
  if (util::Error err = platform::OpenUrl(appUrl(port))) {
    if (logger != nullptr) {
      logger->Warnf("Could not open the browser: %v", err);
    } else {
      std::string text = fmt::format("Could not open the browser: {}\n", err.Message());
      (void)!::write(STDERR_FILENO, text.data(), text.size());
    }
  }
}

// Waits for SIGINT or SIGTERM, and, when `watchStdin` is set, for a line or the end of
// standard input. SIGINT and SIGTERM must already be blocked in every thread.
void waitForStopSignal(const sigset_t& signals, bool watchStdin) {
  // The waiters stay blocked in their calls after the first of them fires, so what they touch
  // is shared and outlives this function.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    void Stop() {
      std::lock_guard lock(mu);
      stop = true;
      cv.notify_all();
    }
  };
  auto state = std::make_shared<State>();
  std::thread([state, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    state->Stop();
  }).detach();
  if (watchStdin) {
    // waitForEnter: up to and including the first line feed, the end of input or an error.
    std::thread([state] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 ||
            std::string_view(buf, static_cast<size_t>(n)).find('\n') != std::string_view::npos)
          break;
      }
      state->Stop();
    }).detach();
  }
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->stop; });
}

// Normal mode: the notification-area icon holds the main thread; the program starts in its
// ready handler and stops in its exit handler. Returns the process's exit status.
int runNormalMode(const app::Arguments& arguments, const sigset_t& signals, std::uint16_t port) {
  tray::NotificationMenu& menu = tray::InitNotificationsMenu();
  std::unique_ptr<app::Application> application;
  util::Error startError;
  // Static: a double-click action started just before the end may still read it.
  static std::atomic<log::Logger*> logger{nullptr};
  std::vector<std::thread> waiters;
  std::once_flag quitOnce;
  menu.onDoubleClick = [port] { openAppUrl(port, logger.load()); };
  // SIGINT, and SIGTERM from the session manager or systemd, end the program as "Quit" does.
  std::thread([&menu, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    menu.quit();
  }).detach();

  menu.Run(
      [&] {
        auto started = app::MainStart(false, web::NewHttpService);
        if (!started.ok()) {
          startError = started.error();
          menu.quit();
          return;
        }
        application = std::move(*started);
        logger = &application->Logger();
        menu.SetLogger(logger.load());
        if (arguments.open) {
          std::thread([port, l = logger.load()] { openAppUrl(port, l); }).detach();
        }
        tray::Icon icon = tray::ProgramIcon(platform::isAppsUseLightTheme());
        if (!tray::IconThemeHas(icon.themeName)) {
          logger.load()->Infof("Icon %s not in the icon theme, the panel gets the built-in images",
                               icon.themeName);
          icon.themeName.clear();
        }
        menu.SetIcon(icon);
        menu.SetTooltip("Quorvane");
        tray::MenuItem* open = menu.AddMenuItem("Open Quorvane", "Open");
        menu.addSeparator(menu.nextID());
        tray::MenuItem* quit = menu.AddMenuItem("Quit", "Quit");
        waiters.emplace_back([open, port] {
          while (open->WaitClicked()) openAppUrl(port, logger.load());
        });
        waiters.emplace_back([quit, &menu, &quitOnce] {
          if (quit->WaitClicked()) std::call_once(quitOnce, [&menu] { menu.quit(); });
        });
      },
      [&] {
        if (application) app::MainStop(*application, false);
      });
  // The menu's items are closed by now, so the waiters have returned.
  for (auto& t : waiters) t.join();
  if (startError) {
    std::string text = startError.Message() + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  util::TuneAllocator();
  // Block the stop signals before any thread exists, so only the waiter receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::uint16_t port = app::ResolvePort();

  // One running copy per data folder (per user without an explicit data folder).
  std::string lockFolder;
  if (const char* d = std::getenv("QUORVANE_DATA_DIR"); d != nullptr && *d != '\0') {
    std::error_code ec;
    if (std::filesystem::create_directories(d, ec), std::filesystem::is_directory(d, ec)) {
      lockFolder = d;
    }
  }
  auto instance = platform::CreateMutex("quorvane_mutex", lockFolder);
  if (!instance.ok()) {
    if (instance.error().Is(platform::kErrAlreadyRunning)) {
      openAppUrl(port, nullptr);
      return 0;
    }
    std::string text = fmt::format("Quorvane cannot start: {}\n", instance.error().Message());
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return 1;
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  app::Arguments arguments = app::ParseArguments(args);
  bool devMode = arguments.debug;
  if (!devMode) {
    int status = runNormalMode(arguments, signals, port);
    // As in console mode, running synchronisations are not waited for.
    std::fflush(nullptr);
    std::_Exit(status);
  }

  // The console as it is now; logging captures fd 1 from here on.
  int console = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);

  auto application = app::MainStart(devMode, web::NewHttpService);
  if (!application.ok()) {
    // Logging is closed again, so standard error is the real console.
    std::string text = application.error().Message() + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return 1;
  }
  log::Logger* logger = &(*application)->Logger();

  if (devMode) {
    std::string text =
        fmt::format("Listening on {}/\r\nPress Control+C or Enter to stop...", appUrl(port));
    (void)::write(console, text.data(), text.size());
  }
  if (arguments.open) {
    // Not waited for: a browser that takes its time must not hold up the end of the program.
    std::thread([port, logger] { openAppUrl(port, logger); }).detach();
  }
  waitForStopSignal(signals, devMode);
  app::MainStop(**application, devMode);
  // The data file is saved and logging closed. Running simulations and synchronisations are
  // not waited for: the process ends here without joining them.
  std::fflush(nullptr);
  std::_Exit(0);
}
