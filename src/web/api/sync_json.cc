/*
 * Turns the state and results of simulate and synchronise runs into JSON for the web routes, and
 * decodes the synchronise request. A stored run becomes a plain record through the conversion
 * functions, and the WriteJson overloads write such records in a fixed key order. The result
 * routes take a second path: a stage machine writes the head, sorts, then converts and writes one
 * item at a time, handing out the text in pieces. Both paths share the head and tail writers,
 * which keeps their output alike. Item records hold views into the item they came from, so they
 * must be written before that item changes.
 */
#include "web/api/sync_json.h"

#include <algorithm>
#include <chrono>

#include "engine/text_checks.h"
#include "model/path_text.h"
#include "util/memory.h"
#include "util/strings.h"
#include "util/text_forms.h"
#include "web/api/json_util.h"

namespace quorvane::web::api {

namespace bj = boost::json;

namespace {

// At most one of each separator goes, slash first: "/\a" gives "a", "\/a" gives "/a" and "//a"
// gives "/a". The result points into the caller's text and must not outlive it.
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
  if (!r.saveError.empty()) o.emplace("saveError", r.saveError);
}

util::Result<SynchronizeRequestJson> DecodeSynchronizeRequestJson(const bj::value& v) {
  SynchronizeRequestJson r;
  // A null body is not an error: it gives a request with an empty id and no items.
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
    // A null element still adds an item, with empty p and t, so the list keeps its length: [null]
    // decodes to one item.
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
  // With '/', "a/b//" is "a/b" by now and the separator at 1 gives "b"; "a/" has become "a", holds
  // no separator and is returned whole.
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

std::string LastStepPath(std::string_view raw) {
  std::string path(raw);
  if (model::IsUNCPath(path)) path = model::PathFromUNC(path);
  // Roots are kept whole; without this, "C:\" would lose its separator below and come back as
  // "C:".
  if (path == "/" || path == "\\" || util::EndsWith(path, ":\\")) return path;
  // A slash anywhere wins over backslashes: "a\b/c\d" gives "c\d".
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

// Texts in the record are views, so `item` must stay unchanged until the record is written.
// SimulateAnswer refills one item for the whole list and depends on this order.
FileItemJson ToFileItemJson(const engine::SimulateFileItem& item) {
  FileItemJson r;
  r.p = trimmedView(item.Path);
  r.t = item.Type.String();
  r.r = item.Reason.String();
  r.d = item.Difference;
  r.sz = item.Size;
  r.dsz = item.SizeDifference;
  // Only modified and deleted items can start selected, and NotPreselected takes that away: a
  // deleted item with the flag set gives false, an unmodified one gives false either way.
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
  // The cast drops fractions, so 1,900 ms counts as 1 second. A negative time becomes 0, since the
  // unsigned conversion would otherwise wrap it to a huge value.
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

// Differs from NoRunState in its status, simulated rather than done, and in carrying a time: `now`
// serves as both start and end.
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

std::vector<std::uint32_t> OrderSimulateResults(const engine::SimulateResults& items) {
  return items.DisplayOrder();
}

std::vector<const engine::SynchronizeFileItem*> OrderSyncResults(
    const std::vector<engine::SynchronizeFileItem>& items) {
  // Holds what the sort compares, so IsSuccess is asked once per item rather than in every
  // comparison. `path` and `item` point into `items`, which must stay in place as long as the
  // returned pointers are used.
  struct Key {
    bool success;
    std::string_view path;
    const engine::SynchronizeFileItem* item;
  };
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back({item.Operation.IsSuccess(), item.Path, &item});
  // A failure sorts before a success: b ok, c failed, a ok comes out as c, a, b. std::sort is not
  // stable, so items equal in both parts may land in either order.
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
  // An unset list is written as null, an empty one as [], so the two cases stay distinct in the
  // answer.
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : *list) WriteJson(w, item);
  w.EndArray();
}

// The members of ProjectSyncInfoJson before the result lists.
void writeInfoHead(json::Writer& w, const ProjectSyncInfoJson& r) {
  // The object opened here is closed by writeInfoTail. Between the two calls the "items" and
  // "results" members must be written.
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
}

// The members after the result lists.
void writeInfoTail(json::Writer& w, const ProjectSyncInfoJson& r) {
  w.Key("stats");
  writeOptional(w, r.stats);
  w.EndObject();
}

// The members of ProjectSyncInfoJson in their order, with the two result lists written by
// `items` and `results`.
template <typename Items, typename Results>
void writeInfo(json::Writer& w, const ProjectSyncInfoJson& r, Items items, Results results) {
  // The order of these calls fixes the key order; ResultsAnswer repeats it by hand, so a change
  // here needs the same change there.
  writeInfoHead(w, r);
  w.Key("items");
  items();
  w.Key("results");
  results();
  writeInfoTail(w, r);
}

// {"ok": ..., "info": ...}, the shape of every answer about a run.
template <typename WriteInfo>
void writeAnswer(json::Writer& w, bool ok, bool hasInfo, WriteInfo info) {
  w.BeginObject();
  w.Key("ok");
  w.Bool(ok);
  w.Key("info");
  // `info` runs only when there is a run, which is what lets the callers' lambdas dereference
  // their optional without a check.
  if (hasInfo) {
    info();
  } else {
    w.Null();
  }
  w.EndObject();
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

namespace {

// Answers with this many items give their memory back to the system when they are done.
constexpr std::size_t kLargeAnswer = 10000;

// The answer of a results route, written piece by piece. The head (everything before the list)
// is the first piece, so the client has it before the list is ordered; then the list in pieces
// of about kPieceBytes; then the tail. The writer keeps its place between pieces.
class ResultsAnswer {
 public:
  // Pieces of about `pieceBytes` are handed to the frame: large enough that the per-piece cost
  // vanishes, small enough that an answer never sits in memory whole.
  ResultsAnswer(std::optional<projects::ProjectSyncInfo> info, std::size_t pieceBytes)
      : info_(std::move(info)), w_(buffer_), pieceBytes_(pieceBytes) {}
  virtual ~ResultsAnswer() = default;

  // Appends to `out` without clearing it, and the last piece arrives together with false, so a
  // caller must use `out` even when the result says there is no more.
  bool Next(std::string& out) {
    const bool more = write();
    out.append(buffer_);
    buffer_.clear();
    return more;
  }

 protected:
  // The list's members: before the list, its items from `next_`, after it.
  virtual void listHead() = 0;
  virtual void order() = 0;
  virtual std::size_t count() const = 0;
  virtual void item(std::size_t at) = 0;
  virtual void listTail() = 0;

  std::optional<projects::ProjectSyncInfo> info_;
  std::string buffer_;
  json::Writer w_;

 private:
  // Each call runs the current stage and returns true while text is still to come. A run with
  // three small items takes two calls: the first gives the head up to the open list, the second
  // sorts, writes all three and closes the answer.
  bool write() {
    switch (stage_) {
      case Stage::kHead:
        w_.BeginObject();
        w_.Key("ok");
        w_.Bool(info_.has_value());
        w_.Key("info");
        // Without a run the whole answer fits the first piece: {"ok":false,"info":null}.
        if (!info_) {
          w_.Null();
          w_.EndObject();
          stage_ = Stage::kDone;
          return false;
        }
        // Kept in a member because writeInfoTail needs its stats in a later call.
        state_ = ToProjectSyncInfoJson(*info_);
        writeInfoHead(w_, state_);
        listHead();
        stage_ = Stage::kOrder;
        return true;
      case Stage::kOrder:
        order();
        // The stage moves on before falling through, so later calls skip the sort and go straight
        // to the items.
        stage_ = Stage::kItems;
        [[fallthrough]];
      case Stage::kItems:
        while (next_ < count() && buffer_.size() < pieceBytes_) item(next_++);
        // The size is tested before each item, so a piece can pass the limit by part of one item:
        // with a limit of 100 and items of about 40 bytes it stops after three, at about 120. If
        // the last item was among them, the tail joins this piece.
        if (next_ < count()) return true;
        listTail();
        writeInfoTail(w_, state_);
        w_.EndObject();
        stage_ = Stage::kDone;
        if (count() >= kLargeAnswer) util::ReleaseFreeMemory();
        return false;
      case Stage::kDone:
        break;
    }
    return false;
  }

  enum class Stage { kHead, kOrder, kItems, kDone };
  // Must be above zero, or the item loop never writes.
  const std::size_t pieceBytes_;
  Stage stage_ = Stage::kHead;
  ProjectSyncInfoJson state_;
  std::size_t next_ = 0;
};

class SimulateAnswer final : public ResultsAnswer {
 public:
  using ResultsAnswer::ResultsAnswer;

 private:
  const engine::SimulateResults& results() const { return *info_->SimulateResults; }
  void listHead() override {
    w_.Key("items");
    w_.BeginArray();
  }
  void order() override { order_ = OrderSimulateResults(results()); }
  std::size_t count() const override { return order_.size(); }
  void item(std::size_t at) override {
    // Each Get overwrites item_, which the record views, so converting and writing must finish
    // before the next index.
    results().Get(order_[at], item_);
    WriteJson(w_, ToFileItemJson(item_));
  }
  void listTail() override {
    // The null "results" member keeps both list keys present, in the order writeInfo uses.
    w_.EndArray();
    w_.Key("results");
    w_.Null();
  }

  std::vector<std::uint32_t> order_;
  engine::SimulateFileItem item_;  // reused: its buffers serve every item
};

class SyncAnswer final : public ResultsAnswer {
 public:
  using ResultsAnswer::ResultsAnswer;

 private:
  void listHead() override {
    w_.Key("items");
    w_.Null();
    w_.Key("results");
    w_.BeginArray();
  }
  void order() override {
    if (info_->SyncResult) order_ = OrderSyncResults(info_->SyncResult->Items);
  }
  std::size_t count() const override { return order_.size(); }
  void item(std::size_t at) override { WriteJson(w_, ToSynchronizeFileItemJson(*order_[at])); }
  void listTail() override { w_.EndArray(); }

  // Pointers into the items held through info_, which this object keeps and does not change.
  std::vector<const engine::SynchronizeFileItem*> order_;
};

template <typename Answer>
BodyStream streamOf(std::optional<projects::ProjectSyncInfo> info, std::size_t pieceBytes) {
  // Shared ownership keeps the answer alive as long as any copy of the stream. Copies share one
  // position, so an answer can be read through only once.
  auto answer = std::make_shared<Answer>(std::move(info), pieceBytes);
  return [answer](std::string& out) { return answer->Next(out); };
}

std::string wholeText(const BodyStream& pieces) {
  std::string out;
  // Next appends, so the pieces join up in `out`; the empty body loses nothing, as the final call
  // adds its text before returning false.
  while (pieces(out)) {
  }
  return out;
}

}  // namespace

BodyStream SimulateResultsStream(std::optional<projects::ProjectSyncInfo> info,
                                 std::size_t pieceBytes) {
  return streamOf<SimulateAnswer>(std::move(info), pieceBytes);
}

BodyStream SyncResultsStream(std::optional<projects::ProjectSyncInfo> info,
                             std::size_t pieceBytes) {
  return streamOf<SyncAnswer>(std::move(info), pieceBytes);
}

std::string SimulateResultsText(const std::optional<projects::ProjectSyncInfo>& info) {
  return wholeText(SimulateResultsStream(info));
}

std::string SyncResultsText(const std::optional<projects::ProjectSyncInfo>& info) {
  return wholeText(SyncResultsStream(info));
}

}  // namespace quorvane::web::api
