/*
 * Checks the logging code by the text it leaves on disk. The fixture supplies a temporary folder
 * and a manager writing to debug/quorvane.log below it; a test logs through category loggers, then
 * reads the file back and compares it with fixed fragments or a regex. Tests of repeat counting
 * and stream capture close the manager before reading, so that the counts and captured lines are
 * in the file. The last test drives the boot log, a set of free functions with its own open and
 * closed state.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <regex>

#include "log/boot_log.h"
#include "log/manager.h"
#include "testing/temp_dir.h"

namespace quorvane::log {
namespace {

// The display names set the prefix width: "Quorvane" has 8 letters, so "StdOut" and "StdLog" get
// two blanks of padding. A longer name here would change the prefixes expected below.
const std::vector<Category> kAppCategories = {
    {"quorvane", "Quorvane", kDebug}, {"stdout", "StdOut", kDebug}, {"stdlog", "StdLog", kDebug}};

// Runs the body with TZ set, restoring the previous zone afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    // The value is copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ; some local time functions need not do so on their own.
    tzset();
  }
  ~ScopedZone() {
    // An empty old_ stands for a TZ that was not set, so the variable is removed.
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

class LogTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> make() {
    auto m = Manager::NewFile((dir / "debug" / "quorvane.log").string(), kAppCategories);
    // EXPECT is used because ASSERT macros need a function returning void.
    EXPECT_TRUE(m.ok());
    return std::move(*m);
  }
  std::string logText() { return dir.ReadFile("debug/quorvane.log"); }
  // Each test gets its own fixture object and so its own folder. It outlives the manager, which is
  // a local of the test body.
  testing::TempDir dir;
};

TEST_F(LogTest, PrefixesArePaddedToTheLongestName) {
  auto m = make();
  EXPECT_EQ(m->ForCategory("quorvane")->Prefix(), "[Quorvane] ");
  EXPECT_EQ(m->ForCategory("stdout")->Prefix(), "[StdOut  ] ");
  EXPECT_EQ(m->ForCategory("stdlog")->Prefix(), "[StdLog  ] ");
  EXPECT_EQ(m->ForCategory("nothing"), nullptr);
}

TEST_F(LogTest, CategoriesNeedIdAndName) {
  // An id of one blank counts as missing, just like an empty text.
  auto noId = Manager::NewFile((dir / "x.log").string(), {{" ", "Name"}});
  ASSERT_FALSE(noId.ok());
  EXPECT_EQ(noId.error().Message(), "missing id in log category: Name");
  auto noName = Manager::NewFile((dir / "x.log").string(), {{"id", ""}});
  ASSERT_FALSE(noName.ok());
  EXPECT_EQ(noName.error().Message(), "missing name in log category: id");
}

TEST_F(LogTest, ControlCharactersCannotForgeALine) {
  auto m = make();
  m->SetLevel(kDebug);
  m->ForCategory("quorvane")->Infof("Copied %s", "a.txt\nE 2020-01-01 00:00:00 [Quorvane] forged\r");
  m->ForCategory("quorvane")->Infof("Done\n");
  (void)m->Close();
  std::string text = logText();
  // Two calls must give two line ends: the newline inside the first message is escaped to a
  // visible \n, and the one ending "Done\n" is not doubled.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("a.txt\\nE 2020-01-01 00:00:00 [Quorvane] forged\\r\n"), std::string::npos);
  EXPECT_NE(text.find("Done\n"), std::string::npos);
}

TEST_F(LogTest, LineFormatWithMicrosecondsAndZone) {
  struct Case {
    const char* tz;
    // POSIX zone texts count hours west of UTC, so their sign is the reverse of the printed
    // offset: "5:30" gives -05:30 and "-1" gives +01:00.
    const char* offset;
  } cases[] = {{"UTC0", "+00:00"}, {"<-0530>5:30", "-05:30"}, {"<+01>-1", "+01:00"}};
  for (const auto& c : cases) {
    ScopedZone zone(c.tz);
    testing::TempDir d;
    auto m = Manager::NewFile((d / "q.log").string(), kAppCategories);
    ASSERT_TRUE(m.ok());
    (*m)->WithTimeZone(true);
    (*m)->ForCategory("quorvane")->Infof("Config file %s", "saved");
    (*m)->ForCategory("quorvane")->Warnf("ends with newline\n");
    (*m)->ForCategory("stdout")->Errorf("");
    std::string text = d.ReadFile("q.log");
    // The sign of the offset gets a backslash, since a bare + would be a regex quantifier.
    std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})" + std::string(c.offset == std::string("+00:00") ? "\\+00:00" : std::string(1, '\\') + c.offset);
    // Level names are padded to five letters before the separating blank. regex_match has to
    // consume the whole file, so an extra line or a doubled newline fails. The empty message still
    // leaves the blank after its prefix.
    std::regex want("INFO  " + ts + R"( \[Quorvane\] Config file saved\n)" + "WARN  " + ts +
                    R"( \[Quorvane\] ends with newline\n)" + "ERROR " + ts +
                    R"( \[StdOut  \] \n)");
    EXPECT_TRUE(std::regex_match(text, want)) << c.tz << "\n" << text;
  }
}

TEST_F(LogTest, WithoutNanosAndZone) {
  auto m = make();
  m->WithNanos(false);
  m->ForCategory("quorvane")->Debugf("x");
  EXPECT_TRUE(std::regex_match(logText(), std::regex(R"(DEBUG \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[Quorvane\] x\n)")))
      << logText();
}

TEST_F(LogTest, LevelsFilterAndLevelFourSilencesLoggers) {
  auto m = make();
  m->SetLevel(kWarn);
  Logger* l = m->ForCategory("quorvane");
  l->Infof("dropped");
  l->Warnf("kept");
  m->SetLevel(kOff);
  l->Errorf("dropped too");
  std::string text = logText();
  // One search covers both suppressed lines, as "dropped too" contains "dropped".
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("kept"), std::string::npos);
}

TEST_F(LogTest, NothingLoggedMeansNoFile) {
  auto m = make();
  m->SetLevel(kOff);
  m->ForCategory("quorvane")->Errorf("x");
  // Neither creating the manager nor a filtered line may create the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "debug" / "quorvane.log"));
}

TEST_F(LogTest, RotationShiftsCopiesAndDropsTheOldest) {
  auto m = make();
  m->SetMaxFileSize(100);
  Logger* l = m->ForCategory("quorvane");
  // Each line is about 70 bytes, so every second line crosses the limit and the third rotates.
  for (int i = 0; i < 12; ++i) l->Infof("line %02d", i);
  auto path = [&](const std::string& name) { return dir / "debug" / name; };
  EXPECT_FALSE(std::filesystem::exists(path("quorvane.5.log")));
  std::string current = dir.ReadFile("debug/quorvane.log");
  std::string newest = dir.ReadFile("debug/quorvane.1.log");
  std::string oldest = dir.ReadFile("debug/quorvane.4.log");
  EXPECT_NE(current.find("line 10"), std::string::npos);
  EXPECT_NE(current.find("line 11"), std::string::npos);
  EXPECT_NE(newest.find("line 08"), std::string::npos);
  EXPECT_NE(oldest.find("line 02"), std::string::npos);
  EXPECT_EQ(dir.ReadFile("debug/quorvane.2.log").find("line 06") != std::string::npos, true);
}

TEST_F(LogTest, ARepeatedLineIsWrittenOnceAndCounted) {
  auto m = make();
  Logger* l = m->ForCategory("quorvane");
  for (int i = 0; i < 1000; ++i) {
    l->Errorf("Could not accept: %s", "Too many open files");
    if (i % 100 == 0) l->Infof("Request %d", i);  // other lines in between do not reset it
  }
  l->Warnf("Could not accept: %s", "Too many open files");  // another level is another line
  ASSERT_FALSE(m->Close());
  const std::string text = logText();
  const auto lines = std::count(text.begin(), text.end(), '\n');
  // The first error, ten Request lines (i = 0, 100, ... 900), the warning and one summary. The
  // summary says 999 because the first of the 1000 errors was written in full.
  EXPECT_EQ(lines, 1 + 10 + 1 + 1) << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(ERROR .*Could not accept: Too many open files \[repeated 999 more times )"
                       R"(since \d\d:\d\d:\d\d\]\n)")))
      << text;
}

TEST_F(LogTest, UnopenableFileLosesLinesWithoutCrashing) {
  auto m = Manager::NewFile((dir / "file-not-folder" / "q.log").string(), kAppCategories);
  ASSERT_TRUE(m.ok());
  // A plain file now takes the place of the log's parent folder, so opening the log must fail.
  // Creating the manager succeeded before, as that does not need the file.
  dir.WriteFile("file-not-folder", "");
  (*m)->ForCategory("quorvane")->Infof("lost");
  EXPECT_TRUE((*m)->output(kInfo, "", "x"));  // reports the failure to its caller only
}

TEST_F(LogTest, CapturesStderrAtFdLevelEvenWhenLoggingIsOff) {
  auto m = make();
  m->SetLevel(kOff);
  m->RedirectStdErr("stdout", kWarn);
  m->RedirectStdLog("stdlog", kDebug);
  const char msg[] = "printed by a library\n";
  // Writing to the descriptor bypasses the C and C++ streams, so only a redirect of the descriptor
  // itself can catch it. The -1 leaves out the terminating zero byte.
  ASSERT_EQ(::write(STDERR_FILENO, msg, sizeof msg - 1), static_cast<ssize_t>(sizeof msg - 1));
  // The leading date and time are expected to be removed, leaving just the manager's own stamp.
  // The next line has no such stamp and must be kept whole.
  std::clog << "2023/03/01 09:15:02 from the standard logger" << std::endl;
  std::clog << "short" << std::endl;
  ASSERT_FALSE(m->Close());
  std::string text = logText();
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(WARN  \S+ \S+ \[StdOut  \] printed by a library\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(DEBUG \S+ \S+ \[StdLog  \] from the standard logger\n)")))
      << text;
  EXPECT_NE(text.find("[StdLog  ] short\n"), std::string::npos);
  // After Close the real stderr is back.
  EXPECT_EQ(::write(STDERR_FILENO, "", 0), 0);
}

TEST_F(LogTest, CaptureSurvivesLinesLongerThanTheLimit) {
  auto m = make();
  m->RedirectStdOut("stdout", kDebug);
  std::string big(200 * 1024, 'x');
  big += "\nafter\n";
  size_t off = 0;
  // A write may accept fewer bytes than offered, so the loop advances by the accepted count.
  while (off < big.size()) {
    ssize_t w = ::write(STDOUT_FILENO, big.data() + off, big.size() - off);
    ASSERT_GT(w, 0);
    off += static_cast<size_t>(w);
  }
  ASSERT_FALSE(m->Close());
  std::string text = logText();
  EXPECT_NE(text.find("[StdOut  ] after\n"), std::string::npos);
  size_t xs = 0;
  for (char c : text) xs += c == 'x';
  // The line may be split, but no byte may be lost: 204800 in all. The count is exact because
  // levels, stamps, prefixes and "after" contain no x.
  EXPECT_EQ(xs, 200u * 1024u);
}

TEST(BootLog, LineFormat) {
  testing::TempDir dir;
  bootlog::Write("dropped while closed");
  bootlog::Open(dir.str());
  bootlog::Write("Init");
  bootlog::Write("Version %s", "2.0.602");
  bootlog::Write("100%");  // no arguments: the format is written unchanged
  bootlog::Close();
  bootlog::Write("dropped after close");
  // The first line pins the full stamp; the others accept two blank-free fields, date and time
  // with offset. Matching the whole file also proves that the writes before Open and after Close
  // left nothing.
  std::regex want(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}[+-]\d{2}:\d{2} Init\n)"
                  R"(\S+ \S+ Version 2\.0\.602\n\S+ \S+ 100%\n)");
  std::string text = dir.ReadFile("boot.log");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

}  // namespace
}  // namespace quorvane::log
