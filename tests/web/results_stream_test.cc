// The result answers as the routes send them: piece by piece over HTTP, byte for byte the answer
// the records give when written whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connections/sync_connector.h"
#include "engine/simulate_results.h"
#include "engine/sync_simulator.h"
#include "web/api/sync_json.h"
#include "web/json_response.h"
#include "web_fixture.h"

namespace quorvane::web {
namespace {

using namespace api;
using model::ProjectSyncFileType;
using testing::WebFixture;

// A fixed base time for the files put writes, so that equal, newer and older depend only on shift
// and not on the clock.
constexpr std::int64_t kBaseSec = 1'700'000'000;

class ResultsStreamTest : public ::testing::Test, public WebFixture {
 protected:
  // Writes a file under side o or t and sets its access and modification time to kBaseSec plus
  // shift. It returns void because ASSERT_EQ needs that; a failed assertion leaves put but not its
  // caller.
  void put(const std::string& side, const std::string& relative, std::int64_t shift = 0,
           const std::string& content = "content") {
    const auto p = tmp.WriteFile(side + "/" + relative, content);
    struct timespec ts[2] = {{kBaseSec + shift, 0}, {kBaseSec + shift, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }

  // A few hundred items of every type and reason, names that are not UTF-8 among them.
  engine::SyncSimulateResult simulate() {
    // i % 7 picks the case and i % 5 the folder spelling: i = 3 gives d3/older3, i = 10 gives
    // d3-x/older10. The character - sorts before /, so d3-x/ precedes d3/ when whole paths are
    // compared, although d3 precedes d3-x when folder names are. A walk folder by folder would
    // therefore give another order than a sort of the path texts.
    for (int i = 0; i < 300; ++i) {
      const std::string folder = "d" + std::to_string(i % 7) + (i % 5 == 0 ? "-x/" : "/");
      const std::string n = std::to_string(i);
      switch (i % 7) {
        case 0: put("o", folder + "new" + n + ".txt"); break;
        case 1: put("o", folder + "same" + n + ".txt"); put("t", folder + "same" + n + ".txt"); break;
        case 2: put("o", folder + "newer" + n + ".md", 100); put("t", folder + "newer" + n + ".md"); break;
        case 3: put("o", folder + "older" + n); put("t", folder + "older" + n, 100); break;
        // d1 also exists on side o, through case 1, so these orphans are single files missing from
        // a shared folder and not a target-only folder like gone.
        case 4: put("t", "d1/orphan" + n + ".bin"); break;
        case 5: put("o", folder + "skip" + n + ".tmp"); break;
        case 6: put("o", folder + "bad\xff" + n + ".txt"); break;
      }
    }
    put("o", "clash");            // a file facing a folder
    put("t", "clash/inside");
    put("t", "gone/a/b.txt");     // a target-only folder: one item
    put("o", "caf\xe9/x.txt");    // a folder whose name is not UTF-8
    rules::Rule rule;
    rule.Name = "temporary";
    rule.Type = std::string(rules::kTypeAll);
    rules::Condition condition;
    condition.Field = "name";
    condition.Operator = "endsWith";
    condition.ValueString = ".tmp";
    rule.Conditions.push_back(condition);

    auto connector = connections::NewSyncConnector(log::Logger::Discard(), nullptr);
    engine::SyncSimulator simulator(log::Logger::Discard(), *connector, nullptr);
    auto side = [&](const char* name) {
      model::SyncServer s;
      s.Protocol = model::Protocol::kLocal;
      s.Directory = (tmp / name).string();
      return s;
    };
    auto result = simulator.Simulate(side("o"), side("t"), model::FileChangeDetect::kTime, true,
                                     {rule});
    connector->Shutdown();
    return result;
  }

  // What `route` sends, fetched over HTTP.
  testing::HttpResult fetch(const std::string& route, BodyStream stream) {
    // The last fetch of the test sets a route again and expects the new answer, so Set has to
    // replace an earlier handler. The stream is captured by value because the handler stays in the
    // router after fetch returns.
    EXPECT_TRUE(server->router().Set("POST", route,
                                     [stream](Request&, Response& res) {
                                       responseJsonStream(res, stream);
                                     }));
    return Post(route, "{}");
  }
};

// The expected text is built without the streams: every item becomes a record, an ordinary sort
// orders the records and JsonText writes them in one go. The streamed body must equal it to the
// byte.
TEST_F(ResultsStreamTest, StreamedAnswersAreTheWholeAnswers) {
  Start(false);
  engine::SyncSimulateResult simulated = simulate();
  ASSERT_TRUE(simulated.Success) << simulated.ErrorMessage;
  projects::ProjectSyncInfo info;
  info.Id = model::ProjectId(4);
  info.SyncId = model::ProjectSyncId(9);
  info.Status = model::ProjectSyncStatus::kSimulated;
  info.SimulateResults = std::make_shared<const engine::SimulateResults>(
      engine::SimulateResults::FromSimulation(simulated));
  const engine::SimulateResults& list = *info.SimulateResults;
  ASSERT_GT(list.size(), 300u);

  // The whole answer from records, in the order a sort of the path texts gives.
  std::vector<engine::SimulateFileItem> items(list.begin(), list.end());
  // Sorts indexes, not items: first by the type's position, then by path. The sort is stable, so
  // equal pairs keep list order.
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int pa = items[a].Type.SortPosition(), pb = items[b].Type.SortPosition();
    return pa != pb ? pa < pb : items[a].Path < items[b].Path;
  });
  ProjectSyncInfoJson state = ToProjectSyncInfoJson(info);
  state.items.emplace();
  std::vector<std::string> kinds;
  for (std::size_t at : order) {
    state.items->push_back(ToFileItemJson(items[at]));
    kinds.push_back(std::string(items[at].Type.String()) + "/" +
                    std::string(items[at].Reason.String()));
  }
  const std::string whole = JsonText(SimulateResponseJson{true, state});
  // unique drops only neighbours, so the list is sorted first. The seven kinds expected below show
  // that the data from simulate() reaches each of these combinations.
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"deleted/", "modified/missing", "modified/time-newer",
                                             "skipped/", "skipped/rule", "unmodified/time-equal",
                                             "unmodified/time-older"}));
  // The bytes ef bf bd are U+FFFD, the replacement character that stands in the JSON for the byte
  // ff.
  EXPECT_NE(whole.find("bad\xef\xbf\xbd"), std::string::npos) << "names that are not UTF-8";

  // Small pieces, so that items are split across many of them.
  auto sim = fetch("/api/simulate-result", SimulateResultsStream(info, 1000));
  EXPECT_EQ(sim.status, 200u) << sim.error;
  // The answer goes out in pieces without its length announced, so it is chunked.
  EXPECT_EQ(sim.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(sim.body, whole);
  EXPECT_EQ(SimulateResultsText(info), whole);

  engine::SynchronizeResult result;
  // Every third item, starting with the first, is a failed copy. All carry a message with a byte
  // that is not UTF-8, so its replacement is compared in this answer too.
  for (std::size_t i = 0; i < items.size(); ++i) {
    engine::SynchronizeFileItem done;
    done.RelativePath = items[i].Path;
    done.Operation = i % 3 == 0 ? model::SynchronizeOperationResult::kCopyFailed
                                : model::SynchronizeOperationResult::kCopied;
    done.ErrorMessage = "disk \xff full";
    result.Items.push_back(done);
  }
  info.SyncResult = std::make_shared<const engine::SynchronizeResult>(result);
  state = ToProjectSyncInfoJson(info);
  state.results.emplace();
  for (const auto* item : OrderSyncResults(info.SyncResult->Items)) {
    state.results->push_back(ToSynchronizeFileItemJson(*item));
  }
  const std::string wholeSync = JsonText(SyncResultsResponseJson{true, state});
  auto sync = fetch("/api/sync-result", SyncResultsStream(info, 1000));
  EXPECT_EQ(sync.status, 200u) << sync.error;
  EXPECT_EQ(sync.body, wholeSync);

  // Without an info the answer is still valid JSON, with ok false and a null info.
  auto none = fetch("/api/simulate-result", SimulateResultsStream(std::nullopt));
  EXPECT_EQ(none.body, R"({"ok":false,"info":null})");
}

}  // namespace
}  // namespace quorvane::web
