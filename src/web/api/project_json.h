#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/project.h"
#include "model/sync_server.h"
#include "rules/rule.h"
#include "util/result.h"

// JSON records of the project routes and their conversions from and to the project manager's
// records. Members are written in the order they are declared here.
namespace quorvane::web::api {

// One side of a project in an answer. The password never leaves the program: a stored one
// shows as the placeholder.
struct ServerJson {
  std::string id;
  std::string proto;
  std::string host;
  std::uint32_t port = 0;
  std::string user;
  std::string pwd;
  std::string dir;
  std::string disk;
};

struct SyncSettingsJson {
  std::string changeDetect;
  bool deleteOrphaned = false;
};

struct ProjectJson {
  std::string id;
  std::string name;
  std::string notes;
  std::string modified;  // ISO time, empty when unset
  std::string lastSync;  // ISO time, empty when never
  ServerJson origin;
  ServerJson target;
  SyncSettingsJson settings;
  std::vector<std::string> ruleIds;
};

struct ProjectRuleJson {
  std::string id;
  std::string name;
};

struct ListProjectsResponseJson {
  std::optional<std::vector<ProjectJson>> projects;
  std::optional<std::vector<ProjectRuleJson>> rules;
};

struct GetProjectResponseJson {
  bool ok = false;
  std::optional<ProjectJson> project;
};

struct UpdateProjectResponseJson {
  std::optional<ProjectJson> project;
  bool ok = false;
  std::string field;  // "name" when the name is at fault
  std::string msg;
};

struct DuplicateProjectResponseJson {
  bool ok = false;
  std::optional<std::vector<ProjectJson>> projects;
  std::optional<ProjectJson> duplicate;
};

// One side of a project in a request (also the body of the folder-browser routes). Every
// member but `proto` is omitted when empty.
struct UpdateServerJson {
  std::string id;
  std::string proto;
  std::string host;
  std::string port;  // decimal text
  std::string user;
  std::string pwd;  // the placeholder keeps the stored password
  std::string dir;
};

// Body of POST "/api/project". `id`, `notes`, `settings` and `ruleIds` are omitted when empty.
struct UpdateProjectJson {
  std::string id;  // empty, "tmp-..." or anything that does not decode: a new project
  std::string name;
  std::string notes;
  UpdateServerJson origin;
  UpdateServerJson target;
  std::optional<SyncSettingsJson> settings;
  std::vector<std::string> ruleIds;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ServerJson& r);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const SyncSettingsJson& r);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ProjectJson& r);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ProjectRuleJson& r);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv,
                const ListProjectsResponseJson& r);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv,
                const GetProjectResponseJson& r);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv,
                const UpdateProjectResponseJson& r);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv,
                const DuplicateProjectResponseJson& r);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const UpdateServerJson& r);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const UpdateProjectJson& r);

// Request decoding: missing and null members keep their defaults; a member of the wrong JSON
// kind fails with an error naming it. `path` prefixes the member names in errors.
util::Result<UpdateServerJson> DecodeUpdateServerJson(const boost::json::value& v,
                                                      std::string_view path = "");
util::Result<UpdateProjectJson> DecodeUpdateProjectJson(const boost::json::value& v);

// --- conversions ----------------------------------------------------------------------------

ServerJson ToServerJson(const model::SyncServer& server);
ProjectJson ToProjectJson(const model::Project& project);
ProjectRuleJson ToProjectRuleJson(const rules::Rule& rule);
std::vector<ProjectJson> ToProjectJsonList(const std::vector<model::Project>& projects);
std::vector<ProjectRuleJson> ToProjectRuleJsonList(const std::vector<rules::Rule>& rules);

// Decimal text of an unsigned 32-bit number; anything else (empty, signs, blanks, overflow)
// gives 0.
std::uint32_t ParsePort(std::string_view text);
// The side a request describes. Its disk type and extra facts start empty; the project
// manager determines them.
model::SyncServer FromUpdateServerJson(const UpdateServerJson& r);
model::Project FromUpdateProjectJson(const UpdateProjectJson& r);

// Creation order, oldest first (equal times by identifier, so the order is stable).
void SortProjectsByCreation(std::vector<model::Project>& projects);
void SortRulesByCreation(std::vector<rules::Rule>& rules);

}  // namespace quorvane::web::api
