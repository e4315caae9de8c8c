#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// ConditionOperator texts. Names: is, equals, contains, beginsWith, endsWith; sizes: equals,
// lessThan, greaterThan.
inline constexpr std::string_view kOpIs = "is";
inline constexpr std::string_view kOpEquals = "equals";
inline constexpr std::string_view kOpContains = "contains";
inline constexpr std::string_view kOpBeginsWith = "beginsWith";
inline constexpr std::string_view kOpEndsWith = "endsWith";
inline constexpr std::string_view kOpLessThan = "lessThan";
inline constexpr std::string_view kOpGreaterThan = "greaterThan";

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

}  // namespace quorvane::rules
