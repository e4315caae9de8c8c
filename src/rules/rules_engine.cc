#include "rules/rules_engine.h"

#include <algorithm>

#include "model/errors.h"
#include "util/error.h"

namespace quorvane::rules {
namespace {

template <typename Map, typename IdT>
void eraseById(Map& map, IdT id) {
  std::erase_if(map, [id](const auto& entry) { return entry.second.Id == id; });
}

template <typename IdT>
void advancePast(IdT& generator, IdT used) {
  // A caller may store a record under an id of its own (an edit of an item the generator has
  // not seen, say after a failed load); never hand that id out again.
  if (used.value >= generator.value && used.value != UINT32_MAX) generator = IdT(used.value + 1);
}

}  // namespace

model::RuleId RulesEngine::nextRuleId() {
  std::lock_guard lock(muRuleId);
  const model::RuleId id = idGen;
  idGen = model::RuleId(idGen.value + 1);
  return id;
}

model::PermissionId RulesEngine::nextPermissionId() {
  std::lock_guard lock(muPermissionId);
  const model::PermissionId id = permIdGen;
  permIdGen = model::PermissionId(permIdGen.value + 1);
  return id;
}

util::Result<Rule> RulesEngine::SetRule(const Rule& rule) {
  const std::string key = RuleKey(rule.Name);
  if (key.empty()) return util::Error::New("required name for rule");

  Rule copy = rule;
  if (copy.Created.IsZero()) copy.Created = util::Time::Now();
  if (copy.Id.IsNone()) copy.Id = nextRuleId();

  std::unique_lock lock(muRules);
  if (auto it = rules.find(key); it != rules.end() && it->second.Id != copy.Id) {
    return model::kErrNameDuplicated;
  }
  // A rename moves the rule to its new key; it stays the rule it was, created when it was.
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (it->second.Id == copy.Id) {
      copy.Created = it->second.Created;
      rules.erase(it);
      break;
    }
  }
  rules[key] = copy;
  {
    std::lock_guard idLock(muRuleId);
    advancePast(idGen, copy.Id);
  }
  return copy;
}

void RulesEngine::DeleteRule(model::RuleId id) {
  if (id.IsNone()) return;
  std::unique_lock lock(muRules);
  eraseById(rules, id);
}

std::vector<Rule> RulesEngine::GetRules() const {
  std::shared_lock lock(muRules);
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (const auto& [key, rule] : rules) out.push_back(rule);
  return out;
}

std::size_t RulesEngine::GetRulesCount() const {
  std::shared_lock lock(muRules);
  return rules.size();
}

std::optional<Rule> RulesEngine::GetRule(model::RuleId id) const {
  if (id.IsNone()) return std::nullopt;
  std::shared_lock lock(muRules);
  for (const auto& [key, rule] : rules) {
    if (rule.Id == id) return rule;
  }
  return std::nullopt;
}

bool RulesEngine::HasRule(model::RuleId id) const { return GetRule(id).has_value(); }

void RulesEngine::SaveRules(config::MutableObject object) const {
  std::vector<Rule> all = GetRules();
  // Oldest first, so the saved file reads in the order the user made the rules.
  std::sort(all.begin(), all.end(), [](const Rule& a, const Rule& b) {
    if (!a.Created.Equal(b.Created)) return a.Created.Before(b.Created);
    return a.Id < b.Id;
  });
  config::MutableArray array = object.AddArray("rules");
  for (const Rule& rule : all) rule.ToObject(array.AddObject());
}

void RulesEngine::LoadRules(const config::Object& object) {
  if (!object) return;
  std::unordered_map<std::string, Rule> loaded;
  std::uint32_t maxId = 0;
  for (const config::Object& o : object.GetArray("rules").Objects()) {
    Rule rule;
    rule.FromObject(o);
    maxId = std::max(maxId, rule.Id.value);
    std::string key = RuleKey(rule.Name);
    if (rule.Id.IsNone() || key.empty()) continue;
    loaded[std::move(key)] = std::move(rule);
  }
  std::unique_lock lock(muRules);
  rules = std::move(loaded);
  std::lock_guard idLock(muRuleId);
  idGen = model::RuleId(maxId == UINT32_MAX ? maxId : maxId + 1);
}

util::Result<Permission> RulesEngine::SetPermission(const Permission& permission) {
  const std::string key = PermissionKey(permission.Extension);
  if (key.empty()) return util::Error::New("required extension for permission");

  Permission copy = permission;
  if (copy.Id.IsNone()) copy.Id = nextPermissionId();

  std::unique_lock lock(muPermissions);
  if (auto it = permissions.find(key); it != permissions.end() && it->second.Id != copy.Id) {
    return model::kErrNameDuplicated;
  }
  if (!permission.Id.IsNone()) eraseById(permissions, permission.Id);
  permissions[key] = copy;
  {
    std::lock_guard idLock(muPermissionId);
    advancePast(permIdGen, copy.Id);
  }
  return copy;
}

void RulesEngine::DeletePermission(model::PermissionId id) {
  if (id.IsNone()) return;
  std::unique_lock lock(muPermissions);
  eraseById(permissions, id);
}

std::vector<Permission> RulesEngine::GetPermissions() const {
  std::shared_lock lock(muPermissions);
  std::vector<Permission> out;
  out.reserve(permissions.size());
  for (const auto& [key, permission] : permissions) out.push_back(permission);
  return out;
}

std::size_t RulesEngine::GetPermissionsCount() const {
  std::shared_lock lock(muPermissions);
  return permissions.size();
}

bool RulesEngine::HasPermission(model::PermissionId id) const {
  if (id.IsNone()) return false;
  std::shared_lock lock(muPermissions);
  return std::any_of(permissions.begin(), permissions.end(),
                     [id](const auto& entry) { return entry.second.Id == id; });
}

void RulesEngine::SavePermissions(config::MutableObject object) const {
  std::vector<Permission> all = GetPermissions();
  std::sort(all.begin(), all.end(),
            [](const Permission& a, const Permission& b) { return a.Extension < b.Extension; });
  config::MutableArray array = object.AddArray("permissions");
  for (const Permission& permission : all) permission.ToObject(array.AddObject());
}

void RulesEngine::LoadPermissions(const config::Object& object) {
  if (!object) return;
  std::unordered_map<std::string, Permission> loaded;
  std::uint32_t maxId = 0;
  for (const config::Object& o : object.GetArray("permissions").Objects()) {
    Permission permission;
    permission.FromObject(o);
    maxId = std::max(maxId, permission.Id.value);
    std::string key = PermissionKey(permission.Extension);
    if (permission.Id.IsNone() || key.empty()) continue;
    loaded[std::move(key)] = std::move(permission);
  }
  std::unique_lock lock(muPermissions);
  permissions = std::move(loaded);
  std::lock_guard idLock(muPermissionId);
  permIdGen = model::PermissionId(maxId == UINT32_MAX ? maxId : maxId + 1);
}

void RulesEngine::importPermissions(const config::Object& object) {
  std::unique_lock lock(muPermissions);
  std::lock_guard idLock(muPermissionId);
  for (const config::Object& o : object.GetArray("permissions").Objects()) {
    Permission permission;
    permission.FromObject(o);
    std::string key = PermissionKey(permission.Extension);
    if (permission.Id.IsNone() || key.empty()) continue;
    permission.Id = permIdGen;
    permIdGen = model::PermissionId(permIdGen.value + 1);
    permissions[std::move(key)] = std::move(permission);
  }
}

util::Result<std::map<model::RuleId, model::RuleId>> RulesEngine::ImportFromObject(
    const config::Object& object) {
  std::map<model::RuleId, model::RuleId> idMap;
  if (!object) return idMap;
  importPermissions(object);

  std::unique_lock lock(muRules);
  std::lock_guard idLock(muRuleId);
  for (const config::Object& o : object.GetArray("rules").Objects()) {
    Rule rule;
    rule.FromObject(o);
    std::string key = RuleKey(rule.Name);
    if (rule.Id.IsNone() || key.empty()) continue;

    const model::RuleId fileId = rule.Id;
    // Taken even when a stored rule ends up reused, so ids never depend on the merge.
    rule.Id = idGen;
    idGen = model::RuleId(idGen.value + 1);
    if (rule.Created.IsZero()) rule.Created = util::Time::Now();

    const std::string fileName = rule.Name;
    for (int n = 2;; ++n) {
      auto it = rules.find(key);
      if (it == rules.end()) break;
      if (it->second.SameAs(rule)) {
        rule = it->second;
        break;
      }
      rule.Name = util::Sprintf("%s (%d)", fileName, n);
      key = RuleKey(rule.Name);
    }
    rules[key] = rule;
    idMap[fileId] = rule.Id;
  }
  return idMap;
}

}  // namespace quorvane::rules
