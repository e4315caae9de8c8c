/*
 * Tests the store of rules and permissions: who gets which id, when names clash, which limits
 * hold, and what loading, saving and importing do to the entries already there. Entries are found
 * by id, but a trimmed and lowered key of the name or extension has to be unique too. SetRule and
 * SetPermission change an entry whose id is stored and otherwise add a new one under an id of the
 * engine's own. Loading takes ids from the document and moves the id generators past them, while
 * importing hands out new ids and returns a map from the old ones.
 */
#include "rules/rules_engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "model/errors.h"

namespace quorvane::rules {
namespace {

// A condition with the values that matter; the rest default.
Condition cond(std::string field, std::string op, std::string value = "", std::int64_t number = 0,
               std::string unit = "") {
  Condition c;
  c.Field = std::move(field);
  c.Operator = std::move(op);
  c.ValueString = std::move(value);
  c.ValueInt = number;
  c.Unit = std::move(unit);
  return c;
}

using model::PermissionId;
using model::RuleId;

// Comes with one condition and the type "all", so that a test has to name only what it is about.
// The id stays empty, which makes the rule a new one for SetRule.
Rule rule(std::string name, std::vector<Condition> conditions = {cond("name", "is", "x")},
          std::string type = "all") {
  Rule r;
  r.Name = std::move(name);
  r.Type = std::move(type);
  r.Conditions = std::move(conditions);
  return r;
}

// The default id 0 means none, so SetPermission treats the result as new. Only the import test
// gives ids, to imitate a file from elsewhere.
Permission permission(std::string ext, std::uint32_t bits, std::uint32_t id = 0) {
  Permission p;
  p.Id = PermissionId(id);
  p.Extension = std::move(ext);
  p.FilePermissions = bits;
  return p;
}

TEST(RulesEngineTest, SetRuleKeysAndRenames) {
  RulesEngine engine;
  auto first = engine.SetRule(rule("Temp"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Id, RuleId(1));
  EXPECT_FALSE(first->Created.IsZero());

  // Trimmed and lowered this is "temp", the key of the first rule. A refused rule is not counted.
  auto clash = engine.SetRule(rule("  temp "));
  ASSERT_FALSE(clash.ok());
  EXPECT_TRUE(clash.error().Is(model::kErrNameDuplicated));
  EXPECT_EQ(engine.GetRulesCount(), 1u);

  // Nothing is left after trimming, and a rule cannot be stored without a key.
  auto blank = engine.SetRule(rule(" \t "));
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "required name for rule");

  // Renaming the stored rule moves it to its new key and keeps its creation time.
  Rule renamed = *first;
  // Same key as before, only the case differs: a rule does not clash with itself.
  renamed.Name = "TEMP";
  // A creation time from the caller is ignored for a stored rule; the check below expects the
  // first one.
  renamed.Created = util::Time::FromUnix(1, 0, 0);
  auto stored = engine.SetRule(renamed);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Created, first->Created);
  renamed.Name = "Scratch";
  ASSERT_TRUE(engine.SetRule(renamed).ok());
  ASSERT_EQ(engine.GetRulesCount(), 1u);
  EXPECT_EQ(engine.GetRule(first->Id)->Name, "Scratch");
  // The old key is free again.
  EXPECT_TRUE(engine.SetRule(rule("temp")).ok());

  // An id that names no stored rule is not taken from the caller: the rule is new and gets
  // the next id of the engine's own.
  Rule withId = rule("Chosen");
  withId.Id = RuleId(40);
  auto chosen = engine.SetRule(withId);
  ASSERT_TRUE(chosen.ok());
  // Ids 1 and 2 went to the first rule and to "temp", so this is the third. The 40 did not move
  // the generator either: the next rule gets 4.
  EXPECT_EQ(chosen->Id, RuleId(3));
  EXPECT_FALSE(engine.HasRule(RuleId(40)));
  EXPECT_EQ(engine.SetRule(rule("Next"))->Id, RuleId(4));

  EXPECT_TRUE(engine.HasRule(RuleId(3)));
  engine.DeleteRule(RuleId(3));
  // Neither the empty id nor an unknown one is stored, so both calls do nothing.
  engine.DeleteRule(RuleId(0));
  engine.DeleteRule(RuleId(999));
  EXPECT_FALSE(engine.HasRule(RuleId(3)));
  EXPECT_FALSE(engine.GetRule(RuleId(3)).has_value());
  // Four rules were stored, with the ids 1 to 4, and only number 3 was deleted.
  EXPECT_EQ(engine.GetRulesCount(), 3u);
}

TEST(RulesEngineTest, UnicodeNamesFoldAndTrimAlike) {
  RulesEngine engine;
  ASSERT_TRUE(engine.SetRule(rule("Äpfel")).ok());
  // The no-break space U+00A0 and the ideographic space U+3000 are trimmed like ordinary blanks,
  // and "Ä" is lowered like an ASCII letter.
  for (const char* name : {"äpfel", "\u00a0ÄPFEL\u00a0", "\u3000äpfel"}) {
    auto clash = engine.SetRule(rule(name));
    ASSERT_FALSE(clash.ok()) << name;
    EXPECT_TRUE(clash.error().Is(model::kErrNameDuplicated));
  }
  ASSERT_TRUE(engine.SetPermission(permission("ÄRG", 0600)).ok());
  // For an extension the dot after the blank goes as well, which leaves "ärg", the key already
  // taken.
  auto clash = engine.SetPermission(permission("\u00a0.ärg", 0600));
  ASSERT_FALSE(clash.ok());
  EXPECT_TRUE(clash.error().Is(model::kErrNameDuplicated));
}

// Limits and lengths hold for every way in, with the texts the rules page shows.
TEST(RulesEngineTest, LimitsAndLengths) {
  RulesEngine engine;
  // 30 rules is the most the engine takes, so the next new one is refused.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(engine.SetRule(rule("R" + std::to_string(i))).ok());
  auto over = engine.SetRule(rule("One more"));
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(kErrMaxRules));
  EXPECT_EQ(over.error().Message(), "Maximum rules count reached");
  // Changing a stored rule is not adding one.
  Rule changed = engine.GetRules()[0];
  changed.Type = "any";
  EXPECT_TRUE(engine.SetRule(changed).ok());

  // The first engine is full, and a new rule there would be refused for the count; each case here
  // has to fail for its own reason.
  RulesEngine fresh;
  struct Case {
    Rule rule;
    // Every case is one over its limit: 256 bytes of name, 21 conditions, 4097 bytes of value.
    // Lengths are counted in bytes.
    std::string error;
  } cases[] = {
      {rule(std::string(256, 'n')), "rule name is too long (256 bytes, at most 255)"},
      {rule("Big", std::vector<Condition>(21, cond("name", "is", "x"))),
       "Maximum rule conditions count reached"},
      {rule("Value", {cond("name", "is", std::string(4097, 'v'))}),
       "condition value is too long (4097 bytes, at most 4096)"},
  };
  for (const auto& c : cases) {
    auto r = fresh.SetRule(c.rule);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Exactly at the limit is still accepted, for the name as well as for the conditions on the next
  // line.
  EXPECT_TRUE(fresh.SetRule(rule(std::string(255, 'n'))).ok());
  EXPECT_TRUE(fresh.SetRule(rule("Twenty", std::vector<Condition>(20, cond("name", "is", "x")))).ok());

  // Permissions have their own limit of 20. The valid bits 0600 make sure that the next one fails
  // for the count alone.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(fresh.SetPermission(permission("e" + std::to_string(i), 0600)).ok());
  }
  EXPECT_TRUE(fresh.SetPermission(permission("e20", 0600)).error().Is(kErrMaxPermissions));
  RulesEngine perms;
  // The owner needs both read and write. 0400 lacks write and 0200 lacks read, and each has its
  // own error.
  EXPECT_TRUE(perms.SetPermission(permission("sh", 0400)).error().Is(kErrOwnerWrite));
  EXPECT_TRUE(perms.SetPermission(permission("sh", 0200)).error().Is(kErrOwnerRead));
  auto dotted = perms.SetPermission(permission(" ..Tar ", 0600));
  ASSERT_TRUE(dotted.ok());
  // Blanks and both leading dots are gone from what is stored, but the letter case is kept; only
  // the key is lowered.
  EXPECT_EQ(dotted->Extension, "Tar");
}

// A rule saved with an id near 2^32 neither wraps the generator nor displaces a stored rule.
TEST(RulesEngineTest, IdsNearTheTopNeverWrapOrRepeat) {
  RulesEngine engine;
  Rule high = rule("High");
  // The largest id of 32 bits. Had the engine adopted it, the next id would have wrapped to 0.
  high.Id = RuleId(0xFFFFFFFFu);
  auto stored = engine.SetRule(high);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Id, RuleId(1));
  for (const char* name : {"Second", "Third"}) {
    auto next = engine.SetRule(rule(name));
    ASSERT_TRUE(next.ok());
    // An empty id would make the rule impossible to find, so each new rule must have a real one.
    EXPECT_FALSE(next->Id.IsNone());
  }
  EXPECT_EQ(engine.GetRulesCount(), 3u);

  // A data file that already holds the largest id: every new rule is refused, none reuses it.
  const std::string json = R"({"rules": [{"n": "Top", "t": "all", "id": ")" +
                           RuleId(0xFFFFFFFFu).HashId() + R"("}]})";
  auto parsed = config::ParseBytes(json);
  ASSERT_TRUE(parsed.ok());
  RulesEngine full;
  // Unlike SetRule, loading keeps the id from the document, and with it the generator stands at
  // its end.
  full.LoadRules(*parsed);
  ASSERT_TRUE(full.HasRule(RuleId(0xFFFFFFFFu)));
  // Tried twice, because the first refusal must not move the generator on to a free-looking id.
  for (int i = 0; i < 2; ++i) {
    auto refused = full.SetRule(rule("New" + std::to_string(i)));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().Is(model::kErrNoIdentifier));
  }
  // The stored rule is still the old one, so no refused rule was put in its place.
  EXPECT_EQ(full.GetRule(RuleId(0xFFFFFFFFu))->Name, "Top");
  EXPECT_EQ(full.GetRulesCount(), 1u);
}

// The engine reports every change, and only changes, so its owner can save.
TEST(RulesEngineTest, ChangeCallback) {
  RulesEngine engine;
  int calls = 0;
  engine.SetOnChanged([&] { ++calls; });
  auto r = engine.SetRule(rule("A"));
  EXPECT_EQ(calls, 1);
  // "a" has the same key as "A", so it is refused. Neither this nor deleting an unknown id may be
  // reported, and the count stays at 1.
  EXPECT_FALSE(engine.SetRule(rule("a")).ok());
  engine.DeleteRule(RuleId(99));
  EXPECT_EQ(calls, 1);
  engine.DeleteRule(r->Id);
  auto p = engine.SetPermission(permission("sh", 0700));
  engine.DeletePermission(p->Id);
  // One for the added rule, then one each for its deletion, the new permission and the deletion of
  // that.
  EXPECT_EQ(calls, 4);
  // Loading is not reported: an owner that saves on each report would otherwise write back what it
  // has just read.
  engine.LoadRules(config::NewObject().Immutable());
  EXPECT_EQ(calls, 4);
}

TEST(RulesEngineTest, RecordsAreCopies) {
  RulesEngine engine;
  Rule r = rule("A");
  auto stored = engine.SetRule(r);
  ASSERT_TRUE(stored.ok());
  // Clears both the record handed in and the one handed out. If either shared its conditions with
  // the engine, the stored rule would lose its one condition.
  r.Conditions.clear();
  stored->Conditions.clear();
  EXPECT_EQ(engine.GetRule(stored->Id)->Conditions.size(), 1u);
}

TEST(RulesEngineTest, SetPermissionKeys) {
  RulesEngine engine;
  auto log = engine.SetPermission(permission("log", 0644));
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->Id, PermissionId(1));

  auto clash = engine.SetPermission(permission(" Log", 0600));
  ASSERT_FALSE(clash.ok());
  EXPECT_TRUE(clash.error().Is(model::kErrNameDuplicated));
  EXPECT_EQ(engine.SetPermission(permission("  ", 0600)).error().Message(),
            "required extension for permission");

  auto txt = engine.SetPermission(permission("txt", 0600));
  ASSERT_TRUE(txt.ok());
  // Carries the stored id, so setting it moves the entry from "txt" to "md" and adds none.
  Permission md = *txt;
  md.Extension = "md";
  ASSERT_TRUE(engine.SetPermission(md).ok());
  auto all = engine.GetPermissions();
  // Sorted first, so that the checks do not depend on the order in which the engine lists its
  // entries.
  std::sort(all.begin(), all.end(),
            [](const Permission& a, const Permission& b) { return a.Extension < b.Extension; });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Extension, "log");
  EXPECT_EQ(all[1].Extension, "md");
  EXPECT_EQ(all[1].Id, txt->Id);

  EXPECT_TRUE(engine.HasPermission(txt->Id));
  engine.DeletePermission(txt->Id);
  EXPECT_FALSE(engine.HasPermission(txt->Id));
  EXPECT_EQ(engine.GetPermissionsCount(), 1u);
}

TEST(RulesEngineTest, SaveLoadRoundTrip) {
  RulesEngine engine;
  ASSERT_TRUE(engine.SetRule(rule("Temp", {cond("name", "endsWith", ".tmp")}, "any")).ok());
  ASSERT_TRUE(engine.SetRule(rule("Big", {cond("size", "greaterThan", "", 10, "mb")})).ok());
  ASSERT_TRUE(engine.SetPermission(permission("php", 0640)).ok());
  ASSERT_TRUE(engine.SetPermission(permission("sh", 0755)).ok());

  config::MutableObject doc = config::NewObject();
  // Both lists go into one document, under keys of their own, and are read back from it one by
  // one.
  engine.SaveRules(doc);
  engine.SavePermissions(doc);
  auto parsed = config::ParseBytes(doc.MarshalJSONIndent());
  ASSERT_TRUE(parsed.ok());

  RulesEngine loaded;
  loaded.LoadRules(*parsed);
  loaded.LoadPermissions(*parsed);
  // Brings both lists into the same order, so the loop below can compare them index by index.
  auto byName = [](std::vector<Rule> v) {
    std::sort(v.begin(), v.end(), [](const Rule& a, const Rule& b) { return a.Name < b.Name; });
    return v;
  };
  const auto want = byName(engine.GetRules());
  const auto got = byName(loaded.GetRules());
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].SameAs(want[i])) << got[i].Name;
    // SameAs does not look at the id, so it is checked separately.
    EXPECT_EQ(got[i].Id, want[i].Id);
    // Saved text has no fractions of a second, so the original time is cut to the second before
    // comparing.
    EXPECT_TRUE(got[i].Created.Equal(want[i].Created.Truncated())) << "to the second";
  }
  ASSERT_EQ(loaded.GetPermissionsCount(), 2u);
  for (const Permission& p : engine.GetPermissions()) {
    EXPECT_TRUE(loaded.HasPermission(p.Id));
  }
  // Generators continue after the largest stored ids.
  EXPECT_EQ(loaded.SetRule(rule("New"))->Id, RuleId(3));
  // Rules and permissions count separately. Both had 1 and 2 stored, so both go on with 3.
  EXPECT_EQ(loaded.SetPermission(permission("new", 0600))->Id, PermissionId(3));

  // A none object changes nothing.
  loaded.LoadRules(config::Object());
  loaded.LoadPermissions(config::Object());
  EXPECT_EQ(loaded.GetRulesCount(), 3u);
  EXPECT_EQ(loaded.GetPermissionsCount(), 3u);
}

TEST(RulesEngineTest, LoadSkipsUnusableAndTracksLargestId) {
  const std::string json = R"({"rules": [
      {"n": "A", "t": "all", "id": ")" +
                           RuleId(2).HashId() + R"("},
      {"n": "   ", "t": "all", "id": ")" +
                           RuleId(9).HashId() + R"("},
      {"n": "NoId", "t": "all"},
      {"n": "a", "t": "any", "id": ")" +
                           RuleId(5).HashId() + R"("}
    ], "permissions": [
      {"ext": "php", "perm": "rw-------"},
      {"ext": "sh", "perm": "rwxr-xr-x", "id": ")" +
                           PermissionId(6).HashId() + R"("}
    ]})";
  auto parsed = config::ParseBytes(json);
  ASSERT_TRUE(parsed.ok());
  RulesEngine engine;
  engine.LoadRules(*parsed);
  engine.LoadPermissions(*parsed);
  // "a" replaced "A"; the blank and id-less rules were skipped.
  const auto rules = engine.GetRules();
  ASSERT_EQ(rules.size(), 1u);
  // Both names have the key "a", and the later entry wins together with its own id.
  EXPECT_EQ(rules[0].Id, RuleId(5));
  // The blank rule was skipped, but its id 9 still counts as taken, so the next one is 10.
  EXPECT_EQ(engine.SetRule(rule("B"))->Id, RuleId(10));
  // The permission without an id is skipped too. The one that was kept has id 6, which puts the
  // next at 7.
  ASSERT_EQ(engine.GetPermissionsCount(), 1u);
  EXPECT_EQ(engine.GetPermissions()[0].FilePermissions, 0755u);
  EXPECT_EQ(engine.SetPermission(permission("x", 0600))->Id, PermissionId(7));
}

TEST(RulesEngineTest, ImportMerges) {
  RulesEngine engine;
  auto temp = engine.SetRule(rule("Temp", {cond("name", "endsWith", ".tmp")}));
  auto logs = engine.SetRule(rule("Logs", {cond("name", "endsWith", ".log")}));
  auto logs2 = engine.SetRule(rule("Logs (2)", {cond("name", "endsWith", ".log2")}));
  auto php = engine.SetPermission(permission("php", 0600));
  ASSERT_TRUE(temp.ok() && logs.ok() && logs2.ok() && php.ok());

  // The export as another installation wrote it: its own ids.
  Rule sameTemp = rule("Temp", {cond("name", "endsWith", ".tmp")});
  // 7, 8 and 9 mean something only inside the exported document. The engine has given 1, 2 and 3
  // to its own rules.
  sameTemp.Id = RuleId(7);
  // Same name as a stored rule but another value, so it is neither a duplicate to reuse nor
  // allowed to overwrite.
  Rule otherLogs = rule("Logs", {cond("name", "endsWith", ".txt")});
  otherLogs.Id = RuleId(8);
  Rule fresh = rule("Fresh");
  fresh.Id = RuleId(9);
  config::MutableObject exported = config::NewObject();
  config::MutableArray ruleList = exported.AddArray("rules");
  for (const Rule& r : {sameTemp, otherLogs, fresh}) r.ToObject(ruleList.AddObject());
  config::MutableArray permissionList = exported.AddArray("permissions");
  // "PHP " has the key "php" and meets the stored permission, while "sh" is new here.
  for (const Permission& p : {permission("PHP ", 0755, 3), permission("sh", 0700, 4)}) {
    p.ToObject(permissionList.AddObject());
  }
  auto parsed = config::ParseBytes(exported.MarshalJSON());
  ASSERT_TRUE(parsed.ok());

  auto result = engine.ImportFromObject(*parsed);
  ASSERT_TRUE(result.ok());
  const auto& idMap = *result;
  // Every imported rule has an entry, the reused one as well, so that a reference to an old id can
  // be translated.
  ASSERT_EQ(idMap.size(), 3u);
  EXPECT_EQ(idMap.at(RuleId(7)), temp->Id);  // identical rule reused

  const auto importedLogs = engine.GetRule(idMap.at(RuleId(8)));
  ASSERT_TRUE(importedLogs.has_value());
  // "Logs (2)" is taken by a different rule too, so the import lands on "Logs (3)".
  EXPECT_EQ(importedLogs->Name, "Logs (3)");
  EXPECT_TRUE(importedLogs->Conditions[0].SameAs(cond("name", "endsWith", ".txt")));
  EXPECT_EQ(engine.GetRule(idMap.at(RuleId(9)))->Name, "Fresh");
  // Ids are taken in file order, including the one the reused rule did not need.
  EXPECT_NE(idMap.at(RuleId(8)), idMap.at(RuleId(9)));
  // New rules get ids above those in use before the import, and not the 8 of the document.
  EXPECT_GT(idMap.at(RuleId(8)).value, logs2->Id.value);
  // Three from before, plus "Logs (3)" and "Fresh"; "Temp" was reused and adds none.
  EXPECT_EQ(engine.GetRulesCount(), 5u);
  EXPECT_EQ(engine.GetRule(logs->Id)->Name, "Logs");

  // The imported php permission replaced the stored one, with the imported bits and a new id.
  const auto perms = engine.GetPermissions();
  ASSERT_EQ(perms.size(), 2u);
  for (const Permission& p : perms) {
    // Compared by key, since the extension may have been stored with other letters than "php".
    if (PermissionKey(p.Extension) == "php") {
      EXPECT_EQ(p.FilePermissions, 0755u);
      EXPECT_NE(p.Id, php->Id);
      // The new id is neither that of the replaced permission nor the 3 from the document.
      EXPECT_NE(p.Id, PermissionId(3));
    }
  }
  EXPECT_FALSE(engine.HasPermission(php->Id));

  // Importing the same export again reuses everything.
  auto again = engine.ImportFromObject(*parsed);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(engine.GetRulesCount(), 5u);
  // "Logs" still differs from the stored rule of that name, but the import recognizes "Logs (3)"
  // as its own earlier result and does not create a "Logs (4)".
  EXPECT_EQ(again->at(RuleId(8)), idMap.at(RuleId(8)));
}

}  // namespace
}  // namespace quorvane::rules
