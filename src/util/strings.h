#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::util {

// White space as the program understands it when trimming user input (ASCII blanks).
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
// Double-quoted with C escapes, as %q prints a text.
std::string Quote(std::string_view s);
// Lexical cleaning of a "/"-separated path: "//" merged, "." dropped, ".." resolved (never
// above the root of a rooted path; kept in front of a relative one), trailing "/" removed
// except for the root. "" and a path that cleans to nothing give ".".
std::string CleanSlashPath(std::string_view path);
std::vector<std::string> Split(std::string_view s, std::string_view sep);

}  // namespace quorvane::util
