#include "model/path_text.h"

#include <gtest/gtest.h>

namespace quorvane::model {
namespace {

TEST(UncPathTest, Table) {
  struct Case {
    std::string_view path;
    bool isUnc;
    std::string host;
    std::string rest;
  } cases[] = {
      {"\\\\host\\share\\dir", true, "host", "\\share\\dir"},
      {"  \\\\srv\\share  ", true, "srv", "\\share"},
      {"\\\\host", false, "host", "\\"},
      {"\\\\srv", false, "srv", "\\"},
      {"\\\\\\host\\x", true, "host", "\\host\\x"},
      {"C:\\data", false, "", "C:\\data"},
      {"/home/u", false, "", "/home/u"},
      {" \\", false, "", "\\"},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(IsUNCPath(c.path), c.isUnc);
    EXPECT_EQ(HostFromUNCPath(c.path), c.host);
    EXPECT_EQ(PathFromUNC(c.path), c.rest);
  }
}

TEST(ShortenPathTest, Table) {
  struct Case {
    std::string_view path;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"C:\\Users\\bob\\Documents\\Projects", 20, "\u2026\\Documents\\Projects"},
      {"C:\\data", 3, "\u2026\\data"},
      {"C:\\data", 7, "C:\\data"},
      {"/home/bob/projects/site", 15, "\u2026/projects/site"},
      {"/home/bob/projects/site", 100, "/home/bob/projects/site"},
      // Blank parts (a leading pair of backslashes) are dropped, not counted.
      {"\\\\host\\share\\folder", 14, "\u2026\\share\\folder"},
      // Nothing to cut at.
      {"averyveryverylongname", 5, "averyveryverylongname"},
      // The last element stays whole even when it does not fit.
      {"/a/averyveryverylongname", 5, "\u2026/averyveryverylongname"},
      {"///", 1, "///"},
      // "/" wins over "\" as the separator.
      {"a\\b/c\\d/e", 4, "\u2026/e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShortenPath(c.path, c.limit), c.want) << c.path << " " << c.limit;
  }
}

}  // namespace
}  // namespace quorvane::model
