#pragma once

#include <chrono>
#include <string>

#include "util/error.h"

// Showing local folders and files in the desktop's file manager. Programs are started without
// a shell, with each path as one argument that is always absolute (so it can never read as an
// option), and waited for; their output is collected for the error text.
namespace quorvane::platform {

// How long an opener is waited for before the caller goes on (the opener keeps running and is
// reaped in the background).
inline constexpr std::chrono::seconds kOpenerWait{10};

// Opens an existing folder (absolute path) with xdg-open. An error says why nothing was
// started, or how the opener failed, with its output.
util::Error OpenFolder(const std::string& folder);

// Shows an existing file (absolute path) selected in its folder through the file manager's
// D-Bus interface (org.freedesktop.FileManager1.ShowItems, called with gdbus); when that is
// not available, opens the file's folder instead. The file itself is never opened or run.
util::Error RevealFile(const std::string& file);

// The file: URI of an absolute path, every byte but unreserved ones and "/" percent-encoded.
std::string FileUri(const std::string& path);

}  // namespace quorvane::platform
