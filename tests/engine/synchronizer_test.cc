#include "engine/synchronizer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "connections/errors.h"
#include "connections/local_connection.h"
#include "engine/counting_streams.h"
#include "model/errors.h"
#include "testing/temp_dir.h"
#include "util/strings.h"

namespace quorvane::engine {
namespace {

namespace fs = std::filesystem;
using connections::ConnectionContext;
using connections::ConnectionError;
using connections::FileMode;
using connections::LocalSyncConnection;
using connections::SyncErrorCause;
using model::ProjectSyncFileType;
using model::SynchronizeOperationResult;
using model::SyncOperation;

// What the remote stand-in should do wrong, and what it saw. Shared by its connections.
struct Faults {
  // Guards the maps, lists and counters that connections touch during a run. caseInsensitiveNames
  // and foldedRoot are read without it, so set those two before the run starts and leave them
  // alone until it ends.
  std::mutex mu;
  // An empty error lets Connect succeed. Anything else fails each connection made while it is set,
  // whichever side of the run it serves.
  util::Error connectError;
  // Checked before beforeStore is called and before anything is written, so the target keeps what
  // it had.
  std::map<std::string, util::Error> storeErrors;  // by full target path
  // Keyed by the path as the caller gives it, before foldedRoot is applied.
  std::set<std::string> removeFailures;
  // How many more MkdirAll calls for this path will fail. A value of 1 fails the first call and
  // lets the second through.
  std::map<std::string, int> mkdirFailuresLeft;
  std::map<std::string, int> mkdirCalls;
  std::vector<std::pair<std::string, std::uint32_t>> chmods;
  // Runs in the middle of a store, once the injected errors have been looked up and before any
  // content is written, which lets a test act at a known moment of the run.
  std::function<void(const std::string&)> beforeStore;
  // Stores that answer Pending and end later with this error, leaving the target as it was.
  std::map<std::string, util::Error> lateStoreErrors;
  // Stores that were answered with a pending outcome, and stores whose end was reported.
  int pendingStores = 0;
  int finishedStores = 0;
  // Names compared without case, as a side that declares itself case-insensitive.
  bool caseInsensitiveNames = false;
  // Below this folder the disk keeps every name in lower case, as a FAT drive does, while
  // the side still claims to tell case apart.
  std::string foldedRoot;
};

// Goes through the same localError conversion as a failure of the real disk instead of making up a
// text, so the outcome lines show "Permission denied" whichever operation is named in op.
util::Error denied(const std::string& op, const std::string& path, bool isDir) {
  return connections::localError(connections::NewPathError(op, path, EACCES), path, isDir);
}

// Local files behind a remote protocol (SFTP), with injectable failures.
class RemoteStandIn : public LocalSyncConnection {
 public:
  RemoteStandIn(ConnectionContext context, std::shared_ptr<Faults> faults)
      : LocalSyncConnection(std::move(context)), f(std::move(faults)) {}

  model::Protocol Protocol() const override { return model::Protocol::kSftp; }
  util::Error Connect() override {
    std::lock_guard<std::mutex> lock(f->mu);
    return f->connectError;
  }
  // Changes only what the side claims about names. The disk below still tells case apart unless
  // foldedRoot is set too.
  bool EqualsPath(std::string_view a, std::string_view b) const override {
    return f->caseInsensitiveNames ? util::EqualFold(a, b) : a == b;
  }
  std::string PathJoin(const std::vector<std::string>& elements) const override {
    return model::Protocol(model::Protocol::kSftp).PathJoin(elements);
  }
  util::Result<std::vector<connections::DirEntry>> ReadDir(const std::string& p) override {
    return LocalSyncConnection::ReadDir(disk(p));
  }
  util::Result<connections::FileInfo> Stat(const std::string& p) override {
    return LocalSyncConnection::Stat(disk(p));
  }
  util::Error MkdirAll(const std::string& p) override {
    {
      std::lock_guard<std::mutex> lock(f->mu);
      // Counted before the failure is decided, so failed attempts are included: one failure
      // followed by a success gives 2.
      ++f->mkdirCalls[p];
      // Indexing adds a zero entry for a path no test mentioned, which reads as no failures left.
      if (f->mkdirFailuresLeft[p] > 0) {
        --f->mkdirFailuresLeft[p];
        return denied("mkdir", p, true);
      }
    }
    return LocalSyncConnection::MkdirAll(disk(p));
  }
  util::Error Remove(const std::string& p) override {
    {
      std::lock_guard<std::mutex> lock(f->mu);
      // Returns before the disk is touched, so a path listed in removeFailures still exists
      // afterwards.
      if (f->removeFailures.count(p) != 0) return denied("remove", p, false);
    }
    return LocalSyncConnection::Remove(disk(p));
  }
  util::Error Store(const std::string& p, connections::ReadStream& source) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(f->mu);
      // The hook is copied here and called after the lock is released. Called under the lock, a
      // hook that reached back into a method taking mu would deadlock, as the mutex is not
      // recursive.
      hook = f->beforeStore;
      if (auto it = f->storeErrors.find(p); it != f->storeErrors.end()) return it->second;
    }
    if (hook) hook(p);
    return LocalSyncConnection::Store(disk(p), source);
  }
  // As a remote kind that leaves the last step of every store on its way when it can: a store
  // ends (and reports to its `done`) with the next operation on the connection.
  connections::StoreOutcome StoreWith(const std::string& p, connections::ReadStream& source,
                                      const connections::StoreAttrs& attrs,
                                      const connections::StoreDone& done) override {
    // There is room for one pending store per connection. Without this call the assignment to
    // pending further down would drop an earlier store's callback and its end would never be
    // reported. It has to come before the lock, because FinishStores takes mu itself.
    FinishStores();
    util::Error late;
    {
      std::lock_guard<std::mutex> lock(f->mu);
      if (auto it = f->lateStoreErrors.find(p); it != f->lateStoreErrors.end()) late = it->second;
    }
    connections::StoreOutcome out;
    if (late) {
      // The content goes nowhere; the last step fails.
      char buf[4096];
      // Reads the source to its end as a real transfer would, so the bytes are consumed although
      // none is kept. A read error just ends the loop, as the prepared late error is the one to
      // report.
      while (true) {
        auto n = source.Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
      }
    } else {
      // An empty callback is passed on because the caller's done is kept back for FinishStores.
      // Passing it here could report the same store twice.
      out = connections::SyncConnection::StoreWith(p, source, attrs, {});
    }
    // A store that failed at once, or whose caller gave no done, must be settled in the return
    // value, since nobody could be told later. In the second case a late error becomes an
    // immediate one.
    if (out.Error || !done) {
      if (!out.Error && late) out.Error = late;
      return out;
    }
    std::lock_guard<std::mutex> lock(f->mu);
    ++f->pendingStores;
    // Captures copies of done and late, because both the reference parameter and the local are
    // gone by the time this runs.
    pending = [done, late] { done(late); };
    out.Pending = true;
    return out;
  }
  // Ends the pending store, if there is one, by calling its done with the late error, or with an
  // empty error on success. Harmless to call when nothing is pending.
  void FinishStores() override {
    if (!pending) return;
    auto finish = std::move(pending);
    // Cleared before the callback runs, so a callback that uses this connection again does not end
    // the same store twice. A moved-from std::function has an unspecified state, hence the
    // explicit null.
    pending = nullptr;
    {
      std::lock_guard<std::mutex> lock(f->mu);
      ++f->finishedStores;
    }
    // Called without the lock, so the callback may lead to methods that take mu.
    finish();
  }
  util::Error Chtime(const std::string& p, const util::Time& t) override {
    // Reports the end of an earlier store before the time is touched, which keeps the two in
    // order.
    FinishStores();
    return LocalSyncConnection::Chtime(disk(p), t);
  }
  // Records the request and reports success without changing the file, so tests compare the bits
  // that were asked for.
  util::Error Chmod(const std::string& p, FileMode mode) override {
    std::lock_guard<std::mutex> lock(f->mu);
    f->chmods.emplace_back(p, mode.Perm());
    return {};
  }

 private:
  // Maps a path the Synchronizer uses to the one really on disk. With foldedRoot "/t/target/", the
  // path "/t/target/Dir/In.txt" becomes "/t/target/dir/in.txt", while "/t/target" itself lacks the
  // final slash and stays as it is. The root keeps its case, since the temporary folder really
  // exists under that name.
  std::string disk(const std::string& p) const {
    if (f->foldedRoot.empty() || !util::StartsWith(p, f->foldedRoot)) return p;
    return f->foldedRoot + util::ToLower(p.substr(f->foldedRoot.size()));
  }
  std::shared_ptr<Faults> f;
  // The end of the one store still on its way, or empty. It belongs to this connection alone,
  // unlike the shared Faults.
  std::function<void()> pending;
};

// One call of the progress callback, kept as it came.
struct Step {
  SyncOperation op;
  std::string path;
  std::int64_t index, total;
};

// Leaves the Destination fields at their defaults, so the item carries no record of what the
// simulation saw in the target. seen() further down fills them in.
SimulateFileItem item(std::string path, ProjectSyncFileType type) {
  SimulateFileItem i;
  i.Path = std::move(path);
  i.Type = type;
  return i;
}
const ProjectSyncFileType kModified = ProjectSyncFileType::kModified;
// An item of this type in the list is still carried out: the folder tests pass "docs" and "pics"
// as skipped and expect their files to be copied.
const ProjectSyncFileType kSkipped = ProjectSyncFileType::kSkipped;
const ProjectSyncFileType kDeleted = ProjectSyncFileType::kDeleted;

// Seconds and nanoseconds in one integer, so a single comparison covers both: 1'600'000'000 s and
// 5 ns give 1'600'000'000'000'000'005, well within 64 bits. A failed stat marks the test as failed
// and yields 0, because ASSERT cannot be used in a function that returns a value.
std::int64_t mtimeNanos(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Sets access and modification time alike. A failed assertion leaves only this helper, so the test
// that called it carries on, though marked as failed.
void setMtime(const fs::path& p, std::int64_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// Operation, relative path and error text of each outcome, for compact comparisons.
std::vector<std::string> outcomes(const SynchronizeResult& r) {
  std::vector<std::string> out;
  for (const auto& i : r.Items) {
    // The brackets appear only with an error text: "copied /a.txt" against "copy-failed /b.txt
    // [Permission denied]".
    out.push_back(std::string(i.Operation.String()) + " " + i.RelativePath +
                  (i.ErrorMessage.empty() ? "" : " [" + i.ErrorMessage + "]"));
  }
  return out;
}

// Gives each test its own temporary folder, connector and faults, so nothing carries over between
// tests. Within one test, several calls of run() share them.
class SynchronizerTest : public ::testing::Test {
 protected:
  SynchronizerTest() {
    connector = connections::NewSyncConnector(log::Logger::Discard(), nullptr);
    connector->SetConnectionFactory(
        model::Protocol::kSftp,
        [f = faults](ConnectionContext c)
            -> util::Result<std::shared_ptr<connections::managedSyncConnection>> {
          return std::shared_ptr<connections::managedSyncConnection>(
              std::make_shared<RemoteStandIn>(std::move(c), f));
        });
    fs::create_directories(tmp / "origin");
    fs::create_directories(tmp / "target");
  }

  std::string originDir() const { return (tmp / "origin").string(); }
  std::string targetDir() const { return (tmp / "target").string(); }
  static model::SyncServer local(const std::string& dir) {
    model::SyncServer s;
    s.Protocol = model::Protocol::kLocal;
    s.Directory = dir;
    return s;
  }
  // Directory is a path on the local disk, so tests can look at the "remote" result with plain
  // file functions. Host and user are never contacted, as the factory answers for this protocol.
  static model::SyncServer remote(const std::string& dir) {
    model::SyncServer s;
    s.Protocol = model::Protocol::kSftp;
    s.Hostname = "files.example";
    s.User = "bob";
    s.Directory = dir;
    return s;
  }

  // Builds a new Synchronizer for each call and runs it to the end. It is kept in a member rather
  // than a local so that a beforeStore hook can call Cancel on it meanwhile. A null origin means
  // the local origin folder. steps is not cleared, so a second run in the same test adds to the
  // first one's.
  SynchronizeResult run(const std::vector<SimulateFileItem>& items, const model::SyncServer& target,
                        const std::vector<rules::Permission>& permissions = {},
                        const model::SyncServer* origin = nullptr) {
    sync = std::make_unique<Synchronizer>(
        log::Logger::Discard(), *connector,
        [this](SyncOperation op, const std::string& path, std::int64_t index, std::int64_t total) {
          std::lock_guard<std::mutex> lock(muSteps);
          steps.push_back({op, path, index, total});
        },
        rules::PermissionTable(permissions));
    return sync->Synchronize(origin != nullptr ? *origin : local(originDir()), target, items);
  }

  testing::TempDir tmp;
  std::shared_ptr<Faults> faults = std::make_shared<Faults>();
  // Declared before sync so that it is destroyed after it, since the Synchronizer is built on this
  // connector.
  std::unique_ptr<connections::SyncConnector> connector;
  std::unique_ptr<Synchronizer> sync;
  // Guards steps, so the progress callback may come from more than one thread.
  std::mutex muSteps;
  std::vector<Step> steps;
};

TEST_F(SynchronizerTest, CopiesFilesCreatingEachFolderOnceWithTheirTimes) {
  tmp.WriteFile("origin/a/b/x.txt", "hello");
  tmp.WriteFile("origin/a/b/y.txt", "world!");
  tmp.WriteFile("origin/c/z.txt", "zz");
  tmp.WriteFile("origin/c/w.txt", "www");
  setMtime(tmp / "origin/a/b/x.txt", 1'600'000'000, 123'456'789);
  setMtime(tmp / "origin/c/w.txt", 1'500'000'000, 987'654'321);
  const std::string target = targetDir();
  // The first attempt at folder c fails, which costs z.txt its copy. w.txt comes next and must try
  // the folder again, so the order of these two items matters.
  faults->mkdirFailuresLeft[target + "/c"] = 1;

  auto r = run({item("a/b/x.txt", kModified), item("a/b/y.txt", kModified),
                item("c/z.txt", kModified), item("c/w.txt", kModified)},
               remote(target));

  // Failed items do not make the run a failure. They show in Errors and in their own outcome
  // lines.
  EXPECT_TRUE(r.Success);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(outcomes(r), (std::vector<std::string>{"copied /a/b/x.txt", "copied /a/b/y.txt",
                                                   "copy-failed /c/z.txt [Permission denied]",
                                                   "copied /c/w.txt"}));
  // For a copy, Path is the full path on the origin side. The deletion test shows the target side
  // there.
  EXPECT_EQ(r.Items[0].Path, originDir() + "/a/b/x.txt");
  EXPECT_EQ(r.Items[0].Size, 5);
  EXPECT_EQ(r.Items[1].Size, 6);
  EXPECT_EQ(r.Copied, 3u);
  EXPECT_EQ(r.Errors, 1u);
  EXPECT_EQ(tmp.ReadFile("target/a/b/y.txt"), "world!");
  EXPECT_FALSE(fs::exists(tmp / "target/c/z.txt"));
  // Created once for two files; retried after a failure.
  EXPECT_EQ(faults->mkdirCalls[target + "/a/b"], 1);
  EXPECT_EQ(faults->mkdirCalls[target + "/c"], 2);
  // The full nanosecond part must arrive, not just the seconds.
  EXPECT_EQ(mtimeNanos(tmp / "target/a/b/x.txt"), 1'600'000'000'123'456'789);
  EXPECT_EQ(mtimeNanos(tmp / "target/c/w.txt"), 1'500'000'000'987'654'321);
}

// A file in the target where the copy needs a folder (the target changed after the simulation)
// fails the copy with the file named, not as a missing file; the file stays as it was.
TEST_F(SynchronizerTest, AFileWhereAFolderIsNeededIsNamedInTheFailure) {
  tmp.WriteFile("origin/conf/a.txt", "a");
  tmp.WriteFile("origin/a/conf/x.txt", "x");
  tmp.WriteFile("origin/a/b/conf/deep/y.txt", "y");
  tmp.WriteFile("origin/a/ok.txt", "ok");
  // The blocking file sits at different depths. For a/b/conf/deep/y.txt the message has to name
  // a/b/conf, the file in the way, and not the missing folder deep below it. gone.txt has no
  // origin file and keeps the ordinary text, which shows that the two cases are told apart.
  const std::vector<SimulateFileItem> items = {item("conf/a.txt", kModified),
                                               item("a/conf/x.txt", kModified),
                                               item("a/b/conf/deep/y.txt", kModified),
                                               item("a/conf", kSkipped),
                                               item("a/ok.txt", kModified),
                                               item("gone.txt", kModified)};
  for (const bool remoteTarget : {false, true}) {
    SCOPED_TRACE(remoteTarget ? "remote target" : "local target");
    // Clears a/ok.txt from the first pass, so the second has to copy it anew.
    fs::remove_all(tmp / "target");
    for (const char* file : {"target/conf", "target/a/conf", "target/a/b/conf"}) {
      tmp.WriteFile(file, "a file");
    }
    auto r = run(items, remoteTarget ? remote(targetDir()) : local(targetDir()));
    EXPECT_EQ(outcomes(r),
              (std::vector<std::string>{
                  "copy-failed /conf/a.txt [Not a folder: conf is a file in the destination]",
                  "copy-failed /a/conf/x.txt [Not a folder: a/conf is a file in the destination]",
                  "copy-failed /a/b/conf/deep/y.txt [Not a folder: a/b/conf is a file in the "
                  "destination]",
                  "copy-failed /a/conf [Not a folder: a/conf is a file in the destination]",
                  "copied /a/ok.txt", "copy-failed /gone.txt [File not found]"}));
    for (const char* file : {"target/conf", "target/a/conf", "target/a/b/conf"}) {
      EXPECT_EQ(tmp.ReadFile(file), "a file") << file;
    }
  }
}

TEST_F(SynchronizerTest, SetsPermissionBitsByExactExtensionOnRemoteTargetsOnly) {
  const std::vector<rules::Permission> permissions = {{model::PermissionId(1), "php", 0640},
                                                      {model::PermissionId(2), "gz", 0600}};
  struct Case {
    std::string name;
    std::uint32_t mode;
  };
  // Without a permission a file takes its origin's bits, never group- or world-writable.
  const std::vector<Case> cases = {
      {"index.php", 0640},   {"INDEX.PHP", 0644},      {"Makefile", 0755},
      {"pack.tar.gz", 0600}, {"dir.php/readme", 0644},
  };
  std::vector<SimulateFileItem> items;
  for (const auto& c : cases) {
    tmp.WriteFile("origin/" + c.name, "x");
    // Set explicitly, since the bits of a newly written file depend on the umask of whoever runs
    // the test.
    fs::permissions(tmp / ("origin/" + c.name), fs::perms(0664));
    items.push_back(item(c.name, kModified));
  }
  fs::permissions(tmp / "origin/Makefile", fs::perms(0777));

  auto r = run(items, remote(targetDir()), permissions);
  ASSERT_EQ(r.Copied, cases.size());
  // If a path was changed twice, the map keeps the first entry. A path never changed reads as 0
  // below and fails the comparison.
  std::map<std::string, std::uint32_t> applied(faults->chmods.begin(), faults->chmods.end());
  for (const auto& c : cases) {
    EXPECT_EQ(applied[targetDir() + "/" + c.name], c.mode) << c.name;
  }

  faults->chmods.clear();
  auto l = run(items, local((tmp / "local").string()), permissions);
  EXPECT_EQ(l.Copied, cases.size());
  EXPECT_TRUE(faults->chmods.empty());
}

TEST_F(SynchronizerTest, CopiesAFolderAsAWholeWithOneItemPerFile) {
  tmp.WriteFile("origin/docs/a.txt", "a");
  tmp.WriteFile("origin/docs/sub/b.txt", "bb");
  tmp.WriteFile("origin/docs/sub/deeper/c.txt", "ccc");
  tmp.WriteFile("origin/docs/z.txt", "z");
  setMtime(tmp / "origin/docs/sub/deeper/c.txt", 1'400'000'000, 5);
  // Set after the files are written, because creating an entry in a folder changes the folder's
  // own time.
  setMtime(tmp / "origin/docs", 1'300'000'000, 0);
  const std::string target = targetDir();
  // One file in the middle of the folder fails, and the copy must still go on to the subfolders
  // after it.
  faults->storeErrors[target + "/docs/z.txt"] = denied("open", target + "/docs/z.txt", false);

  struct Case {
    ProjectSyncFileType type;
    // A modified item that turns out to be a folder gets an item of its own, and its time.
    std::vector<std::string> folderItem;
  };
  for (const Case& c : {Case{kSkipped, {}}, Case{kModified, {"copied /docs"}}}) {
    SCOPED_TRACE(c.type.String());
    fs::remove_all(tmp / "target");
    auto r = run({item("docs", c.type)}, remote(target));
    // Files directly in a folder come before those of its subfolders, so z.txt precedes sub/b.txt.
    std::vector<std::string> want = {"copied /docs/a.txt",
                                     "copy-failed /docs/z.txt [Permission denied]",
                                     "copied /docs/sub/b.txt", "copied /docs/sub/deeper/c.txt"};
    // The folder's own line follows those of its files. Its time can only be right if set after
    // the last entry is written into it, as each new entry would change it again.
    want.insert(want.end(), c.folderItem.begin(), c.folderItem.end());
    EXPECT_EQ(outcomes(r), want);
    // 3 files for the skipped item, and 4 for the modified one, where the folder counts as well.
    EXPECT_EQ(r.Copied, 3u + c.folderItem.size());
    EXPECT_EQ(r.Errors, 1u);
    EXPECT_EQ(tmp.ReadFile("target/docs/sub/deeper/c.txt"), "ccc");
    EXPECT_EQ(mtimeNanos(tmp / "target/docs/sub/deeper/c.txt"), 1'400'000'000'000'000'005);
    if (!c.folderItem.empty()) {
      EXPECT_EQ(mtimeNanos(tmp / "target/docs"), 1'300'000'000'000'000'000);
    }
  }
}

TEST_F(SynchronizerTest, ProgressCountsEveryFileOfAFolderCopy) {
  for (int i = 0; i < 10; ++i) tmp.WriteFile(util::Sprintf("origin/pics/p%02d.jpg", i), "x");

  auto r = run({item("pics", kSkipped)}, local(targetDir()));

  EXPECT_EQ(r.Copied, 10u);
  ASSERT_FALSE(steps.empty());
  // The ten files and the listed folder itself take the index to 11, while total stays at 1, the
  // number of items in the list. The index may therefore pass the total.
  EXPECT_EQ(steps.back().index, 11);
  EXPECT_EQ(steps.back().total, 1);
  EXPECT_EQ(steps.back().op, SyncOperation::kCopy);
  for (const auto& s : steps) EXPECT_LE(s.index, 11);
}

TEST_F(SynchronizerTest, DeletesFoldersRecursivelyAndStopsAtTheFirstFailure) {
  for (const char* f : {"gone/x", "gone/sub/y", "kept/f1", "kept/f2", "kept/f3", "kept/sub/g"}) {
    tmp.WriteFile(std::string("target/") + f, "data");
  }
  tmp.WriteFile("target/file.txt", "data");
  // f2 sits between its siblings on purpose: f1 is gone by the time it fails, while f3 and sub/g
  // must not have been reached. This fixes the order as files by name first, then subfolders.
  faults->removeFailures.insert(targetDir() + "/kept/f2");

  auto r = run({item("gone", kDeleted), item("kept", kDeleted), item("file.txt", kDeleted),
                item("missing.txt", kDeleted)},
               remote(targetDir()));

  EXPECT_TRUE(r.Success);
  // The failure ends the deletion of kept only. The items after it are still carried out, and a
  // missing file is reported as a failure, not passed over.
  EXPECT_EQ(outcomes(r), (std::vector<std::string>{
                             "deleted /gone", "delete-failed /kept [Permission denied]",
                             "deleted /file.txt", "delete-failed /missing.txt [File not found]"}));
  // A deleted item is reported with its path on the target side.
  EXPECT_EQ(r.Items[0].Path, targetDir() + "/gone");
  EXPECT_EQ(r.Deleted, 2u);
  EXPECT_EQ(r.Errors, 2u);
  EXPECT_FALSE(fs::exists(tmp / "target/gone"));
  EXPECT_FALSE(fs::exists(tmp / "target/kept/f1"));
  EXPECT_TRUE(fs::exists(tmp / "target/kept/f2"));
  EXPECT_TRUE(fs::exists(tmp / "target/kept/f3"));
  EXPECT_TRUE(fs::exists(tmp / "target/kept/sub/g"));
}

TEST_F(SynchronizerTest, RefusesPathsOutsideTheProjectFolders) {
  tmp.WriteFile("outside.txt", "keep me");
  tmp.WriteFile("origin/ok.txt", "ok");
  tmp.WriteFile("target/orphan.txt", "orphan");
  // The first three name the project folder itself, where a deletion would take everything in it.
  // The others climb out, one of them with a backslash. The last leaves the folder and comes back
  // in, which is still refused: seen from the target it would reach the origin's file.
  const std::vector<std::string> paths = {"",
                                          ".",
                                          "/",
                                          "..",
                                          "../outside.txt",
                                          "a/../../outside.txt",
                                          "..\\outside.txt",
                                          "../origin/ok.txt"};
  std::vector<SimulateFileItem> items;
  // Each path goes in twice, as a copy and then as a deletion, so even result indexes are copies
  // and odd ones deletions. The loop over the results relies on this.
  for (const auto& p : paths) {
    items.push_back(item(p, kModified));
    items.push_back(item(p, kDeleted));
  }
  items.push_back(item("ok.txt", kModified));
  items.push_back(item("sub/../ok2.txt", kDeleted));  // stays inside: fine (and missing)

  auto r = run(items, remote(targetDir()));

  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Copied, 1u);
  // 8 paths refused twice make 16, and the missing ok2.txt makes 17.
  EXPECT_EQ(r.Errors, 2 * paths.size() + 1);
  // Has to stop the test when it fails, because the loop below indexes Items by position.
  ASSERT_EQ(r.Items.size(), items.size());
  for (std::size_t i = 0; i < 2 * paths.size(); ++i) {
    EXPECT_TRUE(util::StartsWith(r.Items[i].ErrorMessage, "unsafe path refused")) << i;
    EXPECT_EQ(r.Items[i].Operation, i % 2 == 0 ? SynchronizeOperationResult::kCopyFailed
                                               : SynchronizeOperationResult::kDeleteFailed);
  }
  EXPECT_EQ(tmp.ReadFile("outside.txt"), "keep me");
  EXPECT_EQ(tmp.ReadFile("target/orphan.txt"), "orphan");
  EXPECT_EQ(tmp.ReadFile("origin/ok.txt"), "ok");
  // Lists the level above both project folders, which also catches a stray file created under a
  // name no other check looks for.
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(tmp.path())) top.insert(e.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"origin", "target", "outside.txt"}));
  EXPECT_TRUE(fs::exists(tmp / "target/ok.txt"));
}

TEST_F(SynchronizerTest, RecordsAFailedStoreAndGoesOn) {
  for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    tmp.WriteFile(std::string("origin/") + f, f);
  }
  const std::string t = targetDir();
  faults->storeErrors[t + "/b.txt"] = denied("open", t + "/b.txt", false);
  // An unclassified failure shows what happened, not a connection failure.
  connections::ConnectionError odd;
  // No Cause is set, so Message is the text to be shown, path included.
  odd.Path = t + "/d.txt";
  odd.Message = "write " + odd.Path + ": Read-only file system";
  faults->storeErrors[t + "/d.txt"] = odd.ToError();

  auto r = run({item("a.txt", kModified), item("b.txt", kModified), item("c.txt", kModified),
                item("d.txt", kModified)},
               remote(t));

  EXPECT_TRUE(r.Success);
  EXPECT_EQ(outcomes(r),
            (std::vector<std::string>{
                "copied /a.txt", "copy-failed /b.txt [Permission denied]", "copied /c.txt",
                "copy-failed /d.txt [write " + t + "/d.txt: Read-only file system]"}));
  EXPECT_EQ(r.Copied, 2u);
  EXPECT_EQ(r.Errors, 2u);
  EXPECT_EQ(tmp.ReadFile("target/c.txt"), "c.txt");
}

TEST_F(SynchronizerTest, AStoreThatFailsAfterItsItemIsRecordedTurnsItIntoAFailure) {
  for (const char* f : {"a.txt", "b.txt", "c.txt", "dir/d1", "dir/d2", "z.txt"}) {
    tmp.WriteFile(std::string("origin/") + f, f);
    // Old content in the target lets the test tell a store that was undone from one that replaced
    // the file.
    tmp.WriteFile(std::string("target/") + f, "old");
  }
  const std::string t = targetDir();
  faults->lateStoreErrors[t + "/b.txt"] = denied("rename", t + "/b.txt", false);
  faults->lateStoreErrors[t + "/dir/d1"] = denied("rename", t + "/dir/d1", false);
  // The last store of the run is still on its way when the items run out.
  faults->lateStoreErrors[t + "/z.txt"] = denied("rename", t + "/z.txt", false);

  auto r = run({item("a.txt", kModified), item("b.txt", kModified), item("c.txt", kModified),
                item("dir", kSkipped), item("z.txt", kModified)},
               remote(t));

  EXPECT_TRUE(r.Success);
  EXPECT_EQ(outcomes(r), (std::vector<std::string>{
                             "copied /a.txt", "copy-failed /b.txt [Permission denied]",
                             "copied /c.txt", "copy-failed /dir/d1 [Permission denied]",
                             "copied /dir/d2", "copy-failed /z.txt [Permission denied]"}));
  // Nothing arrived in the end, so the size recorded with the item goes back to 0. The counters
  // move as well: the three late failures count as errors and no longer as copies.
  EXPECT_EQ(r.Items[1].Size, 0);
  EXPECT_EQ(r.Copied, 3u);
  EXPECT_EQ(r.Errors, 3u);
  // Six files, so six stores, those inside the folder included. Each one must have been given a
  // callback and each end reported, z.txt's too, although no later store follows to push it out.
  EXPECT_EQ(faults->pendingStores, 6);
  EXPECT_EQ(faults->finishedStores, 6);
  EXPECT_EQ(tmp.ReadFile("target/a.txt"), "a.txt");
  EXPECT_EQ(tmp.ReadFile("target/b.txt"), "old");
  EXPECT_EQ(tmp.ReadFile("target/z.txt"), "old");
}

TEST_F(SynchronizerTest, CancelStopsTheCopyInProgressAndTheRun) {
  for (const char* f : {"a.txt", "b.txt", "c.txt", "dir/d1", "dir/d2", "dir/d3"}) {
    tmp.WriteFile(std::string("origin/") + f, "x");
  }
  struct Case {
    std::string cancelAt;  // target file whose store cancels the run
    std::vector<std::string> copied;
  };
  // The store under way when the cancellation comes stops and leaves no file.
  const std::vector<Case> cases = {
      {"b.txt", {"a.txt"}},
      {"dir/d1", {"a.txt", "b.txt", "c.txt"}},  // also inside a folder copy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancelAt);
    fs::remove_all(tmp / "target");
    // Runs inside the store of the chosen file. sync is looked up when the hook is called, and by
    // then run() has replaced it with the Synchronizer of this case.
    faults->beforeStore = [this, stop = targetDir() + "/" + c.cancelAt](const std::string& p) {
      if (p == stop) sync->Cancel();
    };
    // One item at a time, so that which files exist is known; with several under way, the
    // others' stores end as they would (remote_overlap_test).
    model::SyncServer target = remote(targetDir());
    target.Extra["connections"] = "1";
    auto r = run({item("a.txt", kModified), item("b.txt", kModified), item("c.txt", kModified),
                  item("dir", kSkipped)},
                 target);
    EXPECT_TRUE(r.Cancelled);
    EXPECT_TRUE(r.Error.Is(model::kErrCancelled));
    EXPECT_FALSE(r.Success);
    // The lines of the items carried out before the cancellation, and no other.
    std::vector<std::string> done;
    // Drops the leading slash, so "/a.txt" compares with the plain names in the case.
    for (const auto& line : r.Items) done.push_back(line.RelativePath.substr(1));
    // The file whose store cancelled the run gets no line either, neither as copied nor as failed.
    EXPECT_EQ(done, c.copied);
    std::vector<std::string> present;
    for (const char* f : {"a.txt", "b.txt", "c.txt", "dir/d1", "dir/d2", "dir/d3"}) {
      // Checks the disk against the same list, in the same order. A partly written file would show
      // up here even without an outcome line.
      if (fs::exists(tmp / "target" / f)) present.push_back(f);
    }
    EXPECT_EQ(present, c.copied);
  }
}

TEST_F(SynchronizerTest, ConnectionFailureEndsTheRunWithTheSidesTexts) {
  tmp.WriteFile("origin/a.txt", "a");
  ConnectionError refused;
  // With the cause, path and folder flag set, the message is worded from these fields. No Message
  // is given.
  refused.Cause = SyncErrorCause::CausePermissionDenied;
  refused.Path = "/srv";
  refused.IsDir = true;
  faults->connectError = refused.ToError();
  const model::SyncServer remoteOrigin = remote("/srv");

  // The same error is used for both sides and only the role differs: a remote origin must say
  // "read", a remote target "write". The other side is local and connects normally.
  auto asOrigin = run({item("a.txt", kModified)}, local(targetDir()), {}, &remoteOrigin);
  EXPECT_EQ(asOrigin.ErrorMessage, "Not enough permissions to read folder /srv");
  auto asTarget = run({item("a.txt", kModified)}, remote("/srv"));
  EXPECT_EQ(asTarget.ErrorMessage, "Not enough permissions to write folder /srv");
  for (const auto* r : {&asOrigin, &asTarget}) {
    // The original error stays reachable behind the readable text, so callers can still examine
    // the cause.
    EXPECT_TRUE(r->Error.As<ConnectionError>() != nullptr);
    EXPECT_FALSE(r->Success);
    EXPECT_TRUE(r->Items.empty());
  }
  EXPECT_FALSE(fs::exists(tmp / "target/a.txt"));
}

// A deletion never removes what this run has just written, whatever the target's case rules.
TEST_F(SynchronizerTest, NeverDeletesWhatItJustCopied) {
  // In want, TARGET stands for the target folder, whose path is only known at run time.
  struct Case {
    std::string name;
    bool caseInsensitiveNames;
    bool foldedDisk;
    std::vector<std::string> deletions;
    std::vector<std::string> want;  // outcomes of the deletions
    std::set<std::string> left;     // names left in the target folder
  };
  // The target starts with file.txt, and File.txt is copied in first. Whether the later deletion
  // of file.txt may go ahead depends on the two being one file. In the third case they are,
  // although the side says otherwise, and deleting would lose the new copy. In the last case Dir
  // is refused because removing it would take Dir/in.txt, copied in the same run, along with it.
  const std::vector<Case> cases = {
      {"case-sensitive disk: distinct files",
       false,
       false,
       {"file.txt"},
       {"deleted /file.txt"},
       {"File.txt", "Dir"}},
      {"side compares without case",
       true,
       false,
       {"file.txt"},
       {"delete-failed /file.txt [not deleted: same item as TARGET/File.txt, copied in this run]"},
       {"File.txt", "file.txt", "Dir"}},
      {"disk folds case behind the side's back",
       false,
       true,
       {"file.txt"},
       {"delete-failed /file.txt [not deleted: same item as TARGET/File.txt, copied in this run]"},
       {"file.txt", "dir"}},
      {"the copied path itself, and the folder holding a copy",
       false,
       false,
       {"File.txt", "Dir"},
       {"delete-failed /File.txt [not deleted: same item as TARGET/File.txt, copied in this run]",
        "delete-failed /Dir [not deleted: same item as TARGET/Dir, copied in this run]"},
       {"File.txt", "file.txt", "Dir"}},
  };
  tmp.WriteFile("origin/File.txt", "new");
  tmp.WriteFile("origin/Dir/in.txt", "in");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "target");
    tmp.WriteFile("target/file.txt", "old orphan");
    faults->caseInsensitiveNames = c.caseInsensitiveNames;
    // The final slash limits the folding to names below the target folder. Its own path has to
    // keep its case to be found at all.
    faults->foldedRoot = c.foldedDisk ? targetDir() + "/" : "";
    std::vector<SimulateFileItem> items = {item("File.txt", kModified),
                                           item("Dir/in.txt", kModified)};
    for (const auto& d : c.deletions) items.push_back(item(d, kDeleted));

    auto r = run(items, remote(targetDir()));

    std::vector<std::string> got = outcomes(r);
    // Drops the lines of the two copies, which come first in the list, leaving the deletions.
    got.erase(got.begin(), got.begin() + 2);
    std::vector<std::string> want;
    // Taken by value because the placeholder is replaced in the copy. 6 is the length of "TARGET".
    for (std::string w : c.want) {
      const std::size_t at = w.find("TARGET");
      if (at != std::string::npos) w.replace(at, 6, targetDir());
      want.push_back(w);
    }
    EXPECT_EQ(got, want);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp / "target")) left.insert(e.path().filename());
    EXPECT_EQ(left, c.left);
    // On the folding disk the new content sits under the lower-case name, in place of the old
    // orphan.
    const std::string copied = c.foldedDisk ? "target/file.txt" : "target/File.txt";
    EXPECT_EQ(tmp.ReadFile(copied), "new");
  }
}

TEST(CountingStreamsTest, CountBytesThroughBothPaths) {
  testing::TempDir tmp;
  // 307,207 bytes: the odd 7 at the end make sure a final short piece is counted too.
  const std::string payload(300 * 1024 + 7, 'q');
  tmp.WriteFile("in.bin", payload);
  LocalSyncConnection conn(ConnectionContext{});

  // A plain file keeps its descriptor, so the store copies in the kernel and the count still
  // comes out right.
  auto opened = conn.OpenRead((tmp / "in.bin").string());
  ASSERT_TRUE(opened.ok());
  ReaderCounter kernel(std::move(opened).value());
  EXPECT_GE(kernel.Fd(), 0);
  ASSERT_FALSE(conn.Store((tmp / "out.bin").string(), kernel));
  // Checked before and after Close, so the count must be complete once the store returns and
  // closing must not change it.
  EXPECT_EQ(kernel.Count(), static_cast<std::int64_t>(payload.size()));
  EXPECT_FALSE(kernel.Close());
  EXPECT_EQ(kernel.Count(), static_cast<std::int64_t>(payload.size()));
  EXPECT_EQ(tmp.ReadFile("out.bin"), payload);

  ReaderCounter plain(std::make_unique<connections::StringReadStream>("hello"));
  // A stream without a descriptor reports -1, so its bytes have to pass through ordinary reads to
  // be counted.
  EXPECT_EQ(plain.Fd(), -1);
  connections::StringWriteStream sink;
  ASSERT_TRUE(connections::Copy(sink, plain).ok());
  EXPECT_EQ(plain.Count(), 5);

  struct Sink : WriteCloser {
    std::string data;
    int closes = 0;
    util::Error Write(const char* d, std::size_t n) override {
      data.append(d, n);
      return {};
    }
    util::Error Close() override {
      ++closes;
      return {};
    }
  };
  auto owned = std::make_unique<Sink>();
  // The writer takes ownership, so this pointer stays good only while the writer keeps the sink.
  // The checks at the end of the test need it to do so even after Close.
  Sink* s = owned.get();
  std::vector<std::pair<std::int64_t, bool>> calls;
  ProgressWriter writer(std::move(owned),
                        [&](std::int64_t n, bool done) { calls.emplace_back(n, done); });
  ASSERT_FALSE(writer.Write("abc", 3));
  ASSERT_FALSE(writer.Write("defg", 4));
  EXPECT_FALSE(writer.Close());
  EXPECT_FALSE(writer.Close());
  // The callback gets the running total, not the size of the piece: 3, then 3 + 4 = 7. The first
  // Close reports 7 once more with done set, and the second must neither report nor close the sink
  // again.
  EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, bool>>{{3, false}, {7, false}, {7, true}}));
  EXPECT_EQ(s->data, "abcdefg");
  EXPECT_EQ(s->closes, 1);
  EXPECT_EQ(writer.Count(), 7);
}

}  // namespace
}  // namespace quorvane::engine

namespace quorvane::engine {
namespace {

// An item together with what the simulation saw in the target, which the run compares with the
// target as it is now. With exists false, callers pass 0 for size and time. The unnamed namespace
// is the same one as above within this source file, so item() and the fixture can be used here.
SimulateFileItem seen(std::string path, ProjectSyncFileType type, bool exists, std::int64_t size,
                      std::int64_t sec) {
  SimulateFileItem i = item(std::move(path), type);
  i.DestinationSeen = true;
  i.DestinationExists = exists;
  i.DestinationSize = size;
  i.DestinationModTime = util::Time::FromUnix(sec, 0, 0);
  return i;
}

TEST_F(SynchronizerTest, LooksAgainBeforeOverwritingOrDeletingAndRefusesWhatItIsTold) {
  for (const char* f : {"same.txt", "edited.txt", "appeared.txt"}) {
    tmp.WriteFile(std::string("origin/") + f, "origin");
  }
  tmp.WriteFile("target/same.txt", "old");
  tmp.WriteFile("target/edited.txt", "edited since");
  tmp.WriteFile("target/appeared.txt", "created since");
  tmp.WriteFile("target/orphan.txt", "orphan");
  tmp.WriteFile("target/touched.txt", "orphan");
  tmp.WriteFile("target/.quorvane-0123456789abcdef.tmp", "stale");
  for (const char* f : {"same.txt", "edited.txt", "orphan.txt"}) {
    // Done after the files are written, as writing would reset the time. edited.txt gets the very
    // time the simulation saw, so only its size, 12 bytes against 3, gives the change away.
    setMtime(tmp / "target" / f, 1'600'000'000, 0);
  }
  // The opposite case: the size is still 6, but the time is 100 seconds later than the one seen,
  // and that alone must prevent the deletion.
  setMtime(tmp / "target/touched.txt", 1'600'000'100, 0);
  SimulateFileItem refused = item("other.txt", kDeleted);
  // The text given here becomes the error of the outcome line, and the path is reported as it
  // stands in the item, without a leading slash.
  refused.Refused = "refused: not an item of the simulation";

  sync = nullptr;
  // Builds the Synchronizer itself instead of calling run(), which leaves no gap between
  // construction and start to call SetStaleTempFiles. It also covers a null progress callback.
  auto r = [&] {
    std::vector<SimulateFileItem> items = {
        seen("same.txt", kModified, true, 3, 1'600'000'000),
        seen("edited.txt", kModified, true, 3, 1'600'000'000),
        seen("appeared.txt", kModified, false, 0, 0),
        seen("orphan.txt", kDeleted, true, 6, 1'600'000'000),
        seen("touched.txt", kDeleted, true, 6, 1'600'000'000),
        refused,
    };
    sync = std::make_unique<Synchronizer>(log::Logger::Discard(), *connector, nullptr,
                                          rules::PermissionTable(std::vector<rules::Permission>{}));
    // Paths are relative to the target folder, with a leading slash. The file is removed during
    // the run but gets no outcome line, as the list below shows.
    sync->SetStaleTempFiles({"/.quorvane-0123456789abcdef.tmp"});
    return sync->Synchronize(local(originDir()), local(targetDir()), items);
  }();
  EXPECT_EQ(outcomes(r), (std::vector<std::string>{
                             "copied /same.txt",
                             "copy-failed /edited.txt [changed since the simulation]",
                             "copy-failed /appeared.txt [changed since the simulation]",
                             "deleted /orphan.txt",
                             "delete-failed /touched.txt [changed since the simulation]",
                             "delete-failed other.txt [refused: not an item of the simulation]",
                         }));
  // edited.txt, appeared.txt, touched.txt and the refused item.
  EXPECT_EQ(r.Errors, 4u);
  EXPECT_EQ(tmp.ReadFile("target/same.txt"), "origin");
  EXPECT_EQ(tmp.ReadFile("target/edited.txt"), "edited since");
  EXPECT_EQ(tmp.ReadFile("target/appeared.txt"), "created since");
  EXPECT_TRUE(fs::exists(tmp / "target/touched.txt"));
  EXPECT_FALSE(fs::exists(tmp / "target/.quorvane-0123456789abcdef.tmp"));
}

}  // namespace
}  // namespace quorvane::engine
