// The import on arbitrary uploads, against one running server whose state grows as inputs are
// accepted: the import either merges or refuses, and the limits always hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/server.h"
#include "model/limits.h"

using namespace quorvane;

namespace {

// The server is built on the first call and kept for the whole process, so each input meets
// whatever earlier inputs left behind. The process id in the folder name keeps fuzzers running
// side by side out of each other's data.
app::Server& server() {
  static std::unique_ptr<app::Server> s = [] {
    std::string dir = (std::filesystem::temp_directory_path() /
                       ("quorvane-import-fuzz-" + std::to_string(::getpid())))
                          .string();
    std::filesystem::create_directories(dir);
    app::ServerOptions o;
    o.dataPath = dir;
    auto created = app::Server::NewServer(o);
    if (!created.ok()) std::abort();
    (*created)->loadConfig();
    return std::move(*created);
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  app::Server& s = server();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Counts must be read before the import, as earlier inputs may already have added entries and
  // zero is no valid baseline.
  const std::size_t projects = s.ProjectManager().GetProjectsCount();
  const std::size_t rules = s.RulesEngine().GetRulesCount();
  const std::size_t permissions = s.RulesEngine().GetPermissionsCount();
  util::Error err = s.importConfig(bytes);
  if (err) {
    // A refused import changes nothing.
    if (s.ProjectManager().GetProjectsCount() != projects ||
        s.RulesEngine().GetRulesCount() != rules ||
        s.RulesEngine().GetPermissionsCount() != permissions) {
      std::abort();
    }
  }
  // Checked after refused and accepted imports alike, since merges add up over many inputs.
  if (s.ProjectManager().GetProjectsCount() > model::kMaxProjects ||
      s.RulesEngine().GetRulesCount() > model::kMaxRules ||
      s.RulesEngine().GetPermissionsCount() > model::kMaxPermissions) {
    std::abort();
  }
  // The validators return an error that tests true on failure; entries from earlier inputs are
  // checked again too.
  for (const auto& p : s.ProjectManager().GetProjects()) {
    if (projects::ValidateProject(p)) std::abort();
  }
  for (const auto& r : s.RulesEngine().GetRules()) {
    if (rules::ValidateRule(r)) std::abort();
  }
  return 0;
}
