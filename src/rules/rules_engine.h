#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/object.h"
#include "model/ids.h"
#include "rules/permission.h"
#include "rules/rule.h"
#include "util/result.h"

namespace quorvane::rules {

// Owns every rule and every permission. Thread-safe: readers get copies, writers take the
// write side of the lock of what they change. Lock order: muRules before muRuleId,
// muPermissions before muPermissionId; the rule and permission locks are never nested.
class RulesEngine {
 public:
  RulesEngine() = default;
  RulesEngine(const RulesEngine&) = delete;
  RulesEngine& operator=(const RulesEngine&) = delete;

  // Stores a copy (a new id when Id is 0, Created set to now when zero; a stored rule with the
  // same Id is replaced and keeps its Created) and returns it. Errors: "required name for rule"
  // for a blank name, model::kErrNameDuplicated when another rule has the same key.
  util::Result<Rule> SetRule(const Rule& rule);
  // 0 or an unknown id does nothing. Projects may still list the id.
  void DeleteRule(model::RuleId id);
  // Copies, in no particular order.
  std::vector<Rule> GetRules() const;
  std::size_t GetRulesCount() const;
  std::optional<Rule> GetRule(model::RuleId id) const;
  bool HasRule(model::RuleId id) const;
  // Adds the array "rules" to `object`.
  void SaveRules(config::MutableObject object) const;
  // Replaces all rules with the "rules" array of `object` (rules without id or name are
  // skipped); a none object changes nothing.
  void LoadRules(const config::Object& object);

  // Stores a copy (a new id when Id is 0; a stored permission with the same Id is replaced)
  // and returns it. Errors: "required extension for permission" for a blank extension,
  // model::kErrNameDuplicated when another permission has the same key.
  util::Result<Permission> SetPermission(const Permission& permission);
  void DeletePermission(model::PermissionId id);
  std::vector<Permission> GetPermissions() const;
  std::size_t GetPermissionsCount() const;
  bool HasPermission(model::PermissionId id) const;
  // Adds the array "permissions" to `object`.
  void SavePermissions(config::MutableObject object) const;
  void LoadPermissions(const config::Object& object);

  // Merges an export: first its permissions (each gets a new id and replaces a stored one with
  // the same key), then its rules (each gets a new id; a stored rule that is SameAs it is
  // reused instead, and a name taken by a different rule becomes "name (2)", "name (3)", ...).
  // Returns the map from each imported rule's id in `object` to the id now used for it.
  util::Result<std::map<model::RuleId, model::RuleId>> ImportFromObject(
      const config::Object& object);

 private:
  model::RuleId nextRuleId();
  model::PermissionId nextPermissionId();
  void importPermissions(const config::Object& object);

  mutable std::shared_mutex muRules;
  std::unordered_map<std::string, Rule> rules;  // by RuleKey(Name)

  std::mutex muRuleId;
  model::RuleId idGen{1};  // next rule id

  mutable std::shared_mutex muPermissions;
  std::unordered_map<std::string, Permission> permissions;  // by PermissionKey(Extension)

  std::mutex muPermissionId;
  model::PermissionId permIdGen{1};  // next permission id
};

}  // namespace quorvane::rules
