/*
 * Runs the sync simulator over pairs of real temporary folders and checks the list of differences,
 * the errors and the flags it returns. The fixture registers connection factories that wrap local
 * folders, so a run takes the same path as a real one, while a shared set of hooks can fake a
 * failing listing, ignore letter case or block a side at a chosen moment. A typical test writes
 * files with controlled times, sets the hooks, runs the simulator and compares a one-line text per
 * difference, including their order. Hooks and progress callbacks can run on scanning threads, so
 * tests that coordinate through them share state under a mutex. The later tests also turn a
 * simulation into the result list and check its lookup and display order.
 */
#include "engine/sync_simulator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connections/errors.h"
#include "connections/local_connection.h"
#include "connections/sync_connector.h"
#include "engine/simulate_results.h"
#include "testing/temp_dir.h"
#include "util/strings.h"

namespace quorvane::engine {
namespace {

namespace fs = std::filesystem;
using connections::ConnectionError;
using connections::SyncErrorCause;
using model::FileChangeDetect;

// A fixed base keeps time differences exact, independent of when the test runs. Offsets are added
// to it in nanoseconds.
constexpr std::int64_t kBaseSec = 1'700'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

// What the test connections do besides listing local folders.
struct Hooks {
  // The target side compares names without letter case.
  bool targetIgnoresCase = false;
  // A folder whose listing fails with "Permission denied".
  std::string failList;
  // Called with the side and the folder before each listing.
  std::function<void(bool origin, const std::string& path)> onReadDir;
  // Called when a side's connection is closed.
  std::function<void(bool origin)> onClose;
};

// Local folders, optionally behind a remote protocol (SFTP), as the simulator's remote sides
// use them: listings ahead of the walk on further connections, the protocol's path rules.
class HookedConnection : public connections::LocalSyncConnection {
 public:
  // The hooks are held by reference, so a change a test makes between runs applies without
  // registering a factory again. They must outlive every connection.
  HookedConnection(connections::ConnectionContext context, const Hooks& hooks, bool origin,
                   bool remote = false)
      : LocalSyncConnection(std::move(context)), hooks_(hooks), origin_(origin), remote_(remote) {}

  // A remote connection differs from a local one only in the protocol it reports and in how it
  // joins paths; its listings still come from the local disk.
  model::Protocol Protocol() const override {
    return remote_ ? model::Protocol(model::Protocol::kSftp) : LocalSyncConnection::Protocol();
  }
  std::string PathJoin(const std::vector<std::string>& elements) const override {
    return remote_ ? model::Protocol(model::Protocol::kSftp).PathJoin(elements)
                   : LocalSyncConnection::PathJoin(elements);
  }

  bool EqualsPath(std::string_view a, std::string_view b) const override {
    // The origin compares exactly even when the flag is set, so only the target's rules can pair
    // names such as "Docs" and "DOCS".
    if (origin_ || !hooks_.targetIgnoresCase) return a == b;
    // The lengths are compared first because string views need not end in a null byte and
    // strncasecmp would otherwise accept a mere prefix.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
  }
  util::Result<std::vector<connections::DirEntry>> ReadDir(const std::string& path) override {
    // The hook runs before the failure check, so a test can hold back even a listing that is about
    // to fail.
    if (hooks_.onReadDir) hooks_.onReadDir(origin_, path);
    if (path == hooks_.failList) {
      // The error is built by hand rather than provoked with file permissions, which would not
      // stop a test run as root.
      return connections::localError(connections::NewPathError("open", path, EACCES), path, true);
    }
    return LocalSyncConnection::ReadDir(path);
  }
  void Close() override {
    // The hook fires when the simulator closes the side, which tests take as the sign that this
    // side's listing is over.
    if (hooks_.onClose) hooks_.onClose(origin_);
    LocalSyncConnection::Close();
  }

 private:
  const Hooks& hooks_;
  const bool origin_;
  const bool remote_;
};

class SyncSimulatorTest : public ::testing::Test {
 protected:
  // Members are already initialized when this body runs, so the paths and the connector can be
  // used here. The factories capture the fixture and read the hooks from it.
  SyncSimulatorTest() {
    fs::create_directories(origin);
    fs::create_directories(target);
    connector.SetConnectionFactory(
        model::Protocol::kLocal,
        [this](connections::ConnectionContext context)
            -> util::Result<std::shared_ptr<connections::managedSyncConnection>> {
          // The side is told by the directory text alone, so an origin reached by another path,
          // such as a link to it, counts as the target for the hooks. The directory has to be read
          // here, before the context is moved away.
          const bool isOrigin = context.server.Directory == originDir;
          return std::shared_ptr<connections::managedSyncConnection>(
              std::make_shared<HookedConnection>(std::move(context), hooks, isOrigin));
        });
    // The SFTP factory opens the same local folders with the remote flag set, so no network is
    // needed.
    connector.SetConnectionFactory(
        model::Protocol::kSftp,
        [this](connections::ConnectionContext context)
            -> util::Result<std::shared_ptr<connections::managedSyncConnection>> {
          const bool isOrigin = context.server.Directory == originDir;
          return std::shared_ptr<connections::managedSyncConnection>(
              std::make_shared<HookedConnection>(std::move(context), hooks, isOrigin, true));
        });
  }

  // Writes a file on one side ("o" or "t") with a modification time relative to the base.
  void Put(const std::string& side, const std::string& relative, const std::string& content,
           std::int64_t offsetNs = 0) {
    const fs::path p = tmp.WriteFile(side + "/" + relative, content);
    // The sum stays positive, so division and remainder give a valid timespec. An offset of -2 *
    // kSecond - 1 becomes 1,699,999,997 s and 999,999,999 ns, one nanosecond more than two seconds
    // before the base.
    const std::int64_t ns = kBaseSec * kSecond + offsetNs;
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ns / kSecond;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % kSecond;
    // A fatal assertion leaves only this helper, not the calling test, which would go on with the
    // file's current time.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  // Both copies get the same content and the same time, so they compare as equal unless names or
  // hooks interfere.
  void Both(const std::string& relative, const std::string& content = "x") {
    Put("o", relative, content);
    Put("t", relative, content);
  }

  static model::SyncServer Local(const std::string& directory) {
    model::SyncServer s;
    s.Protocol = model::Protocol::kLocal;
    s.Directory = directory;
    return s;
  }

  // The host and user only fill in the settings; the protocol selects the factory that serves the
  // directory from disk.
  static model::SyncServer Remote(const std::string& directory) {
    model::SyncServer s;
    s.Protocol = model::Protocol::kSftp;
    s.Hostname = "files.example";
    s.User = "bob";
    s.Directory = directory;
    return s;
  }

  // The parallel setting is written on each call because the simulator is shared by all runs of a
  // test, and a value from an earlier case would otherwise stay in force.
  SyncSimulateResult Run(FileChangeDetect detect, bool deleteOrphans,
                         const std::vector<rules::Rule>& rules = {}, bool parallel = true) {
    simulator.SetParallelSides(parallel);
    return simulator.Simulate(Local(originDir), Local(targetDir), detect, deleteOrphans, rules);
  }

  // "cause origin-path target-path", "-" for a missing item.
  static std::vector<std::string> Describe(const SyncSimulateResult& result) {
    // The order of the differences is kept, so comparing with an expected list checks the sequence
    // too. A folder unreadable on one side reads "none /dir /dir [cannot be read: Permission
    // denied]".
    std::vector<std::string> out;
    for (const auto& d : result.Diff) {
      out.push_back(std::string(d.Cause.String()) + " " +
                    (d.Origin ? d.Origin->RelativePath() : "-") + " " +
                    (d.Target ? d.Target->RelativePath() : "-") +
                    (d.Problem ? " [" + *d.Problem + "]" : ""));
    }
    return out;
  }

  // Builds a rule with a single condition that applies to every type, for example the field
  // "name", the operator "endsWith" and the value ".tmp".
  static rules::Rule MakeRule(const std::string& name, const std::string& field,
                              const std::string& op, const std::string& value) {
    rules::Rule rule;
    rule.Name = name;
    rule.Type = std::string(rules::kTypeAll);
    rules::Condition condition;
    condition.Field = field;
    condition.Operator = op;
    condition.ValueString = value;
    rule.Conditions.push_back(condition);
    return rule;
  }

  // Declaration order matters: the paths are built from the temporary folder, and the simulator
  // comes last because it refers to the connector and calls the updater. Destruction runs in
  // reverse, so the simulator goes first and the folder last.
  testing::TempDir tmp;
  fs::path origin = tmp / "o";
  fs::path target = tmp / "t";
  std::string originDir = origin.string();
  std::string targetDir = target.string();
  Hooks hooks;
  connections::SyncConnector connector{log::Logger::Discard(), nullptr};
  std::function<void(model::SyncOperation, const std::string&)> updater;
  SyncSimulator simulator{log::Logger::Discard(), connector,
                          [this](model::SyncOperation op, const std::string& path) {
                            // The simulator gets its callback once, at construction. Going through
                            // the member lets a test install a receiver later, and an empty one is
                            // simply not called.
                            if (updater) updater(op, path);
                          }};
};

// Each file isolates one boundary: times up to two seconds apart, in either direction, count as
// equal, and one nanosecond more makes the origin newer.
TEST_F(SyncSimulatorTest, ChangeDetection) {
  Put("o", "eq2.txt", "x");
  Put("t", "eq2.txt", "x", -2 * kSecond);  // target 2 s older
  Put("o", "eq2n.txt", "x");
  Put("t", "eq2n.txt", "x", 2 * kSecond);  // target 2 s newer
  Put("o", "new.txt", "x");
  Put("t", "new.txt", "x", -2 * kSecond - 1);  // just outside the window
  Put("o", "new3.txt", "x");
  Put("t", "new3.txt", "x", -3 * kSecond);
  Put("o", "old1h.txt", "x");
  Put("t", "old1h.txt", "x", 3600 * kSecond);
  Put("o", "size.txt", "abc");
  // The times match and only the size differs, 3 bytes against 4, so comparing by time calls the
  // pair equal and only comparing by size reports it.
  Put("t", "size.txt", "abcd");
  Both("sub/deep.txt");
  Put("o", "only/origin.txt", "x");  // missing in the target: listed through its file
  // A folder without files leaves no record, although it is missing in the target; the expected
  // lists have no entry for it.
  fs::create_directories(origin / "emptydir");

  struct Case {
    FileChangeDetect detect;
    std::vector<std::string> causes;  // of the eight files, in order
  };
  const Case cases[] = {
      {FileChangeDetect::kTime,
       {"modified time equal", "modified time equal", "modified time newer", "modified time newer",
        "modified time older", "modified time equal", "missing file", "modified time equal"}},
      {FileChangeDetect::kSize,
       {"size equal", "size equal", "size equal", "size equal", "size equal", "size mismatch",
        "missing file", "size equal"}},
      {FileChangeDetect::kAlways,
       {"copy always", "copy always", "copy always", "copy always", "copy always", "copy always",
        "missing file", "copy always"}},
  };
  // The order is part of the check: a folder's files come first, then the content of its
  // subfolders, which puts "/size.txt" before "/only/origin.txt".
  const std::vector<std::string> paths = {"/eq2.txt",         "/eq2n.txt",    "/new.txt",
                                          "/new3.txt",        "/old1h.txt",   "/size.txt",
                                          "/only/origin.txt", "/sub/deep.txt"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.detect.String()));
    const SyncSimulateResult r = Run(c.detect, true);
    ASSERT_TRUE(r.Success) << r.ErrorMessage;
    EXPECT_FALSE(r.Cancelled);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const bool missing = c.causes[i] == "missing file";
      expected.push_back(c.causes[i] + " " + paths[i] + " " + (missing ? "-" : paths[i]));
    }
    EXPECT_EQ(Describe(r), expected);
  }

  // The records carry both sides' attributes for the result list.
  const SyncSimulateResult r = Run(FileChangeDetect::kTime, false);
  // No file exists only in the target, so leaving orphans alone still gives all eight records, and
  // the fixed indexes below follow the path list above.
  ASSERT_EQ(r.Diff.size(), 8u);
  const SyncSimulateFileDiffer& size = r.Diff[5];
  EXPECT_EQ(size.Origin->Size(), 3);
  EXPECT_EQ(size.Target->Size(), 4);
  EXPECT_FALSE(size.Origin->IsDir());
  EXPECT_EQ(size.Origin->FullPath(), (origin / "size.txt").string());
  // An offset of 3600 seconds in the target shows up unchanged, which confirms that each record
  // keeps the time of its own side.
  EXPECT_EQ(r.Diff[4].Target->ModTime().Unix(), kBaseSec + 3600);
  EXPECT_EQ(r.Diff[4].Origin->ModTime().Unix(), kBaseSec);
}

TEST_F(SyncSimulatorTest, OrphansAndRules) {
  Both("a.txt");
  Both("dir/b.txt");
  Put("t", "dir/c.txt", "x");
  Both("skipme/in.txt");
  Put("t", "skipme/other.txt", "x");  // under a skipped folder: never examined
  Put("t", "extra.txt", "x");
  Put("t", "extra.tmp", "x");
  // Three files in a target-only folder must collapse into the single entry "/extradir", not one
  // orphan each.
  for (const char* name : {"1", "2", "3"}) Put("t", std::string("extradir/") + name, "x");
  // The folder rule yields one record for the whole folder. The name rule matches a target-only
  // file, so its record appears only when orphans are examined.
  const std::vector<rules::Rule> rules = {MakeRule("folders", "folder", "is", "skipme"),
                                          MakeRule("temp", "name", "endsWith", ".tmp")};

  struct Case {
    bool deleteOrphans;
    std::vector<std::string> expected;
  };
  // Within a folder, target-only items follow everything found through the origin, which is why
  // "/dir/c.txt" comes before "/skipme" while "/extra.txt" comes after it.
  const Case cases[] = {
      {false,
       {"modified time equal /a.txt /a.txt", "modified time equal /dir/b.txt /dir/b.txt",
        "rule /skipme /skipme"}},
      {true,
       {"modified time equal /a.txt /a.txt", "modified time equal /dir/b.txt /dir/b.txt",
        "orphan file - /dir/c.txt", "rule /skipme /skipme", "rule - /extra.tmp",
        "orphan file - /extra.txt", "orphan file - /extradir"}},
  };
  for (const Case& c : cases) {
    // Scanning both sides at once or one after the other must give the identical list in the
    // identical order.
    for (const bool parallel : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "orphans " << c.deleteOrphans << " parallel " << parallel);
      const SyncSimulateResult r = Run(FileChangeDetect::kTime, c.deleteOrphans, rules, parallel);
      ASSERT_TRUE(r.Success) << r.ErrorMessage;
      EXPECT_EQ(Describe(r), c.expected);
    }
  }
}

// A file on one side where the other has a folder of the same name is one conflict at any
// depth: nothing below the folder is offered for copying (it could not be written below a file)
// or for deletion, on local and remote sides alike.
TEST_F(SyncSimulatorTest, FileFacingFolder) {
  struct Case {
    std::string clash;  // the folder in the origin, a file in the target
    bool remote;        // both sides behind a remote protocol
    bool deleteOrphans;
    bool targetIgnoresCase;
  };
  const Case cases[] = {
      {"conf", false, false, false},    {"conf", true, true, false},
      {"a/conf", false, true, false},   {"a/conf", true, false, false},
      {"a/b/conf", false, true, false}, {"a/b/conf", true, true, false},
      {"a/CONF", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.clash << (c.remote ? " remote" : " local") << " orphans "
                                      << c.deleteOrphans << " ignore case " << c.targetIgnoresCase);
    fs::remove_all(origin);
    fs::remove_all(target);
    hooks.targetIgnoresCase = c.targetIgnoresCase;
    // Without a slash rfind returns npos, and adding one wraps to zero, so "conf" has an empty
    // parent. For "a/b/conf" the parent is "a/b/".
    const std::string parent = c.clash.substr(0, c.clash.rfind('/') + 1);
    // The origin folder is always lower case, so "a/CONF" gives the folder "a/conf" facing the
    // file "a/CONF". These meet only because that case sets the target to ignore case.
    const std::string folder = util::ToLower(c.clash);
    Put("o", "x", "file");
    Put("t", "x/inner.txt", "x");  // the other way round: an origin file facing a folder
    Put("o", folder + "/a.txt", "x");
    Put("o", folder + "/deep/b.txt", "x");
    Put("o", parent + "beside.txt", "x");
    Put("t", c.clash, "a file");
    Put("t", parent + "beside.txt", "x");

    const model::SyncServer o = c.remote ? Remote(originDir) : Local(originDir);
    const model::SyncServer t = c.remote ? Remote(targetDir) : Local(targetDir);
    SyncSimulateResult r = simulator.Simulate(o, t, FileChangeDetect::kTime, c.deleteOrphans, {});
    ASSERT_TRUE(r.Success) << r.ErrorMessage;
    std::vector<std::string> found = Describe(r);
    // A clash at the top and one in a subfolder come at different places in the walk; sorting lets
    // one expected list serve every depth.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found,
              (std::vector<std::string>{
                  "file/dir mismatch /" + folder + " /" + c.clash, "file/dir mismatch /x /x",
                  "modified time equal /" + parent + "beside.txt /" + parent + "beside.txt"}));

    // Listed as one skipped folder, which the page words as a folder facing a file.
    const SimulateResults list = SimulateResults::FromSimulation(r);
    // The entry is looked up by the origin's spelling, which differs from the target's in the case
    // that ignores letter case.
    auto at = list.Find("/" + folder);
    ASSERT_TRUE(at);
    const SimulateFileItem item = list[*at];
    EXPECT_EQ(item.Type, model::ProjectSyncFileType::kSkipped);
    EXPECT_TRUE(item.IsDir);
    EXPECT_TRUE(item.Problem.empty());
    EXPECT_TRUE(item.DestinationExists);
    EXPECT_FALSE(item.DestinationIsDir);
    // The list also holds the reverse clash at "/x" and the equal pair, so this makes sure no
    // entry at all is offered as a modification.
    for (const SimulateFileItem& each : list) {
      EXPECT_NE(each.Type, model::ProjectSyncFileType::kModified) << each.Path;
    }
  }
}

// Links and pipes are left out on both sides. Orphans are switched on so that the ones in the
// target would show up if they were counted as items.
TEST_F(SyncSimulatorTest, DotFilesAreContentSystemItemsAreNot) {
  Put("o", ".env", "x");
  Put("o", ".git/config", "x");
  fs::create_symlink(origin / ".env", origin / "link");
  fs::create_directory_symlink(origin / ".git", origin / "dirlink");
  ASSERT_EQ(::mkfifo((origin / "fifo").c_str(), 0600), 0);
  fs::create_symlink(origin / ".env", target / "tlink");
  ASSERT_EQ(::mkfifo((target / "tfifo").c_str(), 0600), 0);

  // The project folders: a symbolic link to the origin, a dot-named target.
  const fs::path originLink = tmp / "origin-link";
  // A link inside the tree is ignored, but a link given as the project folder itself must be
  // followed.
  fs::create_directory_symlink(origin, originLink);
  const fs::path dotTarget = tmp / ".target";
  // Renaming carries the link and the pipe along, so the target still holds both under its new
  // name.
  fs::rename(target, dotTarget);

  const SyncSimulateResult r = simulator.Simulate(
      Local(originLink.string()), Local(dotTarget.string()), FileChangeDetect::kTime, true, {});
  ASSERT_TRUE(r.Success) << r.ErrorMessage;
  EXPECT_EQ(Describe(r),
            (std::vector<std::string>{"missing file /.env -", "missing file /.git/config -"}));
}

TEST_F(SyncSimulatorTest, ProjectFolderErrors) {
  Put("o", "a.txt", "x");
  // The file lies outside both project folders, so it can stand in for either of them without
  // changing their content.
  const std::string file = tmp.WriteFile("plain.txt", "x").string();
  const std::string missing = (tmp / "nowhere").string();
  struct Case {
    std::string origin, target;
    SyncErrorCause cause;
    std::string message;
  };
  const Case cases[] = {
      {missing, targetDir, SyncErrorCause::CauseFileNotFound, "Unable to find folder " + missing},
      {file, targetDir, SyncErrorCause::CauseNotAFolder, "Origin path is not a folder: " + file},
      {originDir, missing, SyncErrorCause::CauseFileNotFound, "Unable to find folder " + missing},
      {originDir, file, SyncErrorCause::CauseNotAFolder,
       "Destination path is not a folder: " + file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " -> " + c.target);
    const SyncSimulateResult r =
        simulator.Simulate(Local(c.origin), Local(c.target), FileChangeDetect::kTime, true, {});
    EXPECT_FALSE(r.Success);
    EXPECT_FALSE(r.Cancelled);
    EXPECT_TRUE(r.Diff.empty());
    // The typed error has to be recoverable from the general one, since callers need the cause and
    // the folder flag besides the message text.
    const ConnectionError* ce = r.Error.As<ConnectionError>();
    ASSERT_NE(ce, nullptr) << r.Error.Message();
    EXPECT_EQ(ce->Cause, c.cause);
    EXPECT_TRUE(ce->IsDir);
    EXPECT_EQ(r.ErrorMessage, c.message);
  }
}

TEST_F(SyncSimulatorTest, ListingFailures) {
  Both("a.txt");
  Both("dir/b.txt");
  // With deletion of orphans on, this file would be listed as an orphan if a failed listing of the
  // origin's folder were taken for an empty one.
  Put("t", "dir/only-target.txt", "x");
  struct Case {
    std::string failing;
    bool success;
    std::vector<std::string> expected;
    std::string message;
  };
  const Case cases[] = {
      // A sub-folder that cannot be read on either side is not an empty one: it is listed with
      // the reason, and nothing in it (or in its counterpart) is offered for copy or deletion.
      {(origin / "dir").string(),
       true,
       {"modified time equal /a.txt /a.txt", "none /dir /dir [cannot be read: Permission denied]"},
       ""},
      {(target / "dir").string(),
       true,
       {"modified time equal /a.txt /a.txt", "none /dir /dir [cannot be read: Permission denied]"},
       ""},
      // A project folder that cannot be listed ends the run.
      {originDir, false, {}, "Not enough permissions to read folder " + originDir},
      {targetDir, false, {}, "Not enough permissions to write folder " + targetDir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // The hook compares full paths, so only the named side fails although both have a folder
    // "dir".
    hooks.failList = c.failing;
    const SyncSimulateResult r = Run(FileChangeDetect::kTime, true);
    EXPECT_EQ(r.Success, c.success);
    // For the two failing project folders the expected list is empty, so this also checks that no
    // partial differences are returned with the error.
    EXPECT_EQ(Describe(r), c.expected);
    EXPECT_EQ(r.ErrorMessage, c.message);
  }
}

// A cancellation made before the run must still count when the run starts. It is reported through
// its own flag, with neither an error nor a message.
TEST_F(SyncSimulatorTest, CancelBeforeStart) {
  Both("a.txt");
  simulator.Cancel();
  const SyncSimulateResult r = Run(FileChangeDetect::kTime, true);
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.Cancelled);
  EXPECT_TRUE(r.ErrorMessage.empty());
  EXPECT_FALSE(r.Error);
  EXPECT_TRUE(r.Diff.empty());
}

TEST_F(SyncSimulatorTest, CancelWhileListing) {
  Both("a/1.txt");
  Both("b/2.txt");
  Both("c/3.txt");
  struct Case {
    bool originSide;
    bool parallel;
  };
  for (const Case c :
       {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "origin " << c.originSide << " parallel " << c.parallel);
    // Origin listing: cancel at folder b. Target listing: cancel at folder b, once the origin is
    // complete (its connection closed).
    std::mutex mu;
    std::condition_variable cv;
    bool originClosed = false;
    // Only the origin's closing is recorded, since the target's listing hook is the one that waits
    // for it.
    hooks.onClose = [&](bool isOrigin) {
      if (!isOrigin) return;
      std::lock_guard<std::mutex> lock(mu);
      originClosed = true;
      cv.notify_all();
    };
    // Each case gets its own simulator, so the Cancel of one cannot reach the next. It is also
    // given no progress receiver.
    SyncSimulator fresh(log::Logger::Discard(), connector, nullptr);
    fresh.SetParallelSides(c.parallel);
    hooks.onReadDir = [&](bool isOrigin, const std::string& path) {
      if (isOrigin != c.originSide || fs::path(path).filename() != "b") return;
      if (!isOrigin) {
        std::unique_lock<std::mutex> lock(mu);
        // The condition is tested before waiting, so an origin that has already closed causes no
        // delay. The time limit turns a missed signal into a failed test instead of a hang, and
        // the assertion then leaves the hook without cancelling.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return originClosed; }));
      }
      // The cancellation comes from inside the listing of "b", before its entries are read, so
      // folder "a" precedes it and "c" is still outstanding.
      fresh.Cancel();
    };
    const SyncSimulateResult r =
        fresh.Simulate(Local(originDir), Local(targetDir), FileChangeDetect::kTime, true, {});
    // The hooks capture the mutex and the flag of this loop pass by reference and must be cleared
    // before those go out of scope.
    hooks.onReadDir = nullptr;
    hooks.onClose = nullptr;
    EXPECT_TRUE(r.Cancelled);
    EXPECT_TRUE(r.ErrorMessage.empty());
    // Without a complete origin, files not yet listed would look like orphans, so nothing is
    // compared. With a complete origin, a partial target still gives usable results.
    if (c.originSide) {
      EXPECT_FALSE(r.Success);
      EXPECT_TRUE(r.Diff.empty());
    } else {
      // The part listed before the cancellation is compared.
      EXPECT_TRUE(r.Success);
      ASSERT_FALSE(r.Diff.empty());
      // Only the first record is checked, because how much of the target is listed after the
      // cancellation is not fixed.
      EXPECT_EQ(Describe(r)[0], "modified time equal /a/1.txt /a/1.txt");
    }
  }
}

TEST_F(SyncSimulatorTest, NamesDifferingInCase) {
  Put("o", "Readme.TXT", "x");
  Put("t", "README.txt", "x", -3600 * kSecond);
  Both("same.txt");
  Put("o", "Docs/a.txt", "x");
  Put("t", "DOCS/a.txt", "x");
  struct Case {
    bool ignoreCase;
    bool deleteOrphans;
    std::vector<std::string> expected;
  };
  // Each side keeps its own spelling in a paired record, and the pairs are the same whether or not
  // orphans are deleted, as nothing is left unmatched.
  const std::vector<std::string> paired = {"modified time newer /Readme.TXT /README.txt",
                                           "modified time equal /same.txt /same.txt",
                                           "modified time equal /Docs/a.txt /DOCS/a.txt"};
  // With exact names each differing pair splits in two: a missing file for the origin's spelling
  // and an orphan for the target's, where "/DOCS" stands for the whole folder.
  const Case cases[] = {
      {true, true, paired},
      {true, false, paired},
      {false,
       true,
       {"missing file /Readme.TXT -", "modified time equal /same.txt /same.txt",
        "missing file /Docs/a.txt -", "orphan file - /README.txt", "orphan file - /DOCS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "ignore case " << c.ignoreCase << " orphans " << c.deleteOrphans);
    hooks.targetIgnoresCase = c.ignoreCase;
    const SyncSimulateResult r = Run(FileChangeDetect::kTime, c.deleteOrphans);
    ASSERT_TRUE(r.Success);
    EXPECT_EQ(Describe(r), c.expected);
  }
}

// The scan and the receiver wait on each other in a fixed order: the scan for the first report,
// then the receiver for the end of the target's scan. If reporting blocked the scan, the second
// wait would run out.
TEST_F(SyncSimulatorTest, SlowProgressReceiverDoesNotHoldUpTheScan) {
  Both("a/1.txt");
  std::mutex mu;
  std::condition_variable cv;
  bool reported = false;
  bool targetClosed = false;
  bool releasedByScan = false;
  std::vector<std::string> steps;
  // The scan waits in folder "a" until a step was reported, so that the report surely falls
  // within the scan; the receiver then holds on to that report until both sides are scanned.
  hooks.onReadDir = [&](bool isOrigin, const std::string& path) {
    if (!isOrigin || fs::path(path).filename() != "a") return;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return reported; });
  };
  hooks.onClose = [&](bool isOrigin) {
    if (isOrigin) return;
    std::lock_guard<std::mutex> lock(mu);
    targetClosed = true;
    cv.notify_all();
  };
  updater = [&](model::SyncOperation op, const std::string& path) {
    std::unique_lock<std::mutex> lock(mu);
    steps.push_back(std::string(op.String()) + " " + path);
    // Only the first report is held back; later ones are recorded and return at once, so the run
    // can finish.
    if (steps.size() > 1) return;
    reported = true;
    cv.notify_all();
    // Waiting releases the mutex, which lets the closing hook set its flag. The result is true
    // only if the target closed within the limit, so it tells a free scan from a timeout.
    releasedByScan = cv.wait_for(lock, std::chrono::seconds(20), [&] { return targetClosed; });
  };
  const SyncSimulateResult r = Run(FileChangeDetect::kTime, true);
  ASSERT_TRUE(r.Success);
  // The steps and flags were written under this mutex by the receiver and are read under it too.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(releasedByScan);
  ASSERT_FALSE(steps.empty());
  EXPECT_TRUE(steps[0].starts_with("compare /")) << steps[0];
}

}  // namespace
}  // namespace quorvane::engine

namespace quorvane::engine {
namespace {

TEST_F(SyncSimulatorTest, NothingVanishesAndTheProgramsOwnFilesAreNoItems) {
  Both("a.txt");
  // The byte 0xff cannot occur in valid UTF-8. Such a file must be listed with a reason rather
  // than silently dropped.
  Put("o", "bad\xff.txt", "x");
  Put("t", "orphan-dir/inside.txt", "x");
  // A leftover with the program's own temporary name is reported in a separate list and does not
  // appear as an orphan.
  Put("t", ".quorvane-0123456789abcdef.tmp", "left by a killed copy");
  Put("t", "dir/.quorvane-fedcba9876543210.tmp", "another");
  Both("dir/b.txt");
  // It shares the prefix and the ending but has other text where the leftovers carry sixteen hex
  // digits, so it is treated as ordinary content.
  Put("o", ".quorvane-not-a-temp.tmp", "an ordinary dot file");
  hooks.failList = (origin / "dir").string();
  // The origin's failing listing of "dir" waits until the target lists its "dir", so the
  // target has read that folder before it learns the origin's could not be: what the target
  // held there must not count all the same.
  std::mutex mu;
  std::condition_variable cv;
  bool targetListing = false;
  hooks.onReadDir = [&](bool isOrigin, const std::string& path) {
    // Only the last path element is compared, so "orphan-dir" does not trigger the wait.
    if (fs::path(path).filename() != "dir") return;
    std::unique_lock<std::mutex> lock(mu);
    if (isOrigin) {
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return targetListing; });
    } else {
      targetListing = true;
      cv.notify_all();
    }
  };
  const SyncSimulateResult r = Run(FileChangeDetect::kTime, true);
  ASSERT_TRUE(r.Success);
  // Confirms that the intended order really happened; after a timeout the origin would fail first
  // and the case would not be exercised.
  EXPECT_TRUE(targetListing);
  EXPECT_EQ(Describe(r), (std::vector<std::string>{
                             "missing file /.quorvane-not-a-temp.tmp -",
                             "modified time equal /a.txt /a.txt",
                             "none /bad\xff.txt - [name is not valid UTF-8]",
                             "none /dir /dir [cannot be read: Permission denied]",
                             "orphan file - /orphan-dir",
                         }));
  // The leftover inside "dir" is absent because that folder could not be read in the origin, so
  // nothing the target held there counts.
  EXPECT_EQ(r.TargetTempFiles, std::vector<std::string>{"/.quorvane-0123456789abcdef.tmp"});
  EXPECT_NE(r.Diff.back().Fingerprint, 0u) << "an orphan folder carries what it held";
  EXPECT_FALSE(r.EmptyOrigin);
}

// An empty origin is flagged only when orphans would be deleted and the target has something to
// lose.
TEST_F(SyncSimulatorTest, AnEmptyOriginFacingContentIsFlagged) {
  Put("t", "a.txt", "x");
  struct Case {
    bool deleteOrphans;
    bool targetEmpty;
    bool flagged;
  };
  // The order of the cases matters: the last one removes the only target file, and nothing puts it
  // back.
  for (const Case& c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.deleteOrphans << c.targetEmpty);
    if (c.targetEmpty) fs::remove(target / "a.txt");
    EXPECT_EQ(Run(FileChangeDetect::kTime, c.deleteOrphans).EmptyOrigin, c.flagged);
  }
}

// Result lists are put in display order by walking the trees with each folder's entries sorted;
// whatever the names (bytes below and above "/", prefixes of each other, invalid UTF-8, other
// spellings on a side that ignores case), the order must be the one that sorting the path
// texts gives.
TEST_F(SyncSimulatorTest, ResultListsAreInDisplayOrderWhateverTheNames) {
  for (const bool ignoreCase : {false, true}) {
    SCOPED_TRACE(ignoreCase ? "target ignores case" : "exact names");
    fs::remove_all(origin);
    fs::remove_all(target);
    hooks.targetIgnoresCase = ignoreCase;
    // The characters "!", "-" and "." sort below "/" while "0" and "~" sort above it. By path text
    // "a-b/x.txt" and "a.txt" come before "a/x", and "a0" after it, so a folder cannot simply be
    // sorted by its bare name.
    for (const char* name : {"ab", "a-b/x.txt", "a/x", "a/y/z.txt", "a.txt", "a b", "a!", "a0",
                             "a~", "-", "\xc3\xa9t\xc3\xa9", "b/\xff.txt", "skip/in.txt", "mm",
                             "docs/one.txt", "t/same.txt"}) {
      Put("o", name, "origin");
    }
    // These copies match the origin in content and time, so they add equal pairs to the list.
    for (const char* name : {"ab", "a/x", "a/y/z.txt", "a!", "t/same.txt"}) Put("t", name, "origin");
    Put("t", "a/orphan.bin", "x");
    Put("t", "a-c/deep/q", "x");       // a target-only folder
    Put("t", "a/y/z.txtt", "x");       // an orphan whose name continues an origin name
    Put("t", "mm/inner", "x");         // a folder facing an origin file
    Put("o", "fc/in/deep.txt", "x");
    Put("t", "fc", "x");               // a file facing an origin folder
    Put("t", "Docs/one.txt", "x");     // the same folder to a side that ignores case
    Put("t", "Docs/old.txt", "x");
    // Both texts have six bytes and the times are a minute apart, far outside the two-second
    // window, so only the time decides.
    Put("t", "a0", "target", 60 * kSecond);   // newer in the target
    Put("t", "a~", "target", -60 * kSecond);  // older in the target
    SyncSimulateResult result =
        Run(FileChangeDetect::kTime, true, {MakeRule("folders", "folder", "is", "skip")});
    ASSERT_TRUE(result.Success);
    // The count is taken before the conversion, so the check below shows that each difference
    // became one entry whatever the conversion does to the result.
    const std::size_t differences = result.Diff.size();
    const SimulateResults list = SimulateResults::FromSimulation(result);
    ASSERT_EQ(list.size(), differences);

    std::vector<SimulateFileItem> items(list.begin(), list.end());
    std::vector<std::uint32_t> want(items.size());
    for (std::uint32_t i = 0; i < want.size(); ++i) want[i] = i;
    // This is the plain reference order: type position first, then the whole path text, then the
    // original index. The last step leaves no ties, so std::sort, which is not stable, has just
    // one possible outcome.
    std::sort(want.begin(), want.end(), [&](std::uint32_t a, std::uint32_t b) {
      const int pa = items[a].Type.SortPosition(), pb = items[b].Type.SortPosition();
      if (pa != pb) return pa < pb;
      if (items[a].Path != items[b].Path) return items[a].Path < items[b].Path;
      return a < b;
    });
    // The display order is a list of indexes into the results, so it is compared with a sorted
    // index list rather than with sorted items.
    EXPECT_EQ(list.DisplayOrder(), want);

    std::set<int> types;
    for (const auto& item : items) types.insert(item.Type.Number());
    // Guards the test data: if a type were absent, the order between types would be checked only
    // in part.
    EXPECT_EQ(types.size(), 4u) << "every type is listed";
    // Lookup works on the raw bytes, so an entry whose name is not valid UTF-8 can still be found,
    // and it is skipped with a reason.
    auto at = list.Find("/b/\xff.txt");
    ASSERT_TRUE(at);
    EXPECT_EQ(list[*at].Type, model::ProjectSyncFileType::kSkipped);
    EXPECT_FALSE(list[*at].Problem.empty());
    EXPECT_FALSE(list.Find("/nothing"));
  }
}

}  // namespace
}  // namespace quorvane::engine
