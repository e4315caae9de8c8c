/*
 * Builds the error values of the SFTP side and sorts them into the causes that callers act on. The
 * New... functions attach a typed detail to a text, and sftpError() later looks for that detail
 * first and falls back on words in the text where no type tells enough. Its tests run from the
 * link, through the login, to the single item, and the first match decides. Results about the link
 * or the login name no path, while those about an item carry both path and source.
 */
#include "connections/sftp/sftp_errors.h"

#include <libssh2.h>

#include <cerrno>
#include <memory>

#include "connections/errors.h"
#include "connections/sftp/public_key_auth.h"

namespace quorvane::connections {

util::Error NewSftpStatusError(std::uint32_t code, const std::string& text) {
  return util::Error::WithDetail(text, std::make_shared<SftpStatusError>(code));
}

// Code 0, used before an SSH session exists, falls to the default and so gives kOther. A caller
// that knows better names the kind through NewNetOpErrorOfKind().
util::Error NewNetOpError(int code, const std::string& text) {
  switch (code) {
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_RECV:
      return NewNetOpErrorOfKind(code, text, LinkError::Kind::kLost);
    default:
      return NewNetOpErrorOfKind(code, text, LinkError::Kind::kOther);
  }
}

util::Error NewNetOpErrorOfKind(int code, const std::string& text, LinkError::Kind kind) {
  return util::Error::WithDetail(text, std::make_shared<NetOpError>(code, kind));
}

util::Error NewScpError(const std::string& text) {
  return util::Error::WithDetail(text, std::make_shared<ScpError>());
}

namespace {

// The detail of the error itself, not of an error it wraps.
template <typename T>
const T* ownDetail(const util::Error& error) {
  // Comparing addresses tells the levels apart: if the wrapped error yields the same object, the
  // detail belongs to it and not to this error.
  const T* d = error.As<T>();
  if (d == nullptr) return nullptr;
  // As() walks the wrap chain: accept the detail only when unwrapping loses it.
  if (error.Unwrap() && error.Unwrap().As<T>() == d) return nullptr;
  return d;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

util::Error sftpError(const util::Error& error, const std::string& path, bool isDir) {
  if (!error) return {};
  ConnectionError ce;
  ce.IsDir = isDir;
  const std::string& text = error.Message();

  // Only the error's own detail counts, so a network failure wrapped deeper inside another error
  // does not turn that error into a failed connection.
  if (ownDetail<NetOpError>(error) != nullptr || ownDetail<HostKeyChangedError>(error) != nullptr) {
    ce.Cause = SyncErrorCause::CauseConnectionFailed;
    ce.Source = error;
    return ce.ToError();
  }
  if (contains(text, "ssh: unable to authenticate")) {
    ce.Cause = SyncErrorCause::CauseAuthenticationFailed;
    // Alone, the cause text says it better than the client's list of methods.
    if (!contains(text, "no supported methods remain")) ce.Source = error;
    return ce.ToError();
  }
  // Is() goes by identity; the text is searched too, so that an error rebuilt from its message
  // alone is still recognised. The result gets neither source nor path, which leaves the cause to
  // speak for itself.
  if (error.Is(kErrPrivateKeyNotFound) || error.Is(kErrPassphraseProtected) ||
      contains(text, kErrPrivateKeyNotFound.Message()) ||
      contains(text, kErrPassphraseProtected.Message())) {
    ce.Cause = SyncErrorCause::CauseAuthenticationFailed;
    return ce.ToError();
  }
  ce.Source = error;
  ce.Path = path;
  if (const SftpStatusError* st = ownDetail<SftpStatusError>(error)) {
    switch (st->Code) {
      // Status 1 is also SftpPipe::kEof, the normal end of a listing, so a listing must handle it
      // before its error is classified here.
      case 1: case 6:
        ce.Cause = SyncErrorCause::CauseConnectionFailed;
        break;
      case 7:
        // The server's own word that the link broke: the status stays reachable beneath.
        ce.Cause = SyncErrorCause::CauseConnectionFailed;
        // The new outer error owns the LinkError, so ownDetail<SftpStatusError>() no longer
        // matches it, while As() still finds the status.
        ce.Source = util::Error::WithDetail(
            error.Message(), std::make_shared<LinkError>(LinkError::Kind::kLost), error);
        break;
      case 2: case 10:
        ce.Cause = SyncErrorCause::CauseFileNotFound;
        break;
      case 3:
        ce.Cause = SyncErrorCause::CausePermissionDenied;
        break;
      case 14: case 15:
        ce.Cause = SyncErrorCause::CauseNoSpace;
        break;
      case 19:
        ce.Cause = SyncErrorCause::CauseNotAFolder;
        break;
      // The statuses from here on have no cause of their own and set a message instead. Status 4,
      // for example, reaches the default and reads "failure", with the server's text kept in the
      // source.
      case 0:
        ce.Message = "OK";
        break;
      case 5:
        ce.Message = "bad message";
        break;
      case 8:
        ce.Message = "operation unsupported";
        break;
      default:
        ce.Message = "failure";
        break;
    }
    return ce.ToError();
  }
  // System errors (local side of a transfer) and the remote scp program's refusals.
  int code = 0;
  // As() is wanted here, not ownDetail(): a system error counts however deeply it is wrapped.
  // Without one, code stays 0, which equals no errno value.
  if (const SystemError* se = error.As<SystemError>()) code = se->Errno;
  const bool scp = error.As<ScpError>() != nullptr;
  // ENOTDIR means that a parent in the path is not a folder, so the item cannot exist either. The
  // scp texts count only with an ScpError, since other errors may hold the same words.
  if (code == ENOENT || code == ENOTDIR || (scp && contains(text, "No such file or directory"))) {
    ce.Cause = SyncErrorCause::CauseFileNotFound;
    return ce.ToError();
  }
  if (code == EACCES || code == EPERM || (scp && contains(text, "Permission denied"))) {
    ce.Cause = SyncErrorCause::CausePermissionDenied;
    return ce.ToError();
  }
  if (scp && (contains(text, "No space left on device") || contains(text, "Disk quota exceeded"))) {
    ce.Cause = SyncErrorCause::CauseNoSpace;
    return ce.ToError();
  }
  // Nothing matched: the half-filled ce is dropped, and the caller gets its error as it came.
  return error;
}

}  // namespace quorvane::connections
