/*
 * Runs a whole Server, and the DataFile class on its own, against temporary folders and judges
 * them by their answers and by what ends up on disk: the data file, entries set aside next to it,
 * the debug marker and the logs. The fixture owns one folder and one log manager, which the
 * servers from newServer share; a second server on the same folder plays the part of a restart.
 * Tests place a data file first, then start or load a server, and decode the file again with
 * readDataFile. Since a save encrypts, finding plain JSON turned into an encrypted file is also
 * the sign that a save took place.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "app/crypto.h"
#include "app/server.h"
#include "config/object.h"
#include "log/boot_log.h"
#include "testing/temp_dir.h"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = log::Manager::NewFile((dir / "debug" / "quorvane.log").string(),
                                   {{"quorvane", "Quorvane", log::kDebug}});
    ASSERT_TRUE(m.ok());
    logs = std::move(*m);
  }

  // Leaves the server unstarted: some tests call Start, others need just loadConfig or a single
  // method. The options carry a plain pointer to the log manager, which stays owned by the
  // fixture.
  std::unique_ptr<Server> newServer() {
    ServerOptions o;
    o.logger = logs->ForCategory("quorvane");
    o.logManager = logs.get();
    o.dataPath = dir.str();
    o.buildVersion = "2.0.602";
    auto s = Server::NewServer(o);
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }

  std::string dataFile() const { return (dir / "quorvane.dat").string(); }

  // The data file decoded: decrypted when it is encrypted, else as it stands.
  config::Object readDataFile(bool* encrypted = nullptr) {
    std::string bytes = dir.ReadFile("quorvane.dat");
    // The cipher has no tag, so plain JSON of 16 bytes or more decrypts to noise instead of an
    // error. Only when the result also parses does the file count as encrypted; otherwise the raw
    // bytes are parsed.
    auto plain = Decrypt(bytes, BuildDataKey());
    if (plain.ok()) {
      auto doc = config::ParseBytes(*plain);
      if (doc.ok()) {
        if (encrypted) *encrypted = true;
        return *doc;
      }
    }
    if (encrypted) *encrypted = false;
    auto doc = config::ParseBytes(bytes);
    EXPECT_TRUE(doc.ok()) << "data file unreadable";
    return doc.ok() ? *doc : config::Object();
  }

  // Counts occurrences of the text in the whole log file, so two on one line count twice. The log
  // grows during a test, which is why some callers compare with an earlier count.
  int countLogLines(const std::string& text) {
    std::string log = dir.ReadFile("debug/quorvane.log");
    int n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }

  // Declared before the log manager and therefore destroyed after it, as the manager's log file
  // lies inside this folder.
  testing::TempDir dir;
  std::unique_ptr<log::Manager> logs;
};

TEST_F(ServerTest, FirstStartWritesVersionOneEncrypted) {
  // The boot log is opened apart from the server, before it exists, so that the first messages of
  // the start are caught. It is closed again before the test reads it.
  log::bootlog::Open(dir.str());
  auto s = newServer();
  s->Start();
  log::bootlog::Close();
  bool encrypted = false;
  config::Object doc = readDataFile(&encrypted);
  EXPECT_TRUE(encrypted);
  EXPECT_EQ(doc.Int("version"), 1);
  // Bool also answers false when the key holds another kind of value, so the type check is what
  // proves that a real false was stored.
  EXPECT_TRUE(doc.IsBool("quorvane.debug"));
  EXPECT_FALSE(doc.Bool("quorvane.debug"));
  // The mask leaves the nine permission bits; equality then means 0600, with nothing granted to
  // group or others.
  EXPECT_EQ(fs::status(dataFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string boot = dir.ReadFile("boot.log");
  // A missing first message would give npos, the largest position, and fail the comparison as
  // well.
  EXPECT_LT(boot.find("Data file not found"), boot.find("Data file initialized"));
  s->Stop();
}

TEST_F(ServerTest, PlainJsonIsReadAndWrittenBackEncryptedWithUnknownKeysKept) {
  dir.WriteFile("quorvane.dat", R"({"version": 1, "x.other": {"keep": [1, 2]}, "quorvane.debug": false})");
  auto s = newServer();
  s->Start();
  // Saving twice shows that the unknown key stays part of the state and is not lost after being
  // written once.
  s->saveConfig();
  s->saveConfig();
  bool encrypted = false;
  config::Object doc = readDataFile(&encrypted);
  EXPECT_TRUE(encrypted);
  // The blanks of the input are gone because the value was parsed and written anew, not carried
  // along as text.
  EXPECT_EQ(doc.GetObject("x.other").MarshalJSON(), R"({"keep":[1,2]})");
  s->Stop();
}

TEST_F(ServerTest, VersionHandling) {
  struct Case {
    const char* content;
    // Each case starts as plain JSON, so an encrypted file after Start means that it was
    // rewritten. Version 3 is rewritten as 1 after a backup named after the old number, version 0
    // is rewritten without one, and a missing version counts as 1 and leaves the file untouched.
    bool rewritten;
    bool backup3;
    const char* logLine;
  } cases[] = {
      {R"({"version": 3, "future": true})", true, true, "Config file is from a newer version: 3"},
      {R"({"version": 0})", true, false, "Config file is from an older version: 0"},
      {R"({"quorvane.debug": false})", false, false, "Config file read (version 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The cases share one folder; the backup made by the first would otherwise still be there and
    // fail the next two.
    fs::remove(dir / "quorvane.dat.3");
    dir.WriteFile("quorvane.dat", c.content);
    auto s = newServer();
    s->Start();
    bool encrypted = false;
    config::Object doc = readDataFile(&encrypted);
    EXPECT_EQ(encrypted, c.rewritten);
    if (c.rewritten) {
      EXPECT_EQ(doc.Int("version"), 1);
    }
    EXPECT_EQ(fs::exists(dir / "quorvane.dat.3"), c.backup3);
    if (c.backup3) {
      EXPECT_EQ(dir.ReadFile("quorvane.dat.3"), c.content);
      EXPECT_TRUE(doc.Bool("future"));  // used as far as it can be read
    }
    EXPECT_GE(countLogLines(c.logLine), 1);
  }
}

TEST_F(ServerTest, TenByteFileFallsBackToPlainParsing) {
  dir.WriteFile("quorvane.dat", R"({"a": 10})");  // 9 bytes + no newline: too short to decrypt
  auto s = newServer();
  s->loadConfig();
  EXPECT_EQ(s->getConfig().Int("a"), 10);
}

TEST_F(ServerTest, UnreadableFileIsSetAsideNeverOverwritten) {
  // 300 bytes are enough for Decrypt to work on, but neither its result nor the raw bytes are
  // JSON, so both ways of reading the file fail.
  std::string garbage(300, '\x01');
  dir.WriteFile("quorvane.dat", garbage);
  auto s = newServer();
  s->Start();
  s->Stop();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    // rfind starting at 0 can match only at the very beginning, which makes this a prefix test.
    // The rest of the name is left open.
    if (e.path().filename().string().rfind("quorvane.dat.unreadable-", 0) == 0) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(dir.ReadFile(aside[0].filename().string()), garbage);
  EXPECT_EQ(readDataFile().Int("version"), 1);  // the new, empty state
  EXPECT_EQ(countLogLines("Unreadable data file moved to " + aside[0].string()), 1);
}

// A data file that exists but cannot be used is moved aside, the fresh one is written at once,
// and nothing of the old one is lost.
TEST_F(ServerTest, UnusableDataFilesAreSetAsideNothingLost) {
  // Serves twice per case: to clear what the case before left, and to find the entry that the
  // start has set aside.
  auto asideFiles = [&] {
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().rfind("quorvane.dat.unreadable-", 0) == 0) {
        aside.push_back(e.path());
      }
    }
    return aside;
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void(const fs::path&)> check;
  } cases[] = {
      {"named pipe", [&] { ASSERT_EQ(mkfifo(dataFile().c_str(), 0600), 0); },
       [](const fs::path& p) { EXPECT_TRUE(fs::is_fifo(p)); }},
      {"folder",
       [&] {
         fs::create_directory(dataFile());
         dir.WriteFile("quorvane.dat/inside", "kept");
       },
       [](const fs::path& p) { EXPECT_TRUE(fs::exists(p / "inside")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves a set-aside entry and a fresh data file. Both must go, or the count
    // of one below would not speak for this case alone.
    for (const fs::path& p : asideFiles()) fs::remove_all(p);
    fs::remove_all(dataFile());
    c.make();
    log::bootlog::Open(dir.str());
    auto s = newServer();
    // A pipe must not hang the start: give it a writer only when the start is stuck, so a
    // regression fails here instead of blocking forever.
    auto started = std::async(std::launch::async, [&] { s->Start(); });
    if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "start-up blocked on the data file";
      // Opening the write end releases a reader that is stuck in its own open, and closing it
      // gives that reader end of file. With O_NONBLOCK this call fails at once when nobody has the
      // pipe open for reading, so the test itself cannot hang here.
      int fd = ::open(dataFile().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      // Start must have returned before Stop is called on the same server below.
      started.wait();
    }
    s->Stop();
    log::bootlog::Close();
    auto aside = asideFiles();
    ASSERT_EQ(aside.size(), 1u);
    c.check(aside[0]);
    EXPECT_TRUE(fs::is_regular_file(dataFile()));
    EXPECT_EQ(readDataFile().Int("version"), 1);
    std::string boot = dir.ReadFile("boot.log");
    EXPECT_NE(boot.find("Unreadable data file moved to"), std::string::npos);
    EXPECT_NE(boot.find("Data file initialized"), std::string::npos);
  }
}

TEST_F(ServerTest, FileWithoutReadPermissionIsSetAside) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  dir.WriteFile("quorvane.dat", R"({"version": 1, "quorvane.projects": {"projects": []}})");
  // Mode 0 forbids opening the file, but renaming it needs rights on the folder only, so it can
  // still be moved aside.
  ASSERT_EQ(::chmod(dataFile().c_str(), 0), 0);
  auto s = newServer();
  s->Start();
  s->Stop();
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("quorvane.dat.unreadable-", 0) == 0) ++aside;
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(ServerTest, StaleTemporaryFilesAreRemovedAtStart) {
  // The first two names have the form of a save's temporary file: the data file's name, ".tmp-"
  // and six letters or digits. The third has a longer tail with a dot and the fourth belongs to
  // another base name, so those two must survive.
  dir.WriteFile("quorvane.dat.tmp-Ab12Cd", "half a save");
  dir.WriteFile("quorvane.dat.tmp-zzzzzz", "another");
  dir.WriteFile("quorvane.dat.tmp-notmine.txt", "not a save's name");
  dir.WriteFile("other.tmp-Ab12Cd", "someone else's");
  auto s = newServer();
  s->Start();
  s->Stop();
  EXPECT_FALSE(fs::exists(dir / "quorvane.dat.tmp-Ab12Cd"));
  EXPECT_FALSE(fs::exists(dir / "quorvane.dat.tmp-zzzzzz"));
  EXPECT_TRUE(fs::exists(dir / "quorvane.dat.tmp-notmine.txt"));
  EXPECT_TRUE(fs::exists(dir / "other.tmp-Ab12Cd"));
}

// When the unusable file cannot be moved, it is never overwritten: every save is refused.
TEST(DataFile, UnmovableFileIsNeverOverwritten) {
  testing::TempDir dir;
  // A name so long that the set-aside name cannot exist.
  const std::string name(250, 'd');
  ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0);
  DataFile file((dir / name).string(), log::Logger::Discard());
  // The pipe has no writer, so Read has to notice that this is no regular file instead of waiting
  // for data.
  DataFile::ReadResult read = file.Read();
  EXPECT_EQ(read.status, DataFile::Status::kUnreadable);
  // The failed move is what protects the file: Writable turns false and Write returns an error
  // without touching the pipe.
  EXPECT_FALSE(file.SetAside().ok());
  EXPECT_FALSE(file.Writable());
  EXPECT_TRUE(file.Write("new state").Is(kErrDataFileProtected));
  EXPECT_TRUE(fs::is_fifo(dir / name));

  DataFile absent((dir / "none.dat").string(), log::Logger::Discard());
  EXPECT_EQ(absent.Read().status, DataFile::Status::kAbsent);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the write
  // worked. An absent file, unlike an unreadable one, may be created right away.
  EXPECT_FALSE(absent.Write("x"));
  EXPECT_EQ(dir.ReadFile("none.dat"), "x");
  EXPECT_EQ(fs::status(dir / "none.dat").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ServerTest, SaveRequestsWithinOnePeriodWriteOnce) {
  auto s = newServer();
  s->loadConfig();
  // Taken after loadConfig, so that a save made while loading is not counted.
  int before = countLogLines("Config file saved");
  s->saveConfigRequest();
  s->saveConfigRequest();
  // Two requests leave one pending save. The first of these calls writes it and the second finds
  // nothing to do.
  s->saveConfigIfUpdated();
  s->saveConfigIfUpdated();
  EXPECT_EQ(countLogLines("Config file saved") - before, 1);
}

TEST_F(ServerTest, DebugSwitchCreatesMarkerOnceAndLogsOnce) {
  // Starts from off, the level that must be back once the switch is turned off again.
  logs->SetLevel(log::kOff);
  auto s = newServer();
  s->setDebugLogEnabled(true);
  // This call may come before the background task of the first has run, and still must not lead to
  // a second toggle.
  s->setDebugLogEnabled(true);
  // The switch flips on a background task: level, then marker, then the log line.
  for (int i = 0; i < 400 && countLogLines("Debug log enabled") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second toggle would show now
  EXPECT_TRUE(fs::exists(dir / "debug.log"));
  EXPECT_EQ(countLogLines("Debug log enabled"), 1);
  s->setDebugLogEnabled(false);
  for (int i = 0; i < 400 && fs::exists(dir / "debug.log"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(fs::exists(dir / "debug.log"));
  EXPECT_EQ(logs->GetLevel(), log::kOff);
  EXPECT_EQ(countLogLines("Debug log disabled"), 1);
}

// A child saves in a loop while the parent kills it at random moments: after every kill the
// data file must decode to one of the states the child saved.
TEST_F(ServerTest, KillDuringSaveLeavesOldOrNewFile) {
  // The fixed seed repeats the same delays in each run, though not the exact point of a save at
  // which the kill lands.
  std::mt19937 rng(42);
  for (int round = 0; round < 30; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child never leaves this block: its loop has no end, so it cannot run on into the
    // parent's checks. It builds its own options and leaves the parent's log manager alone.
    if (pid == 0) {
      ServerOptions o;
      o.dataPath = dir.str();
      auto s = Server::NewServer(o);
      for (int i = 0;; ++i) {
        config::MutableObject doc = config::NewObject();
        doc.SetInt("counter", i);
        // The length depends on the counter, so a file mixing two states or cut short gives itself
        // away. Counter 9, for example, gives 9 % 7 = 2 and 22000 characters.
        doc.SetStr("padding", std::string(20000 + i % 7 * 1000, 'p'));
        (*s)->setConfig(doc);
        (*s)->saveConfig();
      }
    }
    // From 2 ms to just under 22 ms, to hit the child at different stages of start and save.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so nothing can change the file while it is being read.
    waitpid(pid, &status, 0);
    if (!fs::exists(dataFile())) continue;  // killed before the first rename
    config::Object doc = readDataFile();
    // The child sets no version itself; the save adds it.
    EXPECT_EQ(doc.Int("version"), 1) << "round " << round;
    EXPECT_EQ(doc.Str("padding").size(), 20000u + doc.Int("counter") % 7 * 1000) << "round " << round;
  }
  for (const auto& e : fs::directory_iterator(dir.path())) {
    // Temporary files of killed saves may stay behind; the data file itself is always whole.
    EXPECT_TRUE(e.path().filename().string().rfind("quorvane.dat", 0) == 0 ||
                e.path().filename() == "debug");
  }
}

// One condition: the name ends with the suffix. The id is left unset; SetRule returns the stored
// rule with the id that projects refer to.
rules::Rule sampleRule(const std::string& name, const std::string& suffix) {
  rules::Rule r;
  r.Name = name;
  r.Type = std::string(rules::kTypeAll);
  rules::Condition c;
  c.Field = std::string(rules::kFieldName);
  c.Operator = std::string(rules::kOpEndsWith);
  c.ValueString = suffix;
  r.Conditions.push_back(c);
  return r;
}

TEST_F(ServerTest, RulesAndPermissionsSurviveARestart) {
  {
    // The block destroys the first server before the second one opens the same folder.
    auto s = newServer();
    s->Start();
    ASSERT_TRUE(s->RulesEngine().SetRule(sampleRule("Logs", ".log")).ok());
    rules::Permission p;
    p.Extension = "sh";
    p.SetOctal("rwxr-x---");
    ASSERT_TRUE(s->RulesEngine().SetPermission(p).ok());
    // No save is called here, so the rule and the permission must be on disk by the time Stop
    // returns.
    s->Stop();
  }
  auto s = newServer();
  s->Start();
  auto rulesNow = s->RulesEngine().GetRules();
  ASSERT_EQ(rulesNow.size(), 1u);
  EXPECT_TRUE(rulesNow[0].SameAs(sampleRule("Logs", ".log")));
  auto perms = s->RulesEngine().GetPermissions();
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(perms[0].Octal(), "rwxr-x---");
  s->Stop();
}

// A local origin and an SFTP target with a password. Callers take the id from the project that
// SaveProject returns.
model::Project sampleProject(const std::string& name) {
  model::Project p;
  p.Name = name;
  p.Origin.Protocol = model::Protocol::kLocal;
  p.Origin.Directory = "/srv/a";
  p.Target.Protocol = model::Protocol::kSftp;
  p.Target.Hostname = "example.org";
  p.Target.Password = "secret";
  p.Target.Directory = "/b";
  return p;
}

TEST_F(ServerTest, ProjectsAndSelectionSurviveARestart) {
  model::ProjectId id;
  {
    auto s = newServer();
    s->Start();
    auto p = s->ProjectManager().SaveProject(sampleProject("Site"));
    ASSERT_TRUE(p.ok());
    id = p->Id;
    s->setLastSelectedProject(id);
    // Only asks for a save; Stop follows at once and must not lose it.
    s->saveConfigRequest();
    s->Stop();
  }
  // The selection is stored as the text form of the id, not as a number.
  EXPECT_EQ(readDataFile().Str("quorvane.project.sel"), id.HashId());
  auto s = newServer();
  s->Start();
  auto p = s->ProjectManager().GetProject(id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Target.Password, "secret");
  EXPECT_EQ(s->getLastSelectedProject(), id);
  s->Stop();
}

TEST_F(ServerTest, ImportMergesRulesAndSaves) {
  auto s = newServer();
  s->Start();
  auto rule = s->RulesEngine().SetRule(sampleRule("Logs", ".log"));
  ASSERT_TRUE(rule.ok());
  model::Project project = sampleProject("Site");
  // The project refers to the rule by its id on this server. The import has to keep that link even
  // if the receiving server numbers the rule differently.
  project.Rules = {rule->Id};
  ASSERT_TRUE(s->ProjectManager().SaveProject(project).ok());
  std::ostringstream out;
  ASSERT_FALSE(s->exportConfig(out));
  // Added after the export was written, so it must not turn up in the other server: one rule is
  // expected there, not two.
  ASSERT_TRUE(s->RulesEngine().SetRule(sampleRule("Temp", ".tmp")).ok());

  testing::TempDir other;
  ServerOptions o;
  o.dataPath = other.str();
  auto fresh = Server::NewServer(o);
  (*fresh)->Start();
  ASSERT_FALSE((*fresh)->importConfig(out.str()));
  ASSERT_FALSE((*fresh)->importConfig(out.str()));  // the same file twice adds nothing
  EXPECT_EQ((*fresh)->RulesEngine().GetRulesCount(), 1u);
  auto imported = (*fresh)->ProjectManager().GetProjects();
  ASSERT_EQ(imported.size(), 1u);
  // Compares with the id the receiving server itself uses, not with the one from the export.
  EXPECT_EQ(imported[0].Rules, std::vector<model::RuleId>{(*fresh)->RulesEngine().GetRules()[0].Id});
  // Saved at once: a restart sees the imported rule.
  auto again = Server::NewServer(o);
  (*fresh)->Stop();
  (*again)->Start();
  EXPECT_EQ((*again)->RulesEngine().GetRulesCount(), 1u);
  EXPECT_EQ((*again)->ProjectManager().GetProjectsCount(), 1u);
  (*again)->Stop();
  s->Stop();
}

// An import that breaks any check or limit is refused whole; nothing changes.
TEST_F(ServerTest, InvalidImportIsRefusedWholeAndChangesNothing) {
  auto s = newServer();
  s->Start();
  ASSERT_TRUE(s->ProjectManager().SaveProject(sampleProject("Docs")).ok());
  ASSERT_TRUE(s->RulesEngine().SetRule(sampleRule("Logs", ".log")).ok());
  // Encryption draws a new vector each time, so even saving an unchanged state would alter these
  // bytes. Finding them equal after a refused import shows that nothing was saved at all.
  const std::string before = dir.ReadFile("quorvane.dat");

  // The format takes the protocol before the port, the reverse of the parameters. All projects
  // built here carry the same id.
  auto projectJson = [](const std::string& name, int port, int proto) {
    return util::Sprintf(
        R"({"id": "%s", "name": "%s", "origin": {"proto": 1, "dir": "/a"},)"
        R"( "target": {"proto": %d, "port": %d, "dir": "/b"}})",
        model::ProjectId(7).HashId(), name, proto, port);
  };
  // Both arguments are list items joined by commas, without the brackets, which are added here.
  auto file = [](const std::string& projects, const std::string& rules) {
    return R"({"quorvane.projects": {"projects": [)" + projects +
           R"(]}, "quorvane.rules": {"rules": [)" + rules + "]}}";
  };
  std::string hundred;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) hundred += ",";
    hundred += projectJson("P" + std::to_string(i), 22, 3);
  }
  std::string manyConditions;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) manyConditions += ",";
    manyConditions += R"({"f": "name", "op": "is", "vs": "x"})";
  }
  // Goes along with the faulty projects: if an import were applied in part, this rule would raise
  // the rule count to two.
  const std::string goodRule =
      util::Sprintf(R"({"id": "%s", "n": "New", "t": "all", "c": []})", model::RuleId(3).HashId());
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"100 projects", file(hundred, goodRule), "Maximum project count reached"},
      {"port 999999", file(projectJson("Web", 999999, 3), goodRule), "invalid destination port"},
      {"protocol 0", file(projectJson("Web", 22, 0), goodRule), "missing required destination protocol"},
      {"5 MB name", file(projectJson(std::string(5 << 20, 'n'), 22, 3), goodRule), "project name is too long"},
      {"100 conditions",
       file(projectJson("Web", 22, 3),
            util::Sprintf(R"({"id": "%s", "n": "Big", "t": "all", "c": [%s]})",
                          model::RuleId(4).HashId(), manyConditions)),
       "Maximum rule conditions count reached"},
      {"permission without owner write",
       R"({"quorvane.projects": {"projects": []}, "quorvane.rules": {"rules": [],)"
       R"( "permissions": [{"id": ")" + model::PermissionId(2).HashId() +
           R"(", "ext": "sh", "perm": "r--r--r--"}]}})",
       "Write permission for user required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Error err = s->importConfig(c.data);
    ASSERT_TRUE(err);
    // The message is cut to 300 characters in the output because it might quote the name of five
    // megabytes.
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message().substr(0, 300);
    EXPECT_EQ(s->ProjectManager().GetProjectsCount(), 1u);
    EXPECT_EQ(s->RulesEngine().GetRulesCount(), 1u);
    EXPECT_EQ(s->RulesEngine().GetPermissionsCount(), 0u);
    EXPECT_EQ(dir.ReadFile("quorvane.dat"), before);
  }
  // A name that differs from a stored one only in case is renamed, never stored twice.
  ASSERT_FALSE(s->importConfig(file(projectJson("DOCS", 22, 3), goodRule)));
  std::vector<std::string> names;
  for (const auto& p : s->ProjectManager().GetProjects()) names.push_back(p.Name);
  // Sorted so that the storage order does not matter. "DOCS (2)" comes first, as capital O sorts
  // before small o.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"DOCS (2)", "Docs"}));
  s->Stop();
}

TEST_F(ServerTest, ExportImportEnvelope) {
  auto s = newServer();
  s->loadConfig();
  std::ostringstream out;
  ASSERT_FALSE(s->exportConfig(out));
  // An export is encrypted with the same key as the data file.
  auto plain = Decrypt(out.str(), BuildDataKey());
  ASSERT_TRUE(plain.ok());
  auto doc = config::ParseBytes(*plain);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Int("export.version"), 1);
  EXPECT_TRUE(doc->IsTime("export.time"));
  EXPECT_TRUE(doc->IsObject("quorvane.projects"));
  EXPECT_TRUE(doc->IsObject("quorvane.rules"));
  // Settings of this installation stay out of an export, which carries projects and rules.
  EXPECT_FALSE(doc->Contains("quorvane.debug"));
  EXPECT_FALSE(s->importConfig(out.str()));

  // In turn: an unknown version, a missing section, a section of the wrong kind, empty data, and
  // text that parses neither after decryption nor as it stands.
  struct Case {
    std::string data;
    std::string error;
  } cases[] = {
      {R"({"export.version": 2, "quorvane.rules": {}, "quorvane.projects": {}})",
       "unsupported import file version: 2 (≠1)"},
      {R"({"export.version": 1, "quorvane.projects": {}})", "invalid import file"},
      {R"({"quorvane.rules": [], "quorvane.projects": {}})", "invalid import file"},
      {"", "error reading import file: "},
      {"not json at all, and long enough to be decrypted", "error reading import file: "},
  };
  for (const auto& c : cases) {
    util::Error err = s->importConfig(c.data);
    ASSERT_TRUE(err) << c.data;
    // Compares the beginning only, since a read error goes on with details after the colon.
    EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << c.data;
  }
  // A plain file without "export.version" (the data file itself) is accepted.
  EXPECT_FALSE(s->importConfig(R"({"version": 1, "quorvane.rules": {}, "quorvane.projects": {}})"));
}

}  // namespace
}  // namespace quorvane::app
