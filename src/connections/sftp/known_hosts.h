#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/result.h"

namespace quorvane::connections {

// The host the known-hosts way: the bare (lower-case) host for port 22, else "[host]:port".
std::string KnownHostName(std::string_view host, int port);
// One known-hosts line (without newline): host, key type (read from the key blob), base64 key.
std::string KnownHostsLine(const std::string& hostName, std::string_view keyBlob);

enum class KnownHostStatus { kNotListed, kMatch, kMismatch };

// Looks `hostName` up in an OpenSSH known-hosts file (plain and hashed names, "*"/"?" patterns,
// "!" negations, "@revoked" markers). A missing file lists nothing. Lines that cannot be read are
// skipped, but a file with content and no readable line at all is an error, as is a file that
// cannot be read. A revoked key is a mismatch.
util::Result<KnownHostStatus> CheckKnownHost(const std::string& file, const std::string& hostName,
                                             std::string_view keyBlob);

// Appends one line, creating the file (owner-only) and its folder (owner-only) when missing.
util::Error AppendKnownHost(const std::string& file, const std::string& line);

}  // namespace quorvane::connections
