#include "rules/rule.h"

#include <locale.h>
#include <wctype.h>

#include <limits>

#include "util/strings.h"

namespace quorvane::rules {
namespace {

// A private UTF-8 character-class locale, so lowering never depends on (or changes) the
// process locale. Null when the system has none; then only ASCII letters are lowered.
locale_t utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) {
      l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    }
    return l;
  }();
  return loc;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

void encodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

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

std::string LowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8Locale();
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {  // not UTF-8: keep the byte as it is
      out.push_back(c);
      ++i;
      continue;
    }
    if (loc != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    encodeUtf8(cp, out);
    i += len;
  }
  return out;
}

std::string RuleKey(std::string_view name) { return LowerText(util::TrimView(name)); }

bool Condition::SameAs(const Condition& other) const {
  return Field == other.Field && Operator == other.Operator && ValueString == other.ValueString &&
         ValueInt == other.ValueInt && Unit == other.Unit;
}

bool Condition::Matches(const FileItem& item) const {
  if (Field == kFieldName || Field == kFieldFolder) {
    if (item.IsDir() != (Field == kFieldFolder)) return false;
    return nameMatches(Operator, LowerText(util::TrimView(item.Name())), LowerText(ValueString));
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
