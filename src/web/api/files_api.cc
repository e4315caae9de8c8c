// The folder browser: transient server ids, folder listings, new folders; and showing a local
// folder or file in the desktop's file manager.
#include <boost/json.hpp>

#include "connections/errors.h"
#include "platform/opener.h"
#include "platform/platform.h"
#include "util/strings.h"
#include "web/api/api.h"
#include "web/api/files_browse.h"
#include "web/api/files_json.h"
#include "web/api/json_util.h"
#include "web/api/project_json.h"
#include "web/json_response.h"

namespace quorvane::web::api {

namespace {

// Closes a connection on every way out.
struct ConnectionCloser {
  std::shared_ptr<connections::SyncConnection> c;
  ~ConnectionCloser() {
    if (c) c->Close();
  }
};

// The default folder of a side: Documents on this machine, the home folder on an SFTP server
// (the working folder when unknown), the working folder elsewhere; empty when none is known.
std::string defaultFolder(connections::SyncConnection& c) {
  switch (c.Protocol()) {
    case model::Protocol::kLocal: {
      auto docs = platform::LocalMyDocumentsPath();
      return docs.ok() ? *docs : std::string();
    }
    case model::Protocol::kSftp:
      if (auto home = c.GetHomeDir(); home.ok() && !home->empty()) return *home;
      [[fallthrough]];
    default: {
      auto wd = c.Getwd();
      return wd.ok() ? *wd : std::string();
    }
  }
}

}  // namespace

model::SyncServer Api::requestedServer(const UpdateServerJson& json) {
  model::SyncServer s = FromUpdateServerJson(json);
  if (s.Password != projects::kPwdPlaceholder || s.Id.IsNone()) return s;
  // The stored password goes only to the server it was stored for: a request naming a stored
  // side but another host, port, user or protocol keeps the placeholder.
  auto stored = server.ProjectManager().FindServer(s.Id);
  if (!stored) return s;
  std::uint32_t port = s.Port == 0 ? s.Protocol.DefaultPort() : s.Port;
  if (stored->Protocol == s.Protocol && stored->Hostname == s.Hostname && stored->Port == port &&
      stored->User == s.User) {
    s.Password = stored->Password;
  }
  return s;
}

void Api::getServerIdHandler(Request& req, Response& res) {
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(req.msg.body(), ec);
  util::Result<UpdateServerJson> request =
      ec ? util::Result<UpdateServerJson>(util::Error::New(ec.message()))
         : DecodeUpdateServerJson(body);
  if (request.ok() && !body.is_object()) request = util::Error::New("request body is not an object");
  if (!request.ok()) {
    logger().Warnf("Invalid connection key request: %v", request.error());
    responseJsonText(res, ToJsonText(ServerConnectionResponseJson{}));
    return;
  }
  model::ServerId id = server.ProjectManager().FindTransientServerId(requestedServer(*request));
  ServerConnectionResponseJson answer;
  answer.ok = true;
  if (!id.IsNone()) answer.id = id.HashId();
  responseJsonText(res, ToJsonText(answer));
}

void Api::listFilesHandler(Request& req, Response& res) {
  auto request = readBody(req, res, DecodeListFilesRequestJson);
  if (!request.ok()) return;
  projects::ProjectManager& manager = server.ProjectManager();
  model::SyncServer side;
  side.Protocol = model::Protocol::kLocal;
  if (model::ServerId id = model::ServerIdFromHash(request->server); !id.IsNone()) {
    auto transient = manager.FindTransientServer(id);
    if (!transient) {
      responseJsonText(res, ToJsonText(ListFilesResponse{}));
      return;
    }
    side = std::move(*transient);
  }
  const bool local = side.Protocol == model::Protocol::kLocal;
  ListFilesResponse answer;
  answer.path = request->path;
  answer.pathSep.push_back('/');  // assigning a literal here trips a false -Wrestrict of GCC 12
  // Paths that climb with ".." or hide a NUL byte are not listed; on this machine only
  // absolute paths are (a relative one would name something below the program's folder).
  auto acceptable = [local](const std::string& p) {
    return p.empty() || (AcceptablePath(p) && (!local || p[0] == '/'));
  };
  if (!acceptable(request->path) || !acceptable(request->find)) {
    logger().Warnf("Could not list files for %s : %v", util::Quote(request->path),
                   "invalid path");
    answer.files = std::vector<FileEntry>{};
    responseJsonText(res, ToJsonText(answer));
    return;
  }

  auto conn = server.Connector().Connect(side);
  if (!conn.ok()) {
    logger().Warnf("Could not connect for listing files: %v", conn.error());
    // Why, so that the browser says what happened (and offers a changed host key for review).
    ListFilesResponse failed;
    failed.msg = connections::formatErrorMessageResult(conn.error(), true, side).Message;
    failed.cause = ConnectCauseOf(conn.error());
    failed.hostKey = HostKeyJsonOf(conn.error());
    responseJsonText(res, ToJsonText(failed));
    return;
  }
  ConnectionCloser closer{*conn};
  FileBrowser browser(**conn, logger(), LocalVolumes::System(server.UsbDrives()));

  std::string find = request->find;
  bool expandTarget = false;
  if (request->path.empty() && find.empty()) {
    std::string chosen = defaultFolder(**conn);
    if (!chosen.empty()) {
      find = chosen;
      answer.pathSelected = chosen;
      expandTarget = true;
    }
  }
  if (!find.empty()) {
    auto found = browser.FindPath(find, expandTarget);
    answer.ok = true;
    if (found.ok()) answer.files = std::move(*found);
    responseJsonText(res, ToJsonText(answer));
    return;
  }
  auto files = browser.GetFiles(request->path, request->path.empty() ? 2 : 1);
  if (!files.ok()) {
    logger().Warnf("Could not list files for %s : %v", request->path, files.error());
    answer.files = std::vector<FileEntry>{};
    responseJsonText(res, ToJsonText(answer));
    return;
  }
  answer.ok = true;
  answer.files = std::move(*files);
  responseJsonText(res, ToJsonText(answer));
}

void Api::createFolderHandler(Request& req, Response& res) {
  auto request = readBody(req, res, +[](const boost::json::value& v) {
    if (!v.is_object()) {
      return util::Result<UpdateServerJson>(util::Error::New("request body is not an object"));
    }
    return DecodeUpdateServerJson(v);
  });
  if (!request.ok()) {
    logger().Warnf("Invalid request: %v", request.error());
    return;
  }
  model::SyncServer side = requestedServer(*request);
  const std::string dir = side.Directory;
  auto conn = server.Connector().Connect(side);
  if (!conn.ok()) {
    logger().Warnf("Unable to create folder: %v", conn.error());
    responseJsonText(res, ToJsonText(CreateFolderResponseJson{}));
    return;
  }
  ConnectionCloser closer{*conn};
  const bool local = side.Protocol == model::Protocol::kLocal;
  if (dir.empty() || !AcceptablePath(dir) || (local && dir[0] != '/')) {
    logger().Warnf("Unable to create folder: %s", util::Quote(dir));
    responseJsonText(res, ToJsonText(CreateFolderResponseJson{}));
    return;
  }
  auto free = FreeFolderName(**conn, dir);
  if (!free.ok()) {
    logger().Warnf("Unable to create folder: %v", free.error());
    responseJsonText(res, ToJsonText(CreateFolderResponseJson{}));
    return;
  }
  if (util::Error err = (*conn)->MkdirAll(free->path)) {
    logger().Warnf("Unable to create folder: %v", err);
    responseJsonText(res, ToJsonText(CreateFolderResponseJson{}));
    return;
  }
  responseJsonText(res, ToJsonText(CreateFolderResponseJson{true, free->name}));
}

void Api::openFolderHandler(Request& req, Response& res) {
  auto request = readBody(req, res, DecodeOpenFolderRequestJson);
  if (!request.ok()) return;
  const std::string folder = util::Trim(request->folder);
  const std::string file = util::Trim(request->file);
  if (!folder.empty()) {
    if (util::Error err = platform::OpenFolder(folder)) {
      logger().Errorf("Error opening folder '%s' in the file manager: %v", folder, err);
    }
  } else if (!file.empty()) {
    if (util::Error err = platform::RevealFile(file)) {
      logger().Errorf("Error opening file '%s' in the file manager: %v", file, err);
    }
  } else {
    res.Empty(http::status::bad_request);
    return;
  }
  res.Empty(http::status::ok);
}

}  // namespace quorvane::web::api
