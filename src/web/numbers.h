#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <type_traits>

namespace quorvane::web {

// A number that came from a request (a header, a query, a body): decimal digits only, no sign,
// no blanks, and it must fit in T. Nothing else is a number; this never throws.
template <typename T>
requires std::is_unsigned_v<T> std::optional<T> ParseDecimal(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace quorvane::web
