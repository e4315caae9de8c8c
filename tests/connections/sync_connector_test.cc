/*
 * Exercises the pooling, expiry, shutdown and error paths of SyncConnector without a real server.
 * The fixture registers a factory that builds TestConnection objects for the SFTP protocol, and
 * these write what happens to them into a Record shared with the fixture. A test calls Connect and
 * Close, moves a hand-set clock instead of sleeping, then checks the idle list and the Disconnect
 * counts. Connections are told apart by the number they draw at construction, so the expected
 * lists are literal creation numbers.
 */
#include "connections/sync_connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "connections/errors.h"
#include "connections/local_connection.h"

namespace quorvane::connections {
namespace {

using namespace std::chrono_literals;

// What the test connections saw, shared by all of them.
struct Record {
  // Taken by the TestConnection methods that touch the record, because the connector's eviction
  // tasks may call Disconnect while a test is still running.
  std::mutex mu;
  int created = 0;
  std::map<int, int> disconnects;  // connection number -> Disconnect calls
  std::vector<std::string> calls;  // "diag", "connect" in order
  // Left at its default the login succeeds; FailedConnects sets it so that later logins fail.
  util::Error connectError;
};

// Stands in for a remote kind that learns facts about its server (the SFTP kind).
class TestConnection : public managedSyncConnection {
 public:
  TestConnection(ConnectionContext context, std::shared_ptr<Record> record)
      : managedSyncConnection(std::move(context)), record_(std::move(record)) {
    std::lock_guard<std::mutex> lock(record_->mu);
    // Incremented before use, so the first connection is number 1. The count lives in the record,
    // so it carries on when makeConnector replaces the connector.
    number_ = ++record_->created;
  }
  int Number() const { return number_; }

  util::Error Connect() override {
    std::lock_guard<std::mutex> lock(record_->mu);
    record_->calls.push_back("connect");
    return record_->connectError;
  }
  void Disconnect() override {
    std::lock_guard<std::mutex> lock(record_->mu);
    ++record_->disconnects[number_];
  }
  bool ReportsServerUpdates() const override { return true; }
  // Adds an entry that the configured server lacks, so a test can tell this record from the one it
  // passed to Connect.
  model::SyncServer ServerRecord() const override {
    model::SyncServer s = syncServer;
    s.Extra["supports.scp"] = "true";
    return s;
  }
  model::Protocol Protocol() const override { return model::Protocol::kSftp; }
  void EnableDiagnostics() override {
    std::lock_guard<std::mutex> lock(record_->mu);
    record_->calls.push_back("diag");
  }
  std::string Diagnostics() const override { return "transcript"; }

  // File operations are not used by the pool tests.
  util::Result<std::vector<DirEntry>> ReadDir(const std::string&) override { return unused(); }
  util::Result<FileInfo> Stat(const std::string&) override { return unused(); }
  util::Result<FileInfo> Lstat(const std::string&) override { return unused(); }
  util::Result<util::Time> ModTime(const std::string&) override { return unused(); }
  util::Result<HiddenState> IsHidden(const std::string&) override { return unused(); }
  bool EqualsPath(std::string_view a, std::string_view b) const override { return a == b; }
  std::string PathJoin(const std::vector<std::string>&) const override { return {}; }
  std::string PathDir(const std::string&) const override { return {}; }
  util::Result<std::string> Getwd() override { return unused(); }
  util::Result<std::string> GetHomeDir() override { return unused(); }
  util::Error MkdirAll(const std::string&) override { return unused(); }
  util::Error Remove(const std::string&) override { return unused(); }
  util::Error Store(const std::string&, ReadStream&) override { return unused(); }
  util::Error Retrieve(const std::string&, WriteStream&) override { return unused(); }
  util::Result<std::unique_ptr<ReadCloser>> OpenRead(const std::string&) override {
    return unused();
  }
  util::Error Chtime(const std::string&, const util::Time&) override { return unused(); }
  util::Error Chmod(const std::string&, FileMode) override { return unused(); }

 private:
  // Returns a plain Error, which also converts to any Result type, so one helper serves both kinds
  // of signature above.
  static util::Error unused() { return util::Error::New("not used in tests"); }
  std::shared_ptr<Record> record_;
  int number_ = 0;
};

// gtest builds a new fixture for each test, so numbering restarts at 1 and no pooled connection
// carries over from another test.
class SyncConnectorTest : public ::testing::Test {
 protected:
  SyncConnectorTest() {
    // The default member initialisers have already run here, so record exists when the factory
    // lambda copies it.
    makeConnector();
    server.Protocol = model::Protocol::kSftp;
    server.Hostname = "files.example";
    server.User = "bob";
    server.Password = "secret";
    local.Protocol = model::Protocol::kLocal;
    local.Directory = "/tmp";
  }

  // A connector with the test kind standing in for SFTP and the test clock.
  void makeConnector() {
    connector = NewSyncConnector(log::Logger::Discard(), nullptr);
    connector->SetConnectionFactory(
        model::Protocol::kSftp,
        [r = record](ConnectionContext c) -> util::Result<std::shared_ptr<managedSyncConnection>> {
          return std::shared_ptr<managedSyncConnection>(
              std::make_shared<TestConnection>(std::move(c), r));
        });
    // The clock reads now under a lock, so the connector may ask for the time from another thread
    // while a test calls advance.
    connector->SetClock([this] {
      std::lock_guard<std::mutex> lock(muNow);
      return now;
    });
  }

  // Accepts a negative duration too, which moves the clock back.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(muNow);
    now = now.Add(d);
  }
  // Uses EXPECT rather than ASSERT because the fatal macros only work in functions returning void;
  // a failed connect is reported and yields null.
  std::shared_ptr<SyncConnection> connect() {
    auto c = connector->Connect(server);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }
  // The connection must come from the test factory, since the cast result is dereferenced
  // directly.
  static int numberOf(const std::shared_ptr<SyncConnection>& c) {
    return std::dynamic_pointer_cast<TestConnection>(c)->Number();
  }
  std::vector<int> idleNumbers() {
    std::vector<int> out;
    for (auto& c : connector->IdleConnections(server.Key())) out.push_back(numberOf(c));
    return out;
  }
  // Returns a copy made under the lock, so a caller can index it freely; a connection that was
  // never disconnected reads as 0.
  std::map<int, int> disconnects() {
    std::lock_guard<std::mutex> lock(record->mu);
    return record->disconnects;
  }

  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::mutex muNow;
  util::Time now = util::Time::FromUnix(1'700'000'000, 0, 0);
  // Declared after the mutex and the time because its clock lambda captures this. Members are
  // destroyed in reverse order, so the connector goes first, while what the clock reads is still
  // alive.
  std::unique_ptr<SyncConnector> connector;
  model::SyncServer server;
  model::SyncServer local;
};

TEST_F(SyncConnectorTest, ConnectionsAreReusedInReturnOrder) {
  auto a = connect();
  auto b = connect();
  // Both are held at once, so the second Connect finds nothing idle and has to log in.
  EXPECT_EQ(record->created, 2);
  EXPECT_NE(a, b);
  b->Close();
  a->Close();
  // b is number 2 and was closed first, so the order follows the Close calls and not the creation
  // numbers.
  EXPECT_EQ(idleNumbers(), (std::vector<int>{2, 1}));
  // The one returned longest ago comes out first, without a new login.
  auto again = connect();
  EXPECT_EQ(numberOf(again), 2);
  EXPECT_EQ(record->created, 2);
  EXPECT_EQ(idleNumbers(), (std::vector<int>{1}));
  // Closing twice must not pool one link twice.
  again->Close();
  again->Close();
  EXPECT_EQ(idleNumbers(), (std::vector<int>{1, 2}));
}

// The limit is one minute, measured from the last Connect and not from Close. 30s held plus 30s
// idle makes exactly 60s and is kept, 61s is evicted, and five minutes held is too old at once. A
// clock that went back 61s evicts as well, so a jump cannot keep a connection pooled for long.
TEST_F(SyncConnectorTest, ExpiryCountsFromCreationOrRetrieval) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds held;  // between Connect and Close
    std::chrono::nanoseconds idle;  // between Close and the idle run
    bool evicted;
  } cases[] = {
      {"fresh", 0s, 10s, false},
      {"just inside", 30s, 30s, false},
      {"past a minute in the pool", 0s, 61s, true},
      {"held five minutes", 5min, 0s, true},
      {"clock went back", -61s, 0s, true},
  };
  for (const auto& c : cases) {
    auto conn = connect();
    advance(c.held);
    conn->Close();
    advance(c.idle);
    // Called directly, so eviction is checked at an exact clock value instead of waiting for a
    // scheduled run.
    auto removed = connector->removeIdleConnections();
    EXPECT_EQ(removed.size(), c.evicted ? 1u : 0u) << c.name;
    EXPECT_EQ(idleNumbers().size(), c.evicted ? 0u : 1u) << c.name;
    makeConnector();  // an empty pool for the next case
  }
}

// One connection throughout, created at 0s and taken again at 50s. At 100s it is 50s past
// retrieval and stays, though counting from creation would evict it; at 111s it is 61s past
// retrieval and goes.
TEST_F(SyncConnectorTest, RetrievalRenewsTheLastAccess) {
  connect()->Close();
  advance(50s);
  auto conn = connect();  // taken again: counts from now
  conn->Close();
  advance(50s);
  EXPECT_TRUE(connector->removeIdleConnections().empty());
  advance(11s);
  EXPECT_EQ(connector->removeIdleConnections().size(), 1u);
}

TEST_F(SyncConnectorTest, KeepsTwentyIdleAndDisconnectsEachSurplusOnce) {
  std::vector<std::shared_ptr<SyncConnection>> held;
  // All 25 stay checked out together, which forces 25 separate logins instead of reuse.
  for (int i = 0; i < 25; ++i) held.push_back(connect());
  for (auto& c : held) c->Close();
  held.clear();
  // The clock has not moved, so whatever leaves the pool here leaves because of the size cap and
  // not because of age.
  connector->closeIdleConnections();
  std::vector<int> expected;
  // They were returned in the order 1 to 25, so the five returned longest ago, 1 to 5, are dropped
  // and 6 to 25 remain.
  for (int i = 6; i <= 25; ++i) expected.push_back(i);
  EXPECT_EQ(idleNumbers(), expected);
  connector->Shutdown();  // waits for the eviction tasks too
  auto d = disconnects();
  // Five surplus and twenty pooled make 25. A count of 2 would mean that eviction and shutdown
  // both closed the same connection.
  EXPECT_EQ(d.size(), 25u);
  for (const auto& [number, count] : d) EXPECT_EQ(count, 1) << "connection " << number;
}

TEST_F(SyncConnectorTest, ShutdownDisconnectsPooledOnlyOnce) {
  // Declarators are initialised from left to right, so busy is number 4.
  auto a = connect(), b = connect(), c = connect(), busy = connect();
  a->Close();
  b->Close();
  c->Close();
  connector->Shutdown();
  connector->Shutdown();
  // Comparing the whole map also shows that 4 has no entry yet, and that the second Shutdown added
  // nothing.
  EXPECT_EQ(disconnects(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
  EXPECT_TRUE(idleNumbers().empty());
  // A connection still held at shutdown is not touched; when its user closes it, nothing
  // would ever close it again, so it goes straight away.
  busy->Close();
  EXPECT_EQ(disconnects()[4], 1);
  EXPECT_TRUE(idleNumbers().empty());
}

TEST_F(SyncConnectorTest, CallbackOnlyForReturnedConnectionsThatReportUpdates) {
  std::vector<model::SyncServer> updates;
  connector->OnConnectionServerUpdated([&](const model::SyncServer& s) { updates.push_back(s); });
  connect()->Close();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Hostname, "files.example");
  // This key is added by ServerRecord, so the callback received the connection's own record and
  // not the server given to Connect.
  EXPECT_EQ(updates[0].Extra.at("supports.scp"), "true");

  // Connection 1 is idle in the pool at this point, yet an unmanaged connect makes a new one,
  // which is why number 2 is checked below.
  auto unmanaged = connector->ConnectUnmanaged(server, false);
  ASSERT_FALSE(unmanaged.error);
  unmanaged.connection->Close();  // disconnects instead of pooling
  auto lc = connector->Connect(local);
  ASSERT_TRUE(lc.ok());
  (*lc)->Close();
  EXPECT_EQ(updates.size(), 1u);
  EXPECT_EQ(disconnects()[2], 1);
}

TEST_F(SyncConnectorTest, LocalConnectionsAreNeverPooled) {
  auto a = connector->Connect(local);
  auto b = connector->Connect(local);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ((*a)->Protocol(), model::Protocol::kLocal);
  EXPECT_NE(std::dynamic_pointer_cast<LocalSyncConnection>(*a), nullptr);
  (*a)->Close();
  (*b)->Close();
  EXPECT_TRUE(connector->IdleConnections("local").empty());
  EXPECT_TRUE(connector->removeIdleConnections().empty());
}

TEST_F(SyncConnectorTest, UnknownProtocolsAreRefused) {
  SyncConnector bare(log::Logger::Discard(), nullptr);  // no kinds registered but local
  // Kept as int so that a failure message prints a number and not a character.
  for (int p : {0, 2, 3, 4, 255}) {
    model::SyncServer s = server;
    s.Protocol = model::Protocol::FromNumber(static_cast<std::uint8_t>(p));
    auto c = bare.Connect(s);
    ASSERT_FALSE(c.ok()) << p;
    EXPECT_EQ(c.error().Message(), "Unsupported protocol");
    ASSERT_NE(c.error().As<ProtocolError>(), nullptr);
    EXPECT_EQ(c.error().As<ProtocolError>()->Protocol.Number(), p);
    // Even with diagnostics requested there is no connection to hand back, because none could be
    // built. This differs from a failed login, where the connection exists and holds a transcript.
    EXPECT_FALSE(bare.ConnectUnmanaged(s, true).connection);
  }
}

TEST_F(SyncConnectorTest, FailedConnects) {
  const util::Error refused = util::Error::New("login refused");
  record->connectError = refused;
  auto c = connector->Connect(server);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(refused));
  // A connection whose login failed must not reach the pool, or the next Connect would be given a
  // dead one.
  EXPECT_TRUE(idleNumbers().empty());

  // With diagnostics the transcript starts before the login and the caller gets both.
  record->calls.clear();
  auto withDiag = connector->ConnectUnmanaged(server, true);
  EXPECT_TRUE(withDiag.error.Is(refused));
  ASSERT_NE(withDiag.connection, nullptr);
  EXPECT_EQ(withDiag.connection->Diagnostics(), "transcript");
  // The list was cleared first because the earlier Connect had already logged an entry. Turning
  // diagnostics on after the login would miss the part that explains the refusal.
  EXPECT_EQ(record->calls, (std::vector<std::string>{"diag", "connect"}));
  withDiag.connection->Close();

  auto noDiag = connector->ConnectUnmanaged(server, false);
  EXPECT_TRUE(noDiag.error.Is(refused));
  // Without diagnostics there is no transcript to read, so a failed login returns only the error.
  EXPECT_EQ(noDiag.connection, nullptr);
}

}  // namespace
}  // namespace quorvane::connections
