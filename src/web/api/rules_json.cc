/*
 * Turns parsed request objects into flat records and those into the rules engine's types, and
 * takes engine values back the other way to finished JSON text. A request passes a Decode
 * function, then a From function; an answer passes a To function, then an Answer function built on
 * one shared wrapper. Identifiers travel as hash text and creation times as RFC 3339 text,
 * converted only between the flat records and the engine types. Nothing here sorts keys: they come
 * out in the order of the calls, so a new key must be put in its sorted place by hand. No state is
 * kept between calls.
 */
#include "web/api/rules_json.h"

#include "model/ids.h"
#include "web/api/json_util.h"

namespace quorvane::web::api {

namespace bj = boost::json;

namespace {

// A zero time becomes empty text, which FromRuleJson fails to parse and so reads as no time again.
// An unset time thus survives the round trip.
std::string timeText(const util::Time& t) { return t.IsZero() ? std::string() : t.Rfc3339(); }

// The field decides which value is written, not whether the value is set: a size condition sends
// "vi" even when it is 0, and a name condition sends "vs" even when empty. Other fields get
// neither.
void writeCondition(json::Writer& w, const ConditionJson& c) {
  const bool text = c.f == rules::kFieldName || c.f == rules::kFieldFolder;
  w.BeginObject();
  w.Key("f");
  w.String(c.f);
  w.Key("op");
  w.String(c.op);
  if (!c.u.empty()) {
    w.Key("u");
    w.String(c.u);
  }
  if (c.f == rules::kFieldSize) {
    w.Key("vi");
    w.Int(c.vi);
  }
  if (text) {
    w.Key("vs");
    w.String(c.vs);
  }
  w.EndObject();
}

// The short keys are in byte order: "c" comes before "cr" because a prefix sorts first.
void writeRule(json::Writer& w, const RuleJson& r) {
  w.BeginObject();
  w.Key("c");
  w.BeginArray();
  for (const ConditionJson& c : r.c) writeCondition(w, c);
  w.EndArray();
  w.Key("cr");
  w.String(r.cr);
  w.Key("id");
  w.String(r.id);
  w.Key("n");
  w.String(r.n);
  w.Key("t");
  w.String(r.t);
  w.EndObject();
}

void writeRules(json::Writer& w, const std::vector<RuleJson>& rules) {
  w.BeginArray();
  for (const RuleJson& r : rules) writeRule(w, r);
  w.EndArray();
}

void writePermission(json::Writer& w, const PermissionJson& p) {
  w.BeginObject();
  w.Key("ext");
  w.String(p.ext);
  w.Key("id");
  w.String(p.id);
  w.Key("perm");
  w.String(p.perm);
  w.EndObject();
}

void writePermissions(json::Writer& w, const std::vector<PermissionJson>& permissions) {
  w.BeginArray();
  for (const PermissionJson& p : permissions) writePermission(w, p);
  w.EndArray();
}

// Writes one object with the members `body` adds.
template <typename F>
std::string answer(F body) {
  // The writer puts its text into out, so out is declared first and returned after the object is
  // closed. A body that adds nothing yields {}.
  std::string out;
  json::Writer w(out, json::Escape::Html);
  w.BeginObject();
  body(w);
  w.EndObject();
  return out;
}

}  // namespace

// Does not fail: what cannot be read is left out. A "c" that is missing or not an array gives a
// rule without conditions.
RuleJson DecodeRuleJson(const bj::object& o) {
  RuleJson r;
  r.id = json::TextOr(o, "id");
  r.n = json::TextOr(o, "n");
  r.t = json::TextOr(o, "t");
  r.cr = json::TextOr(o, "cr");
  const bj::value* list = o.if_contains("c");
  if (list != nullptr && list->is_array()) {
    for (const bj::value& e : list->get_array()) {
      if (!e.is_object()) continue;
      const bj::object& co = e.get_object();
      ConditionJson c;
      c.f = json::TextOr(co, "f");
      // Dropped here, before the handlers compare the number of conditions with their limit. From
      // the list [5, {"op": "x"}, {"f": "size"}] one condition is left, and that is what counts.
      if (c.f.empty()) continue;
      c.op = json::TextOr(co, "op");
      c.vs = json::TextOr(co, "vs");
      c.vi = json::IntOr(co, "vi");
      c.u = json::TextOr(co, "u");
      r.c.push_back(std::move(c));
    }
  }
  return r;
}

PermissionJson DecodePermissionJson(const bj::object& o) {
  return PermissionJson{json::TextOr(o, "id"), json::TextOr(o, "ext"), json::TextOr(o, "perm")};
}

RuleJson ToRuleJson(const rules::Rule& rule) {
  RuleJson r;
  r.id = rule.Id.HashId();
  r.n = rule.Name;
  r.t = rule.Type;
  r.cr = timeText(rule.Created);
  r.c.reserve(rule.Conditions.size());
  for (const rules::Condition& c : rule.Conditions) {
    // Filled by position, so the order must follow ConditionJson: field, operator, text, number,
    // unit. All values are copied; writeCondition chooses which are sent.
    r.c.push_back(ConditionJson{c.Field, c.Operator, c.ValueString, c.ValueInt, c.Unit});
  }
  return r;
}

// Checks neither limits nor an empty name; saveRuleHandler does that on the result.
rules::Rule FromRuleJson(const RuleJson& r) {
  rules::Rule rule;
  rule.Id = model::RuleIdFromHash(r.id);
  rule.Name = r.n;
  rule.Type = r.t;
  // Not a time: none, which the rules engine reads as "now" for a new rule.
  if (auto t = util::Time::ParseRfc3339(r.cr)) rule.Created = *t;
  for (const ConditionJson& c : r.c) {
    // Repeats the test of DecodeRuleJson for records that were filled in some other way.
    if (c.f.empty()) continue;
    rules::Condition cond;
    cond.Field = c.f;
    cond.Operator = c.op;
    cond.ValueString = c.vs;
    cond.ValueInt = c.vi;
    cond.Unit = c.u;
    rule.Conditions.push_back(std::move(cond));
  }
  return rule;
}

PermissionJson ToPermissionJson(const rules::Permission& p) {
  return PermissionJson{p.Id.HashId(), p.Extension, p.Octal()};
}

rules::Permission FromPermissionJson(const PermissionJson& r) {
  rules::Permission p;
  p.Id = model::PermissionIdFromHash(r.id);
  p.Extension = r.ext;
  // Set to zero before the text is read, so a default mode of the record cannot pass for one the
  // request sent.
  p.FilePermissions = 0;
  p.SetOctal(r.perm);
  return p;
}

std::string RulesAnswer(const std::vector<RuleJson>& rules) {
  return answer([&](json::Writer& w) {
    w.Key("rules");
    writeRules(w, rules);
  });
}

std::string RuleAnswer(const std::optional<RuleJson>& rule) {
  return answer([&](json::Writer& w) {
    // Returning early adds no key, which gives the empty object for a rule that was not found.
    if (!rule) return;
    w.Key("rule");
    writeRule(w, *rule);
  });
}

std::string SavedRuleAnswer(const RuleJson& rule, const std::vector<RuleJson>& rules) {
  // The single rule comes before the list because "rule" sorts before "rules".
  return answer([&](json::Writer& w) {
    w.Key("ok");
    w.Bool(true);
    w.Key("rule");
    writeRule(w, rule);
    w.Key("rules");
    writeRules(w, rules);
  });
}

std::string PermissionsAnswer(const std::vector<PermissionJson>& permissions) {
  return answer([&](json::Writer& w) {
    w.Key("permissions");
    writePermissions(w, permissions);
  });
}

std::string SavedPermissionAnswer(const PermissionJson& permission,
                                  const std::vector<PermissionJson>& permissions) {
  return answer([&](json::Writer& w) {
    w.Key("ok");
    w.Bool(true);
    w.Key("permission");
    writePermission(w, permission);
    w.Key("permissions");
    writePermissions(w, permissions);
  });
}

// Keys follow byte order and not the order of the members in RuleSkipsJson, so "items" is written
// before "name" and "skipped". The array is opened outside the loop, so no projects still gives an
// empty list.
std::string RuleSkipsAnswer(const std::vector<RuleSkipsJson>& projects) {
  return answer([&](json::Writer& w) {
    w.Key("ok");
    w.Bool(true);
    w.Key("projects");
    w.BeginArray();
    for (const RuleSkipsJson& p : projects) {
      w.BeginObject();
      w.Key("id");
      w.String(p.id);
      w.Key("items");
      w.Uint(p.items);
      w.Key("name");
      w.String(p.name);
      w.Key("skipped");
      w.Uint(p.skipped);
      w.EndObject();
    }
    w.EndArray();
  });
}

// "ok" comes last here, after "error" and "field", for the same sorted order. Without a field the
// key is absent rather than empty.
std::string RefusalAnswer(std::string_view error, std::string_view field) {
  return answer([&](json::Writer& w) {
    w.Key("error");
    w.String(error);
    if (!field.empty()) {
      w.Key("field");
      w.String(field);
    }
    w.Key("ok");
    w.Bool(false);
  });
}

}  // namespace quorvane::web::api
