/*
 * Ties route names to the handler methods and waits out the object's background work. Register
 * walks a fixed table and gives the router one closure per entry; a request then goes from the
 * router through the closure to the method. The closures hold a bare this, so the object must live
 * as long as the router can call one. Stop belongs after the last request, because work posted
 * once the worker is joined would not run.
 */
#include "web/api/api.h"

#include <string_view>
#include <utility>

namespace quorvane::web::api {

Api::Api(app::Server& server) : server(server) {}

// Joins while the members are still alive; left to its own destructor, the pool would drop updates
// still waiting in its queue.
Api::~Api() { Stop(); }

void Api::Stop() {
  // A second call does nothing, such as the destructor's after an explicit Stop. The flag is a
  // plain bool, so two threads must not call this at once.
  if (stopped) return;
  stopped = true;
  background.join();
}

util::Error Api::Register(Router& router) {
  using Method = void (Api::*)(Request&, Response&);
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"getProjectsHandler", &Api::getProjectsHandler},
      {"getProjectHandler", &Api::getProjectHandler},
      {"saveProjectHandler", &Api::saveProjectHandler},
      {"setSelectedProjectHandler", &Api::setSelectedProjectHandler},
      {"deleteProjectHandler", &Api::deleteProjectHandler},
      {"duplicateProjectHandler", &Api::duplicateProjectHandler},
      {"simulateHandler", &Api::simulateHandler},
      {"syncStatusHandler", &Api::syncStatusHandler},
      {"cancelSyncHandler", &Api::cancelSyncHandler},
      {"getSimulateResultsHandler", &Api::getSimulateResultsHandler},
      {"startSynchronizeHandler", &Api::startSynchronizeHandler},
      {"getSyncResultsHandler", &Api::getSyncResultsHandler},
      {"projectPageEventsHandler", &Api::projectPageEventsHandler},
      {"getRulesHandler", &Api::getRulesHandler},
      {"getRuleHandler", &Api::getRuleHandler},
      {"saveRuleHandler", &Api::saveRuleHandler},
      {"deleteRuleHandler", &Api::deleteRuleHandler},
      {"getRulesProjectHandler", &Api::getRulesProjectHandler},
      {"getRuleSkipsHandler", &Api::getRuleSkipsHandler},
      {"getPermissionsHandler", &Api::getPermissionsHandler},
      {"savePermissionHandler", &Api::savePermissionHandler},
      {"deletePermissionHandler", &Api::deletePermissionHandler},
      {"getServerIdHandler", &Api::getServerIdHandler},
      {"listFilesHandler", &Api::listFilesHandler},
      {"createFolderHandler", &Api::createFolderHandler},
      {"testConnectionHandler", &Api::testConnectionHandler},
      {"diagnosticsConnectionHandler", &Api::diagnosticsConnectionHandler},
      {"acceptHostKeyHandler", &Api::acceptHostKeyHandler},
      {"openFolderHandler", &Api::openFolderHandler},
      {"checkFolderHandler", &Api::checkFolderHandler},
      {"makeFolderHandler", &Api::makeFolderHandler},
      {"fileDiffHandler", &Api::fileDiffHandler},
      {"exportDataHandler", &Api::exportDataHandler},
      {"importDataHandler", &Api::importDataHandler},
  };
  for (const auto& [name, method] : kHandlers) {
    Handler h = [this, method = method](Request& req, Response& res) { (this->*method)(req, res); };
    // Returns at the first unknown name; entries before it stay installed.
    if (!router.SetByName(name, std::move(h))) {
      return util::Error::Format("route %s is not declared", name);
    }
  }
  return {};
}

}  // namespace quorvane::web::api
