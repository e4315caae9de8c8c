// The data-file reader on arbitrary bytes: decoding, then handing the sections to their owners
// as a start does, then writing them back as a save does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/data_file.h"
#include "connections/sync_connector.h"
#include "log/manager.h"
#include "projects/project_manager.h"
#include "rules/rules_engine.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto connector = connections::NewSyncConnector(log::Logger::Discard(), nullptr);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = app::DecodeDataFile(bytes);
  if (!doc.ok()) return 0;
  rules::RulesEngine engine;
  projects::ProjectManager manager(log::Logger::Discard(), *connector, engine, nullptr,
                                   [](const std::string&) { return 3; });
  manager.FromObject(doc->GetObject("quorvane.projects"));
  const config::Object rulesSection = doc->GetObject("quorvane.rules");
  engine.LoadRules(rulesSection);
  engine.LoadPermissions(rulesSection);
  (void)model::ProjectIdFromHash(doc->Str("quorvane.project.sel"));

  config::MutableObject saved = doc->Mutable();
  saved.SetObject("quorvane.projects", manager.ToObject());
  config::MutableObject rulesOut = saved.AddObject("quorvane.rules");
  engine.SaveRules(rulesOut);
  engine.SavePermissions(rulesOut);
  (void)saved.MarshalJSONIndent();
  return 0;
}
