// The usage ping: the device id and its text forms, and the exchange with a local HTTPS
// endpoint that has its own certificate authority.
#include "app/ping.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace quorvane::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An id keeps its creation time to the millisecond only: 123456789 ns comes back as 123000000. Two
// ids from one instant therefore differ only in their random part, and 124000000 ns is the next
// step that must give a larger number. The order is checked on decoded numbers, because text of
// different lengths need not sort the same way.
TEST(DeviceId, RoundTripsAndOrdersByCreationTime) {
  util::Time t = util::Time::FromUnix(1700000000, 123456789, 0);
  std::string a = NewDeviceId(t), b = NewDeviceId(t);
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b) << "same millisecond, different random part";
  EXPECT_LE(a.size(), 22u);
  EXPECT_EQ(*ParseDeviceId(a), a);
  auto created = DeviceIdTime(a);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Unix(), 1700000000);
  EXPECT_EQ(created->Nanos(), 123000000);
  // A later millisecond gives the larger number.
  std::string later = NewDeviceId(util::Time::FromUnix(1700000000, 124000000, 0));
  EXPECT_TRUE(*Base62Decode(a) < *Base62Decode(later));

  // Empty text is accepted and stays empty, with no error. The refused values include a character
  // outside the alphabet, a leading zero, a leading space and a text of 23 digits, one more than a
  // new id may have.
  EXPECT_EQ(*ParseDeviceId(""), "");
  for (const char* bad : {"abc!", "0abc", "zzzzzzzzzzzzzzzzzzzzzz", "12345678901234567890123", " 1"}) {
    auto r = ParseDeviceId(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid device id: ") + bad);
  }
}

// Each leading zero byte becomes one '1', and the rest is written as a number whose digit zero is
// also '1'. Bytes 0, 0, 1 give "112"; for 0, 255 the number is 4 * 58 + 23, digits '5' and 'Q',
// hence "15Q". The explicit lengths keep the zero bytes, which would otherwise end the literals.
TEST(Base58, KnownValuesAndLeadingZeros) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {{"", ""},
               {std::string("\0\0\x01", 3), "112"},
               {"hello world", "StV1DL6CwTryKyV"},
               {std::string("\0\xff", 2), "15Q"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base58Encode(c.bytes), c.text);
    EXPECT_EQ(Base58Decode(c.text).value_or("<invalid>"), c.bytes);
  }
  // These four characters are the ones base 58 leaves out as too easily confused.
  EXPECT_FALSE(Base58Decode("0OIl"));
}

// A fixed pattern, 3, 10, 17 and so on, cut to a byte, so that the test can decrypt what the ping
// encrypted with the same key.
DataKey testKey() {
  DataKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}

// A certificate authority of the test's own, a server certificate it signed for 127.0.0.1,
// and a self-signed one nobody vouches for.
class PingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string d = dir.str();
    // With "set -e" the first failing command ends the script, and the exit status below shows it.
    // The address goes into the server certificate through the extension file while signing. The
    // rogue certificate names the same address, so what sets it apart is its issuer and not a
    // wrong host name.
    std::string script =
        "set -e; cd '" + d + "'; k='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes';"
        "openssl req -x509 $k -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA 2>/dev/null;"
        "openssl req $k -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null;"
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost' > ext;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext -out server.pem 2>/dev/null;"
        "openssl req -x509 $k -keyout rogue.key -out rogue.pem -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 2>/dev/null; echo done";
    testing::Process sh("/bin/sh", {"-c", script}, {});
    ASSERT_EQ(sh.Wait(60s), 0) << sh.Output();
    // Only the path is built here. Nothing is created, so a test can tell from the file's absence
    // that the ping stored nothing.
    settingsPath = (dir / "config" / "Pelomar" / "Quorvane" / "settings").string();
  }

  // Starts the endpoint; its address with the path /v1/ping.
  std::string serve(const std::string& mode, bool rogue = false) {
    // Every server of one test logs to the same "requests" file, so the counts the tests expect
    // run on across restarts.
    server = std::make_unique<testing::Process>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(QUORVANE_TEST_DIR) + "/ping_server.py", "--cert",
                                 (dir / (rogue ? "rogue.pem" : "server.pem")).string(), "--key",
                                 (dir / (rogue ? "rogue.key" : "server.key")).string(), "--log",
                                 (dir / "requests").string(), "--mode", mode},
        std::map<std::string, std::string>{});
    // Waiting for the line end makes sure the port number is complete before it is parsed.
    EXPECT_TRUE(server->WaitForOutput("\n", 15s)) << server->Output();
    std::smatch m;
    // Needs a name of its own: the match results point into this string and are read after the
    // search.
    std::string out = server->Output();
    EXPECT_TRUE(std::regex_search(out, m, std::regex("PORT (\\d+)"))) << out;
    return "https://127.0.0.1:" + m[1].str() + "/v1/ping?x=1";
  }

  PingEndpoint endpoint(const std::string& url) {
    PingEndpoint e;
    e.url = url;
    e.key = testKey();
    e.caFile = (dir / "ca.pem").string();
    return e;
  }

  // One JSON object per line. Before a server has written its log there is no file, and the result
  // is empty.
  std::vector<boost::json::object> requests() {
    std::ifstream in(dir / "requests");
    std::vector<boost::json::object> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(boost::json::parse(line).as_object());
    return out;
  }

  // Opens the settings anew on each call, as a fresh program start would, so whatever one ping
  // leaves for the next has to be in the stored settings.
  util::Error ping(const PingEndpoint& e) {
    platform::SettingsStore settings(settingsPath);
    std::atomic<bool> cancel{false};
    return Ping(kProductQuorvane, "2.0.602", e, settings, cancel);
  }

  // A failed read counts as empty, so a missing file and a missing value look the same to the
  // tests.
  std::string storedId() {
    auto v = platform::SettingsStore(settingsPath).ReadString("Dev");
    return v.ok() ? *v : std::string();
  }

  testing::TempDir dir;
  std::string settingsPath;
  std::unique_ptr<testing::Process> server;
};

TEST_F(PingTest, SendsTheEncryptedReportOnceAndStoresTheDeviceId) {
  PingEndpoint e = endpoint(serve("ok"));
  ASSERT_FALSE(ping(e)) << "first ping";
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.at("user_agent").as_string(), "-");
  EXPECT_EQ(r.at("content_type").as_string(), "-");
  EXPECT_EQ(r.at("body").as_string(), "");

  auto target = boost::urls::parse_origin_form(r.at("path").as_string().c_str());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->path(), "/v1/ping");
  EXPECT_TRUE(target->params().contains("x")) << "the endpoint's own query stays";
  auto d = target->params().find("d");
  ASSERT_NE(d, target->params().end());
  std::string value = (*d).value;
  // The parameter is the id, a dash and the encrypted report in base 58. Neither alphabet contains
  // a dash, so the first one is the divider.
  auto dash = value.find('-');
  ASSERT_NE(dash, std::string::npos) << value;
  std::string id = value.substr(0, dash);
  EXPECT_EQ(storedId(), id);

  auto sealed = Base58Decode(value.substr(dash + 1));
  ASSERT_TRUE(sealed);
  auto plain = Decrypt(*sealed, testKey());
  ASSERT_TRUE(plain.ok());
  struct utsname u {};
  ::uname(&u);
  auto created = DeviceIdTime(id);
  ASSERT_TRUE(created);
  // The report starts with the nanoseconds of the creation time read back from the id beside it,
  // which ties the two together. An id made at millisecond 123 gives "123000000-2-2.0.602-3-" and
  // then the kernel release.
  EXPECT_EQ(*plain, std::to_string(created->Nanos()) + "-2-2.0.602-3-" + u.release);

  // Accepted once: later starts send nothing.
  EXPECT_FALSE(ping(e));
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(storedId(), id);
}

TEST_F(PingTest, FailuresStoreNothingAndAnInvalidStoredIdIsReplaced) {
  // Messages are compared by their beginning only, which leaves room for details after it.
  struct Case {
    const char* mode;
    bool rogue;
    const char* error;
  } cases[] = {{"error", false, "ping request failed. Status 500"},
               {"garbage", false, "ping: "},
               {"ok", true, "ping: SSL peer certificate or SSH remote key was not OK"},
               {"slow", false, "ping: Timeout was reached"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + std::string(c.rogue ? " with an unknown certificate" : ""));
    PingEndpoint e = endpoint(serve(c.mode, c.rogue));
    e.timeoutSeconds = 2;
    util::Error err = ping(e);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    EXPECT_EQ(storedId(), "");
    server.reset();
  }
  // Nothing reached a server that was not trusted.
  EXPECT_EQ(requests().size(), 3u);

  // A stored value that is not an id counts as none.
  ASSERT_FALSE(platform::SettingsStore(settingsPath).WriteString("Dev", "not an id!"));
  PingEndpoint e = endpoint(serve("ok"));
  EXPECT_FALSE(ping(e));
  EXPECT_EQ(requests().size(), 4u);
  EXPECT_TRUE(ParseDeviceId(storedId()).ok());
  EXPECT_NE(storedId(), "not an id!");
}

TEST_F(PingTest, OffWithoutAnEndpointOrKeyAndNeverHoldsUpTheStop) {
  PingEndpoint noUrl = endpoint("");
  // A working server runs here, so the count of zero requests below shows that the missing key
  // alone kept the ping from sending.
  PingEndpoint noKey = endpoint(serve("ok"));
  noKey.key.reset();
  for (const auto& e : {noUrl, noKey}) {
    util::Error err = ping(e);
    EXPECT_TRUE(err.Is(kErrPingOff)) << err.Message();
  }
  EXPECT_EQ(requests().size(), 0u);
  EXPECT_FALSE(fs::exists(settingsPath)) << "nothing stored while the ping is off";

  // A slow endpoint: the task is dropped at the stop without waiting out the request.
  auto logs = log::Manager::NewFile((dir / "ping.log").string(), {{"quorvane", "Quorvane"}});
  ASSERT_TRUE(logs.ok());
  PingEndpoint slow = endpoint(serve("slow"));
  // Far above the 30 s allowed below, so a quick end cannot come from the request timing out by
  // itself.
  slow.timeoutSeconds = 120;
  auto task = std::make_unique<PingTask>(*(*logs)->ForCategory("quorvane"), "2.0.602", slow,
                                         platform::SettingsStore(settingsPath));
  // Waits up to 200 * 50 ms = 10 s for the request to arrive, so that the task is dropped while it
  // is waiting for the answer and not before it has sent anything.
  for (int i = 0; i < 200 && requests().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(requests().size(), 1u);
  auto before = std::chrono::steady_clock::now();
  // The destructor is what is timed: it has to break off the running request, and no id may be
  // stored afterwards.
  task.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_EQ(storedId(), "");
}

}  // namespace
}  // namespace quorvane::app
