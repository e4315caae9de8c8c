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

// "SHA256:" and the unpadded base64 of the key blob's SHA-256, as OpenSSH shows it.
std::string HostKeyFingerprint(std::string_view keyBlob);

// Looks `hostName` up in an OpenSSH known-hosts file (plain and hashed names, "*"/"?" patterns,
// "!" negations, "@revoked" markers). A missing file lists nothing. Lines that cannot be read are
// skipped, but a file with content and no readable line at all is an error, as is a file that
// cannot be read. A revoked key is a mismatch.
// `line`, when given, receives the line (from 1; 0 when none) that holds the recorded key: on a
// match the matching line; on a mismatch the "@revoked" line of the key, else the first line of
// the host with a key of the presented key's type, else the host's first line.
util::Result<KnownHostStatus> CheckKnownHost(const std::string& file, const std::string& hostName,
                                             std::string_view keyBlob, int* line = nullptr);

// Records `keyBlob` as the key of `hostName` in place of the one CheckKnownHost reports as
// mismatching: that one line gets the new key type and key (its host field, hashed or not, and
// its line end kept); every other byte of the file stays. The file is rewritten beside itself
// and renamed over, keeping its mode. An unlisted host is appended; a key already recorded
// changes nothing. Refused when the key is revoked or the line names other hosts (a list or a
// pattern). The number of the line that now holds the key.
util::Result<int> ReplaceKnownHost(const std::string& file, const std::string& hostName,
                                   std::string_view keyBlob);

// Appends one line, creating the file (owner-only) and its folder (owner-only) when missing.
util::Error AppendKnownHost(const std::string& file, const std::string& line);

}  // namespace quorvane::connections
