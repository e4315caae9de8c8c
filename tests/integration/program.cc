/*
 * Runs the built program as a child process and talks to it over HTTP on a local port. Start()
 * builds the command line and environment and waits for the ready message; after that the request
 * helpers go through Get and Post, and jsonOf checks and parses what the JSON ones receive.
 * Problems are recorded as non-fatal test failures and the helpers still return, so a caller that
 * cannot go on has to check the result itself. The log and the data file are read straight from
 * the data folder, not through the program.
 */
#include "integration/program.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "app/crypto.h"
#include "testing/ftp_server.h"

namespace quorvane::testing {
namespace {

namespace bj = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A wrong status or content type is recorded but the body is still parsed. Invalid JSON gives
// null, on which a caller's at() throws.
bj::value jsonOf(const web::testing::HttpResult& r, const std::string& what) {
  EXPECT_EQ(r.status, 200u) << what << ": " << r.error << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=UTF-8") << what;
  boost::system::error_code ec;
  bj::value v = bj::parse(r.body, ec);
  EXPECT_FALSE(ec) << what << " answered invalid JSON: " << r.body;
  return ec ? bj::value() : v;
}

}  // namespace

Program::Program(std::filesystem::path dataDir) : Program(std::move(dataDir), Options()) {}

Program::Program(std::filesystem::path dataDir, Options options)
    : dataDir_(std::move(dataDir)), options_(std::move(options)) {
  Start();
}

void Program::Start() {
  // Picked anew on each start, so port() has to be read again after a restart.
  port_ = FreePort();
  std::string program = QUORVANE_BINARY;
  std::vector<std::string> args{"debug"};
  if (options_.unprivileged) {
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", program, "debug"};
    program = "/usr/bin/setpriv";
  }
  if (options_.openFiles) {
    // prlimit goes outermost, so the limits are set before setpriv gives up the privileges raising
    // them may need. With both options and limits 64 and 128 the command is prlimit
    // --nofile=64:128 -- setpriv --reuid=65534 and so on, then the program and "debug".
    args.insert(args.begin(), {"--nofile=" + std::to_string(options_.openFiles->first) + ":" +
                                   std::to_string(options_.openFiles->second),
                               "--", program});
    program = "/usr/bin/prlimit";
  }
  std::map<std::string, std::string> env{
      {"QUORVANE_DATA_DIR", dataDir_.string()},
      {"QUORVANE_PORT", std::to_string(port_)},
      {"QUORVANE_WEB_DIR", std::string(QUORVANE_SOURCE_DIR) + "/web"},
      {"PATH", "/usr/bin:/bin"}};
  for (const auto& [name, value] : options_.env) env[name] = value;
  proc_ = std::make_unique<Process>(program, args, env);
  started_ = proc_->WaitForOutput("Press Control+C or Enter to stop...", 15s);
  EXPECT_TRUE(started_) << proc_->Output();
}

void Program::Stop() {
  // Lets the destructor run after an explicit Stop(), which has already reset proc_.
  if (!proc_) return;
  proc_->WriteStdin("\n");
  EXPECT_EQ(proc_->Wait(30s), 0) << proc_->Output();
  proc_.reset();
}

std::string Program::Output() const { return proc_ ? proc_->Output() : std::string(); }

web::testing::HttpResult Program::Get(const std::string& target) {
  return web::testing::Fetch(port(), http::verb::get, target);
}

web::testing::HttpResult Program::Post(const std::string& target, const std::string& body,
                                       const web::testing::Headers& headers) {
  return web::testing::Fetch(port(), http::verb::post, target, headers, body);
}

bj::value Program::GetJson(const std::string& target) { return jsonOf(Get(target), target); }

bj::value Program::PostJson(const std::string& target, const std::string& body) {
  return jsonOf(Post(target, body), target + " " + body.substr(0, 300));
}

bj::value Program::WaitFor(const std::string& route, const std::string& body,
                           const std::string& status, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    bj::value r = PostJson(route, body);
    // The order matters: info is looked up only once ok is true, because at() throws on a missing
    // member. A null answer from PostJson just leads to another poll.
    if (r.is_object() && r.at("ok").as_bool() && r.at("info").at("status") == bj::value(status)) {
      return r;
    }
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

std::string Program::Log() const { return readFile(dataDir_ / "debug" / "quorvane.log"); }

std::string Program::DataFileText() const {
  auto plain = app::Decrypt(readFile(dataDir_ / "quorvane.dat"), app::BuildDataKey());
  return plain.ok() ? *plain : std::string();
}

config::Object Program::DataFile() const {
  auto doc = config::ParseBytes(DataFileText());
  return doc.ok() ? *doc : config::Object();
}

std::string JsonString(std::string_view s) { return bj::serialize(bj::value(bj::string(s))); }

std::string LocalSide(const std::filesystem::path& dir) {
  return R"({"proto":"local","dir":)" + JsonString(dir.string()) + "}";
}

std::string FtpSide(int port, const std::string& user, const std::string& password,
                    const std::string& dir) {
  return R"({"proto":"ftp","host":"127.0.0.1","port":)" + JsonString(std::to_string(port)) +
         R"(,"user":)" + JsonString(user) + R"(,"pwd":)" + JsonString(password) + R"(,"dir":)" +
         JsonString(dir) + "}";
}

std::string FtpSide(const FtpServer& s, const std::string& dir) {
  return FtpSide(s.port(), s.user(), s.password(), dir);
}

}  // namespace quorvane::testing
