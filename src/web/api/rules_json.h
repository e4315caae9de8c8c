#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/permission.h"
#include "rules/rule.h"

// The records of the rules and permissions routes. Unlike the other routes these exchange the
// keys of the data file, and their answers come out as the data file writes its objects: keys
// in ascending byte order, texts escaped so they can sit inside a page.
namespace quorvane::web::api {

// One condition: `vs` is sent for the "name" and "folder" fields, `vi` for "size", `u` when
// not empty.
struct ConditionJson {
  std::string f;
  std::string op;
  std::string vs;
  std::int64_t vi = 0;
  std::string u;
};

struct RuleJson {
  std::string id;  // empty or invalid in a request: a new rule
  std::string n;
  std::string t;
  std::string cr;  // creation time (RFC 3339); empty for none
  std::vector<ConditionJson> c;
};

struct PermissionJson {
  std::string id;  // empty or invalid in a request: a new permission
  std::string ext;
  std::string perm;  // "rw-r--r--"
};

// How many items of one project's last simulation a rule would skip.
struct RuleSkipsJson {
  std::string id;    // the project
  std::string name;  // the project's name
  std::uint64_t skipped = 0;
  std::uint64_t items = 0;  // every item of that simulation
};

// Requests never fail on a member: a missing or mistyped one reads as empty or zero, a
// condition without a field is dropped. Names and values are taken exactly as sent.
RuleJson DecodeRuleJson(const boost::json::object& o);
PermissionJson DecodePermissionJson(const boost::json::object& o);

RuleJson ToRuleJson(const rules::Rule& rule);
rules::Rule FromRuleJson(const RuleJson& rule);
PermissionJson ToPermissionJson(const rules::Permission& permission);
rules::Permission FromPermissionJson(const PermissionJson& permission);

// Answers, as JSON text.
// {"rules": [...]}
std::string RulesAnswer(const std::vector<RuleJson>& rules);
// {"rule": ...}, or {} without one.
std::string RuleAnswer(const std::optional<RuleJson>& rule);
// {"ok": true, "rule": ..., "rules": [...]}
std::string SavedRuleAnswer(const RuleJson& rule, const std::vector<RuleJson>& rules);
// {"permissions": [...]}
std::string PermissionsAnswer(const std::vector<PermissionJson>& permissions);
// {"ok": true, "permission": ..., "permissions": [...]}
std::string SavedPermissionAnswer(const PermissionJson& permission,
                                  const std::vector<PermissionJson>& permissions);
// {"ok": true, "projects": [{"id", "items", "name", "skipped"}...]}: the projects with a
// simulation in hand, in project order; an empty list when none has one.
std::string RuleSkipsAnswer(const std::vector<RuleSkipsJson>& projects);
// {"error": ..., "field": ... (when not empty), "ok": false}
std::string RefusalAnswer(std::string_view error, std::string_view field = {});

}  // namespace quorvane::web::api
