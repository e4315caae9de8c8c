/*
 * Runs whole simulations and synchronizations through a ProjectManager on real folders in a
 * temporary directory, then checks the statuses, ids and file results they leave. Runs go on in
 * the background, so a test starts one and polls GetProjectSyncInfo until the wanted status is
 * there and no simulator or synchronizer is attached any more. Projects with an SFTP origin get
 * their connections from a factory that reads the local folder but stops listings at a shared
 * gate, or refuses to connect. Synchronize needs a finished simulation, and its items are named
 * without the leading slash that the results carry. The tests at the end call MatchRequest on
 * hand-built results, with no run at all.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <optional>
#include <thread>

#include "connections/local_connection.h"
#include "projects/project_manager.h"
#include "testing/temp_dir.h"

namespace quorvane::projects {
namespace {

using namespace std::chrono_literals;
using model::ProjectSyncFileReason;
using model::ProjectSyncFileType;
using model::ProjectSyncStatus;

// A local folder behind the SFTP protocol whose listings wait until the test opens the gate,
// so a run can be caught while it is going on.
struct Gate {
  // Guards open and waiting, which the thread of the run and the thread of the test both touch.
  std::mutex mu;
  std::condition_variable cv;
  // Open from the start, so a test that does not call Close runs through its listings without
  // stopping.
  bool open = true;
  // Threads inside Pass. It also goes up for a moment when the gate is open, so a positive count
  // means held up only after Close.
  int waiting = 0;
  // Nobody is notified: closing cannot make either wait condition true, it only stops those who
  // call Pass afterwards.
  void Close() {
    std::lock_guard l(mu);
    open = false;
  }
  // Lets go of everyone held in Pass, and later callers go straight through until the next Close.
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // Announces itself before it blocks, so a test can learn that the run has got here. While it
  // waits, the lock is released, which is what allows Open and WaitForSomeoneWaiting to take it.
  void Pass() {
    std::unique_lock l(mu);
    ++waiting;
    // One condition variable serves both directions: this wakes the test, Open wakes the run. With
    // two kinds of waiter on it, notify_one could pick the wrong one.
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --waiting;
  }
  // Returns after at most 10 s even if nobody came, so a run that makes no listing cannot hang the
  // test here.
  void WaitForSomeoneWaiting() {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return waiting > 0; });
  }
};

// Only the protocol and the start of a listing differ from the local connection; the other
// operations are inherited and do not stop at the gate.
class GatedConnection : public connections::LocalSyncConnection {
 public:
  GatedConnection(connections::ConnectionContext ctx, Gate& gate)
      : LocalSyncConnection(std::move(ctx)), gate_(gate) {}
  model::Protocol Protocol() const override { return model::Protocol::kSftp; }
  util::Result<std::vector<connections::DirEntry>> ReadDir(const std::string& path) override {
    // The gate comes before the read, so a run held here has seen nothing of this folder yet.
    gate_.Pass();
    return LocalSyncConnection::ReadDir(path);
  }

 private:
  // Not owned: the gate has to outlive the connections. In the fixture it is declared before the
  // connector and is therefore destroyed after it.
  Gate& gate_;
};

// Sets access and modification time to the same whole second with zero nanoseconds, so the
// differences the tests expect come out exact.
void setMtime(const std::filesystem::path& p, std::int64_t sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Holds one manager with its connector, rules and folders for each test. Members are built from
// top to bottom and destroyed from bottom to top, and both directions matter here.
class SyncRunsTest : public ::testing::Test {
 protected:
  // pm takes references to the connector and the rules, so both must be declared above it; the
  // order in this list would not help.
  SyncRunsTest()
      : connector(connections::NewSyncConnector(log::Logger::Discard(), nullptr)),
        pm(log::Logger::Discard(), *connector, rules, nullptr) {
    // Registered for SFTP only. A project with a local origin does not come through here, so
    // neither the gate nor refuseConnections affects it.
    connector->SetConnectionFactory(
        model::Protocol::kSftp,
        [this](connections::ConnectionContext ctx)
            -> util::Result<std::shared_ptr<connections::managedSyncConnection>> {
          // Read anew at each call: a test can let the simulation connect and have later
          // connections fail.
          if (refuseConnections) return util::Error::New("connection refused");
          return std::shared_ptr<connections::managedSyncConnection>(
              std::make_shared<GatedConnection>(std::move(ctx), gate));
        });
  }
  ~SyncRunsTest() override {
    // Must come first: a run still held in Pass would not end, and the wait on the next line would
    // block for good. The connector is shut down last, when no run uses it any more.
    gate.Open();
    pm.WaitForRuns();
    connector->Shutdown();
  }

  // Creates both folders and stores a project between them; the target is local whatever the
  // origin's protocol. The stored record is returned because the tests need the Id it was given.
  model::Project saveProject(model::Protocol originProtocol = model::Protocol::kLocal) {
    model::Project p;
    p.Name = "P";
    p.Origin.Protocol = originProtocol;
    p.Origin.Hostname = "h";
    p.Origin.Directory = (dir / "origin").string();
    p.Target.Protocol = model::Protocol::kLocal;
    p.Target.Directory = (dir / "target").string();
    // The orphan checks depend on this: a file that exists only in the target is then expected as
    // kDeleted.
    p.Settings.DeleteTargetOrphanedFiles = true;
    std::filesystem::create_directories(dir / "origin");
    std::filesystem::create_directories(dir / "target");
    auto saved = pm.SaveProject(p);
    EXPECT_TRUE(saved.ok());
    return *saved;
  }

  // Polls every 10 ms, up to 1000 times, so for about 10 s. On a timeout it records a failure and
  // returns an empty info, and the calling test goes on with that.
  ProjectSyncInfo waitFor(model::ProjectId id, ProjectSyncStatus status) {
    for (int i = 0; i < 1000; ++i) {
      auto info = pm.GetProjectSyncInfo(id);
      // The status alone is not enough: a run may still be attached while it is shown. Only with
      // both pointers gone is the record final.
      if (info && info->Status == status && !info->simulator && !info->synchronizer) return *info;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "status " << status.Number() << " never reached";
    return {};
  }

  // Looks up a path as the results spell it, with a leading slash as in "/new.txt". The item is
  // returned as a copy, or nullopt when the results do not hold the path.
  std::optional<engine::SimulateFileItem> find(const ProjectSyncInfo& info,
                                               const std::string& path) {
    auto at = info.SimulateResults->Find(path);
    if (!at) return std::nullopt;
    return (*info.SimulateResults)[*at];
  }

  testing::TempDir dir;
  Gate gate;
  // Atomic because the test sets it while the factory may read it on the thread of a run.
  std::atomic<bool> refuseConnections{false};
  rules::RulesEngine rules;
  std::unique_ptr<connections::SyncConnector> connector;
  ProjectManager pm;
};

TEST_F(SyncRunsTest, SimulateThenSynchronizeSetsLastSync) {
  auto p = saveProject();
  dir.WriteFile("origin/new.txt", "new");
  dir.WriteFile("origin/same.txt", "same");
  dir.WriteFile("target/same.txt", "same");
  // Equal times and equal sizes are what make same.txt unmodified. The other two files exist on
  // one side only, so their times do not matter.
  setMtime(dir / "origin/same.txt", 1'600'000'000);
  setMtime(dir / "target/same.txt", 1'600'000'000);
  dir.WriteFile("target/orphan.bin", "12345");

  auto [started, syncId] = pm.Simulate(p.Id);
  ASSERT_TRUE(started);
  EXPECT_FALSE(syncId.IsNone());
  ProjectSyncInfo simulated = waitFor(p.Id, ProjectSyncStatus::kSimulated);
  EXPECT_FALSE(simulated.Failed) << simulated.ErrorMessage;
  EXPECT_EQ(simulated.SyncId, syncId);

  const auto added = find(simulated, "/new.txt");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Type, ProjectSyncFileType::kModified);
  EXPECT_EQ(added->Reason, ProjectSyncFileReason::kMissing);
  // Size follows the origin: 3 for the new file, but 0 for the orphan below, whose 5 bytes show up
  // only as DestinationSize.
  EXPECT_EQ(added->Size, 3);
  EXPECT_EQ(added->OriginSize, 3);
  EXPECT_EQ(added->DestinationSize, 0);
  const auto orphan = find(simulated, "/orphan.bin");
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->Type, ProjectSyncFileType::kDeleted);
  EXPECT_EQ(orphan->Size, 0);
  EXPECT_EQ(orphan->DestinationSize, 5);
  const auto same = find(simulated, "/same.txt");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Type, ProjectSyncFileType::kUnmodified);

  // A request needs just path and type. The path goes without the leading slash, so "new.txt" here
  // stands for "/new.txt" in the results.
  engine::SimulateFileItem copy, remove;
  copy.Path = "new.txt";
  copy.Type = ProjectSyncFileType::kModified;
  remove.Path = "orphan.bin";
  remove.Type = ProjectSyncFileType::kDeleted;
  ASSERT_TRUE(pm.Synchronize(p.Id, {copy, remove}));
  ProjectSyncInfo done = waitFor(p.Id, ProjectSyncStatus::kDone);
  ASSERT_TRUE(done.SyncResult);
  EXPECT_EQ(done.SyncResult->Copied, 1u);
  EXPECT_EQ(done.SyncResult->Deleted, 1u);
  // The synchronization continues under the id of the simulation it executes; it does not take a
  // new one.
  EXPECT_EQ(done.SyncId, syncId);
  EXPECT_EQ(dir.ReadFile("target/new.txt"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "target/orphan.bin"));
  EXPECT_FALSE(pm.GetProject(p.Id)->LastSync.IsZero());
}

// Covers which items are marked comparable and which differences are reported. Size limit,
// extension and time window are each tried from both sides.
TEST_F(SyncRunsTest, ComparableItems) {
  auto p = saveProject();
  struct Case {
    const char* name;
    // The origin's size is tried at the limit: 1048575 bytes is comparable, one byte more is not,
    // even against a target of 10 bytes.
    size_t originSize, targetSize;
    // Origin time minus target time in seconds. With -3 the target gets 1'600'000'003 against
    // 1'600'000'000, so the origin is the older one.
    std::int64_t timeShift;
    bool comparable;
  } cases[] = {
      {"edge.txt", 1048575, 1048574, 0, true},
      {"big.txt", 1048576, 10, 0, false},
      {"upper.TXT", 10, 11, 0, false},
      {"three.txt", 10, 10, -3, true},  // unmodified (target newer) but 3 s apart
      {"two.txt", 10, 10, -2, false},   // within the window: equal
      {"noext", 10, 11, 0, false},
  };
  for (const auto& c : cases) {
    // The contents differ in every pair, also where sizes are equal. That two.txt still counts as
    // equal shows that the bytes are not compared.
    dir.WriteFile(std::string("origin/") + c.name, std::string(c.originSize, 'o'));
    dir.WriteFile(std::string("target/") + c.name, std::string(c.targetSize, 't'));
    setMtime(dir / "origin" / c.name, 1'600'000'000);
    setMtime(dir / "target" / c.name, 1'600'000'000 - c.timeShift);
  }
  ASSERT_TRUE(pm.Simulate(p.Id).first);
  ProjectSyncInfo info = waitFor(p.Id, ProjectSyncStatus::kSimulated);
  for (const auto& c : cases) {
    const auto item = find(info, std::string("/") + c.name);
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->Comparable, c.comparable) << c.name;
  }
  // Used without a check of its own, since the loop above has already asserted that every case is
  // in the results.
  const auto older = find(info, "/three.txt");
  EXPECT_EQ(older->Reason, ProjectSyncFileReason::kTimeOlder);
  // The distance is positive although the origin is behind; the reason tells the direction.
  EXPECT_EQ(older->Difference, 3);
  const auto sized = find(info, "/edge.txt");
  EXPECT_EQ(sized->Reason, ProjectSyncFileReason::kTimeEqual);  // detection by time
  EXPECT_EQ(sized->Difference, 0);
  EXPECT_EQ(sized->SizeDifference, 1);  // origin minus target
}

TEST_F(SyncRunsTest, SecondSimulateCancelsTheRunningOneAndIsRefused) {
  auto p = saveProject(model::Protocol::kSftp);
  dir.WriteFile("origin/a.txt", "a");
  // Closed before the run starts, so that its first listing is sure to stop.
  gate.Close();
  auto first = pm.Simulate(p.Id);
  ASSERT_TRUE(first.first);
  // Without this wait the second request could come before the run has reached its listing, and
  // the test would not catch it at work.
  gate.WaitForSomeoneWaiting();
  auto second = pm.Simulate(p.Id);
  EXPECT_FALSE(second.first);
  // The record is gone at once, although the cancelled run is still held at the gate.
  EXPECT_FALSE(pm.GetProjectSyncInfo(p.Id));
  gate.Open();
  // The check below means something only after the cancelled run has ended: until then it could
  // still have written a result.
  pm.WaitForRuns();
  // The cancelled run left nothing behind; the next request starts afresh.
  EXPECT_FALSE(pm.GetProjectSyncInfo(p.Id));
  auto third = pm.Simulate(p.Id);
  ASSERT_TRUE(third.first);
  // The id of the cancelled run is used up and not handed out again.
  EXPECT_NE(third.second, first.second);
  ProjectSyncInfo info = waitFor(p.Id, ProjectSyncStatus::kSimulated);
  EXPECT_EQ(info.SyncId, third.second);
  EXPECT_FALSE(info.Failed);
}

TEST_F(SyncRunsTest, SyncIdsNeverWrap) {
  auto p = saveProject();
  // 4294967294 is 2^32 - 2, which leaves exactly one id, 4294967295, the largest that fits in 32
  // bits.
  pm.StartSyncIdsAfter(model::ProjectSyncId(4294967294u));
  auto last = pm.Simulate(p.Id);
  ASSERT_TRUE(last.first);
  EXPECT_EQ(last.second, model::ProjectSyncId(4294967295u));
  // The first run has to be over. Otherwise the next request would be refused for cancelling it,
  // and not for want of an id.
  waitFor(p.Id, ProjectSyncStatus::kSimulated);
  // Every id was handed out: the next run is refused rather than given 0, or 1 again.
  auto next = pm.Simulate(p.Id);
  EXPECT_FALSE(next.first);
  EXPECT_TRUE(next.second.IsNone());
  ASSERT_TRUE(pm.GetProjectSyncInfo(p.Id));
  EXPECT_EQ(pm.GetProjectSyncInfo(p.Id)->SyncId, last.second);  // the finished run stays
}

// Refused requests: a stored project that was not simulated yet, and an id that belongs to no
// project, for both kinds of run.
TEST_F(SyncRunsTest, SynchronizeNeedsASimulation) {
  auto p = saveProject();
  EXPECT_FALSE(pm.Synchronize(p.Id, {}));
  EXPECT_FALSE(pm.Synchronize(model::ProjectId(999), {}));
  EXPECT_FALSE(pm.Simulate(model::ProjectId(999)).first);
}

// Five files fall under the rule and three of them are asked for all the same: those are copied,
// and the remaining 5 - 3 = 2 are counted as skipped.
TEST_F(SyncRunsTest, SkippedCountsRuleItemsNotChosen) {
  rules::Rule rule;
  rule.Name = "tmp";
  rule.Type = "all";
  rules::Condition c;
  c.Field = "name";
  c.Operator = "endsWith";
  c.ValueString = ".tmp";
  rule.Conditions.push_back(c);
  auto stored = rules.SetRule(rule);
  ASSERT_TRUE(stored.ok());
  model::Project p = saveProject();
  // The project names rules by the id the engine gave out, so the rule has to be stored first. The
  // record already has its own Id, so saving it again changes the same project.
  p.Rules = {stored->Id};
  ASSERT_TRUE(pm.SaveProject(p).ok());
  for (int i = 0; i < 5; ++i) dir.WriteFile("origin/f" + std::to_string(i) + ".tmp", "x");
  ASSERT_TRUE(pm.Simulate(p.Id).first);
  ProjectSyncInfo info = waitFor(p.Id, ProjectSyncStatus::kSimulated);
  std::vector<engine::SimulateFileItem> chosen;
  for (int i = 0; i < 3; ++i) {
    engine::SimulateFileItem item;
    item.Path = "f" + std::to_string(i) + ".tmp";
    // Asking for an item with the type kSkipped means to copy it in spite of the rule.
    item.Type = ProjectSyncFileType::kSkipped;
    chosen.push_back(item);
  }
  ASSERT_TRUE(pm.Synchronize(p.Id, chosen));
  ProjectSyncInfo done = waitFor(p.Id, ProjectSyncStatus::kDone);
  ASSERT_TRUE(done.SyncResult);
  EXPECT_EQ(done.SyncResult->Skipped, 2u);
  EXPECT_EQ(done.SyncResult->Copied, 3u);
}

TEST_F(SyncRunsTest, FailedSynchronizationGoesBackToSimulatedWithoutLastSync) {
  model::Project p = saveProject(model::Protocol::kSftp);
  dir.WriteFile("origin/a.txt", "a");
  ASSERT_TRUE(pm.Simulate(p.Id).first);
  waitFor(p.Id, ProjectSyncStatus::kSimulated);
  // Another host: the pooled connection of the simulation does not serve it, and new ones fail.
  p.Origin.Hostname = "elsewhere";
  ASSERT_TRUE(pm.SaveProject(p).ok());
  // Set only now, because the simulation above needed a working connection.
  refuseConnections = true;
  engine::SimulateFileItem item;
  item.Path = "a.txt";
  item.Type = ProjectSyncFileType::kModified;
  // True says only that the run was started. The connection fails later, in the background, and is
  // reported in the record.
  ASSERT_TRUE(pm.Synchronize(p.Id, {item}));
  // waitFor would not do: the status is kSimulated before this run and again after its failure.
  // Failed is what tells the two apart.
  for (int i = 0; i < 1000; ++i) {
    auto info = pm.GetProjectSyncInfo(p.Id);
    if (info && info->Failed) break;
    std::this_thread::sleep_for(10ms);
  }
  auto info = pm.GetProjectSyncInfo(p.Id);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Failed);
  EXPECT_EQ(info->Status, ProjectSyncStatus::kSimulated);
  EXPECT_FALSE(info->ErrorMessage.empty());
  EXPECT_FALSE(info->SyncResult);
  // The list is emptied but still there, so it can be read without a null check.
  EXPECT_TRUE(info->SimulateResults->empty());
  EXPECT_TRUE(pm.GetProject(p.Id)->LastSync.IsZero());
  EXPECT_FALSE(std::filesystem::exists(dir / "target/a.txt"));
}

TEST_F(SyncRunsTest, FailedSimulationIsRecorded) {
  auto p = saveProject();
  // saveProject has created the folder, so it must be removed after that call for the run to find
  // no origin.
  std::filesystem::remove_all(dir / "origin");
  ASSERT_TRUE(pm.Simulate(p.Id).first);
  // A failed simulation ends in the same status as a good one; Failed and the message make the
  // difference.
  ProjectSyncInfo info = waitFor(p.Id, ProjectSyncStatus::kSimulated);
  EXPECT_TRUE(info.Failed);
  EXPECT_FALSE(info.ErrorMessage.empty());
  EXPECT_TRUE(info.SimulateResults->empty());
}

}  // namespace
}  // namespace quorvane::projects

namespace quorvane::projects {
namespace {

// An item as a simulation leaves it. The size 42 is a mark: it appears in MatchRequest's output
// only if the stored record was carried over.
engine::SimulateFileItem stored(std::string path, ProjectSyncFileType type,
                                std::string problem = "") {
  engine::SimulateFileItem item;
  item.Path = std::move(path);
  item.Type = type;
  item.Problem = std::move(problem);
  item.DestinationSeen = true;
  item.DestinationExists = true;
  item.DestinationSize = 42;
  return item;
}

// An item as a caller asks for it, with path and type only. What is known about the destination
// has to come from the stored record.
engine::SimulateFileItem request(std::string path, ProjectSyncFileType type) {
  engine::SimulateFileItem item;
  item.Path = std::move(path);
  item.Type = type;
  return item;
}

TEST(MatchRequestTest, OnlyItemsOfTheSimulationWithTheirTypeAreExecuted) {
  const std::vector<engine::SimulateFileItem> simulated = {
      stored("/new.txt", ProjectSyncFileType::kModified),
      stored("/same.txt", ProjectSyncFileType::kUnmodified),
      stored("/orphan.txt", ProjectSyncFileType::kDeleted),
      stored("/logs", ProjectSyncFileType::kSkipped),
      stored("/locked", ProjectSyncFileType::kSkipped, "cannot be read: Permission denied"),
  };
  struct Case {
    engine::SimulateFileItem asked;
    std::string refused;  // empty: executed with the stored record
  };
  const Case cases[] = {
      {request("new.txt", ProjectSyncFileType::kModified), ""},
      // An unmodified item may be copied all the same (the API sends it as modified).
      {request("same.txt", ProjectSyncFileType::kModified), ""},
      {request("orphan.txt", ProjectSyncFileType::kDeleted), ""},
      {request("logs", ProjectSyncFileType::kSkipped), ""},
      {request("same.txt", ProjectSyncFileType::kDeleted),
       "refused: not deleted in the simulation but unmodified"},
      {request("new.txt", ProjectSyncFileType::kDeleted),
       "refused: not deleted in the simulation but modified"},
      {request("orphan.txt", ProjectSyncFileType::kModified),
       "refused: not modified in the simulation but deleted"},
      {request("elsewhere.txt", ProjectSyncFileType::kDeleted),
       "refused: not an item of the simulation"},
      {request("../outside.txt", ProjectSyncFileType::kModified),
       "refused: not an item of the simulation"},
      {request("/new.txt", ProjectSyncFileType::kModified),
       "refused: not an item of the simulation"},
      {request("locked", ProjectSyncFileType::kSkipped),
       "refused: cannot be read: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked.Path + " " + std::string(c.asked.Type.String()));
    // Each request goes in alone, so the refusal of repeated items cannot interfere with these
    // cases.
    const auto out = MatchRequest(engine::SimulateResults(simulated), {c.asked});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Path, c.asked.Path);
    // The asked type is kept also where it differs from the stored one: same.txt stays kModified
    // although the simulation had it as unmodified.
    EXPECT_EQ(out[0].Type, c.asked.Type);
    EXPECT_EQ(out[0].Refused, c.refused);
    // What the simulation saw travels with an executed item, for the look again.
    EXPECT_EQ(out[0].DestinationSeen, c.refused.empty());
    // A refused item carries nothing of the stored record, not even where one was found, as for
    // "locked".
    EXPECT_EQ(out[0].DestinationSize, c.refused.empty() ? 42 : 0);
  }

  // The first request for an item is executed and only the repeated one is refused, so a duplicate
  // does not spoil the whole list.
  const auto twice = MatchRequest(engine::SimulateResults(simulated), {request("new.txt", ProjectSyncFileType::kModified),
                                              request("new.txt", ProjectSyncFileType::kModified)});
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].Refused, "");
  EXPECT_EQ(twice[1].Refused, "refused: asked for twice");
}

}  // namespace
}  // namespace quorvane::projects
