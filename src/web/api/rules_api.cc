// Rules and permissions. These routes exchange the keys of the data file (see rules_json.h).
#include <algorithm>

#include "model/errors.h"
#include "util/strings.h"
#include "web/api/api.h"
#include "web/api/json_util.h"
#include "web/api/project_json.h"
#include "web/api/rules_json.h"
#include "web/json_response.h"

namespace quorvane::web::api {

namespace {

// Owner bits of a Unix mode, written in octal. The text "rw-r--r--" stands for 0644, which has
// both bits; 0444 has the read bit but lacks 0200, so it fails the write test when saved.
constexpr std::uint32_t kOwnerRead = 0400;
constexpr std::uint32_t kOwnerWrite = 0200;

// Sorts its own vector, so the engine's order is untouched. Every rule list in this file comes
// through here, which keeps the order the same from one route to the next.
std::vector<rules::Rule> sortedRules(const rules::RulesEngine& engine) {
  std::vector<rules::Rule> rules = engine.GetRules();
  SortRulesByCreation(rules);
  return rules;
}

std::vector<RuleJson> ruleList(const rules::RulesEngine& engine) {
  std::vector<RuleJson> out;
  for (const rules::Rule& r : sortedRules(engine)) out.push_back(ToRuleJson(r));
  return out;
}

// Sorted by the bytes of the extension, so upper case comes before lower case: "TXT" before "txt".
std::vector<PermissionJson> permissionList(const rules::RulesEngine& engine) {
  std::vector<rules::Permission> permissions = engine.GetPermissions();
  std::sort(permissions.begin(), permissions.end(),
            [](const rules::Permission& a, const rules::Permission& b) {
              return a.Extension < b.Extension;
            });
  std::vector<PermissionJson> out;
  for (const rules::Permission& p : permissions) out.push_back(ToPermissionJson(p));
  return out;
}

// Fits DecodeRuleJson, which takes an object, to the form readBody calls with any JSON value. The
// kind is tested first because get_object needs an object; an array or a text as body fails here,
// while odd members inside an object do not.
util::Result<RuleJson> decodeRule(const boost::json::value& v) {
  if (!v.is_object()) return util::Error::New("request body is not a JSON object");
  return DecodeRuleJson(v.get_object());
}

util::Result<PermissionJson> decodePermission(const boost::json::value& v) {
  if (!v.is_object()) return util::Error::New("request body is not a JSON object");
  return DecodePermissionJson(v.get_object());
}

// Whether a run state holds the items of a simulation: one that ended well, whether a
// synchronisation followed or not. A failed simulation holds none.
bool hasSimulation(const projects::ProjectSyncInfo& info) {
  using model::ProjectSyncStatus;
  // A synchronisation that is running or done still carries the list of the simulation before it,
  // so these states count too.
  const bool ended = info.Status == ProjectSyncStatus::kSimulated ||
                     info.Status == ProjectSyncStatus::kSynchronizing ||
                     info.Status == ProjectSyncStatus::kDone;
  // The pointer is tested before it is followed. A failed run with an empty list counts as a
  // failed simulation; a failed run with 12 items still counts, as does a run that ended well and
  // found nothing.
  return ended && info.SimulateResults && !(info.Failed && info.SimulateResults->empty());
}

// A limit or check the rules page shows, logged with its own text.
void answerRefusal(Response& res, log::Logger& logger, std::string_view message) {
  logger.Warnf("%s", message);
  responseJsonText(res, RefusalAnswer(message));
}

// An error of the rules engine (logged by the caller with its context).
void answerEngineError(Response& res, const util::Error& err) {
  // Naming the field lets the page mark the name input when the name is taken; for other errors
  // the member is left out.
  responseJsonText(res,
                   RefusalAnswer(err.Message(), err.Is(model::kErrNameDuplicated) ? "name" : ""));
}

}  // namespace

// Reads nothing from the request, which is why deleteRuleHandler can call it after its body has
// been consumed.
void Api::getRulesHandler(Request& req, Response& res) {
  responseJsonText(res, RulesAnswer(ruleList(server.RulesEngine())));
}

// An identifier that matches no rule is not an error: the optional stays empty and the answer is
// {}.
void Api::getRuleHandler(Request& req, Response& res) {
  std::optional<RuleJson> answer;
  if (auto rule = server.RulesEngine().GetRule(model::RuleIdFromHash(req.Query("id")))) {
    answer = ToRuleJson(*rule);
  }
  responseJsonText(res, RuleAnswer(answer));
}

void Api::saveRuleHandler(Request& req, Response& res) {
  auto body = readBody(req, res, decodeRule);
  if (!body.ok()) return;
  rules::Rule rule = FromRuleJson(*body);
  // Only an empty name stops here, with a bare 400. Limits and engine errors below answer with a
  // text the page can show.
  if (rule.Name.empty()) {
    res.Empty(http::status::bad_request);
    return;
  }
  rules::RulesEngine& engine = server.RulesEngine();
  // The limit holds for new rules only. With the count already at kMaxRules, a change to a rule
  // the engine holds goes through, and one with an unknown identifier is refused.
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
    answerEngineError(res, stored.error());
    return;
  }
  // Answers with the rule the engine returned rather than the one sent, since the engine may fill
  // in values such as the creation time. The list is read after storing, so it shows the change.
  responseJsonText(res, SavedRuleAnswer(ToRuleJson(*stored), ruleList(engine)));
}

void Api::deleteRuleHandler(Request& req, Response& res) {
  auto body = readBody(req, res, DecodeIdRequestJson);
  if (!body.ok()) return;
  // No outcome is looked at: the answer is the list as it stands after the call.
  server.RulesEngine().DeleteRule(model::RuleIdFromHash(body->id));
  getRulesHandler(req, res);
}

// Gives just the identifier and name of each rule, using the records of the project routes; the
// projects member stays unset.
void Api::getRulesProjectHandler(Request& req, Response& res) {
  ListProjectsResponseJson answer;
  answer.rules = ToProjectRuleJsonList(sortedRules(server.RulesEngine()));
  responseJson(res, logger(), answer);
}

// Counts, for each project with a simulation in hand, how many of its items the posted rule would
// skip. Nothing is stored and no files are scanned: the test runs over the lists already held.
void Api::getRuleSkipsHandler(Request& req, Response& res) {
  auto body = readBody(req, res, decodeRule);
  if (!body.ok()) return;
  // The rule as the editor holds it, saved or not: its name and identifier play no part.
  const rules::Rule rule = FromRuleJson(*body);
  // As for saving: the cost of a count grows with the conditions as well as with the lists.
  if (rule.Conditions.size() > kMaxRuleConditions) {
    answerRefusal(res, logger(), "Maximum rule conditions count reached");
    return;
  }
  projects::ProjectManager& manager = server.ProjectManager();
  std::vector<RuleSkipsJson> answer;
  // One item is filled again by every Get, across all projects, so nothing may keep a reference to
  // it past its turn in the loop.
  engine::SimulateFileItem item;
  for (const model::Project& project : manager.GetProjects()) {
    const auto info = manager.GetProjectSyncInfo(project.Id);
    if (!info || !hasSimulation(*info)) continue;
    // The list is reached through info, which must stay alive until the inner loop ends.
    const engine::SimulateResults& list = *info->SimulateResults;
    // A new test for each project, so nothing from one project's items can carry over to the next.
    rules::SkipTest test(rule);
    // The count starts at 0 and the last value is the total. For a list of 5 items of which 2
    // match, the record ends with skipped 2 and items 5.
    RuleSkipsJson counted{project.Id.HashId(), project.Name, 0, list.size()};
    for (std::size_t i = 0; i < list.size(); ++i) {
      list.Get(i, item);
      // An item only the target has is tested as the target has it, as the simulation does.
      const bool targetOnly = item.DestinationExists && item.OriginModTime.IsZero();
      // Size and time must come from the same side. For a 700 byte file found only on the target,
      // the origin time is zero, so 700 and the target's time are tested; an item with an origin
      // time uses the origin's values.
      if (test.Skips(item.Path, item.IsDir, targetOnly ? item.DestinationSize : item.OriginSize,
                     targetOnly ? item.DestinationModTime : item.OriginModTime)) {
        ++counted.skipped;
      }
    }
    answer.push_back(std::move(counted));
  }
  responseJsonText(res, RuleSkipsAnswer(answer));
}

void Api::getPermissionsHandler(Request& req, Response& res) {
  responseJsonText(res, PermissionsAnswer(permissionList(server.RulesEngine())));
}

void Api::savePermissionHandler(Request& req, Response& res) {
  auto body = readBody(req, res, decodePermission);
  if (!body.ok()) return;
  rules::Permission permission = FromPermissionJson(*body);
  // The mask keeps the nine read, write and execute bits. The mode starts at zero in
  // FromPermissionJson, so a text that sets none of them ends here.
  if (permission.Extension.empty() || (permission.FilePermissions & 0777) == 0) {
    res.Empty(http::status::bad_request);
    return;
  }
  rules::RulesEngine& engine = server.RulesEngine();
  // As for rules, the limit stops new permissions only; a known one can still be changed when the
  // table is full.
  if (!engine.HasPermission(permission.Id) && engine.GetPermissionsCount() >= kMaxPermissions) {
    answerRefusal(res, logger(), "Maximum permissions count reached");
    return;
  }
  // Works on a view into the stored text, dropping outer blanks first so that the leading dots
  // come to the front: " ..tar.gz" becomes "tar.gz", with the inner dot kept.
  std::string_view ext = util::TrimView(permission.Extension);
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  // The new string is built in full before the assignment, which matters because ext points into
  // the very string being replaced.
  permission.Extension = std::string(ext);
  // Read is tested before write, so a mode that lacks both, such as 0077, is reported as lacking
  // read.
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
    answerEngineError(res, stored.error());
    return;
  }
  // Both parts are taken from the engine after storing, so the page gets the extension in its
  // shortened form.
  responseJsonText(res, SavedPermissionAnswer(ToPermissionJson(*stored), permissionList(engine)));
}

void Api::deletePermissionHandler(Request& req, Response& res) {
  auto body = readBody(req, res, DecodeIdRequestJson);
  if (!body.ok()) return;
  server.RulesEngine().DeletePermission(model::PermissionIdFromHash(body->id));
  getPermissionsHandler(req, res);
}

}  // namespace quorvane::web::api
