// Projects: list, read, create and change, delete, duplicate and mirror, select.
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "model/errors.h"
#include "projects/folder_overlap.h"
#include "web/api/api.h"
#include "web/api/json_util.h"
#include "web/api/project_json.h"
#include "web/api/rules_json.h"
#include "web/json_response.h"

namespace quorvane::web::api {

namespace {

constexpr const char* kMaxProjectsReached = "Maximum project count reached";

// Sorts its own vectors, so the order does not depend on how the manager and the rules engine hand
// their entries out. The list, delete and duplicate routes all answer from here.
ListProjectsResponseJson listProjects(app::Server& server) {
  std::vector<model::Project> projects = server.ProjectManager().GetProjects();
  SortProjectsByCreation(projects);
  std::vector<rules::Rule> rules = server.RulesEngine().GetRules();
  SortRulesByCreation(rules);
  return ListProjectsResponseJson{ToProjectJsonList(projects), ToProjectRuleJsonList(rules)};
}

// Every refusal of a project change the user should see, answered in one place.
void answerSaveFailure(Response& res, log::Logger& logger, const util::Error& err) {
  UpdateProjectResponseJson answer;
  answer.ok = false;
  answer.msg = err.Message();
  // A duplicate name is tied to the name field, and a FieldError brings the field it concerns. For
  // other errors field keeps its default and only the message tells what happened.
  if (err.Is(model::kErrNameDuplicated)) {
    answer.field = "name";
  } else if (const auto* folder = err.As<projects::FieldError>()) {
    answer.field = folder->Field;
  }
  responseJson(res, logger, answer);
}

void answerProjectLimit(Response& res, log::Logger& logger) {
  logger.Warnf(kMaxProjectsReached);
  responseJsonText(res, RefusalAnswer(kMaxProjectsReached));
}

}  // namespace

void Api::getProjectsHandler(Request& req, Response& res) {
  responseJson(res, logger(), listProjects(server));
}

void Api::getProjectHandler(Request& req, Response& res) {
  auto project = server.ProjectManager().GetProject(model::ProjectIdFromHash(req.Query("id")));
  GetProjectResponseJson answer;
  if (project) {
    answer.ok = true;
    answer.project = ToProjectJson(*project);
  }
  responseJson(res, logger(), answer);
}

void Api::saveProjectHandler(Request& req, Response& res) {
  auto request = readBody(req, res, DecodeUpdateProjectJson);
  if (!request.ok()) {
    logger().Warnf("Invalid project request: %v", request.error());
    return;
  }
  model::Project project = FromUpdateProjectJson(*request);
  projects::ProjectManager& manager = server.ProjectManager();
  // An identifier that names no stored project (deleted meanwhile) makes a new project with an
  // identifier of its own, so two projects can never end up sharing one.
  if (!project.Id.IsNone() && !manager.ContainsProject(project.Id)) project.Id = {};
  // Only a new project is held to the limit; changes to a stored one pass even when the count is
  // reached. The test must follow the identifier reset above, since a save for a project deleted
  // meanwhile also adds one.
  if (project.Id.IsNone() && manager.GetProjectsCount() >= kMaxProjects) {
    answerProjectLimit(res, logger());
    return;
  }
  // project is moved from here, so the answer is built from the saved project that the manager
  // returns.
  auto saved = manager.SaveProject(std::move(project));
  if (!saved.ok()) {
    logger().Warnf("Could not update project: %v", saved.error());
    answerSaveFailure(res, logger(), saved.error());
    return;
  }
  UpdateProjectResponseJson answer;
  answer.ok = true;
  answer.project = ToProjectJson(*saved);
  responseJson(res, logger(), answer);
}

void Api::setSelectedProjectHandler(Request& req, Response& res) {
  auto body = readBody(req, res, DecodeIdRequestJson);
  if (!body.ok()) return;
  model::ProjectId id = model::ProjectIdFromHash(body->id);
  // The change and the config save run on background, and the 202 below goes out without waiting
  // for them. id is captured by value because body is gone once the handler returns; server is
  // captured by reference and must outlive the posted work.
  boost::asio::post(background, [&server = server, id] {
    // Selecting the current project again causes no config save.
    if (server.getLastSelectedProject() == id) return;
    server.setLastSelectedProject(id);
    server.saveConfigRequest();
  });
  res.Empty(http::status::accepted);
}

void Api::deleteProjectHandler(Request& req, Response& res) {
  auto body = readBody(req, res, DecodeIdRequestJson);
  if (!body.ok()) return;
  server.ProjectManager().DeleteProject(model::ProjectIdFromHash(body->id));
  // Read after the deletion, so the client gets the remaining projects in the same form as from
  // getProjectsHandler.
  responseJson(res, logger(), listProjects(server));
}

void Api::duplicateProjectHandler(Request& req, Response& res) {
  auto body = readBody(req, res, DecodeDuplicateProjectRequestJson);
  if (!body.ok()) return;
  projects::ProjectManager& manager = server.ProjectManager();
  DuplicateProjectResponseJson answer;
  if (manager.GetProjectsCount() >= kMaxProjects) {
    logger().Warnf(kMaxProjectsReached);
    responseJson(res, logger(), answer);
    return;
  }
  auto copy =
      manager.DuplicateProject(model::ProjectIdFromHash(body->id), body->reverse);
  if (copy) {
    answer.ok = true;
    answer.duplicate = ToProjectJson(*copy);
  }
  // Read after the duplication, so the list includes a new copy. It is also filled in when no copy
  // was made.
  answer.projects = listProjects(server).projects;
  responseJson(res, logger(), answer);
}

}  // namespace quorvane::web::api
