/*
 * Converts between the project model and the JSON of the project routes. On the way out, the To
 * functions copy model values into plain records, and the tag_invoke overloads, which
 * boost::json::value_from finds through the record's type, write these as objects. On the way in,
 * a Decode function checks the kinds of the members and fills a request record, which a From
 * function then turns into model values such as identifiers and port numbers. The sort functions
 * put projects and rules in a repeatable order before they are listed. No state is kept between
 * calls.
 */
#include "web/api/project_json.h"

#include <algorithm>
#include <charconv>

#include "projects/project_manager.h"
#include "util/text_forms.h"
#include "web/api/json_util.h"

namespace quorvane::web::api {

namespace bj = boost::json;

// A boost::json object keeps its members in insertion order, so the order of the emplace calls
// here and in the overloads below is the order in the answer. The reserve matches the number of
// members and saves regrowth.
void tag_invoke(bj::value_from_tag, bj::value& jv, const ServerJson& r) {
  bj::object& o = jv.emplace_object();
  o.reserve(8);
  o.emplace("id", r.id);
  o.emplace("proto", r.proto);
  o.emplace("host", r.host);
  o.emplace("port", r.port);
  o.emplace("user", r.user);
  o.emplace("pwd", r.pwd);
  o.emplace("dir", r.dir);
  o.emplace("disk", r.disk);
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const SyncSettingsJson& r) {
  bj::object& o = jv.emplace_object();
  o.emplace("changeDetect", r.changeDetect);
  o.emplace("deleteOrphaned", r.deleteOrphaned);
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const ProjectJson& r) {
  bj::object& o = jv.emplace_object();
  // Nested values are built with the parent's storage so that they can be moved into it; a value
  // with a different storage would be copied in full.
  const bj::storage_ptr& sp = o.storage();
  o.reserve(9);
  o.emplace("id", r.id);
  o.emplace("name", r.name);
  o.emplace("notes", r.notes);
  o.emplace("modified", r.modified);
  o.emplace("lastSync", r.lastSync);
  o.emplace("origin", json::ValueOf(r.origin, sp));
  o.emplace("target", json::ValueOf(r.target, sp));
  o.emplace("settings", json::ValueOf(r.settings, sp));
  o.emplace("ruleIds", json::ValueOf(r.ruleIds, sp));
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const ProjectRuleJson& r) {
  bj::object& o = jv.emplace_object();
  o.emplace("id", r.id);
  o.emplace("name", r.name);
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const ListProjectsResponseJson& r) {
  bj::object& o = jv.emplace_object();
  o.emplace("projects", json::ValueOf(r.projects, o.storage()));
  o.emplace("rules", json::ValueOf(r.rules, o.storage()));
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const GetProjectResponseJson& r) {
  bj::object& o = jv.emplace_object();
  o.emplace("ok", r.ok);
  o.emplace("project", json::ValueOf(r.project, o.storage()));
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const UpdateProjectResponseJson& r) {
  bj::object& o = jv.emplace_object();
  o.emplace("project", json::ValueOf(r.project, o.storage()));
  o.emplace("ok", r.ok);
  o.emplace("field", r.field);
  o.emplace("msg", r.msg);
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const DuplicateProjectResponseJson& r) {
  bj::object& o = jv.emplace_object();
  o.emplace("ok", r.ok);
  o.emplace("projects", json::ValueOf(r.projects, o.storage()));
  o.emplace("duplicate", json::ValueOf(r.duplicate, o.storage()));
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const UpdateServerJson& r) {
  bj::object& o = jv.emplace_object();
  // Empty texts are left out. The decoder keeps the default for a missing member, so they read
  // back as empty.
  auto put = [&o](std::string_view key, const std::string& v) {
    if (!v.empty()) o.emplace(key, v);
  };
  put("id", r.id);
  o.emplace("proto", r.proto);
  put("host", r.host);
  put("port", r.port);
  put("user", r.user);
  put("pwd", r.pwd);
  put("dir", r.dir);
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const UpdateProjectJson& r) {
  bj::object& o = jv.emplace_object();
  if (!r.id.empty()) o.emplace("id", r.id);
  o.emplace("name", r.name);
  if (!r.notes.empty()) o.emplace("notes", r.notes);
  o.emplace("origin", json::ValueOf(r.origin, o.storage()));
  o.emplace("target", json::ValueOf(r.target, o.storage()));
  // Written only when set, which keeps "no settings given" distinct from settings that hold
  // default values.
  if (r.settings) o.emplace("settings", json::ValueOf(*r.settings, o.storage()));
  if (!r.ruleIds.empty()) o.emplace("ruleIds", json::ValueOf(r.ruleIds, o.storage()));
}

namespace {

util::Error notAnObject(const bj::value& v, std::string_view path) {
  // An empty path means the request itself is of the wrong kind, so there is no field to name.
  // Otherwise the error names the member, for example "origin".
  if (path.empty()) {
    return util::Error::Format("cannot unmarshal %s into a request record", json::KindName(v));
  }
  return json::TypeError(v, path, "object");
}

}  // namespace

util::Result<UpdateServerJson> DecodeUpdateServerJson(const bj::value& v, std::string_view path) {
  UpdateServerJson r;
  // null counts as a record with nothing filled in, not as an error.
  if (v.is_null()) return r;
  if (!v.is_object()) return notAnObject(v, path);
  // The path becomes the prefix in error messages: a number as port inside "origin" is reported
  // for "origin.port".
  json::Reader in(v.get_object(), std::string(path));
  // The first pair is spelled out to give the list its element type, which the braced ones then
  // take. Members are checked in this order and the first failure is the one reported.
  for (auto [key, out] : {std::pair{"id", &r.id},
                          {"proto", &r.proto},
                          {"host", &r.host},
                          {"port", &r.port},
                          {"user", &r.user},
                          {"pwd", &r.pwd},
                          {"dir", &r.dir}}) {
    if (util::Error err = in.Text(key, *out)) return err;
  }
  return r;
}

util::Result<UpdateProjectJson> DecodeUpdateProjectJson(const bj::value& v) {
  UpdateProjectJson r;
  if (v.is_null()) return r;
  if (!v.is_object()) return notAnObject(v, "");
  const bj::object& obj = v.get_object();
  json::Reader in(obj, "");
  for (auto [key, out] : {std::pair{"id", &r.id}, {"name", &r.name}, {"notes", &r.notes}}) {
    if (util::Error err = in.Text(key, *out)) return err;
  }
  for (auto [key, out] : {std::pair{"origin", &r.origin}, {"target", &r.target}}) {
    // A missing side keeps its default record, and a null one gets the same from the decoder. The
    // key doubles as the path for errors inside that side.
    if (const bj::value* side = obj.if_contains(key)) {
      auto decoded = DecodeUpdateServerJson(*side, key);
      if (!decoded.ok()) return decoded.error();
      *out = std::move(decoded).value();
    }
  }
  auto settings = in.Object("settings");
  if (!settings.ok()) return settings.error();
  // Missing or null leaves r.settings unset, while an empty object sets it with the defaults of
  // SyncSettingsJson. FromUpdateProjectJson treats the two differently.
  if (*settings != nullptr) {
    json::Reader s(**settings, "settings");
    SyncSettingsJson st;
    if (util::Error err = s.Text("changeDetect", st.changeDetect)) return err;
    if (util::Error err = s.Bool("deleteOrphaned", st.deleteOrphaned)) return err;
    r.settings = st;
  }
  if (util::Error err = in.TextList("ruleIds", r.ruleIds)) return err;
  return r;
}

ServerJson ToServerJson(const model::SyncServer& s) {
  ServerJson r;
  r.id = s.Id.HashId();
  r.proto = std::string(s.Protocol.String());
  r.host = s.Hostname;
  r.port = s.Port;
  r.user = s.User;
  // The password itself does not go out. A placeholder tells the client that one is stored, and an
  // empty pwd that there is none.
  if (!s.Password.empty()) r.pwd = std::string(projects::kPwdPlaceholder);
  r.dir = s.Directory;
  r.disk = std::string(s.DiskType.String());
  return r;
}

ProjectJson ToProjectJson(const model::Project& p) {
  ProjectJson r;
  r.id = p.Id.HashId();
  r.name = p.Name;
  r.notes = p.Notes;
  r.modified = util::formatTimeIso(p.Modified);
  r.lastSync = util::formatTimeIso(p.LastSync);
  r.origin = ToServerJson(p.Origin);
  r.target = ToServerJson(p.Target);
  r.settings.changeDetect = std::string(p.Settings.FileChangeDetection.String());
  r.settings.deleteOrphaned = p.Settings.DeleteTargetOrphanedFiles;
  r.ruleIds.reserve(p.Rules.size());
  for (const model::RuleId& id : p.Rules) r.ruleIds.push_back(id.HashId());
  return r;
}

ProjectRuleJson ToProjectRuleJson(const rules::Rule& rule) {
  return ProjectRuleJson{rule.Id.HashId(), rule.Name};
}

std::vector<ProjectJson> ToProjectJsonList(const std::vector<model::Project>& projects) {
  std::vector<ProjectJson> out;
  out.reserve(projects.size());
  for (const model::Project& p : projects) out.push_back(ToProjectJson(p));
  return out;
}

std::vector<ProjectRuleJson> ToProjectRuleJsonList(const std::vector<rules::Rule>& rules) {
  std::vector<ProjectRuleJson> out;
  out.reserve(rules.size());
  for (const rules::Rule& r : rules) out.push_back(ToProjectRuleJson(r));
  return out;
}

// Gives 0 for empty text and for anything that is not entirely a decimal number in range, so
// callers cannot tell "no port" from a malformed one. "22" gives 22; "22a" stops before the end,
// "-1" has a sign that from_chars refuses for unsigned types, and "4294967296" overflows, so all
// three give 0.
std::uint32_t ParsePort(std::string_view text) {
  if (text.empty()) return 0;
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

// DiskType is not taken from a request; it keeps the model's default here although ToServerJson
// sends it out.
model::SyncServer FromUpdateServerJson(const UpdateServerJson& r) {
  model::SyncServer s;
  s.Id = model::ServerIdFromHash(r.id);
  s.Protocol = model::Protocol::From(r.proto);
  s.Hostname = r.host;
  s.Port = ParsePort(r.port);
  s.User = r.user;
  // Copied as received: if a client sends the placeholder from ToServerJson back, the model
  // carries that text as its password when it reaches SaveProject.
  s.Password = r.pwd;
  s.Directory = r.dir;
  return s;
}

// Created, Modified and LastSync are not part of a request and stay at the model's defaults in the
// result.
model::Project FromUpdateProjectJson(const UpdateProjectJson& r) {
  model::Project p;
  p.Id = model::ProjectIdFromHash(r.id);
  p.Name = r.name;
  p.Notes = r.notes;
  p.Origin = FromUpdateServerJson(r.origin);
  p.Target = FromUpdateServerJson(r.target);
  // Without settings in the request, the project keeps the defaults of a new model::Project.
  if (r.settings) {
    p.Settings.FileChangeDetection = model::FileChangeDetect::From(r.settings->changeDetect);
    p.Settings.DeleteTargetOrphanedFiles = r.settings->deleteOrphaned;
  }
  for (const std::string& text : r.ruleIds) {
    model::RuleId id = model::RuleIdFromHash(text);
    // A text that yields no rule identifier is dropped without an error. The remaining ones keep
    // their order, and repeats are not removed.
    if (!id.IsNone()) p.Rules.push_back(id);
  }
  return p;
}

void SortProjectsByCreation(std::vector<model::Project>& projects) {
  std::sort(projects.begin(), projects.end(), [](const model::Project& a, const model::Project& b) {
    if (a.Created.Before(b.Created)) return true;
    if (b.Created.Before(a.Created)) return false;
    // std::sort does not preserve the order of equal elements, so projects created at the same
    // moment are ordered by identifier. Without this, their order could change from one answer to
    // the next.
    return a.Id < b.Id;
  });
}

// Follows the same order as the projects: creation time first, then the identifier to settle ties.
void SortRulesByCreation(std::vector<rules::Rule>& rules) {
  std::sort(rules.begin(), rules.end(), [](const rules::Rule& a, const rules::Rule& b) {
    if (a.Created.Before(b.Created)) return true;
    if (b.Created.Before(a.Created)) return false;
    return a.Id < b.Id;
  });
}

}  // namespace quorvane::web::api
