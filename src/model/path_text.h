#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text rules for network-share (UNC, \\host\share\...) paths and for shortening paths for
// display. They look at text only, so they apply whatever the platform.

namespace quorvane::model {

// After trimming: starts with "\\" and holds another "\" after it (\\host\share yes,
// \\host no).
bool IsUNCPath(std::string_view path);

// The host of a UNC path (\\host\share\dir gives host), trimmed; the empty text for anything
// that does not start with "\\".
std::string HostFromUNCPath(std::string_view path);

// The part of a UNC path after the host (\\host\share\dir gives \share\dir; \\host gives "\").
// Any other text comes back trimmed.
std::string PathFromUNC(std::string_view path);

// Drops leading path elements until the text fits in maxLength bytes and marks the cut with
// "…" and the separator (C:\Users\bob\Documents\Projects with 20 gives …\Documents\Projects).
// The separator is "/" when the path holds one, else "\"; a text with neither is returned
// unchanged, and so is a path that already fits. The last element is never cut.
std::string ShortenPath(std::string_view path, std::size_t maxLength);

}  // namespace quorvane::model
