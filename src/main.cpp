// Entry point: single instance, arguments, console or normal mode.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/start.h"
#include "platform/platform.h"
#include "util/strings.h"
#include "web/app_service.h"

namespace {

using namespace quorvane;

std::string appUrl(std::uint16_t port) { return fmt::format("http://localhost:{}", port); }

void openAppUrl(std::uint16_t port) { (void)platform::OpenUrl(appUrl(port)); }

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

}  // namespace

int main(int argc, char** argv) {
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
    openAppUrl(port);
    return 0;
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  app::Arguments arguments = app::ParseArguments(args);
  bool devMode = arguments.debug;

  // The console as it is now; logging captures fd 1 from here on.
  int console = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);

  auto logger = app::MainStart(devMode, web::NewHttpService);
  if (!logger.ok()) {
    // Logging may already capture fd 2; the message belongs on the real console.
    std::string text = logger.error().Message() + "\n";
    (void)!::write(app::ConsoleErrFd(), text.data(), text.size());
    return 1;
  }

  if (devMode) {
    std::string text =
        fmt::format("Listening on {}/\r\nPress Control+C or Enter to stop...", appUrl(port));
    (void)::write(console, text.data(), text.size());
  }
  std::thread opener;
  if (arguments.open) opener = std::thread([port] { openAppUrl(port); });
  waitForStopSignal(signals, devMode);
  app::MainStop(devMode);
  if (opener.joinable()) opener.join();
  return 0;
}
