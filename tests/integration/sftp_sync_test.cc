// Simulate and synchronise through the running program's API, with an SFTP side served by a
// real sshd: local origin to SFTP target, and SFTP origin to local target.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "app/crypto.h"
#include "integration/program.h"
#include "testing/process.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"
#include "web/http_client.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace http = boost::beast::http;

using testing::JsonString;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string and no exception,
// so a missing copy shows up as a mismatch with the expected content.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whole seconds: SFTP carries no more.
long long mtime(const fs::path& p) {
  // Answers -1 when stat fails, which would make two missing files look equal; the tests therefore
  // compare the copy's content before its time.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : -1;
}

using testing::Program;

// Gives a test its own sshd and a home folder with a key that server accepts. The server's folder
// is on this machine, so the tests inspect the remote side directly through the file system.
class SftpSyncTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here also keeps the test body from running, so the tests can use sshd and
  // remote without checking them again.
  void SetUp() override {
    testing::SshdServer::Options o;
    o.password = false;
    sshd = std::make_unique<testing::SshdServer>(o);
    ASSERT_TRUE(sshd->Error().empty()) << sshd->Error();
    fs::create_directories(dir / "home/.ssh");
    // Passwords are off and sftpSide() sends an empty one, so the login rests on this key. The
    // test must point HOME at dir/home, and the public half has to be authorised before the first
    // connection.
    const std::string pub = testing::GenerateKey(dir / "home/.ssh/id_ed25519", "ed25519", "");
    ASSERT_FALSE(pub.empty());
    sshd->Authorize(pub);
    remote = sshd->Dir() / "remote";
    fs::create_directories(remote);
  }

  // Builds one side of a project as JSON. The port goes in as a string, so 2222 becomes
  // "port":"2222"; user and folder pass through JsonString, which supplies their quotes.
  std::string sftpSide(const fs::path& folder) const {
    return R"({"proto":"sftp","host":"127.0.0.1","port":")" + std::to_string(sshd->Port()) +
           R"(","user":)" + JsonString(testing::SshdServer::CurrentUser()) + R"(,"pwd":"","dir":)" +
           JsonString(folder.string()) + "}";
  }
  // Saves, simulates and synchronises every item the simulation selected; the sync result.
  bj::value cycle(Program& p, const std::string& name, const std::string& origin,
                  const std::string& target) {
    bj::value saved = p.PostJson("/api/project", R"({"id":"tmp-1","name":)" + JsonString(name) +
                                                 R"(,"origin":)" + origin + R"(,"target":)" +
                                                 target +
                                                 R"(,"settings":{"changeDetect":"time"}})");
    EXPECT_TRUE(saved.at("ok").as_bool()) << saved;
    // The later requests use the id from the reply, not the "tmp-1" that was sent.
    const std::string id(saved.at("project").at("id").as_string());
    EXPECT_TRUE(p.PostJson("/api/simulate", R"({"id":)" + JsonString(id) + "}").at("ok").as_bool());
    const std::string idBody = R"({"id":)" + JsonString(id) + "}";
    bj::value simulated = p.WaitFor("/api/simulate-result", idBody, "simulated");
    EXPECT_FALSE(simulated.is_null()) << p.Log();
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value.
    // Without this return, at() on the null value would throw.
    if (simulated.is_null()) return nullptr;
    const bj::value& sim = simulated.at("info");
    EXPECT_FALSE(sim.at("failed").as_bool()) << sim;
    bj::array items;
    for (const auto& item : sim.at("items").as_array()) {
      if (!item.at("s").as_bool()) continue;
      // A request names an item by its path and type alone; the other fields of the simulation
      // stay behind.
      items.push_back(bj::object{{"p", item.at("p")}, {"t", item.at("t")}});
    }
    // An empty selection would let the run end without errors and without copying, so it counts as
    // a failure here.
    EXPECT_FALSE(items.empty()) << sim;
    bj::value started = p.PostJson("/api/synchronize", R"({"id":)" + JsonString(id) + R"(,"items":)" +
                                                       bj::serialize(items) + "}");
    EXPECT_TRUE(started.at("ok").as_bool()) << started;
    bj::value done = p.WaitFor("/api/sync-result", idBody, "done");
    EXPECT_FALSE(done.is_null()) << p.Log();
    return done.is_null() ? done : done.at("info");
  }

  testing::TempDir dir;
  std::unique_ptr<testing::SshdServer> sshd;
  fs::path remote;
};

TEST_F(SftpSyncTest, LocalToSftpAndBack) {
  dir.WriteFile("origin/index.html", "<p>home</p>");
  dir.WriteFile("origin/cgi/run.sh", "#!/bin/sh\necho hi\n");
  // 3 << 20 is 3,145,728 bytes.
  dir.WriteFile("origin/big.bin", std::string(3 << 20, 'b'));
  // Without a permission, a new remote file takes its origin's bits, never group- or
  // world-writable.
  dir.WriteFile("origin/shared.txt", "group-writable here");
  dir.WriteFile("origin/tool", "#!/bin/sh\n");
  dir.WriteFile("origin/private.txt", "mine");
  fs::permissions(dir / "origin/shared.txt", fs::perms(0666));
  fs::permissions(dir / "origin/tool", fs::perms(0777));
  fs::permissions(dir / "origin/private.txt", fs::perms(0600));
  const auto when = fs::file_time_type::clock::now() - 48h;
  fs::last_write_time(dir / "origin/cgi/run.sh", when);
  // The temporary stream closes at the end of this statement. The time has to be set after that,
  // because a later write would replace it. At 72 hours old, this copy is clearly older than the
  // origin's fresh index.html.
  std::ofstream(remote / "index.html") << "old version";
  fs::last_write_time(remote / "index.html", when - 24h);

  Program::Options options;
  options.env["HOME"] = (dir / "home").string();
  Program p(dir / "data", options);
  // rwxr-x--- is 0750, the mode expected of run.sh below; the three files without the sh extension
  // get no such rule.
  ASSERT_TRUE(p.PostJson("/api/permission", R"({"ext":"sh","perm":"rwxr-x---"})").at("ok").as_bool());
  bj::value up = cycle(p, "Upload", testing::LocalSide(dir / "origin"), sftpSide(remote));
  ASSERT_FALSE(up.is_null());
  EXPECT_EQ(up.at("stats").at("errors"), 0) << up;
  EXPECT_EQ(readFile(remote / "index.html"), "<p>home</p>");
  EXPECT_EQ(readFile(remote / "cgi/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(fs::file_size(remote / "big.bin"), 3u << 20);
  struct stat st {};
  ASSERT_EQ(::stat((remote / "cgi/run.sh").c_str(), &st), 0);
  // The mask drops the file type bits: 0100750 & 0777 is 0750.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The group and world write bits go and the rest stays: 0666 becomes 0644, 0777 becomes 0755,
  // and 0600 is unchanged.
  for (const auto& [name, bits] : std::vector<std::pair<std::string, unsigned>>{
           {"shared.txt", 0644u}, {"tool", 0755u}, {"private.txt", 0600u}}) {
    ASSERT_EQ(::stat((remote / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, bits) << name;
  }
  EXPECT_EQ(mtime(remote / "cgi/run.sh"), mtime(dir / "origin/cgi/run.sh"));
  // No temporary name may be left at any depth once the run is done.
  for (const auto& e : fs::recursive_directory_iterator(remote)) {
    EXPECT_EQ(e.path().filename().string().find(".quorvane-"), std::string::npos) << e.path();
  }

  // Back from the server into an empty local folder.
  fs::create_directories(dir / "back");
  bj::value down = cycle(p, "Download", sftpSide(remote), testing::LocalSide(dir / "back"));
  ASSERT_FALSE(down.is_null());
  EXPECT_EQ(down.at("stats").at("errors"), 0) << down;
  EXPECT_EQ(readFile(dir / "back/index.html"), "<p>home</p>");
  EXPECT_EQ(readFile(dir / "back/cgi/run.sh"), "#!/bin/sh\necho hi\n");
  // Compared with the first origin, not with the server's copy, so the time must have survived
  // both transfers.
  EXPECT_EQ(mtime(dir / "back/cgi/run.sh"), mtime(dir / "origin/cgi/run.sh"));

  // The server was recorded as a known host, and what the pool learnt about SCP is saved
  // with the projects.
  EXPECT_NE(readFile(dir / "home/.ssh/known_hosts").find(sshd->HostKey()), std::string::npos);
  // The program is stopped before its data file is read, so the text is what it leaves behind on
  // exit.
  p.Stop();
  const std::string data = p.DataFileText();
  EXPECT_TRUE(std::regex_search(data, std::regex(R"re("supports\.scp"\s*:\s*"true")re")))
      << data;
}

}  // namespace
}  // namespace quorvane
