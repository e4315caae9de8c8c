/*
 * Pins down the JSON text that config objects and arrays are written as, compact and indented.
 * Values are set through mutable objects and arrays, and the output is compared with literal text,
 * character for character. Where writing loses something, such as the kind of a whole float or the
 * fraction of a time, the text is parsed again with ParseBytes to show what survives the round
 * trip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "config/object.h"

namespace quorvane::config {
namespace {

// Order of insertion has no effect: b is set before a, and d before c, yet both levels come out
// sorted by key.
TEST(WriteTest, IndentedFormSortsKeysAndEscapes) {
  MutableObject o = NewObject();
  o.SetInt("b", 1);
  // The handle refers to the child inside o, so what is set through it later shows up in the text
  // of o.
  MutableObject a = o.AddObject("a");
  a.AddArray("d");
  a.SetStr("c", "<");
  EXPECT_EQ(o.MarshalJSONIndent(),
            "{\n"
            "  \"a\": {\n"
            "    \"c\": \"\\u003c\",\n"
            "    \"d\": []\n"
            "  },\n"
            "  \"b\": 1\n"
            "}");
  EXPECT_EQ(o.MarshalJSON(), R"({"a":{"c":"\u003c","d":[]},"b":1})");
  EXPECT_EQ(o.String(), o.MarshalJSON());
}

TEST(WriteTest, IndentedArraysAndEmptyContainers) {
  MutableObject o = NewObject();
  MutableArray l = o.AddArray("l");
  l.AddInt(1);
  // Nothing is set on this object, so it stays in the list as {}.
  l.AddObject();
  l.AddObject().SetBool("x", true);
  l.AddArray().AddStr("s");
  o.AddObject("e");
  EXPECT_EQ(o.MarshalJSONIndent(),
            "{\n"
            "  \"e\": {},\n"
            "  \"l\": [\n"
            "    1,\n"
            "    {},\n"
            "    {\n"
            "      \"x\": true\n"
            "    },\n"
            "    [\n"
            "      \"s\"\n"
            "    ]\n"
            "  ]\n"
            "}");
  EXPECT_EQ(NewObject().MarshalJSONIndent(), "{}");
  EXPECT_EQ(NewArray().MarshalJSONIndent(), "[]");
  EXPECT_EQ(o.GetArray("l").MarshalJSON(), R"([1,{},{"x":true},["s"]])");
  // A default Array holds no list at all and is written as null, unlike the empty list from
  // NewArray().
  EXPECT_EQ(Array().MarshalJSONIndent(), "null");
}

TEST(WriteTest, TextEscapes) {
  struct Case {
    // A std::string and not a char pointer, since one case holds a NUL byte that would end a C
    // string early.
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    MutableObject o = NewObject();
    o.SetStr("k", c.text);
    EXPECT_EQ(o.MarshalJSON(), "{\"k\":" + c.json + "}");
  }
  // Keys are escaped the same way.
  MutableObject o = NewObject();
  o.SetInt("<\xff>", 1);
  EXPECT_EQ(o.MarshalJSON(), R"({"\u003c\ufffd\u003e":1})");
}

// Plain digits are used from 0.000001 up to 1e20; 1e-7 and 1e21 switch to an exponent. NaN and
// infinity become null, as JSON has no number for them.
TEST(WriteTest, FloatsUseTheShortestTextThatReadsBack) {
  struct Case {
    double value;
    const char* json;
  };
  const Case cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {0.0, "0"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    MutableArray a = NewArray();
    a.AddFloat(c.value);
    EXPECT_EQ(a.MarshalJSON(), std::string("[") + c.json + "]");
  }

  MutableObject o = NewObject();
  o.SetFloat("whole", 1.0);
  o.SetFloat("third", 1.0 / 3);
  o.SetInt("min", std::numeric_limits<std::int64_t>::min());
  auto back = ParseBytes(o.MarshalJSON());
  ASSERT_TRUE(back.ok());
  // A whole float comes back as an integer; Float still gives its value.
  EXPECT_EQ(back->Type("whole"), ValueType::Int);
  EXPECT_EQ(back->Float("whole"), 1.0);
  // Exact on purpose: the 16 digits written for a third must lead back to the very same double.
  EXPECT_EQ(back->Float("third"), 1.0 / 3);
  // The lowest int64 has no positive counterpart, so a parser that reads the digits first and
  // negates afterwards would overflow here.
  EXPECT_EQ(back->Int("min"), std::numeric_limits<std::int64_t>::min());
}

TEST(WriteTest, TimesRoundTripWithTheirOffset) {
  // The nanoseconds are there to be lost: times are written in whole seconds, which is why the
  // later comparisons use Truncated().
  util::Time local = *util::Time::FromCivil({2023, 3, 1, 9, 15, 2}, 123'456'789, 3600);
  MutableObject o = NewObject();
  o.SetTime("t", local);
  // 09:15:02 at +01:00 is 08:15:02 in UTC, written with Z instead of an offset.
  o.SetTime("utc", local.ToUtc());
  o.SetTime("zero", util::Time());
  o.AddArray("l").AddTime(local);
  EXPECT_EQ(o.MarshalJSON(),
            R"({"l":["2023-03-01T09:15:02+01:00"],"t":"2023-03-01T09:15:02+01:00",)"
            R"("utc":"2023-03-01T08:15:02Z","zero":""})");

  auto back = ParseBytes(o.MarshalJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Time("t"), local.Truncated());
  EXPECT_EQ(back->Time("t").OffsetSeconds(), 3600);
  EXPECT_EQ(back->GetArray("l").Time(0), local.Truncated());
  EXPECT_EQ(back->Time("utc"), local.ToUtc().Truncated());
  // The zero time is written as an empty text and read back as one.
  EXPECT_EQ(back->Type("zero"), ValueType::String);
  EXPECT_TRUE(back->Time("zero").IsZero());
}

// The first pass may change the text: {"n":null} comes back as {}. From then on the form is
// stable, so parsing the indented text and writing it compactly must give the same string again.
TEST(WriteTest, ParsedDocumentWritesBackUnchanged) {
  const std::string json =
      R"({"a":[1,2.5,"x",true,{"n":null}],"b":{"c":"2023-03-01T09:15:02-05:00"},"d":-3})";
  auto r = ParseBytes(json);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->String(),
            R"({"a":[1,2.5,"x",true,{}],"b":{"c":"2023-03-01T09:15:02-05:00"},"d":-3})");
  auto again = ParseBytes(r->MarshalJSONIndent());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->String(), r->String());
}

}  // namespace
}  // namespace quorvane::config
