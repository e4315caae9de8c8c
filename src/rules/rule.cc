/*
 * Decides whether a file or folder meets conditions on its name or size, and whether it is
 * therefore skipped in a scanned list. A rule combines the answers of its conditions; a condition
 * picks the name or the size comparison from its field text, and an unknown field or operator
 * matches nothing. The skip test presents a path as a file item, asks about the folders above it
 * first and remembers their answers by full path. Conditions and rules also write themselves to
 * config objects and read themselves back.
 */
#include "rules/rule.h"

#include <limits>
#include <vector>

#include "util/strings.h"
#include "util/text_prefix.h"

namespace quorvane::rules {
namespace {

// Compares exactly, so letter case is ignored only because Condition::Matches lowers both texts
// first. "is" and "equals" are the same test here, and an empty value with "contains" is found in
// every name.
bool nameMatches(std::string_view op, const std::string& name, const std::string& value) {
  if (op == kOpIs || op == kOpEquals) return name == value;
  if (op == kOpMatches) return WildcardMatch(value, name);
  if (op == kOpContains) return name.find(value) != std::string::npos;
  if (op == kOpBeginsWith) return util::StartsWith(name, value);
  if (op == kOpEndsWith) return util::EndsWith(name, value);
  return false;
}

bool sizeMatches(std::string_view op, std::int64_t size, std::int64_t value) {
  if (op == kOpEquals) return size == value;
  if (op == kOpLessThan) return size < value;
  if (op == kOpGreaterThan) return size > value;
  return false;
}

// A text as its characters, each UTF-8 sequence packed into one number (a stray byte is one
// character), so that "*" and "?" are never confused with part of a longer sequence.
std::vector<std::uint32_t> characters(std::string_view s) {
  std::vector<std::uint32_t> out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    // The loop advances by this length, so it ends only if the length is at least 1. "é" (bytes C3
    // A9) becomes the single number 0xC3A9, while ASCII keeps its own value, which lets the
    // matcher compare with '*' and '?' directly.
    const std::size_t n = util::Utf8SequenceLength(s, at);
    std::uint32_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c = (c << 8) | static_cast<unsigned char>(s[at + i]);
    out.push_back(c);
    at += n;
  }
  return out;
}

// One item of a result list as rules see it.
class PathItem final : public FileItem {
 public:
  // Holds a view of the path, not a copy, so the caller's text must outlive the item. The uses
  // below build it as a temporary for one Matches call.
  PathItem(std::string_view path, bool isDir, std::int64_t size, const util::Time& modTime)
      : path_(path), isDir_(isDir), size_(size), modTime_(modTime) {}
  bool IsDir() const override { return isDir_; }
  std::string Name() const override {
    const std::size_t slash = path_.rfind('/');
    return std::string(slash == std::string_view::npos ? path_ : path_.substr(slash + 1));
  }
  std::int64_t Size() const override { return size_; }
  util::Time ModTime() const override { return modTime_; }
  std::string Path() const override { return std::string(path_); }

 private:
  std::string_view path_;
  bool isDir_;
  std::int64_t size_;
  util::Time modTime_;
};

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view text) {
  const std::vector<std::uint32_t> p = characters(pattern);
  const std::vector<std::uint32_t> t = characters(text);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Greedy, with one way back: to the last "*" met, which then takes one character more. An
  // earlier "*" never needs to take more, as the last one can take whatever it would have.
  std::size_t pi = 0, ti = 0, star = kNone, resume = 0;
  // Pattern "*ab" on "aab": the star first takes nothing, "a" matches, then "b" meets the second
  // "a". The way back sets ti to 1 with the star taking one character, and "ab" matches the rest.
  while (ti < t.size()) {
    // Tested before the literal comparison: a "*" in the text would otherwise pair with the
    // pattern's star as an ordinary character and use it up.
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = ti;
    } else if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (star != kNone) {
      pi = star + 1;
      ti = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up here, so whatever is left of the pattern must have been stars, which can
  // stand for nothing.
  return pi == p.size();
}

std::int64_t ValueUnitToBytes(std::string_view unit, std::int64_t value) {
  int shift = 0;
  if (unit == kUnitKb) {
    shift = 10;
  } else if (unit == kUnitMb) {
    shift = 20;
  } else if (unit == kUnitGb) {
    shift = 30;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The limits are shifted down instead of the value up, so the check itself cannot overflow. For
  // "gb" the largest value that passes is 8589934591; one more gives the 64-bit maximum.
  if (value > (kMax >> shift)) return kMax;
  if (value < (kMin >> shift)) return kMin;
  return value * (std::int64_t{1} << shift);
}

std::string LowerText(std::string_view text) { return util::FoldCase(text); }

std::string RuleKey(std::string_view name) { return LowerText(util::TrimSpace(name)); }

bool Condition::SameAs(const Condition& other) const {
  return Field == other.Field && Operator == other.Operator && ValueString == other.ValueString &&
         ValueInt == other.ValueInt && Unit == other.Unit;
}

bool Condition::Matches(const FileItem& item) const {
  if (Field == kFieldName || Field == kFieldFolder) {
    // A "name" condition never matches a folder and a "folder" condition never matches a file,
    // whatever the operator.
    if (item.IsDir() != (Field == kFieldFolder)) return false;
    // The operator sees a trimmed, lowered name, so "Photo.JPG" is tested as "photo.jpg".
    return nameMatches(Operator, LowerText(util::TrimSpace(item.Name())), LowerText(ValueString));
  }
  if (Field == kFieldSize) {
    if (item.IsDir()) return false;
    return sizeMatches(Operator, item.Size(), ValueUnitToBytes(Unit, ValueInt));
  }
  return false;
}

void Condition::ToObject(config::MutableObject object) const {
  object.SetStr("f", Field);
  object.SetStr("op", Operator);
  if (Field == kFieldName || Field == kFieldFolder) object.SetStr("vs", ValueString);
  if (Field == kFieldSize) object.SetInt("vi", ValueInt);
  if (!Unit.empty()) object.SetStr("u", Unit);
}

void Condition::FromObject(const config::Object& object) {
  if (!object) return;
  Field = object.Str("f");
  Operator = object.Str("op");
  ValueString = object.Str("vs");
  ValueInt = object.Int("vi");
  Unit = object.Str("u");
}

// ImportFromObject relies on this to recognise a rule that is already stored. The conditions'
// count is compared first, which keeps the index into the other list in range.
bool Rule::SameAs(const Rule& other) const {
  if (Name != other.Name || Type != other.Type || Conditions.size() != other.Conditions.size()) {
    return false;
  }
  for (std::size_t i = 0; i < Conditions.size(); ++i) {
    if (!Conditions[i].SameAs(other.Conditions[i])) return false;
  }
  return true;
}

bool Rule::Matches(const FileItem& item) const {
  if (Type == kTypeAll) {
    for (const Condition& c : Conditions) {
      if (!c.Matches(item)) return false;
    }
    return true;
  }
  if (Type == kTypeAny) {
    for (const Condition& c : Conditions) {
      if (c.Matches(item)) return true;
    }
    return false;
  }
  return false;
}

void Rule::ToObject(config::MutableObject object) const {
  object.SetStr("n", Name);
  object.SetStr("t", Type);
  object.SetTime("cr", Created);
  object.SetStr("id", Id.HashId());
  config::MutableArray conditions = object.AddArray("c");
  for (const Condition& c : Conditions) c.ToObject(conditions.AddObject());
}

void Rule::FromObject(const config::Object& object) {
  if (!object) return;
  Name = object.Str("n");
  Type = object.Str("t");
  Created = object.Time("cr");
  Id = model::RuleIdFromHash(object.Str("id"));
  // Reading replaces the conditions, so an object used twice does not collect both lists.
  Conditions.clear();
  for (const config::Object& o : object.GetArray("c").Objects()) {
    Condition c;
    c.FromObject(o);
    if (!c.Field.empty()) Conditions.push_back(std::move(c));
  }
}

// Works from the top down by recursion: "a/b/c" asks about "a/b", which asks about "a". A skipped
// parent settles the answer without testing the folder's own name, and each answer is stored, so
// later items in the same folder need one map lookup.
bool SkipTest::folderSkipped(std::string_view folderPath) {
  // The project folder itself is never tested.
  if (folderPath.empty()) return false;
  std::string key(folderPath);
  if (auto it = folders_.find(key); it != folders_.end()) return it->second;
  const std::size_t slash = folderPath.rfind('/');
  const bool skipped =
      (slash != std::string_view::npos && folderSkipped(folderPath.substr(0, slash))) ||
      rule_.Matches(PathItem(folderPath, true, 0, util::Time()));
  folders_.emplace(std::move(key), skipped);
  return skipped;
}

bool SkipTest::Skips(std::string_view path, bool isDir, std::int64_t size,
                     const util::Time& modTime) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return false;
  const std::size_t slash = path.rfind('/');
  // The folders above come first, so a file in a matched folder is skipped even if the rule would
  // not match the file itself. The item's own answer is not stored, as it may depend on its size.
  if (slash != std::string_view::npos && folderSkipped(path.substr(0, slash))) return true;
  return rule_.Matches(PathItem(path, isDir, size, modTime));
}

}  // namespace quorvane::rules
