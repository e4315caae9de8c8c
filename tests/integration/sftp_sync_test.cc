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

#include "app/crypto.h"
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

std::string jstr(std::string_view s) { return bj::serialize(bj::value(bj::string(s))); }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whole seconds: SFTP carries no more.
long long mtime(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : -1;
}

// The program in console mode with its own data folder, port and home folder (whose .ssh
// holds the key and the known hosts).
class Program {
 public:
  Program(fs::path dataDir, fs::path home) : dataDir_(std::move(dataDir)) {
    port_ = testing::FreePort();
    proc_ = std::make_unique<testing::Process>(
        QUORVANE_BINARY, std::vector<std::string>{"debug"},
        std::map<std::string, std::string>{
            {"QUORVANE_DATA_DIR", dataDir_.string()},
            {"QUORVANE_PORT", std::to_string(port_)},
            {"QUORVANE_WEB_DIR", std::string(QUORVANE_SOURCE_DIR) + "/web"},
            {"HOME", home.string()},
            {"PATH", "/usr/bin:/bin"}});
    EXPECT_TRUE(proc_->WaitForOutput("Press Control+C or Enter to stop...", 15s))
        << proc_->Output();
  }
  ~Program() { Stop(); }
  void Stop() {
    if (!proc_) return;
    proc_->WriteStdin("\n");
    EXPECT_EQ(proc_->Wait(30s), 0) << proc_->Output();
    proc_.reset();
  }

  bj::value Post(const std::string& target, const std::string& body) {
    auto r = web::testing::Fetch(static_cast<uint16_t>(port_), http::verb::post, target, {}, body);
    EXPECT_EQ(r.status, 200u) << target << ": " << r.error << r.body;
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    return ec ? bj::value() : v;
  }
  // Polls a run's answer until its status is `status`; the info, or null.
  bj::value WaitFor(const std::string& route, const std::string& id, const std::string& status) {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
      bj::value r = Post(route, R"({"id":)" + jstr(id) + "}");
      if (r.is_object() && r.at("ok").as_bool() && r.at("info").at("status") == bj::value(status)) {
        return r.at("info");
      }
      std::this_thread::sleep_for(200ms);
    }
    return nullptr;
  }
  std::string Log() const { return readFile(dataDir_ / "debug" / "quorvane.log"); }
  // The data file's JSON text.
  std::string DataFile() const {
    auto plain = app::Decrypt(readFile(dataDir_ / "quorvane.dat"), app::BuildDataKey());
    return plain.ok() ? *plain : std::string();
  }

 private:
  fs::path dataDir_;
  int port_ = 0;
  std::unique_ptr<testing::Process> proc_;
};

class SftpSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SshdServer::Options o;
    o.password = false;
    sshd = std::make_unique<testing::SshdServer>(o);
    ASSERT_TRUE(sshd->Error().empty()) << sshd->Error();
    fs::create_directories(dir / "home/.ssh");
    const std::string pub = testing::GenerateKey(dir / "home/.ssh/id_ed25519", "ed25519", "");
    ASSERT_FALSE(pub.empty());
    sshd->Authorize(pub);
    remote = sshd->Dir() / "remote";
    fs::create_directories(remote);
  }

  std::string sftpSide(const fs::path& folder) const {
    return R"({"proto":"sftp","host":"127.0.0.1","port":")" + std::to_string(sshd->Port()) +
           R"(","user":)" + jstr(testing::SshdServer::CurrentUser()) + R"(,"pwd":"","dir":)" +
           jstr(folder.string()) + "}";
  }
  static std::string localSide(const fs::path& folder) {
    return R"({"proto":"local","dir":)" + jstr(folder.string()) + "}";
  }

  // Saves, simulates and synchronises every item the simulation selected; the sync result.
  bj::value cycle(Program& p, const std::string& name, const std::string& origin,
                  const std::string& target) {
    bj::value saved = p.Post("/api/project", R"({"id":"tmp-1","name":)" + jstr(name) +
                                                 R"(,"origin":)" + origin + R"(,"target":)" +
                                                 target +
                                                 R"(,"settings":{"changeDetect":"time"}})");
    EXPECT_TRUE(saved.at("ok").as_bool()) << saved;
    const std::string id(saved.at("project").at("id").as_string());
    EXPECT_TRUE(p.Post("/api/simulate", R"({"id":)" + jstr(id) + "}").at("ok").as_bool());
    bj::value sim = p.WaitFor("/api/simulate-result", id, "simulated");
    EXPECT_FALSE(sim.is_null()) << p.Log();
    if (sim.is_null()) return nullptr;
    EXPECT_FALSE(sim.at("failed").as_bool()) << sim;
    bj::array items;
    for (const auto& item : sim.at("items").as_array()) {
      if (!item.at("s").as_bool()) continue;
      items.push_back(bj::object{{"p", item.at("p")}, {"t", item.at("t")}});
    }
    EXPECT_FALSE(items.empty()) << sim;
    bj::value started = p.Post("/api/synchronize", R"({"id":)" + jstr(id) + R"(,"items":)" +
                                                       bj::serialize(items) + "}");
    EXPECT_TRUE(started.at("ok").as_bool()) << started;
    bj::value done = p.WaitFor("/api/sync-result", id, "done");
    EXPECT_FALSE(done.is_null()) << p.Log();
    return done;
  }

  testing::TempDir dir;
  std::unique_ptr<testing::SshdServer> sshd;
  fs::path remote;
};

TEST_F(SftpSyncTest, LocalToSftpAndBack) {
  dir.WriteFile("origin/index.html", "<p>home</p>");
  dir.WriteFile("origin/cgi/run.sh", "#!/bin/sh\necho hi\n");
  dir.WriteFile("origin/big.bin", std::string(3 << 20, 'b'));
  const auto when = fs::file_time_type::clock::now() - 48h;
  fs::last_write_time(dir / "origin/cgi/run.sh", when);
  std::ofstream(remote / "index.html") << "old version";
  fs::last_write_time(remote / "index.html", when - 24h);

  Program p(dir / "data", dir / "home");
  ASSERT_TRUE(p.Post("/api/permission", R"({"ext":"sh","perm":"rwxr-x---"})").at("ok").as_bool());
  bj::value up = cycle(p, "Upload", localSide(dir / "origin"), sftpSide(remote));
  ASSERT_FALSE(up.is_null());
  EXPECT_EQ(up.at("stats").at("errors"), 0) << up;
  EXPECT_EQ(readFile(remote / "index.html"), "<p>home</p>");
  EXPECT_EQ(readFile(remote / "cgi/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(fs::file_size(remote / "big.bin"), 3u << 20);
  struct stat st {};
  ASSERT_EQ(::stat((remote / "cgi/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(mtime(remote / "cgi/run.sh"), mtime(dir / "origin/cgi/run.sh"));
  for (const auto& e : fs::recursive_directory_iterator(remote)) {
    EXPECT_EQ(e.path().filename().string().find(".quorvane-"), std::string::npos) << e.path();
  }

  // Back from the server into an empty local folder.
  fs::create_directories(dir / "back");
  bj::value down = cycle(p, "Download", sftpSide(remote), localSide(dir / "back"));
  ASSERT_FALSE(down.is_null());
  EXPECT_EQ(down.at("stats").at("errors"), 0) << down;
  EXPECT_EQ(readFile(dir / "back/index.html"), "<p>home</p>");
  EXPECT_EQ(readFile(dir / "back/cgi/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(mtime(dir / "back/cgi/run.sh"), mtime(dir / "origin/cgi/run.sh"));

  // The server was recorded as a known host, and what the pool learnt about SCP is saved
  // with the projects.
  EXPECT_NE(readFile(dir / "home/.ssh/known_hosts").find(sshd->HostKey()), std::string::npos);
  p.Stop();
  const std::string data = p.DataFile();
  EXPECT_TRUE(std::regex_search(data, std::regex(R"re("supports\.scp"\s*:\s*"true")re")))
      << data;
}

}  // namespace
}  // namespace quorvane
