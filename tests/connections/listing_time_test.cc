/*
 * Checks that RefineDateOnlyTime asks the connection for a precise time just when the listed one
 * stands at midnight in its own offset. Every table row gets a fresh TimeSource, whose counter
 * shows whether the question was asked.
 */
#include "connections/listing_time.h"

#include <gtest/gtest.h>

#include "connections/local_connection.h"

namespace quorvane::connections {
namespace {

// Answers a fixed precise time, or fails, and counts the questions.
class TimeSource : public LocalSyncConnection {
 public:
  TimeSource() : LocalSyncConnection(ConnectionContext{}) {}
  util::Result<util::Time> ModTime(const std::string&) override {
    ++asked;
    if (fail) return util::Error::New("not supported");
    return util::Time::FromUnix(1'700'000'123, 0, 0);
  }
  int asked = 0;
  bool fail = false;
};

TEST(ListingTimeTest, OnlyADateOnlyTimeIsAskedAgain) {
  const util::Time midnight = util::Time::FromUnix(1'699'920'000, 0, 0);  // 00:00:00 UTC
  // 23:00:00 UTC with an offset of 3600 seconds reads 00:00:00 on the local clock, so the midnight
  // test has to apply the offset. A test on UTC alone would miss this row.
  const util::Time midnightThere = util::Time::FromUnix(1'699'920'000 - 3600, 0, 3600);
  const util::Time afternoon = util::Time::FromUnix(1'699'971'234, 0, 0);
  struct Case {
    util::Time listed;
    bool fail;
    util::Time want;
    int asked;
  };
  const Case cases[] = {
      {midnight, false, util::Time::FromUnix(1'700'000'123, 0, 0), 1},
      {midnightThere, false, util::Time::FromUnix(1'700'000'123, 0, 0), 1},
      {midnight, true, midnight, 1},
      {afternoon, false, afternoon, 0},
      {util::Time(), false, util::Time(), 0},
  };
  for (const Case& c : cases) {
    TimeSource source;
    source.fail = c.fail;
    EXPECT_TRUE(RefineDateOnlyTime(source, "/f", c.listed).Equal(c.want));
    EXPECT_EQ(source.asked, c.asked);
  }
}

}  // namespace
}  // namespace quorvane::connections
