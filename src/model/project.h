#pragma once

#include <string>
#include <vector>

#include "config/object.h"
#include "model/enums.h"
#include "model/ids.h"
#include "model/sync_server.h"
#include "util/time.h"

namespace quorvane::model {

// Per-project comparison settings.
struct SyncSettings {
  FileChangeDetect FileChangeDetection = FileChangeDetect::kTime;
  // Whether target items without an origin counterpart are listed for deletion.
  bool DeleteTargetOrphanedFiles = false;

  SyncSettings Clone() const { return *this; }
  bool Equals(const SyncSettings& other) const {
    return FileChangeDetection == other.FileChangeDetection &&
           DeleteTargetOrphanedFiles == other.DeleteTargetOrphanedFiles;
  }

  void ToObject(config::MutableObject object) const;
  // "detect" absent gives time, "deleteOrphaned" absent gives false; none changes nothing.
  void FromObject(const config::Object& object);
};

// A synchronisation project: an origin and a target side, settings and the rules applied. A
// plain value; copies are deep.
struct Project {
  // 0 until saved for the first time.
  ProjectId Id;
  // Unique among projects ignoring letter case (enforced by the project manager).
  std::string Name;
  std::string Notes;
  util::Time Created;
  util::Time Modified;
  // End of the last successful synchronisation; the zero time if never.
  util::Time LastSync;
  SyncServer Origin;
  SyncServer Target;
  SyncSettings Settings;
  // The rules applied, in the order the user gave them.
  std::vector<RuleId> Rules;

  Project Clone() const { return *this; }

  // Same name, notes, sides (SyncServer::SameAs), settings and rule list (same ids, same
  // order). Ids, times and Extra are not compared; the import uses this to recognise a
  // project that already exists.
  bool SameAs(const Project& other) const;

  void ToObject(config::MutableObject object) const;
  // Absent texts read as empty and absent times as the zero time; "origin", "target" and
  // "settings" are applied only when present; rule entries that are not valid rule ids are
  // dropped, the rest keep their order. A none object changes nothing.
  void FromObject(const config::Object& object);
};

}  // namespace quorvane::model
