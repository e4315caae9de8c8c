// The FTP connection against real servers on loopback: pure-ftpd with a virtual user, and
// pyftpdlib servers with the habits of awkward ones (ftp_servers.py).
#include "connections/ftp/ftp_connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "connections/errors.h"
#include "connections/ftp/ftp_listing.h"
#include "testing/ftp_server.h"
#include "util/text_forms.h"

namespace quorvane::connections {
namespace {

namespace fs = std::filesystem;
using testing::FtpServer;
using Listing = FTPSyncConnection::ListingFormat;

// Builds a connection without opening it, so a test can still enable diagnostics and have the
// login in the transcript. An empty password means the server's own, so this helper cannot be used
// to try an empty one.
std::shared_ptr<FTPSyncConnection> newConnection(const FtpServer& server,
                                                 const std::string& password = "") {
  ConnectionContext ctx;
  ctx.logger = &log::Logger::Discard();
  ctx.server.Protocol = model::Protocol::kFtp;
  ctx.server.Hostname = "127.0.0.1";
  ctx.server.Port = static_cast<std::uint32_t>(server.port());
  ctx.server.User = server.user();
  ctx.server.Password = password.empty() ? server.password() : password;
  // Comes last because the key is taken from the server description, which has to be complete by
  // then.
  ctx.key = ctx.server.Key();
  auto made = NewFtpConnection(ctx);
  EXPECT_TRUE(made.ok());
  // The tests need methods of the concrete class, such as Diagnostics and dirListing. The cast is
  // not checked at run time and relies on NewFtpConnection having made an FTPSyncConnection.
  return std::static_pointer_cast<FTPSyncConnection>(*made);
}

// Gives null after recording a test failure with the reason, so each caller has to check the
// pointer and return. Apart from "pure-ftpd", the flavour is handed on as the name of a Python
// server.
std::unique_ptr<FtpServer> startOrSkip(const std::string& flavour) {
  std::string why;
  auto s = flavour == "pure-ftpd" ? FtpServer::PureFtpd(&why) : FtpServer::Python(flavour, &why);
  if (!s) ADD_FAILURE() << "cannot start the " << flavour << " FTP server: " << why;
  return s;
}

// A read error ends the loop just like the end of the data, so a caller notices it only by
// comparing the content. The test of dropped transfers therefore has its own loop that keeps the
// error.
std::string readAll(ReadStream& in) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The result is dereferenced unchecked, so the arguments must form a real date and time.
util::Time utc(int y, int mo, int d, int h, int mi, int s) {
  return *util::Time::FromCivil({y, mo, d, h, mi, s}, 0, 0);
}

// Whole seconds, read directly from the disk and not through the connection under test. A file
// that cannot be examined gives -1, which matches none of the times used here.
std::int64_t mtimeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

// Names starting with a dot are included, which is how a temporary upload left behind would be
// noticed. Sorting is needed because the iterator has no fixed order.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The pointer leads into the caller's vector, so it is valid only as long as that listing lives
// and is not changed.
const DirEntry* findEntry(const std::vector<DirEntry>& entries, const std::string& name) {
  for (const auto& e : entries) {
    if (e.Name() == name) return &e;
  }
  return nullptr;
}

// Everything a synchronisation does, on a full-featured server.
TEST(FtpConnectionPureFtpd, FilesFoldersTimesAndPermissions) {
  auto server = startOrSkip("pure-ftpd");
  if (!server) return;
  server->MakeDir("a");
  auto c = newConnection(*server);
  // Must precede Connect, since the transcript is later searched for the masked PASS line of the
  // login.
  c->EnableDiagnostics();
  // A util::Error is true when something went wrong, so ASSERT_FALSE around a call means that it
  // must succeed.
  ASSERT_FALSE(c->Connect());
  EXPECT_EQ(*c->Getwd(), "/");

  // Only /a exists so far; b and c are both created by this one call.
  ASSERT_FALSE(c->MkdirAll("/a/b/c"));
  EXPECT_TRUE(fs::is_directory(server->root() / "a/b/c"));
  ASSERT_FALSE(c->MkdirAll("/a/b/c"));  // existing: nothing to do

  StringReadStream content("hello over ftp");
  ASSERT_FALSE(c->Store("/a/b/c/f.txt", content));
  EXPECT_EQ(server->ReadFile("a/b/c/f.txt"), "hello over ftp");
  EXPECT_EQ(namesIn(server->root() / "a/b/c"), std::vector<std::string>{"f.txt"});

  // Replacing goes through a temporary name; nothing else is left behind.
  StringReadStream second("second version");
  ASSERT_FALSE(c->Store("/a/b/c/f.txt", second));
  EXPECT_EQ(server->ReadFile("a/b/c/f.txt"), "second version");
  EXPECT_EQ(namesIn(server->root() / "a/b/c"), std::vector<std::string>{"f.txt"});

  // The same moment is searched for in the transcript below, as 20210102030405 in the SITE UTIME
  // command.
  const util::Time when = utc(2021, 1, 2, 3, 4, 5);
  ASSERT_FALSE(c->Chtime("/a/b/c/f.txt", when));
  EXPECT_EQ(mtimeOf(server->root() / "a/b/c/f.txt"), when.Unix());
  auto mod = c->ModTime("/a/b/c/f.txt");
  ASSERT_TRUE(mod.ok());
  EXPECT_TRUE(mod->Equal(when));

  ASSERT_FALSE(c->Chmod("/a/b/c/f.txt", FileMode(0640)));
  EXPECT_EQ(fs::status(server->root() / "a/b/c/f.txt").permissions() & fs::perms::mask,
            fs::perms(0640));
  // Known to be supported because the Chmod just before was accepted.
  EXPECT_TRUE(c->supportsSiteChmod());

  // The listing has to show what the steps above left behind: the 14 bytes of "second version",
  // mode 0640 and the time that was set.
  auto listed = c->ReadDir("/a/b/c");
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name(), "f.txt");
  auto info = (*listed)[0].Info();
  EXPECT_EQ(info->Size, 14);
  EXPECT_EQ(info->Mode.Perm(), 0640u);
  EXPECT_TRUE(info->ModTime.Equal(when));

  auto st = c->Stat("/a/b");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->IsDir);
  EXPECT_EQ(st->Name, "b");

  StringWriteStream sink;
  ASSERT_FALSE(c->Retrieve("/a/b/c/f.txt", sink));
  EXPECT_EQ(sink.Data(), "second version");
  auto opened = c->OpenRead("/a/b/c/f.txt");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(readAll(**opened), "second version");
  // Close reports an error as well, so a transfer that ended badly would show up here.
  EXPECT_FALSE((*opened)->Close());

  // A folder that is not empty cannot go; the refusal is a connection failure with the path.
  util::Error notEmpty = c->Remove("/a/b/c");
  ASSERT_TRUE(notEmpty);
  ASSERT_NE(notEmpty.As<ConnectionError>(), nullptr);
  EXPECT_EQ(notEmpty.As<ConnectionError>()->Cause, SyncErrorCause::CauseConnectionFailed);
  EXPECT_EQ(notEmpty.As<ConnectionError>()->Path, "/a/b/c");
  // The order matters: the folder can go only after its last file, as the refusal above has shown.
  ASSERT_FALSE(c->Remove("/a/b/c/f.txt"));
  ASSERT_FALSE(c->Remove("/a/b/c"));
  EXPECT_FALSE(fs::exists(server->root() / "a/b/c"));

  auto missing = c->Stat("/a/nothing");
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().As<ConnectionError>(), nullptr);

  const std::string transcript = c->Diagnostics();
  EXPECT_NE(transcript.find("> PASS ******"), std::string::npos) << transcript;
  // The password must not occur anywhere in the transcript, not just in the PASS line.
  EXPECT_EQ(transcript.find(server->password()), std::string::npos);
  EXPECT_NE(transcript.find("> SITE UTIME 20210102030405 /a/b/c/f.txt"), std::string::npos);
  EXPECT_NE(transcript.find("> RNTO /a/b/c/f.txt"), std::string::npos);
  // The log prefix is cut from the lines before they are kept.
  EXPECT_EQ(transcript.find(std::string(FTPSyncConnection::kLogPrefix)), std::string::npos);
  c->Disconnect();
  // Once disconnected, the object answers with an error and does not quietly connect again.
  EXPECT_TRUE(c->ReadDir("/a").error());
}

fs::perms permsOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// Uploads with their mode and time: the data goes without waiting for the server's go-ahead,
// and mode, time and rename go together, followed by the next upload's data port when the
// store may finish later.
TEST(FtpConnectionPureFtpd, UploadsSendTheirFinishingCommandsTogether) {
  auto server = startOrSkip("pure-ftpd");
  if (!server) return;
  server->MakeDir("a");
  server->WriteFile("a/old.txt", "old");
  auto c = newConnection(*server);
  c->EnableDiagnostics();
  ASSERT_FALSE(c->Connect());
  const util::Time when = utc(2022, 3, 4, 5, 6, 7);
  // Both uploads get the same mode and time, so one loop can check the two files afterwards.
  const StoreAttrs attrs{FileMode(0640), when};

  // Grows by one entry for each call of `done`, so its size shows when a store was answered: 0
  // after the first upload, 1 after the second, 2 after FinishStores.
  std::vector<util::Error> ended;
  const StoreDone done = [&](const util::Error& err) { ended.push_back(err); };
  StringReadStream first("first");
  StoreOutcome out = c->StoreWith("/a/old.txt", first, attrs, done);
  ASSERT_FALSE(out.Error) << out.Error.Message();
  // Pending means that the data is sent but the outcome is still open. It arrives later through
  // `done`, which has not been called yet.
  EXPECT_TRUE(out.Pending);
  EXPECT_TRUE(ended.empty());
  StringReadStream second("second");
  out = c->StoreWith("/a/new.txt", second, attrs, done);
  ASSERT_FALSE(out.Error) << out.Error.Message();
  ASSERT_EQ(ended.size(), 1u);  // the first one, answered before the second began
  EXPECT_FALSE(ended[0]);
  // Nothing follows the second upload that would collect its replies, so they have to be asked
  // for. Without this call its result would still be open.
  c->FinishStores();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_FALSE(ended[1]);
  for (const char* name : {"a/old.txt", "a/new.txt"}) {
    EXPECT_EQ(mtimeOf(server->root() / name), when.Unix()) << name;
    EXPECT_EQ(permsOf(server->root() / name), fs::perms(0640)) << name;
  }
  EXPECT_EQ(server->ReadFile("a/old.txt"), "first");
  EXPECT_EQ(server->ReadFile("a/new.txt"), "second");

  // Without `done` the store is answered before it returns.
  StringReadStream third("third");
  // The mode differs from the 0640 set before, so the check below proves that this call changed
  // it.
  out = c->StoreWith("/a/new.txt", third, {FileMode(0600), when});
  ASSERT_FALSE(out.Error) << out.Error.Message();
  EXPECT_FALSE(out.Pending);
  EXPECT_EQ(server->ReadFile("a/new.txt"), "third");
  EXPECT_EQ(permsOf(server->root() / "a/new.txt"), fs::perms(0600));

  // A refused upload fails alone and leaves nothing behind.
  StringReadStream refused("refused");
  // The failure comes back directly in the outcome and `done` is not called for it, so `ended`
  // stays at 2. A caller therefore hears of each failure once.
  out = c->StoreWith("/nowhere/x.txt", refused, attrs, done);
  ASSERT_TRUE(out.Error);
  ASSERT_NE(out.Error.As<ConnectionError>(), nullptr);
  EXPECT_EQ(ended.size(), 2u);
  // The same connection goes on working after the refusal, with no new Connect.
  StringReadStream after("after");
  out = c->StoreWith("/a/old.txt", after, attrs, done);
  ASSERT_FALSE(out.Error) << out.Error.Message();
  c->FinishStores();
  EXPECT_EQ(server->ReadFile("a/old.txt"), "after");
  // Exactly the two real files: neither the finished uploads nor the refused one left a temporary
  // name.
  EXPECT_EQ(namesIn(server->root() / "a"), (std::vector<std::string>{"new.txt", "old.txt"}));
  EXPECT_FALSE(fs::exists(server->root() / "nowhere"));
  // A listing refused is the server's answer, not a lost link, and the replies stay in step.
  for (int i = 0; i < 2; ++i) {
    auto gone = c->ReadDir("/nowhere");
    ASSERT_FALSE(gone.ok());
    EXPECT_FALSE(LinkLost(gone.error())) << gone.error().Message();
    auto listed = c->ReadDir("/a");
    ASSERT_TRUE(listed.ok()) << listed.error().Message();
    EXPECT_EQ(listed->size(), 2u);
  }

  const std::string transcript = c->Diagnostics();
  EXPECT_EQ(transcript.find(server->password()), std::string::npos);
  // Mode and time are set on the temporary name, before the rename, so the file appears under its
  // real name with both already in place.
  EXPECT_NE(transcript.find("> SITE CHMOD 640 /a/.quorvane-"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("> SITE UTIME 20220304050607 /a/.quorvane-"), std::string::npos);
  // Two sent lines in a row, with no "<" line between them, prove that the next data port was
  // asked for before the rename was answered.
  EXPECT_NE(transcript.find("> RNTO /a/old.txt\n> EPSV\n"), std::string::npos) << transcript;
  // Here the answer follows the rename at once, as in the store without a callback.
  EXPECT_NE(transcript.find("> RNTO /a/new.txt\n< "), std::string::npos) << transcript;
}

TEST(FtpConnectionPureFtpd, LinksAreReportedNotFollowedAndPathsStayInTheRoot) {
  auto server = startOrSkip("pure-ftpd");
  if (!server) return;
  server->WriteFile("proj/file.txt", "x");
  server->MakeDir("proj/sub");
  server->WriteFile("other/secret.txt", "s");
  // Relative targets, so the links resolve inside proj wherever the server's root lies on the
  // disk.
  fs::create_symlink("file.txt", server->root() / "proj/filelink");
  fs::create_symlink("sub", server->root() / "proj/dirlink");
  server->Own();
  auto c = newConnection(*server);
  ASSERT_FALSE(c->Connect());

  auto listed = c->ReadDir("/proj");
  ASSERT_TRUE(listed.ok());
  // Both the listing and Lstat must describe the link itself, so even the link to a folder is not
  // a folder.
  for (const char* link : {"filelink", "dirlink"}) {
    const DirEntry* e = findEntry(*listed, link);
    ASSERT_NE(e, nullptr) << link;
    EXPECT_NE(e->Type().Bits() & FileMode::kSymlink, 0u) << link;
    EXPECT_FALSE(e->IsDir()) << link;
    auto l = c->Lstat(std::string("/proj/") + link);
    ASSERT_TRUE(l.ok());
    EXPECT_NE(l->Mode.Bits() & FileMode::kSymlink, 0u);
    EXPECT_FALSE(l->IsDir);
  }
  // Stat, unlike Lstat, follows the link and describes its target.
  EXPECT_TRUE(c->Stat("/proj/dirlink")->IsDir);
  EXPECT_FALSE(c->Stat("/proj/filelink")->IsDir);
  // Nothing there: MLST's 550 reads as not found for Lstat, what a run asks before a new copy.
  auto none = c->Lstat("/proj/none.txt");
  ASSERT_FALSE(none.ok());
  ASSERT_NE(none.error().As<ConnectionError>(), nullptr);
  EXPECT_EQ(none.error().As<ConnectionError>()->Cause, SyncErrorCause::CauseFileNotFound);

  // From here on, paths outside /proj must be refused.
  ASSERT_FALSE(c->SetRoot("/proj"));
  // Three ways out: a direct path, one that starts inside and climbs out with "..", and the parent
  // of the root itself.
  for (const std::string outside : {"/other/secret.txt", "/proj/../other/secret.txt", "/"}) {
    SCOPED_TRACE(outside);
    // The message repeats the path as it was given, with its ".." still in it.
    EXPECT_EQ(c->Stat(outside).error().Message(), "path outside the project folder: " + outside);
    StringWriteStream sink;
    EXPECT_TRUE(c->Retrieve(outside, sink));
    EXPECT_TRUE(c->Remove(outside));
    StringReadStream in("y");
    EXPECT_TRUE(c->Store(outside, in));
  }
  // Still the original content, so none of the Remove and Store calls above got through to the
  // file.
  EXPECT_EQ(server->ReadFile("other/secret.txt"), "s");
  EXPECT_TRUE(c->ReadDir("/proj/sub").ok());
}

TEST(FtpConnectionPureFtpd, ListingCutShortByTheServerIsAnError) {
  auto server = startOrSkip("pure-ftpd");
  if (!server) return;
  // pure-ftpd lists at most 10,000 entries unless configured otherwise.
  const fs::path many = server->MakeDir("many");
  // One file more than the limit, so a single missing entry must be noticed. Each stream is a
  // temporary that creates an empty file and closes it straight away.
  for (int i = 0; i < 10001; ++i) std::ofstream(many / ("f" + std::to_string(i)));
  server->Own();
  auto c = newConnection(*server);
  ASSERT_FALSE(c->Connect());
  auto listed = c->ReadDir("/many");
  // A shortened list must not pass as a result: to the caller it would look like a folder that
  // holds fewer files. The size is evaluated only if the assertion fails, when there is a list to
  // count.
  ASSERT_FALSE(listed.ok()) << listed->size() << " entries";
  EXPECT_NE(listed.error().Message().find("listing of /many cut short by the server"),
            std::string::npos)
      << listed.error().Message();
}

// pure-ftpd answers a wrong password only after a pause of several seconds, which can pass the
// 10-second reply time-out on a busy machine; pyftpdlib pauses a fixed 3 seconds.
TEST(FtpConnection, RefusedLoginIsAnAuthenticationFailureWithAMaskedTranscript) {
  auto server = startOrSkip("full");
  if (!server) return;
  auto c = newConnection(*server, "wrong-password-123");
  // Also has to come before Connect here, as the login is all that this transcript will hold.
  c->EnableDiagnostics();
  util::Error err = c->Connect();
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<ConnectionError>(), nullptr);
  EXPECT_EQ(err.As<ConnectionError>()->Cause, SyncErrorCause::CauseAuthenticationFailed);
  // A failed login concerns no file, so the path stays empty.
  EXPECT_EQ(err.As<ConnectionError>()->Path, "");
  const std::string transcript = c->Diagnostics();
  EXPECT_NE(transcript.find("> USER " + server->user()), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("> PASS ******"), std::string::npos);
  // The masking applies to whatever password was sent, including one that the server refuses.
  EXPECT_EQ(transcript.find("wrong-password-123"), std::string::npos);
  EXPECT_NE(transcript.find("< 530"), std::string::npos);
}

TEST(FtpConnectionAwkward, WindowsListingsInBothClocks) {
  for (const std::string flavour : {"windows", "windows24"}) {
    SCOPED_TRACE(flavour);
    auto server = startOrSkip(flavour);
    if (!server) return;
    // Both names contain a space, so a parser that splits the line at each blank would cut them
    // short.
    const fs::path f = server->WriteFile("dir/report 2021.pdf", std::string(1234567, 'r'));
    server->MakeDir("dir/New folder");
    // The 37 seconds matter: they show whether the exact time or only the minute of the listing
    // was used.
    const util::Time when = utc(2021, 1, 15, 22, 5, 37);
    // The clock of the file system library need not share its epoch with the system clock, so the
    // seconds have to be converted.
    fs::last_write_time(f, fs::file_time_type::clock::from_sys(
                               std::chrono::sys_seconds(std::chrono::seconds(when.Unix()))));
    auto c = newConnection(*server);
    ASSERT_FALSE(c->Connect());
    // The second round reads the folder again once the listing format has been recognised, and
    // must give the same result.
    for (int round = 0; round < 2; ++round) {
      auto listed = c->ReadDir("/dir");
      ASSERT_TRUE(listed.ok()) << listed.error().Message();
      ASSERT_EQ(listed->size(), 2u);
      const DirEntry* folder = findEntry(*listed, "New folder");
      const DirEntry* file = findEntry(*listed, "report 2021.pdf");
      ASSERT_TRUE(folder && file);
      EXPECT_TRUE(folder->IsDir());
      EXPECT_EQ(file->Info()->Size, 1234567);
      // With MDTM the exact second; without it the listing's minute.
      const util::Time got = file->Info()->ModTime;
      if (flavour == "windows") {
        EXPECT_TRUE(got.Equal(when)) << got.Rfc3339();
      } else {
        // The line shows 22:05 without seconds, so the time is 37 seconds short of the real one.
        EXPECT_EQ(got.Unix(), when.Unix() - 37) << got.Rfc3339();
      }
      EXPECT_EQ(c->dirListing(), Listing::kWindows);
    }
    auto st = c->Stat("/dir/New folder");
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->IsDir);
    // The root appears in no parent listing, yet it has to be described as a folder named "/".
    auto root = c->Stat("/");
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->Name, "/");
    EXPECT_TRUE(root->IsDir);
  }
}

TEST(FtpConnectionAwkward, TimesAndPermissionsAsTheServerAllows) {
  // Only MDTM: the time is set with "MDTM time path"; SITE CHMOD is refused, which is no error.
  auto plain = startOrSkip("plain");
  if (!plain) return;
  const fs::path f = plain->WriteFile("a.txt", "a");
  auto c = newConnection(*plain);
  c->EnableDiagnostics();
  ASSERT_FALSE(c->Connect());
  // A leap day just before midnight: a slip in the date or in the time zone would move it to
  // another day.
  const util::Time when = utc(2020, 2, 29, 23, 59, 58);
  ASSERT_FALSE(c->Chtime("/a.txt", when));
  EXPECT_EQ(mtimeOf(f), when.Unix());
  EXPECT_TRUE(c->ModTime("/a.txt")->Equal(when));
  // This server has never accepted the command, so the refusal counts as a missing feature and
  // gives no error. From then on supportsSiteChmod is false.
  EXPECT_FALSE(c->Chmod("/a.txt", FileMode(0755)));
  EXPECT_FALSE(c->supportsSiteChmod());
  EXPECT_NE(c->Diagnostics().find("> MDTM 20200229235958 /a.txt"), std::string::npos);
  // A LIST line of an old file shows only its date: the listing asks MDTM for the time.
  auto listed = c->ReadDir("/");
  ASSERT_TRUE(listed.ok());
  const DirEntry* a = findEntry(*listed, "a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->Info()->ModTime.Equal(when)) << util::formatTimeIso(a->Info()->ModTime);
  auto st = c->Stat("/a.txt");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Size, 1);
  auto missing = c->Stat("/b.txt");
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().As<ConnectionError>(), nullptr);
  // A path that is not there must be told apart from a broken connection, so the cause is not
  // found and not connection failed.
  EXPECT_EQ(missing.error().As<ConnectionError>()->Cause, SyncErrorCause::CauseFileNotFound);
  EXPECT_EQ(missing.error().As<ConnectionError>()->Message, "Path not found");

  // Nothing to set times with.
  auto minimal = startOrSkip("minimal");
  if (!minimal) return;
  minimal->WriteFile("a.txt", "a");
  auto m = newConnection(*minimal);
  ASSERT_FALSE(m->Connect());
  // Times differ from modes here: with no command to set one, Chtime reports an error instead of
  // passing over it.
  EXPECT_EQ(m->Chtime("/a.txt", when).Message(), "server does not support changing file time");

  // SITE CHMOD once accepted: a later refusal is an error.
  auto full = startOrSkip("full");
  if (!full) return;
  full->WriteFile("a.txt", "a");
  auto f2 = newConnection(*full);
  ASSERT_FALSE(f2->Connect());
  // This success has to come first. It proves that the server knows the command, so the 550 for
  // the missing file below is a real failure and not a missing feature.
  ASSERT_FALSE(f2->Chmod("/a.txt", FileMode(0600)));
  EXPECT_TRUE(f2->supportsSiteChmod());
  // rfind with position 0 tests whether the message starts with this text; what follows is the
  // server's own wording.
  EXPECT_EQ(f2->Chmod("/missing.txt", FileMode(0600)).Message().rfind(
                "FTP command failed with status 550: ", 0),
            0u);
  ASSERT_FALSE(f2->Chtime("/a.txt", when));  // MFMT
  EXPECT_EQ(mtimeOf(full->root() / "a.txt"), when.Unix());
}

// Uploads with their mode and time on servers that offer less, or take one session only.
TEST(FtpConnectionAwkward, UploadsSetTimesAndModesAsTheServerAllows) {
  struct Case {
    const char* flavour;
    bool timeSet;       // the file gets the time
    const char* timeError;  // else why not
    bool modeSet;
    // A command that must appear in the transcript. It ends with the beginning of the temporary
    // name wherever the time or mode is set before the rename.
    const char* inTranscript;
  };
  const Case cases[] = {
      {"full", true, "", true, "> MFMT 20220304050607 /.quorvane-"},
      {"plain", true, "", false, "> MDTM 20220304050607 /.quorvane-"},
      {"minimal", false, "server does not support changing file time", false, "> RNTO /a.txt"},
      // One session at a time: logins, listings, commands and uploads share it.
      {"single", true, "", true, "> SITE CHMOD 600 /.quorvane-"},
  };
  const util::Time when = utc(2022, 3, 4, 5, 6, 7);
  for (const Case& t : cases) {
    SCOPED_TRACE(t.flavour);
    auto server = startOrSkip(t.flavour);
    if (!server) return;
    const fs::path f = server->WriteFile("a.txt", "old");
    // Starts from another mode than the 0600 asked for, so a mode that was not set is noticed.
    fs::permissions(f, fs::perms(0644));
    auto c = newConnection(*server);
    c->EnableDiagnostics();
    const util::Error connected = c->Connect();
    ASSERT_FALSE(connected) << connected.Message();
    // Counts the callbacks. Whether a store stays pending is up to the server, but the callback
    // must come exactly once if it does and not at all otherwise.
    int calls = 0;
    StringReadStream in("new");
    StoreOutcome out = c->StoreWith("/a.txt", in, {FileMode(0600), when},
                                    [&](const util::Error& err) {
                                      ++calls;
                                      EXPECT_FALSE(err) << err.Message();
                                    });
    ASSERT_FALSE(out.Error) << out.Error.Message();
    // Must run before the content is checked, as a pending upload may not be renamed yet.
    c->FinishStores();
    EXPECT_EQ(calls, out.Pending ? 1 : 0);
    EXPECT_EQ(server->ReadFile("a.txt"), "new");
    // Once more, answered at once: what could not be set is said.
    fs::permissions(f, fs::perms(0644));
    // Moves the time away from the one set by the first upload, which could otherwise make a
    // second upload that sets nothing look right.
    fs::last_write_time(f, fs::file_time_type::clock::now());
    StringReadStream again("again");
    out = c->StoreWith("/a.txt", again, {FileMode(0600), when});
    ASSERT_FALSE(out.Error) << out.Error.Message();
    EXPECT_FALSE(out.Pending);
    EXPECT_EQ(server->ReadFile("a.txt"), "again");
    EXPECT_EQ(namesIn(server->root()), std::vector<std::string>{"a.txt"});
    // Compares two truth values, so the check works both ways: on "minimal" the file must not have
    // the time.
    EXPECT_EQ(mtimeOf(f) == when.Unix(), t.timeSet);
    EXPECT_EQ(out.TimeError.Message(), t.timeError);
    EXPECT_EQ(permsOf(f) == fs::perms(0600), t.modeSet);
    // No flavour reports an error for the mode, not even those where it stays unset. A missing
    // time, in contrast, is reported in TimeError.
    EXPECT_FALSE(out.ModeError);
    EXPECT_NE(c->Diagnostics().find(t.inTranscript), std::string::npos) << c->Diagnostics();
  }
}

// A line that shows no name stands for an entry that cannot be told from a missing one.
TEST(FtpConnectionAwkward, ListingLineWithoutANameFailsEveryListing) {
  auto server = startOrSkip("badline");
  if (!server) return;
  server->WriteFile("a.txt", "a");
  auto c = newConnection(*server);
  ASSERT_FALSE(c->Connect());
  // The second round must fail in the same way: the first failure may not change the listing
  // format or cause the line to be skipped.
  for (int round = 0; round < 2; ++round) {
    auto listed = c->ReadDir("/");
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().Message(),
              "listing entry could not be read: this line is no listing entry");
    EXPECT_EQ(c->dirListing(), Listing::kStandard);
  }
}

// Lines that name an entry but cannot be read (ftp_servers.py BAD_MLSD and BAD_LIST) list that
// entry with an error; the rest of the folder is read as ever, and names that are no names stay
// out whatever else their line holds.
TEST(FtpConnectionAwkward, EntriesThatCannotBeReadAreListedWithTheirReason) {
  // Longer than 64 KiB, so this name cannot fit into one buffer of that size.
  const std::string longName(70000, 'n');
  for (const std::string flavour : {"badmlsd", "badlist"}) {
    SCOPED_TRACE(flavour);
    auto server = startOrSkip(flavour);
    if (!server) return;
    server->WriteFile("dir/good.txt", "good");
    server->MakeDir("dir/sub");
    auto c = newConnection(*server);
    ASSERT_FALSE(c->Connect());
    auto listed = c->ReadDir("/dir");
    ASSERT_TRUE(listed.ok()) << listed.error().Message();

    std::vector<std::string> names;
    for (const DirEntry& e : *listed) names.push_back(e.Name());
    std::vector<std::string> want{"february 30",   "good.txt", "huge size", "impossible date",
                                  "negative size", "sub",      longName,    "carriage\rreturn",
                                  "line\nfeed"};
    // Both lists are sorted because the order of the server's lines is of no interest, only that
    // each name occurs exactly once.
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    for (const DirEntry& e : *listed) {
      SCOPED_TRACE(e.Name().substr(0, 40));
      auto info = e.Info();
      if (e.Name() == "good.txt" || e.Name() == "sub") {
        ASSERT_TRUE(info.ok()) << info.error().Message();
        // The content "good" has 4 bytes; the folder reports 0.
        EXPECT_EQ(info->Size, e.Name() == "good.txt" ? 4 : 0);
        EXPECT_EQ(e.IsDir(), e.Name() == "sub");
        continue;
      }
      // The entry itself is in the list and only its Info fails, so the caller knows the name
      // exists and why nothing more is known.
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error().Message().rfind("listing entry could not be read: ", 0), 0u)
          << info.error().Message();
      // The kind was readable even though the date was not, so this entry still counts as a
      // folder. The other unreadable entries do not.
      EXPECT_EQ(e.IsDir(), e.Name() == "february 30");
      EXPECT_EQ(e.Type().IsDir(), e.Name() == "february 30");
    }
    const DirEntry* negative = findEntry(*listed, "negative size");
    ASSERT_NE(negative, nullptr);
    EXPECT_EQ(negative->Info().error().Message(),
              "listing entry could not be read: invalid size -5");
    const DirEntry* cr = findEntry(*listed, "carriage\rreturn");
    ASSERT_NE(cr, nullptr);
    // The name is kept with its carriage return, and the error gives that character as the reason.
    EXPECT_EQ(cr->Info().error().Message(),
              "listing entry could not be read: name holds a carriage return");

    if (flavour == "badlist") {
      // Without MLST a path is looked up in its folder's listing: an entry that cannot be read
      // is neither described nor missing.
      auto st = c->Stat("/dir/negative size");
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), "listing entry could not be read: invalid size -5");
      EXPECT_TRUE(c->Stat("/dir/good.txt").ok());
    }
  }
}

TEST(FtpConnectionAwkward, ListedNamesThatAreNoNamesAreSkipped) {
  auto server = startOrSkip("badnames");
  if (!server) return;
  server->WriteFile("dir/good.txt", "g");
  auto c = newConnection(*server);
  ASSERT_FALSE(c->Connect());
  auto listed = c->ReadDir("/dir");
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  // Has to stop the test if the list is empty, since the next line reads its first entry.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name(), "good.txt");
  // Through the parent listing too: a path made from such a name is never asked about.
  EXPECT_TRUE(c->Stat("/dir/good.txt").ok());
  EXPECT_FALSE(c->Stat("/dir/a/b").ok());
  EXPECT_FALSE(c->Stat("/escape").ok());
}

TEST(FtpConnectionAwkward, ServerWhoseRenameCannotReplaceGetsDirectUploads) {
  auto server = startOrSkip("norename");
  if (!server) return;
  server->WriteFile("a.txt", "old");
  auto c = newConnection(*server);
  c->EnableDiagnostics();
  ASSERT_FALSE(c->Connect());
  // Two uploads, so the file is replaced both when the server's refusal is first met and again
  // afterwards.
  for (const char* text : {"new", "newer"}) {
    StringReadStream in(text);
    ASSERT_FALSE(c->Store("/a.txt", in));
    EXPECT_EQ(server->ReadFile("a.txt"), text);
  }
  // The temporary file of an attempt whose rename was refused must be gone.
  EXPECT_EQ(namesIn(server->root()), std::vector<std::string>{"a.txt"});
  // Proof of the other way: the data was sent straight to the final name, without a temporary one.
  EXPECT_NE(c->Diagnostics().find("> STOR /a.txt"), std::string::npos);
}

TEST(FtpConnectionAwkward, DroppedTransfersFailAndLeaveTheOldFile) {
  auto server = startOrSkip("drop");
  if (!server) return;
  server->WriteFile("a.bin", "old content");
  // 4 << 20 is 4,194,304 bytes, or 4 MiB. The upload below sends twice as much.
  server->WriteFile("big.bin", std::string(4 << 20, 'b'));
  auto c = newConnection(*server);
  ASSERT_FALSE(c->Connect());

  StringReadStream in(std::string(8 << 20, 'n'));
  util::Error err = c->Store("/a.bin", in);
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<ConnectionError>(), nullptr);
  // The old content survives because the broken upload never got as far as replacing the file.
  EXPECT_EQ(server->ReadFile("a.bin"), "old content");

  auto opened = c->OpenRead("/big.bin");
  ASSERT_TRUE(opened.ok());
  std::string got;
  char buf[65536];
  util::Error readErr;
  for (;;) {
    auto n = (*opened)->Read(buf, sizeof buf);
    // An error and a read of 0 bytes both end the loop, but only the error is kept. That
    // difference is what this test is about.
    if (!n.ok()) {
      readErr = n.error();
      break;
    }
    if (*n == 0) break;
    got.append(buf, *n);
  }
  // A cut transfer must end with an error. If it ended like a complete file, the caller would take
  // the partial content for the whole.
  EXPECT_TRUE(readErr) << "read " << got.size() << " bytes without an error";
  EXPECT_LT(got.size(), std::size_t{4 << 20});
  (void)(*opened)->Close();
}

TEST(FtpConnectionAwkward, ServerThatNeverAnswersEndsWithinTheTimeOuts) {
  auto server = startOrSkip("mute");
  if (!server) return;
  auto c = newConnection(*server);
  // A steady clock, so a change of the system time during the test cannot distort the measurement.
  const auto start = std::chrono::steady_clock::now();
  util::Error err = c->Connect();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<ConnectionError>(), nullptr);
  EXPECT_EQ(err.As<ConnectionError>()->Cause, SyncErrorCause::CauseConnectionFailed);
  // An upper bound only: it leaves room above the 10-second reply time-out, yet fails if the
  // connection hangs.
  EXPECT_LT(took, std::chrono::seconds(25));
}

TEST(FtpConnection, PathRulesWithoutAServer) {
  ConnectionContext ctx;
  ctx.logger = &log::Logger::Discard();
  // Made directly and never connected, as nothing here needs a server.
  FTPSyncConnection c(ctx);
  EXPECT_TRUE(c.EqualsPath("Docs", "docs"));
  // Lower case alone would not do: ß has to be folded to ss, so that Straße and STRASSE become
  // equal.
  EXPECT_TRUE(c.EqualsPath("/A/Straße", "/a/STRASSE"));
  EXPECT_FALSE(c.EqualsPath("/a/b", "/a/c"));
  EXPECT_FALSE(c.EqualsPath("/a/\xff", "/a/\xfe"));  // not UTF-8: never one name
  // The same broken byte on both sides still matches, and the letters around it are compared
  // without regard to case.
  EXPECT_TRUE(c.EqualsPath("/A/\xff", "/a/\xff"));
  // The parts give /a/b/../c, and the ".." then cancels b.
  EXPECT_EQ(c.PathJoin({"/a", "b/", "../c"}), "/a/c");
  EXPECT_EQ(c.PathDir("/a/b"), "/a");
  EXPECT_EQ(c.PathDir("/a"), "/");
  EXPECT_TRUE(c.IsHidden("/x/.env")->Hidden);
  EXPECT_FALSE(c.IsHidden("/x/env")->Hidden);
  // Write takes log output and returns how many bytes it consumed, which is none for an empty
  // text.
  EXPECT_EQ(c.Write(""), 0u);
  EXPECT_EQ(c.Diagnostics(), "");
  c.EnableDiagnostics();
  // 13 is the full length, 7 bytes of prefix and 6 of text, though only the 6 are kept. Returning
  // the shorter count would look like an incomplete write.
  EXPECT_EQ(c.Write("[curl] > PWD\n"), 13u);
  EXPECT_EQ(c.Write("no prefix\n"), 10u);
  EXPECT_EQ(c.Diagnostics(), "> PWD\nno prefix\n");
  // Without a connection the call returns an error of its own at once.
  EXPECT_EQ(c.ReadDir("/").error().Message(), "client closed");
}

// Only the reply codes 530 and 430 mean a failed login. Everything else, even a 550, is a
// connection failure at this level; that a path is missing is decided elsewhere, as the Lstat test
// shows with its not found cause.
TEST(FtpConnection, ErrorClassification) {
  const util::Error refused = util::Error::WithDetail("530 Login incorrect.",
                                                      std::make_shared<FtpReplyError>(530, "x"));
  const util::Error notFound = util::Error::WithDetail("550 No such file.",
                                                       std::make_shared<FtpReplyError>(550, "x"));
  struct Case {
    util::Error err;
    SyncErrorCause cause;
  } cases[] = {
      {refused, SyncErrorCause::CauseAuthenticationFailed},
      {util::Error::WithDetail("430", std::make_shared<FtpReplyError>(430, "")),
       SyncErrorCause::CauseAuthenticationFailed},
      {notFound, SyncErrorCause::CauseConnectionFailed},
      {util::Error::New("Timeout was reached"), SyncErrorCause::CauseConnectionFailed},
  };
  for (const Case& c : cases) {
    // IsDir is false in each result, since ftpError is given a path but not what kind of entry it
    // names.
    util::Error e = ftpError(c.err, "/p");
    ASSERT_NE(e.As<ConnectionError>(), nullptr);
    EXPECT_EQ(e.As<ConnectionError>()->Cause, c.cause);
    EXPECT_EQ(e.As<ConnectionError>()->Path, "/p");
    EXPECT_FALSE(e.As<ConnectionError>()->IsDir);
  }
  EXPECT_EQ(ftpError(notFound, "/p").Message(), "Connection failed: 550 No such file.");
  // No error stays no error, so a result can be passed through without checking it first.
  EXPECT_FALSE(ftpError(util::Error(), "/p"));
}

}  // namespace
}  // namespace quorvane::connections
