/*
 * Checks two text helpers by table: detection and repair of malformed UTF-8, and a key that is
 * equal for names differing only in case. Repair puts U+FFFD where bytes are invalid and leaves
 * valid text unchanged.
 */
#include "engine/text_checks.h"

#include <gtest/gtest.h>

namespace quorvane::engine {
namespace {

TEST(TextChecksTest, InvalidUtf8IsFoundAndReplaced) {
  struct Case {
    std::string text;
    bool valid;
    std::string shown;
  };
  // Bytes of an impossible sequence are replaced one by one: ED A0 80 gives three replacement
  // characters and F4 90 80 80 gives four. A lone lead byte at the end gives one.
  const Case cases[] = {
      {"plain.txt", true, "plain.txt"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"bad\xFF.txt", false, "bad\xEF\xBF\xBD.txt"},
      {"cut\xC3", false, "cut\xEF\xBF\xBD"},
      {"overlong\xC0\xAF", false, "overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate\xED\xA0\x80", false, "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"too big\xF4\x90\x80\x80", false,
       "too big\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"latin1 \xE9t\xE9", false, "latin1 \xEF\xBF\xBDt\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
    EXPECT_EQ(ToValidUtf8(c.text), c.shown);
    EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.text)));
  }
}

TEST(TextChecksTest, NamesThatFoldAlikeShareACaseKey) {
  const std::pair<std::string, std::string> alike[] = {
      {"Report.TXT", "report.txt"},
      {"\xC3\x89t\xC3\xA9.doc", "\xC3\xA9T\xC3\x89.doc"},       // Été / éTÉ
      {"\xE2\x84\xAA" "elvin", "kelvin"},                      // KELVIN SIGN
      {"stra\xC3\x9F" "e", "STRASSE"},                          // full folding: ß -> ss
      {"\xEF\xAC\x81le", "FILE"},                               // ligature fi
  };
  for (const auto& [a, b] : alike) EXPECT_EQ(CaseKey(a), CaseKey(b)) << a << " / " << b;
  // Without these, a key that is the same for every name would pass.
  EXPECT_NE(CaseKey("a1.txt"), CaseKey("a2.txt"));
  EXPECT_NE(CaseKey("photo.jpg"), CaseKey("photo.png"));
}

}  // namespace
}  // namespace quorvane::engine
