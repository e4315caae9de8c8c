/*
 * Tests how rules decide on files and folders, from a single condition up to a whole path. A
 * condition compares one field of an item, WildcardMatch serves its "matches" operator, a rule
 * joins conditions by "all" or "any", and SkipTest applies a rule to an item and the folders above
 * it. Rules are also written to JSON and read back, including text in the older stored form, which
 * must come out byte for byte the same. Most tests are tables whose rows sit on both sides of a
 * limit.
 */
#include "rules/rule.h"

#include <gtest/gtest.h>

#include "config/object.h"

namespace quorvane::rules {
namespace {

// A condition with the values that matter; the rest default.
Condition cond(std::string field, std::string op, std::string value = "", std::int64_t number = 0,
               std::string unit = "") {
  Condition c;
  c.Field = std::move(field);
  c.Operator = std::move(op);
  c.ValueString = std::move(value);
  c.ValueInt = number;
  c.Unit = std::move(unit);
  return c;
}

// An item made of plain values, so that conditions can be tried without a file system. The
// modification time is zero, as no condition here looks at it.
struct Item : FileItem {
  Item(std::string name, bool dir, std::int64_t size = 0)
      : name(std::move(name)), dir(dir), size(size) {}
  bool IsDir() const override { return dir; }
  std::string Name() const override { return name; }
  std::int64_t Size() const override { return size; }
  util::Time ModTime() const override { return {}; }
  std::string Path() const override { return "/x/" + name; }
  std::string name;
  bool dir;
  std::int64_t size;
};

Item file(std::string name, std::int64_t size = 0) { return Item(std::move(name), false, size); }
Item folder(std::string name) { return Item(std::move(name), true); }

// The field also decides the kind of item: "name" and "size" apply to files only, "folder" to
// folders only. An unknown field or operator matches nothing, and field names are compared with
// their letter case, so "Name" is unknown. Comparisons of size are strict: 10 mb is 10 * 1048576 =
// 10485760 bytes, and a file of just that size is not greater. An unknown unit such as "tb" counts
// as bytes.
TEST(ConditionTest, Matches) {
  struct Case {
    Condition condition;
    Item item;
    bool want;
  } cases[] = {
      // Names are trimmed and lowered; values only lowered.
      {cond("name", "endsWith", ".TMP"), file("report.tmp"), true},
      {cond("name", "endsWith", ".TMP"), folder("cache.tmp"), false},
      {cond("name", "is", "readme.md"), file("  README.MD  "), true},
      {cond("name", "equals", "readme.md"), file("README.md"), true},
      {cond("name", "is", " readme.md"), file(" readme.md"), false},
      {cond("name", "contains", "ORT"), file("report.txt"), true},
      {cond("name", "contains", "xyz"), file("report.txt"), false},
      {cond("name", "beginsWith", "rep"), file("Report.txt"), true},
      {cond("name", "beginsWith", "port"), file("report.txt"), false},
      {cond("name", "contains", ""), file("anything"), true},
      {cond("name", "is", ""), file("anything"), false},
      {cond("name", "like", "report.txt"), file("report.txt"), false},
      // Wildcards, with the letter case of the other name operators.
      {cond("name", "matches", "*.LOG"), file("App.log"), true},
      {cond("name", "matches", "*.log"), file("app.log.gz"), false},
      {cond("name", "matches", "*.log"), folder("old.log"), false},
      {cond("name", "matches", "report-??.txt"), file("  Report-07.TXT "), true},
      {cond("name", "matches", " *.log"), file("a.log"), false},
      {cond("folder", "matches", "node_*"), folder("Node_Modules"), true},
      {cond("folder", "matches", "node_*"), file("node_x"), false},
      {cond("name", "endsWith", "*.log"), file("app.log"), false},
      {cond("name", "is", "ärger.txt"), file("ÄRGER.TXT"), true},
      {cond("folder", "is", "node_modules"), folder("node_modules"), true},
      {cond("folder", "is", "node_modules"), file("node_modules"), false},
      {cond("folder", "beginsWith", "."), folder(".git"), true},
      {cond("Name", "is", "a"), file("a"), false},
      {cond("", "is", "a"), file("a"), false},
      // Sizes, in units.
      {cond("size", "greaterThan", "", 10, "mb"), file("big", 10485761), true},
      {cond("size", "greaterThan", "", 10, "mb"), file("big", 10485760), false},
      {cond("size", "greaterThan", "", 10, "mb"), folder("big"), false},
      {cond("size", "equals", "", 2, "kb"), file("f", 2048), true},
      {cond("size", "lessThan", "", 1, "gb"), file("f", 1073741823), true},
      {cond("size", "lessThan", "", 1, "gb"), file("f", 1073741824), false},
      {cond("size", "equals", "", 5, "b"), file("f", 5), true},
      {cond("size", "equals", "", 5, ""), file("f", 5), true},
      {cond("size", "equals", "", 5, "tb"), file("f", 5), true},
      {cond("size", "is", "", 5, ""), file("f", 5), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.condition.Matches(c.item), c.want)
        << c.condition.Field << " " << c.condition.Operator << " '" << c.condition.ValueString
        << "' " << c.condition.ValueInt << c.condition.Unit << " vs "
        << (c.item.dir ? "folder " : "file ") << c.item.name;
  }
}

// The pattern has to cover the whole text: "*" takes any run of characters, also an empty one, and
// "?" exactly one. A byte that is not valid UTF-8 counts as one character, but a lone lead byte in
// a pattern does not match the start of a complete sequence.
TEST(WildcardTest, Matches) {
  struct Case {
    std::string pattern, text;
    bool want;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"***", "", true},
      {"?", "", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXcYb", false},
      {"*.tar.gz", "x.tar.gz", true},
      {"*.tar.gz", ".tar.gz", true},
      {"*.tar.gz", "x.tar.gz.part", false},
      {"*x", "xxxy", false},
      {"*xy", "xxxy", true},
      {"**a**b**", "zzazzbzz", true},
      {"a*", "a*b", true},  // no escapes: "*" in a name is just a character
      // Characters, not bytes: "?" takes a whole UTF-8 sequence.
      {"?t?", "\xc3\xa9t\xc3\xa9", true},
      {"??", "\xc3\xa9", false},
      {"?", "\xff", true},
      {"\xc3*", "\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.want)
        << "'" << c.pattern << "' vs '" << c.text << "'";
  }

  // Patterns that make a backtracking matcher try exponentially many ways: answered at once.
  const std::string as(20000, 'a');
  EXPECT_FALSE(WildcardMatch("a*a*a*a*a*a*a*a*a*a*a*a*a*b", as));
  EXPECT_TRUE(WildcardMatch("a*a*a*a*a*a*a*a*a*a*a*a*a*b", as + "b"));
  EXPECT_FALSE(WildcardMatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*?b", as));
  std::string many;
  // 200 stars, and one more with the final "b", give 402 pattern characters. A matcher that goes
  // back only to its latest star needs at most about 402 * 20000, some 8 million steps.
  for (int i = 0; i < 200; ++i) many += "*a";
  EXPECT_FALSE(WildcardMatch(many + "*b", as));
}

// A product that does not fit stops at the nearest end of the range and does not change its sign.
// Units are known in lower case only: "GB" is no unit, so 7 stays 7.
TEST(ConditionTest, UnitsSaturate) {
  EXPECT_EQ(ValueUnitToBytes("kb", 3), 3072);
  EXPECT_EQ(ValueUnitToBytes("mb", -1), -1048576);
  EXPECT_EQ(ValueUnitToBytes("gb", INT64_MAX / 2), INT64_MAX);
  EXPECT_EQ(ValueUnitToBytes("gb", INT64_MIN / 2), INT64_MIN);
  EXPECT_EQ(ValueUnitToBytes("GB", 7), 7);
}

// Without conditions "all" matches everything and "any" nothing. Other type texts, including the
// empty one and "ALL", match nothing even if the condition holds.
TEST(RuleTest, MatchesByType) {
  const Condition tmp = cond("name", "endsWith", ".tmp");
  // Strictly greater, so 101 bytes match and 100 do not. Like the name condition it does not apply
  // to folders, which is why the folder b.tmp fails even under "any".
  const Condition big = cond("size", "greaterThan", "", 100, "b");
  struct Case {
    std::string type;
    std::vector<Condition> conditions;
    Item item;
    bool want;
  } cases[] = {
      {"all", {}, file("x"), true},
      {"all", {}, folder("x"), true},
      {"any", {}, file("x"), false},
      {"", {tmp}, file("a.tmp"), false},
      {"ALL", {tmp}, file("a.tmp"), false},
      {"all", {tmp, big}, file("a.tmp", 101), true},
      {"all", {tmp, big}, file("a.tmp", 100), false},
      {"any", {tmp, big}, file("a.txt", 101), true},
      {"any", {tmp, big}, file("a.txt", 100), false},
      {"any", {tmp, big}, folder("b.tmp"), false},
  };
  for (const Case& c : cases) {
    Rule rule;
    rule.Type = c.type;
    rule.Conditions = c.conditions;
    EXPECT_EQ(rule.Matches(c.item), c.want)
        << "type '" << c.type << "' with " << c.conditions.size() << " conditions vs "
        << c.item.name << " " << c.item.size;
  }
}

TEST(RuleTest, ObjectForm) {
  Rule rule;
  rule.Id = model::RuleId(12);
  rule.Name = "Temp files";
  rule.Type = "any";
  // The offset of 7200 s is two hours; it must survive the way through the text along with the
  // second.
  rule.Created = util::Time::FromUnix(1690000000, 0, 7200);
  // 99 and "ignored" are values the field of their condition has no use for. They are put in to
  // show that they are not stored.
  rule.Conditions = {cond("name", "endsWith", ".tmp", 99, ""),
                     cond("size", "greaterThan", "ignored", 3, "kb"),
                     cond("folder", "is", "cache", 0, "mb")};

  config::MutableObject o = config::NewObject();
  rule.ToObject(o);
  const config::Array c = o.GetArray("c");
  ASSERT_EQ(c.Size(), 3u);
  // Only the value that belongs to the field is written.
  EXPECT_EQ(c.GetObject(0).Keys(), (std::vector<std::string>{"f", "op", "vs"}));
  EXPECT_EQ(c.GetObject(1).Keys(), (std::vector<std::string>{"f", "op", "u", "vi"}));
  // The unit is written although a folder condition has no use for it. The first condition lacks
  // "u" because its unit is empty.
  EXPECT_EQ(c.GetObject(2).Keys(), (std::vector<std::string>{"f", "op", "u", "vs"}));
  EXPECT_EQ(o.Str("id"), model::RuleId(12).HashId());

  auto parsed = config::ParseBytes(o.MarshalJSON());
  ASSERT_TRUE(parsed.ok());
  Rule back;
  back.FromObject(*parsed);
  Rule want = rule;
  // What was not written comes back as the default, so the expected rule is cleared in the same
  // two places before comparing.
  want.Conditions[0].ValueInt = 0;
  want.Conditions[1].ValueString = "";
  EXPECT_TRUE(back.SameAs(want));
  // Id and creation time need their own checks, since SameAs leaves both out.
  EXPECT_EQ(back.Id, rule.Id);
  EXPECT_EQ(back.Created, rule.Created);

  // Conditions without a field are dropped; absent keys read as empty.
  auto sparse = config::ParseBytes(
      R"({"n": "x", "c": [{"op": "is", "vs": "a"}, {"f": "size"}, {"f": "", "op": "is"}]})");
  ASSERT_TRUE(sparse.ok());
  Rule r;
  r.FromObject(*sparse);
  EXPECT_EQ(r.Id, model::RuleId());
  EXPECT_EQ(r.Type, "");
  EXPECT_TRUE(r.Created.IsZero());
  // Of the three conditions only {"f": "size"} stays: the first has no field and the last an empty
  // one. A missing operator is no reason to drop a condition.
  ASSERT_EQ(r.Conditions.size(), 1u);
  EXPECT_TRUE(r.Conditions[0].SameAs(cond("size", "", "", 0, "")));
}

// Operators are stored by their texts: rules written before "matches" existed read back
// unchanged, and a "matches" condition is one more text, not a renumbering.
TEST(RuleTest, StoredOperatorsReadUnchanged) {
  // Written just as MarshalJSON writes it, with sorted keys and no spaces, or the comparison of
  // whole texts further down could not hold.
  const std::string older =
      R"({"c":[{"f":"name","op":"endsWith","vs":".tmp"},{"f":"name","op":"is","vs":"a"},)"
      R"({"f":"folder","op":"beginsWith","vs":"."},{"f":"folder","op":"contains","vs":"cache"},)"
      R"({"f":"name","op":"equals","vs":"b"},{"f":"size","op":"greaterThan","u":"kb","vi":3},)"
      R"({"f":"size","op":"lessThan","vi":1},{"f":"size","op":"equals","u":"mb","vi":2}],)"
      R"("cr":"2023-07-22T06:26:40+02:00","id":")" +
      model::RuleId(4).HashId() + R"(","n":"Old","t":"any"})";
  auto parsed = config::ParseBytes(older);
  ASSERT_TRUE(parsed.ok());
  Rule rule;
  rule.FromObject(*parsed);
  ASSERT_EQ(rule.Conditions.size(), 8u);
  EXPECT_EQ(rule.Conditions[5].Operator, "greaterThan");
  // The type is "any", so each check below needs one condition to hold: the ending ".tmp", the
  // folder that begins with ".", and 3073 bytes against 3 * 1024 = 3072.
  EXPECT_TRUE(rule.Matches(file("x.TMP")));
  EXPECT_TRUE(rule.Matches(folder(".git")));
  EXPECT_TRUE(rule.Matches(file("big", 3073)));
  // 5 bytes is not below 1, not above 3072 and not 2 mb, and the name fits none of the others.
  EXPECT_FALSE(rule.Matches(file("c", 5)));
  config::MutableObject o = config::NewObject();
  rule.ToObject(o);
  EXPECT_EQ(std::string(o.MarshalJSON()), older);

  Rule logs;
  logs.Name = "Logs";
  logs.Type = "all";
  // The newer operator goes the same way through text and back, and still works afterwards.
  logs.Conditions = {cond("name", "matches", "*.log")};
  config::MutableObject stored = config::NewObject();
  logs.ToObject(stored);
  auto back = config::ParseBytes(stored.MarshalJSON());
  ASSERT_TRUE(back.ok());
  Rule read;
  read.FromObject(*back);
  EXPECT_TRUE(read.SameAs(logs));
  EXPECT_TRUE(read.Matches(file("server.log")));
}

// A rule skips an item of a result list when it matches the item or a folder above it.
TEST(SkipTestTest, ItemsAndTheFoldersAboveThem) {
  Rule rule;
  rule.Type = "any";
  // One condition for folders and one for files. The folders above an item are tested as folders,
  // so "/logs.log/x.txt" is not skipped: "*.log" looks at file names only.
  rule.Conditions = {cond("folder", "is", "node_modules"), cond("name", "matches", "*.log")};
  struct Case {
    // With or without a leading slash. For "/" and the empty path no name is left to test, so
    // nothing is skipped.
    std::string path;
    bool dir;
    bool want;
  } cases[] = {
      {"/app.log", false, true},
      {"/src/deep/app.log", false, true},
      {"/app.log", true, false},  // a folder: file names only
      {"/node_modules/pkg/index.js", false, true},
      {"/src/node_modules", true, true},
      {"src/node_modules/a/b/c.txt", false, true},
      {"/src/a.txt", false, false},
      {"/logs.log/x.txt", false, false},
      {"/node_modules.txt", false, false},
      {"/", true, false},
      {"", true, false},
  };
  // One object for both rounds: what it remembers about folders must not change an answer.
  SkipTest test(rule);
  for (int round = 0; round < 2; ++round) {  // the second time from remembered folders
    for (const Case& c : cases) {
      // Size 0 and a zero time will do, since this rule looks at names only.
      EXPECT_EQ(test.Skips(c.path, c.dir, 0, util::Time()), c.want) << c.path;
    }
  }
  // Sizes and times of the item itself count.
  Rule big;
  big.Type = "all";
  big.Conditions = {cond("size", "greaterThan", "", 1, "kb")};
  SkipTest bigTest(big);
  // 1 kb is 1024 bytes, and the comparison is strict: 1025 is skipped, 1024 is not.
  EXPECT_TRUE(bigTest.Skips("/a/b.bin", false, 1025, util::Time()));
  EXPECT_FALSE(bigTest.Skips("/a/b.bin", false, 1024, util::Time()));
}

TEST(RuleTest, SameAs) {
  Rule a;
  a.Name = "n";
  a.Type = "all";
  a.Conditions = {cond("name", "is", "x"), cond("size", "equals", "", 1, "kb")};
  // Id and creation time are not part of the comparison; name, type and conditions are equal here.
  Rule b = a;
  b.Id = model::RuleId(5);
  b.Created = util::Time::Now();
  EXPECT_TRUE(a.SameAs(b));

  // Each copy differs from the original in one point: order of the conditions, letter case of the
  // name, a unit, or the number of conditions.
  Rule reordered = a;
  std::swap(reordered.Conditions[0], reordered.Conditions[1]);
  Rule renamed = a;
  renamed.Name = "N";
  Rule otherUnit = a;
  otherUnit.Conditions[1].Unit = "mb";
  Rule fewer = a;
  fewer.Conditions.pop_back();
  for (const Rule* r : {&reordered, &renamed, &otherUnit, &fewer}) EXPECT_FALSE(a.SameAs(*r));
}

// The key is what decides whether two names count as the same. A name of nothing but blanks gives
// an empty key.
TEST(RuleKeyTest, TrimmedAndLowered) {
  EXPECT_EQ(RuleKey("  Temp \t"), "temp");
  EXPECT_EQ(RuleKey("ÄÖÜ Éte"), "äöü éte");
  EXPECT_EQ(RuleKey("   "), "");
  // Bytes that are not UTF-8 pass through unchanged.
  EXPECT_EQ(RuleKey("A\xff"
                    "B"),
            "a\xff"
            "b");
}

}  // namespace
}  // namespace quorvane::rules
