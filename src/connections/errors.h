#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "model/enums.h"
#include "model/sync_server.h"
#include "util/error.h"

namespace quorvane::connections {

// Why a file access failed, as far as the user needs to know.
class SyncErrorCause {
 public:
  enum Value : std::uint8_t {
    CauseUnclassified = 0,
    CauseConnectionFailed = 1,
    CauseAuthenticationFailed = 2,
    CauseFileNotFound = 3,
    CausePermissionDenied = 4,
    CauseNotAFolder = 5,
    CauseNoSpace = 6,
  };

  constexpr SyncErrorCause() = default;
  constexpr SyncErrorCause(Value v) : v_(v) {}  // NOLINT: implicit by design
  static constexpr SyncErrorCause FromNumber(std::uint8_t n) {
    return SyncErrorCause(static_cast<Value>(n));
  }
  constexpr std::uint8_t Number() const { return v_; }
  constexpr operator Value() const { return v_; }  // NOLINT

  // "Connection failed" for 0 and 1, ...; the empty text for 7 and above.
  std::string_view String() const;

 private:
  Value v_ = CauseUnclassified;
};

// A classified file-access failure. It travels inside a util::Error (see ToError) and is
// reached with err.As<ConnectionError>(). To change a field before passing the error on, copy
// the record, change the copy and call ToError() again.
class ConnectionError : public util::ErrorDetail {
 public:
  SyncErrorCause Cause;
  // The path of the failed operation; empty for login and connection failures.
  std::string Path;
  // The path is (or was expected to be) a folder.
  bool IsDir = false;
  // An optional explanation.
  std::string Message;
  // The error as the system or the protocol client raised it; may be absent.
  util::Error Source;

  // The cause text, then ": " and the message, or else ": " and the source's text.
  std::string Error() const;
  // An error whose text is Error(), carrying a copy of this record; Source stays reachable
  // through Unwrap()/Is().
  util::Error ToError() const;
};

// How a connection failure came about, as the protocol client classified it. Travels in the
// Source of a ConnectionError with cause CauseConnectionFailed (protocol details derive from it).
class LinkError : public util::ErrorDetail {
 public:
  enum class Kind : std::uint8_t {
    kOther,    // the link could not be set up, for a reason not told apart here
    kRefused,  // the server's address answered, but nothing listens on the port
    kLost,     // an established link broke or stopped answering
  };
  explicit LinkError(Kind kind) : LinkKind(kind) {}
  Kind LinkKind;
};

// The server presented a host key other than the one recorded for it: the connection was
// refused before any secret was sent. Travels in the Source of a ConnectionError with cause
// CauseConnectionFailed. Holds no secret (host keys are public).
class HostKeyChangedError : public util::ErrorDetail {
 public:
  // The server as its record names it, and the port in use.
  std::string Host;
  int Port = 0;
  // "SHA256:" and the unpadded base64 of the SHA-256 of the key now presented.
  std::string Fingerprint;
  // The known-hosts file and the line (from 1) that holds the recorded key.
  std::string KnownHostsFile;
  int Line = 0;
};
// An error whose text (lower case) names the server, the new key's fingerprint and the line.
util::Error NewHostKeyChangedError(HostKeyChangedError detail);

// A server record whose protocol the connector cannot handle.
class ProtocolError : public util::ErrorDetail {
 public:
  std::string Msg;
  model::Protocol Protocol;
  util::Error Err;

  // Msg, or Msg, ": " and the text of Err.
  std::string Error() const;
  util::Error Unwrap() const { return Err; }
  util::Error ToError() const;
};

// A failed system call: the errno value. Wrapped errors keep it reachable with As<SystemError>().
class SystemError : public util::ErrorDetail {
 public:
  explicit SystemError(int errnoValue) : Errno(errnoValue) {}
  int Errno;
};

// A failed system call on a path: the operation ("open", "write", "mkdir", ...), the path and
// the errno value. Its text is "<op> <path>: <system text>".
class PathError : public SystemError {
 public:
  PathError(std::string op, std::string path, int errnoValue)
      : SystemError(errnoValue), Op(std::move(op)), Path(std::move(path)) {}
  std::string Op;
  std::string Path;
  std::string Error() const;
};

util::Error NewSystemError(int errnoValue);
util::Error NewPathError(std::string op, std::string path, int errnoValue);

// Message and details shown with a failed run.
struct ErrorMessageResult {
  std::string Message;
  std::string Details;
};

// The user's message for an error of one side: `read` is true when the side was being read
// (origin), false when written (target); `server` is that side's record. Never empty. A
// connection failure is told apart by its source's detail: a changed host key (with the new
// key's fingerprint and the known-hosts line of the old one), a refused connection, a lost one.
ErrorMessageResult formatErrorMessageResult(const util::Error& error, bool read,
                                            const model::SyncServer& server);

// Classifies an error of a local file operation on `path`: not found (ENOENT, ENOTDIR),
// permission denied (EACCES, EPERM), no space (ENOSPC, EDQUOT), else unclassified with the
// operation, the path and the system text when the error names them. Success stays success.
util::Error localError(const util::Error& error, const std::string& path, bool isDir);

}  // namespace quorvane::connections
