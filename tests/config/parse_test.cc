/*
 * Checks how JSON text becomes config objects and arrays: the kind each value gets, the fate of
 * nulls, duplicates and broken UTF-8, and which texts are refused. Accepted texts go through
 * MustParse, which records a failure and carries on with an empty Object if the parse is refused;
 * the tests then query the result by key or index. Texts that must be refused go straight to
 * ParseBytes, so that the error can be read. The stream test builds a large document, reads it
 * with Parse and compares the outcome with the in-memory parse of the same text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "config/object.h"

namespace quorvane::config {
namespace {

// Uses EXPECT because the ASSERT macros return void and cannot stand in a function that returns a
// value. After a refusal the caller goes on with a default Object, so its own expectations usually
// fail as well.
Object MustParse(std::string_view json) {
  auto r = ParseBytes(json);
  EXPECT_TRUE(r.ok()) << json << ": " << r.error().Message();
  return r.ok() ? r.value() : Object();
}

// A "." in the text makes a Float; without one the number is an Int, even if it does not fit.
// "1.5e3" reads as 1500 through both getters, while "1e5" and "9223372036854775808" stay Int and
// read as 0 through both.
TEST(ParseTest, NumberKindFollowsTheText) {
  struct Case {
    const char* text;
    ValueType type;
    // What Int() gives, whatever the kind: a Float is cut towards zero, so -2.5 gives -2.
    std::int64_t i;
    double f;
  };
  const Case cases[] = {
      {"1", ValueType::Int, 1, 1.0},
      {"-7", ValueType::Int, -7, -7.0},
      {"1.0", ValueType::Float, 1, 1.0},
      {"-2.5", ValueType::Float, -2, -2.5},
      {"1.5e3", ValueType::Float, 1500, 1500.0},
      {"1e5", ValueType::Int, 0, 0.0},  // no "." and not an integer text
      {"9223372036854775807", ValueType::Int, std::numeric_limits<std::int64_t>::max(),
       9223372036854775807.0},
      {"9223372036854775808", ValueType::Int, 0, 0.0},
      {"123456789012345678901234567890", ValueType::Int, 0, 0.0},
      {"1.0e999", ValueType::Float, 0, 0.0},  // out of range for a float
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Object o = MustParse(std::string("{\"v\":") + c.text + "}");
    EXPECT_EQ(o.Type("v"), c.type);
    EXPECT_EQ(o.Int("v"), c.i);
    // The largest int64 has no exact double; its literal rounds to 2^63, as the converted value
    // must too.
    EXPECT_DOUBLE_EQ(o.Float("v"), c.f);
    // The same rules hold inside arrays.
    Object inArray = MustParse(std::string("{\"l\":[") + c.text + "]}");
    EXPECT_EQ(inArray.GetArray("l").Type(0), c.type);
  }
}

TEST(ParseTest, MembersOfEveryKind) {
  Object o = MustParse(
      R"({"a": 1, "b": 1.0, "c": 1e5, "d": "text", "e": null, "t": true, "f": false,
          "o": {"x": {"y": [1, {"z": "deep"}]}}, "l": [null], "empty": {}})");
  EXPECT_EQ(o.Type("a"), ValueType::Int);
  EXPECT_EQ(o.Type("b"), ValueType::Float);
  EXPECT_EQ(o.Float("b"), 1.0);
  EXPECT_EQ(o.Type("c"), ValueType::Int);
  EXPECT_EQ(o.Int("c"), 0);
  EXPECT_EQ(o.Str("d"), "text");
  EXPECT_FALSE(o.Contains("e"));  // a null member is dropped
  EXPECT_TRUE(o.Bool("t"));
  EXPECT_EQ(o.Type("f"), ValueType::Bool);
  // Index 1 of y is the object; index 0 holds the number 1.
  EXPECT_EQ(o.GetObject("o").GetObject("x").GetArray("y").GetObject(1).Str("z"), "deep");
  // A null element becomes an empty text.
  EXPECT_EQ(o.GetArray("l").Size(), 1u);
  EXPECT_EQ(o.GetArray("l").Type(0), ValueType::String);
  EXPECT_EQ(o.GetArray("l").Str(0), "");
  EXPECT_EQ(o.Type("empty"), ValueType::Object);
  // Ten members are written and the null one is gone, which leaves 9. Nested members do not count.
  EXPECT_EQ(o.Size(), 9u);
}

// A null is more than skipped: "b" is 1 when the null arrives, and skipping it would leave that 1
// in place.
TEST(ParseTest, LaterDuplicateWinsAndNullDropsTheEarlierValue) {
  Object o = MustParse(R"({"a": 1, "a": "two", "b": 1, "b": null})");
  EXPECT_EQ(o.Str("a"), "two");
  EXPECT_FALSE(o.Contains("b"));
}

// A numeric offset such as +01:00 makes a Time in both places, but a text ending in Z does so only
// as an object member; as an array element it stays a String.
TEST(ParseTest, TimeRecognitionDiffersBetweenObjectsAndArrays) {
  struct Case {
    const char* text;
    ValueType inObject;
    ValueType inArray;
  };
  const ValueType kText = ValueType::String, kTime = ValueType::Time;
  const Case cases[] = {
      {"2023-03-01T09:15:02Z", kTime, kText},
      {"2023-03-01T09:15:02+01:00", kTime, kTime},
      {"2023-03-01T09:15:02-05:30", kTime, kTime},
      {"2023-03-01T09:15:02.123Z", kTime, kText},
      {"2023-03-01T09:15:02.5+01:00", kText, kText},  // 27 bytes
      {"2023-13-01T09:15:02+01:00", kText, kText},    // month 13
      {"2023-02-30T09:15:02+01:00", kText, kText},    // no such day
      {"2023-03-01 09:15:02+01:00", kText, kText},
      {"2023-03-01t09:15:02+01:00", kText, kText},
      {"x023-03-01T09:15:02+01:00", kText, kText},
      {"2023-03-01T09:15:02", kText, kText},  // no zone
      {"2023-03-01T09:15:02+0100", kText, kText},
      {"2023-03-01", kText, kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text stands once as a member and once as an element of a single document.
    Object o = MustParse(std::string("{\"v\":\"") + c.text + "\",\"l\":[\"" + c.text + "\"]}");
    EXPECT_EQ(o.Type("v"), c.inObject);
    EXPECT_EQ(o.GetArray("l").Type(0), c.inArray);
    // Whatever it was recognised as, the text reads back exactly as written: a name or note
    // that looks like a time keeps its fraction and its offset.
    EXPECT_EQ(o.Str("v"), c.text);
    EXPECT_EQ(o.GetArray("l").Str(0), c.text);
  }

  Object o = MustParse(R"({"t": "2023-03-01T09:15:02+01:00", "z": "2023-03-01T09:15:02.25Z"})");
  util::Time t = o.Time("t");
  EXPECT_EQ(t.OffsetSeconds(), 3600);
  EXPECT_EQ(t.Unix(), 1677658502);  // 08:15:02 UTC
  EXPECT_EQ(o.Time("z").OffsetSeconds(), 0);
  // The digits are a fraction of a second: .25 is 250,000,000 nanoseconds.
  EXPECT_EQ(o.Time("z").Nanos(), 250'000'000);
}

// Reading ends at the brace that closes the first object, so even the malformed "[garbage" after
// it does no harm.
TEST(ParseTest, OnlyOneTopLevelObjectIsRead) {
  EXPECT_EQ(MustParse(R"({"a":1} {"a":2} [garbage)").Int("a"), 1);
  EXPECT_EQ(MustParse("  {\"a\":1}\n").Int("a"), 1);

  const char* refused[] = {
      "[1, 2]",
      "\"text\"",
      "5",
      "true",
      "null",  // other top-level values
      "",
      "   ",
      "{",
      "{\"a\":}",
      "{\"a\":1,}",
      "{a:1}",  // syntax errors
      "{\"a\":1 \"b\":2}",
      "{\"a\":[1,}",
  };
  for (const char* json : refused) {
    SCOPED_TRACE(json);
    auto r = ParseBytes(json);
    // Ends the whole test, not just this case, because the next line only makes sense for a
    // refused text.
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().Message().empty());
  }
  EXPECT_THAT(ParseBytes("[1]").error().Message(), ::testing::HasSubstr("array"));
}

// Immutable() on a parsed node gives back the same document, whether the node is the root, a
// child, a list or an object inside a list. Mutable() gives a different one even before anything
// is changed.
TEST(ParseTest, DocumentsAreReadOnlyAtEveryLevel) {
  Object o = MustParse(R"({"child": {"n": 1}, "list": [{"m": 2}]})");
  EXPECT_TRUE(o.Immutable().SameDocument(o));
  EXPECT_TRUE(o.GetObject("child").Immutable().SameDocument(o.GetObject("child")));
  EXPECT_TRUE(o.GetArray("list").Immutable().SameDocument(o.GetArray("list")));
  EXPECT_TRUE(
      o.GetArray("list").GetObject(0).Immutable().SameDocument(o.GetArray("list").GetObject(0)));
  EXPECT_FALSE(o.Mutable().SameDocument(o));
}

TEST(ParseTest, InvalidUtf8BecomesReplacementCharacter) {
  // Each bad byte turns into one replacement character: \xff gives one, the pair \xc0\x80 gives
  // two. The valid pair \xc3\xa9 stays as it is.
  Object o = MustParse("{\"k\xff\":\"a\xc0\x80z\",\"ok\":\"\xc3\xa9\"}");
  // The key was repaired too, so it is looked up under its repaired spelling.
  EXPECT_EQ(o.Str("k\xEF\xBF\xBD"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(o.Str("ok"), "\xc3\xa9");
}

TEST(ParseTest, StreamReadsLargeDocumentsAcrossBufferBoundaries) {
  // Far beyond one read buffer, so keys, texts and numbers are split between reads.
  std::string json = "{";
  // The three kinds take turns: key0 is an empty text, key1 is 1000003, key2 is 2.25, and key99 is
  // "xx" because 99 % 97 is 2.
  for (int i = 0; i < 6000; ++i) {
    if (i > 0) json += ",";
    json += "\"key" + std::to_string(i) + "\":";
    switch (i % 3) {
      case 0:
        json += "\"" + std::string(static_cast<std::size_t>(i % 97), 'x') + "\"";
        break;
      case 1:
        // LL is needed: key5998 holds 5998017994, which is too large for 32 bits.
        json += std::to_string(i * 1000003LL);
        break;
      default:
        json += std::to_string(i) + ".25";
    }
  }
  json += "} trailing";
  // Guards the test itself: a document under 196,608 bytes might not need enough reads to prove
  // anything.
  ASSERT_GT(json.size(), 3u * 64 * 1024);

  std::istringstream in(json);
  auto r = Parse(in);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const Object& o = r.value();
  EXPECT_EQ(o.Size(), 6000u);
  for (int i = 0; i < 6000; ++i) {
    std::string key = "key" + std::to_string(i);
    switch (i % 3) {
      case 0:
        ASSERT_EQ(o.Str(key), std::string(static_cast<std::size_t>(i % 97), 'x')) << key;
        break;
      case 1:
        ASSERT_EQ(o.Int(key), i * 1000003LL) << key;
        ASSERT_TRUE(o.IsInt(key)) << key;
        break;
      default:
        // An exact comparison works because a fraction of .25 has an exact binary form.
        ASSERT_EQ(o.Float(key), i + 0.25) << key;
    }
  }
  EXPECT_EQ(o.String(), MustParse(json).String());

  // The cut falls well before the closing brace, so the object never ends.
  std::istringstream truncated(json.substr(0, 100000));
  EXPECT_FALSE(Parse(truncated).ok());
}

}  // namespace
}  // namespace quorvane::config
