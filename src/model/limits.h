#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace quorvane::model {

// How much the program keeps of what a user types. The managers enforce these for every way
// in (the API and the import alike), so a data file never holds more than they allow.
inline constexpr std::size_t kMaxNameBytes = 255;             // project and rule names, extensions
inline constexpr std::size_t kMaxFolderBytes = 4096;          // a side's folder
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;       // notes, host, user, password
inline constexpr std::size_t kMaxConditionValueBytes = 4096;  // a name condition's value

inline constexpr std::size_t kMaxProjects = 30;
inline constexpr std::size_t kMaxRules = 30;
inline constexpr std::size_t kMaxRuleConditions = 20;
inline constexpr std::size_t kMaxPermissions = 20;

// Refused because every identifier of a kind has been handed out.
inline const util::Error kErrNoIdentifier = util::Error::New("no identifier left");

// "<what> is too long (N bytes, at most M)" when `text` exceeds `limit` bytes.
inline util::Error CheckLength(std::string_view what, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {};
  return util::Error::Format("%s is too long (%d bytes, at most %d)", what, text.size(), limit);
}

// Hands out 1, 2, 3, ... and never wraps: once the largest 32-bit id has been handed out,
// every further request fails, so no id is ever given twice. Not locked: the owner's id lock
// guards it.
template <typename IdT>
class IdGenerator {
 public:
  explicit IdGenerator(std::uint32_t first = 1) : next_(first) {}
  std::optional<IdT> Next() {
    if (next_ > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return IdT(static_cast<std::uint32_t>(next_++));
  }
  // How many ids are left.
  std::uint64_t Left() const {
    return std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1 - next_;
  }
  // The next id handed out follows `largest` (an id found in stored data).
  void StartAfter(std::uint32_t largest) { next_ = std::uint64_t{largest} + 1; }
  std::uint64_t Peek() const { return next_; }

 private:
  std::uint64_t next_;
};

}  // namespace quorvane::model
