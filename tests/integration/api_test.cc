// Drives the real program over its JSON API and websockets, on real local folders.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "app/crypto.h"
#include "config/object.h"
#include "integration/program.h"
#include "integration/ws_client.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "web/http_client.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

// Zero width spaces that the server shows in place of a stored password. The escapes keep them
// visible in the source.
const std::string kPlaceholder(
    "\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b");

using testing::JsonString;
using testing::LocalSide;

using testing::Program;

// The websocket client, with a wait for a run's status.
class Socket : public testing::WsClient {
 public:
  using WsClient::WsClient;

  // Reads messages until one has this status; its JSON, or null.
  bj::value WaitForStatus(const std::string& status, std::chrono::milliseconds limit,
                          std::vector<bj::value>* seen = nullptr) {
    // One deadline covers the whole wait. Each read gets only the time that is left, so a steady
    // flow of other statuses cannot stretch the limit.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!m) break;
      bj::value v = bj::parse(*m);
      // Stored before the status is compared, so the list also holds the message that ends the
      // wait.
      if (seen) seen->push_back(v);
      if (v.at("status").as_string() == status) return v;
    }
    // A null JSON value, so callers test is_null before they read any member.
    return nullptr;
  }
};

// Builds a save request as text. Only the name is quoted here: both sides must already be JSON,
// and extra members must start with a comma because they follow the target directly. The tmp- id
// belongs to a project that has not been saved yet; the answer carries the real one.
std::string projectBody(const std::string& name, const std::string& origin,
                        const std::string& target, const std::string& more = "") {
  return R"({"id":"tmp-1","name":)" + JsonString(name) + R"(,"origin":)" + origin + R"(,"target":)" +
         target + more + "}";
}

class ApiTest : public ::testing::Test {
 protected:
  // Saves a local project and answers its id.
  std::string saveLocalProject(Program& p, const std::string& name, const std::string& more = "") {
    // Every project saved this way uses the same two folders, so tests that save several depend on
    // different names alone.
    bj::value r = p.PostJson("/api/project", projectBody(name, LocalSide(dir / "origin"),
                                                         LocalSide(dir / "target"), more));
    // An ASSERT cannot be used in a function that returns a value. After a refusal the next line
    // throws instead, because the answer has no project to take an id from.
    EXPECT_TRUE(r.at("ok").as_bool()) << r;
    return std::string(r.at("project").at("id").as_string());
  }

  // Collects one text member from each element; rules need the key n and permissions need ext. A
  // null list gives an empty result rather than an exception.
  static std::vector<std::string> names(const bj::value& list, const char* key = "name") {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& e : list.as_array()) out.emplace_back(e.at(key).as_string());
    return out;
  }

  // As a fixture member it outlives the programs and sockets that are local to a test body, so
  // their data folder exists until they are gone.
  testing::TempDir dir;
};

// --- the simulate and synchronise cycle -------------------------------------------------------

TEST_F(ApiTest, SimulateThenSynchronizeASelection) {
  Program p(dir / "data");
  dir.WriteFile("origin/new.txt", "new");
  dir.WriteFile("origin/gone.txt", "vanishes before the copy");
  dir.WriteFile("origin/skip.log", "excluded by a rule");
  dir.WriteFile("origin/same.txt", "AAAA");
  dir.WriteFile("target/same.txt", "BBBB");
  dir.WriteFile("target/orphan.txt", "no origin");
  // Both files have four bytes and now the same time, but different text. Comparing by time must
  // therefore call them unmodified, and the later switch from BBBB to AAAA proves a copy took
  // place.
  auto when = fs::last_write_time(dir / "origin/same.txt");
  fs::last_write_time(dir / "target/same.txt", when);

  bj::value rule = p.PostJson(
      "/api/rule", R"({"n":"Skip logs","t":"all","c":[{"f":"name","op":"endsWith","vs":".log"}]})");
  ASSERT_TRUE(rule.at("ok").as_bool()) << rule;
  // The project below refers to the rule by this id, so the rule has to be saved first.
  std::string ruleId(rule.at("rule").at("id").as_string());

  bj::value saved = p.PostJson(
      "/api/project", projectBody("Cycle", LocalSide(dir / "origin"), LocalSide(dir / "target"),
                                  R"(,"settings":{"changeDetect":"time","deleteOrphaned":true},)"
                                  R"("ruleIds":[)" +
                                      JsonString(ruleId) + "]"));
  ASSERT_TRUE(saved.at("ok").as_bool()) << saved;
  std::string id(saved.at("project").at("id").as_string());
  // Searching backwards from position 0 can match only at the very start, so any result other than
  // 0 means the temporary prefix is gone.
  EXPECT_NE(id.rfind("tmp-", 0), 0u);
  const std::string idBody = R"({"id":)" + JsonString(id) + "}";

  bj::value started = p.PostJson("/api/simulate", idBody);
  ASSERT_TRUE(started.at("ok").as_bool()) << started;
  // The request returns while the run is still going, so the outcome has to be awaited on the
  // socket.
  EXPECT_EQ(started.at("info").at("status"), "simulating");
  EXPECT_NE(started.at("info").at("syncId"), "");

  // This one socket stays open through simulation and synchronisation, and later shows the
  // repeated final state as well.
  Socket status(p.port(), "/api/sync-status?id=" + id);
  ASSERT_EQ(status.Refused(), 0u);
  EXPECT_EQ(status.Subprotocol(), "quorvane");
  std::vector<bj::value> seen;
  ASSERT_FALSE(status.WaitForStatus("simulated", 15s, &seen).is_null());
  // Status messages leave both lists null; the lists are fetched with separate requests once a
  // phase has ended.
  for (const auto& s : seen) {
    EXPECT_TRUE(s.at("items").is_null());
    EXPECT_TRUE(s.at("results").is_null());
  }

  bj::value sim = p.PostJson("/api/simulate-result", idBody);
  ASSERT_TRUE(sim.at("ok").as_bool()) << sim;
  std::vector<std::string> got;
  // Each item becomes one line of path, type and reason, with a final s when that flag is set. The
  // orphan has an empty reason, which is why its expected line has two spaces in a row.
  for (const auto& item : sim.at("info").at("items").as_array()) {
    got.push_back(std::string(item.at("p").as_string()) + " " +
                  std::string(item.at("t").as_string()) + " " +
                  std::string(item.at("r").as_string()) + (item.at("s").as_bool() ? " s" : ""));
  }
  // The order is not by path alone: the three changes come first, then skip.log, and same.txt last
  // although it sorts before skip.log.
  EXPECT_EQ(got,
            (std::vector<std::string>{"gone.txt modified missing s", "new.txt modified missing s",
                                      "orphan.txt deleted  s", "skip.log skipped rule",
                                      "same.txt unmodified time-equal"}))
      << sim;

  // The user picks everything but the skipped file; one file vanished in the meantime, and the
  // unmodified one is copied all the same.
  fs::remove(dir / "origin/gone.txt");
  bj::value sync =
      p.PostJson("/api/synchronize",
                 R"({"id":)" + JsonString(id) +
                     R"(,"items":[{"p":"gone.txt","t":"modified"},{"p":"new.txt","t":"modified"},)"
                     R"({"p":"orphan.txt","t":"deleted"},{"p":"same.txt","t":"unmodified"}]})");
  ASSERT_TRUE(sync.at("ok").as_bool()) << sync;
  EXPECT_EQ(sync.at("info").at("status"), "synchronizing");
  // The synchronisation carries on the simulated run under the same id instead of opening a new
  // one.
  EXPECT_EQ(sync.at("info").at("syncId"), started.at("info").at("syncId"));

  // Kept whole, because the repeated message further down must equal it.
  bj::value finished = status.WaitForStatus("done", 15s);
  ASSERT_FALSE(finished.is_null());
  bj::value done = p.PostJson("/api/sync-result", idBody);
  ASSERT_TRUE(done.at("ok").as_bool()) << done;
  const bj::array& results = done.at("info").at("results").as_array();
  ASSERT_EQ(results.size(), 4u) << done;
  // The failure is listed ahead of the successes, and it did not stop the remaining items.
  EXPECT_EQ(results[0].at("p"), "gone.txt");
  EXPECT_FALSE(results[0].at("s").as_bool());
  // Only the prefix is compared, since the rest is the cause of the failure.
  EXPECT_EQ(std::string(results[0].at("r").as_string()).rfind("File copy failed: ", 0), 0u)
      << results[0];
  // Successes by full path: the origin's copies, then the target's deletion.
  EXPECT_EQ(bj::serialize(results[1]), R"({"p":"new.txt","r":"File copied","s":true})");
  EXPECT_EQ(bj::serialize(results[2]), R"({"p":"same.txt","r":"File copied","s":true})");
  // By relative path orphan.txt would come before same.txt. By full path it follows, because the
  // origin folder sorts before the target folder.
  EXPECT_EQ(bj::serialize(results[3]), R"({"p":"orphan.txt","r":"File deleted","s":true})");
  const bj::value& stats = done.at("info").at("stats");
  // Two copies, one deletion and one error account for the four results.
  EXPECT_EQ(stats.at("copied"), 2);
  EXPECT_EQ(stats.at("deleted"), 1);
  EXPECT_EQ(stats.at("errors"), 1);

  // An unchanged state is not sent every second, but again every ten seconds.
  EXPECT_EQ(status.Next(1500ms), std::nullopt);
  // The quiet 1.5 seconds and this wait of up to 10 add up to 11.5, enough to cover the ten second
  // interval.
  auto resent = status.Next(10s);
  ASSERT_TRUE(resent);
  EXPECT_EQ(bj::parse(*resent), finished);

  EXPECT_EQ(dir.ReadFile("target/new.txt"), "new");
  EXPECT_EQ(dir.ReadFile("target/same.txt"), "AAAA");
  EXPECT_FALSE(fs::exists(dir / "target/orphan.txt"));
  EXPECT_FALSE(fs::exists(dir / "target/skip.log"));
  bj::value project = p.GetJson("/api/project?id=" + id);
  // The time of the last synchronisation is set even though one item failed.
  EXPECT_NE(project.at("project").at("lastSync"), "") << project;
}

// Covers what happens when requests meet a run in progress. A second simulation is turned down and
// also ends the first, while an explicit cancel leaves a final state that the status socket
// reports.
TEST_F(ApiTest, RunsRefusedWhileActiveAndCancelled) {
  // A tree big enough that a simulation is still running when the next request comes.
  for (int d = 0; d < 40; ++d) {
    // Makes 40 folders of 500 empty files, 20,000 in all. Each temporary stream creates its file
    // and closes it at once.
    fs::path folder = dir / "origin" / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 500; ++f) std::ofstream(folder / ("f" + std::to_string(f)));
  }
  fs::create_directories(dir / "target");
  Program p(dir / "data");
  std::string id = saveLocalProject(p, "Big");
  const std::string idBody = R"({"id":)" + JsonString(id) + "}";

  // An unknown project is turned away during the handshake with an HTTP status; a socket that was
  // accepted reports 0.
  EXPECT_EQ(Socket(p.port(), "/api/sync-status?id=nope").Refused(), 422u);
  // Never simulated: the state of a project without a run, and no synchronisation.
  {
    // A project without a run is reported as done with the cancelled error and an empty start
    // time. Code that waits for done must therefore make sure a run has shown up first.
    Socket s(p.port(), "/api/sync-status?id=" + id);
    auto first = s.Next(5s);
    ASSERT_TRUE(first);
    bj::value v = bj::parse(*first);
    EXPECT_EQ(v.at("status"), "done");
    EXPECT_EQ(v.at("error"), "The Sync process was cancelled");
    EXPECT_EQ(v.at("errorDetails"), "Please try again");
    EXPECT_EQ(v.at("started"), "");
  }
  // Even an empty selection is refused, as there is no simulation for it to build on.
  bj::value refusedSync =
      p.PostJson("/api/synchronize", R"({"id":)" + JsonString(id) + R"(,"items":[]})");
  EXPECT_FALSE(refusedSync.at("ok").as_bool());
  EXPECT_EQ(p.PostJson("/api/sync-result", idBody), bj::parse(R"({"ok":false,"info":null})"));

  ASSERT_TRUE(p.PostJson("/api/simulate", idBody).at("ok").as_bool());
  bool running = false;
  // Polls without a pause to catch the run early; the answer may not show it at first. The 2000
  // attempts keep the loop finite if the simulation finishes too soon.
  for (int i = 0; i < 2000 && !running; ++i) {
    bj::value r = p.PostJson("/api/simulate-result", idBody);
    running = r.at("ok").as_bool() && r.at("info").at("status") == "simulating";
  }
  // Everything below depends on a collision with a live run, so the test stops here if none was
  // seen.
  ASSERT_TRUE(running) << "the simulation ended before it could be seen running";

  bj::value refused = p.PostJson("/api/simulate", idBody);
  EXPECT_FALSE(refused.at("ok").as_bool());
  // This describes the refused request and not the run it met: it has failed already, starts and
  // ends at the same moment, and has no run id.
  const bj::value& info = refused.at("info");
  EXPECT_EQ(info.at("id"), bj::value(id));
  EXPECT_EQ(info.at("status"), "simulated");
  EXPECT_TRUE(info.at("failed").as_bool());
  EXPECT_EQ(info.at("error"), "There was an active Sync process");
  EXPECT_EQ(info.at("errorDetails"), "Please try again");
  EXPECT_NE(info.at("started"), "");
  EXPECT_EQ(info.at("started"), info.at("ended"));
  EXPECT_EQ(info.at("syncId"), "");
  // The first run was cancelled and forgotten.
  EXPECT_EQ(p.PostJson("/api/simulate-result", idBody), bj::parse(R"({"ok":false,"info":null})"));

  // Accepted straight away, because the collision above removed the earlier run.
  ASSERT_TRUE(p.PostJson("/api/simulate", idBody).at("ok").as_bool());
  Socket s(p.port(), "/api/sync-status?id=" + id);
  bool registered = false;  // the run may take a moment to show up
  // Until the run shows up, the socket may send the done state of a project without one. Skipping
  // those messages keeps the wait after the cancel from taking one of them for its result. Five
  // seconds of silence fail the test.
  while (!registered) {
    auto m = s.Next(5s);
    ASSERT_TRUE(m);
    registered = bj::parse(*m).at("status") != "done";
  }
  EXPECT_EQ(p.PostJson("/api/sync-cancel", idBody), bj::parse(R"({"ok":true})"));
  // Cancelling ends in the status done with the failed flag set, so the status alone does not tell
  // success from cancellation.
  bj::value cancelled = s.WaitForStatus("done", 5s);
  ASSERT_FALSE(cancelled.is_null());
  EXPECT_TRUE(cancelled.at("failed").as_bool());
  EXPECT_EQ(cancelled.at("error"), "The Sync process was cancelled");
  // Cancelling a project without a run is fine too.
  EXPECT_EQ(p.PostJson("/api/sync-cancel", idBody), bj::parse(R"({"ok":true})"));
}

// Follows one subscription through adding and deleting a rule. Messages are compared as exact
// text, so member order and the absence of a member count too.
TEST_F(ApiTest, RulesEventFollowsRuleChanges) {
  Program p(dir / "data");
  Socket events(p.port(), "/api/sub");
  ASSERT_EQ(events.Refused(), 0u);
  // The first message comes without any change having been made, and with no rules it has no rules
  // member at all.
  EXPECT_EQ(events.Next(5s), R"({"event":"rules"})");
  bj::value added = p.PostJson("/api/rule", R"({"n":"Temp files","t":"any","c":[]})");
  std::string id(added.at("rule").at("id").as_string());
  // The event carries just id and name, under the full word name where the rule request used n.
  EXPECT_EQ(events.Next(3s),
            R"({"event":"rules","rules":[{"id":")" + id + R"(","name":"Temp files"}]})");
  EXPECT_EQ(events.Next(1500ms), std::nullopt);  // unchanged: nothing new
  p.PostJson("/api/delete-rule", R"({"id":")" + id + R"("})");
  // Deleting the last rule brings back the short form from the start, not an empty list.
  EXPECT_EQ(events.Next(3s), R"({"event":"rules"})");
}

// --- projects ---------------------------------------------------------------------------------

TEST_F(ApiTest, PasswordsStayHidden) {
  // Follows a password through saving, showing and saving again. Answers must never contain it,
  // yet sending the placeholder back for an existing project must not overwrite it.
  Program p(dir / "data");
  auto sftp = [](const std::string& pwd) {
    return R"({"proto":"sftp","host":"nas.example","port":"","user":"bob","pwd":)" + JsonString(pwd) +
           R"(,"dir":"/srv"})";
  };
  bj::value created =
      p.PostJson("/api/project", projectBody("Remote", sftp("s3cret"), LocalSide(dir / "t")));
  ASSERT_TRUE(created.at("ok").as_bool()) << created;
  const bj::value& origin = created.at("project").at("origin");
  EXPECT_EQ(origin.at("pwd"), bj::value(kPlaceholder));
  // The request had an empty port, which became the SFTP default and is answered as a number.
  EXPECT_EQ(origin.at("port"), 22);
  // Searches the raw text of the answer, so the password would be found under any member name.
  EXPECT_EQ(p.Get("/api/projects").body.find("s3cret"), std::string::npos);

  // Saved back as the page shows it: the stored password stays.
  std::string id(created.at("project").at("id").as_string());
  // Written out by hand because it needs the real ids of the project and of its origin, which the
  // shared helper does not set. The port goes back as text although the answer gave a number.
  std::string back = R"({"id":)" + JsonString(id) + R"(,"name":"Remote renamed","origin":{"id":)" +
                     JsonString(std::string(origin.at("id").as_string())) +
                     R"(,"proto":"sftp","host":"nas.example","port":"22","user":"bob","pwd":)" +
                     JsonString(kPlaceholder) + R"(,"dir":"/srv"},"target":)" + LocalSide(dir / "t") +
                     "}";
  bj::value kept = p.PostJson("/api/project", back);
  ASSERT_TRUE(kept.at("ok").as_bool()) << kept;
  // The same id shows that the project was changed and not created anew.
  EXPECT_EQ(kept.at("project").at("id"), bj::value(id));

  // A new project that sends the placeholder has no password to keep.
  bj::value fresh =
      p.PostJson("/api/project", projectBody("Fresh", sftp(kPlaceholder), LocalSide(dir / "t")));
  ASSERT_TRUE(fresh.at("ok").as_bool()) << fresh;
  // Empty instead of the placeholder, which tells that nothing is stored.
  EXPECT_EQ(fresh.at("project").at("origin").at("pwd"), "");

  // The answers hide passwords, so the data file is read to see what was kept. A map by name makes
  // the order of the projects irrelevant.
  std::map<std::string, std::string> stored;
  for (const config::Object& pr :
       p.DataFile().GetObject("quorvane.projects").GetArray("projects").Objects()) {
    stored[pr.Str("name")] = pr.GetObject("origin").Str("pwd");
  }
  EXPECT_EQ(stored,
            (std::map<std::string, std::string>{{"Remote renamed", "s3cret"}, {"Fresh", ""}}));
}

// Separates two kinds of refusal. A readable request with unacceptable values gets a JSON answer
// with a message, while a body that cannot be read as a project gets status 400 and nothing else.
TEST_F(ApiTest, ProjectRequestsThatAreRefused) {
  Program p(dir / "data");
  saveLocalProject(p, "Alpha");
  // ALPHA clashes with the saved Alpha, so names are compared without regard to case, and a name
  // of one space counts as missing. Port 65536 is one above the highest possible port. The field
  // is filled only for the duplicate name.
  const struct {
    std::string body, field, msg;
  } cases[] = {
      {projectBody("ALPHA", LocalSide(dir / "origin"), LocalSide(dir / "target")), "name",
       "project name duplicated"},
      {projectBody(" ", LocalSide(dir / "origin"), LocalSide(dir / "target")), "",
       "missing required project name"},
      {projectBody("B", R"({"proto":"smb"})", LocalSide(dir.path())), "",
       "missing required origin protocol"},
      {projectBody("B", R"({"proto":"ftp","port":"70000"})", LocalSide(dir.path())), "",
       "invalid origin port"},
      {projectBody("B", LocalSide(dir.path()), R"({"proto":"sftp","port":"65536"})"), "",
       "invalid destination port"},
  };
  for (const auto& c : cases) {
    bj::value r = p.PostJson("/api/project", c.body);
    EXPECT_EQ(r, bj::parse(R"({"project":null,"ok":false,"field":)" + JsonString(c.field) + R"(,"msg":)" +
                           JsonString(c.msg) + "}"))
        << c.body;
  }
  // The list is valid JSON but not an object, and the port must be text, so the number 21 is
  // refused as well.
  for (const char* bad : {"{", R"({"name":1})", R"({"origin":{"port":21}})", "[]"}) {
    auto r = p.Post("/api/project", bad);
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_EQ(r.body, "");
  }
  // The answer body is empty, so the reason is looked up in the log.
  EXPECT_NE(p.Log().find("Invalid project request: cannot unmarshal number into field origin.port"),
            std::string::npos);
  EXPECT_EQ(p.Post("/api/delete-project", "not json").status, 400u);
  // Alpha alone is left, so none of the refused requests stored anything.
  EXPECT_EQ(names(p.GetJson("/api/projects").at("projects")), std::vector<std::string>{"Alpha"});
  EXPECT_EQ(p.GetJson("/api/project?id=nope"), bj::parse(R"({"ok":false,"project":null})"));
}

// Walks around the limit of 30 projects. The count goes up and down through the steps, and each
// refusal or success depends on where it stands, so steps cannot be reordered freely.
TEST_F(ApiTest, ProjectLimitDuplicatesAndMirrors) {
  Program p(dir / "data");
  std::vector<std::string> ids;
  // The entry at index 0 is P1, so ids[2] below belongs to P3.
  for (int i = 1; i <= 30; ++i) ids.push_back(saveLocalProject(p, "P" + std::to_string(i)));
  const std::string limit = R"({"error":"Maximum project count reached","ok":false})";
  EXPECT_EQ(
      p.Post("/api/project", projectBody("P31", LocalSide(dir / "origin"), LocalSide(dir / "target"))).body,
      limit);
  // A duplicate counts as a new project. At the limit its answer has null in both places, unlike
  // the error text that saving gives.
  EXPECT_EQ(p.PostJson("/api/duplicate-project", R"({"id":)" + JsonString(ids[0]) + "}"),
            bj::parse(R"({"ok":false,"projects":null,"duplicate":null})"));
  // Changes to existing projects still work at the limit.
  bj::value edited = p.PostJson(
      "/api/project", R"({"id":)" + JsonString(ids[0]) + R"(,"name":"First","origin":)" +
                          LocalSide(dir / "a") + R"(,"target":)" + LocalSide(dir / "b") + "}");
  EXPECT_TRUE(edited.at("ok").as_bool()) << edited;

  bj::value afterDelete = p.PostJson("/api/delete-project", R"({"id":)" + JsonString(ids[1]) + "}");
  EXPECT_EQ(afterDelete.at("projects").as_array().size(), 29u);
  // An unknown id is no error: the answer is the same list of 29.
  EXPECT_EQ(p.PostJson("/api/delete-project", R"({"id":"nope"})"), afterDelete);

  // Takes the one free place, which makes 30 again. First goes from folder a to folder b, so its
  // mirror goes from b to a.
  bj::value mirror =
      p.PostJson("/api/duplicate-project", R"({"id":)" + JsonString(ids[0]) + R"(,"reverse":true})");
  ASSERT_TRUE(mirror.at("ok").as_bool()) << mirror;
  const bj::value& copy = mirror.at("duplicate");
  EXPECT_EQ(copy.at("name"), "First (mirror)");
  EXPECT_EQ(copy.at("origin").at("dir"), bj::value((dir / "b").string()));
  EXPECT_EQ(copy.at("target").at("dir"), bj::value((dir / "a").string()));
  std::vector<std::string> order = names(mirror.at("projects"));
  ASSERT_EQ(order.size(), 30u);
  EXPECT_EQ(order.front(), "First");  // by creation time: the copy comes last
  EXPECT_EQ(order.back(), "First (mirror)");
  // Refused once more, because the mirror filled the list.
  EXPECT_EQ(p.PostJson("/api/duplicate-project", R"({"id":)" + JsonString(ids[2]) + "}").at("ok"), false);

  // Down to 29, so the next refusal comes from the unknown id and not from the limit. The
  // difference shows in the answer, which lists the projects this time.
  p.PostJson("/api/delete-project", R"({"id":)" + JsonString(ids[3]) + "}");
  bj::value missing = p.PostJson("/api/duplicate-project", R"({"id":"nope"})");
  EXPECT_FALSE(missing.at("ok").as_bool());
  EXPECT_TRUE(missing.at("duplicate").is_null());
  EXPECT_EQ(names(missing.at("projects")).size(), 29u);
  // A plain copy gets a number instead of the mirror suffix and keeps its sides as they were. The
  // count is 30 again.
  bj::value dup = p.PostJson("/api/duplicate-project", R"({"id":)" + JsonString(ids[2]) + "}");
  EXPECT_EQ(dup.at("duplicate").at("name"), "P3 (1)");
  EXPECT_EQ(dup.at("duplicate").at("origin").at("dir"), bj::value((dir / "origin").string()));

  // The identifier of a deleted project makes a new project, and counts against the limit.
  p.PostJson("/api/delete-project", R"({"id":)" + JsonString(ids[4]) + "}");
  // With this project deleted, 29 are left and there is room for one.
  std::string again = R"({"id":)" + JsonString(ids[4]) + R"(,"name":"Again","origin":)" +
                      LocalSide(dir / "origin") + R"(,"target":)" + LocalSide(dir / "target") + "}";
  bj::value recreated = p.PostJson("/api/project", again);
  ASSERT_TRUE(recreated.at("ok").as_bool()) << recreated;
  EXPECT_NE(recreated.at("project").at("id"), bj::value(ids[4]));
  // The same old id with a different name. The project made just before got a new id, so the old
  // one is still unknown; this request counts as a further project and finds the list full.
  std::string other = again;
  other.replace(other.find("Again"), 5, "Other");
  EXPECT_EQ(p.Post("/api/project", other).body, limit);
}

// Restarts the program on the same data folder and checks that projects, rules, permissions and
// the selected project come back.
TEST_F(ApiTest, SelectionAndChangesSurviveARestart) {
  auto program = std::make_unique<Program>(dir / "data");
  std::string id = saveLocalProject(*program, "Kept");
  program->PostJson("/api/rule", R"({"n":"R1","t":"all","c":[]})");
  program->PostJson("/api/permission", R"({"ext":"sh","perm":"rwxr-xr-x"})");
  auto selected = program->Post("/api/select-project", R"({"id":)" + JsonString(id) + "}");
  // Selecting answers 202 with no body, and the unknown id below gets the same status. Selecting
  // the known project again afterwards settles what the data file must hold.
  EXPECT_EQ(selected.status, 202u);
  EXPECT_EQ(selected.body, "");
  EXPECT_EQ(program->Post("/api/select-project", R"({"id":"unknown"})").status, 202u);
  EXPECT_EQ(program->Post("/api/select-project", R"({"id":)" + JsonString(id) + "}").status, 202u);
  // Changes are saved at once, before the answer.
  EXPECT_EQ(program->DataFile().GetObject("quorvane.projects").GetArray("projects").Size(), 1u);
  program->Stop();

  config::Object data = program->DataFile();
  // Read once the program has stopped, so the file holds the selection as it was left at shutdown.
  EXPECT_EQ(data.Str("quorvane.project.sel"), id);
  program->Start();
  EXPECT_EQ(names(program->GetJson("/api/projects").at("projects")),
            std::vector<std::string>{"Kept"});
  EXPECT_EQ(names(program->GetJson("/api/rules").at("rules"), "n"), std::vector<std::string>{"R1"});
  // Serialising keeps the JSON quotes, so the expected text includes them.
  EXPECT_EQ(bj::serialize(program->GetJson("/api/permissions").at("permissions").at(0).at("perm")),
            R"("rwxr-xr-x")");
  // The start page contains the project's id after the restart.
  EXPECT_NE(program->Get("/").body.find(id), std::string::npos);
  // Nothing was selected since the restart, so this second stop shows that a loaded selection is
  // written back and not lost.
  program->Stop();
  EXPECT_EQ(program->DataFile().Str("quorvane.project.sel"), id);
}

// --- rules and permissions --------------------------------------------------------------------

TEST_F(ApiTest, RuleLimitsAndNames) {
  // Fills the rule list to its limit of 30, then checks the limits on rules and on conditions as
  // well as the naming rule. Edits to existing rules must go on working at the limit.
  Program p(dir / "data");
  // Builds a JSON list of n conditions with the values 0 to n-1. A comma goes before each one but
  // the first, and n = 0 gives an empty list.
  auto conditions = [](int n) {
    std::string c = "[";
    for (int i = 0; i < n; ++i) {
      c += std::string(i ? "," : "") + R"({"f":"size","op":"greaterThan","vi":)" +
           std::to_string(i) + R"(,"u":"kb"})";
    }
    return c + "]";
  };
  std::vector<std::string> ids;
  for (int i = 1; i <= 30; ++i) {
    // The first rule has 20 conditions, the largest number allowed, and the others have none.
    bj::value r =
        p.PostJson("/api/rule", R"({"n":"Rule )" + std::to_string(i) + R"(","t":"all","c":)" +
                                    conditions(i == 1 ? 20 : 0) + "}");
    ASSERT_TRUE(r.at("ok").as_bool()) << r;
    ids.push_back(std::string(r.at("rule").at("id").as_string()));
    EXPECT_EQ(r.at("rules").as_array().size(), static_cast<size_t>(i));
  }
  EXPECT_EQ(p.GetJson("/api/rule?id=" + ids[0]).at("rule").at("c").as_array().size(), 20u);

  // The last two name an existing rule, so the limit on rules does not get in their way: one has
  // 21 conditions, one too many. The name with spaces around it clashes with Rule 3, so names are
  // trimmed and compared without case.
  const struct {
    std::string body, answer;
  } refused[] = {
      {R"({"n":"Rule 31","t":"all","c":[]})",
       R"({"error":"Maximum rules count reached","ok":false})"},
      {R"({"id":")" + ids[1] + R"(","n":"Rule 2","t":"all","c":)" + conditions(21) + "}",
       R"({"error":"Maximum rule conditions count reached","ok":false})"},
      {R"({"id":")" + ids[1] + R"(","n":" rule 3 ","t":"all","c":[]})",
       R"({"error":"project name duplicated","field":"name","ok":false})"},
  };
  for (const auto& c : refused) EXPECT_EQ(p.Post("/api/rule", c.body).body, c.answer) << c.body;
  // A rule without a name counts as an unreadable request and gets status 400, even though the
  // list is full.
  EXPECT_EQ(p.Post("/api/rule", R"({"t":"all"})").status, 400u);
  for (const char* line : {"Maximum rules count reached", "Maximum rule conditions count reached",
                           "Could not update rule: project name duplicated"}) {
    EXPECT_NE(p.Log().find(line), std::string::npos) << line;
  }

  // At the limit an existing rule can still change.
  bj::value renamed =
      p.PostJson("/api/rule", R"({"id":")" + ids[1] + R"(","n":"Renamed","t":"any","c":)" +
                                  conditions(20) + "}");
  ASSERT_TRUE(renamed.at("ok").as_bool()) << renamed;
  EXPECT_EQ(renamed.at("rules").at(1).at("n"), "Renamed");  // keeps its place (creation time)
  bj::value listed = p.GetJson("/api/rules-project");
  EXPECT_TRUE(listed.at("projects").is_null());
  // This list is a shorter view with id and name, where the full rule uses n.
  EXPECT_EQ(listed.at("rules").at(1), bj::parse(R"({"id":")" + ids[1] + R"(","name":"Renamed"})"));

  // An unknown rule gives an empty object, without the ok flag that an unknown project gets.
  EXPECT_EQ(p.GetJson("/api/rule?id=nope"), bj::parse("{}"));
  bj::value afterDelete = p.PostJson("/api/delete-rule", R"({"id":")" + ids[0] + R"("})");
  EXPECT_EQ(afterDelete.at("rules").as_array().size(), 29u);
  // An empty id matches nothing, so the list of 29 stays as it was.
  EXPECT_EQ(p.PostJson("/api/delete-rule", R"({"id":""})"), afterDelete);
}

// Covers how extensions and permission texts are cleaned up, which of them are refused, and the
// limit of 20. The steps share one program, so later counts build on the entries accepted first.
TEST_F(ApiTest, PermissionChecksAndLimit) {
  Program p(dir / "data");
  // The cases run in order: LOG is a duplicate only because the first case stored log, after
  // trimming its spaces and dot. Answers are matched in part, since the ids of accepted entries
  // are not known beforehand.
  const struct {
    std::string body, answer;
  } cases[] = {
      {R"({"ext":" .log ","perm":"rw-r--r--"})", R"("ext":"log","id":)"},
      {R"({"ext":"sh","perm":"-rwxr-x---"})", R"("ext":"sh","id":)"},  // ten letters: last nine
      {R"({"ext":"ro","perm":"r--r--r--"})",
       R"({"error":"Write permission for user required","ok":false})"},
      {R"({"ext":"wo","perm":"-w-r--r--"})",
       R"({"error":"Read permission for user required","ok":false})"},
      {R"({"ext":"LOG","perm":"rw-------"})",
       R"({"error":"project name duplicated","field":"name","ok":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(p.Post("/api/permission", c.body).body.find(c.answer), std::string::npos) << c.body;
  }
  // Taking one right from the user gives a message in the table above, but a text with no rights
  // at all is treated like a malformed one.
  for (const char* bad : {R"({"ext":"","perm":"rw-r--r--"})", R"({"ext":"x","perm":"---------"})",
                          R"({"ext":"x","perm":"rw"})", "[]"}) {
    EXPECT_EQ(p.Post("/api/permission", bad).status, 400u) << bad;
  }
  bj::value list = p.GetJson("/api/permissions");
  // Two of the five cases were accepted, and the refused ones left nothing behind.
  EXPECT_EQ(names(list.at("permissions"), "ext"), (std::vector<std::string>{"log", "sh"}));
  EXPECT_EQ(list.at("permissions").at(1).at("perm"), "rwxr-x---");

  std::string firstId(list.at("permissions").at(0).at("id").as_string());
  // Adds 18 to the two already there, which makes exactly 20.
  for (int i = 3; i <= 20; ++i) {
    bj::value r = p.PostJson("/api/permission",
                             R"({"ext":"e)" + std::to_string(i) + R"(","perm":"rw-r--r--"})");
    ASSERT_TRUE(r.at("ok").as_bool()) << r;
  }
  EXPECT_EQ(p.Post("/api/permission", R"({"ext":"e21","perm":"rw-r--r--"})").body,
            R"({"error":"Maximum permissions count reached","ok":false})");
  // The entry keeps its own extension, so it must not count as a duplicate of itself, and changing
  // it needs no free place.
  bj::value changed = p.PostJson("/api/permission",
                                 R"({"id":")" + firstId + R"(","ext":"log","perm":"rw-rw-rw-"})");
  ASSERT_TRUE(changed.at("ok").as_bool()) << changed;
  EXPECT_EQ(changed.at("permission").at("perm"), "rw-rw-rw-");
  EXPECT_EQ(changed.at("permissions").as_array().size(), 20u);
  bj::value afterDelete = p.PostJson("/api/delete-permission", R"({"id":")" + firstId + R"("})");
  EXPECT_EQ(afterDelete.at("permissions").as_array().size(), 19u);
}

// --- export and import ------------------------------------------------------------------------

std::string multipart(const std::string& field, const std::string& filename,
                      const std::string& content) {
  // Each delimiter is two dashes and the boundary, and the last one has two more dashes after it.
  // The line break before the closing delimiter belongs to the delimiter and not to the content.
  return "--b0undary\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
         "\r\n--b0undary--\r\n";
}
// The boundary must be the one written into the bodies above, or the parts cannot be found.
const web::testing::Headers kMultipart = {
    {"Content-Type", "multipart/form-data; boundary=b0undary"}};

// Exports from one program and imports into another with its own data folder. Refused uploads are
// tried before the good one, so the second program's state can be compared with a snapshot from
// before any import.
TEST_F(ApiTest, ExportImportsIntoAnotherInstallation) {
  Program a(dir / "a");
  bj::value rule = a.PostJson(
      "/api/rule", R"({"n":"Skip tmp","t":"all","c":[{"f":"name","op":"endsWith","vs":".tmp"}]})");
  std::string ruleId(rule.at("rule").at("id").as_string());
  // The project refers to the rule, so the import has to bring both across and keep the link.
  saveLocalProject(a, "Exported", R"(,"ruleIds":[)" + JsonString(ruleId) + "]");
  a.PostJson("/api/permission", R"({"ext":"cgi","perm":"rwxr-xr-x"})");

  auto exported = a.Get("/export");
  ASSERT_EQ(exported.status, 200u);
  EXPECT_EQ(exported.Header("content-type"), "application/octet-stream");
  // The name holds the time of the export, so only its pattern can be checked.
  EXPECT_TRUE(std::regex_match(
      exported.Header("content-disposition"),
      std::regex(R"(attachment; filename="quorvane_export_\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d\.dat")")))
      << exported.Header("content-disposition");
  EXPECT_EQ(exported.body.find("Exported"), std::string::npos);  // encrypted

  Program b(dir / "b");
  saveLocalProject(b, "Local only");
  // Projects by name (an imported project keeps its creation time), then rules, permissions.
  auto stateOf = [](Program& p) {
    // Turns the visible state into one line of text, so that two states compare as strings. It
    // leaves out ids and shows only the number of rules for each project.
    bj::value projects = p.GetJson("/api/projects");
    std::vector<std::string> lines;
    for (const auto& pr : projects.at("projects").as_array()) {
      lines.push_back(std::string(pr.at("name").as_string()) + " " +
                      std::string(pr.at("origin").at("dir").as_string()) +
                      " rules:" + std::to_string(pr.at("ruleIds").as_array().size()));
    }
    // Sorting comes before the rules and permissions are added, so only the projects are
    // reordered; the others keep the order of the answer.
    std::sort(lines.begin(), lines.end());
    for (const auto& r : projects.at("rules").as_array())
      lines.emplace_back(r.at("name").as_string());
    bj::value permissions = p.GetJson("/api/permissions");
    for (const auto& pm : permissions.at("permissions").as_array()) {
      lines.push_back(std::string(pm.at("ext").as_string()) + " " +
                      std::string(pm.at("perm").as_string()));
    }
    std::string s;
    for (const auto& l : lines) s += l + "; ";
    return s;
  };
  const std::string before = stateOf(b);

  // Refused uploads change nothing.
  bj::value v2 =
      bj::parse(R"({"export.version":2,"quorvane.projects":{"projects":[]},"quorvane.rules":{}})");
  // Each upload breaks one thing: the version, the content, the form field, the file name, the
  // request's content type or the length. The last is cut at 100 characters, in the middle of the
  // part's own header lines.
  const struct {
    std::string body;
    web::testing::Headers headers;
  } refused[] = {
      {multipart("data", "v2.dat", bj::serialize(v2)), kMultipart},
      {multipart("data", "empty.dat", ""), kMultipart},
      {multipart("data", "junk.dat", "not an export"), kMultipart},
      {multipart("other", "x.dat", exported.body), kMultipart},
      {multipart("data", "", exported.body), kMultipart},
      {multipart("data", "x.dat", exported.body), {{"Content-Type", "application/json"}}},
      {multipart("data", "x.dat", exported.body).substr(0, 100), kMultipart},
  };
  for (const auto& c : refused) {
    auto r = b.Post("/import", c.body, c.headers);
    // The failure message shows just the start of the body, because an export is long and not
    // readable.
    EXPECT_EQ(r.status, 400u) << c.body.substr(0, 120);
    EXPECT_EQ(r.body, "");
  }
  // The upload with version 2 was plain JSON and still reached the version check, so an import
  // need not be encrypted.
  EXPECT_NE(b.Log().find("Could not import data: unsupported import file version: 2 (≠1)"),
            std::string::npos);
  EXPECT_EQ(stateOf(b), before);

  auto imported = b.Post("/import", multipart("data", "export.dat", exported.body), kMultipart);
  EXPECT_EQ(imported.status, 200u);
  EXPECT_EQ(imported.body, R"({"ok":true})");
  const std::string after = stateOf(b);
  const std::string origin = (dir / "origin").string();
  // The imported project stands next to the local one, and its rules:1 shows that the reference to
  // the rule survived the move.
  EXPECT_EQ(after, "Exported " + origin + " rules:1; Local only " + origin +
                       " rules:0; Skip tmp; cgi rwxr-xr-x; ");
  EXPECT_EQ(b.DataFile().GetObject("quorvane.projects").GetArray("projects").Size(), 2u);

  // Importing the same file again succeeds and changes nothing visible, so entries already present
  // are matched and not added twice.
  EXPECT_EQ(b.Post("/import", multipart("data", "export.dat", exported.body), kMultipart).status,
            200u);
  EXPECT_EQ(stateOf(b), after);
}

}  // namespace
}  // namespace quorvane
