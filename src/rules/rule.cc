#include "rules/rule.h"

#include <limits>

#include "util/strings.h"

namespace quorvane::rules {
namespace {

bool nameMatches(std::string_view op, const std::string& name, const std::string& value) {
  if (op == kOpIs || op == kOpEquals) return name == value;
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

}  // namespace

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
    if (item.IsDir() != (Field == kFieldFolder)) return false;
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
  Conditions.clear();
  for (const config::Object& o : object.GetArray("c").Objects()) {
    Condition c;
    c.FromObject(o);
    if (!c.Field.empty()) Conditions.push_back(std::move(c));
  }
}

}  // namespace quorvane::rules
