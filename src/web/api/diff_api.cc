// The comparison socket of the diff page: starts the comparison of one simulated item and
// follows it until its final state.
#include <chrono>
#include <memory>

#include "util/strings.h"
#include "web/api/api.h"
#include "web/api/files_json.h"
#include "web/websocket.h"

namespace quorvane::web::api {

namespace {

using namespace std::chrono_literals;

constexpr auto kDiffPoll = 500ms;
// The final state stays on screen this long before the socket closes.
constexpr int kTicksBeforeClose = 4;  // 2 s
constexpr auto kDiffPing = 20s;

DiffResponseJson toJson(const projects::DiffResult& r) {
  DiffResponseJson j;
  j.ok = r.Success && r.DiffStatus != model::DiffStatus::kError;
  j.status = std::string(r.DiffStatus.String());
  j.diff = r.Diff;
  j.progress = r.DownloadPercent;
  j.filesEqual = r.FilesEqual;
  return j;
}

// One socket's loop: lives as long as its timers.
class DiffLoop {
 public:
  explicit DiffLoop(log::Logger& logger) : logger(logger) {}
  ~DiffLoop() { logger.Debug("WS connection closed"); }
  DiffLoop(const DiffLoop&) = delete;
  DiffLoop& operator=(const DiffLoop&) = delete;

  // Sends the state; false when the socket has ended.
  bool Send(WebsocketConn& conn, const projects::DiffResult& r) {
    DiffResponseJson j = toJson(r);
    final = !(j.ok && r.DiffStatus == model::DiffStatus::kFetching);
    return conn.SendText(ToJsonText(j));
  }
  // Counts the ticks after the final state; false when the socket should close.
  bool Linger() {
    if (++ticksAfterFinal < kTicksBeforeClose) return true;
    logger.Debug("Disconnecting WS");
    return false;
  }

  bool final = false;

 private:
  log::Logger& logger;
  int ticksAfterFinal = 0;
};

}  // namespace

void Api::fileDiffHandler(Request& req, Response& res) {
  model::ProjectId id = model::ProjectIdFromHash(req.Query("i"));
  if (!server.ProjectManager().ContainsProject(id)) {
    res.Empty(http::status::unprocessable_entity);
    return;
  }
  const std::string path = util::Trim(req.Query("p"));
  const model::ProjectSyncId syncId = model::SyncIdFrom(req.Query("s"));
  UpgradeWebsocket(req, res, [&server = server, id, syncId, path](std::shared_ptr<WebsocketConn> conn) {
    projects::ProjectManager& manager = server.ProjectManager();
    auto loop = std::make_shared<DiffLoop>(conn->Logger());
    WebsocketConn* c = conn.get();  // the timers run only while the socket lives
    if (!loop->Send(*c, manager.DiffFiles(id, syncId, path))) return;
    conn->Every(kDiffPoll, [loop, c, &manager, id, syncId, path] {
      if (loop->final) return loop->Linger();
      return loop->Send(*c, manager.DiffFiles(id, syncId, path));
    });
    conn->Every(kDiffPing, [c] { return c->Ping("PING"); });
  });
}

}  // namespace quorvane::web::api
