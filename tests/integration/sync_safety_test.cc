// A hostile user's tries against the running program: links in and below the project folders,
// forged synchronise requests, overlapping folders, an empty origin, changes after the
// simulation, cancelling a large copy, unreadable folders and names that are not UTF-8, stale
// temporary files. Every test checks that a scratch folder outside the project folders is left
// exactly as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "integration/program.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "web/http_client.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace http = boost::beast::http;

using testing::JsonString;

// Gives an empty string for a file that cannot be opened, so a file that vanished fails a
// comparison with its expected content.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders, so tests can name deep paths directly. An existing file is
// emptied and rewritten, which also renews its time; the tests use that to imitate a user's edit.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Sets access and modification time, on a link itself and not on what it points to. The usual
// value 1'600'000'000 lies in September 2020, so a file written during the test is newer.
void setMtime(const fs::path& p, std::int64_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Everything below a folder: kind, size, time and (for files) content, links as their target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The iterator does not enter linked folders by default, and lstat describes the link itself, so
  // a link put into the tree appears as one entry and its destination is not walked.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Access time is left out on purpose: reading a file's content below may change it and make
    // two snapshots of an untouched folder differ.
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(p).string();
    if (S_ISREG(st.st_mode)) what += " " + readFile(p);
    // Keys are relative to the root, so comparing two maps reveals added, missing and altered
    // entries alike. The root folder itself has no entry.
    out[fs::relative(p, root).string()] = what;
  }
  return out;
}

using testing::Program;

// Drives one program over its JSON API with three sibling folders: origin, target and "outside",
// which belongs to no project. A test fills the folders, calls start(), saves a project,
// simulates, and sends a selection to synchronise.
class SyncSafetyTest : public ::testing::Test {
 protected:
  // The names outside match paths the tests use, so following a link would hit a real file: with
  // target/sub linked to outside, sub/x.txt leads to outside/x.txt. The snapshot comes last, once
  // the folder is complete.
  void SetUp() override {
    writeFile(outside / "secret.txt", "outside data");
    writeFile(outside / "x.txt", "outside x");
    writeFile(outside / "deep/keep.txt", "keep me");
    fs::create_directories(origin);
    fs::create_directories(target);
    before = snapshot(outside);
  }
  void TearDown() override {
    // The program object goes first, so the comparison is made after it.
    program.reset();
    EXPECT_EQ(snapshot(outside), before) << "the folder outside the projects changed";
  }

  // Must be called before the helpers below, which use the program pointer unchecked. The
  // reference is valid until the next start() or TearDown().
  Program& start(bool unprivileged = false) {
    Program::Options options;
    options.env["HOME"] = (dir / "data").string();
    options.unprivileged = unprivileged;
    program = std::make_unique<Program>(dir / "data", options);
    EXPECT_TRUE(program->Started()) << program->Output();
    return *program;
  }

  // Returns the raw reply, so that a test can also examine a refusal. Files are compared by time,
  // and "orphans" decides whether what exists in the target alone is offered for deletion.
  bj::value saveProject(const fs::path& from, const fs::path& to, bool orphans = true,
                        const std::string& name = "Safety") {
    return program->PostJson(
        "/api/project",
        R"({"id":"tmp-1","name":)" + JsonString(name) + R"(,"origin":{"proto":"local","dir":)" +
            JsonString(from.string()) + R"(},"target":{"proto":"local","dir":)" + JsonString(to.string()) +
            R"(},"settings":{"changeDetect":"time","deleteOrphaned":)" +
            (orphans ? "true" : "false") + "}}");
  }

  // Saves origin and target as they stand and answers the id from the reply, for tests that expect
  // the saving to succeed.
  std::string project(bool orphans = true) {
    bj::value r = saveProject(origin, target, orphans);
    EXPECT_TRUE(r.at("ok").as_bool()) << r;
    return std::string(r.at("project").at("id").as_string());
  }

  std::string idBody(const std::string& id) { return R"({"id":)" + JsonString(id) + "}"; }

  // Simulates and answers the run state with its items.
  bj::value simulate(const std::string& id) {
    bj::value started = program->PostJson("/api/simulate", idBody(id));
    EXPECT_TRUE(started.at("ok").as_bool()) << started;
    // Asks every 50 ms for at most 20 seconds; the pause sits in the loop's step.
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      bj::value r = program->PostJson("/api/simulate-result", idBody(id));
      // A run that failed also ends as "simulated", with "failed" set, so callers that care must
      // look at that field.
      if (r.at("info").at("status") == "simulated") return r.at("info");
    }
    ADD_FAILURE() << "no simulation result";
    return nullptr;
  }

  // "path type reason" of every item, with " s" when preselected and " [note]" for a problem.
  static std::set<std::string> describe(const bj::value& info) {
    // A set makes the comparison independent of the order in which items are listed.
    std::set<std::string> out;
    for (const auto& item : info.at("items").as_array()) {
      // An empty reason leaves its separator behind, which is why the expected texts have two
      // spaces in "orphan deleted  s" and a trailing one in "a.txt deleted ".
      std::string line = std::string(item.at("p").as_string()) + " " +
                         std::string(item.at("t").as_string()) + " " +
                         std::string(item.at("r").as_string());
      if (item.at("s").as_bool()) line += " s";
      // "n" is present only on some items; if_contains answers null when it is absent, where at()
      // would throw.
      if (const auto* n = item.as_object().if_contains("n")) {
        line += " [" + std::string(n->as_string()) + "]";
      }
      out.insert(line);
    }
    return out;
  }

  // Starts synchronising the given items ({p, t} pairs); whether the run started.
  bool startSynchronize(const std::string& id,
                        const std::vector<std::pair<std::string, std::string>>& items) {
    // Paths and types are passed on as given, without comparing them to the simulation, so tests
    // can forge requests with this.
    std::string list;
    for (const auto& [p, t] : items) {
      if (!list.empty()) list += ",";
      list += R"({"p":)" + JsonString(p) + R"(,"t":)" + JsonString(t) + "}";
    }
    bj::value started =
        program->PostJson("/api/synchronize", R"({"id":)" + JsonString(id) + R"(,"items":[)" + list + "]}");
    // Records the failure and also returns the outcome, so that a caller can stop the test on it.
    EXPECT_TRUE(started.at("ok").as_bool()) << started;
    return started.at("ok").as_bool();
  }

  // Synchronises the given items and answers the result lines by path.
  std::map<std::string, std::string> synchronize(
      const std::string& id, const std::vector<std::pair<std::string, std::string>>& items) {
    startSynchronize(id, items);
    std::map<std::string, std::string> out;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      bj::value r = program->PostJson("/api/sync-result", idBody(id));
      // "continue" still runs the loop's step, so the 50 ms pause applies here too.
      if (r.at("info").at("status") != "done") continue;
      for (const auto& res : r.at("info").at("results").as_array()) {
        // Tests look results up with operator[]; a path without a result then reads as an empty
        // string and fails the check on its message.
        out[std::string(res.at("p").as_string())] = std::string(res.at("r").as_string());
      }
      return out;
    }
    ADD_FAILURE() << "no synchronisation result";
    return out;
  }

  // Every preselected item of a simulation, as a request would send it.
  static std::vector<std::pair<std::string, std::string>> preselected(const bj::value& info) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& item : info.at("items").as_array()) {
      if (item.at("s").as_bool()) {
        // The type travels with the path because the program refuses an item whose type differs
        // from the simulated one.
        out.emplace_back(item.at("p").as_string(), item.at("t").as_string());
      }
    }
    return out;
  }

  // Declared before the paths built from it, since members are initialised in this order.
  // Destruction runs the other way, so the program goes before the folder it works in.
  testing::TempDir dir;
  const fs::path outside = dir / "outside";
  const fs::path origin = dir / "origin";
  const fs::path target = dir / "target";
  std::map<std::string, std::string> before;
  std::unique_ptr<Program> program;
};

TEST_F(SyncSafetyTest, LinksAreNeverFollowedOnEitherSide) {
  // Folder links in the target at depth 1 and 3, a file link in the target, and file and
  // folder links in the origin at depth 1 and 3, all pointing outside.
  writeFile(origin / "sub/x.txt", "origin x");
  // target/a/b/c will be a link to outside, so writing through it would change outside/x.txt,
  // which TearDown() would notice.
  writeFile(origin / "a/b/c/x.txt", "origin deep x");
  writeFile(origin / "file.txt", "origin file");
  fs::create_directories(target / "a/b");
  fs::create_directory_symlink(outside, target / "sub");
  fs::create_directory_symlink(outside, target / "a/b/c");
  fs::create_symlink(outside / "secret.txt", target / "file.txt");
  fs::create_symlink(outside / "secret.txt", origin / "leak.txt");
  fs::create_directories(origin / "d/e");
  fs::create_directory_symlink(outside, origin / "d/e/f");
  fs::create_directory_symlink(outside / "deep", origin / "g");

  Program& p = start();
  const std::string id = project();
  // outside/x.txt and outside/secret.txt do exist behind the target's links. The reason "missing"
  // expected below, in place of one about times, shows that they were not looked at.
  bj::value info = simulate(id);
  // Links are not items: nothing of the origin's links is offered, nothing behind the target's
  // is compared or offered for deletion.
  EXPECT_EQ(describe(info), (std::set<std::string>{"a/b/c/x.txt modified missing s",
                                                   "file.txt modified missing s",
                                                   "sub/x.txt modified missing s"}))
      << info;

  // The selection plus deletions forged through the links.
  auto items = preselected(info);
  // Followed through the links, these two would delete outside/secret.txt and copy
  // outside/deep/keep.txt into the target.
  items.emplace_back("sub/secret.txt", "deleted");
  items.emplace_back("g/keep.txt", "modified");
  auto results = synchronize(id, items);
  // rfind with position 0 tests for a prefix: it gives 0 when the message starts with this text
  // and npos otherwise. What follows the prefix is left open.
  for (const char* path : {"sub/x.txt", "a/b/c/x.txt", "file.txt"}) {
    EXPECT_EQ(results[path].rfind("File copy failed: symbolic link in path: ", 0), 0u)
        << path << ": " << results[path];
  }
  // Forged paths are refused for not being items, before any talk of links; the genuine items
  // above are stopped by the link on their way.
  EXPECT_EQ(results["sub/secret.txt"], "File delete failed: refused: not an item of the simulation");
  EXPECT_EQ(results["g/keep.txt"], "File copy failed: refused: not an item of the simulation");
  // The link must be neither replaced by the copied file nor written through.
  EXPECT_TRUE(fs::is_symlink(target / "file.txt"));
  EXPECT_FALSE(fs::exists(target / "leak.txt"));
  (void)p;
}

TEST_F(SyncSafetyTest, ALinkSwappedInAfterTheSimulationStopsThatItem) {
  writeFile(origin / "sub/x.txt", "new x");
  writeFile(target / "sub/x.txt", "old x");
  // The old time makes the freshly written origin file count as newer, so this becomes a genuine
  // item.
  setMtime(target / "sub/x.txt", 1'600'000'000);
  writeFile(origin / "up/secret.txt", "origin secret");
  writeFile(target / "up/secret.txt", "target secret");
  setMtime(target / "up/secret.txt", 1'600'000'000);
  // A folder that exists in the target alone is listed as one item, "orphan", not file by file.
  writeFile(target / "orphan/o.txt", "orphan");

  start();
  const std::string id = project();
  bj::value info = simulate(id);
  EXPECT_EQ(describe(info), (std::set<std::string>{"orphan deleted  s",
                                                   "sub/x.txt modified time-newer s",
                                                   "up/secret.txt modified time-newer s"}))
      << info;

  // Target folders become links outside; an origin folder becomes a link to outside data.
  fs::remove_all(target / "sub");
  fs::create_directory_symlink(outside, target / "sub");
  fs::remove_all(target / "orphan");
  fs::create_directory_symlink(outside / "deep", target / "orphan");
  fs::remove_all(origin / "up");
  fs::create_directory_symlink(outside, origin / "up");

  // The selection dates from before the swap, so every path and type matches the simulation and
  // the check at execution time has to stop them.
  auto results = synchronize(id, preselected(info));
  EXPECT_EQ(results["sub/x.txt"].rfind("File copy failed: symbolic link in path: ", 0), 0u)
      << results["sub/x.txt"];
  EXPECT_EQ(results["up/secret.txt"].rfind("File copy failed: symbolic link in path: ", 0), 0u)
      << results["up/secret.txt"];
  EXPECT_EQ(results["orphan"].rfind("File delete failed: symbolic link in path: ", 0), 0u)
      << results["orphan"];
  // The old text proves that "outside data" did not arrive through the origin's link.
  EXPECT_EQ(readFile(target / "up/secret.txt"), "target secret");
  // The deletion must not remove the link either.
  EXPECT_TRUE(fs::is_symlink(target / "orphan"));
}

TEST_F(SyncSafetyTest, ForgedRequestsChangeNothingAndAreReported) {
  writeFile(origin / "important.txt", "same");
  writeFile(target / "important.txt", "same");
  // Equal times on both sides make the file unmodified, so asking for its deletion contradicts the
  // simulation.
  setMtime(origin / "important.txt", 1'600'000'000);
  setMtime(target / "important.txt", 1'600'000'000);
  writeFile(origin / "new.txt", "new");
  writeFile(target / "orphan.txt", "kept while orphans are kept");

  start();
  // Orphans are kept in this project, so orphan.txt is not listed at all.
  const std::string id = project(false);
  bj::value info = simulate(id);
  EXPECT_EQ(describe(info), (std::set<std::string>{"important.txt unmodified time-equal",
                                                   "new.txt modified missing s"}))
      << info;
  // Mixes wrong types for real items with paths that are no items. Origin, target and outside are
  // siblings, so "../outside/x.txt" would reach outside/x.txt from either side.
  auto results = synchronize(id, {{"important.txt", "deleted"},
                                  {"orphan.txt", "deleted"},
                                  {"nowhere.txt", "modified"},
                                  {"new.txt", "skipped"},
                                  {"../outside/x.txt", "modified"}});
  // A type mismatch names the requested type first and the simulated one second. "skipped" is
  // reported as a failed copy, like "modified".
  const std::map<std::string, std::string> want = {
      {"important.txt", "File delete failed: refused: not deleted in the simulation but unmodified"},
      {"orphan.txt", "File delete failed: refused: not an item of the simulation"},
      {"nowhere.txt", "File copy failed: refused: not an item of the simulation"},
      {"new.txt", "File copy failed: refused: not skipped in the simulation but modified"},
      {"../outside/x.txt", "File copy failed: refused: not an item of the simulation"},
  };
  // Comparing the whole map also rules out results for paths that were not requested.
  EXPECT_EQ(results, want);
  EXPECT_EQ(readFile(target / "important.txt"), "same");
  EXPECT_EQ(readFile(target / "orphan.txt"), "kept while orphans are kept");
  // The file was preselected for copying, but the request called it "skipped", so it must not be
  // copied either.
  EXPECT_FALSE(fs::exists(target / "new.txt"));
}

TEST_F(SyncSafetyTest, OverlappingAndRelativeFoldersAreRefused) {
  fs::create_directory_symlink(origin, dir / "origin-link");
  start();
  struct Case {
    fs::path from, to;
    std::string msg;
  };
  // The "inner" folders and "x" do not exist. origin-link/x leads to origin/x, so the overlap
  // shows only when the link is resolved although the last part is missing.
  const Case cases[] = {
      {origin, origin, "the origin and destination folders are the same folder"},
      {origin, origin / "inner", "the destination folder lies inside the origin folder"},
      {target / "inner", target, "the origin folder lies inside the destination folder"},
      {origin, dir / "origin-link" / "x", "the destination folder lies inside the origin folder"},
      {".", target, "local folders must be absolute paths"},
      {origin, "target", "local folders must be absolute paths"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.string() + " -> " + c.to.string());
    bj::value r = saveProject(c.from, c.to);
    EXPECT_FALSE(r.at("ok").as_bool()) << r;
    // The message is checked exactly, because the cases differ in the reason and not just in being
    // refused.
    EXPECT_EQ(r.at("msg"), bj::value(c.msg)) << r;
  }

  // A project saved while the folders were apart, then joined by a link: refused at run start.
  const std::string id = project();
  fs::remove_all(target);
  // The saved paths are still two different texts; they became one folder only after saving, so
  // the check made when saving cannot have seen it.
  fs::create_directory_symlink(origin, target);
  writeFile(origin / "a.txt", "a");
  bj::value info = simulate(id);
  EXPECT_TRUE(info.at("failed").as_bool()) << info;
  EXPECT_EQ(info.at("errorDetails"), "the origin and destination folders are the same folder");
}

TEST_F(SyncSafetyTest, AnEmptyOriginPreselectsNoDeletion) {
  writeFile(target / "a.txt", "a");
  // The folder is expected as the single item "dir", without a line of its own for dir/b.txt.
  writeFile(target / "dir/b.txt", "b");
  start();
  const std::string id = project();
  bj::value info = simulate(id);
  // The deletions are still offered, just without the " s" of a preselected item, so a user can
  // choose them deliberately.
  EXPECT_EQ(describe(info), (std::set<std::string>{"a.txt deleted ", "dir deleted "})) << info;
  EXPECT_EQ(info.at("warning"), "The origin folder is empty: nothing is selected for deletion");

  // With content in the origin there is no warning.
  writeFile(origin / "c.txt", "c");
  info = simulate(id);
  // Two orphans out of two target files are more than half but not more than 50, so the limit on
  // mass deletions does not warn either.
  EXPECT_EQ(info.as_object().if_contains("warning"), nullptr) << info;
}

TEST_F(SyncSafetyTest, DeletionsThatLookLikeAMistakeAreNotPreselected) {
  // files("x", 3) gives x0, x1 and x2.
  auto files = [](const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  const std::string empty = "The origin folder is empty: nothing is selected for deletion";
  // n is the number of files to be deleted, m the number of files in the destination.
  auto mass = [](int n, int m) {
    return "This would delete " + std::to_string(n) + " of " + std::to_string(m) +
           " files in the destination: nothing is selected for deletion";
  };
  // Deletions lose their preselection when they exceed both 50 files and half of the target. 60 of
  // 100 does; 60 of 140 is under half, 50 of 60 is not above 50, and 51 of 102 is exactly half.
  // Files inside an orphan folder count singly, although the folder is one item. An origin holding
  // just an empty folder counts as empty, even with five orphans.
  struct Case {
    const char* name;
    std::vector<std::string> both;         // files on both sides
    std::vector<std::string> targetOnly;   // orphans
    std::vector<std::string> originDirs;   // folders of the origin
    std::string warning;                   // "": none, deletions preselected
  } cases[] = {
      {"origin with one empty folder", {}, files("a", 5), {"empty"}, empty},
      {"more than half, more than 50", files("k", 40), files("x", 60), {}, mass(60, 100)},
      {"more than half inside an orphan folder", files("k", 40), files("gone/x", 60), {},
       mass(60, 100)},
      {"less than half", files("k", 80), files("x", 60), {}, ""},
      {"50 are not more than 50", files("k", 10), files("x", 50), {}, ""},
      {"exactly half", files("k", 51), files("x", 51), {}, ""},
  };
  start();
  int n = 0;
  for (const auto& c : cases) {
    // A case gets its own pair of folders. n moves on only when the project is saved further down,
    // so both paths and the name carry the same number.
    const fs::path from = dir / ("case" + std::to_string(n)) / "origin";
    const fs::path to = dir / ("case" + std::to_string(n)) / "target";
    fs::create_directories(from);
    for (const auto& d : c.originDirs) fs::create_directories(from / d);
    for (const auto& f : c.both) {
      writeFile(from / f, "same");
      writeFile(to / f, "same");
      // Equal times keep these files out of the copies; they count towards the destination's total
      // alone.
      setMtime(from / f, 1'600'000'000);
      setMtime(to / f, 1'600'000'000);
    }
    for (const auto& f : c.targetOnly) writeFile(to / f, "orphan");
    bj::value saved = saveProject(from, to, true, "Case " + std::to_string(n++));
    ASSERT_TRUE(saved.at("ok").as_bool()) << c.name << saved;
    bj::value info = simulate(std::string(saved.at("project").at("id").as_string()));
    const auto* warning = info.as_object().if_contains("warning");
    // A missing warning is compared as an empty string, which is how the table writes "none".
    EXPECT_EQ(warning ? std::string(warning->as_string()) : std::string(), c.warning) << c.name;
    bool deletions = false, selected = false;
    for (const auto& item : info.at("items").as_array()) {
      if (item.at("t") != "deleted") continue;
      deletions = true;
      selected = selected || item.at("s").as_bool();
    }
    // Without this, a simulation that listed no deletions would pass as one that did not preselect
    // them.
    EXPECT_TRUE(deletions) << c.name;
    // Preselection and warning exclude each other: exactly the cases without a warning have
    // deletions selected.
    EXPECT_EQ(selected, c.warning.empty()) << c.name;
  }
}

TEST_F(SyncSafetyTest, AFolderRenamedAwayDuringARunGetsNothingMore) {
  // While thousands of files arrive in target/sub, the user moves the folder out of the project
  // and back, again and again: whatever is in flight may fail, nothing may land out there.
  constexpr int kFiles = 5000;
  // Thousands of small files keep the run going long enough for several moves of the folder.
  for (int i = 0; i < kFiles; ++i) writeFile(origin / "sub" / ("f" + std::to_string(i)), "x");
  start();
  const std::string id = project();
  bj::value info = simulate(id);
  ASSERT_TRUE(startSynchronize(id, preselected(info)));

  auto names = [](const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  };
  // Asks the program afresh at each call, so the loop notices the end of the run after at most one
  // more round.
  auto done = [&] {
    return program->PostJson("/api/sync-result", idBody(id)).at("info").at("status") == "done";
  };
  // Lies in the watched folder, so anything left there would also fail the snapshot in TearDown().
  const fs::path away = outside / "sub";
  int moves = 0;
  std::size_t strays = 0;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !done() && std::chrono::steady_clock::now() < end;) {
    std::error_code ec;
    // Renaming moves the folder itself, so a process that already holds it open keeps hold of it
    // at its new place. The error code form is used because the folder does not exist until the
    // run creates it.
    fs::rename(target / "sub", away, ec);
    if (ec) {  // not made yet
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ++moves;
    // What came along with the move is remembered first; a name that shows up in the next 20 ms
    // was put there while the folder was out of the project.
    const std::set<std::string> first = names(away);
    std::this_thread::sleep_for(20ms);
    for (const auto& name : names(away)) {
      // Temporary names are not counted as strays: they belong to copies in flight, and the end of
      // the test checks that none remain.
      if (!first.contains(name) && name.rfind(".quorvane-", 0) != 0) ++strays;
    }
    // This works only if the run has not filled a new target/sub meanwhile, since a rename cannot
    // replace a folder that has content.
    fs::rename(away, target / "sub", ec);
    ASSERT_FALSE(ec) << ec.message();
    // Gives the run a moment with the folder in place, so that it makes progress between moves.
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(done()) << "the run did not end";
  // With fewer moves the check for strays would say little.
  EXPECT_GE(moves, 3) << "the run ended before the folder could be moved";
  // At most the one store whose rename was under way at the very moment of a move.
  EXPECT_LE(strays, std::size_t(moves)) << moves << " moves";
  for (const auto& name : names(target / "sub")) {
    EXPECT_NE(name.rfind(".quorvane-", 0), 0u) << name;
  }
}

TEST_F(SyncSafetyTest, TargetChangesAfterTheSimulationSurvive) {
  writeFile(origin / "edited.txt", "origin version");
  writeFile(target / "edited.txt", "target version");
  // Makes the target's copy older, so the simulation selects it for overwriting.
  setMtime(target / "edited.txt", 1'600'000'000);
  writeFile(origin / "appears.txt", "origin");
  writeFile(target / "gone/old.txt", "old");
  writeFile(origin / "fresh.txt", "first");

  start();
  const std::string id = project();
  bj::value info = simulate(id);
  EXPECT_EQ(describe(info),
            (std::set<std::string>{"appears.txt modified missing s", "edited.txt modified time-newer s",
                                   "fresh.txt modified missing s", "gone deleted  s"}))
      << info;

  // Three kinds of change on the target side: a file to be replaced is edited, a missing one
  // appears, and an orphan folder gains a file.
  writeFile(target / "edited.txt", "edited by the user after the simulation");
  writeFile(target / "appears.txt", "created by the user after the simulation");
  writeFile(target / "gone/new.txt", "created inside the orphan after the simulation");
  // An origin file that changed is copied as it is now.
  writeFile(origin / "fresh.txt", "second");

  // Sends the selection made before the edits, as a user with an open result page would.
  auto results = synchronize(id, preselected(info));
  EXPECT_EQ(results["edited.txt"], "File copy failed: changed since the simulation");
  EXPECT_EQ(results["appears.txt"], "File copy failed: changed since the simulation");
  // The folder itself was in the simulation, but new.txt inside it was not; deleting the folder
  // would have taken that file along.
  EXPECT_EQ(results["gone"], "File delete failed: changed since the simulation");
  // A change in the origin does not block the copy; the refusals above protect data in the target.
  EXPECT_EQ(results["fresh.txt"], "File copied");
  EXPECT_EQ(readFile(target / "edited.txt"), "edited by the user after the simulation");
  EXPECT_EQ(readFile(target / "appears.txt"), "created by the user after the simulation");
  EXPECT_EQ(readFile(target / "gone/new.txt"), "created inside the orphan after the simulation");
  EXPECT_EQ(readFile(target / "fresh.txt"), "second");
}

TEST_F(SyncSafetyTest, CancelStopsALargeCopyWithinASecond) {
  {
    // A sparse file of 8 GiB: the copy takes long enough to be cancelled half-way.
    std::ofstream(origin / "big.bin");
    // Sets the length without writing data, so little disk space is needed. The cast makes the
    // shift 64 bits wide: 8 << 30 is 8,589,934,592, too large for a 32-bit int.
    ASSERT_EQ(::truncate((origin / "big.bin").c_str(), std::int64_t{8} << 30), 0);
  }
  writeFile(target / "big.bin", "old content");
  setMtime(target / "big.bin", 1'600'000'000);

  start();
  const std::string id = project();
  bj::value info = simulate(id);
  ASSERT_EQ(describe(info), (std::set<std::string>{"big.bin modified time-newer s"})) << info;
  // Sent directly, because synchronize() would wait for the run to end.
  bj::value started = program->PostJson(
      "/api/synchronize", R"({"id":)" + JsonString(id) + R"(,"items":[{"p":"big.bin","t":"modified"}]})");
  ASSERT_TRUE(started.at("ok").as_bool()) << started;

  // A copy in progress shows as a file with this prefix in the target folder, which tells the test
  // when copying starts and stops.
  auto tempFiles = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(target)) {
      if (e.path().filename().string().rfind(".quorvane-", 0) == 0) ++n;
    }
    return n;
  };
  // Cancel once the copy is under way.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       tempFiles() == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  // The loop also ends on timeout, so a copy in progress has to be confirmed before cancelling it.
  ASSERT_EQ(tempFiles(), 1) << "the copy never started";
  std::this_thread::sleep_for(100ms);
  // Taken before the request, so the measured time includes the cancel call itself.
  const auto cancelled = std::chrono::steady_clock::now();
  EXPECT_TRUE(program->PostJson("/api/sync-cancel", idBody(id)).at("ok").as_bool());
  // Waits up to five seconds although one is the limit, so that a failure can report how long the
  // copy really went on.
  while (tempFiles() != 0 && std::chrono::steady_clock::now() < cancelled + 5s) {
    std::this_thread::sleep_for(10ms);
  }
  const auto stopped = std::chrono::steady_clock::now() - cancelled;
  EXPECT_LT(stopped, 1s) << "the copy went on for "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count()
                         << " ms";
  EXPECT_EQ(tempFiles(), 0);
  // The old file stays, also later.
  EXPECT_EQ(readFile(target / "big.bin"), "old content");
  // Leaves time for a late replacement of the old file, which the check right after the cancel
  // could miss.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(readFile(target / "big.bin"), "old content");
  // The run is kept, stopped, with nothing carried out.
  bj::value state = program->PostJson("/api/sync-result", idBody(id));
  ASSERT_TRUE(state.at("ok").as_bool()) << state;
  EXPECT_EQ(state.at("info").at("stats").at("cancelled"), true) << state;
  EXPECT_EQ(state.at("info").at("stats").at("copied"), 0) << state;
}

TEST_F(SyncSafetyTest, UnreadableFoldersAndNonUtf8NamesAreListedAndLeftAlone) {
  writeFile(origin / "locked/inside.txt", "private");
  writeFile(origin / "ok.txt", "ok");
  // The byte 0xff cannot occur in UTF-8, and neither can the 0xfe used in the target below.
  writeFile(origin / "bad\xff.txt", "bad name");
  writeFile(target / "locked/inside.txt", "target copy");
  writeFile(target / "orphan\xfe.txt", "odd orphan");
  ::chmod((origin / "locked").c_str(), 0);
  // Root may read a folder whatever its mode, so "locked" would not be locked for a program
  // running as root.
  const bool root = ::geteuid() == 0;
  if (root) {
    // The program runs as "nobody", which may read and write the test folders but not "locked".
    for (const fs::path& p : {dir.path(), origin, target, target / "locked"}) {
      ::chmod(p.c_str(), 0777);
    }
    // Made here and opened to all before the start, because the unprivileged program must be able
    // to write its data in it.
    fs::create_directories(dir / "data");
    ::chmod((dir / "data").c_str(), 0777);
    ::chmod((target / "locked/inside.txt").c_str(), 0666);
    for (const fs::path& p : {origin / "ok.txt", origin / "bad\xff.txt"}) ::chmod(p.c_str(), 0644);
  }

  start(root);
  const std::string id = project();
  bj::value info = simulate(id);
  // The bytes EF BF BD are U+FFFD, the replacement character, standing in the listing for the byte
  // that is not valid. The skipped items have no " s" and carry their problem in brackets.
  EXPECT_EQ(describe(info),
            (std::set<std::string>{"bad\xEF\xBF\xBD.txt skipped  [name is not valid UTF-8]",
                                   "locked skipped  [cannot be read: Permission denied]",
                                   "ok.txt modified missing s",
                                   "orphan\xEF\xBF\xBD.txt skipped  [name is not valid UTF-8]"}))
      << info;

  // Sends the skipped items too, which preselected() would have left out, to see that asking for
  // them achieves nothing.
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& item : info.at("items").as_array()) {
    all.emplace_back(item.at("p").as_string(), item.at("t").as_string());
  }
  auto results = synchronize(id, all);
  EXPECT_EQ(results["ok.txt"], "File copied");
  EXPECT_EQ(results["locked"], "File copy failed: refused: cannot be read: Permission denied")
      << "a folder that cannot be read is never executed";
  // An origin folder that cannot be read must not pass for an empty one, or this copy would look
  // like an orphan.
  EXPECT_EQ(readFile(target / "locked/inside.txt"), "target copy");
  // Checked under the raw name, with the invalid byte, as it is on the disk.
  EXPECT_EQ(readFile(target / "orphan\xfe.txt"), "odd orphan");
  EXPECT_FALSE(fs::exists(target / "bad\xff.txt"));
  ::chmod((origin / "locked").c_str(), 0755);
}

TEST_F(SyncSafetyTest, StaleTemporaryFilesAreNotItemsAndGoWhenTheFolderIsWritten) {
  // Two leftovers at different depths: the run will write into the target folder itself but not
  // into "sub".
  writeFile(target / ".quorvane-0123456789abcdef.tmp", "left by a killed copy");
  writeFile(target / "sub/.quorvane-fedcba9876543210.tmp", "another");
  writeFile(origin / "new.txt", "new");
  writeFile(origin / "sub/same.txt", "same");
  writeFile(target / "sub/same.txt", "same");
  // Equal times leave same.txt unmodified, so that nothing is written in "sub".
  setMtime(origin / "sub/same.txt", 1'600'000'000);
  setMtime(target / "sub/same.txt", 1'600'000'000);
  start();
  const std::string id = project();
  bj::value info = simulate(id);
  // Deleting orphans is on and neither leftover has a counterpart in the origin, yet they must not
  // be offered as deletions.
  EXPECT_EQ(describe(info), (std::set<std::string>{"new.txt modified missing s",
                                                   "sub/same.txt unmodified time-equal"}))
      << info;
  auto results = synchronize(id, preselected(info));
  EXPECT_EQ(results["new.txt"], "File copied");
  // Copying new.txt wrote into this folder, and that is when its leftover is cleared.
  EXPECT_FALSE(fs::exists(target / ".quorvane-0123456789abcdef.tmp"));
  // Nothing was written in "sub": its stale file waits for a run that does.
  EXPECT_TRUE(fs::exists(target / "sub/.quorvane-fedcba9876543210.tmp"));
}

}  // namespace
}  // namespace quorvane
