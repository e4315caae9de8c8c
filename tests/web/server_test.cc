/*
 * Exercises the web server from outside, with real sockets on a loopback port, plus two tests that
 * call the address filter and the body budget directly. A server test starts the fixture's server,
 * plugs its own handlers into routes the router already knows, then sends requests and checks the
 * answer and often the log text. Handlers run on server threads, so what they share with a test is
 * atomic or held by shared pointer, and log text is polled for rather than read once. Malformed or
 * half-sent requests are written to sockets by hand, while ordinary ones go through the fixture's
 * Get and Post.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <boost/asio/write.hpp>
#include <future>
#include <stdexcept>
#include <vector>

#include "web/api/json_util.h"
#include "web/body_budget.h"
#include "web/json_response.h"
#include "web/middleware.h"
#include "web/websocket.h"
#include "web_fixture.h"

namespace quorvane::web {
namespace {

using testing::Headers;
using testing::WebFixture;
namespace beast = boost::beast;
namespace asio = boost::asio;

// The remote address decides first: loopback in IPv4, IPv6 or IPv4-mapped form may ask for
// everything listed here. Another machine gets the style sheet and the svg image but neither the
// page nor the script. An address without a port is refused even when it is 127.0.0.1.
TEST(Filter, RemoteAddressesAndHosts) {
  struct Case {
    const char* remote;
    const char* path;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:5000", "/api/projects", true},
      {"127.9.8.7:5000", "/", true},
      {"[::1]:5000", "/", true},
      {"192.168.1.5:5000", "/", false},
      {"192.168.1.5:5000", "/css/q.css", true},
      {"192.168.1.5:5000", "/images/a.svg", true},
      {"192.168.1.5:5000", "/js/q.js", false},
      {"127.0.0.1", "/", false},
      {"[::ffff:127.0.0.1]:80", "/", true},
      {"garbage", "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowRequest(c.remote, c.path), c.allowed) << c.remote;

  // The Host check ignores case and an optional port but compares the whole name, so
  // localhost.evil.example does not pass by its beginning. IPv6 needs its brackets: [::1] passes
  // and ::1 does not. An empty host is not loopback.
  struct HostCase {
    const char* host;
    bool loopback;
  } hosts[] = {{"localhost", true},     {"LOCALHOST:2350", true},
               {"127.0.0.1:80", true},  {"127.2.3.4", true},
               {"[::1]:2350", true},    {"[::1]", true},
               {"evil.example", false}, {"localhost.evil.example", false},
               {"::1", false},          {"", false},
               {"10.0.0.1:2350", false}};
  for (const auto& h : hosts) EXPECT_EQ(isLoopbackHost(h.host), h.loopback) << h.host;

  EXPECT_TRUE(isOwnOrigin("http://localhost:2350", "localhost:2350", 2350));
  EXPECT_TRUE(isOwnOrigin("http://127.0.0.1:2350", "localhost:2350", 2350));
  EXPECT_FALSE(isOwnOrigin("http://localhost:8080", "localhost:2350", 2350));
  EXPECT_FALSE(isOwnOrigin("http://evil.example", "localhost:2350", 2350));
  EXPECT_FALSE(isOwnOrigin("null", "localhost:2350", 2350));
  EXPECT_FALSE(isOwnOrigin("https://localhost:2350", "localhost:2350", 2350));
  // Ports are the client's text: beyond 64 bits, beyond 16 bits, signed, blank.
  for (const char* origin : {"http://localhost:99999999999999999999999", "http://localhost:67886",
                             "http://localhost:+2350", "http://localhost:-2350",
                             "http://localhost: 2350", "http://localhost:0x92e"}) {
    // Two of these would pass with careless parsing: 67886 is 65536 + 2350, so cutting it to 16
    // bits gives the own port, and 0x92e is 2350 in hexadecimal.
    EXPECT_FALSE(isOwnOrigin(origin, "localhost:2350", 2350)) << origin;
  }
}

// With 3 of the 10 bytes kept back, large bodies may together use 7. The steps below follow the
// bytes in use through 4, 10, 7 and 5 down to 0.
TEST(BodyBudget, LargeBodiesWaitTheirTurnAndLeaveRoomForSmallOnes) {
  // 10 bytes in all, bodies up to 2 are small, 3 kept for them.
  auto budget = BodyBudget::New(10, 2, 3);
  std::vector<std::unique_ptr<BodyBudget::Lease>> held;
  std::vector<std::string> order;
  // The callback runs once the bytes are granted, which may be inside Acquire or later inside
  // another lease's release. Storing the lease in `held` keeps the bytes taken, and `order`
  // records the sequence of grants.
  auto acquire = [&](std::uint64_t n, std::string name) {
    budget->Acquire(n, [&, name](std::unique_ptr<BodyBudget::Lease> lease) {
      order.push_back(name);
      held.push_back(std::move(lease));
    });
  };
  // Giving bytes back may grant waiting ones, which append to `held`: never inside an erase.
  auto release = [&](std::size_t from, std::size_t count) {
    std::vector<std::unique_ptr<BodyBudget::Lease>> done;
    for (std::size_t i = 0; i < count; ++i) done.push_back(std::move(held[from + i]));
    held.erase(held.begin() + from, held.begin() + from + count);
    // The bytes go back here, when the leases are destroyed and `held` already has its final
    // shape. Grants caused by this run before clear returns, so callers can check `order` straight
    // away.
    done.clear();
  };
  acquire(4, "large 1");
  acquire(4, "large 2");  // 8 would eat into the room of the small ones: waits
  acquire(2, "small 1");
  acquire(2, "small 2");
  acquire(2, "small 3");  // 4 + 2 + 2 + 2 = 10
  EXPECT_EQ(order, (std::vector<std::string>{"large 1", "small 1", "small 2", "small 3"}));
  EXPECT_EQ(budget->InUse(), 10u);
  // Small bodies are not exempt from the total: at 10 of 10 even one byte has to wait, behind
  // large 2 in time but not in rank.
  acquire(1, "small 4");
  EXPECT_EQ(budget->Waiting(), 2u);

  // In use falls from 10 to 6, and small 4 brings it to 7. Large 2 would make it 11, so it goes on
  // waiting.
  release(0, 1);  // large 1 done: the small one first, then the large one
  EXPECT_EQ(order, (std::vector<std::string>{"large 1", "small 1", "small 2", "small 3",
                                             "small 4"}));
  // Indexes have shifted: `held` now starts with small 1, and small 4 is at position 3. Freeing 6
  // of 7 bytes leaves 1, and large 2 then fits, giving 1 + 4 = 5.
  release(0, 3);  // smalls 1-3
  EXPECT_EQ(order.back(), "large 2");
  EXPECT_EQ(budget->InUse(), 5u);

  // Nine is more than the 7 bytes large bodies may share, and 5 are still in use, so this one is
  // queued. Cancelling drops it without calling its callback, which is why large 2 is still the
  // last name at the end.
  acquire(9, "larger than its share");  // runs alone rather than never
  budget->CancelWaiting();
  EXPECT_EQ(budget->Waiting(), 0u);
  release(0, held.size());
  EXPECT_EQ(budget->InUse(), 0u);
  EXPECT_EQ(order.back(), "large 2");
}

// GoogleTest builds a new object for every test, so each one has its own port, log file and
// server, and handlers plugged in by one test are gone in the next.
class ServerTest : public ::testing::Test, public WebFixture {};

TEST_F(ServerTest, LoopbackRequestsReachRoutesAndRefusalsGetThe403Page) {
  Start(false);
  auto home = Get("/");
  EXPECT_EQ(home.status, 200u) << home.error;
  EXPECT_EQ(home.Header("server"), "Quorvane");
  auto debug = Get("/debug-log");
  EXPECT_EQ(debug.status, 200u);
  EXPECT_EQ(debug.body, "{\"enabled\":false}");

  // The port is picked at run time, so the own origin and the Host with the right port have to be
  // put together here.
  std::string own = "http://localhost:" + std::to_string(port);
  struct Case {
    const char* name;
    bool post;
    std::string target;
    Headers headers;
    bool refused;
  } cases[] = {
      {"foreign host", false, "/", {{"Host", "evil.example"}}, true},
      {"rebinding name with our port",
       false,
       "/rules",
       {{"Host", "evil.example:" + std::to_string(port)}},
       true},
      {"cross-site origin on POST",
       true,
       "/api/project",
       {{"Origin", "http://evil.example"}},
       true},
      {"cross-site fetch on POST", true, "/api/project", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"foreign origin enabling the debug log",
       false,
       "/debug-log?enable=true",
       {{"Origin", "http://evil.example"}},
       true},
      {"own origin on POST", true, "/api/project", {{"Origin", own}}, false},
      {"foreign origin on a plain GET",
       false,
       "/rules",
       {{"Origin", "http://evil.example"}},
       false},
  };
  // An accepted request only has to get something other than 403: no handler is plugged in for
  // POST /api/project here, so its answer is a 404. The table also shows that a foreign origin is
  // refused on a POST and on the GET that switches the debug log, but not on a GET that just shows
  // a page.
  for (const auto& c : cases) {
    auto r = c.post ? Post(c.target, "{}", c.headers) : Get(c.target, c.headers);
    if (c.refused) {
      EXPECT_EQ(r.status, 403u) << c.name;
      EXPECT_EQ(r.Header("server"), "Quorvane") << c.name;
      EXPECT_NE(r.body.find("only works on localhost"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(r.status, 403u) << c.name;
    }
  }
  EXPECT_EQ(Get("/debug-log").body, "{\"enabled\":false}");  // the refused toggle changed nothing
}

TEST_F(ServerTest, MethodsNotFoundAndPluggedHandlers) {
  Start(false);
  // A method the server does not serve gets a bare 405 without a page, unlike an unknown path,
  // which gets the HTML error page.
  auto del = testing::Fetch(port, http::verb::delete_, "/api/project");
  EXPECT_EQ(del.status, 405u);
  EXPECT_TRUE(del.body.empty());

  auto nothing = Get("/nothing/here");
  EXPECT_EQ(nothing.status, 404u);
  EXPECT_NE(nothing.body.find("Error 404: Not Found"), std::string::npos);
  // The page links its style sheet relative to the requested path: two segments give two steps up,
  // which a browser resolves to /css/quorvane.css.
  EXPECT_NE(nothing.body.find("href=\"../../css/quorvane.css"), std::string::npos);
  EXPECT_EQ(Get("/rules/").status, 404u);        // no trailing-slash redirection
  EXPECT_EQ(Get("/api/projects").status, 404u);  // declared, not landed yet

  log::Logger& log = *logger;
  // Handlers can be replaced while the server is running. Set finds a route by method and path,
  // SetByName by the handler's name, and both report whether such a route exists.
  ASSERT_TRUE(server->router().Set("GET", "/api/project",
                                   [&log](Request&, Response& res) { responseJson(res, log); }));
  ASSERT_TRUE(server->router().SetByName("simulateHandler", [&log](Request& req, Response& res) {
    // On a bad body readBody has already prepared the 400 answer, so the handler must return
    // without writing anything more.
    auto body = readBody(req, res, api::DecodeIdRequestJson);
    if (!body.ok()) return;
    boost::json::object o;
    o["id"] = body->id;
    responseJson(res, log, o);
  }));
  // Set fills declared routes and does not create new ones, so an undeclared path gives false.
  EXPECT_FALSE(server->router().Set("GET", "/api/unknown", [](Request&, Response&) {}));

  auto json = Get("/api/project");
  EXPECT_EQ(json.status, 200u);
  EXPECT_EQ(json.body, "{}");
  EXPECT_EQ(json.Header("content-type"), "application/json; charset=UTF-8");
  EXPECT_EQ(Post("/api/project", "{}").status, 404u);  // POST is another route

  auto sim = Post("/api/simulate", R"({"id":"xYz"})");
  EXPECT_EQ(sim.body, R"({"id":"xYz"})");
  // The last text is valid JSON but an array, so the decoder has to check the shape as well as the
  // syntax.
  for (const char* bad : {"", "not json", "[1,2]"}) {
    auto r = Post("/api/simulate", bad);
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_TRUE(r.body.empty()) << bad;
  }
}

// A body made while it is sent goes out chunked with exactly the bytes made (HTTP/1.0 clients
// get it whole, with its length); a body that fails half-way cuts that answer only; and
// clients that stop reading hold no thread: with more of them than handler threads, other
// requests are still answered.
TEST_F(ServerTest, StreamedAnswersAreChunkedAndReadersThatStallBlockNothing) {
  Start(false);
  // Sizes below are multiples of this: 3 pieces are 196,608 bytes, 40 are 2.5 MiB and 400 are 25
  // MiB.
  constexpr std::size_t kPiece = 64 * 1024;
  // ?n=<pieces>, each piece one letter repeated; ?fail=<piece> throws there.
  ASSERT_TRUE(server->router().Set("GET", "/api/projects", [](Request& req, Response& res) {
    const int count = std::stoi(req.Query("n"));
    const int fail = req.HasQuery("fail") ? std::stoi(req.Query("fail")) : -1;
    // The producer is called again after the handler has returned, so its state is captured by
    // value and the counter lives behind a shared pointer. A reference to a local or to the
    // request would dangle.
    auto made = std::make_shared<int>(0);
    responseJsonStream(res, [made, count, fail](std::string& out) {
      if (*made == fail) throw std::runtime_error("piece lost");
      out.append(kPiece, static_cast<char>('a' + *made % 26));
      // The return value says whether more is to come, and the piece just appended counts either
      // way. With n=3 the calls return true, true, false and three pieces go out.
      return ++*made < count;
    });
  }));
  auto expected = [](int count) {
    std::string body;
    for (int i = 0; i < count; ++i) body.append(kPiece, static_cast<char>('a' + i % 26));
    return body;
  };

  auto chunked = Get("/api/projects?n=40");
  EXPECT_EQ(chunked.status, 200u) << chunked.error;
  EXPECT_EQ(chunked.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(chunked.Header("content-type"), "application/json; charset=UTF-8");
  // Compared inside EXPECT_TRUE so that a mismatch prints the length and not megabytes of letters.
  EXPECT_TRUE(chunked.body == expected(40)) << chunked.body.size();

  auto whole = testing::RawExchange(port, "GET /api/projects?n=3 HTTP/1.0\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(whole.status, 200u) << whole.error;
  EXPECT_EQ(whole.Header("content-length"), std::to_string(3 * kPiece));
  EXPECT_TRUE(whole.body == expected(3));

  // Pieces 0 to 3 are made and the fifth call throws. The 200 status may already be on its way by
  // then, so the client learns of the failure from a missing end of the body, not from a status.
  auto cut = Get("/api/projects?n=10&fail=4");
  EXPECT_FALSE(cut.error.empty()) << "an answer cut short is not a complete one";
  EXPECT_TRUE(WaitForLog("Error encoding data: piece lost"));

  // Each stalled reader asks for 25 MiB, far more than the socket buffers hold, and reads a
  // few bytes.
  asio::io_context ioc;
  std::vector<asio::ip::tcp::socket> stalled;
  for (int i = 0; i < 12; ++i) {
    auto& socket = stalled.emplace_back(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket,
                asio::buffer(std::string("GET /api/projects?n=400 HTTP/1.1\r\nHost: localhost\r\n\r\n")));
    char head[256];
    // Waiting for the first bytes makes sure the server has begun this answer before the next
    // reader connects, so all twelve are under way when the requests below are sent.
    ASSERT_GT(socket.read_some(asio::buffer(head)), 0u);
  }
  for (int i = 0; i < 3; ++i) {
    auto other = Get("/api/projects?n=2");
    EXPECT_EQ(other.status, 200u) << other.error;
    EXPECT_TRUE(other.body == expected(2));
  }
  // Closing the sockets breaks off twelve unfinished answers at once, and the server must still
  // take the next request.
  stalled.clear();
  EXPECT_EQ(Get("/api/projects?n=1").status, 200u);
}

// Builds only the header, so a test can announce a length and then send less of the body, or none.
std::string postHeader(const std::string& target, std::uint64_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// These requests are written as raw text because the parsing of the header itself is under test.
// The websocket case expects 403 although no handler is plugged in for /api/sub, so the origin is
// checked before routing matters. Repeated Host or Content-Length headers are refused even when
// their values agree.
TEST_F(ServerTest, HostileHeadersFailTheRequestNeverTheProcess) {
  Start(false);
  const std::string huge = "Origin: http://localhost:99999999999999999999999\r\n";
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  } cases[] = {
      {"origin port beyond 64 bits on a POST",
       "POST /api/project HTTP/1.1\r\nHost: localhost\r\n" + huge + "Content-Length: 2\r\n\r\n{}",
       403},
      {"origin port beyond 64 bits on a websocket upgrade",
       "GET /api/sub HTTP/1.1\r\nHost: localhost\r\n" + huge + upgrade + "\r\n", 403},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400},
      {"two equal Host headers", "GET / HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n",
       400},
      {"two equal Content-Length headers",
       "POST /api/project HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: "
       "2\r\n\r\n{}",
       400},
      {"a Content-Length list",
       "POST /api/project HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2, 2\r\n\r\n{}", 400},
      {"two different Content-Length headers",
       "POST /api/project HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: "
       "3\r\n\r\n{}",
       400},
      {"a Content-Length beyond 64 bits",
       "POST /api/project HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
       "99999999999999999999999\r\n\r\n{}",
       400},
      {"no request line", "GARBAGE\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto r = testing::RawExchange(port, c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error;
    auto alive = Get("/");
    // An assertion rather than an expectation: once the server is gone, the remaining cases would
    // only repeat the same failure.
    ASSERT_EQ(alive.status, 200u) << "after " << c.name << ": " << alive.error;
  }
}

// The half-written body must not reach the client. An API route answers with an empty JSON object
// and a page route with the HTML error page, and the log names the handler as the route table
// does. The thrown 42 covers values that are not std::exception and have no message.
TEST_F(ServerTest, AHandlerThatThrowsIsALogged500AndTheServerGoesOn) {
  Start(false);
  ASSERT_TRUE(server->router().Set("GET", "/api/projects", [](Request&, Response& res) {
    res.Body("half an answer");
    throw std::runtime_error("boom");
  }));
  ASSERT_TRUE(server->router().Set("GET", "/diff", [](Request&, Response&) { throw 42; }));

  auto api = Get("/api/projects");
  EXPECT_EQ(api.status, 500u);
  EXPECT_EQ(api.body, "{}");
  EXPECT_EQ(api.Header("content-type"), "application/json; charset=UTF-8");
  EXPECT_EQ(api.Header("server"), "Quorvane");
  EXPECT_TRUE(WaitForLog("Request GET '/api/projects' failed in getProjectsHandler: boom"));

  auto page = Get("/diff");
  EXPECT_EQ(page.status, 500u);
  EXPECT_NE(page.body.find("Error 500: Internal Server Error"), std::string::npos);
  EXPECT_TRUE(WaitForLog("failed in diffPageHandler: unknown exception"));
  EXPECT_EQ(Get("/").status, 200u);
}

TEST_F(ServerTest, BodiesAreBoundedByRouteAndTogether) {
  Start(false);
  // Counts completed selections. The handler runs on server threads while the test reads it, hence
  // the atomic.
  std::atomic<int> synchronized{0};
  ASSERT_TRUE(server->router().SetByName("startSynchronizeHandler", [&](Request& q, Response& r) {
    ++synchronized;
    r.Body(std::to_string(q.msg.body().size()));
  }));
  ASSERT_TRUE(server->router().SetByName("saveProjectHandler",
                                         [](Request&, Response& r) { r.Body("small"); }));

  // Refused from the header alone: not one byte of these bodies is sent.
  struct Case {
    const char* target;
    std::uint64_t length;
  } tooLarge[] = {{"/api/project", (1u << 20) + 1},
                  {"/api/rule", 30u << 20},
                  {"/import", (16u << 20) + 1},
                  {"/api/synchronize", (64u << 20) + 1}};
  // The lengths for /api/project, /import and /api/synchronize are one byte above a whole number
  // of MiB, to catch a limit that is off by one. The answer must arrive without the server waiting
  // for the announced body.
  for (const auto& c : tooLarge) {
    auto r = testing::RawExchange(port, postHeader(c.target, c.length));
    EXPECT_EQ(r.status, 413u) << c.target << ": " << r.error;
  }
  // A chunked body is stopped once it passes the limit.
  auto chunked = testing::RawExchange(
      port, "POST /api/project HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                std::string("100001\r\n") + std::string(0x100001, ' ') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 413u) << chunked.error;
  // Exactly 1 MiB is still accepted, so the limit is inclusive.
  EXPECT_EQ(Post("/api/project", std::string(1u << 20, ' ')).body, "small");

  // A selection of 100,000 items, about 60 bytes each.
  auto selection = Post("/api/synchronize", std::string(6'000'000, ' '));
  EXPECT_EQ(selection.body, "6000000") << selection.error;

  // Six 30 MB selections at once: they are read a few at a time, a small request is answered
  // while they are in flight, and every one of them is served in the end.
  constexpr std::size_t kBig = 30u << 20;
  constexpr int kUploads = 6;
  asio::io_context ioc;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
  const std::string firstMiB(1u << 20, ' ');
  for (int i = 0; i < kUploads; ++i) {
    auto sock = std::make_unique<asio::ip::tcp::socket>(ioc);
    sock->connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Sending the header and the first MiB gets each upload started but leaves 29 MiB outstanding,
    // so none can finish before the small request below.
    asio::write(*sock, asio::buffer(postHeader("/api/synchronize", kBig) + firstMiB));
    sockets.push_back(std::move(sock));
  }
  auto small = Post("/api/project", "{}");
  EXPECT_EQ(small.body, "small") << small.error;
  // The one counted so far is the 6,000,000-byte selection above.
  EXPECT_EQ(synchronized.load(), 1);  // none of the eight is complete yet

  std::vector<std::future<std::string>> answers;
  for (auto& sock : sockets) {
    // Each rest is sent from its own thread because a write blocks while the server is not reading
    // that body. Sent in turn, the first could wait for room held by uploads whose rest is not
    // sent yet. The references stay valid since `sockets` no longer grows and these futures wait
    // for their threads when destroyed.
    answers.push_back(std::async(std::launch::async, [&sock, kBig, &firstMiB] {
      asio::write(*sock, asio::buffer(std::string(kBig - firstMiB.size(), ' ')));
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      http::read(*sock, buf, res);
      return res.body();
    }));
  }
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(a.get(), std::to_string(kBig));
  }
  EXPECT_EQ(synchronized.load(), 1 + kUploads);
}

// The parameter is the development mode: false serves the files built into the program, true reads
// them from the source folder. Both must behave alike.
class StaticFiles : public ::testing::TestWithParam<bool>, public WebFixture {};

TEST_P(StaticFiles, ServesWithCachingAndRangesAndNeverEscapes) {
  Start(GetParam());
  auto css = Get("/css/quorvane.css");
  ASSERT_EQ(css.status, 200u) << css.error;
  EXPECT_EQ(css.Header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.Header("server"), "Quorvane");
  ASSERT_FALSE(css.Header("last-modified").empty());

  // The server's own Last-Modified value is sent back unchanged, so the file counts as not
  // modified and no body is sent.
  auto cached = Get("/css/quorvane.css", {{"If-Modified-Since", css.Header("last-modified")}});
  EXPECT_EQ(cached.status, 304u);
  EXPECT_TRUE(cached.body.empty());

  // Both ends of a byte range are inclusive: 3-12 is ten bytes, hence substr(3, 10).
  auto part = Get("/css/quorvane.css", {{"Range", "bytes=3-12"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, css.body.substr(3, 10));
  EXPECT_EQ(part.Header("content-range"), "bytes 3-12/" + std::to_string(css.body.size()));

  auto beyond = Get("/css/quorvane.css", {{"Range", "bytes=999999-"}});
  EXPECT_EQ(beyond.status, 416u);
  EXPECT_NE(beyond.body.find("Oops!"), std::string::npos);

  EXPECT_EQ(Get("/images/logo.svg").Header("content-type"), "image/svg+xml");
  EXPECT_EQ(Get("/favicon.svg").status, 404u);  // by extension, but not at the top

  // The climbs out of the folder come plain, with encoded dots and with encoded slashes, and one
  // ends in .svg so that its extension alone would be acceptable. A missing file and the bare
  // folder get the same 404, so the answer does not tell them apart.
  for (const char* target :
       {"/css/missing.css", "/css/../index.html", "/css/%2e%2e/index.html",
        "/css/..%2f..%2f..%2fetc/passwd", "/images/../../CMakeLists.txt.svg", "/css/"}) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_NE(r.body.find("Error 404: Not Found"), std::string::npos) << target;
  }
}

// The generator turns the parameter into a readable ending for the test name, Embedded or Folder
// instead of an index.
INSTANTIATE_TEST_SUITE_P(EmbeddedAndFolder, StaticFiles, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Folder" : "Embedded"; });

// A websocket client speaking to the test server.
struct WsClient {
  // Declared before the stream, which is built on it and must be destroyed first. The calls are
  // all blocking, so the context is not run.
  asio::io_context ioc;
  beast::websocket::stream<beast::tcp_stream> ws{ioc};
  beast::websocket::response_type response;

  // Returns the error instead of throwing, so a refused handshake can be examined: `response` then
  // holds the server's HTTP answer with its status. An empty origin sends no Origin header at all.
  beast::error_code Connect(uint16_t port, const std::string& origin) {
    beast::error_code ec;
    beast::get_lowest_layer(ws).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec;
    ws.set_option(beast::websocket::stream_base::decorator([origin](auto& req) {
      req.set(http::field::sec_websocket_protocol, "quorvane");
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    ws.handshake(response, "localhost:" + std::to_string(port), "/api/sub", ec);
    return ec;
  }
};

class WebsocketTest : public ::testing::Test, public WebFixture {
 protected:
  // Each accepted socket gets one hello message, which tells a client that the upgrade went
  // through, and a job repeated every 50 ms, so closing and shutdown are tested with such a job in
  // place.
  void SetUp() override {
    Start(false);
    ASSERT_TRUE(server->router().Set("GET", "/api/sub", [](Request& req, Response& res) {
      UpgradeWebsocket(req, res, [](std::shared_ptr<WebsocketConn> conn) {
        boost::json::object hello;
        hello["event"] = "hello";
        websocketSendData(*conn, boost::json::value(hello));
        conn->Every(std::chrono::milliseconds(50), [] { return true; });
      });
    }));
  }
};

TEST_F(WebsocketTest, UpgradeChecksTheOrigin) {
  std::string own = "http://localhost:" + std::to_string(port);
  // A missing Origin header is accepted as well as the own one, since clients other than browsers
  // usually send none.
  for (const std::string& origin : {std::string(), own}) {
    WsClient c;
    ASSERT_FALSE(c.Connect(port, origin)) << origin;
    EXPECT_EQ(c.response[http::field::sec_websocket_protocol], "quorvane");
    beast::flat_buffer buf;
    c.ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"event":"hello"})");
    c.ws.close(beast::websocket::close_code::normal);
  }
  WsClient foreign;
  // The handshake fails on the client's side because the answer is a plain 403 and not a switch of
  // protocols.
  EXPECT_TRUE(foreign.Connect(port, "http://evil.example"));
  EXPECT_EQ(foreign.response.result_int(), 403u);
}

TEST_F(WebsocketTest, OversizedMessageEndsTheSocketWithAWarningNormalCloseDoesNot) {
  {
    WsClient c;
    ASSERT_FALSE(c.Connect(port, ""));
    c.ws.close(beast::websocket::close_code::normal);
    WsClient away;
    ASSERT_FALSE(away.Connect(port, ""));
    away.ws.close(beast::websocket::close_code::going_away);
  }
  ASSERT_TRUE(WaitForLog("WS client disconnected"));
  // That something is not logged cannot be waited for. The line found above may come from the
  // first client alone, so this gives the second one time to be handled too. The check has to come
  // before the oversized message, because the log is read from its beginning.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(LogText().find("WS error received"), std::string::npos);

  WsClient c;
  ASSERT_FALSE(c.Connect(port, ""));
  // The 600 bytes are above what the server accepts in one message, so it ends the connection and
  // the read loop below stops with an error.
  c.ws.write(asio::buffer(std::string(600, 'x')));
  beast::flat_buffer buf;
  beast::error_code ec;
  while (!ec) c.ws.read(buf, ec);  // the hello, then the end
  EXPECT_TRUE(WaitForLog("WS error received: "));
}

TEST_F(WebsocketTest, APingNotWrittenInTimeEndsTheSocket) {
  // A page that stops reading: the answers pile up unread until writing blocks.
  ASSERT_TRUE(server->router().Set("GET", "/api/diff", [](Request& req, Response& res) {
    UpgradeWebsocket(req, res, [](std::shared_ptr<WebsocketConn> conn) {
      // That is 400 times 64 KiB, or 25 MiB, to a client that does not read. The ping comes behind
      // it and cannot be written within its 300 ms.
      for (int i = 0; i < 400; ++i) conn->SendText(std::string(64 * 1024, 'x'));
      conn->Ping("", std::chrono::milliseconds(300));
    });
  }));
  WsClient c;
  beast::get_lowest_layer(c.ws).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  c.ws.handshake("localhost:" + std::to_string(port), "/api/diff");
  EXPECT_TRUE(WaitForLog("WS ping failed: write deadline exceeded"));
}

TEST_F(WebsocketTest, ShutdownCompletesWithAnOpenWebsocket) {
  WsClient c;
  ASSERT_FALSE(c.Connect(port, ""));
  // Run on another thread so the test can put a bound on the wait. The client stays connected
  // throughout, and the fixture's destructor calls Shutdown a second time, which must be harmless.
  auto done = std::async(std::launch::async, [this] { server->Shutdown(std::chrono::seconds(3)); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(WaitForLog("Shutting down HTTP server"));
  EXPECT_TRUE(WaitForLog("HTTP server stopped"));
  // Status 0 means that no HTTP answer came back.
  EXPECT_EQ(testing::Fetch(port, http::verb::get, "/").status, 0u);  // nobody listens
}

TEST_F(ServerTest, PortAlreadyTakenIsLoggedAndTheProgramGoesOn) {
  asio::io_context ioc;
  // Binds and listens on the fixture's port before the server tries to. The server is made by hand
  // because Start would treat the failure as a failed test.
  asio::ip::tcp::acceptor holder(
      ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  auto s = HttpServer::New(Context(false));
  ASSERT_TRUE(s.ok());
  // Creating the server succeeds with the port taken; the conflict first shows here, as a returned
  // error and a log line.
  auto err = (*s)->ListenAndServe();
  EXPECT_TRUE(err);
  EXPECT_TRUE(WaitForLog("Could not start HTTP server on :" + std::to_string(port) + ": "));
  (*s)->Shutdown(std::chrono::seconds(3));  // nothing to stop, must not hang
}

}  // namespace
}  // namespace quorvane::web
