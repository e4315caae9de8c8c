/*
 * Turns a configuration tree into JSON text by appending to one string that the caller owns.
 * WriteObject and WriteArray put out the brackets, commas and line breaks and hand each child to
 * writeValue, which picks the form by the variant's index and calls back into them for nested
 * containers, so the recursion is as deep as the tree. Texts and keys go through writeString,
 * floating numbers through writeFloat. ToValidUtf8 is a separate entry that repairs a text without
 * quoting it, using the same sequence decoder as writeString.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/node.h"

namespace quorvane::config::detail {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one
// (stray continuation bytes, overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i, std::uint32_t* rune) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bound is checked before the byte is read, so a sequence cut off by the end of the text
  // gives 0 instead of reading past it.
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  // C0 and C1 are left out because they could only spell values below 0x80 in two bytes, which is
  // overlong.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(i + 1)) return 0;
    *rune = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    std::uint32_t r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    // E0 80 80 decodes to 0 and is refused as overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    *rune = r;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    std::uint32_t r = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                      (b(i + 3) & 0x3Fu);
    // F4 90 80 80 decodes to 0x110000, one past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *rune = r;
    return 4;
  }
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";

void writeString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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
        default:
          // Control characters and the HTML-significant <, >, & go out as \u00XX so that the
          // text can be embedded in a page without further escaping.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::uint32_t rune = 0;
    std::size_t n = utf8SequenceLength(s, i, &rune);
    if (n == 0) {
      // Just one byte is skipped, so E2 82 at the end of a text gives two replacements, and a
      // valid sequence right after a bad byte is still found.
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      // Valid JSON, but line terminators for JavaScript.
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // JSON has no NaN or infinity.
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  // Zero must be kept out here: it is below 1e-6 and would otherwise be written as 0e+00.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars gives the shortest text that reads back to the same value.
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // A two-digit negative exponent loses its leading zero: 1e-07 becomes 1e-7.
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // 2.5e-07 has n = 7: buf[5] takes the '7' and n becomes 6, which leaves 2.5e-7.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void writeValue(std::string& out, const Value& v, bool indent, int level) {
  // The index is cast straight to ValueType, so the enumerators must stay in the order of the
  // variant's alternatives; out of step, std::get would throw.
  switch (static_cast<ValueType>(v.index())) {
    case ValueType::None:
      out += "null";
      break;
    case ValueType::String:
      writeString(out, std::get<std::string>(v));
      break;
    case ValueType::Bool:
      out += std::get<bool>(v) ? "true" : "false";
      break;
    case ValueType::Int:
      out += std::to_string(std::get<std::int64_t>(v));
      break;
    case ValueType::Float:
      writeFloat(out, std::get<double>(v));
      break;
    case ValueType::Time: {
      const util::Time& t = std::get<TimeValue>(v).time;
      // A zero time is written as an empty string, not as null or a date.
      writeString(out, t.IsZero() ? std::string() : t.Rfc3339());
      break;
    }
    case ValueType::Array:
      WriteArray(out, *std::get<std::shared_ptr<ArrayNode>>(v), indent, level);
      break;
    case ValueType::Object:
      WriteObject(out, *std::get<std::shared_ptr<ObjectNode>>(v), indent, level);
      break;
  }
}

}  // namespace

void WriteObject(std::string& out, const ObjectNode& n, bool indent, int level) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : n.members) {
    if (!first) out.push_back(',');
    first = false;
    if (indent) newline(out, level + 1);
    writeString(out, key);
    out += indent ? ": " : ":";
    writeValue(out, value, indent, level + 1);
  }
  // With no members `first` is still true, so an empty object stays {} on one line even when
  // indenting.
  if (indent && !first) newline(out, level);
  out.push_back('}');
}

void WriteArray(std::string& out, const ArrayNode& n, bool indent, int level) {
  out.push_back('[');
  bool first = true;
  for (const auto& value : n.elements) {
    if (!first) out.push_back(',');
    first = false;
    if (indent) newline(out, level + 1);
    writeValue(out, value, indent, level + 1);
  }
  if (indent && !first) newline(out, level);
  out.push_back(']');
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  std::uint32_t rune = 0;
  // Most texts are valid: only build a new one from the first bad byte on.
  while (i < s.size()) {
    std::size_t n = utf8SequenceLength(s, i, &rune);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return std::string(s);
  // A replacement puts three bytes in place of one, so the spare 8 bytes cover four bad bytes
  // before the string may have to grow.
  out.reserve(s.size() + 8);
  out.append(s.substr(0, i));
  while (i < s.size()) {
    std::size_t n = utf8SequenceLength(s, i, &rune);
    if (n == 0) {
      // The raw UTF-8 bytes of U+FFFD, where writeString puts the escape.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace quorvane::config::detail
