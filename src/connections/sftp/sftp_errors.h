#pragma once

#include <cstdint>
#include <string>

#include "connections/errors.h"
#include "util/error.h"

namespace quorvane::connections {

// An SFTP status answer other than OK (SSH_FX_*): the server refused a file operation.
class SftpStatusError : public util::ErrorDetail {
 public:
  explicit SftpStatusError(std::uint32_t code) : Code(code) {}
  std::uint32_t Code;
};

// Opening or using the TCP connection failed (dial, socket, transport or channel failure).
// A libssh2 transport failure (send, receive, disconnect, time-out) counts as a lost link
// unless the caller says otherwise.
class NetOpError : public LinkError {
 public:
  NetOpError(int code, Kind kind) : LinkError(kind), Code(code) {}
  // The libssh2 error code, or 0 for a failure before the SSH session existed.
  int Code;
};

// A refusal reported by the remote scp program ("scp: <path>: <reason>").
class ScpError : public util::ErrorDetail {};

util::Error NewSftpStatusError(std::uint32_t code, const std::string& text);
// Of the kind the code implies: kLost for a libssh2 transport failure, else kOther.
util::Error NewNetOpError(int code, const std::string& text);
util::Error NewNetOpErrorOfKind(int code, const std::string& text, LinkError::Kind kind);
util::Error NewScpError(const std::string& text);

// Classifies an SFTP-side failure (see the connection's header). A network failure and a
// changed host key (HostKeyChangedError) are connection failures with the error as source.
// Success stays success; an error the rules do not know comes back unchanged.
util::Error sftpError(const util::Error& error, const std::string& path, bool isDir);

}  // namespace quorvane::connections
