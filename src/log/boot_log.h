#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

// The boot log: a short, process-wide record of the start-up milestones, written whatever
// the debug switch says. Writes while it is closed are dropped.
namespace quorvane::log::bootlog {

void Open(const std::string& folder);
void WriteLine(std::string_view message);
template <typename... Args>
void Write(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    WriteLine(format);
  } else {
    WriteLine(util::Sprintf(format, args...));
  }
}
void Close();

}  // namespace quorvane::log::bootlog
