#pragma once

#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "app/server.h"
#include "util/error.h"
#include "web/http_types.h"
#include "web/router.h"

// The JSON and websocket API the pages use: projects, simulate and synchronise runs, rules and
// permissions, export and import of the data.
namespace quorvane::web::api {

// Limits of what a user can create.
inline constexpr std::size_t kMaxProjects = 30;
inline constexpr std::size_t kMaxRules = 30;
inline constexpr std::size_t kMaxRuleConditions = 20;
inline constexpr std::size_t kMaxPermissions = 20;

struct UpdateServerJson;

// The route handlers. They reach the managers through the application server, which outlives
// this object; every handler may run on any handler thread at once.
class Api {
 public:
  explicit Api(app::Server& server);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Installs every handler into the declared route table. An error names a route the table
  // does not declare.
  util::Error Register(Router& router);
  // Waits for background work started by handlers (the selection update). After the HTTP
  // server has stopped.
  void Stop();

  // --- projects -------------------------------------------------------------------------------
  void getProjectsHandler(Request& req, Response& res);
  void getProjectHandler(Request& req, Response& res);
  void saveProjectHandler(Request& req, Response& res);
  void setSelectedProjectHandler(Request& req, Response& res);
  void deleteProjectHandler(Request& req, Response& res);
  void duplicateProjectHandler(Request& req, Response& res);

  // --- simulate and synchronise ---------------------------------------------------------------
  void simulateHandler(Request& req, Response& res);
  void syncStatusHandler(Request& req, Response& res);
  void cancelSyncHandler(Request& req, Response& res);
  void getSimulateResultsHandler(Request& req, Response& res);
  void startSynchronizeHandler(Request& req, Response& res);
  void getSyncResultsHandler(Request& req, Response& res);
  void projectPageEventsHandler(Request& req, Response& res);

  // --- rules and permissions ------------------------------------------------------------------
  void getRulesHandler(Request& req, Response& res);
  void getRuleHandler(Request& req, Response& res);
  void saveRuleHandler(Request& req, Response& res);
  void deleteRuleHandler(Request& req, Response& res);
  void getRulesProjectHandler(Request& req, Response& res);
  // POST "/api/rule-skips": how many items of each project's last simulation the rule in the
  // body would skip.
  void getRuleSkipsHandler(Request& req, Response& res);
  void getPermissionsHandler(Request& req, Response& res);
  void savePermissionHandler(Request& req, Response& res);
  void deletePermissionHandler(Request& req, Response& res);

  // --- folder browser, connection test and diagnostics, open-folder ---------------------------
  void getServerIdHandler(Request& req, Response& res);
  void listFilesHandler(Request& req, Response& res);
  void createFolderHandler(Request& req, Response& res);
  void testConnectionHandler(Request& req, Response& res);
  void diagnosticsConnectionHandler(Request& req, Response& res);
  // Records the key an SFTP server presents now in place of its changed one, when it is the
  // one whose fingerprint the user confirmed.
  void acceptHostKeyHandler(Request& req, Response& res);
  void openFolderHandler(Request& req, Response& res);
  // Whether a side's folder exists ("ok", "missing", "not-folder", "unreadable", "invalid"),
  // and why the side could not be reached when it could not.
  void checkFolderHandler(Request& req, Response& res);
  // Creates a side's folder exactly as given, with its missing parents; an existing folder is
  // left as it is.
  void makeFolderHandler(Request& req, Response& res);

  // --- file comparison ------------------------------------------------------------------------
  void fileDiffHandler(Request& req, Response& res);

  // --- export and import ----------------------------------------------------------------------
  void exportDataHandler(Request& req, Response& res);
  void importDataHandler(Request& req, Response& res);

 private:
  log::Logger& logger() const { return server.Logger(); }
  // The side a request describes, with the stored password put in for the placeholder where
  // the request names a stored side of the same server.
  model::SyncServer requestedServer(const UpdateServerJson& json);

  app::Server& server;
  // One worker: background updates run in the order they were asked for.
  boost::asio::thread_pool background{1};
  bool stopped = false;
};

}  // namespace quorvane::web::api
