#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/printf.h>

namespace quorvane::util {

// Base of the typed details an Error may carry (a connection error's cause, say).
// Callers reach them with Error::As<T>() instead of comparing texts.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// An error value. A default-constructed Error means success; `if (err)` is true when
// something failed. Copies are cheap and share the same immutable state, so a sentinel
// error (a global `const Error`) can be recognised with Is() wherever it travels.
class Error {
 public:
  Error() = default;

  // A plain error with this text.
  static Error New(std::string message);
  // printf-style text; %v is accepted and prints like %s.
  template <typename... Args>
  static Error Format(std::string_view format, const Args&... args);
  // An error whose text is `message` and whose cause stays reachable through Unwrap().
  static Error Wrap(std::string message, Error cause);
  // An error carrying a typed detail.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                          Error cause = {});

  explicit operator bool() const { return state_ != nullptr; }
  bool ok() const { return state_ == nullptr; }

  // The text; empty for success.
  const std::string& Message() const;
  // The wrapped cause, or success when there is none.
  Error Unwrap() const;
  // True when this error or any error it wraps is `target` itself (same origin).
  bool Is(const Error& target) const;
  // The first detail of type T along the wrap chain, or nullptr.
  template <typename T>
  const T* As() const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

struct Error::State {
  std::string message;
  Error cause;
  std::shared_ptr<const ErrorDetail> detail;
};

template <typename T>
const T* Error::As() const {
  for (const State* s = state_.get(); s != nullptr; s = s->cause.state_.get()) {
    if (auto* d = dynamic_cast<const T*>(s->detail.get())) return d;
  }
  return nullptr;
}

// Turns Go-style %v into %s so the program's own formats read as written.
std::string NormalizeFormat(std::string_view format);

// Errors print as their message.
template <typename T>
const auto& printable(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return v.Message();
  } else {
    return v;
  }
}

// printf-style formatting with %v accepted.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  try {
    return fmt::sprintf(NormalizeFormat(format), printable(args)...);
  } catch (const fmt::format_error& e) {
    // A broken format is a programming slip; never let it escape as an exception.
    return std::string(format) + " [bad format: " + e.what() + "]";
  }
}

template <typename... Args>
Error Error::Format(std::string_view format, const Args&... args) {
  return New(Sprintf(format, args...));
}

}  // namespace quorvane::util

// Lets an Error be printed with %s / %v: its message.
template <>
struct fmt::formatter<quorvane::util::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quorvane::util::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
