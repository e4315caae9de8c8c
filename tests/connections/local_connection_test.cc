/*
 * Runs the local connection against real files in temporary folders and checks results, error
 * classes, log lines and what is left on disk. The base fixture obtains the connection through
 * SyncConnector, as a caller would, and closes it at the end. A second fixture derives from it and
 * confines the same connection to a project folder with SetRoot, to show that links and paths
 * leading outside are refused. Tests that need an immutable folder or a small mounted file system
 * skip themselves where the system does not allow it.
 */
#include "connections/local_connection.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "connections/errors.h"
#include "connections/sync_connector.h"
#include "log/manager.h"
#include "testing/temp_dir.h"

namespace quorvane::connections {
namespace {

namespace fs = std::filesystem;

// Gives `total` bytes of 'x', then fails.
class FailingStream : public ReadStream {
 public:
  FailingStream(std::size_t total, util::Error err) : left_(total), err_(std::move(err)) {}
  util::Result<std::size_t> Read(char* buf, std::size_t size) override {
    // The error comes on the read after the last byte, so the consumer has already taken all the
    // data when it learns of the failure. A total of 0 would fail on the first read.
    if (left_ == 0) return err_;
    const std::size_t n = std::min(size, left_);
    std::fill(buf, buf + n, 'x');
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
  util::Error err_;
};

// Returns -1 when the error carries no ConnectionError, which keeps "not classified at all" apart
// from cause 0, a ConnectionError without a more specific cause. The tests below expect 1 for a
// failed connection, 3 for not found, 4 for denied permission and 6 for a full disk.
int causeOf(const util::Error& err) {
  const ConnectionError* ce = err.As<ConnectionError>();
  return ce == nullptr ? -1 : ce->Cause.Number();
}

// Directory iteration has no fixed order, so the names are sorted before they are compared. Dot
// files are included, which lets a forgotten temporary file show up whatever its name.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Members are destroyed in reverse order of declaration: the connection and connector go before
// the log manager, and the two folders go last, after everything that may still use files in them.
// The destructor body closes the connection before any of that.
class LocalConnectionTest : public ::testing::Test {
 protected:
  LocalConnectionTest() {
    auto m = log::Manager::NewFile((logDir / "q.log").string(), {{"quorvane", "Quorvane"}});
    EXPECT_TRUE(m.ok());
    logs = std::move(*m);
    connector = std::make_unique<SyncConnector>(*logs->ForCategory("quorvane"), nullptr);
    model::SyncServer local;
    local.Protocol = model::Protocol::kLocal;
    auto c = connector->Connect(local);
    // ASSERT macros cannot be used in a constructor, because they return from the function, so the
    // setup checks use EXPECT.
    EXPECT_TRUE(c.ok());
    conn = *c;
  }
  ~LocalConnectionTest() override { conn->Close(); }

  std::string logText() { return logDir.ReadFile("q.log"); }
  std::string path(const std::string& rel) const { return (dir / rel).string(); }

  testing::TempDir dir;
  testing::TempDir logDir;
  std::unique_ptr<log::Manager> logs;
  std::unique_ptr<SyncConnector> connector;
  std::shared_ptr<SyncConnection> conn;
};

TEST_F(LocalConnectionTest, ReadDirSortsListsDotFilesAndSkipsSystemItems) {
  dir.WriteFile("b.txt", "bb");
  dir.WriteFile("a.txt", "a");
  dir.WriteFile(".env", "SECRET=1");
  dir.WriteFile("B.txt", "B");
  fs::create_directory(dir / "sub");
  fs::create_directory(dir / ".config");
  fs::create_symlink(dir / "a.txt", dir / "link");
  fs::create_directory_symlink(dir / "sub", dir / "dirlink");
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = path("sock");
  // strcpy does not check the size of sun_path, so the length must be checked first. The strict
  // comparison leaves one byte for the terminating zero.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto entries = conn->ReadDir(dir.str());
  close(sock);
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.Name());
  // The order is by byte value, not by alphabet: "." (46) comes before "B" (66), which comes
  // before "a" (97). Folders are sorted among the files, and the two links, the pipe and the
  // socket are absent.
  EXPECT_EQ(names, (std::vector<std::string>{".config", ".env", "B.txt", "a.txt", "b.txt", "sub"}));
  const auto& sub = entries->back();
  EXPECT_TRUE(sub.IsDir());
  EXPECT_TRUE(sub.Type().IsDir());
  auto info = (*entries)[4].Info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Size, 2);
  EXPECT_EQ(info->Name, "b.txt");
  EXPECT_FALSE(info->IsDir);

  const std::string log = logText();
  for (const char* skipped : {"link", "dirlink", "pipe", "sock"}) {
    // The newline in the searched text makes the path match up to the end of its log line, so a
    // longer path that merely starts the same way does not count.
    EXPECT_NE(log.find("Skip hidden file: " + path(skipped) + "\n"), std::string::npos) << skipped;
  }
  EXPECT_EQ(log.find("Skip hidden file: " + path(".env")), std::string::npos);
}

// A leading dot makes an item hidden, while a symbolic link is both hidden and a system item. A
// missing path is no error and answers false twice, and the final "." of a folder path does not
// count as a dot file.
TEST_F(LocalConnectionTest, IsHidden) {
  dir.WriteFile(".hidden", "");
  dir.WriteFile("plain", "");
  fs::create_symlink(dir / "plain", dir / "link");
  struct Case {
    std::string path;
    bool hidden, system;
  } cases[] = {
      {path(".hidden"), true, false},  {path("plain"), false, false},    {path("link"), true, true},
      {path("missing"), false, false}, {dir.str() + "/.", false, false},
  };
  for (const auto& c : cases) {
    auto h = conn->IsHidden(c.path);
    ASSERT_TRUE(h.ok()) << c.path;
    EXPECT_EQ(h->Hidden, c.hidden) << c.path;
    EXPECT_EQ(h->System, c.system) << c.path;
  }
  // The explicit length of 8 keeps the zero byte and the "b" behind it. Built from the literal
  // alone, the string would end at "/tmp/a" and the refusal would not be tested.
  EXPECT_FALSE(conn->IsHidden(std::string("/tmp/a\0b", 8)).ok());
}

// The operations run while the table is being built, in the order of its rows, and the loop
// afterwards looks only at the stored errors. A path that runs through a plain file gets the same
// cause 3 as a missing one, and so does listing a file as a folder.
TEST_F(LocalConnectionTest, BadInputIsClassified) {
  dir.WriteFile("file", "x");
  fs::create_directories(dir / "full" / "child");
  const std::string nul("/tmp/a\0b", 8);
  StringReadStream empty("");
  struct Case {
    const char* name;
    util::Error err;
    int cause;
    std::string message;  // the formatted message when reading
  } cases[] = {
      {"list missing folder", conn->ReadDir(path("missing")).error(), 3,
       "Unable to find folder " + path("missing")},
      {"list a file", conn->ReadDir(path("file")).error(), 3,
       "Unable to find folder " + path("file")},
      {"stat missing", conn->Stat(path("missing")).error(), 3,
       "Unable to find file " + path("missing")},
      {"store below a file", conn->Store(path("file/x"), empty), 3,
       "Unable to find file " + path("file/x")},
      {"mkdir below a file", conn->MkdirAll(path("file/x/y")), 3,
       "Unable to find folder " + path("file/x/y")},
      {"remove non-empty folder", conn->Remove(path("full")), 0,
       "Unexpected error accessing file " + path("full")},
      {"list NUL path", conn->ReadDir(nul).error(), 0, "Unexpected error accessing folder " + nul},
      {"store NUL path", conn->Store(nul, empty), 0, "Unexpected error accessing file " + nul},
      {"chtime missing", conn->Chtime(path("missing"), util::Time::Now()), 3,
       "Unable to find file " + path("missing")},
      {"open missing", conn->OpenRead(path("missing")).error(), 3,
       "Unable to find file " + path("missing")},
  };
  model::SyncServer server;
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_EQ(causeOf(c.err), c.cause) << c.name << ": " << c.err.Message();
    EXPECT_EQ(formatErrorMessageResult(c.err, true, server).Message, c.message) << c.name;
  }
  // The failed removal in the table left the folder in place, so a second attempt fails in the
  // same way. The stored message has the form operation, path, system text, unlike the formatted
  // message checked above.
  auto removeErr = conn->Remove(path("full"));
  EXPECT_EQ(removeErr.As<ConnectionError>()->Message,
            "remove " + path("full") + ": Directory not empty");
}

TEST_F(LocalConnectionTest, PermissionDeniedOnImmutableFolder) {
  fs::create_directory(dir / "locked");
  dir.WriteFile("locked/old", "old");
  const std::string cmd = "chattr +i '" + path("locked") + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    GTEST_SKIP() << "chattr +i does not work on this file system; root ignores mode bits, so "
                    "permission denial cannot be produced";
  }
  StringReadStream content("new");
  util::Error storeErr = conn->Store(path("locked/new"), content);
  util::Error mkdirErr = conn->MkdirAll(path("locked/sub"));
  util::Error removeErr = conn->Remove(path("locked/old"));
  // The flag is lifted before the first check, since a folder that stays immutable could not be
  // emptied when the temporary folder is deleted. That is why the three errors are collected first
  // and examined afterwards.
  std::system(("chattr -i '" + path("locked") + "'").c_str());
  EXPECT_EQ(causeOf(storeErr), 4) << storeErr.Message();
  EXPECT_EQ(causeOf(mkdirErr), 4) << mkdirErr.Message();
  EXPECT_EQ(causeOf(removeErr), 4) << removeErr.Message();
  model::SyncServer server;
  EXPECT_EQ(formatErrorMessageResult(storeErr, false, server).Message,
            "Not enough permissions to write file " + path("locked/new"));
  EXPECT_EQ(namesIn(dir / "locked"), (std::vector<std::string>{"old"}));
}

TEST_F(LocalConnectionTest, StoreReplacesContentAndKeepsPermissions) {
  dir.WriteFile("f.txt", "a much longer old content");
  // With the usual umask of 022 a newly created file would get 0644, so finding 0640 afterwards
  // shows that the mode was carried over from the old file.
  fs::permissions(path("f.txt"), fs::perms(0640));
  StringReadStream source("new");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on an operation means that
  // it succeeded. The new content has 3 bytes against 25 old ones, so a leftover tail of the old
  // text would be noticed.
  ASSERT_FALSE(conn->Store(path("f.txt"), source));
  EXPECT_EQ(dir.ReadFile("f.txt"), "new");
  EXPECT_EQ(static_cast<int>(fs::status(path("f.txt")).permissions()), 0640);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"f.txt"}));

  // A symbolic link in the way is replaced, never written through.
  dir.WriteFile("outside", "keep");
  fs::create_symlink(dir / "outside", dir / "l");
  StringReadStream again("via link");
  ASSERT_FALSE(conn->Store(path("l"), again));
  EXPECT_EQ(dir.ReadFile("outside"), "keep");
  EXPECT_EQ(dir.ReadFile("l"), "via link");
  EXPECT_FALSE(fs::is_symlink(dir / "l"));
}

TEST_F(LocalConnectionTest, FailedStoreLeavesOldFileAndNoTemporaryFile) {
  const std::string old(300000, 'o');
  dir.WriteFile("f.bin", old);
  const util::Error broken = util::Error::New("origin went away");
  // The source delivers 200000 bytes before it fails, so the transfer breaks off midway. Had they
  // been written straight into the target, the file would hold "x" where the 300000 bytes of "o"
  // are expected.
  FailingStream source(200000, broken);
  util::Error err = conn->Store(path("f.bin"), source);
  ASSERT_TRUE(err);
  // The stream's error has to stay recognizable inside the returned one, even though it now also
  // carries a ConnectionError with cause 0.
  EXPECT_TRUE(err.Is(broken));
  EXPECT_EQ(causeOf(err), 0);
  EXPECT_EQ(dir.ReadFile("f.bin"), old);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"f.bin"}));

  // The origin's own classification passes through unchanged.
  ConnectionError originErr;
  originErr.Cause = SyncErrorCause::CauseConnectionFailed;
  FailingStream remote(10, originErr.ToError());
  err = conn->Store(path("f.bin"), remote);
  EXPECT_EQ(causeOf(err), 1);
  EXPECT_EQ(dir.ReadFile("f.bin"), old);
}

TEST_F(LocalConnectionTest, StoreFromLocalFileAndRetrieve) {
  std::string content;
  // Since 7 and 26 share no factor, the text runs through all 26 letters before it repeats: a, h,
  // o, v, c and so on. Data that is lost or shifted by anything but a multiple of 26 changes the
  // letters, and the length check inside the comparison catches the rest.
  for (int i = 0; i < 3'000'000; ++i) content.push_back(static_cast<char>('a' + i * 7 % 26));
  dir.WriteFile("src.bin", content);
  auto in = conn->OpenRead(path("src.bin"));
  ASSERT_TRUE(in.ok());
  EXPECT_GE((*in)->Fd(), 0);
  ASSERT_FALSE(conn->Store(path("dst.bin"), **in));
  EXPECT_FALSE((*in)->Close());
  EXPECT_EQ(dir.ReadFile("dst.bin"), content);

  StringWriteStream sink;
  ASSERT_FALSE(conn->Retrieve(path("dst.bin"), sink));
  EXPECT_EQ(sink.Data(), content);
  // Retrieve passes the system's error on as it is.
  util::Error err = conn->Retrieve(path("missing"), sink);
  ASSERT_TRUE(err);
  // The cause helper would give -1 for this error, whereas OpenRead on a missing path yields a
  // ConnectionError with cause 3. Callers of Retrieve cannot rely on finding a cause for a local
  // failure.
  EXPECT_EQ(err.As<ConnectionError>(), nullptr);
  EXPECT_EQ(err.Message(), "open " + path("missing") + ": No such file or directory");
}

TEST_F(LocalConnectionTest, FullFileSystemIsNoSpace) {
  fs::create_directory(dir / "mnt");
  const std::string mnt = path("mnt");
  // Mounting needs privileges that a test run may lack, hence the skip. The size of 64k is 65536
  // bytes, and the 1048576 bytes stored below are 16 times that, so the write must run out of
  // space.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "); a full file system needs one";
  }
  const std::string target = mnt + "/big.bin";
  std::ofstream(target) << "old";
  StringReadStream big(std::string(1 << 20, 'x'));
  util::Error err = conn->Store(target, big);
  // The folder listing and the file content are read before the unmount, because both vanish with
  // the mounted file system. The checks wait until after it, so that a failing ASSERT cannot
  // return early and leave the mount behind.
  const std::vector<std::string> left = namesIn(mnt);
  std::string content;
  std::getline(std::ifstream(target), content);
  umount(mnt.c_str());

  ASSERT_TRUE(err);
  EXPECT_EQ(causeOf(err), 6) << err.Message();
  // The message names the target the caller asked for. The listing checked at the end shows that
  // nothing else remains beside the old file.
  EXPECT_EQ(err.As<ConnectionError>()->Message, "write " + target + ": No space left on device");
  model::SyncServer server;
  auto msg = formatErrorMessageResult(err, false, server);
  EXPECT_EQ(msg.Message, "Not enough space on the disk: " + target);
  EXPECT_EQ(msg.Details, "write " + target + ": No space left on device");
  EXPECT_EQ(content, "old");
  EXPECT_EQ(left, (std::vector<std::string>{"big.bin"}));
}

TEST_F(LocalConnectionTest, ChtimeKeepsNanosecondsAndChmodDoesNothing) {
  dir.WriteFile("f", "x");
  fs::permissions(path("f"), fs::perms(0600));
  const util::Time t = util::Time::FromUnix(1'600'000'000, 123'456'789, 0);
  ASSERT_FALSE(conn->Chtime(path("f"), t));
  auto mod = conn->ModTime(path("f"));
  ASSERT_TRUE(mod.ok());
  EXPECT_EQ(mod->UnixNanos(), t.UnixNanos());
  struct stat st {};
  ASSERT_EQ(stat(path("f").c_str(), &st), 0);
  // Chtime sets the access time along with the modification time, so the same nanoseconds are
  // expected in both.
  EXPECT_EQ(st.st_atim.tv_nsec, 123'456'789);

  // The call reports success yet leaves the mode at 0600, so a caller cannot take the missing
  // error as proof that permissions changed.
  EXPECT_FALSE(conn->Chmod(path("f"), FileMode(0777)));
  EXPECT_EQ(static_cast<int>(fs::status(path("f")).permissions()), 0600);
}

TEST_F(LocalConnectionTest, StatFollowsLinks) {
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  // The trailing slash is dropped before the name is taken, and the name comes from the path as
  // given: "alias", not the "real" that the link points to.
  auto info = conn->Stat(path("alias") + "/");
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->IsDir);
  EXPECT_TRUE(info->Mode.IsDir());
  EXPECT_EQ(info->Name, "alias");
}

TEST_F(LocalConnectionTest, MkdirAllAndRemove) {
  const std::string deep = path("a/b/c");
  ASSERT_FALSE(conn->MkdirAll(deep));
  // The mask ignores bits beyond 0755, so a umask that leaves group write on still passes: 0775 &
  // 0755 is 0755.
  EXPECT_EQ(static_cast<int>(fs::status(deep).permissions()) & 0755, 0755);
  EXPECT_FALSE(conn->MkdirAll(deep));  // existing folder
  dir.WriteFile("a/b/c/f", "x");
  EXPECT_FALSE(conn->Remove(path("a/b/c/f")));
  // A folder can be removed only once it is empty, so the file inside had to go first.
  EXPECT_FALSE(conn->Remove(deep));
  EXPECT_FALSE(fs::exists(deep));
  EXPECT_EQ(causeOf(conn->Remove(deep)), 3);
}

TEST_F(LocalConnectionTest, PathRules) {
  // Empty elements are skipped, and "." and ".." are resolved in the text alone, without these
  // paths existing: "/data/" and "../other/./x" give "/other/x". A backslash is an ordinary
  // character, not a separator.
  struct JoinCase {
    std::vector<std::string> elements;
    std::string joined;
  } joins[] = {
      {{"/data", "sub"}, "/data/sub"},
      {{"", "/data", "", "x"}, "/data/x"},
      {{"/data/", "../other/./x"}, "/other/x"},
      {{"/data", "a\\b"}, "/data/a\\b"},
  };
  for (const auto& c : joins) EXPECT_EQ(conn->PathJoin(c.elements), c.joined);
  // A trailing slash does not count as an empty last part, so "/a/b/" has the parent "/a" just as
  // "/a/b" does. The root is its own parent, and a bare name has the parent ".".
  struct DirCase {
    std::string path, parent;
  } dirs[] = {{"/a/b", "/a"}, {"/a", "/"}, {"/", "/"}, {"/a/b/", "/a"}, {"a", "."}, {"a//b", "a"}};
  for (const auto& c : dirs) EXPECT_EQ(conn->PathDir(c.path), c.parent) << c.path;
  EXPECT_TRUE(conn->EqualsPath("/Data/x", "/Data/x"));
  EXPECT_FALSE(conn->EqualsPath("/Data/x", "/data/x"));

  // Repeated slashes produce no empty parts and the root has none at all, while spaces around a
  // name belong to it and are kept.
  struct SplitCase {
    std::string path;
    std::vector<std::string> parts;
  } splits[] = {
      {"/home//bob/ docs ", {"home", "bob", " docs "}},
      {"/", {}},
      {"a\\b/c", {"a\\b", "c"}},
  };
  for (const auto& c : splits) EXPECT_EQ(SplitPathParts(c.path), c.parts) << c.path;
}

TEST_F(LocalConnectionTest, CopyFile) {
  dir.WriteFile("src", "content");
  // The copy is expected to take over this mode; the usual umask of 022 would give a newly created
  // file 0644.
  fs::permissions(path("src"), fs::perms(0600));
  ASSERT_FALSE(CopyFile(path("src"), path("dst")));
  EXPECT_EQ(dir.ReadFile("dst"), "content");
  EXPECT_EQ(static_cast<int>(fs::status(path("dst")).permissions()), 0600);
  fs::create_directory(dir / "folder");
  EXPECT_EQ(CopyFile(path("folder"), path("x")).Message(),
            path("folder") + " is not a regular file");
  EXPECT_TRUE(CopyFile(path("missing"), path("x")));
}

TEST_F(LocalConnectionTest, WorkingAndHomeFoldersAndDrives) {
  auto wd = conn->Getwd();
  ASSERT_TRUE(wd.ok());
  EXPECT_EQ(*wd, fs::current_path().string());
  EXPECT_TRUE(conn->GetHomeDir().ok());
  auto drives = GetDrives();
  ASSERT_TRUE(drives.ok());
  ASSERT_FALSE(drives->empty());
  EXPECT_EQ(drives->front(), "/");
  EXPECT_TRUE(conn->Diagnostics().empty());
}

}  // namespace
}  // namespace quorvane::connections

namespace quorvane::connections {
namespace {

// A project folder with links below it pointing outside, at depth 1 and 3, and one folder
// reached through a link itself.
class ConfinedLocalTest : public LocalConnectionTest {
 protected:
  // The root is set through "root-link", so a link in the root path itself is accepted, while
  // links below it are what the tests expect to be refused. "up" sits at depth 1 and "a/b/c" at
  // depth 3, which shows that more than the first or last part is examined.
  ConfinedLocalTest() {
    dir.WriteFile("outside/secret.txt", "secret");
    dir.WriteFile("root/a/b/plain.txt", "plain");
    dir.WriteFile("real/r.txt", "r");
    fs::create_directory_symlink(dir / "outside", dir / "root/up");
    fs::create_directory_symlink(dir / "outside", dir / "root/a/b/c");
    fs::create_symlink(dir / "outside/secret.txt", dir / "root/file-link.txt");
    // The project folder itself may be a link.
    fs::create_directory_symlink(dir / "root", dir / "root-link");
    EXPECT_FALSE(conn->SetRoot(path("root-link")));
  }

  bool isLinkError(const util::Error& err) const {
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test. Another failure, such as a missing file, does not pass for a link error.
    return err && err.Message().rfind("symbolic link in path: ", 0) == 0;
  }
  std::string root(const std::string& rel) const { return path("root-link/" + rel); }
};

TEST_F(ConfinedLocalTest, EveryOperationStopsAtALinkBelowTheRoot) {
  StringReadStream content("new");
  struct Case {
    std::string name;
    std::function<util::Error()> op;
  };
  // The operations are stored as functions and run in the loop, one after the other under their
  // own trace name. They cover a link as the last part of the path as well as one in the middle.
  const std::vector<Case> cases = {
      {"ReadDir depth 1", [&] { return conn->ReadDir(root("up")).error(); }},
      {"Stat through depth 3", [&] { return conn->Stat(root("a/b/c/secret.txt")).error(); }},
      {"OpenRead file link", [&] { return conn->OpenRead(root("file-link.txt")).error(); }},
      {"OpenRead through link", [&] { return conn->OpenRead(root("up/secret.txt")).error(); }},
      {"Store through depth 3", [&] { return conn->Store(root("a/b/c/secret.txt"), content); }},
      {"Store over a file link", [&] { return conn->Store(root("file-link.txt"), content); }},
      {"Remove through link", [&] { return conn->Remove(root("up/secret.txt")); }},
      {"MkdirAll through link", [&] { return conn->MkdirAll(root("up/new/deeper")); }},
      {"MkdirAll on a link", [&] { return conn->MkdirAll(root("a/b/c")); }},
      {"Chtime through link", [&] { return conn->Chtime(root("up/secret.txt"), util::Time()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The streamed part is evaluated only when the check fails, so a passing case runs its
    // operation once.
    EXPECT_TRUE(isLinkError(c.op())) << c.op().Message();
  }
  // A returned error alone would not prove that nothing happened, so the content and the listing
  // of the outside folder are checked too: no overwrite, no removal, no new folder.
  EXPECT_EQ(dir.ReadFile("outside/secret.txt"), "secret");
  EXPECT_EQ(namesIn(dir / "outside"), std::vector<std::string>{"secret.txt"});

  // Lstat reports a link as a link, never what it points at.
  auto info = conn->Lstat(root("up"));
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_FALSE(info->IsDir);
  EXPECT_NE(info->Mode.Bits() & FileMode::kSymlink, 0u);
}

TEST_F(ConfinedLocalTest, PathsOutsideTheRootAreRefusedAndItemsBelowItWork) {
  // The last path starts with the same text as the root, "root-link", but names a sibling. A plain
  // prefix comparison would accept it, so the root must be matched up to a separator. The second
  // path begins inside the root and leaves it through "..".
  for (const std::string& p : {path("outside/secret.txt"), root("../outside/secret.txt"),
                               path("root-link-other")}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(conn->OpenRead(p).error().Message(), "path outside the project folder: " + p);
  }
  EXPECT_TRUE(conn->Remove(root("")));  // the project folder itself stays

  StringReadStream content("stored");
  ASSERT_FALSE(conn->MkdirAll(root("new/deeper")));
  ASSERT_FALSE(conn->Store(root("new/deeper/f.txt"), content));
  // The file is read through the real folder "root", which shows that a path given through
  // "root-link" ends up in the folder behind the link.
  EXPECT_EQ(dir.ReadFile("root/new/deeper/f.txt"), "stored");
  auto listed = conn->ReadDir(root("a/b"));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);  // the link "c" is not listed
  EXPECT_EQ((*listed)[0].Name(), "plain.txt");
  ASSERT_FALSE(conn->Chtime(root("new/deeper/f.txt"), util::Time::FromUnix(1'500'000'000, 0, 0)));
  EXPECT_EQ(conn->ModTime(root("new/deeper/f.txt"))->Unix(), 1'500'000'000);
  ASSERT_FALSE(conn->Remove(root("new/deeper/f.txt")));
  EXPECT_FALSE(fs::exists(dir / "root/new/deeper/f.txt"));
  auto read = conn->OpenRead(root("a/b/plain.txt"));
  ASSERT_TRUE(read.ok());
  (void)(*read)->Close();
}

TEST_F(ConfinedLocalTest, ALinkSwappedInAfterwardsIsCaughtAndCloseLiftsTheRoot) {
  dir.WriteFile("root/later/x.txt", "x");
  // The first listing succeeds while "later" is a real folder, and then a link takes its place
  // under the same name. A result remembered from that earlier check would let the store through,
  // so the path has to be examined again on each operation.
  ASSERT_TRUE(conn->ReadDir(root("later")).ok());
  fs::remove_all(dir / "root/later");
  fs::create_directory_symlink(dir / "outside", dir / "root/later");
  StringReadStream content("overwrite");
  EXPECT_TRUE(isLinkError(conn->Store(root("later/secret.txt"), content)));
  EXPECT_EQ(dir.ReadFile("outside/secret.txt"), "secret");

  // Unconfined again (the folder browser): paths are used as given.
  conn->Close();
  // This same listing is refused while the root is set. The connection stays usable after Close,
  // and the fixture's destructor closes it a second time, so Close has to tolerate being repeated.
  EXPECT_TRUE(conn->ReadDir(root("up")).ok());
}

}  // namespace
}  // namespace quorvane::connections
