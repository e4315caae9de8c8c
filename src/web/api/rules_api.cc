// Rules and permissions. These routes exchange the rules engine's own object form, so requests
// and answers carry the keys of the data file.
#include <algorithm>

#include "config/object.h"
#include "model/errors.h"
#include "util/strings.h"
#include "web/api/api.h"
#include "web/api/project_json.h"
#include "web/json_response.h"

namespace quorvane::web::api {

namespace {

constexpr std::uint32_t kOwnerRead = 0400;
constexpr std::uint32_t kOwnerWrite = 0200;

std::vector<rules::Rule> sortedRules(const rules::RulesEngine& engine) {
  std::vector<rules::Rule> rules = engine.GetRules();
  SortRulesByCreation(rules);
  return rules;
}

std::vector<rules::Permission> sortedPermissions(const rules::RulesEngine& engine) {
  std::vector<rules::Permission> permissions = engine.GetPermissions();
  std::sort(permissions.begin(), permissions.end(),
            [](const rules::Permission& a, const rules::Permission& b) {
              return a.Extension < b.Extension;
            });
  return permissions;
}

void addRules(config::MutableObject answer, const rules::RulesEngine& engine) {
  config::MutableArray list = answer.AddArray("rules");
  for (const rules::Rule& rule : sortedRules(engine)) rule.ToObject(list.AddObject());
}

void addPermissions(config::MutableObject answer, const rules::RulesEngine& engine) {
  config::MutableArray list = answer.AddArray("permissions");
  for (const rules::Permission& p : sortedPermissions(engine)) p.ToObject(list.AddObject());
}

// Every refusal the rules page shows, answered in one place: a limit or check (logged here
// with its own text) or an error of the rules engine (logged by the caller with its context).
void answerRefusal(Response& res, log::Logger& logger, std::string_view message) {
  logger.Warnf("%s", message);
  config::MutableObject answer = config::NewObject();
  answer.SetStr("error", std::string(message));
  answer.SetBool("ok", false);
  responseJson(res, logger, answer);
}

void answerEngineError(Response& res, log::Logger& logger, const util::Error& err) {
  config::MutableObject answer = config::NewObject();
  answer.SetStr("error", err.Message());
  if (err.Is(model::kErrNameDuplicated)) answer.SetStr("field", "name");
  answer.SetBool("ok", false);
  responseJson(res, logger, answer);
}

}  // namespace

void Api::getRulesHandler(Request& req, Response& res) {
  config::MutableObject answer = config::NewObject();
  addRules(answer, server.RulesEngine());
  responseJson(res, logger(), answer);
}

void Api::getRuleHandler(Request& req, Response& res) {
  config::MutableObject answer = config::NewObject();
  if (auto rule = server.RulesEngine().GetRule(model::RuleIdFromHash(req.Query("id")))) {
    rule->ToObject(answer.AddObject("rule"));
  }
  responseJson(res, logger(), answer);
}

void Api::saveRuleHandler(Request& req, Response& res) {
  auto body = readObjectBody(req, res);
  if (!body) return;
  rules::Rule rule;
  rule.FromObject(*body);
  if (rule.Name.empty()) {
    res.Empty(http::status::bad_request);
    return;
  }
  rules::RulesEngine& engine = server.RulesEngine();
  if (!engine.HasRule(rule.Id) && engine.GetRulesCount() >= kMaxRules) {
    answerRefusal(res, logger(), "Maximum rules count reached");
    return;
  }
  if (rule.Conditions.size() > kMaxRuleConditions) {
    answerRefusal(res, logger(), "Maximum rule conditions count reached");
    return;
  }
  auto stored = engine.SetRule(rule);
  if (!stored.ok()) {
    logger().Warnf("Could not update rule: %v", stored.error());
    answerEngineError(res, logger(), stored.error());
    return;
  }
  server.saveConfig();
  config::MutableObject answer = config::NewObject();
  answer.SetBool("ok", true);
  stored->ToObject(answer.AddObject("rule"));
  addRules(answer, engine);
  responseJson(res, logger(), answer);
}

void Api::deleteRuleHandler(Request& req, Response& res) {
  auto body = readObjectBody(req, res);
  if (!body) return;
  server.RulesEngine().DeleteRule(model::RuleIdFromHash(body->Str("id")));
  server.saveConfig();
  getRulesHandler(req, res);
}

void Api::getRulesProjectHandler(Request& req, Response& res) {
  ListProjectsResponseJson answer;
  answer.rules = ToProjectRuleJsonList(sortedRules(server.RulesEngine()));
  responseJson(res, logger(), answer);
}

void Api::getPermissionsHandler(Request& req, Response& res) {
  config::MutableObject answer = config::NewObject();
  addPermissions(answer, server.RulesEngine());
  responseJson(res, logger(), answer);
}

void Api::savePermissionHandler(Request& req, Response& res) {
  auto body = readObjectBody(req, res);
  if (!body) return;
  rules::Permission permission;
  permission.FromObject(*body);
  if (permission.Extension.empty() || (permission.FilePermissions & 0777) == 0) {
    res.Empty(http::status::bad_request);
    return;
  }
  rules::RulesEngine& engine = server.RulesEngine();
  if (!engine.HasPermission(permission.Id) && engine.GetPermissionsCount() >= kMaxPermissions) {
    answerRefusal(res, logger(), "Maximum permissions count reached");
    return;
  }
  std::string_view ext = util::TrimView(permission.Extension);
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  permission.Extension = std::string(ext);
  if ((permission.FilePermissions & kOwnerRead) == 0) {
    answerRefusal(res, logger(), "Read permission for user required");
    return;
  }
  if ((permission.FilePermissions & kOwnerWrite) == 0) {
    answerRefusal(res, logger(), "Write permission for user required");
    return;
  }
  auto stored = engine.SetPermission(permission);
  if (!stored.ok()) {
    logger().Warnf("Could not update permission: %v", stored.error());
    answerEngineError(res, logger(), stored.error());
    return;
  }
  server.saveConfig();
  config::MutableObject answer = config::NewObject();
  answer.SetBool("ok", true);
  stored->ToObject(answer.AddObject("permission"));
  addPermissions(answer, engine);
  responseJson(res, logger(), answer);
}

void Api::deletePermissionHandler(Request& req, Response& res) {
  auto body = readObjectBody(req, res);
  if (!body) return;
  server.RulesEngine().DeletePermission(model::PermissionIdFromHash(body->Str("id")));
  server.saveConfig();
  getPermissionsHandler(req, res);
}

}  // namespace quorvane::web::api
