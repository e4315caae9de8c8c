/*
 * Reads and writes JSON for the web API. Reading comes in two manners: TextOr, IntOr and BoolOr
 * convert what they can and fall back to an empty value, while Reader reports a wrong type with
 * the path of the field. Writer appends values straight to a string, setting commas from a stack
 * with one flag per open container, and passes keys and strings through AppendEscaped. That
 * function repairs bytes that are not UTF-8 and has an HTML mode that escapes more characters.
 */
#include "web/api/json_util.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace quorvane::web::api::json {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    // The three ways boost::json stores a number share one name, as the difference means nothing
    // to the sender.
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "text";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// A number at "a.b" where text is expected gives "cannot unmarshal number into field a.b of type
// text".
util::Error TypeError(const boost::json::value& got, std::string_view path,
                      std::string_view expected) {
  return util::Error::Format("cannot unmarshal %s into field %s of type %s", KindName(got), path,
                             expected);
}

std::string TextOr(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return {};
  switch (v->kind()) {
    case boost::json::kind::string:
      return std::string(v->get_string());
    case boost::json::kind::int64:
      return std::to_string(v->get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v->get_uint64());
    case boost::json::kind::double_:
      // Fixed notation with six decimals: 1.5 becomes "1.500000".
      return fmt::format("{:f}", v->get_double());
    case boost::json::kind::bool_:
      return v->get_bool() ? "true" : "false";
    // Null, arrays and objects read as empty, the same as a missing key.
    default:
      return {};
  }
}

std::int64_t IntOr(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  switch (v->kind()) {
    case boost::json::kind::int64:
      return v->get_int64();
    // Unsigned values above the signed maximum are held at that maximum instead of wrapping to
    // negative.
    case boost::json::kind::uint64:
      return v->get_uint64() > static_cast<std::uint64_t>(kMax)
                 ? kMax
                 : static_cast<std::int64_t>(v->get_uint64());
    case boost::json::kind::double_: {
      // A plain cast is undefined outside the range: saturate.
      double d = v->get_double();
      if (std::isnan(d)) return 0;
      // The bound is 2^63, which a double holds exactly; the largest int64 is one less and would
      // be rounded up to it. The lower bound, -2^63, is itself a valid int64, hence the strict
      // comparison there.
      if (d >= 9223372036854775808.0) return kMax;
      if (d < -9223372036854775808.0) return kMin;
      // The cast cuts towards zero: 2.9 gives 2 and -2.9 gives -2.
      return static_cast<std::int64_t>(d);
    }
    default:
      return 0;
  }
}

bool BoolOr(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  // Just a JSON true counts; the text "true" or the number 1 reads as false.
  return v != nullptr && v->is_bool() && v->get_bool();
}

// Treats an explicit null like a missing key, and the typed readers below inherit that rule.
const boost::json::value* Reader::find(std::string_view key) const {
  const boost::json::value* v = object_.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

std::string Reader::PathOf(std::string_view key) const {
  // Key "b" under path "a" gives "a.b"; at the top level the key stands alone.
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

util::Error Reader::Text(std::string_view key, std::string& out) const {
  const boost::json::value* v = find(key);
  // An empty error means success. `out` keeps its earlier value when the key is missing, so
  // callers can set a default beforehand; a wrong type leaves it unchanged too.
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(*v, PathOf(key), "text");
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

util::Error Reader::Bool(std::string_view key, bool& out) const {
  const boost::json::value* v = find(key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return TypeError(*v, PathOf(key), "bool");
  out = v->get_bool();
  return {};
}

util::Error Reader::TextList(std::string_view key, std::vector<std::string>& out) const {
  auto arr = Array(key);
  if (!arr.ok()) return arr.error();
  // Cleared after the type check: a value that is not a list leaves `out` as it was, while a
  // missing key empties it, unlike in Text and Bool.
  out.clear();
  if (*arr == nullptr) return {};
  out.reserve((*arr)->size());
  for (const boost::json::value& e : **arr) {
    if (e.is_null()) {
      // A null element becomes an empty string, so the positions of the others do not shift.
      out.emplace_back();
      continue;
    }
    // The error names the list, not the index. Elements read before the wrong one stay in `out`.
    if (!e.is_string()) return TypeError(e, PathOf(key), "text");
    out.emplace_back(e.get_string().data(), e.get_string().size());
  }
  return {};
}

util::Result<const boost::json::object*> Reader::Object(std::string_view key) const {
  const boost::json::value* v = find(key);
  // Success with a null pointer means the key is missing, so callers must test the pointer after
  // ok(). A pointer that is returned goes into the parsed document and lives no longer than it.
  if (v == nullptr) return static_cast<const boost::json::object*>(nullptr);
  if (!v->is_object()) return TypeError(*v, PathOf(key), "object");
  return &v->get_object();
}

util::Result<const boost::json::array*> Reader::Array(std::string_view key) const {
  const boost::json::value* v = find(key);
  if (v == nullptr) return static_cast<const boost::json::array*>(nullptr);
  if (!v->is_array()) return TypeError(*v, PathOf(key), "list");
  return &v->get_array();
}

}  // namespace quorvane::web::api::json

namespace quorvane::web::api {

// A missing id is not an error here: it comes back as empty text.
util::Result<IdRequestJson> DecodeIdRequestJson(const boost::json::value& v) {
  if (!v.is_object()) return util::Error::New("request body is not a JSON object");
  return IdRequestJson{json::TextOr(v.get_object(), "id")};
}

util::Result<DuplicateProjectRequestJson> DecodeDuplicateProjectRequestJson(
    const boost::json::value& v) {
  if (!v.is_object()) return util::Error::New("request body is not a JSON object");
  const auto& o = v.get_object();
  return DuplicateProjectRequestJson{json::TextOr(o, "id"), json::BoolOr(o, "reverse")};
}

}  // namespace quorvane::web::api

namespace quorvane::web::api::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU00(std::string& out, unsigned char c) {
  const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  out.append(u, 6);
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when s[i] starts none
// (stray continuation bytes, overlong forms, surrogates, values above U+10FFFF).
std::size_t utf8Sequence(std::string_view s, std::size_t i, std::uint32_t& rune) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds test comes first, so a sequence cut off at the end of the text is rejected without
  // reading past it.
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(i);
  // C0 and C1 are left out because they could only start overlong forms. For C3 A9 the result is
  // (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(i + 1)) return 0;
    rune = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    rune = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    // Below 0x800 two bytes would have been enough, so E0 80 80 is rejected as overlong.
    if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    rune = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
           (b(i + 3) & 0x3Fu);
    // The lead byte alone does not settle the range: F0 can start an overlong form and F4 a value
    // above the Unicode limit.
    if (rune < 0x10000 || rune > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

// Copies unchanged stretches in one go: `start` marks where the pending stretch begins, and it is
// flushed when a character needs replacing. For a"b, the "a" is flushed at the quote, then \" is
// added, and "b" follows with the last append.
void AppendEscaped(std::string& out, std::string_view s, Escape mode) {
  const bool html = mode == Escape::Html;
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes that are not UTF-8 (names from listings) become U+FFFD in both modes, so every
    // answer stays valid JSON.
    if (c >= 0x80) {
      std::uint32_t rune = 0;
      std::size_t n = utf8Sequence(s, i, rune);
      // A valid sequence stays in the pending stretch as it is, except U+2028 and U+2029 in HTML
      // mode, which JavaScript long treated as line ends.
      if (n != 0 && (!html || (rune != 0x2028 && rune != 0x2029))) {
        i += n;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (n == 0) {
        out += "\\ufffd";
        i += 1;
      } else {
        out += rune == 0x2028 ? "\\u2028" : "\\u2029";
        i += n;
      }
      start = i;
      continue;
    }
    const bool special = c < 0x20 || c == '"' || c == '\\' ||
                         (html && (c == '<' || c == '>' || c == '&'));
    if (!special) {
      ++i;
      continue;
    }
    out.append(s.data() + start, i - start);
    // Moves past the special character before its replacement is added, so that the next flush
    // does not copy it as well.
    start = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
      case '\f':
        // Plain keeps boost::json's short forms; the data file has only \u00XX for these.
        if (html) {
          appendU00(out, c);
        } else {
          out += c == '\b' ? "\\b" : "\\f";
        }
        break;
      default:
        appendU00(out, c);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// Called before each key and value. A value after a key needs no comma, as the key has already
// dealt with it; otherwise a comma is written unless this is the container's first item. At the
// top level the stack is empty and nothing is written.
void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::open(char c) {
  // The container is itself an item of the one around it, so the comma must be settled before the
  // new flag is pushed.
  separate();
  out_.push_back(c);
  first_.push_back(true);
}

void Writer::close(char c) {
  out_.push_back(c);
  // Needs a matching open call: the stack must not be empty here.
  first_.pop_back();
}

void Writer::Key(std::string_view key) {
  separate();
  AppendEscaped(out_, key, mode_);
  out_.push_back(':');
  // Makes the next separate() skip the comma. The calls Key a, Int 1, Key b in an object give
  // {"a":1,"b": so far.
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  separate();
  AppendEscaped(out_, s, mode_);
}

void Writer::Int(std::int64_t v) {
  separate();
  // The longest int64 has 20 characters with its sign, so 24 are enough and the error code needs
  // no test.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::Uint(std::uint64_t v) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::Bool(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  separate();
  out_ += "null";
}

// The text goes in without escaping or checking, so it must be one complete JSON value.
void Writer::Raw(std::string_view json) {
  separate();
  out_ += json;
}

}  // namespace quorvane::web::api::json
