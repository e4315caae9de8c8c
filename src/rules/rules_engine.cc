/*
 * Keeps rules and permissions in two maps keyed by trimmed, lower-cased name or extension, and
 * guards each map and each id generator with its own mutex. An edit is validated first, then
 * checked for duplicates and stored under the lock, and the change callback runs once the locks
 * are released. Loading replaces a whole set without validation or callback, while importing
 * merges both sets into copies and puts them in place together or not at all. Where several locks
 * are held, the order is rules, permissions, rule ids, permission ids.
 */
#include "rules/rules_engine.h"

#include <algorithm>

#include "model/errors.h"
#include "util/error.h"
#include "util/strings.h"

namespace quorvane::rules {
namespace {

constexpr std::uint32_t kOwnerRead = 0400;
constexpr std::uint32_t kOwnerWrite = 0200;

// The maps are keyed by name, so finding an id means walking all entries. Returns whether
// something was removed, which the callers use to tell an edit from an addition and to decide on
// the change callback.
template <typename Map, typename IdT>
bool eraseById(Map& map, IdT id) {
  return std::erase_if(map, [id](const auto& entry) { return entry.second.Id == id; }) > 0;
}

// The result points into the map: use it only while the map's lock is held and before the entry is
// erased.
template <typename Map, typename IdT>
const typename Map::mapped_type* findById(const Map& map, IdT id) {
  for (const auto& [key, value] : map) {
    if (value.Id == id) return &value;
  }
  return nullptr;
}

// The import's refusals name the record, so the log line says which one to fix.
util::Error importRefusal(std::string_view kind, std::string_view name, const util::Error& cause) {
  // Long enough to recognise the record, short enough for one log line.
  constexpr std::size_t kShown = 80;
  std::string shown = util::Quote(name.substr(0, kShown));
  if (name.size() > kShown) shown += "...";
  return util::Error::Wrap(util::Sprintf("%s %s in the import file: %v", kind, shown, cause),
                           cause);
}

}  // namespace

// Bounds sizes only. An empty name passes, so the callers check the key themselves, and unknown
// types, fields or operators pass too and simply match nothing.
util::Error ValidateRule(const Rule& rule) {
  if (util::Error err = model::CheckLength("rule name", rule.Name, model::kMaxNameBytes)) return err;
  if (util::Error err = model::CheckLength("rule type", rule.Type, model::kMaxNameBytes)) return err;
  if (rule.Conditions.size() > model::kMaxRuleConditions) return kErrMaxConditions;
  for (const Condition& c : rule.Conditions) {
    for (const auto& [what, text] : {std::pair{"condition field", &c.Field},
                                     std::pair{"condition operator", &c.Operator},
                                     std::pair{"condition unit", &c.Unit}}) {
      if (util::Error err = model::CheckLength(what, *text, model::kMaxNameBytes)) return err;
    }
    if (util::Error err = model::CheckLength("condition value", c.ValueString,
                                             model::kMaxConditionValueBytes)) {
      return err;
    }
  }
  return {};
}

Permission NormalizePermission(Permission permission) {
  // Blanks go before dots, since a dot behind a blank would not be at the front: " .PHP" becomes
  // "PHP". Letter case is kept, because PermissionTable looks extensions up as stored.
  std::string_view ext = util::TrimSpace(permission.Extension);
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  permission.Extension = std::string(ext);
  return permission;
}

util::Error ValidatePermission(const Permission& permission) {
  if (util::Error err =
          model::CheckLength("extension", permission.Extension, model::kMaxNameBytes)) {
    return err;
  }
  // Read is checked before write, so 0 is refused for its missing read bit and 0444 for its
  // missing write bit.
  if ((permission.FilePermissions & kOwnerRead) == 0) return kErrOwnerRead;
  if ((permission.FilePermissions & kOwnerWrite) == 0) return kErrOwnerWrite;
  return {};
}

// Call this with no lock held: the callback may read the rules or permissions back, and taking the
// same mutex again on this thread would deadlock.
void RulesEngine::changed() const {
  if (onChanged) onChanged();
}

util::Result<Rule> RulesEngine::SetRule(const Rule& rule) {
  const std::string key = RuleKey(rule.Name);
  if (key.empty()) return util::Error::New("required name for rule");
  if (util::Error err = ValidateRule(rule)) return err;

  Rule copy = rule;
  {
    std::unique_lock lock(muRules);
    // A key held under another id is a duplicate; saving a rule again under its own name passes. A
    // new rule has no id yet, so it is refused for any name already taken.
    if (auto it = rules.find(key); it != rules.end() && it->second.Id != copy.Id) {
      return model::kErrNameDuplicated;
    }
    // An id that is not stored counts as a new rule, which then gets a fresh id in place of the
    // one given.
    const Rule* stored = copy.Id.IsNone() ? nullptr : findById(rules, copy.Id);
    if (stored != nullptr) {
      // A rename moves the rule to its new key; it stays the rule it was, created when it was.
      copy.Created = stored->Created;
      // Created has to be read before this, as the erase leaves "stored" dangling. Nothing after
      // it can fail, so a rename cannot lose the rule.
      eraseById(rules, copy.Id);
    } else {
      // Applies to additions only, so editing still works when the table is full.
      if (rules.size() >= model::kMaxRules) return kErrMaxRules;
      std::optional<model::RuleId> id;
      {
        std::lock_guard idLock(muRuleId);
        id = idGen.Next();
      }
      if (!id) return model::kErrNoIdentifier;
      copy.Id = *id;
      if (copy.Created.IsZero()) copy.Created = util::Time::Now();
    }
    rules[key] = copy;
  }
  changed();
  return copy;
}

void RulesEngine::DeleteRule(model::RuleId id) {
  if (id.IsNone()) return;
  bool erased;
  {
    std::unique_lock lock(muRules);
    erased = eraseById(rules, id);
  }
  if (erased) changed();
}

// Returns copies, so the caller can use them without the lock. Their order is that of a hash map
// and should not be relied on.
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
  if (const Rule* rule = findById(rules, id)) return *rule;
  return std::nullopt;
}

bool RulesEngine::HasRule(model::RuleId id) const { return GetRule(id).has_value(); }

void RulesEngine::SaveRules(config::MutableObject object) const {
  // Works on a snapshot, so sorting and writing do not hold the lock. Ids break ties between equal
  // times, which keeps the saved order the same from run to run.
  std::vector<Rule> all = GetRules();
  // Oldest first, so the saved file reads in the order the user made the rules.
  std::sort(all.begin(), all.end(), [](const Rule& a, const Rule& b) {
    if (!a.Created.Equal(b.Created)) return a.Created.Before(b.Created);
    return a.Id < b.Id;
  });
  config::MutableArray array = object.AddArray("rules");
  for (const Rule& rule : all) rule.ToObject(array.AddObject());
}

// A null object leaves the stored rules as they are; otherwise they are all replaced, even by an
// empty list.
void RulesEngine::LoadRules(const config::Object& object) {
  if (!object) return;
  std::unordered_map<std::string, Rule> loaded;
  std::uint32_t maxId = 0;
  for (const config::Object& o : object.GetArray("rules").Objects()) {
    Rule rule;
    rule.FromObject(o);
    // Counted before the record can be dropped: with ids 3 and 7, where 7 has a blank name,
    // numbering still resumes after 7.
    maxId = std::max(maxId, rule.Id.value);
    std::string key = RuleKey(rule.Name);
    if (rule.Id.IsNone() || key.empty()) continue;
    // When two records share a key, the later one stays.
    loaded[std::move(key)] = std::move(rule);
  }
  // Parsing is done by now, so readers wait only for the swap. The map and the generator change
  // under the same lock, so SetRule cannot draw an id from the old numbering for the new set.
  std::unique_lock lock(muRules);
  rules = std::move(loaded);
  std::lock_guard idLock(muRuleId);
  idGen.StartAfter(maxId);
}

util::Result<Permission> RulesEngine::SetPermission(const Permission& permission) {
  Permission copy = NormalizePermission(permission);
  const std::string key = PermissionKey(copy.Extension);
  if (key.empty()) return util::Error::New("required extension for permission");
  if (util::Error err = ValidatePermission(copy)) return err;

  {
    std::unique_lock lock(muPermissions);
    if (auto it = permissions.find(key); it != permissions.end() && it->second.Id != copy.Id) {
      return model::kErrNameDuplicated;
    }
    // The erase doubles as the test for an existing permission. Duplicates were ruled out above
    // and this branch has no failing step, so the erased entry is always stored again below.
    if (!copy.Id.IsNone() && eraseById(permissions, copy.Id)) {
      // Changing the extension moves the permission to its new key.
    } else {
      if (permissions.size() >= model::kMaxPermissions) return kErrMaxPermissions;
      std::optional<model::PermissionId> id;
      {
        std::lock_guard idLock(muPermissionId);
        id = permIdGen.Next();
      }
      if (!id) return model::kErrNoIdentifier;
      copy.Id = *id;
    }
    permissions[key] = copy;
  }
  changed();
  return copy;
}

void RulesEngine::DeletePermission(model::PermissionId id) {
  if (id.IsNone()) return;
  bool erased;
  {
    std::unique_lock lock(muPermissions);
    erased = eraseById(permissions, id);
  }
  if (erased) changed();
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
  return findById(permissions, id) != nullptr;
}

void RulesEngine::SavePermissions(config::MutableObject object) const {
  std::vector<Permission> all = GetPermissions();
  // Permissions carry no creation time, so the extension gives the saved order.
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
  permIdGen.StartAfter(maxId);
}

// Returns which id each accepted rule of the file has in this engine, so references to rules can
// be translated. With "commit" false the same checks run and the same map comes back, but nothing
// is stored; both runs agree as long as the stored data did not change between them.
util::Result<std::map<model::RuleId, model::RuleId>> RulesEngine::ImportFromObject(
    const config::Object& object, bool commit) {
  std::map<model::RuleId, model::RuleId> idMap;
  if (!object) return idMap;

  // The only place that holds both halves: rules before permissions, then the id locks. The
  // merge works on copies that replace the stored maps only when all of it is accepted.
  std::unique_lock rulesLock(muRules);
  std::unique_lock permissionsLock(muPermissions);
  std::unique_lock ruleIdLock(muRuleId);
  std::unique_lock permissionIdLock(muPermissionId);

  auto stagedPermissions = permissions;
  // A copy of the generator, so a refused import or a trial run uses up no ids.
  auto permissionIds = permIdGen;
  for (const config::Object& o : object.GetArray("permissions").Objects()) {
    Permission permission;
    permission.FromObject(o);
    if (permission.Id.IsNone()) continue;
    permission = NormalizePermission(std::move(permission));
    std::string key = PermissionKey(permission.Extension);
    if (key.empty()) continue;
    // One bad record refuses the whole import; records without an id or a key are merely passed
    // over.
    if (util::Error err = ValidatePermission(permission)) {
      return importRefusal("permission", permission.Extension, err);
    }
    std::optional<model::PermissionId> id = permissionIds.Next();
    if (!id) return model::kErrNoIdentifier;
    permission.Id = *id;
    // A permission from the file replaces a stored one with the same extension and brings a new
    // id, unlike rules, which are renamed on a clash.
    stagedPermissions[std::move(key)] = std::move(permission);
  }
  // Refuses only an import that makes the set larger. Loading applies no limit, so a set may
  // already be over it, and replacing entries in such a set is still accepted.
  if (stagedPermissions.size() > model::kMaxPermissions &&
      stagedPermissions.size() > permissions.size()) {
    return util::Error::Wrap(util::Sprintf("too many permissions in the import file: %v",
                                           kErrMaxPermissions),
                             kErrMaxPermissions);
  }

  auto stagedRules = rules;
  auto ruleIds = idGen;
  for (const config::Object& o : object.GetArray("rules").Objects()) {
    Rule rule;
    rule.FromObject(o);
    std::string key = RuleKey(rule.Name);
    if (rule.Id.IsNone() || key.empty()) continue;
    if (util::Error err = ValidateRule(rule)) return importRefusal("rule", rule.Name, err);

    const model::RuleId fileId = rule.Id;
    // Taken even when a stored rule ends up reused, so ids never depend on the merge.
    std::optional<model::RuleId> id = ruleIds.Next();
    if (!id) return model::kErrNoIdentifier;
    rule.Id = *id;
    if (rule.Created.IsZero()) rule.Created = util::Time::Now();

    const std::string fileName = rule.Name;
    // Ends on a free name or on an equal rule. If "Images" is stored with other conditions, the
    // file's rule is tried as "Images (2)". Importing the same file again finds that "Images (2)"
    // equal, names included, and reuses it instead of adding "Images (3)".
    for (int n = 2;; ++n) {
      auto it = stagedRules.find(key);
      if (it == stagedRules.end()) break;
      if (it->second.SameAs(rule)) {
        rule = it->second;
        break;
      }
      // Built from the file's name each time, so suffixes do not pile up as "Images (2) (3)".
      rule.Name = util::Sprintf("%s (%d)", fileName, n);
      key = RuleKey(rule.Name);
    }
    // Checked again because the added suffix can push a name over the length limit.
    if (util::Error err = ValidateRule(rule)) return importRefusal("rule", rule.Name, err);
    stagedRules[key] = rule;
    // For a reused rule this is the stored id, not the one just drawn, so several file ids can
    // lead to one rule.
    idMap[fileId] = rule.Id;
  }
  if (stagedRules.size() > model::kMaxRules && stagedRules.size() > rules.size()) {
    return util::Error::Wrap(util::Sprintf("too many rules in the import file: %v", kErrMaxRules),
                             kErrMaxRules);
  }

  if (!commit) return idMap;
  // Must be worked out before the moves below. Sizes alone would miss a permission replaced in
  // place; the drawn id reveals it. Reused rules draw ids too, so they also count as a change,
  // since the generator's position has moved.
  const bool anyChange = stagedRules.size() != rules.size() ||
                         permissionIds.Peek() != permIdGen.Peek() || ruleIds.Peek() != idGen.Peek();
  permissions = std::move(stagedPermissions);
  permIdGen = permissionIds;
  rules = std::move(stagedRules);
  idGen = ruleIds;
  // Released by hand because the callback comes before the end of the scope, where the locks would
  // otherwise still be held.
  permissionIdLock.unlock();
  ruleIdLock.unlock();
  permissionsLock.unlock();
  rulesLock.unlock();
  if (anyChange) changed();
  return idMap;
}

}  // namespace quorvane::rules
