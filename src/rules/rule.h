#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/object.h"
#include "model/ids.h"
#include "rules/file_item.h"
#include "util/time.h"

namespace quorvane::rules {

// ConditionField texts.
inline constexpr std::string_view kFieldName = "name";      // the name of a file
inline constexpr std::string_view kFieldFolder = "folder";  // the name of a folder
inline constexpr std::string_view kFieldSize = "size";      // the size of a file

// ConditionOperator texts, stored as they are (never as numbers). Names: is, equals, contains,
// beginsWith, endsWith, matches; sizes: equals, lessThan, greaterThan.
inline constexpr std::string_view kOpIs = "is";
inline constexpr std::string_view kOpEquals = "equals";
inline constexpr std::string_view kOpContains = "contains";
inline constexpr std::string_view kOpBeginsWith = "beginsWith";
inline constexpr std::string_view kOpEndsWith = "endsWith";
inline constexpr std::string_view kOpLessThan = "lessThan";
inline constexpr std::string_view kOpGreaterThan = "greaterThan";
// Names only: the whole name against a pattern where "*" stands for any run of characters
// (none included) and "?" for exactly one.
inline constexpr std::string_view kOpMatches = "matches";

// ValueUnit texts.
inline constexpr std::string_view kUnitBytes = "b";
inline constexpr std::string_view kUnitKb = "kb";
inline constexpr std::string_view kUnitMb = "mb";
inline constexpr std::string_view kUnitGb = "gb";

// ConditionsType texts.
inline constexpr std::string_view kTypeAll = "all";  // every condition must match
inline constexpr std::string_view kTypeAny = "any";  // one condition is enough

// The value in bytes: "kb", "mb", "gb" multiply by 1024, 1024² and 1024³; any other unit
// leaves it unchanged. Results beyond 64 bits saturate instead of wrapping around.
std::int64_t ValueUnitToBytes(std::string_view unit, std::int64_t value);

// Case-folded form used for rule and permission keys and name matching (util::FoldCase), so
// "Ärger" and "ärger" are one name on every machine.
std::string LowerText(std::string_view text);

// Whether `text` as a whole matches `pattern`, where "*" stands for any run of characters (none
// included) and "?" for exactly one; every other character stands for itself, compared exactly.
// Characters are UTF-8 sequences (a stray byte counts as one). Time is at most proportional to
// the product of the two lengths, whatever the pattern: no backtracking blow-up.
bool WildcardMatch(std::string_view pattern, std::string_view text);

// One test on a file's or folder's name or a file's size.
struct Condition {
  std::string Field;
  std::string Operator;
  // Compared with names; lowered but not trimmed, so a leading blank never matches.
  std::string ValueString;
  // Compared with sizes, in Units.
  std::int64_t ValueInt = 0;
  std::string Unit;

  Condition Clone() const { return *this; }
  // All five fields equal, texts exactly.
  bool SameAs(const Condition& other) const;
  bool Matches(const FileItem& item) const;

  // "f", "op", "vs" (name and folder fields only), "vi" (size only), "u" (when not empty).
  void ToObject(config::MutableObject object) const;
  void FromObject(const config::Object& object);
};

// A named filter; items it matches are skipped by simulations of the projects that list it.
struct Rule {
  model::RuleId Id;
  // Stored as given; unique among rules after trimming and lower-casing.
  std::string Name;
  util::Time Created;
  // kTypeAll or kTypeAny; any other type matches nothing.
  std::string Type;
  std::vector<Condition> Conditions;

  Rule Clone() const { return *this; }
  // Same name and type (exactly) and pairwise SameAs conditions in order; Id and Created are
  // not compared.
  bool SameAs(const Rule& other) const;
  // "all": every condition matches (so no conditions match everything); "any": at least one
  // matches (so no conditions match nothing).
  bool Matches(const FileItem& item) const;

  // "n", "t", "cr", "id", "c".
  void ToObject(config::MutableObject object) const;
  // Absent texts read as empty; conditions without a field are dropped.
  void FromObject(const config::Object& object);
};

// The key rules are stored and compared under: the name trimmed and lower-cased.
std::string RuleKey(std::string_view name);

// Whether a rule would skip an item of a simulation's result list, known by its path below the
// project folder ("/" separators, the leading "/" optional): the rule matches the item, or a
// folder above it, since a simulation does not go into a folder a rule matches. Folders above
// an item are tested by name only (their sizes and times are not in the list). Answers for
// folders are remembered, so a whole list costs about one test per item and per folder. The
// rule must outlive the test.
class SkipTest {
 public:
  explicit SkipTest(const Rule& rule) : rule_(rule) {}
  bool Skips(std::string_view path, bool isDir, std::int64_t size, const util::Time& modTime);

 private:
  bool folderSkipped(std::string_view folderPath);

  const Rule& rule_;
  std::unordered_map<std::string, bool> folders_;
};

}  // namespace quorvane::rules
