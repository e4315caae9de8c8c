// Runs the real program and checks its life cycle from the outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <regex>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts the built program with a data folder and port of the test's own, then judges it by exit
// code, output and the files it leaves. Two processes started in one test share both, which the
// second-copy test needs.
class SpineTest : public ::testing::Test {
 protected:
  // dir/bin comes first in PATH, so an xdg-open script placed there is found before an installed
  // one.
  std::map<std::string, std::string> env() {
    return {{"QUORVANE_DATA_DIR", dir.str() + "/data"},
            {"QUORVANE_PORT", std::to_string(port)},
            {"QUORVANE_WEB_DIR", std::string(QUORVANE_SOURCE_DIR) + "/web"},
            {"PATH", dir.str() + "/bin:/usr/bin:/bin"}};
  }
  // A stand-in for xdg-open that records what it was asked to open.
  void fakeOpener() {
    fs::create_directories(dir / "bin");
    // Appends one line for each call, so opening the browser twice would leave two lines in
    // "opened".
    dir.WriteFile("bin/xdg-open", "#!/bin/sh\necho \"$@\" >> " + dir.str() + "/opened\n");
    fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
  }
  testing::TempDir dir;
  int port = testing::FreePort();
};

TEST_F(SpineTest, ConsoleModeStartsAndStopsOnEnter) {
  // The argument has spaces and a capital on purpose: it must select console mode just as the
  // plain "debug" of the other tests does.
  testing::Process p(QUORVANE_BINARY, {" Debug "}, env());
  ASSERT_TRUE(p.WaitForOutput("Press Control+C or Enter to stop...", 10s)) << p.Output();
  EXPECT_NE(p.Output().find("Listening on http://localhost:" + std::to_string(port) + "/\r\n"),
            std::string::npos);
  p.WriteStdin("\n");
  EXPECT_EQ(p.Wait(10s), 0) << p.Output();

  std::string boot = dir.ReadFile("data/boot.log");
  size_t pos = 0;
  // Each search starts where the previous milestone was found, so the lines must be present and
  // also in this order.
  for (const char* milestone : {" Init\n", " Version 2.0.602\n", " Path: ", " Data: ", " Started\n"}) {
    size_t at = boot.find(milestone, pos);
    ASSERT_NE(at, std::string::npos) << milestone << "\n" << boot;
    pos = at;
  }
  std::string log = dir.ReadFile("data/debug/quorvane.log");
  // Expects the level, two fields without spaces, the name in brackets and a rule of exactly 80
  // equals signs before the line end.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^INFO  \S+ \S+ \[Quorvane\] ={80}\n)"))) << log;
  // These are looked for anywhere in the log; unlike the milestones above, their order is not
  // checked.
  for (const char* item : {"] Version: 2.0.602\n", "] Build: ", "] CPUs: ", "] Memory: ",
                           "] OS: linux ", "] Host: ", "] Current path: ", "] Data path: ",
                           "] Stopping Quorvane service...\n", "] Config file saved\n"}) {
    EXPECT_NE(log.find(item), std::string::npos) << item;
  }
  EXPECT_TRUE(fs::exists(dir / "data" / "quorvane.dat"));
}

TEST_F(SpineTest, ConsoleModeStopsOnSignalsAndEndOfInput) {
  // 0 is not sent as a signal but selects closing the input. The passes share one port and data
  // folder, so a process has to be gone before the next one starts.
  for (int how : {SIGINT, SIGTERM, 0}) {
    testing::Process p(QUORVANE_BINARY, {"debug"}, env());
    ASSERT_TRUE(p.WaitForOutput("Press Control+C", 10s)) << p.Output();
    if (how != 0) {
      p.Signal(how);
    } else {
      p.CloseStdin();
    }
    EXPECT_EQ(p.Wait(10s), 0) << "signal " << how << ": " << p.Output();
  }
}

// Idle, the program ends promptly after SIGTERM: nothing it waits for at exit takes seconds.
// (The goal is half a second; the bound here leaves room for a loaded machine.)
TEST_F(SpineTest, EndsPromptlyAfterSigtermWhenIdle) {
  testing::Process p(QUORVANE_BINARY, {"debug"}, env());
  ASSERT_TRUE(p.WaitForOutput("Press Control+C", 10s)) << p.Output();
  // Lets the work of starting settle, so that the time measured is that of an idle program.
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  // The wait allows far more than the bound checked below, so a slow exit is still reported with
  // its real duration.
  EXPECT_EQ(p.Wait(10s), 0) << p.Output();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(took.count(), 1500) << "exit took " << took.count() << " ms";
  EXPECT_NE(dir.ReadFile("data/debug/quorvane.log").find("Config file saved"), std::string::npos);
}

TEST_F(SpineTest, FailedOpenerIsLoggedOnceWithItsReason) {
  fs::create_directories(dir / "bin");
  dir.WriteFile("bin/xdg-open", "#!/bin/sh\nexit 3\n");
  fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
  fs::create_directories(dir / "data");
  // This run is not in console mode, so the marker file is needed to get a log at all.
  dir.WriteFile("data/debug.log", "");
  testing::Process p(QUORVANE_BINARY, {"-open"}, env());
  std::string log;
  // Polls for up to 200 times 50 ms, ten seconds.
  for (int i = 0; i < 200 && log.find("Could not open the browser") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    log = dir.ReadFile("data/debug/quorvane.log");
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  // Read again after the exit, so that a repeated message written late is caught too.
  log = dir.ReadFile("data/debug/quorvane.log");
  const std::string line = "Could not open the browser: xdg-open: exit status 3";
  size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  // Searching on from at + 1 finds a second copy of the line if there is one.
  EXPECT_EQ(log.find(line, at + 1), std::string::npos);
}

TEST_F(SpineTest, SecondCopyOpensTheBrowserAndLeavesTheFirstAlone) {
  fakeOpener();
  testing::Process first(QUORVANE_BINARY, {"debug"}, env());
  ASSERT_TRUE(first.WaitForOutput("Press Control+C", 10s)) << first.Output();
  std::string bootBefore = dir.ReadFile("data/boot.log");

  // Same environment, hence the same port and data folder as the first process, which is still
  // running.
  testing::Process second(QUORVANE_BINARY, {"debug"}, env());
  EXPECT_EQ(second.Wait(10s), 0);
  EXPECT_EQ(second.Output(), "");
  // Comparing the whole file shows that the address was opened exactly once.
  EXPECT_EQ(dir.ReadFile("opened"), "http://localhost:" + std::to_string(port) + "\n");
  EXPECT_EQ(dir.ReadFile("data/boot.log"), bootBefore);

  // The first copy must still react to Enter and end normally.
  first.WriteStdin("\n");
  EXPECT_EQ(first.Wait(10s), 0);
}

TEST_F(SpineTest, NormalModeWithoutMarkerWritesNoLoggerLines) {
  testing::Process p(QUORVANE_BINARY, {}, env());
  // Normal mode is not watched through its output here; the boot log tells when it is up, with at
  // most 100 times 50 ms to get there.
  for (int i = 0; i < 100 && dir.ReadFile("data/boot.log").find("Started") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  std::string log = dir.ReadFile("data/debug/quorvane.log");
  EXPECT_EQ(log.find("[Quorvane]"), std::string::npos) << log;
  // The loop above also ends on timeout. Without this check, a program that never came up would
  // pass for one that logs nothing.
  EXPECT_NE(dir.ReadFile("data/boot.log").find("Started"), std::string::npos);
}

TEST_F(SpineTest, MarkerFileTurnsTheLogOnInNormalMode) {
  fs::create_directories(dir / "data");
  // The marker is data/debug.log, empty and made before the start; the log itself goes to
  // data/debug/quorvane.log.
  dir.WriteFile("data/debug.log", "");
  testing::Process p(QUORVANE_BINARY, {}, env());
  for (int i = 0; i < 100 && dir.ReadFile("data/boot.log").find("Started") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(10s), 0);
  std::string log = dir.ReadFile("data/debug/quorvane.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^INFO  \S+ \S+ \[Quorvane\] ={80}\n)"))) << log;
  EXPECT_NE(dir.ReadFile("data/boot.log").find("Debug log enabled"), std::string::npos);
}

TEST_F(SpineTest, DataFolderThatCannotBeCreatedEndsTheProcess) {
  // A plain file as parent makes creating the folder fail even for root, which permission bits
  // would not.
  dir.WriteFile("blocker", "a file where a folder should be");
  auto e = env();
  e["QUORVANE_DATA_DIR"] = dir.str() + "/blocker/data";
  testing::Process p(QUORVANE_BINARY, {"debug"}, e);
  EXPECT_NE(p.Wait(10s), 0);
  // The text is matched up to the colon; the system's reason after it is left open.
  EXPECT_NE(p.Output().find("unable to create debug data directory '" + dir.str() + "/blocker/data': "),
            std::string::npos)
      << p.Output();
}

TEST_F(SpineTest, MissingWebFolderInConsoleModeEndsTheProcess) {
  auto e = env();
  // The data folder stays usable, so the missing web folder is the one thing wrong with this
  // start.
  e["QUORVANE_WEB_DIR"] = dir.str() + "/no-web";
  testing::Process p(QUORVANE_BINARY, {"debug"}, e);
  EXPECT_NE(p.Wait(10s), 0);
  EXPECT_NE(p.Output().find("unable to find static resources: " + dir.str() + "/no-web"),
            std::string::npos)
      << p.Output();
}

}  // namespace
}  // namespace quorvane
