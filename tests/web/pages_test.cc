/*
 * Tests the HTML pages through a running server, plus RelPath on its own. The page tests build a
 * WebContext, call Start with it and then check the status and markup of what Get returns. One
 * uses normal mode; the other points console mode at a temporary folder and deletes templates
 * between requests to see the effect.
 */
#include "web/pages.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "web_fixture.h"

namespace quorvane::web {
namespace {

using testing::WebFixture;

class PagesTest : public ::testing::Test, public WebFixture {};

TEST_F(PagesTest, NormalModeLoadsTheMinifiedScriptAndEscapesValues) {
  WebContext ctx = Context(false);
  ctx.selectedProjectId = [] { return std::string("a\"<b>"); };
  Start(ctx);
  auto home = Get("/");
  ASSERT_EQ(home.status, 200u) << home.error;
  EXPECT_EQ(home.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(home.body.find("src=\"js/quorvane.min.js?v=2_0_602\" data-p=\"m\""), std::string::npos);
  EXPECT_NE(home.body.find("v2.0.602"), std::string::npos);
  // The raw id must be absent and its escaped form present: the quote would otherwise end the
  // attribute and <b> would open a tag.
  EXPECT_EQ(home.body.find("a\"<b>"), std::string::npos);
  EXPECT_NE(home.body.find("data-id=\"a&quot;&lt;b&gt;\""), std::string::npos);
  // The fragments are included with the page's own data.
  for (const char* tab : {"tab-edit", "tab-summary", "tab-empty", "tab-sync"}) {
    EXPECT_NE(home.body.find(std::string("id=\"") + tab + "\" data-project=\"a&quot;&lt;b&gt;\""),
              std::string::npos)
        << tab;
  }

  auto rules = Get("/rules");
  EXPECT_EQ(rules.status, 200u);
  EXPECT_NE(rules.body.find("data-p=\"r\""), std::string::npos);
  auto help = Get("/help");
  EXPECT_EQ(help.status, 200u);
  EXPECT_NE(help.body.find("Where your data and logs live"), std::string::npos);
}

TEST_F(PagesTest, ConsoleModeParsesEveryRequestFromTheFolder) {
  // Works on a copy, since the test deletes templates from the folder the server reads.
  for (const auto& e : std::filesystem::directory_iterator(QUORVANE_WEB_SOURCE_DIR)) {
    if (e.is_regular_file()) std::filesystem::copy(e.path(), tmp.path() / e.path().filename());
  }
  Start(Context(true, tmp.str()));
  auto home = Get("/");
  ASSERT_EQ(home.status, 200u);
  EXPECT_NE(home.body.find("src=\"js/quorvane.js?v=2_0_602\""), std::string::npos);
  // This test sets no selectedProjectId, and the id comes out empty.
  EXPECT_NE(home.body.find("data-id=\"\""), std::string::npos);

  std::filesystem::remove(tmp.path() / "rules.html");
  auto rules = Get("/rules");
  EXPECT_EQ(rules.status, 500u);
  EXPECT_NE(rules.body.find("Error 500: Internal Server Error"), std::string::npos);
  EXPECT_TRUE(WaitForLog("Error reading template rules.html: "));

  // Without an error page there is nothing left to render: a bare 500.
  std::filesystem::remove(tmp.path() / "error.html");
  auto bare = Get("/rules");
  EXPECT_EQ(bare.status, 500u);
  EXPECT_TRUE(bare.body.empty());
}

TEST(RelPathTest, OneStepUpPerSlash) {
  // Two slashes give two steps up, one slash gives one, and the empty path gives an empty prefix.
  EXPECT_EQ(RelPath("/nothing/here"), "../../");
  EXPECT_EQ(RelPath("/rules"), "../");
  EXPECT_EQ(RelPath(""), "");
}

}  // namespace
}  // namespace quorvane::web
