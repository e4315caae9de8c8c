// The "Test Connection" and diagnostics buttons of a project side.
#include <boost/json.hpp>

#include "connections/errors.h"
#include "connections/sftp/sftp_connection.h"
#include "util/strings.h"
#include "util/text_forms.h"
#include "util/time.h"
#include "web/api/api.h"
#include "web/api/files_browse.h"
#include "web/api/files_json.h"
#include "web/api/project_json.h"
#include "web/json_response.h"

namespace quorvane::web::api {

namespace {

// Decoder handed to readBody by the four handlers that take a side. An array or a bare string is
// refused here with its own message; on an error those handlers log and return without writing an
// answer themselves.
util::Result<UpdateServerJson> decodeTestServer(const boost::json::value& v) {
  if (!v.is_object()) return util::Error::New("request body is not an object");
  return DecodeUpdateServerJson(v);
}

// What is wrong with the folder of a connected side; empty when nothing is.
std::string folderProblem(connections::SyncConnection& c, const std::string& dir) {
  // A side without a folder has no folder problem, so the connection alone decides the test.
  if (dir.empty()) return {};
  if (!AcceptablePath(dir)) return "Folder not found";
  auto info = c.Stat(dir);
  // Any failure of Stat ends here, whatever its cause; checkFolderHandler is the one that tells
  // missing from unreadable.
  if (!info.ok()) return "Folder not found";
  if (!info->IsDir) return "Path is not a folder";
  return {};
}

// Whether a folder path may be checked or created on a side: no NUL byte, no ".." element, and
// absolute (a relative path would name something below the program's or the login's folder).
bool checkablePath(const std::string& dir) {
  // Asks for the leading slash on remote sides as well, which folderProblem does not: "srv/in"
  // fails here on its first character.
  return !dir.empty() && AcceptablePath(dir) && dir[0] == '/';
}

// Why a side could not be reached, as the folder routes answer it.
void setConnectFailure(boost::json::object& answer, const util::Error& err,
                       const model::SyncServer& side) {
  // Adds only cause and msg; ok stays false as the caller set it.
  answer["cause"] = ConnectCauseOf(err);
  answer["msg"] = err.As<connections::ConnectionError>() != nullptr
                      ? connections::formatErrorMessageResult(err, true, side).Message
                      : std::string("Unable to connect");
}

// Disconnects an unmanaged connection on every way out.
struct Disconnect {
  // May be null after a failed attempt. The handlers declare the guard right after the connect
  // result, so Close runs once the answer is written and before that result lets go of its own
  // pointer.
  std::shared_ptr<connections::SyncConnection> c;
  ~Disconnect() {
    if (c) c->Close();
  }
};

// Head of the diagnostics text, with CRLF line ends. The last line has none, so the caller starts
// what it appends with a line break.
std::string transcript(const std::string& version, const model::SyncServer& s,
                       const std::string& result) {
  const char* protocol = s.Protocol == model::Protocol::kLocal ? "local"
                         : s.Protocol == model::Protocol::kFtp ? "ftp"
                         : s.Protocol == model::Protocol::kSftp ? "sftp"
                                                                 : "";
  std::string out = "Quorvane connection diagnostics\r\n\r\n";
  out += "Version: " + version + "\r\n";
  out += std::string("Protocol: ") + protocol + "\r\n";
  out += "Address: " + s.Hostname + "\r\n";
  out += "Port: " + std::to_string(s.Port) + "\r\n";
  out += "User: " + s.User + "\r\n";
  // Shows whether a password was set but not its length: one of 3 characters and one of 20 both
  // give six stars.
  out += std::string("Password: ") + (s.Password.empty() ? "<empty>" : "******") + "\r\n";
  out += "Folder: " + s.Directory + "\r\n";
  out += "Time: " + util::formatTimeIso(util::Time::Now()) + "\r\n";
  out += "Result: " + result;
  return out;
}

}  // namespace

// Connects, then checks the folder, and answers with the first thing that went wrong. ok is set in
// the last branch alone; a failure branch fills msg and cause instead.
void Api::testConnectionHandler(Request& req, Response& res) {
  auto request = readBody(req, res, decodeTestServer);
  if (!request.ok()) {
    logger().Warnf("Invalid project request: %v", request.error());
    return;
  }
  // The password may now be the stored one put in for the placeholder, so side must not go into an
  // answer or a log as it is.
  model::SyncServer side = requestedServer(*request);
  connections::ConnectResult connected = server.Connector().ConnectUnmanaged(side, false);
  Disconnect disconnect{connected.connection};
  TestServerResponseJson answer;
  if (connected.error) {
    answer.cause = ConnectCauseOf(connected.error);
    if (const auto* ce = connected.error.As<connections::ConnectionError>()) {
      // Only a failed connection gets the formatted text; other causes show the error's own
      // message.
      answer.msg = ce->Cause == connections::SyncErrorCause::CauseConnectionFailed
                       ? connections::formatErrorMessageResult(connected.error, true, side).Message
                       : ce->Message;
      answer.hostKey = HostKeyJsonOf(connected.error);
    } else {
      answer.msg = "Unable to connect";
    }
  } else if (!connected.connection) {
    answer.msg = "Unable to connect";
    // This branch has no error to derive a cause from, so the cause is given outright.
    answer.cause = "conn";
  } else if (std::string problem = folderProblem(*connected.connection, side.Directory);
             !problem.empty()) {
    answer.msg = problem;
    // One cause covers all that folderProblem finds, even a path that is a file; msg tells that
    // case apart.
    answer.cause = "folder-not-found";
  } else {
    answer.ok = true;
  }
  responseJsonText(res, ToJsonText(answer));
}

void Api::diagnosticsConnectionHandler(Request& req, Response& res) {
  auto request = readBody(req, res, decodeTestServer);
  if (!request.ok()) {
    logger().Warnf("Invalid project request: %v", request.error());
    return;
  }
  model::SyncServer side = requestedServer(*request);
  connections::ConnectResult connected = server.Connector().ConnectUnmanaged(side, true);
  Disconnect disconnect{connected.connection};
  std::string result;
  if (connected.error) {
    if (const auto* ce = connected.error.As<connections::ConnectionError>()) {
      const std::string cause = ConnectCauseOf(connected.error);
      switch (ce->Cause) {
        case connections::SyncErrorCause::CauseConnectionFailed:
          // ConnectCauseOf splits the broad cause further: "refused" gives "Connection refused",
          // and a value not listed here ends as "Connection failed".
          result = cause == "host-key"  ? "Host key changed"
                   : cause == "refused" ? "Connection refused"
                   : cause == "lost"    ? "Connection lost"
                                        : "Connection failed";
          break;
        case connections::SyncErrorCause::CauseAuthenticationFailed:
          result = "Authentication failed";
          break;
        case connections::SyncErrorCause::CauseFileNotFound:
          result = "File not found";
          break;
        default:
          result = ce->Message;
      }
    } else {
      result = "Unable to connect";
    }
  } else if (!connected.connection) {
    result = "Unable to connect";
  } else {
    // An empty string means no problem, so a side with no folder set also ends as "Success".
    result = folderProblem(*connected.connection, side.Directory);
    if (result.empty()) result = "Success";
  }
  DiagnosticsServerResponseJson answer;
  // Says that the transcript was made, not that the side was reached: a failed login also answers
  // ok true, with the failure in msg.
  answer.ok = true;
  answer.msg = result;
  answer.diagnostics = transcript(server.Version(), side, result);
  // Depends on the connection, not on the error, so a failed attempt that still returned a
  // connection has its log added.
  if (connected.connection) {
    answer.diagnostics += "\r\n\r\n" + std::string(80, '-') + "\r\n\r\n";
    std::string log = connected.connection->Diagnostics();
    // The connection kinds mask the password already; a stray copy is masked here too.
    if (side.Password.size() >= 4) {
      for (std::size_t at = log.find(side.Password); at != std::string::npos;
           at = log.find(side.Password, at)) {
        log.replace(at, side.Password.size(), "******");
      }
    }
    answer.diagnostics += log;
  }
  responseJsonText(res, ToJsonText(answer));
}

void Api::checkFolderHandler(Request& req, Response& res) {
  auto request = readBody(req, res, decodeTestServer);
  if (!request.ok()) {
    logger().Warnf("Invalid folder check request: %v", request.error());
    return;
  }
  model::SyncServer side = requestedServer(*request);
  // An answer that keeps the empty folder means that the side was not reached and the folder's
  // state is unknown.
  boost::json::object answer{{"ok", false}, {"folder", ""}};
  // Comes before the connect, so a bad path costs no login.
  if (!checkablePath(side.Directory)) {
    answer["folder"] = "invalid";
    responseJsonText(res, boost::json::serialize(answer));
    return;
  }
  connections::ConnectResult connected = server.Connector().ConnectUnmanaged(side, false);
  Disconnect disconnect{connected.connection};
  if (connected.error || !connected.connection) {
    setConnectFailure(answer, connected.error, side);
    responseJsonText(res, boost::json::serialize(answer));
    return;
  }
  // From here ok means that the side was reached, whatever its folder is like: a missing folder
  // answers ok true with "missing".
  answer["ok"] = true;
  auto info = connected.connection->Stat(side.Directory);
  if (info.ok()) {
    answer["folder"] = info->IsDir ? "ok" : "not-folder";
  } else if (const auto* ce = info.error().As<connections::ConnectionError>();
             ce != nullptr && ce->Cause == connections::SyncErrorCause::CauseFileNotFound) {
    answer["folder"] = "missing";
  } else {
    // Unreadable rather than absent: say why, and offer nothing to create.
    answer["folder"] = "unreadable";
    answer["msg"] = connections::formatErrorMessageResult(info.error(), true, side).Message;
  }
  responseJsonText(res, boost::json::serialize(answer));
}

// Takes the path literally, unlike createFolderHandler, which looks for a free name first. In the
// answer ok says that the folder is there, and created says whether this request made it.
void Api::makeFolderHandler(Request& req, Response& res) {
  auto request = readBody(req, res, decodeTestServer);
  if (!request.ok()) {
    logger().Warnf("Invalid folder request: %v", request.error());
    return;
  }
  model::SyncServer side = requestedServer(*request);
  const std::string dir = side.Directory;
  boost::json::object answer{{"ok", false}, {"created", false}};
  // Answers with ok and created still false. It returns nothing, so "return refuse(...)" both
  // answers and leaves the handler.
  auto refuse = [&](std::string msg) {
    answer["msg"] = std::move(msg);
    responseJsonText(res, boost::json::serialize(answer));
  };
  if (!checkablePath(dir)) {
    logger().Warnf("Unable to create folder: %s", util::Quote(dir));
    return refuse("The folder must be a full path starting with \"/\" and may not contain \"..\"");
  }
  connections::ConnectResult connected = server.Connector().ConnectUnmanaged(side, false);
  Disconnect disconnect{connected.connection};
  if (connected.error || !connected.connection) {
    logger().Warnf("Unable to create folder: %v", connected.error);
    setConnectFailure(answer, connected.error, side);
    responseJsonText(res, boost::json::serialize(answer));
    return;
  }
  connections::SyncConnection& c = *connected.connection;
  // A failed Stat does not end the request: whatever its reason, MkdirAll is tried next and its
  // error is the one reported.
  if (auto info = c.Stat(dir); info.ok()) {
    if (!info->IsDir) return refuse("\"" + dir + "\" exists and is a file, not a folder");
    // created stays false, so repeating a request that succeeded is no error and claims no new
    // folder.
    answer["ok"] = true;
    responseJsonText(res, boost::json::serialize(answer));
    return;
  }
  if (util::Error err = c.MkdirAll(dir)) {
    logger().Warnf("Unable to create folder: %v", err);
    return refuse("The folder could not be created: " +
                  connections::formatErrorMessageResult(err, false, side).Message);
  }
  logger().Infof("Created folder %s", util::Quote(dir));
  answer["ok"] = true;
  answer["created"] = true;
  responseJsonText(res, boost::json::serialize(answer));
}

void Api::acceptHostKeyHandler(Request& req, Response& res) {
  auto request = readBody(req, res, DecodeAcceptHostKeyRequestJson);
  if (!request.ok()) {
    logger().Warnf("Invalid host key request: %v", request.error());
    return;
  }
  // A record of the server alone: no user and no secret takes part in reading its key.
  model::SyncServer side;
  // Has to be SFTP for the cast below to find the class that can accept a key.
  side.Protocol = model::Protocol::kSftp;
  side.Hostname = request->host;
  side.Port = request->port;
  AcceptHostKeyResponseJson answer;
  auto created = server.Connector().createConnection(side, false);
  // Null covers both a failed creation and another kind of connection. The pointer is borrowed:
  // created owns the object and must outlive its use.
  auto* sftp = created.ok() ? dynamic_cast<connections::SFTPSyncConnection*>(created->get())
                            : nullptr;
  if (sftp == nullptr) {
    logger().Warnf("Cannot accept a host key for %s: %v", request->host,
                   created.ok() ? util::Error::New("not an SFTP connection") : created.error());
    answer.msg = "Unable to connect";
    responseJsonText(res, ToJsonText(answer));
    return;
  }
  auto line = sftp->AcceptHostKey(request->fingerprint);
  if (line.ok()) {
    answer.ok = true;
    answer.line = *line;
  } else if (line.error().Is(connections::kErrHostKeyNotConfirmed)) {
    // Tested before the general connection errors, so that a key mismatch keeps its own cause and
    // text.
    answer.cause = "changed";
    answer.msg = "The server presents another key than the one confirmed; nothing was changed";
  } else if (line.error().As<connections::ConnectionError>() != nullptr) {
    answer.cause = ConnectCauseOf(line.error());
    answer.msg = connections::formatErrorMessageResult(line.error(), true, side).Message;
  } else {
    // What is left is neither a mismatch nor a connection error, so it is told as a failure to
    // record, and no cause is set.
    answer.msg = "The new key could not be recorded: " + line.error().Message();
  }
  responseJsonText(res, ToJsonText(answer));
}

}  // namespace quorvane::web::api
