#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/object.h"
#include "model/ids.h"
#include "model/limits.h"
#include "rules/permission.h"
#include "rules/rule.h"
#include "util/result.h"

namespace quorvane::rules {

// Refusals of the limits; the texts are the ones the rules page shows.
inline const util::Error kErrMaxRules = util::Error::New("Maximum rules count reached");
inline const util::Error kErrMaxConditions =
    util::Error::New("Maximum rule conditions count reached");
inline const util::Error kErrMaxPermissions =
    util::Error::New("Maximum permissions count reached");
inline const util::Error kErrOwnerRead = util::Error::New("Read permission for user required");
inline const util::Error kErrOwnerWrite = util::Error::New("Write permission for user required");

// The checks every rule passes before it is stored, whatever way it comes in: a name, at most
// kMaxRuleConditions conditions, and texts within their lengths.
util::Error ValidateRule(const Rule& rule);
// A permission as the user means it: extension trimmed, leading dots removed.
Permission NormalizePermission(Permission permission);
// The checks of a normalised permission: an extension within its length, owner read and
// write bits.
util::Error ValidatePermission(const Permission& permission);

// Owns every rule and every permission. Thread-safe: readers get copies, writers take the
// write side of the lock of what they change. Lock order: muRules before muPermissions (only
// the import holds both), then muRuleId before muPermissionId; id locks are innermost.
// Limits and validation live here, so every way in (the API, the import) obeys them.
class RulesEngine {
 public:
  RulesEngine() = default;
  RulesEngine(const RulesEngine&) = delete;
  RulesEngine& operator=(const RulesEngine&) = delete;

  // Called after every change of the stored rules or permissions (never by the loads), with
  // no lock of the engine held, so the owner can save. Set once, before use.
  void SetOnChanged(std::function<void()> callback) { onChanged = std::move(callback); }

  // Stores a copy and returns it. A rule whose Id is 0, or names no stored rule, is new: it
  // gets a fresh id (ids are only ever handed out here, so a client cannot make the engine
  // reuse or skip one) and Created set to now when zero; a stored rule with the same Id is
  // replaced and keeps its Created. Errors: ValidateRule's, "required name for rule",
  // model::kErrNameDuplicated when another rule has the same key, kErrMaxRules for a new rule
  // beyond the limit, model::kErrNoIdentifier when the ids are used up.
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

  // Normalises (NormalizePermission), validates and stores a copy, and returns it; an Id that
  // is 0 or names no stored permission gets a fresh id. Errors: "required extension for
  // permission" for a blank extension, ValidatePermission's, model::kErrNameDuplicated when
  // another permission has the same key, kErrMaxPermissions, model::kErrNoIdentifier.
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
  // All or nothing: a record that fails validation, or a merge that would pass a limit, is
  // refused with an error naming the record and nothing changes. With `commit` false the
  // merge is only tried (the ids in the map are then the ones it would use).
  util::Result<std::map<model::RuleId, model::RuleId>> ImportFromObject(
      const config::Object& object, bool commit = true);

 private:
  void changed() const;

  std::function<void()> onChanged;

  mutable std::shared_mutex muRules;
  std::unordered_map<std::string, Rule> rules;  // by RuleKey(Name)

  std::mutex muRuleId;
  model::IdGenerator<model::RuleId> idGen;  // next rule id

  mutable std::shared_mutex muPermissions;
  std::unordered_map<std::string, Permission> permissions;  // by PermissionKey(Extension)

  std::mutex muPermissionId;
  model::IdGenerator<model::PermissionId> permIdGen;  // next permission id
};

}  // namespace quorvane::rules
