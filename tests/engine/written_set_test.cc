/*
 * Asks a set of written paths whether a given path is one of them or a folder above one. The
 * answer has the spelling used when marking, cut to the depth of the question, and is empty
 * without a match. Each lookup brings its own comparison, so one set serves both case rules.
 */
#include "engine/written_set.h"

#include <gtest/gtest.h>

#include "util/strings.h"

namespace quorvane::engine {
namespace {

TEST(WrittenSetTest, FindsWrittenPathsAndTheirFoldersUnderTheSidesRule) {
  WrittenSet set;
  EXPECT_TRUE(set.Empty());
  set.Mark("Docs/Sub/a.txt");
  set.Mark("Docs/b.txt");
  const auto exact = [](const std::string& a, const std::string& b) { return a == b; };
  const auto folded = [](const std::string& a, const std::string& b) {
    return util::EqualFold(a, b);
  };
  struct Case {
    std::string deleted;
    bool caseInsensitive;
    std::string kept;
  };
  const Case cases[] = {
      {"Docs/Sub/a.txt", false, "Docs/Sub/a.txt"},
      {"Docs/Sub", false, "Docs/Sub"},  // a folder above a written file
      {"Docs", false, "Docs"},
      {"docs/sub/A.TXT", false, ""},
      {"docs/sub/A.TXT", true, "Docs/Sub/a.txt"},
      {"DOCS", true, "Docs"},
      {"Docs/c.txt", true, ""},
      {"Other", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deleted);
    // With folding, DOCS finds Docs, the leading part of both marked paths.
    EXPECT_EQ(set.Find(c.deleted, c.caseInsensitive ? WrittenSet::SameItem(folded)
                                                    : WrittenSet::SameItem(exact)),
              c.kept);
  }
}

}  // namespace
}  // namespace quorvane::engine
