/*
 * Builds immutable, shared error states and walks their cause chains. The factories each allocate
 * a new state, while success has none, so the accessors check for null first. Format strings are
 * rewritten here before the header's Sprintf hands them to fmt.
 */
#include "util/error.h"

namespace quorvane::util {

Error Error::New(std::string message) {
  Error e;
  e.state_ = std::make_shared<const State>(State{std::move(message), {}, nullptr});
  return e;
}

Error Error::Wrap(std::string message, Error cause) {
  Error e;
  e.state_ = std::make_shared<const State>(State{std::move(message), std::move(cause), nullptr});
  return e;
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                        Error cause) {
  Error e;
  e.state_ =
      std::make_shared<const State>(State{std::move(message), std::move(cause), std::move(detail)});
  return e;
}

const std::string& Error::Message() const {
  static const std::string empty;
  return state_ ? state_->message : empty;
}

Error Error::Unwrap() const { return state_ ? state_->cause : Error{}; }

// Compares state addresses, not texts: two New("x") results don't match each other, but copies do.
// A success target matches only success.
bool Error::Is(const Error& target) const {
  if (!target.state_) return !state_;
  for (const State* s = state_.get(); s != nullptr; s = s->cause.state_.get()) {
    if (s == target.state_.get()) return true;
  }
  return false;
}

std::string NormalizeFormat(std::string_view format) {
  std::string out(format);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != '%') continue;
    // Stepping over both characters keeps an escaped percent literal, so "%%v" stays unchanged.
    if (out[i + 1] == '%') {
      ++i;
      continue;
    }
    // Skip flags and width so "%-10v" works as well as "%v".
    size_t j = i + 1;
    while (j < out.size() && std::string_view("-+ #0123456789.").find(out[j]) != std::string_view::npos) ++j;
    if (j < out.size() && (out[j] == 'v' || out[j] == 'w')) out[j] = 's';
    // Resumes after the conversion letter.
    i = j;
  }
  return out;
}

}  // namespace quorvane::util
