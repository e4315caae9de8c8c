/*
 * Fills the router with the static routes and then the table of pages and API calls. The order
 * matters because the first full match wins: the static routes come first and accept every method,
 * so they take their paths before a page or API entry is tried. The other entries match their
 * exact path only and start without a handler.
 */
#include "web/routes.h"

namespace quorvane::web {

void DeclareRoutes(Router& router, const StaticHandlers& statics) {
  // Tried before the folders below: "/images/logo.png" is served by byExtension, while
  // "/css/site.css" has none of these endings and goes on to the "/css/" entry.
  router.Add({"staticFileHandler",
              MatchKind::StaticExtension,
              "",
              {".png", ".xml", ".ico", ".svg"},
              "",
              statics.byExtension,
              Answer::Page,
              kDefaultBodyLimit});
  router.Add({"staticFileHandler", MatchKind::Prefix, "/css/", {}, "", statics.css,
              Answer::Page, kDefaultBodyLimit});
  router.Add({"staticFileHandler", MatchKind::Prefix, "/js/", {}, "", statics.js,
              Answer::Page, kDefaultBodyLimit});
  router.Add({"staticFileHandler", MatchKind::Prefix, "/fonts/", {}, "", statics.fonts,
              Answer::Page, kDefaultBodyLimit});
  router.Add({"staticFileHandler", MatchKind::Prefix, "/images/", {}, "", statics.images,
              Answer::Page, kDefaultBodyLimit});

  constexpr Answer P = Answer::Page;
  constexpr Answer J = Answer::Json;
  // bodyLimit comes last with a default, so a row gives it only where it differs.
  struct Entry {
    const char* path;
    const char* method;
    const char* name;
    Answer answer;
    std::uint64_t bodyLimit = kDefaultBodyLimit;
  };
  // Path and method together must be unique, since the first of two equal entries would take both
  // the requests and the handler given to Set; "/api/project" appears twice, once for GET and once
  // for POST. SetByName needs unique names in the same way. The answer column matters for
  // failures: J gives a 500 with "{}", P the error page.
  const Entry kRoutes[] = {
      {"/", "GET", "homePageHandler", P},
      {"/rules", "GET", "rulesPageHandler", P},
      {"/report", "GET", "reportPageHandler", P},
      {"/report-csv", "GET", "exportSyncResultsHandler", P},
      {"/help", "GET", "helpPageHandler", P},
      {"/debug-log", "GET", "toggleDebugLogHandler", J},
      {"/diff", "GET", "diffPageHandler", P},
      {"/export", "GET", "exportDataHandler", P},
      {"/import", "POST", "importDataHandler", J, kImportBodyLimit},
      {"/api/files", "POST", "listFilesHandler", J},
      {"/api/files-server", "POST", "getServerIdHandler", J},
      {"/api/projects", "GET", "getProjectsHandler", J},
      {"/api/project", "GET", "getProjectHandler", J},
      {"/api/project", "POST", "saveProjectHandler", J},
      {"/api/select-project", "POST", "setSelectedProjectHandler", J},
      {"/api/delete-project", "POST", "deleteProjectHandler", J},
      {"/api/duplicate-project", "POST", "duplicateProjectHandler", J},
      {"/api/test-conn", "POST", "testConnectionHandler", J},
      {"/api/diag-conn", "POST", "diagnosticsConnectionHandler", J},
      {"/api/accept-host-key", "POST", "acceptHostKeyHandler", J},
      {"/api/create-folder", "POST", "createFolderHandler", J},
      {"/api/simulate", "POST", "simulateHandler", J},
      {"/api/sync-status", "GET", "syncStatusHandler", J},
      {"/api/sync-cancel", "POST", "cancelSyncHandler", J},
      {"/api/simulate-result", "POST", "getSimulateResultsHandler", J},
      {"/api/synchronize", "POST", "startSynchronizeHandler", J, kSynchronizeBodyLimit},
      {"/api/sync-result", "POST", "getSyncResultsHandler", J},
      {"/api/rules", "GET", "getRulesHandler", J},
      {"/api/rule", "GET", "getRuleHandler", J},
      {"/api/rule", "POST", "saveRuleHandler", J},
      {"/api/delete-rule", "POST", "deleteRuleHandler", J},
      {"/api/rules-project", "GET", "getRulesProjectHandler", J},
      {"/api/rule-skips", "POST", "getRuleSkipsHandler", J},
      {"/api/permissions", "GET", "getPermissionsHandler", J},
      {"/api/permission", "POST", "savePermissionHandler", J},
      {"/api/delete-permission", "POST", "deletePermissionHandler", J},
      {"/api/sub", "GET", "projectPageEventsHandler", J},
      {"/api/open-folder", "POST", "openFolderHandler", J},
      {"/api/check-folder", "POST", "checkFolderHandler", J},
      {"/api/make-folder", "POST", "makeFolderHandler", J},
      {"/api/diff", "GET", "fileDiffHandler", J},
  };
  for (const auto& e : kRoutes) {
    // Values are given by position, in the order of Route's fields; path and method are both
    // strings, so swapping them would still compile. The empty handler is filled in later through
    // Set or SetByName.
    router.Add({e.name, MatchKind::Exact, e.path, {}, e.method, {}, e.answer, e.bodyLimit});
  }
}

}  // namespace quorvane::web
