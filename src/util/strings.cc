/*
 * Trims, folds, compares, escapes and splits texts, and cleans slash paths. Protocol texts go
 * through byte-wise ASCII helpers, while user texts are decoded with ICU, with shortcuts for
 * ASCII. The trimming functions that return views only narrow the caller's view, so the result
 * lives no longer than the text behind it. EqualFold falls back to FoldCase, which keeps the two
 * in agreement.
 */
#include "util/strings.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quorvane::util {
namespace {
bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The code point starting at `i`, or a negative value for a byte that does not start valid
// UTF-8; `next` is where the following one starts.
UChar32 codePointAt(std::string_view s, std::size_t i, std::size_t& next) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  // ICU's UTF-8 macros use signed 32-bit offsets, so a text has to be shorter than 2 GiB.
  const auto length = static_cast<std::int32_t>(s.size());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  // Moves `at` forward by at least one byte even on malformed input, so a loop that continues from
  // `next` always advances.
  U8_NEXT(p, at, length, c);
  next = static_cast<std::size_t>(at);
  return c;
}

// The code point ending just before `end`, or negative; `start` is where it begins.
UChar32 codePointBefore(std::string_view s, std::size_t end, std::size_t& start) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto at = static_cast<std::int32_t>(end);
  UChar32 c = 0;
  U8_PREV(p, 0, at, c);
  start = static_cast<std::size_t>(at);
  return c;
}

// The sign test turns the decoder's error value into "not a space", which makes trimming stop at a
// malformed byte.
bool isUnicodeSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Each end has its own loop: ASCII bytes are tested directly, others are decoded. With a no-break
// space (C2 A0) before "x", the first loop removes both bytes at once and stops at "x".
std::string_view TrimSpace(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    if (static_cast<unsigned char>(s.front()) < 0x80) {
      if (!isSpace(s.front())) break;
      s.remove_prefix(1);
      continue;
    }
    std::size_t next = 0;
    if (!isUnicodeSpace(codePointAt(s, 0, next))) break;
    s.remove_prefix(next);
  }
  for (;;) {
    if (s.empty()) return s;
    // The last byte of a multi-byte character is at least 0x80, so it is decoded backwards below
    // and the character is removed whole.
    if (static_cast<unsigned char>(s.back()) < 0x80) {
      if (!isSpace(s.back())) break;
      s.remove_suffix(1);
      continue;
    }
    std::size_t start = 0;
    if (!isUnicodeSpace(codePointBefore(s, s.size(), start))) break;
    s = s.substr(0, start);
  }
  return s;
}

std::string FoldCase(std::string_view s) {
  // For ASCII, full folding is the same as lowering the letters, so ICU and its UTF-16 round trip
  // are not needed.
  if (isAscii(s)) return ToLower(s);
  std::string out;
  out.reserve(s.size());
  // Runs of valid UTF-8 go through the full folding (one code point may fold to several,
  // "ß" to "ss"); a byte that is not UTF-8 is copied, so distinct texts never merge into
  // one through a replacement character.
  std::size_t runStart = 0;
  // Folds the valid text from runStart up to `end` and appends it. An empty run, as between two
  // adjacent malformed bytes, adds nothing.
  auto flush = [&](std::size_t end) {
    if (end <= runStart) return;
    std::string_view run = s.substr(runStart, end - runStart);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(run.data(), static_cast<std::int32_t>(run.size())));
    u.foldCase(U_FOLD_CASE_DEFAULT);
    u.toUTF8String(out);
  };
  for (std::size_t i = 0; i < s.size();) {
    std::size_t next = 0;
    if (codePointAt(s, i, next) < 0) {
      // The valid run goes out before the malformed bytes, to keep the order of the text. For "Ä",
      // FF, "B" this appends "ä", then FF; the final flush adds "b".
      flush(i);
      out.append(s.substr(i, next - i));
      runStart = next;
    }
    i = next;
  }
  flush(s.size());
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) {
    // Comparing sizes is valid only because both texts are ASCII; in general folding changes
    // lengths, as with "ß" and "ss".
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }
  // Also reached when just one text is ASCII, since the two can still match: the Kelvin sign folds
  // to "k".
  return FoldCase(a) == FoldCase(b);
}

// substr stops at the end of `s`, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view x) {
  // The size test has to come first: the unsigned subtraction would wrap for a suffix longer than
  // the text.
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

void AppendEscapedControls(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  // As unsigned char, bytes from 0x80 up pass the range test and UTF-8 is copied unchanged; as
  // negative values they would be taken for controls.
  for (unsigned char c : s) {
    if ((c >= 0x20 && c != 0x7f) || c == '\t') {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

// Also escapes quotes, backslashes and tabs, which AppendEscapedControls copies unchanged.
std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // With `<=`, a trailing "/" yields one last empty part, which is skipped; `start` then passes
  // the size and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it unless that is itself an unresolved "..". So
      // "/a/../../b" drops "a", ignores the second ".." at the root and gives "/b", while
      // "../../a" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps ".." it cannot resolve
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Empty fields are kept: "a,,b" split at "," gives "a", "" and "b", and an empty text gives one
// empty string.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator is found at every position without moving `start`, so the loop below would
  // never end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

}  // namespace quorvane::util
