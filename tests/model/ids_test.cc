/*
 * Checks how ids turn into text and back. Hashed ids of four kinds run against a recorded list
 * through a table of encode and decode functions, picked by the kind name on each line. Further
 * tests feed the decoders text of another kind, malformed text and numbers too large for an id,
 * and expect 0 wherever no id can be read. The encoder underneath and the plain decimal sync ids
 * have tests of their own.
 */
#include "model/ids.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/hashids.h"

namespace quorvane::model {
namespace {

struct Vector {
  std::string kind;
  std::uint32_t number;
  std::string hash;
};

// Made by fixtures/make_hashids_vectors.js with the reference npm package.
std::vector<Vector> loadVectors() {
  // A file that can't be opened makes the first getline fail, so the result is an empty list and
  // not an error.
  std::ifstream in(QUORVANE_MODEL_FIXTURES "/hashids_vectors.txt");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Vector v;
    fields >> v.kind >> v.number >> v.hash;
    out.push_back(v);
  }
  return out;
}

// The id kinds are separate C++ types, so both directions are wrapped to take and give plain
// numbers and text, which lets one loop test them all.
struct Kind {
  std::function<std::string(std::uint32_t)> encode;
  std::function<std::uint32_t(std::string_view)> decode;
};

const std::map<std::string, Kind>& kinds() {
  static const std::map<std::string, Kind> k = {
      {"project",
       {[](std::uint32_t n) { return ProjectId(n).HashId(); },
        [](std::string_view s) { return ProjectIdFromHash(s).value; }}},
      {"server",
       {[](std::uint32_t n) { return ServerId(n).HashId(); },
        [](std::string_view s) { return ServerIdFromHash(s).value; }}},
      {"rule",
       {[](std::uint32_t n) { return RuleId(n).HashId(); },
        [](std::string_view s) { return RuleIdFromHash(s).value; }}},
      {"permission",
       {[](std::uint32_t n) { return PermissionId(n).HashId(); },
        [](std::string_view s) { return PermissionIdFromHash(s).value; }}},
  };
  return k;
}

TEST(HashIdTest, MatchesReferenceVectorsBothWays) {
  const auto vectors = loadVectors();
  // Must stop the test here: with an empty list the loop below would pass without checking
  // anything.
  ASSERT_GT(vectors.size(), 8000u) << "fixture missing or truncated";
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.kind + " " + std::to_string(v.number));
    // A kind name missing from the table makes at() throw, so a new kind in the fixture can't be
    // skipped silently.
    const Kind& kind = kinds().at(v.kind);
    EXPECT_EQ(kind.encode(v.number), v.hash);
    EXPECT_EQ(kind.decode(v.hash), v.number);
    EXPECT_GE(v.hash.size(), 4u);
    EXPECT_EQ(v.hash.find_first_not_of(kHashIdAlphabet), std::string::npos);
  }
}

TEST(HashIdTest, KindsDoNotReadEachOther) {
  int unrelated = 0;
  for (std::uint32_t n = 1; n <= 2000; ++n) {
    const std::string hash = ProjectId(n).HashId();
    const RuleId asRule = RuleIdFromHash(hash);
    EXPECT_NE(asRule.value, n) << hash;
    EXPECT_NE(ServerIdFromHash(hash).value, n) << hash;
    EXPECT_NE(PermissionIdFromHash(hash).value, n) << hash;
    // Zero means the text was refused. Anything else is a chance match, and fewer than 100 of the
    // 2000 texts may give one.
    if (asRule.value != 0) ++unrelated;
  }
  // Mostly the other kinds refuse the text; an accidental unrelated number is allowed.
  EXPECT_LT(unrelated, 100);
}

TEST(HashIdTest, ZeroAndInvalidTexts) {
  EXPECT_EQ(ProjectId().HashId(), "");
  EXPECT_EQ(RuleId(0).HashId(), "");
  const std::string good = ProjectId(42).HashId();
  for (std::string_view bad :
       {"", "0000", "lIlO", "abc", "R", "RzoX ", " RzoX", "RzoXRzoX", "R\xc3\xa9oX", "R\x01oX"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(ProjectIdFromHash(bad).value, 0u);
  }
  // One character swapped: no longer a hash this encoder produces.
  std::string swapped = good;
  std::swap(swapped[1], swapped[2]);
  // When the two characters are equal the swap changes nothing and the text still reads as 42, so
  // the check is skipped.
  if (swapped != good) {
    EXPECT_NE(ProjectIdFromHash(swapped).value, 42u);
  }
}

TEST(HashIdTest, ValuesBeyond32BitsAreNoId) {
  auto h = Hashids::New("quorvane-project", kHashIdMinLength, kHashIdAlphabet);
  ASSERT_TRUE(h.ok());
  // Same salt as project ids, so this is a well-formed hash of 2^32 + 5.
  const std::string big = h->Encode(std::uint64_t{4294967296} + 5);
  ASSERT_EQ(h->Decode(big).value().front(), std::uint64_t{4294967301});
  // The encoder works on 64 bits and reads the number back whole. Cutting it to 32 bits would give
  // 5, another project's id, so the id reader has to answer 0.
  EXPECT_EQ(ProjectIdFromHash(big).value, 0u);
  // Shows that the refusal above comes from the size and not from a different salt.
  EXPECT_EQ(ProjectIdFromHash(h->Encode(5)).value, 5u);
}

TEST(HashidsTest, SeveralNumbersAndBadParameters) {
  auto h =
      Hashids::New("salt", 0, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890");
  ASSERT_TRUE(h.ok());
  const std::vector<std::uint64_t> numbers = {1, 2, 3, UINT64_MAX};
  const std::string hash = h->Encode(numbers);
  EXPECT_EQ(h->Decode(hash).value(), numbers);
  EXPECT_EQ(h->Encode(std::vector<std::uint64_t>{}), "");
  EXPECT_TRUE(h->Decode("").value().empty());

  EXPECT_FALSE(Hashids::New("s", 4, "abcdefghij").ok());              // too few characters
  EXPECT_FALSE(Hashids::New("s", 4, "aaaaaaaaaaaaaaaaaaaabc").ok());  // too few distinct
  EXPECT_FALSE(Hashids::New("s", 4, "abcdefghijklmnop qrst").ok());   // blank
}

TEST(SyncIdTest, DecimalForm) {
  // Leading zeros are accepted and 4294967295 is the largest value. One more, a sign, a blank or a
  // trailing letter makes the whole text read as 0, the same as "0" itself.
  struct Case {
    std::string_view text;
    std::uint32_t want;
  } cases[] = {
      {"1", 1},  {"4294967295", 4294967295u}, {"007", 7}, {"", 0},   {"12a", 0},
      {"-1", 0}, {"4294967296", 0},           {"+5", 0},  {" 5", 0}, {"0", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyncIdFrom(c.text).value, c.want) << c.text;
  }
  EXPECT_EQ(ProjectSyncId(4294967295u).String(), "4294967295");
  // A zero sync id prints as a digit, unlike the hashed ids, whose zero is the empty text.
  EXPECT_EQ(ProjectSyncId().String(), "0");
}

}  // namespace
}  // namespace quorvane::model
