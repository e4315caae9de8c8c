#include "web/api/sync_json.h"

#include <algorithm>
#include <chrono>

#include "engine/text_checks.h"
#include "model/path_text.h"
#include "util/strings.h"
#include "util/text_forms.h"
#include "web/api/json_util.h"

namespace quorvane::web::api {

namespace bj = boost::json;

namespace {

std::string_view trimmedView(std::string_view path) {
  if (util::StartsWith(path, "/")) path.remove_prefix(1);
  if (util::StartsWith(path, "\\")) path.remove_prefix(1);
  return path;
}

// Names come from listings and may not be valid UTF-8; answers always are.
std::string utf8(std::string_view text) { return engine::ToValidUtf8(text); }

void writeText(json::Writer& w, std::string_view text) {
  if (engine::IsValidUtf8(text)) {
    w.String(text);
  } else {
    w.String(engine::ToValidUtf8(text));
  }
}

}  // namespace

void tag_invoke(bj::value_from_tag, bj::value& jv, const CancelSimulateResponseJson& r) {
  jv.emplace_object().emplace("ok", r.ok);
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const SynchronizeItemJson& r) {
  bj::object& o = jv.emplace_object();
  o.emplace("p", r.p);
  o.emplace("t", r.t);
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const SynchronizeRequestJson& r) {
  bj::object& o = jv.emplace_object();
  o.emplace("id", r.id);
  o.emplace("items", json::ValueOf(r.items, o.storage()));
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const EventUpdateResponseJson& r) {
  bj::object& o = jv.emplace_object();
  o.emplace("event", r.event);
  if (!r.rules.empty()) o.emplace("rules", json::ValueOf(r.rules, o.storage()));
}

util::Result<SynchronizeRequestJson> DecodeSynchronizeRequestJson(const bj::value& v) {
  SynchronizeRequestJson r;
  if (v.is_null()) return r;
  if (!v.is_object()) return json::TypeError(v, "(body)", "object");
  json::Reader in(v.get_object(), "");
  if (util::Error err = in.Text("id", r.id)) return err;
  auto items = in.Array("items");
  if (!items.ok()) return items.error();
  if (*items == nullptr) return r;
  r.items.reserve((*items)->size());
  for (const bj::value& e : **items) {
    SynchronizeItemJson item;
    if (!e.is_null()) {
      if (!e.is_object()) return json::TypeError(e, "items", "object");
      json::Reader it(e.get_object(), "items");
      if (util::Error err = it.Text("p", item.p)) return err;
      if (util::Error err = it.Text("t", item.t)) return err;
    }
    r.items.push_back(std::move(item));
  }
  return r;
}

std::string TrimItemPath(std::string_view path) { return std::string(trimmedView(path)); }

namespace {

// The last element of a path whose separator is `sep`: trailing separators dropped, a path of
// separators only gives one separator.
std::string lastElement(std::string_view path, char sep) {
  while (!path.empty() && path.back() == sep) path.remove_suffix(1);
  if (path.empty()) return std::string(1, sep);
  std::size_t at = path.rfind(sep);
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

std::string LastStepPath(std::string_view raw) {
  std::string path(raw);
  if (model::IsUNCPath(path)) path = model::PathFromUNC(path);
  if (path == "/" || path == "\\" || util::EndsWith(path, ":\\")) return path;
  if (path.find('/') != std::string::npos) return lastElement(path, '/');
  if (path.find('\\') != std::string::npos) return lastElement(path, '\\');
  return path;
}

std::string SyncResultLine(const engine::SynchronizeFileItem& item) {
  switch (item.Operation) {
    case model::SynchronizeOperationResult::kDeleted:
      return "File deleted";
    case model::SynchronizeOperationResult::kDeleteFailed:
      return "File delete failed: " + item.ErrorMessage;
    case model::SynchronizeOperationResult::kCopied:
      return "File copied";
    case model::SynchronizeOperationResult::kCopyFailed:
      return "File copy failed: " + item.ErrorMessage;
    default:
      return {};
  }
}

FileItemJson ToFileItemJson(const engine::SimulateFileItem& item) {
  FileItemJson r;
  r.p = trimmedView(item.Path);
  r.t = item.Type.String();
  r.r = item.Reason.String();
  r.d = item.Difference;
  r.sz = item.Size;
  r.dsz = item.SizeDifference;
  r.s = (item.Type == model::ProjectSyncFileType::kModified ||
         item.Type == model::ProjectSyncFileType::kDeleted) &&
        !item.NotPreselected;
  r.dir = item.IsDir;
  r.c = item.Comparable;
  r.n = item.Problem;
  return r;
}

SynchronizeFileItemJson ToSynchronizeFileItemJson(const engine::SynchronizeFileItem& item) {
  SynchronizeFileItemJson r;
  r.p = trimmedView(item.RelativePath);
  r.r = SyncResultLine(item);
  r.s = item.Operation.IsSuccess();
  return r;
}

SyncResultsStatsJson ToSyncResultsStatsJson(const engine::SynchronizeResult& result) {
  SyncResultsStatsJson r;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(result.Time).count();
  r.timeSec = seconds > 0 ? static_cast<std::uint32_t>(seconds) : 0;
  r.copied = result.Copied;
  r.deleted = result.Deleted;
  r.errors = result.Errors;
  r.skipped = result.Skipped;
  r.cancelled = result.Cancelled;
  return r;
}

ProjectSyncInfoJson ToProjectSyncInfoJson(const projects::ProjectSyncInfo& info) {
  ProjectSyncInfoJson r;
  r.id = info.Id.HashId();
  if (!info.SyncId.IsNone()) r.syncId = info.SyncId.String();
  r.started = util::formatTimeIso(info.Started);
  r.ended = util::formatTimeIso(info.Ended);
  r.status = std::string(info.Status.String());
  r.failed = info.Failed;
  r.error = utf8(info.ErrorMessage);
  r.errorDetails = utf8(info.ErrorDetails);
  r.warning = info.Warning;
  if (info.LastStep) {
    ProjectSyncLastStepJson step;
    step.op = std::string(info.LastStep->UpdateOp.String());
    step.path = utf8(LastStepPath(info.LastStep->UpdatePath));
    step.index = info.LastStep->ProgressIndex;
    step.total = info.LastStep->ProgressTotal;
    r.lastStep = std::move(step);
  }
  if (info.SyncResult) r.stats = ToSyncResultsStatsJson(*info.SyncResult);
  return r;
}

ProjectSyncInfoJson NoRunState(model::ProjectId id) {
  ProjectSyncInfoJson r;
  r.id = id.HashId();
  r.status = std::string(model::ProjectSyncStatus(model::ProjectSyncStatus::kDone).String());
  r.failed = true;
  r.error = std::string(kErrSyncCancelled);
  r.errorDetails = std::string(kErrTryAgain);
  return r;
}

ProjectSyncInfoJson RefusedState(model::ProjectId id, const util::Time& now) {
  ProjectSyncInfoJson r;
  r.id = id.HashId();
  r.started = util::formatTimeIso(now);
  r.ended = r.started;
  r.status = std::string(model::ProjectSyncStatus(model::ProjectSyncStatus::kSimulated).String());
  r.failed = true;
  r.error = std::string(kErrActiveSync);
  r.errorDetails = std::string(kErrTryAgain);
  return r;
}

ProjectSyncInfoJson CurrentState(model::ProjectId id,
                                 const std::optional<projects::ProjectSyncInfo>& info) {
  return info ? ToProjectSyncInfoJson(*info) : NoRunState(id);
}

std::vector<const engine::SimulateFileItem*> OrderSimulateResults(
    const std::vector<engine::SimulateFileItem>& items) {
  // The sort keys sit next to each other, so comparing two items touches one cache line of
  // keys and the two path texts, not the items themselves.
  struct Key {
    int position;
    std::string_view path;
    const engine::SimulateFileItem* item;
  };
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back({item.Type.SortPosition(), item.Path, &item});
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.position != b.position) return a.position < b.position;
    return a.path < b.path;
  });
  std::vector<const engine::SimulateFileItem*> out;
  out.reserve(keys.size());
  for (const Key& k : keys) out.push_back(k.item);
  return out;
}

std::vector<const engine::SynchronizeFileItem*> OrderSyncResults(
    const std::vector<engine::SynchronizeFileItem>& items) {
  struct Key {
    bool success;
    std::string_view path;
    const engine::SynchronizeFileItem* item;
  };
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back({item.Operation.IsSuccess(), item.Path, &item});
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.success != b.success) return !a.success;
    return a.path < b.path;
  });
  std::vector<const engine::SynchronizeFileItem*> out;
  out.reserve(keys.size());
  for (const Key& k : keys) out.push_back(k.item);
  return out;
}

namespace {

template <typename T>
void writeOptional(json::Writer& w, const std::optional<T>& v) {
  if (v) {
    WriteJson(w, *v);
  } else {
    w.Null();
  }
}

template <typename T>
void writeList(json::Writer& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : *list) WriteJson(w, item);
  w.EndArray();
}

// The members of ProjectSyncInfoJson in their order, with the two result lists written by
// `items` and `results`.
template <typename Items, typename Results>
void writeInfo(json::Writer& w, const ProjectSyncInfoJson& r, Items items, Results results) {
  w.BeginObject();
  w.Key("id");
  w.String(r.id);
  w.Key("syncId");
  w.String(r.syncId);
  w.Key("started");
  w.String(r.started);
  w.Key("ended");
  w.String(r.ended);
  w.Key("status");
  w.String(r.status);
  w.Key("failed");
  w.Bool(r.failed);
  if (!r.error.empty()) {
    w.Key("error");
    writeText(w, r.error);
  }
  if (!r.errorDetails.empty()) {
    w.Key("errorDetails");
    writeText(w, r.errorDetails);
  }
  if (!r.warning.empty()) {
    w.Key("warning");
    writeText(w, r.warning);
  }
  w.Key("lastStep");
  writeOptional(w, r.lastStep);
  w.Key("items");
  items();
  w.Key("results");
  results();
  w.Key("stats");
  writeOptional(w, r.stats);
  w.EndObject();
}

// {"ok": ..., "info": ...}, the shape of every answer about a run.
template <typename WriteInfo>
void writeAnswer(json::Writer& w, bool ok, bool hasInfo, WriteInfo info) {
  w.BeginObject();
  w.Key("ok");
  w.Bool(ok);
  w.Key("info");
  if (hasInfo) {
    info();
  } else {
    w.Null();
  }
  w.EndObject();
}

template <typename Items, typename Results>
std::string resultsAnswer(const std::optional<projects::ProjectSyncInfo>& info,
                          std::size_t sizeHint, Items items, Results results) {
  std::string out;
  out.reserve(256 + sizeHint);
  json::Writer w(out);
  writeAnswer(w, info.has_value(), info.has_value(), [&] {
    writeInfo(
        w, ToProjectSyncInfoJson(*info), [&] { items(w); }, [&] { results(w); });
  });
  return out;
}

}  // namespace

void WriteJson(json::Writer& w, const ProjectSyncLastStepJson& r) {
  w.BeginObject();
  w.Key("op");
  w.String(r.op);
  w.Key("path");
  writeText(w, r.path);
  w.Key("index");
  w.Int(r.index);
  w.Key("total");
  w.Int(r.total);
  w.EndObject();
}

void WriteJson(json::Writer& w, const SyncResultsStatsJson& r) {
  w.BeginObject();
  w.Key("timeSec");
  w.Uint(r.timeSec);
  w.Key("copied");
  w.Uint(r.copied);
  w.Key("deleted");
  w.Uint(r.deleted);
  w.Key("errors");
  w.Uint(r.errors);
  w.Key("skipped");
  w.Uint(r.skipped);
  w.Key("cancelled");
  w.Bool(r.cancelled);
  w.EndObject();
}

void WriteJson(json::Writer& w, const FileItemJson& r) {
  w.BeginObject();
  w.Key("p");
  writeText(w, r.p);
  w.Key("t");
  w.String(r.t);
  w.Key("r");
  w.String(r.r);
  w.Key("d");
  w.Int(r.d);
  w.Key("sz");
  w.Int(r.sz);
  w.Key("dsz");
  w.Int(r.dsz);
  w.Key("s");
  w.Bool(r.s);
  w.Key("dir");
  w.Bool(r.dir);
  w.Key("c");
  w.Bool(r.c);
  if (!r.n.empty()) {
    w.Key("n");
    writeText(w, r.n);
  }
  w.EndObject();
}

void WriteJson(json::Writer& w, const SynchronizeFileItemJson& r) {
  w.BeginObject();
  w.Key("p");
  writeText(w, r.p);
  w.Key("r");
  writeText(w, r.r);
  w.Key("s");
  w.Bool(r.s);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ProjectSyncInfoJson& r) {
  writeInfo(
      w, r, [&] { writeList(w, r.items); }, [&] { writeList(w, r.results); });
}

void WriteJson(json::Writer& w, const SimulateResponseJson& r) {
  writeAnswer(w, r.ok, r.info.has_value(), [&] { WriteJson(w, *r.info); });
}

void WriteJson(json::Writer& w, const SyncResultsResponseJson& r) {
  writeAnswer(w, r.ok, r.info.has_value(), [&] { WriteJson(w, *r.info); });
}

std::string SimulateResultsText(const std::optional<projects::ProjectSyncInfo>& info) {
  static const std::vector<engine::SimulateFileItem> kNone;
  const auto& stored = info && info->SimulateResults ? *info->SimulateResults : kNone;
  return resultsAnswer(
      info, stored.size() * 128,
      [&](json::Writer& w) {
        w.BeginArray();
        for (const engine::SimulateFileItem* item : OrderSimulateResults(stored)) {
          WriteJson(w, ToFileItemJson(*item));
        }
        w.EndArray();
      },
      [](json::Writer& w) { w.Null(); });
}

std::string SyncResultsText(const std::optional<projects::ProjectSyncInfo>& info) {
  static const std::vector<engine::SynchronizeFileItem> kNone;
  const auto& stored = info && info->SyncResult ? info->SyncResult->Items : kNone;
  return resultsAnswer(
      info, stored.size() * 64, [](json::Writer& w) { w.Null(); },
      [&](json::Writer& w) {
        w.BeginArray();
        for (const engine::SynchronizeFileItem* item : OrderSyncResults(stored)) {
          WriteJson(w, ToSynchronizeFileItemJson(*item));
        }
        w.EndArray();
      });
}

}  // namespace quorvane::web::api
