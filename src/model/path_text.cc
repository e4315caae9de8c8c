/*
 * Handles paths purely as text: it recognises a share path, splits it into host and remainder, and
 * shortens a path from the front. The three UNC functions trim their input and then look past the
 * two leading backslashes. ShortenPath works on the text as given and picks one separator for the
 * whole run.
 */
#include "model/path_text.h"

#include <vector>

#include "util/strings.h"

namespace quorvane::model {

bool IsUNCPath(std::string_view path) {
  const std::string_view p = util::TrimView(path);
  return util::StartsWith(p, "\\\\") && p.find('\\', 2) != std::string_view::npos;
}

std::string HostFromUNCPath(std::string_view path) {
  const std::string_view p = util::TrimView(path);
  if (p.size() <= 1 || !util::StartsWith(p, "\\\\")) return {};
  // The two leading backslashes produce empty pieces, so the first piece that is not blank is the
  // host.
  for (const std::string& part : util::Split(p, "\\")) {
    std::string_view t = util::TrimView(part);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string PathFromUNC(std::string_view path) {
  const std::string_view p = util::TrimView(path);
  if (!util::StartsWith(p, "\\\\")) return std::string(p);
  const std::size_t slash = p.find('\\', 2);
  if (slash == std::string_view::npos) return "\\";
  return std::string(p.substr(slash));
}

std::string ShortenPath(std::string_view path, std::size_t maxLength) {
  std::string_view sep;
  if (path.find('/') != std::string_view::npos) {
    sep = "/";
  } else if (path.find('\\') != std::string_view::npos) {
    sep = "\\";
  } else {
    return std::string(path);
  }

  std::string text(path);
  // Each pass drops blank elements and the first remaining one, so the loop ends. With a limit of
  // 20, C:\Users\bob\Documents\Projects goes from 31 bytes to 28, 22 and then 18. The limit
  // applies to this remainder, before the mark is added.
  while (text.size() > maxLength) {
    std::vector<std::string> parts;
    for (std::string& part : util::Split(text, sep)) {
      if (!util::TrimView(part).empty()) parts.push_back(std::move(part));
    }
    if (parts.empty()) break;
    if (parts.size() == 1) {
      text = std::move(parts.front());
      break;
    }
    std::string rest;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (i > 1) rest += sep;
      rest += parts[i];
    }
    text = std::move(rest);
  }
  if (text.size() == path.size()) return text;
  return "\u2026" + std::string(sep) + text;
}

}  // namespace quorvane::model
