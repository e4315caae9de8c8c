// A server whose host key changed, through the running program's API: the connection test, the
// folder browser and a run name it, and accepting the new key changes one known-hosts line.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "integration/program.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"
#include "web/http_client.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using testing::JsonString;
using testing::Program;

// Reads in binary mode, so comparisons with known_hosts see the exact bytes. A file that cannot be
// opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stages share one known_hosts file and depend on their order: first contact writes it, the
// test then overwrites it with another key, the requests that follow must fail and leave it alone,
// and accepting the key repairs it so that the final connection test passes.
TEST(HostKeyTest, ChangedKeyIsNamedAndAcceptedOnlyAsConfirmed) {
  testing::TempDir dir;
  testing::SshdServer::Options o;
  // The side below sends an empty password as well, which leaves the key generated under the
  // test's home folder to log in with.
  o.password = false;
  testing::SshdServer sshd(o);
  ASSERT_TRUE(sshd.Error().empty()) << sshd.Error();
  fs::create_directories(dir / "home/.ssh");
  sshd.Authorize(testing::GenerateKey(dir / "home/.ssh/id_ed25519", "ed25519", ""));
  const fs::path remote = sshd.Dir() / "remote";
  fs::create_directories(remote);
  fs::create_directories(dir / "target");
  const fs::path knownHosts = dir / "home/.ssh/known_hosts";
  const std::string host = "[127.0.0.1]:" + std::to_string(sshd.Port());
  const std::string fingerprint = testing::KeygenFingerprint(sshd.HostKey());
  // Stops here on a malformed fingerprint: an empty one would be found in any text by the search
  // in errorDetails below.
  ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;

  Program::Options options;
  options.env["HOME"] = (dir / "home").string();
  Program p(dir / "data", options);
  const std::string side = R"({"proto":"sftp","host":"127.0.0.1","port":")" +
                           std::to_string(sshd.Port()) + R"(","user":)" +
                           JsonString(testing::SshdServer::CurrentUser()) + R"(,"pwd":"","dir":)" +
                           JsonString(remote.string()) + "}";

  // An unknown host is accepted on first use and logged with its fingerprint.
  EXPECT_EQ(p.PostJson("/api/test-conn", side), bj::parse(R"({"ok":true})"));
  EXPECT_EQ(readFile(knownHosts), host + " " + sshd.HostKey() + "\n");
  EXPECT_NE(p.Log().find("(fingerprint " + fingerprint + ")"), std::string::npos);

  // The server's key changes (the recorded one is another server's).
  testing::TempDir other;
  const std::string oldKey = testing::GenerateKey(other / "k", "ed25519", "");
  const std::string before = "# hand-written\n" + host + " " + oldKey + "\nkeep.example " +
                             oldKey + "\n";
  // The temporary stream closes at the end of the statement, so the new content is written out
  // before the next request.
  std::ofstream(knownHosts) << before;
  // The fingerprint is that of the key the server presents now, not of the recorded one. Lines
  // count from 1, with the hand-written comment as the first.
  const bj::value hostKey = {{"host", "127.0.0.1"},
                             {"port", sshd.Port()},
                             {"fingerprint", fingerprint},
                             {"file", knownHosts.string()},
                             {"line", 2}};
  const std::string changedMessage = "The server's host key has changed: 127.0.0.1";

  // The connection test.
  bj::value tested = p.PostJson("/api/test-conn", side);
  EXPECT_EQ(tested, (bj::value{{"ok", false},
                               {"msg", changedMessage},
                               {"cause", "host-key"},
                               {"hostKey", hostKey}}));
  bj::value diag = p.PostJson("/api/diag-conn", side);
  EXPECT_EQ(diag.at("msg"), "Host key changed");

  // The folder browser.
  bj::value id = p.PostJson("/api/files-server", side);
  // Registering the server succeeds although its key does not match; the mismatch surfaces when a
  // folder is listed.
  ASSERT_EQ(id.at("ok"), true);
  const std::string server(id.at("id").as_string());
  bj::value listed = p.PostJson("/api/files", R"({"server":)" + JsonString(server) +
                                                  R"(,"path":)" + JsonString(remote.string()) + "}");
  EXPECT_EQ(listed.at("ok"), false);
  EXPECT_EQ(listed.at("cause"), "host-key") << listed;
  EXPECT_EQ(listed.at("msg"), bj::value(changedMessage));
  EXPECT_EQ(listed.at("hostKey"), hostKey);

  // A run.
  bj::value saved = p.PostJson(
      "/api/project", R"({"id":"tmp-1","name":"Site","origin":)" + side +
                          R"(,"target":{"proto":"local","dir":)" +
                          JsonString((dir / "target").string()) +
                          R"(},"settings":{"changeDetect":"time"}})");
  ASSERT_TRUE(saved.at("ok").as_bool()) << saved;
  const std::string project(saved.at("project").at("id").as_string());
  const std::string idBody = R"({"id":)" + JsonString(project) + "}";
  ASSERT_TRUE(p.PostJson("/api/simulate", idBody).at("ok").as_bool());
  // A run that fails still ends with status "simulated", so the wait succeeds and the failure is
  // read from info.failed.
  bj::value simulated = p.WaitFor("/api/simulate-result", idBody, "simulated");
  ASSERT_FALSE(simulated.is_null()) << p.Log();
  const bj::value& info = simulated.at("info");
  EXPECT_TRUE(info.at("failed").as_bool()) << info;
  EXPECT_EQ(info.at("error"), bj::value(changedMessage)) << info;
  EXPECT_NE(std::string(info.at("errorDetails").as_string()).find(fingerprint), std::string::npos)
      << info;
  EXPECT_EQ(readFile(knownHosts), before);

  // Accepting: only as a POST, only the fingerprint the server presents, only that line.
  const auto accept = [&](const std::string& fp) {
    return p.PostJson("/api/accept-host-key", R"({"host":"127.0.0.1","port":)" +
                                                  std::to_string(sshd.Port()) +
                                                  R"(,"fingerprint":)" + JsonString(fp) + "}");
  };
  EXPECT_NE(p.Get("/api/accept-host-key").status, 200u);
  // The bodies bring port 0, an empty host and an MD5 fingerprint. The last one uses the live
  // port, which leaves the fingerprint as the reason for its refusal.
  for (const std::string& bad :
       {std::string(R"({"host":"127.0.0.1","port":0,"fingerprint":"SHA256:x"})"),
        std::string(R"({"host":"","port":22,"fingerprint":"SHA256:x"})"),
        R"({"host":"127.0.0.1","port":)" + std::to_string(sshd.Port()) +
            R"(,"fingerprint":"MD5:aa"})"}) {
    EXPECT_EQ(p.Post("/api/accept-host-key", bad).status, 400u) << bad;
  }
  // Well formed but not the server's: the request gets status 200, as PostJson expects, and is
  // turned down in the answer, with the file untouched.
  bj::value wrong = accept("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(wrong.at("ok"), false);
  EXPECT_EQ(wrong.at("cause"), "changed");
  EXPECT_EQ(readFile(knownHosts), before);
  EXPECT_EQ(accept(fingerprint), bj::parse(R"({"ok":true,"line":2})"));
  EXPECT_EQ(readFile(knownHosts), "# hand-written\n" + host + " " + sshd.HostKey() +
                                      "\nkeep.example " + oldKey + "\n");
  EXPECT_EQ(p.PostJson("/api/test-conn", side), bj::parse(R"({"ok":true})"));
}

}  // namespace
}  // namespace quorvane
