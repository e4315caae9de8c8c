// Simulate and synchronise runs: starting them, following them over the status websocket,
// fetching their results; and the events websocket of the main page.
#include <boost/json.hpp>
#include <chrono>
#include <memory>

#include "util/text_forms.h"
#include "util/time.h"
#include "web/api/api.h"
#include "web/api/json_util.h"
#include "web/api/sync_json.h"
#include "web/json_response.h"
#include "web/websocket.h"

namespace quorvane::web::api {

namespace {

using namespace std::chrono_literals;

constexpr auto kStatusPoll = 1s;
constexpr auto kStatusResend = 10s;
constexpr auto kRulesPoll = 1s;
constexpr auto kPingPeriod = 20s;
// A page that stops reading its events socket is dropped rather than kept for ever.
constexpr auto kEventsPingWriteDeadline = 10s;

// One socket's memory of what it sent last, so an unchanged state is not sent again. Lives as
// long as the socket's loop: its timers hold it.
class SocketLoop {
 public:
  SocketLoop(log::Logger& logger, bool logClose) : logger(logger), logClose(logClose) {}
  ~SocketLoop() {
    if (logClose) logger.Debug("WS connection closed");
  }
  SocketLoop(const SocketLoop&) = delete;
  SocketLoop& operator=(const SocketLoop&) = delete;

  // Sends `record` unless it serialises to the text sent last (or `always`). False when the
  // socket's loop has ended.
  template <typename T>
  bool Send(WebsocketConn& conn, const T& record, bool always) {
    std::string text;
    if constexpr (requires(json::Writer& w) { WriteJson(w, record); }) {
      text = JsonText(record);
    } else {
      try {
        text = boost::json::serialize(boost::json::value_from(record));
      } catch (const std::exception& e) {
        logger.Warnf("WS sendData Marshal error: %v", e.what());
        return false;
      }
    }
    if (!always && text == last) return !conn.Ended();
    last = text;
    return conn.SendText(std::move(text));
  }

 private:
  log::Logger& logger;
  bool logClose;
  std::string last;
};

ProjectSyncInfoJson startedState(model::ProjectId id, model::ProjectSyncId syncId,
                                 model::ProjectSyncStatus status) {
  ProjectSyncInfoJson info;
  info.id = id.HashId();
  if (!syncId.IsNone()) info.syncId = syncId.String();
  info.started = util::formatTimeIso(util::Time::Now());
  info.status = std::string(status.String());
  return info;
}

// The answer of a start request, in one place for both kinds of run.
void answerStart(Response& res, model::ProjectId id, bool started, model::ProjectSyncId syncId,
                 model::ProjectSyncStatus status) {
  SimulateResponseJson answer;
  answer.ok = started;
  answer.info = started ? startedState(id, syncId, status) : RefusedState(id, util::Time::Now());
  responseJsonText(res, JsonText(answer));
}

EventUpdateResponseJson rulesEvent(app::Server& server) {
  std::vector<rules::Rule> rules = server.RulesEngine().GetRules();
  SortRulesByCreation(rules);
  return EventUpdateResponseJson{"rules", ToProjectRuleJsonList(rules), server.SaveProblem()};
}

}  // namespace

void Api::simulateHandler(Request& req, Response& res) {
  auto body = readBody(req, res, DecodeIdRequestJson);
  if (!body.ok()) return;
  model::ProjectId id = model::ProjectIdFromHash(body->id);
  auto [started, syncId] = server.ProjectManager().Simulate(id);
  answerStart(res, id, started, syncId, model::ProjectSyncStatus::kSimulating);
}

void Api::startSynchronizeHandler(Request& req, Response& res) {
  auto request = readBody(req, res, DecodeSynchronizeRequestJson);
  if (!request.ok()) return;
  model::ProjectId id = model::ProjectIdFromHash(request->id);
  std::vector<engine::SimulateFileItem> items;
  items.reserve(request->items.size());
  for (const SynchronizeItemJson& in : request->items) {
    engine::SimulateFileItem item;
    item.Path = in.p;
    item.Type = model::ProjectSyncFileType::From(in.t);
    // An unmodified item the user picked is copied like a modified one.
    if (item.Type == model::ProjectSyncFileType::kUnmodified) {
      item.Type = model::ProjectSyncFileType::kModified;
    }
    items.push_back(std::move(item));
  }
  projects::ProjectManager& manager = server.ProjectManager();
  bool started = manager.Synchronize(id, std::move(items));
  model::ProjectSyncId syncId;
  if (started) {
    if (auto info = manager.GetProjectSyncInfo(id)) syncId = info->SyncId;
  }
  answerStart(res, id, started, syncId, model::ProjectSyncStatus::kSynchronizing);
}

void Api::cancelSyncHandler(Request& req, Response& res) {
  auto body = readBody(req, res, DecodeIdRequestJson);
  if (!body.ok()) return;
  server.ProjectManager().CancelSync(model::ProjectIdFromHash(body->id));
  responseJson(res, logger(), CancelSimulateResponseJson{true});
}

void Api::getSimulateResultsHandler(Request& req, Response& res) {
  auto body = readBody(req, res, DecodeIdRequestJson);
  if (!body.ok()) return;
  auto info = server.ProjectManager().GetProjectSyncInfo(model::ProjectIdFromHash(body->id));
  responseJsonStream(res, SimulateResultsStream(std::move(info)));
}

void Api::getSyncResultsHandler(Request& req, Response& res) {
  auto body = readBody(req, res, DecodeIdRequestJson);
  if (!body.ok()) return;
  auto info = server.ProjectManager().GetProjectSyncInfo(model::ProjectIdFromHash(body->id));
  responseJsonStream(res, SyncResultsStream(std::move(info)));
}

void Api::syncStatusHandler(Request& req, Response& res) {
  model::ProjectId id = model::ProjectIdFromHash(req.Query("id"));
  if (!server.ProjectManager().ContainsProject(id)) {
    res.Empty(http::status::unprocessable_entity);
    return;
  }
  UpgradeWebsocket(req, res, [&server = server, id](std::shared_ptr<WebsocketConn> conn) {
    projects::ProjectManager& manager = server.ProjectManager();
    auto loop = std::make_shared<SocketLoop>(conn->Logger(), true);
    // The state goes out at once, then whenever it changes, and every ten seconds regardless.
    // It never carries result lists, so its cost does not grow with them.
    auto state = [&manager, id] { return CurrentState(id, manager.GetProjectSyncInfo(id)); };
    WebsocketConn* c = conn.get();  // the timers run only while the socket lives
    if (!loop->Send(*c, state(), true)) return;
    conn->Every(kStatusPoll, [loop, c, state] { return loop->Send(*c, state(), false); });
    conn->Every(kStatusResend, [loop, c, state] { return loop->Send(*c, state(), true); });
    conn->Every(kPingPeriod, [c] { return c->Ping("PING"); });
  });
}

void Api::projectPageEventsHandler(Request& req, Response& res) {
  UpgradeWebsocket(req, res, [&server = server](std::shared_ptr<WebsocketConn> conn) {
    auto loop = std::make_shared<SocketLoop>(conn->Logger(), false);
    WebsocketConn* c = conn.get();
    // Also how the pages learn that saving fails, and that it works again.
    if (!loop->Send(*c, rulesEvent(server), true)) return;
    conn->Every(kRulesPoll,
                [loop, c, &server] { return loop->Send(*c, rulesEvent(server), false); });
    conn->Every(kPingPeriod, [c] { return c->Ping("", kEventsPingWriteDeadline); });
  });
}

}  // namespace quorvane::web::api
