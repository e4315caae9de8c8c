/*
 * Checks how start-up reads its arguments, its build stamp and its port.
 */
#include <gtest/gtest.h>

#include "app/start.h"

namespace quorvane::app {
namespace {

TEST(Arguments, TrimmedLowerCasedAnywhere) {
  // Trimming and lower-casing come first, then the whole word must match: "debug" or "-open", at
  // any position. "open" without the dash does not count.
  struct Case {
    std::vector<std::string> args;
    bool debug, open;
  } cases[] = {
      {{}, false, false},
      {{"  DEBUG "}, true, false},
      {{"x", "-OPEN", "", "debug"}, true, true},
      {{"-open"}, false, true},
      {{"debugging", "open", "--debug"}, false, false},
  };
  for (const auto& c : cases) {
    Arguments a = ParseArguments(c.args);
    EXPECT_EQ(a.debug, c.debug);
    EXPECT_EQ(a.open, c.open);
  }
}

TEST(BuildStamp, ZIsRemovedBeforeParsing) {
  auto t = ParseBuildStamp("2023-02-27T11:06:06Z+01:00");
  // With the "Z" dropped, the offset +01:00 alone gives the zone.
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Rfc3339(), "2023-02-27T11:06:06+01:00");
  EXPECT_FALSE(ParseBuildStamp("yesterday"));
}

TEST(Port, EnvironmentOverride) {
  setenv("QUORVANE_PORT", "12345", 1);
  EXPECT_EQ(ResolvePort(), 12345);
  setenv("QUORVANE_PORT", "99999", 1);
  // 99999 is above 65535, the highest port, so the default applies.
  EXPECT_EQ(ResolvePort(), 2350);
  // The variable belongs to the whole process and would reach later tests.
  unsetenv("QUORVANE_PORT");
  EXPECT_EQ(ResolvePort(), 2350);
}

}  // namespace
}  // namespace quorvane::app
