#pragma once

#include <string>
#include <string_view>

// Checks on names and texts that come from listings, shared by the engine and the places that
// show them.
namespace quorvane::engine {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool IsValidUtf8(std::string_view text);

// `text` with every byte sequence that is not well-formed UTF-8 replaced by U+FFFD, so it can be
// written into JSON. Valid text comes back unchanged.
std::string ToValidUtf8(std::string_view text);

// A key for finding names that a side may take for the same name despite letter case: names
// that differ only in case (under ASCII or Unicode folding, simple or full) always get the same
// key. Different names may share a key too; a match is settled with the side's EqualsPath.
std::string CaseKey(std::string_view name);

}  // namespace quorvane::engine
