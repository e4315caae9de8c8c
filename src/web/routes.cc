#include "web/routes.h"

namespace quorvane::web {

void DeclareRoutes(Router& router, const StaticHandlers& statics) {
  router.Add({"staticFileHandler",
              MatchKind::StaticExtension,
              "",
              {".png", ".xml", ".ico", ".svg"},
              "",
              statics.byExtension});
  router.Add({"staticFileHandler", MatchKind::Prefix, "/css/", {}, "", statics.css});
  router.Add({"staticFileHandler", MatchKind::Prefix, "/js/", {}, "", statics.js});
  router.Add({"staticFileHandler", MatchKind::Prefix, "/fonts/", {}, "", statics.fonts});
  router.Add({"staticFileHandler", MatchKind::Prefix, "/images/", {}, "", statics.images});

  struct Entry {
    const char* path;
    const char* method;
    const char* name;
  };
  static const Entry kRoutes[] = {
      {"/", "GET", "homePageHandler"},
      {"/rules", "GET", "rulesPageHandler"},
      {"/report", "GET", "reportPageHandler"},
      {"/report-csv", "GET", "exportSyncResultsHandler"},
      {"/help", "GET", "helpPageHandler"},
      {"/debug-log", "GET", "toggleDebugLogHandler"},
      {"/diff", "GET", "diffPageHandler"},
      {"/export", "GET", "exportDataHandler"},
      {"/import", "POST", "importDataHandler"},
      {"/api/files", "POST", "listFilesHandler"},
      {"/api/files-server", "POST", "getServerIdHandler"},
      {"/api/projects", "GET", "getProjectsHandler"},
      {"/api/project", "GET", "getProjectHandler"},
      {"/api/project", "POST", "saveProjectHandler"},
      {"/api/select-project", "POST", "setSelectedProjectHandler"},
      {"/api/delete-project", "POST", "deleteProjectHandler"},
      {"/api/duplicate-project", "POST", "duplicateProjectHandler"},
      {"/api/test-conn", "POST", "testConnectionHandler"},
      {"/api/diag-conn", "POST", "diagnosticsConnectionHandler"},
      {"/api/create-folder", "POST", "createFolderHandler"},
      {"/api/simulate", "POST", "simulateHandler"},
      {"/api/sync-status", "GET", "syncStatusHandler"},
      {"/api/sync-cancel", "POST", "cancelSyncHandler"},
      {"/api/simulate-result", "POST", "getSimulateResultsHandler"},
      {"/api/synchronize", "POST", "startSynchronizeHandler"},
      {"/api/sync-result", "POST", "getSyncResultsHandler"},
      {"/api/rules", "GET", "getRulesHandler"},
      {"/api/rule", "GET", "getRuleHandler"},
      {"/api/rule", "POST", "saveRuleHandler"},
      {"/api/delete-rule", "POST", "deleteRuleHandler"},
      {"/api/rules-project", "GET", "getRulesProjectHandler"},
      {"/api/permissions", "GET", "getPermissionsHandler"},
      {"/api/permission", "POST", "savePermissionHandler"},
      {"/api/delete-permission", "POST", "deletePermissionHandler"},
      {"/api/sub", "GET", "projectPageEventsHandler"},
      {"/api/open-folder", "POST", "openFolderHandler"},
      {"/api/diff", "GET", "fileDiffHandler"},
  };
  for (const auto& e : kRoutes) router.Add({e.name, MatchKind::Exact, e.path, {}, e.method, {}});
}

}  // namespace quorvane::web
