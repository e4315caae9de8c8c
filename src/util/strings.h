#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::util {

// ASCII blanks trimmed: for protocol texts, arguments and paths.
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);
// ASCII letters lowered; every other byte kept.
std::string ToLower(std::string_view s);

// Texts typed by the user (names, extensions) are compared through these two, so every part
// of the program agrees on what "the same name" is, on every machine and in every locale.
//
// Unicode white space (the White_Space property: blanks, tabs, line ends, no-break spaces,
// ideographic space, ...) trimmed from both ends. Bytes that are not UTF-8 are not white space.
std::string_view TrimSpace(std::string_view s);
// Unicode full case folding (locale-independent: "Äpfel" and "äpfel", "STRASSE" and "straße"
// fold alike). Bytes that are not UTF-8 are kept as they are.
std::string FoldCase(std::string_view s);
// FoldCase(a) == FoldCase(b), without allocating for ASCII texts.
bool EqualFold(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
// Appends `s` with every control character except the tab written as a C escape ("\n", "\r",
// "\x1b"), so the text stays on one line.
void AppendEscapedControls(std::string& out, std::string_view s);
// Double-quoted with C escapes, as %q prints a text.
std::string Quote(std::string_view s);
// Lexical cleaning of a "/"-separated path: "//" merged, "." dropped, ".." resolved (never
// above the root of a rooted path; kept in front of a relative one), trailing "/" removed
// except for the root. "" and a path that cleans to nothing give ".".
std::string CleanSlashPath(std::string_view path);
std::vector<std::string> Split(std::string_view s, std::string_view sep);

}  // namespace quorvane::util
