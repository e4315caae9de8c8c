#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/simulate_file_item.h"
#include "engine/synchronizer.h"
#include "model/ids.h"
#include "projects/project_manager.h"
#include "util/time.h"
#include "web/api/json_util.h"
#include "web/api/project_json.h"
#include "web/http_types.h"

// JSON records of the simulate and synchronise routes and their websockets, the shaping of
// result lists, and the run states the routes answer with. The records a run is reported in
// have one writer, WriteJson: the result lists, the start answers and the status socket all
// go through it.
namespace quorvane::web::api {

struct ProjectSyncLastStepJson {
  std::string op;
  std::string path;  // last element only, see LastStepPath
  std::int64_t index = 0;
  std::int64_t total = 0;
};

struct SyncResultsStatsJson {
  std::uint32_t timeSec = 0;
  std::uint32_t copied = 0;
  std::uint32_t deleted = 0;
  std::uint32_t errors = 0;
  std::uint32_t skipped = 0;
  bool cancelled = false;
};

// One simulation result. The texts are views into the item it was made from
// (ToFileItemJson), so a result list is written without copying it.
struct FileItemJson {
  std::string_view p;
  std::string_view t;
  std::string_view r;
  std::int64_t d = 0;
  std::int64_t sz = 0;
  std::int64_t dsz = 0;
  bool s = false;  // preselected
  bool dir = false;
  bool c = false;  // comparable
  std::string_view n;  // why the item cannot be synchronised; omitted when empty
};

// One synchronisation result; `p` is a view into the item it was made from.
struct SynchronizeFileItemJson {
  std::string_view p;
  std::string r;  // the result line
  bool s = false;
};

// The state of a project's run. `error`, `errorDetails` and `warning` are omitted when empty.
struct ProjectSyncInfoJson {
  std::string id;
  std::string syncId;
  std::string started;
  std::string ended;
  std::string status;
  bool failed = false;
  std::string error;
  std::string errorDetails;
  std::string warning;
  std::optional<ProjectSyncLastStepJson> lastStep;
  std::optional<std::vector<FileItemJson>> items;
  std::optional<std::vector<SynchronizeFileItemJson>> results;
  std::optional<SyncResultsStatsJson> stats;
};

struct SimulateResponseJson {
  bool ok = false;
  std::optional<ProjectSyncInfoJson> info;
};

struct SyncResultsResponseJson {
  bool ok = false;
  std::optional<ProjectSyncInfoJson> info;
};

struct CancelSimulateResponseJson {
  bool ok = false;
};

struct SynchronizeItemJson {
  std::string p;  // as received in FileItemJson
  std::string t;
};

struct SynchronizeRequestJson {
  std::string id;
  std::vector<SynchronizeItemJson> items;
};

// `rules` is omitted when empty.
struct EventUpdateResponseJson {
  std::string event;
  std::vector<ProjectRuleJson> rules;
  // Why changes do not reach the data file (the last save failed, or saving is off); omitted
  // while saving works.
  std::string saveError = {};
};

// The writer of the run records. Texts that are not valid UTF-8 (names from listings) get
// U+FFFD for their bad bytes; absent members are written as null, empty error texts omitted.
void WriteJson(json::Writer& w, const ProjectSyncLastStepJson& r);
void WriteJson(json::Writer& w, const SyncResultsStatsJson& r);
void WriteJson(json::Writer& w, const FileItemJson& r);
void WriteJson(json::Writer& w, const SynchronizeFileItemJson& r);
void WriteJson(json::Writer& w, const ProjectSyncInfoJson& r);
void WriteJson(json::Writer& w, const SimulateResponseJson& r);
void WriteJson(json::Writer& w, const SyncResultsResponseJson& r);

// A run record as JSON text.
template <typename T>
std::string JsonText(const T& record) {
  std::string out;
  json::Writer w(out);
  WriteJson(w, record);
  return out;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv,
                const CancelSimulateResponseJson& r);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const SynchronizeItemJson& r);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv,
                const SynchronizeRequestJson& r);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv,
                const EventUpdateResponseJson& r);

util::Result<SynchronizeRequestJson> DecodeSynchronizeRequestJson(const boost::json::value& v);

// --- texts of the run states ------------------------------------------------------------------

inline constexpr std::string_view kErrSyncCancelled = "The Sync process was cancelled";
inline constexpr std::string_view kErrActiveSync = "There was an active Sync process";
inline constexpr std::string_view kErrTryAgain = "Please try again";

// --- conversions ------------------------------------------------------------------------------

// The path with one leading "/" and then one leading "\" removed.
std::string TrimItemPath(std::string_view path);
// The last element of a progress path, as the status line shows it.
std::string LastStepPath(std::string_view path);
// "File copied", "File copy failed: <message>", ...; empty for anything else.
std::string SyncResultLine(const engine::SynchronizeFileItem& item);

FileItemJson ToFileItemJson(const engine::SimulateFileItem& item);
SynchronizeFileItemJson ToSynchronizeFileItemJson(const engine::SynchronizeFileItem& item);
SyncResultsStatsJson ToSyncResultsStatsJson(const engine::SynchronizeResult& result);

// The run state without result lists.
ProjectSyncInfoJson ToProjectSyncInfoJson(const projects::ProjectSyncInfo& info);
// What is sent for a project that has no run (cancelled, superseded or never started).
ProjectSyncInfoJson NoRunState(model::ProjectId id);
// What a refused start answers.
ProjectSyncInfoJson RefusedState(model::ProjectId id, const util::Time& now);
// The run state a socket or a status answer carries: the run's, or NoRunState.
ProjectSyncInfoJson CurrentState(model::ProjectId id,
                                 const std::optional<projects::ProjectSyncInfo>& info);

// Result lists in the order the pages show them. Both give positions or views of the items, so
// the stored results are never reordered or copied.
// Simulation results: modified, deleted, skipped, unmodified, then anything else; within a
// type by path in byte order.
std::vector<std::uint32_t> OrderSimulateResults(const engine::SimulateResults& items);
// Synchronisation results: failures first, then successes; within each by path in byte order.
std::vector<const engine::SynchronizeFileItem*> OrderSyncResults(
    const std::vector<engine::SynchronizeFileItem>& items);

// The answers of "/api/simulate-result" and "/api/sync-result" for the run state the handler
// got (nullopt: the project has no run), written piece by piece while they are sent: a list of
// a million items is never held as one text, and the client has the head of the answer before
// the list is even ordered. The stream keeps the run state it was given.
// `pieceBytes`: the size a piece grows to before it is handed over.
inline constexpr std::size_t kResultPieceBytes = 256 * 1024;
BodyStream SimulateResultsStream(std::optional<projects::ProjectSyncInfo> info,
                                 std::size_t pieceBytes = kResultPieceBytes);
BodyStream SyncResultsStream(std::optional<projects::ProjectSyncInfo> info,
                             std::size_t pieceBytes = kResultPieceBytes);
// The same answers as one text.
std::string SimulateResultsText(const std::optional<projects::ProjectSyncInfo>& info);
std::string SyncResultsText(const std::optional<projects::ProjectSyncInfo>& info);

}  // namespace quorvane::web::api
