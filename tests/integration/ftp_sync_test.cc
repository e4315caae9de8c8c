// Simulate and synchronise through the running program's API with FTP sides on real servers.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "integration/program.h"
#include "testing/ftp_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "web/http_client.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace http = boost::beast::http;
using testing::FtpServer;

using testing::JsonString;
using testing::FtpSide;
using testing::LocalSide;

using testing::Program;

// The file clock may count from another epoch than Unix time, so the seconds are converted with
// from_sys() and not put into a file time directly.
void setMtime(const fs::path& p, std::int64_t unixSeconds) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                             std::chrono::sys_seconds(std::chrono::seconds(unixSeconds))));
}

// The reverse of setMtime(). Fractions of a second are cut off, so times compare as whole seconds.
std::int64_t mtimeOf(const fs::path& p) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             fs::file_time_type::clock::to_sys(fs::last_write_time(p)).time_since_epoch())
      .count();
}

// "pure-ftpd" starts the real server; any other name is passed to the Python one as its way of
// behaving. On failure it records a test failure and returns null. That does not end the test, so
// the caller has to return by itself.
std::unique_ptr<FtpServer> startServer(const std::string& flavour) {
  std::string why;
  auto s = flavour == "pure-ftpd" ? FtpServer::PureFtpd(&why) : FtpServer::Python(flavour, &why);
  if (!s) ADD_FAILURE() << "cannot start the " << flavour << " FTP server: " << why;
  return s;
}

// Both maps stay empty from the step at which runProject() gave up. simulated holds each item
// found, results only those that were sent to be synchronised.
struct Outcome {
  std::map<std::string, std::string> simulated;  // path -> type
  std::map<std::string, std::pair<bool, std::string>> results;  // path -> success, reason
};

// Saves the project, simulates, synchronises every preselected item and reads the outcome.
Outcome runProject(Program& p, const std::string& origin, const std::string& target) {
  // The steps build on each other: saving gives the id, the simulation gives the items, and the
  // items go into the synchronisation. The checks are EXPECT with a return, because ASSERT cannot
  // be used in a function that returns a value.
  Outcome out;
  bj::value saved = p.PostJson("/api/project", R"({"id":"tmp-1","name":"FTP","origin":)" + origin +
                                               R"(,"target":)" + target +
                                               R"(,"settings":{"changeDetect":"time","deleteOrphaned":true}})");
  EXPECT_TRUE(saved.at("ok").as_bool()) << saved;
  if (!saved.at("ok").as_bool()) return out;
  // From here on the id is the one the program answered with, not the "tmp-1" that was sent.
  const std::string idBody =
      R"({"id":)" + JsonString(std::string(saved.at("project").at("id").as_string())) + "}";
  EXPECT_TRUE(p.PostJson("/api/simulate", idBody).at("ok").as_bool());
  // Simulating runs in the background: the request above only starts it, and WaitFor() gives null
  // if no result comes.
  bj::value sim = p.WaitFor("/api/simulate-result", idBody, "simulated");
  EXPECT_FALSE(sim.is_null()) << "no simulation result: " << p.PostJson("/api/simulate-result", idBody);
  if (sim.is_null()) return out;
  std::string items;
  for (const auto& item : sim.at("info").at("items").as_array()) {
    const std::string path(item.at("p").as_string()), type(item.at("t").as_string());
    out.simulated[path] = type;
    // Items that are not preselected stay in simulated but are not sent.
    if (!item.at("s").as_bool()) continue;
    if (!items.empty()) items += ",";
    // Adds for example {"p":"orphan.txt","t":"deleted"}; the comma before it is left out for the
    // first item.
    items += R"({"p":)" + JsonString(path) + R"(,"t":)" + JsonString(type) + "}";
  }
  // With nothing preselected there is nothing to start, and results stays empty.
  if (items.empty()) return out;
  bj::value sync = p.PostJson("/api/synchronize", R"({"id":)" +
                                                  JsonString(std::string(bj::parse(idBody).at("id").as_string())) +
                                                  R"(,"items":[)" + items + "]}");
  EXPECT_TRUE(sync.at("ok").as_bool()) << sync;
  bj::value done = p.WaitFor("/api/sync-result", idBody, "done");
  EXPECT_FALSE(done.is_null()) << "no synchronisation result";
  if (done.is_null()) return out;
  for (const auto& r : done.at("info").at("results").as_array()) {
    out.results[std::string(r.at("p").as_string())] = {r.at("s").as_bool(),
                                                        std::string(r.at("r").as_string())};
  }
  return out;
}

class FtpSyncTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

// Local origin, FTP target: new, changed and orphaned items, with times set by SITE UTIME
// (pure-ftpd) or by "MDTM time path" (a server with nothing else).
TEST_F(FtpSyncTest, LocalOriginToFtpTarget) {
  // Both rounds share the temporary folder, so the origin and data folders carry the server's
  // name. The second round thus starts without the first one's project.
  for (const std::string flavour : {"pure-ftpd", "plain"}) {
    SCOPED_TRACE(flavour);
    auto server = startServer(flavour);
    if (!server) return;
    server->WriteFile("site/changed.txt", "old version");
    server->WriteFile("site/orphan.txt", "no origin");
    // The project compares times, so the old copy gets a time clearly unlike the origin's:
    // 1500000000 here against 1600000000 there.
    setMtime(server->root() / "site/changed.txt", 1500000000);
    const fs::path origin = dir / ("origin-" + flavour);
    const std::int64_t when = 1600000000;
    for (const char* f : {"changed.txt", "new.txt", "folder/inner.txt"}) {
      dir.WriteFile("origin-" + flavour + "/" + f, std::string("content of ") + f);
      setMtime(origin / f, when);
    }
    Program p(dir / ("data-" + flavour));
    if (!p.Started()) return;
    Outcome o = runProject(p, LocalSide(origin), FtpSide(*server, "/site"));
    EXPECT_EQ(o.simulated.at("changed.txt"), "modified");
    EXPECT_EQ(o.simulated.at("orphan.txt"), "deleted");
    for (const auto& [path, r] : o.results) EXPECT_TRUE(r.first) << path << ": " << r.second;
    // The four are changed.txt, new.txt, folder/inner.txt and orphan.txt. "folder" has no result
    // of its own, though it had to be created.
    EXPECT_EQ(o.results.size(), 4u);  // three files, the orphan
    for (const char* f : {"changed.txt", "new.txt", "folder/inner.txt"}) {
      EXPECT_EQ(server->ReadFile(std::string("site/") + f), std::string("content of ") + f);
      // The time must arrive exact to the second, or the next comparison by time would find the
      // file changed again.
      EXPECT_EQ(mtimeOf(server->root() / "site" / f), when) << f;
    }
    EXPECT_FALSE(fs::exists(server->root() / "site/orphan.txt"));
    // Nothing but the synchronised items is left in the target folder.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(server->root() / "site"))
      names.insert(e.path().filename());
    // The whole content is compared, so a temporary file left over from an upload would show up
    // here.
    EXPECT_EQ(names, (std::set<std::string>{"changed.txt", "folder", "new.txt"}));
  }
}

// FTP origin on a Windows-style server, local target.
TEST_F(FtpSyncTest, FtpOriginToLocalTarget) {
  auto server = startServer("windows");
  if (!server) return;
  // This time lies 58 seconds after a full minute, so a time known only to the minute would fail
  // the check at the end.
  const std::int64_t when = 1612345678;
  // The space in the folder name makes sure that a listing line is not cut at the blank.
  for (const char* f : {"a.txt", "New folder/b.txt"}) {
    server->WriteFile(std::string("share/") + f, std::string("remote ") + f);
    setMtime(server->root() / "share" / f, when);
  }
  fs::create_directories(dir / "target");
  Program p(dir / "data");
  if (!p.Started()) return;
  Outcome o = runProject(p, FtpSide(*server, "/share"), LocalSide(dir / "target"));
  // Without this, a run that stopped early would pass the loop below, which then has nothing to
  // check.
  EXPECT_FALSE(o.results.empty());
  for (const auto& [path, r] : o.results) EXPECT_TRUE(r.first) << path << ": " << r.second;
  for (const char* f : {"a.txt", "New folder/b.txt"}) {
    EXPECT_EQ(dir.ReadFile(std::string("target/") + f), std::string("remote ") + f);
    EXPECT_EQ(mtimeOf(dir / "target" / f), when) << f;
  }
}

// The server drops the connection in the middle of the upload: the run records the failure and
// the previous file stays as it was.
TEST_F(FtpSyncTest, DroppedUploadKeepsTheOldTargetFile) {
  auto server = startServer("drop");
  if (!server) return;
  server->WriteFile("site/big.bin", "previous content");
  setMtime(server->root() / "site/big.bin", 1500000000);
  // 8 << 20 is 8,388,608 bytes, enough for the transfer to be under way when the connection drops.
  dir.WriteFile("origin/big.bin", std::string(8 << 20, 'n'));
  setMtime(dir / "origin/big.bin", 1600000000);
  Program p(dir / "data");
  if (!p.Started()) return;
  Outcome o = runProject(p, LocalSide(dir / "origin"), FtpSide(*server, "/site"));
  // The item must have a result at all: operator[] below would add an empty, failed one for a
  // missing path.
  ASSERT_EQ(o.results.count("big.bin"), 1u);
  EXPECT_FALSE(o.results["big.bin"].first);
  // Only the start of the reason is fixed; what follows may depend on how the connection broke.
  EXPECT_EQ(o.results["big.bin"].second.rfind("File copy failed", 0), 0u) << o.results["big.bin"].second;
  // Read from the server's disk: a partial upload must not have touched the file under its real
  // name.
  EXPECT_EQ(server->ReadFile("site/big.bin"), "previous content");
}

}  // namespace
}  // namespace quorvane
