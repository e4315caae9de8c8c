// The comparison socket "/api/diff" of the running program: local, SFTP and FTP copies.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "integration/program.h"
#include "integration/ws_client.h"
#include "testing/ftp_server.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace bj = boost::json;

using testing::JsonString;
using testing::LocalSide;
using testing::Program;
using testing::WsClient;

// The size boundary in bytes that LocalCopies probes: a copy of exactly 1048576 bytes is still
// compared, one byte more is answered with file-too-big.
constexpr std::size_t kLimit = 1048576;

// A saved and simulated project: its id and run number.
struct Simulated {
  std::string id;
  // Names one simulation run of the project. The socket needs it together with the id, and a wrong
  // one ends in simulate-not-found.
  std::string syncId;
};

// Both sides are ready-made JSON objects, spliced into the body unquoted. Detection is fixed to
// size, so a file the tests want listed must have copies of different length. The checks are
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
Simulated simulate(Program& p, const std::string& origin, const std::string& target) {
  bj::value saved = p.PostJson("/api/project", R"({"id":"tmp-1","name":"Diff","origin":)" + origin +
                                                   R"(,"target":)" + target +
                                                   R"(,"settings":{"changeDetect":"size"}})");
  EXPECT_TRUE(saved.at("ok").as_bool()) << saved;
  Simulated s;
  // The id comes from the answer, not from the "tmp-1" that was sent, and every later request uses
  // it.
  s.id = std::string(saved.at("project").at("id").as_string());
  const std::string idBody = R"({"id":)" + JsonString(s.id) + "}";
  bj::value started = p.PostJson("/api/simulate", idBody);
  EXPECT_TRUE(started.at("ok").as_bool()) << started;
  s.syncId = std::string(started.at("info").at("syncId").as_string());
  // Waits until the run has reached "simulated", so that a comparison opened afterwards can refer
  // to its result.
  EXPECT_FALSE(p.WaitFor("/api/simulate-result", idBody, "simulated").is_null()) << p.Log();
  return s;
}

// The path goes into the query unescaped, so callers must pass names without characters such as
// spaces, & or %.
std::string diffTarget(const Simulated& s, const std::string& path) {
  return "/api/diff?i=" + s.id + "&s=" + s.syncId + "&p=" + path;
}

// Every message of one comparison socket, until it closes.
std::vector<bj::value> follow(Program& p, const std::string& target,
                              std::chrono::milliseconds limit = 30s) {
  WsClient ws(p.port(), target);
  // Only accepted sockets belong here. A target expected to be refused needs its own WsClient, as
  // at the end of LocalCopies.
  EXPECT_EQ(ws.Refused(), 0u);
  std::vector<bj::value> out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto m = ws.Next(std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()));
    // No message can mean a closed socket or an expired wait; the Closed check after the loop
    // tells the two apart.
    if (!m) break;
    boost::system::error_code ec;
    // With an error code the parser does not throw but yields null, so a bad message is reported
    // here and still kept in the list.
    bj::value v = bj::parse(*m, ec);
    EXPECT_FALSE(ec) << "not JSON: " << *m;
    out.push_back(v);
  }
  EXPECT_TRUE(ws.Closed()) << "the socket stayed open";
  return out;
}

// Looks only at the top level of the directory, which must exist because the iterator throws
// otherwise.
std::vector<std::string> tempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (name.rfind("quorvane-", 0) == 0) out.push_back(name);
  }
  return out;
}

class DiffApiTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir / "tmp"); }
  Program::Options options() {
    Program::Options o;
    // Sends the program's temporary files into the test's own directory, where tempFiles can look
    // for leftovers.
    o.env["TMPDIR"] = (dir / "tmp").string();
    // LocalAndSftp puts its SSH key under this home, so the program finds that one and not the key
    // of the user running the tests.
    o.env["HOME"] = (dir / "home").string();
    return o;
  }
  testing::TempDir dir;
};

TEST_F(DiffApiTest, LocalCopies) {
  std::string target, origin;
  for (int i = 0; i < 200; ++i) {
    target += "line " + std::to_string(i) + "\n";
    origin += (i == 100 ? std::string("changed line") : "line " + std::to_string(i)) + "\n";
  }
  dir.WriteFile("origin/text.txt", origin);
  dir.WriteFile("target/text.txt", target);
  dir.WriteFile("origin/same.txt", "same\n");
  dir.WriteFile("target/same.txt", "same\n\n");  // sizes differ, so the item is listed
  // The explicit length keeps the bytes after the embedded zero, where a plain C string would end.
  // The two copies have 11 and 9 bytes, so they differ in size as well.
  dir.WriteFile("origin/bin.dat", std::string("\xff\xfe\0\x01 binary\n", 11));
  dir.WriteFile("target/bin.dat", std::string("\xc3\x28\0 other\n", 9));
  dir.WriteFile("origin/only-origin.txt", "new\n");
  // With the newline the origin copy is exactly kLimit bytes and the target copy one less: both
  // are within the limit, yet of different size.
  dir.WriteFile("origin/max.txt", std::string(kLimit - 1, 'a') + "\n");
  dir.WriteFile("target/max.txt", std::string(kLimit - 2, 'b') + "\n");
  // One byte above kLimit. The small target copy shows that one oversized side is enough.
  dir.WriteFile("origin/over.txt", std::string(kLimit, 'a') + "\n");
  dir.WriteFile("target/over.txt", "small\n");
  Program p(dir / "data", options());
  Simulated s = simulate(p, LocalSide(dir / "origin"), LocalSide(dir / "target"));

  const auto start = std::chrono::steady_clock::now();
  std::vector<bj::value> msgs = follow(p, diffTarget(s, "text.txt"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_GE(msgs.size(), 2u);
  // Holds only for a comparison not made before; a repeated request starts with the stored result,
  // as checked below.
  EXPECT_EQ(msgs.front().at("status"), "fetching");
  EXPECT_EQ(msgs.front().at("progress"), 0);
  const bj::value& last = msgs.back();
  EXPECT_EQ(last.at("ok"), true);
  EXPECT_EQ(last.at("status"), "ready");
  EXPECT_EQ(last.at("progress"), 100);
  EXPECT_EQ(last.at("filesEqual"), false);
  EXPECT_EQ(last.at("diff"),
            "--- text.txt\n+++ text.txt\n@@ -98,7 +98,7 @@\n line 97\n line 98\n line 99\n"
            "-line 100\n+changed line\n line 101\n line 102\n line 103\n");
  // The final state stays two seconds, then the socket closes.
  EXPECT_GE(took, 2s);

  // Reconnecting answers the stored comparison at once.
  std::vector<bj::value> again = follow(p, diffTarget(s, "text.txt"));
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.front().at("status"), "ready");

  // The last message decides each case. A file present on one side only gives "error", while a
  // path on neither side gives "file-not-found".
  struct {
    const char* path;
    bool ok;
    const char* status;
  } cases[] = {
      {"same.txt", true, "ready"},
      {"bin.dat", true, "ready"},
      {"only-origin.txt", false, "error"},
      {"max.txt", true, "ready"},
      {"over.txt", false, "file-too-big"},
      {"missing.txt", false, "file-not-found"},
  };
  for (const auto& c : cases) {
    std::vector<bj::value> m = follow(p, diffTarget(s, c.path));
    ASSERT_FALSE(m.empty()) << c.path;
    EXPECT_EQ(m.back().at("ok"), c.ok) << c.path << ": " << m.back();
    EXPECT_EQ(m.back().at("status"), c.status) << c.path;
  }
  // A run number of another simulation, and a project that does not exist.
  std::vector<bj::value> other = follow(p, "/api/diff?i=" + s.id + "&s=999&p=text.txt");
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(other.back().at("status"), "simulate-not-found");
  WsClient unknown(p.port(), "/api/diff?i=zzzz&s=" + s.syncId + "&p=text.txt");
  EXPECT_EQ(unknown.Refused(), 422u);
  EXPECT_NE(p.Log().find("Diff generated for file text.txt"), std::string::npos);
}

TEST_F(DiffApiTest, IdenticalCopiesAndOneComparisonForTwoFirstRequests) {
  dir.WriteFile("origin/a.txt", "same text\n");
  dir.WriteFile("target/a.txt", "same text\n");
  dir.WriteFile("target/extra", "only here");
  Program p(dir / "data", options());
  // Time detection lists the unchanged file too.
  bj::value saved = p.PostJson(
      "/api/project", R"({"id":"tmp-1","name":"Same","origin":)" + LocalSide(dir / "origin") +
                          R"(,"target":)" + LocalSide(dir / "target") +
                          R"(,"settings":{"changeDetect":"always"}})");
  ASSERT_TRUE(saved.at("ok").as_bool()) << saved;
  // The run number stays empty until the simulation has been started. The simulate helper cannot
  // be used, since its size detection would not list equal copies.
  Simulated s{std::string(saved.at("project").at("id").as_string()), ""};
  const std::string idBody = R"({"id":)" + JsonString(s.id) + "}";
  s.syncId = std::string(p.PostJson("/api/simulate", idBody).at("info").at("syncId").as_string());
  ASSERT_FALSE(p.WaitFor("/api/simulate-result", idBody, "simulated").is_null());

  std::vector<bj::value> first, second;
  // Each thread fills its own vector, and both are joined before the results are read, so no lock
  // is needed.
  std::thread a([&] { first = follow(p, diffTarget(s, "a.txt")); });
  std::thread b([&] { second = follow(p, diffTarget(s, "a.txt")); });
  a.join();
  b.join();
  for (const auto* msgs : {&first, &second}) {
    ASSERT_FALSE(msgs->empty());
    EXPECT_EQ(msgs->back().at("status"), "ready");
    EXPECT_EQ(msgs->back().at("filesEqual"), true);
    EXPECT_EQ(msgs->back().at("diff"), "");
  }
  const std::string log = p.Log();
  std::size_t starts = 0;
  // Counts the log entries that mark a fetch; moving on by one position keeps the search from
  // finding the same entry again.
  for (std::size_t at = log.find("Fetching files for diff: a.txt"); at != std::string::npos;
       at = log.find("Fetching files for diff: a.txt", at + 1)) {
    ++starts;
  }
  // Holds whether the second request came during the first comparison or after it: the files are
  // fetched once and both clients get the result.
  EXPECT_EQ(starts, 1u) << log;
}

TEST_F(DiffApiTest, LocalAndSftp) {
  testing::SshdServer::Options o;
  // With passwords off, the login depends on the key pair created below, and the project's "pwd"
  // stays empty.
  o.password = false;
  testing::SshdServer sshd(o);
  ASSERT_TRUE(sshd.Error().empty()) << sshd.Error();
  fs::create_directories(dir / "home/.ssh");
  const std::string pub = testing::GenerateKey(dir / "home/.ssh/id_ed25519", "ed25519", "");
  ASSERT_FALSE(pub.empty());
  sshd.Authorize(pub);
  const fs::path remote = sshd.Dir() / "remote";
  fs::create_directories(remote);
  std::string big;
  // Gives 348890 bytes, large enough to be a real transfer but well below kLimit.
  for (int i = 0; i < 20000; ++i) big += "remote line " + std::to_string(i) + "\n";
  // The temporary stream is destroyed at the end of the statement, so the file is written out
  // before the program starts.
  std::ofstream(remote / "big.txt") << big;
  dir.WriteFile("origin/big.txt", big + "one more\n");

  Program p(dir / "data", options());
  const std::string sftp = R"({"proto":"sftp","host":"127.0.0.1","port":")" +
                           std::to_string(sshd.Port()) + R"(","user":)" +
                           JsonString(testing::SshdServer::CurrentUser()) +
                           R"(,"pwd":"","dir":)" + JsonString(remote.string()) + "}";
  Simulated s = simulate(p, LocalSide(dir / "origin"), sftp);
  std::vector<bj::value> msgs = follow(p, diffTarget(s, "big.txt"));
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().at("status"), "ready") << p.Log();
  EXPECT_EQ(msgs.back().at("progress"), 100);
  EXPECT_NE(std::string(msgs.back().at("diff").as_string()).find("\n+one more\n"),
            std::string::npos);
  // Progress only rises.
  std::int64_t before = -1;
  for (const auto& m : msgs) {
    EXPECT_GE(m.at("progress").as_int64(), before);
    before = m.at("progress").as_int64();
  }
  EXPECT_EQ(tempFiles(dir / "tmp"), std::vector<std::string>{}) << p.Log();
  // Proves that a temporary file really existed; the empty directory alone would also pass if none
  // had been created.
  EXPECT_NE(p.Log().find("Temp file deleted: " + (dir / "tmp").string() + "/quorvane-"),
            std::string::npos);
}

TEST_F(DiffApiTest, FtpAndLocal) {
  std::string why;
  auto ftp = testing::FtpServer::PureFtpd(&why);
  // A server that could not be started fails the test with its reason instead of skipping it.
  ASSERT_TRUE(ftp) << why;
  ftp->WriteFile("site/page.html", "<p>new</p>\n<p>same</p>\n");
  dir.WriteFile("target/page.html", "<p>old</p>\n<p>same</p>\n");
  Program p(dir / "data", options());
  // Here the remote side is the origin, the reverse of LocalAndSftp, so both roles are covered
  // with a fetched copy.
  Simulated s = simulate(p, testing::FtpSide(*ftp, "/site"), LocalSide(dir / "target"));
  std::vector<bj::value> msgs = follow(p, diffTarget(s, "page.html"));
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().at("status"), "ready") << p.Log();
  // The added line comes from the FTP copy and the removed one from the local target. The files
  // have only two lines, so the hunk covers them whole.
  EXPECT_EQ(msgs.back().at("diff"),
            "--- page.html\n+++ page.html\n@@ -1,2 +1,2 @@\n-<p>old</p>\n+<p>new</p>\n <p>same</p>\n");
  EXPECT_EQ(tempFiles(dir / "tmp"), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvane
