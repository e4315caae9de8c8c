/*
 * Checks the typed documents that hold the configuration: objects and arrays, each with a
 * read-only and a writable handle. Reads do not fail; a missing key, a wrong kind or an empty
 * handle gives a default or another empty handle. Handles returned by Add and Get calls refer to
 * the stored document, so a change through one shows in the others, while SetObject, SetArray,
 * Mutable and Immutable make deep copies. The one exception is freezing a document that is already
 * frozen, which gives back the same one. SameDocument tells the two apart.
 */
#include "config/object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A time on 1 March 2023 at the given hour, 15 minutes and 2 seconds, with the zone offset in
// seconds: At(9, 3600) is 2023-03-01T09:15:02+01:00.
util::Time At(int hour, int offsetSeconds) {
  return *util::Time::FromCivil({2023, 3, 1, hour, 15, 2}, 0, offsetSeconds);
}

// One of every kind under a known key.
MutableObject AllKinds() {
  MutableObject o = NewObject();
  o.SetStr("s", "5");
  o.SetInt("i", 42);
  o.SetFloat("f", 2.9);
  o.SetFloat("fn", -2.9);
  o.SetFloat("huge", 1e20);
  o.SetBool("b", false);
  o.SetTime("t", At(9, 3600));
  o.SetTime("zt", util::Time());
  o.AddObject("o").SetStr("inner", "x");
  o.AddArray("a").AddInt(1);
  return o;
}

TEST(ObjectTest, AccessorsCoerceOrFallBackToTheDefault) {
  // The defaults -99, -1.5 and "dflt" differ from all stored values, so a result shows whether it
  // was read or fell back.
  struct Case {
    const char* key;
    ValueType type;
    // Numbers, bools and times turn into text, floats with six decimals. A zero time gives an
    // empty string, not the default; objects and arrays have no text form here.
    std::string str;  // StrOr(key, "dflt")
    // Floats are cut toward zero, so -2.9 gives -2, and 1e20, which is beyond the range, gives the
    // largest 64-bit value. The string "5" is not parsed as a number.
    std::int64_t i;   // IntOr(key, -99)
    double f;         // FloatOr(key, -1.5)
    // With true as the default, only the stored false can answer false. Numbers are not taken as
    // bools, not even 42.
    bool b;           // BoolOr(key, true)
  };
  const Case cases[] = {
      {"s", ValueType::String, "5", -99, -1.5, true},
      {"i", ValueType::Int, "42", 42, 42.0, true},
      {"f", ValueType::Float, "2.900000", 2, 2.9, true},
      {"fn", ValueType::Float, "-2.900000", -2, -2.9, true},
      {"huge", ValueType::Float, "100000000000000000000.000000",
       std::numeric_limits<std::int64_t>::max(), 1e20, true},
      {"b", ValueType::Bool, "false", -99, -1.5, false},
      {"t", ValueType::Time, "2023-03-01T09:15:02+01:00", -99, -1.5, true},
      {"zt", ValueType::Time, "", -99, -1.5, true},
      {"o", ValueType::Object, "dflt", -99, -1.5, true},
      {"a", ValueType::Array, "dflt", -99, -1.5, true},
      {"missing", ValueType::None, "dflt", -99, -1.5, true},
  };
  const Object o = AllKinds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(o.Type(c.key), c.type);
    EXPECT_EQ(o.StrOr(c.key, "dflt"), c.str);
    EXPECT_EQ(o.IntOr(c.key, -99), c.i);
    EXPECT_DOUBLE_EQ(o.FloatOr(c.key, -1.5), c.f);
    EXPECT_EQ(o.BoolOr(c.key, true), c.b);
    EXPECT_EQ(o.Contains(c.key), c.type != ValueType::None);
    EXPECT_EQ(o.IsNumber(c.key), c.type == ValueType::Int || c.type == ValueType::Float);
    EXPECT_EQ(o.IsObject(c.key), c.type == ValueType::Object);
    EXPECT_EQ(o.IsArray(c.key), c.type == ValueType::Array);
  }
  // The forms without a default.
  EXPECT_EQ(o.Int("s"), 0);
  EXPECT_EQ(o.Str("o"), "");
  EXPECT_EQ(o.Str("i"), "42");
  EXPECT_FALSE(o.Bool("i"));
  EXPECT_EQ(o.Float("s"), 0.0);
  EXPECT_TRUE(o.Time("s").IsZero());
  EXPECT_EQ(o.Time("t"), At(9, 3600));
  EXPECT_EQ(o.TimeOr("missing", At(1, 0)), At(1, 0));
}

TEST(ObjectTest, KeysAreSortedAndSizeCountsThem) {
  MutableObject o = NewObject();
  o.SetInt("b", 1);
  o.SetInt("a", 1);
  o.SetInt("B", 1);
  o.SetInt("a", 2);  // replaces
  // Keys sort by character code, so the capital comes first. Setting "a" twice leaves one key.
  EXPECT_THAT(o.Keys(), ElementsAre("B", "a", "b"));
  EXPECT_EQ(o.Size(), 3u);
  o.Remove("a");
  // Removing an absent key does nothing.
  o.Remove("nothing");
  EXPECT_THAT(o.Keys(), ElementsAre("B", "b"));
}

TEST(ObjectTest, NoneIsSafeEverywhere) {
  // A handle made without a document: it refers to nothing, which is not the same as an empty
  // object.
  const Object none;
  EXPECT_TRUE(none.IsNone());
  EXPECT_EQ(none.StrOr("k", "d"), "d");
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_THAT(none.Keys(), IsEmpty());
  EXPECT_EQ(none.Type("k"), ValueType::None);
  EXPECT_TRUE(none.GetObject("k").IsNone());
  EXPECT_EQ(none.String(), "null");
  EXPECT_TRUE(none.Mutable().IsNone());
  EXPECT_TRUE(none.Immutable().IsNone());

  MutableObject noneMutable;
  // Writes to such a handle are dropped, and AddObject returns another empty handle, so chained
  // calls need no check in between.
  noneMutable.SetStr("k", "v");
  EXPECT_TRUE(noneMutable.AddObject("k").IsNone());
  EXPECT_EQ(noneMutable.String(), "null");

  const Array noArray;
  EXPECT_THAT(noArray.Strings(), IsEmpty());
  EXPECT_THAT(noArray.Integers(), IsEmpty());
  EXPECT_THAT(noArray.Objects(), IsEmpty());
  EXPECT_EQ(noArray.Str(0), "");
  EXPECT_EQ(noArray.String(), "null");
}

TEST(ObjectTest, NestedDocumentsAreTheStoredOnesNotCopies) {
  MutableObject o = NewObject();
  MutableObject child = o.AddObject("child");
  MutableArray list = o.AddArray("list");
  // Taken before the child is filled; it shows the later value because it refers to the same
  // stored document.
  Object view = o.GetObject("child");
  child.SetStr("k", "v");
  list.AddStr("x");
  EXPECT_TRUE(view.SameDocument(child));
  EXPECT_EQ(view.Str("k"), "v");
  EXPECT_THAT(o.GetArray("list").Strings(), ElementsAre("x"));
  // Wrong kinds give none.
  EXPECT_TRUE(o.GetObject("list").IsNone());
  EXPECT_TRUE(o.GetArray("child").IsNone());
  // AddObject replaces whatever the key held.
  o.AddObject("list");
  EXPECT_EQ(o.Type("list"), ValueType::Object);
}

TEST(ObjectTest, SetObjectStoresAnIndependentCopy) {
  MutableObject o = NewObject();
  MutableObject mine = NewObject();
  mine.SetStr("a", "1");
  // Added before the object is stored and changed afterwards, to show that the copy reaches nested
  // levels too.
  MutableObject deep = mine.AddObject("deep");
  deep.SetInt("n", 1);

  MutableObject stored = o.SetObject("k", mine);
  mine.SetStr("a", "2");
  deep.SetInt("n", 2);
  EXPECT_EQ(o.GetObject("k").Str("a"), "1");
  EXPECT_EQ(o.GetObject("k").GetObject("deep").Int("n"), 1);

  // The returned handle is the stored copy.
  stored.SetStr("b", "x");
  EXPECT_EQ(o.GetObject("k").Str("b"), "x");

  // An object may store a copy of itself.
  o.SetObject("self", o);
  // The copy is made before the key is set, so it holds "k" but no "self", and no endless nesting
  // arises.
  EXPECT_EQ(o.GetObject("self").GetObject("k").Str("a"), "1");
  EXPECT_FALSE(o.GetObject("self").Contains("self"));

  // No object removes the key.
  EXPECT_TRUE(o.SetObject("k", Object()).IsNone());
  EXPECT_FALSE(o.Contains("k"));
}

TEST(ObjectTest, SetArrayStoresAnIndependentCopy) {
  MutableObject o = NewObject();
  MutableArray mine = NewArray();
  mine.AddInt(1);
  MutableArray stored = o.SetArray("k", mine);
  mine.AddInt(2);
  EXPECT_THAT(o.GetArray("k").Integers(), ElementsAre(1));
  stored.AddInt(3);
  // The 1 came with the copy and the 3 through the returned handle; the 2 went to the original
  // only.
  EXPECT_THAT(o.GetArray("k").Integers(), ElementsAre(1, 3));
  EXPECT_TRUE(o.SetArray("k", Array()).IsNone());
  EXPECT_FALSE(o.Contains("k"));
}

TEST(ObjectTest, MutableAndImmutableCopyDeeply) {
  MutableObject w = NewObject();
  w.AddObject("child").SetInt("n", 1);

  // A frozen copy has its own nested documents as well, so later writes to the source cannot show
  // through it.
  Object frozen = w.Immutable();
  EXPECT_FALSE(frozen.SameDocument(w));
  EXPECT_FALSE(frozen.GetObject("child").SameDocument(w.GetObject("child")));
  // Read-only at every level: freezing again gives the same documents.
  EXPECT_TRUE(frozen.Immutable().SameDocument(frozen));
  EXPECT_TRUE(frozen.GetObject("child").Immutable().SameDocument(frozen.GetObject("child")));
  // A writable document is always copied, nested ones too.
  EXPECT_FALSE(w.GetObject("child").Immutable().SameDocument(w.GetObject("child")));

  // Thawing copies again, which keeps the frozen document unchanged for whoever still holds it.
  MutableObject thawed = frozen.Mutable();
  EXPECT_FALSE(thawed.SameDocument(frozen));
  EXPECT_FALSE(w.Mutable().SameDocument(w));
  thawed.SetInt("extra", 1);
  w.SetInt("later", 1);
  EXPECT_FALSE(frozen.Contains("extra"));
  EXPECT_FALSE(frozen.Contains("later"));
  EXPECT_EQ(frozen.GetObject("child").Int("n"), 1);
  // The copy's nested objects are writable too.
  EXPECT_FALSE(thawed.GetObject("child").Immutable().SameDocument(thawed.GetObject("child")));
}

TEST(ArrayTest, ListAccessorsPickTheirKind) {
  MutableArray a = NewArray();
  a.AddStr("a");
  a.AddInt(1);
  a.AddFloat(2.7);
  a.AddBool(true);
  a.AddTime(At(9, 3600));
  a.AddObject().SetInt("n", 1);
  a.AddArray().AddStr("inner");
  a.AddStr("b");
  a.AddFloat(-1.9);

  // The list accessors choose by stored kind: the int 1 is left out here, although Str(1) below
  // turns it into text.
  EXPECT_THAT(a.Strings(), ElementsAre("a", "b"));
  // Floats count as integers too, cut toward zero: 2.7 gives 2 and -1.9 gives -1.
  EXPECT_THAT(a.Integers(), ElementsAre(1, 2, -1));
  EXPECT_THAT(a.Floats(), ElementsAre(1.0, 2.7, -1.9));
  EXPECT_THAT(a.Booleans(), ElementsAre(true));
  EXPECT_THAT(a.Times(), ElementsAre(At(9, 3600)));
  ASSERT_EQ(a.Objects().size(), 1u);
  EXPECT_EQ(a.Objects()[0].Int("n"), 1);
  ASSERT_EQ(a.Arrays().size(), 1u);
  EXPECT_EQ(a.Arrays()[0].Str(0), "inner");

  EXPECT_EQ(a.Size(), 9u);
  EXPECT_EQ(a.Type(1), ValueType::Int);
  EXPECT_EQ(a.Type(5), ValueType::Object);
  EXPECT_EQ(a.Type(6), ValueType::Array);
  // Nine elements end at index 8; reading past them gives None or an empty value, not an error.
  EXPECT_EQ(a.Type(9), ValueType::None);
  EXPECT_TRUE(a.IsNumber(2));
  EXPECT_EQ(a.Str(1), "1");
  EXPECT_EQ(a.Int(2), 2);
  EXPECT_EQ(a.Int(0), 0);
  EXPECT_EQ(a.Float(1), 1.0);
  EXPECT_TRUE(a.Bool(3));
  EXPECT_EQ(a.Time(4), At(9, 3600));
  EXPECT_TRUE(a.GetObject(0).IsNone());
  EXPECT_EQ(a.GetArray(6).Str(0), "inner");
  EXPECT_EQ(a.Str(100), "");
}

TEST(ArrayTest, SetReplacesInRangeOnly) {
  MutableArray a = NewArray();
  a.AddStr("x");
  a.AddStr("y");
  // Setting may change the kind of an element, here from string to int.
  a.SetInt(0, 7);
  a.SetBool(1, true);
  // Index 2 is one past the end: the call is ignored and does not make the array longer.
  a.SetStr(2, "ignored");
  EXPECT_EQ(a.Size(), 2u);
  EXPECT_EQ(a.Type(0), ValueType::Int);
  EXPECT_EQ(a.Type(1), ValueType::Bool);
  a.SetFloat(0, 0.5);
  a.SetTime(1, At(9, 0));
  EXPECT_EQ(a.Float(0), 0.5);
  EXPECT_EQ(a.Time(1), At(9, 0));

  Array frozen = a.Immutable();
  EXPECT_TRUE(frozen.Immutable().SameDocument(frozen));
  // A writable copy of its own, so the frozen array keeps its two elements when a third is added.
  MutableArray copy = frozen.Mutable();
  copy.AddInt(3);
  EXPECT_EQ(frozen.Size(), 2u);
  EXPECT_EQ(copy.Size(), 3u);
}

}  // namespace
}  // namespace quorvane::config
