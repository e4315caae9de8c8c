/*
 * Compares projects and converts them and their settings to and from the data-file form. Project
 * hands nested objects to its two sides and its settings, which read and write themselves. The key
 * texts must match between ToObject and FromObject, because a key missing on reading falls back to
 * a default without an error.
 */
#include "model/project.h"

namespace quorvane::model {

void SyncSettings::ToObject(config::MutableObject object) const {
  object.SetInt("detect", FileChangeDetection.Number());
  object.SetBool("deleteOrphaned", DeleteTargetOrphanedFiles);
}

void SyncSettings::FromObject(const config::Object& object) {
  if (!object) return;
  // EnumNumberFrom checks the range before the number is narrowed to 8 bits, so a stored 257 reads
  // as 0 and not as 1.
  FileChangeDetection = FileChangeDetect::FromNumber(EnumNumberFrom(object.Int("detect")));
  DeleteTargetOrphanedFiles = object.Bool("deleteOrphaned");
}

bool Project::SameAs(const Project& other) const {
  return Name == other.Name && Notes == other.Notes && Origin.SameAs(other.Origin) &&
         Target.SameAs(other.Target) && Settings.Equals(other.Settings) && Rules == other.Rules;
}

void Project::ToObject(config::MutableObject object) const {
  object.SetStr("id", Id.HashId());
  object.SetStr("name", Name);
  object.SetStr("notes", Notes);
  object.SetTime("created", Created);
  object.SetTime("modified", Modified);
  object.SetTime("lastSync", LastSync);
  Origin.ToObject(object.AddObject("origin"));
  Target.ToObject(object.AddObject("target"));
  Settings.ToObject(object.AddObject("settings"));
  config::MutableArray rules = object.AddArray("rules");
  for (const RuleId& id : Rules) rules.AddStr(id.HashId());
}

void Project::FromObject(const config::Object& object) {
  if (!object) return;
  Id = ProjectIdFromHash(object.Str("id"));
  Name = object.Str("name");
  Notes = object.Str("notes");
  Created = object.Time("created");
  Modified = object.Time("modified");
  LastSync = object.Time("lastSync");
  Origin.FromObject(object.GetObject("origin"));
  Target.FromObject(object.GetObject("target"));
  Settings.FromObject(object.GetObject("settings"));
  // Reading may go into a project that already holds rules; without the clear, the stored ones
  // would be appended to them.
  Rules.clear();
  for (const std::string& text : object.GetArray("rules").Strings()) {
    // The declaration doubles as the test: an id that converts to false is skipped.
    if (RuleId id = RuleIdFromHash(text)) Rules.push_back(id);
  }
}

}  // namespace quorvane::model
