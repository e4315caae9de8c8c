#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane::util {

// Length in bytes of one UTF-8 sequence starting at s[at]: 1 for ASCII and for any byte that
// does not start a complete, well-formed sequence, so every byte of a text is counted once.
inline std::size_t Utf8SequenceLength(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
  if (c >= 0xF5 || at + n > s.size()) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Number of characters (UTF-8 sequences; a stray byte counts as one).
inline std::size_t CharCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < s.size(); at += Utf8SequenceLength(s, at)) ++count;
  return count;
}

// The first `n` characters of `s` (all of it when it is shorter); never cuts a character.
inline std::string_view FirstChars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < s.size() && count < n; ++count) at += Utf8SequenceLength(s, at);
  return s.substr(0, at);
}

}  // namespace quorvane::util
