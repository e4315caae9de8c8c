#include "engine/text_checks.h"

#include <cstdint>

namespace quorvane::engine {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t sequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequenceLength(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequenceLength(text.substr(i));
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string CaseKey(std::string_view name) {
  // ASCII letters that some non-ASCII letter folds to (K KELVIN SIGN to k, LONG S to s, the
  // ligatures and precomposed letters of full folding to f, i, j, l, n, s, t, h, w, y, a) can
  // meet a non-ASCII spelling, so they share the marker with every non-ASCII byte; a run of
  // markers counts as one, since folding may change lengths.
  constexpr char kMarker = '\x01';
  std::string key;
  key.reserve(name.size());
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
    bool marker = c >= 0x80;
    switch (c) {
      case 'a': case 'f': case 'h': case 'i': case 'j': case 'k': case 'l': case 'n':
      case 's': case 't': case 'w': case 'y':
        marker = true;
        break;
      default:
        break;
    }
    if (marker) {
      if (key.empty() || key.back() != kMarker) key.push_back(kMarker);
    } else {
      key.push_back(static_cast<char>(c));
    }
  }
  return key;
}

}  // namespace quorvane::engine
