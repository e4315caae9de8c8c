// A hostile probe's findings against the running program: pages in frames, state changed from
// another port of this machine, doubled and odd headers, descriptor floods, and a data file
// that is a link or cannot be written.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "integration/program.h"
#include "integration/ws_client.h"
#include "testing/temp_dir.h"
#include "web/http_client.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace http = boost::beast::http;
using testing::Program;
using web::testing::Fetch;
using web::testing::Headers;
using web::testing::RawExchange;

class HardeningTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

// Pages, errors and refusals may be answered in different places in the program, so each kind is
// asked for once and must carry both headers.
TEST_F(HardeningTest, NoPageCanBeFramed) {
  Program p(dir / "data");
  const std::string port = std::to_string(p.port());
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    unsigned status;
  } cases[] = {
      {"main page", "/", {}, 200},
      {"rules page", "/rules", {}, 200},
      {"not-found page", "/nothing/here", {}, 404},
      {"missing static file", "/css/none.css", {}, 404},
      {"refused page", "/", {{"Host", "evil.example:" + port}}, 403},
  };
  for (const auto& c : cases) {
    auto r = Fetch(p.port(), http::verb::get, c.target, c.headers);
    // The status shows that the case really reached the kind of answer it is named after, such as
    // 403 for a Host the program does not accept.
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error;
    EXPECT_EQ(r.Header("content-security-policy"), "frame-ancestors 'none'") << c.name;
    EXPECT_EQ(r.Header("x-frame-options"), "DENY") << c.name;
  }
}

// Sends a GET and a POST that both change state for each value of Sec-Fetch-Site, then reads the
// state back, so a request that is refused but still carried out is noticed.
TEST_F(HardeningTest, OnlyOwnPagesAndTypedAddressesChangeState) {
  Program p(dir / "data");
  auto debugLog = [&] { return p.GetJson("/debug-log").at("enabled").as_bool(); };
  auto rules = [&] { return p.GetJson("/api/rules").at("rules").as_array().size(); };
  ASSERT_FALSE(debugLog());
  struct Case {
    const char* fetchSite;  // nullptr: no such header (a non-browser client)
    bool allowed;
  } cases[] = {
      {"same-site", false},  // a page served from another port of this machine
      {"cross-site", false},
      {"SAME-SITE", false},
      {"", false},
      {"same-origin", true},
      {"none", true},  // typed or bookmarked by the user
      {nullptr, true},
  };
  // What the program should hold by now. Both change only after an allowed request, and the state
  // read back is compared with them each time.
  bool enabled = false;
  std::size_t ruleCount = 0;
  for (const auto& c : cases) {
    const std::string name = c.fetchSite ? c.fetchSite : "(none)";
    Headers headers;
    if (c.fetchSite) headers.emplace_back("Sec-Fetch-Site", c.fetchSite);
    // The <img src> of a hostile page: a GET without Origin.
    const std::string toggle = enabled ? "false" : "true";
    // Asks for the opposite of the current setting, so that a request that got through is visible.
    // While logging is off it sends enable=true; if that is refused, the setting must still be
    // off.
    auto get = Fetch(p.port(), http::verb::get, "/debug-log?enable=" + toggle, headers);
    EXPECT_EQ(get.status, c.allowed ? 200u : 403u) << name;
    if (c.allowed) enabled = !enabled;
    EXPECT_EQ(debugLog(), enabled) << name;
    // A form posted from it.
    auto post = Fetch(p.port(), http::verb::post, "/api/rule", headers,
                      R"({"n":"rule )" + std::to_string(ruleCount) + R"(","t":"any","c":[]})");
    EXPECT_EQ(post.status, c.allowed ? 200u : 403u) << name;
    if (c.allowed) ++ruleCount;
    // A count that stays the same after a 403 shows that the rule was not stored either.
    EXPECT_EQ(rules(), ruleCount) << name;
  }
}

TEST_F(HardeningTest, AmbiguousHeadersAreRefused) {
  Program p(dir / "data");
  const std::string port = std::to_string(p.port());
  // Ends with its own line break, so it can be put in twice to make a doubled header.
  const std::string own = "Origin: http://localhost:" + port + "\r\n";
  // The request is written out by hand, since doubled headers must reach the program exactly as
  // given. Content-Length is 2 for the body "{}".
  auto post = [&](const std::string& headers) {
    return "POST /api/sync-cancel HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + headers +
           "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  };
  // One chunk of 2 bytes holding "{}", then the closing chunk of size 0. The extension goes behind
  // the size, as in "2;name=value".
  auto chunked = [&](const std::string& extension) {
    return "POST /api/sync-cancel HTTP/1.1\r\nHost: localhost:" + port +
           "\r\nTransfer-Encoding: chunked\r\n\r\n2" + extension + "\r\n{}\r\n0\r\n\r\n";
  };
  // Doubled headers get 400 even when both values would be accepted alone. A single header with an
  // odd value gets 403.
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  } cases[] = {
      {"own origin", post(own), 200},
      {"two Origin headers", post(own + own), 400},
      {"two Sec-Fetch-Site headers",
       post("Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: same-origin\r\n"), 400},
      {"origin port with a leading zero",
       post("Origin: http://localhost:0" + port + "\r\n"), 403},
      {"host with an IPv6 zone", "GET / HTTP/1.1\r\nHost: [::1%lo]:" + port + "\r\n\r\n", 403},
      {"host with an encoded IPv6 zone",
       "GET / HTTP/1.1\r\nHost: [::1%25lo]:" + port + "\r\n\r\n", 403},
      {"a short chunk extension", chunked(";name=value"), 200},
      {"a chunk extension of 300 bytes", chunked(";x=" + std::string(300, 'a')), 400},
  };
  for (const auto& c : cases) {
    auto r = RawExchange(p.port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error << r.body;
    // The program must still answer after each request; ASSERT stops at the first one that brought
    // it down, so that the name in the message is the right one.
    ASSERT_EQ(p.Get("/").status, 200u) << "after " << c.name;
  }
}

// --- descriptors --------------------------------------------------------------------------------

std::uintmax_t fileSize(const fs::path& p) {
  // A file that is missing or cannot be read counts as 0 bytes, so the log need not exist yet.
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Opens a TCP connection to the program and sends nothing.
int idleConnection(std::uint16_t port) {
  // Returns the open descriptor, which the caller has to close, or -1 when there is no socket or
  // no connection.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(HardeningTest, IdleConnectionsCannotTakeEveryDescriptor) {
  {
    // A low soft limit is raised to the hard one at start.
    Program::Options options;
    // The pair is the soft and the hard limit; the program may raise the first up to the second by
    // itself.
    options.openFiles = {{256, 4096}};
    Program p(dir / "raised", options);
    EXPECT_NE(p.Log().find("Open files limit: 4096 (raised from 256)"), std::string::npos)
        << p.Log();
  }
  Program::Options options;
  // With both at 256 there is no room to raise, so the 320 connections below are more than the
  // program can hold open.
  options.openFiles = {{256, 256}};
  Program p(dir / "data", options);
  ASSERT_TRUE(p.Started());
  const fs::path log = p.dataDir() / "debug" / "quorvane.log";
  const std::uintmax_t logBefore = fileSize(log);

  std::vector<int> flood;
  for (int i = 0; i < 320; ++i) {
    int fd = idleConnection(p.port());
    // Connecting works even when the program has no descriptor left, because the kernel completes
    // it and keeps it in the listening queue.
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.push_back(fd);
  }
  // The program takes connections until it runs out of descriptors.
  std::this_thread::sleep_for(2s);
  // The idle connections are still open here, so a quick answer means that the program makes room
  // for a new request instead of waiting for them to go.
  const auto asked = std::chrono::steady_clock::now();
  auto r = p.Get("/api/projects");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(r.status, 200u) << r.error;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  std::this_thread::sleep_for(2s);
  // Taking a connection fails at once without a free descriptor. A loop that retried and logged
  // without pause would soon write more than the 1,048,576 bytes allowed here.
  EXPECT_LT(fileSize(log) - logBefore, 1u << 20) << "the log grew by " << fileSize(log) - logBefore;
  for (int fd : flood) ::close(fd);
  EXPECT_EQ(p.Get("/").status, 200u);
}

// --- the data file ------------------------------------------------------------------------------

// The rules-event socket's "saveError"; empty when absent.
std::string saveError(const std::optional<std::string>& message) {
  // A timeout gets a text of its own, so that a check for "" cannot pass when no message came at
  // all.
  if (!message) return "(no message)";
  const bj::value v = bj::parse(*message);
  const auto* e = v.as_object().if_contains("saveError");
  return e ? std::string(e->as_string()) : std::string();
}

// Keeps the order in which the rules are stored, which the tests compare as well.
std::vector<std::string> ruleNames(const config::Object& doc) {
  std::vector<std::string> names;
  for (const auto& rule : doc.GetObject("quorvane.rules").GetArray("rules").Objects()) {
    names.push_back(rule.Str("n"));
  }
  return names;
}

TEST_F(HardeningTest, ADataFileLinkIsFollowedAndKept) {
  // A data file elsewhere (a data folder on another disk), reached through a link.
  {
    // The block ends the first program before the second one opens the same data file.
    Program first(dir / "disk");
    first.PostJson("/api/rule", R"({"n":"first","t":"any","c":[]})");
  }
  fs::create_directories(dir / "data");
  fs::create_symlink(dir / "disk/quorvane.dat", dir / "data/quorvane.dat");
  Program p(dir / "data");
  EXPECT_EQ(p.GetJson("/api/rules").at("rules").as_array().size(), 1u);
  p.PostJson("/api/rule", R"({"n":"second","t":"any","c":[]})");
  // The file is read only after the program has stopped, so the last save is in it.
  p.Stop();
  // Saving by renaming a new file over the link's path would have replaced the link and left the
  // real file on the other disk out of date.
  EXPECT_TRUE(fs::is_symlink(dir / "data/quorvane.dat"));
  EXPECT_EQ(ruleNames(p.DataFile()), (std::vector<std::string>{"first", "second"}));
}

TEST_F(HardeningTest, ADanglingDataFileLinkIsLeftAloneAndTheUserTold) {
  // The disk holding the data file is not mounted.
  fs::create_directories(dir / "data");
  // Not even the folder the link points into exists.
  fs::create_symlink(dir / "unmounted/quorvane.dat", dir / "data/quorvane.dat");
  Program p(dir / "data");
  testing::WsClient events(p.port(), "/api/sub");
  EXPECT_NE(saveError(events.Next(5s)).find("cannot be reached"), std::string::npos);
  // The rule is accepted although it cannot be saved; the user learns of that through the socket
  // message above.
  EXPECT_TRUE(p.PostJson("/api/rule", R"({"n":"lost","t":"any","c":[]})").at("ok").as_bool());
  p.Stop();
  EXPECT_EQ(fs::read_symlink(dir / "data/quorvane.dat"), dir / "unmounted/quorvane.dat");
  // Creating the missing folder would put the data where the disk is to be mounted, and mounting
  // it would then hide them.
  EXPECT_FALSE(fs::exists(dir / "unmounted"));
}

TEST_F(HardeningTest, AFailedSaveIsShownUntilASaveSucceeds) {
  Program p(dir / "data");
  testing::WsClient events(p.port(), "/api/sub");
  // The first message comes on connecting, without a change to the rules, and reports no error
  // yet.
  EXPECT_EQ(saveError(events.Next(5s)), "");
  // Something in the data file's place that no save can replace (as root, a read-only folder
  // would not do).
  const fs::path data = dir / "data/quorvane.dat";
  fs::remove(data);
  // The folder is not empty, so neither renaming a file over it nor removing it as an empty folder
  // can succeed, whatever rights the program has.
  fs::create_directories(data / "in-the-way");
  EXPECT_TRUE(p.PostJson("/api/rule", R"({"n":"kept","t":"any","c":[]})").at("ok").as_bool());
  EXPECT_NE(saveError(events.Next(3s)), "");
  // No further message comes within 1.5 seconds, so the same error is not reported over and over.
  EXPECT_EQ(events.Next(1500ms), std::nullopt);  // it stays: nothing new to say

  fs::remove_all(data);
  EXPECT_TRUE(p.PostJson("/api/rule", R"({"n":"saved","t":"any","c":[]})").at("ok").as_bool());
  // The first save that works sends a message without the error, which takes the warning away.
  EXPECT_EQ(saveError(events.Next(3s)), "");
  p.Stop();
  // "kept" was held in memory while it could not be saved, and the next successful save wrote it
  // together with "saved".
  EXPECT_EQ(ruleNames(p.DataFile()), (std::vector<std::string>{"kept", "saved"}));
}

}  // namespace
}  // namespace quorvane
