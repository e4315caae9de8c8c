/*
 * Builds the error records of file access and turns them into texts. The New... functions and the
 * ToError methods pack a detail record into a util::Error together with its text, and later code
 * gets the record back with As. localError sorts errno failures into a ConnectionError;
 * formatErrorMessageResult reads such a record, with the server's name and the direction of the
 * access, and produces what the user sees. Connection failures are told apart further by the
 * detail found in the record's Source.
 */
#include "connections/errors.h"

#include <cerrno>
#include <cstring>

#include "util/strings.h"

namespace quorvane::connections {

std::string_view SyncErrorCause::String() const {
  switch (v_) {
    case CauseUnclassified:
    case CauseConnectionFailed:
      return "Connection failed";
    case CauseAuthenticationFailed:
      return "Authentication failed";
    case CauseFileNotFound:
      return "File not found";
    case CausePermissionDenied:
      return "Permission denied";
    case CauseNotAFolder:
      return "Not a folder";
    case CauseNoSpace:
      return "Not enough space on the disk";
  }
  // FromNumber casts its number without a check, so a value outside the enumerators can get here.
  return "";
}

std::string ConnectionError::Error() const {
  std::string text(Cause.String());
  if (!Message.empty()) return text + ": " + Message;
  if (Source && !Source.Message().empty()) return text + ": " + Source.Message();
  return text;
}

util::Error ConnectionError::ToError() const {
  // The record is copied into shared storage, so a caller can fill in a local ConnectionError and
  // return its ToError(), as localError does.
  return util::Error::WithDetail(Error(), std::make_shared<ConnectionError>(*this), Source);
}

std::string ProtocolError::Error() const {
  if (!Err) return Msg;
  return Msg + ": " + Err.Message();
}

util::Error ProtocolError::ToError() const {
  return util::Error::WithDetail(Error(), std::make_shared<ProtocolError>(*this), Err);
}

std::string PathError::Error() const { return Op + " " + Path + ": " + std::strerror(Errno); }

util::Error NewSystemError(int errnoValue) {
  return util::Error::WithDetail(std::strerror(errnoValue),
                                 std::make_shared<SystemError>(errnoValue));
}

util::Error NewPathError(std::string op, std::string path, int errnoValue) {
  auto detail = std::make_shared<PathError>(std::move(op), std::move(path), errnoValue);
  // The text must be taken before the next statement, which moves the pointer away.
  std::string text = detail->Error();
  return util::Error::WithDetail(std::move(text), std::move(detail));
}

util::Error NewHostKeyChangedError(HostKeyChangedError detail) {
  std::string text = util::Sprintf(
      "ssh: host key changed: the server %s:%d presents the key %s, which differs from the one "
      "recorded on line %d of %s",
      detail.Host, detail.Port, detail.Fingerprint, detail.Line, detail.KnownHostsFile);
  return util::Error::WithDetail(std::move(text),
                                 std::make_shared<HostKeyChangedError>(std::move(detail)));
}

namespace {

// The texts of a connection failure, decided on its source's detail.
void connectionFailedTexts(const ConnectionError& ce, const model::SyncServer& server,
                           ErrorMessageResult& r) {
  const std::string& s = ce.Source.Message();
  // Asked before the link kind: HostKeyChangedError is not a LinkError, so a changed key without a
  // link detail would otherwise end as the general "Unable to connect".
  if (const HostKeyChangedError* hk = ce.Source.As<HostKeyChangedError>()) {
    r.Message = util::Sprintf("The server's host key has changed: %s", server.Hostname);
    r.Details = util::Sprintf(
        "The server %s (port %d) now presents a host key with the fingerprint %s. The key "
        "recorded for it is on line %d of %s. Accept the new key (Test Connection in the "
        "project's settings) only when the server's administrator confirms the fingerprint.",
        hk->Host, hk->Port, hk->Fingerprint, hk->Line, hk->KnownHostsFile);
    return;
  }
  const LinkError* link = ce.Source.As<LinkError>();
  // A source without a link detail counts as kOther and gets the general message.
  const LinkError::Kind kind = link != nullptr ? link->LinkKind : LinkError::Kind::kOther;
  switch (kind) {
    case LinkError::Kind::kRefused:
      r.Message = util::Sprintf("Connection refused: server %s", server.Hostname);
      break;
    case LinkError::Kind::kLost:
      r.Message = util::Sprintf("Connection lost: server %s", server.Hostname);
      break;
    case LinkError::Kind::kOther:
      r.Message = util::Sprintf("Unable to connect to server %s", server.Hostname);
      break;
  }
  r.Details = s;
}

}  // namespace

ErrorMessageResult formatErrorMessageResult(const util::Error& error, bool read,
                                            const model::SyncServer& server) {
  const ConnectionError* ce = error.As<ConnectionError>();
  ErrorMessageResult r;
  if (ce != nullptr) {
    const char* kind = ce->IsDir ? "folder" : "file";
    const std::string& p = ce->Path;
    const std::string& s = ce->Source.Message();
    switch (ce->Cause) {
      case SyncErrorCause::CauseUnclassified:
        r.Message = p.empty() ? std::string("Unexpected error")
                              : util::Sprintf("Unexpected error accessing %s %s", kind, p);
        r.Details = s;
        break;
      case SyncErrorCause::CauseConnectionFailed:
        connectionFailedTexts(*ce, server, r);
        break;
      case SyncErrorCause::CauseAuthenticationFailed:
        r.Message = util::Sprintf("Unable to authenticate user %s on server %s", server.User,
                                  server.Hostname);
        r.Details = s;
        break;
      case SyncErrorCause::CauseFileNotFound:
        // Details stay empty here, because the message already says all there is.
        r.Message = util::Sprintf("Unable to find %s %s", kind, p);
        break;
      case SyncErrorCause::CausePermissionDenied:
        r.Message = util::Sprintf(
            read ? "Not enough permissions to read %s %s" : "Not enough permissions to write %s %s",
            kind, p);
        r.Details = s;
        break;
      case SyncErrorCause::CauseNotAFolder:
        // With both a path and a source, the source's own text becomes the message and Details
        // stays empty, so the text is not shown twice.
        if (!p.empty() && ce->Source) {
          r.Message = s;
        } else {
          r.Message = util::Sprintf("Path is not a folder: %s", p);
          r.Details = s;
        }
        break;
      case SyncErrorCause::CauseNoSpace:
        r.Message = util::Sprintf("Not enough space on the disk: %s", p);
        r.Details = s;
        break;
    }
  }
  // Catches what the switch left without a message: an error that carries no ConnectionError, a
  // cause number outside the enumerators, or a not-a-folder source with an empty text. This is
  // what keeps Message from being empty.
  if (r.Message.empty()) {
    r.Message = "Unexpected error";
    r.Details = error.Message();
  }
  return r;
}

util::Error localError(const util::Error& error, const std::string& path, bool isDir) {
  if (!error) return {};
  ConnectionError ce;
  ce.Source = error;
  ce.Path = path;
  ce.IsDir = isDir;
  // A PathError brings its errno along through its SystemError base, so this one lookup serves
  // errors with and without a path.
  const SystemError* se = error.As<SystemError>();
  // 0 matches none of the codes below, so an error without an errno stays unclassified.
  const int code = se != nullptr ? se->Errno : 0;
  if (code == ENOENT || code == ENOTDIR) {
    ce.Cause = SyncErrorCause::CauseFileNotFound;
  } else if (code == EACCES || code == EPERM) {
    ce.Cause = SyncErrorCause::CausePermissionDenied;
  } else {
    if (code == ENOSPC || code == EDQUOT) ce.Cause = SyncErrorCause::CauseNoSpace;
    // Reached for no space and for unclassified errors. ConnectionError::Error() then prefers this
    // text over the source's, for example "Not enough space on the disk: write /a: ..." for
    // ENOSPC.
    if (const PathError* pe = error.As<PathError>()) ce.Message = pe->Error();
  }
  return ce.ToError();
}

}  // namespace quorvane::connections
