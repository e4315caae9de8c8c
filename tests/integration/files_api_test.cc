// The folder browser, new folders, the connection test and diagnostics, and open-folder,
// through the running program's HTTP API.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "integration/program.h"
#include "model/ids.h"
#include "testing/ftp_server.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"
#include "web/http_client.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using testing::JsonString;
using testing::Program;

// Looks through the entries one by one and returns a pointer into list, so the value passed in
// must outlive the result. Null stands both for a name that is not there and for a list that is no
// array, as with the null "files" of a folder that was not read.
const bj::value* child(const bj::value& list, const std::string& name) {
  if (!list.is_array()) return nullptr;
  for (const auto& e : list.as_array()) {
    if (e.at("name") == name.c_str()) return &e;
  }
  return nullptr;
}

// Follows the absolute path from the root entry "/" through the filled-in children; the entry
// of the last element, or null.
const bj::value* walk(const bj::value& files, const fs::path& path) {
  // The result points into files, as with child().
  const bj::value* e = child(files, "/");
  // relative() drops the leading slash, so "/tmp/t/tree" is walked as "tmp", "t", "tree" below the
  // root entry. It also resolves links on this machine's disk first, so a path through a link is
  // walked by its target. The path "/" itself becomes "." and finds nothing.
  for (const auto& part : fs::relative(path, "/")) {
    if (e == nullptr) return nullptr;
    // A folder that was not filled in has null here. child() then gives null and the next round
    // ends the walk.
    e = child(e->at("files"), part.string());
  }
  return e;
}

// Keeps the order of the answer, so a comparison with a vector checks the sorting too. Null and an
// empty folder both give an empty vector; tests that must tell them apart look at "files" itself.
std::vector<std::string> names(const bj::value& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list.as_array()) out.emplace_back(e.at("name").as_string());
  return out;
}

// Each test gets its own temporary folder, which holds the home folder, the program's data and the
// trees to browse.
class FilesApiTest : public ::testing::Test {
 protected:
  // Points the home and configuration folders into the temporary folder, so that the Documents
  // folder and the SSH keys come from what the test writes and not from the account running it.
  // The files a test needs there are written before the Program starts.
  Program::Options options() {
    Program::Options o;
    o.env["HOME"] = (dir / "home").string();
    o.env["XDG_CONFIG_HOME"] = (dir / "home/.config").string();
    return o;
  }
  testing::TempDir dir;
};

// Asks the same endpoint in three ways: with nothing, with "path" for one folder, and with "find"
// for the way down to a folder. Then it sends requests that must fail.
TEST_F(FilesApiTest, BrowseLocalTree) {
  // The folder is called Papers and not Documents, so the expected selection can only come from
  // reading this file.
  dir.WriteFile("home/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  dir.WriteFile("home/Papers/letter.txt", "dear");
  dir.WriteFile("tree/.env", "hidden");
  dir.WriteFile("tree/visible.txt", "v");
  dir.WriteFile("tree/sub/deep/deeper/x.txt", "x");
  // A link to a real folder beside the ordinary entries; the listing of "tree" below must not
  // contain it.
  fs::create_symlink(dir / "tree/sub", dir / "tree/link");
  Program p(dir / "data", options());

  // Nothing asked: the root, the way to the Documents folder and its content.
  bj::value root = p.PostJson("/api/files", "{}");
  EXPECT_EQ(root.at("ok"), true);
  EXPECT_EQ(root.at("pathSep"), "/");
  EXPECT_EQ(root.at("pathSelected"), bj::value((dir / "home/Papers").string()));
  ASSERT_NE(child(root.at("files"), "/"), nullptr) << root;
  EXPECT_NE(child(root.at("files"), "/")->at("lbl"), "");
  const bj::value* docs = walk(root.at("files"), dir / "home/Papers");
  ASSERT_NE(docs, nullptr) << root;
  // The selected folder is itself filled in, unlike the last folder in find mode below.
  EXPECT_EQ(names(docs->at("files")), std::vector<std::string>{"letter.txt"});

  // One folder: hidden entries flagged, links left out, nothing descended.
  bj::value tree = p.PostJson("/api/files", R"({"path":)" + JsonString((dir / "tree").string()) + "}");
  EXPECT_EQ(tree.at("ok"), true);
  EXPECT_FALSE(tree.as_object().contains("pathSelected"));
  // Folders come before files, and ".env" before "visible.txt" among the files.
  EXPECT_EQ(names(tree.at("files")), (std::vector<std::string>{"sub", ".env", "visible.txt"}));
  EXPECT_EQ(child(tree.at("files"), ".env")->at("hidden"), true);
  EXPECT_EQ(child(tree.at("files"), "visible.txt")->at("hidden"), false);
  // Null means that the folder was not read; an empty array would claim that it has no content.
  EXPECT_TRUE(child(tree.at("files"), "sub")->at("files").is_null());

  // Find mode on a deep folder: the way down filled, the folder itself not listed.
  bj::value found =
      p.PostJson("/api/files", R"({"find":)" + JsonString((dir / "tree/sub/deep").string()) + "}");
  EXPECT_EQ(found.at("ok"), true);
  const bj::value* deep = walk(found.at("files"), dir / "tree/sub/deep");
  ASSERT_NE(deep, nullptr) << found;
  EXPECT_TRUE(deep->at("files").is_null());
  // The folders passed on the way are listed in full, siblings included, not just with the entry
  // that leads on.
  EXPECT_EQ(names(walk(found.at("files"), dir / "tree")->at("files")),
            (std::vector<std::string>{"sub", ".env", "visible.txt"}));

  // Bad paths and forged servers.
  for (const std::string& body :
       {R"({"path":)" + JsonString((dir / "tree/../tree").string()) + "}",
        std::string(R"({"path":"relative/folder"})"), R"({"path":)" + JsonString((dir / "missing").string()) + "}",
        std::string(R"({"path":"/tmp\u0000x"})")}) {
    // The first path leads to an existing folder, so it is its ".." that is refused. The last one
    // holds a NUL after "/tmp": code that stopped at the NUL would list the existing /tmp instead
    // of failing.
    bj::value bad = p.PostJson("/api/files", body);
    EXPECT_EQ(bad.at("ok"), false) << body;
    EXPECT_EQ(bad.at("files"), bj::array()) << body;
  }
  // These ids are well formed, but this program was never given a server through
  // /api/files-server, so neither may lead to one.
  for (const std::string& server : {model::ServerId(1000001).HashId(), model::ServerId(1).HashId()}) {
    bj::value forged = p.PostJson("/api/files", R"({"server":)" + JsonString(server) + "}");
    EXPECT_EQ(forged.at("ok"), false);
    // A refused server gives null, whereas a refused path above gives an empty array.
    EXPECT_TRUE(forged.at("files").is_null());
  }
  // Valid JSON that is not an object is refused by the HTTP status and not by "ok".
  EXPECT_EQ(p.Post("/api/files", "[1]").status, 400u);
}

// A folder that may be entered but not listed lies on the way. Its content cannot be read, so the
// next step has to come from the requested path itself.
TEST_F(FilesApiTest, UnreadableFolderOnTheWay) {
  // Permissions do not hold for root: the program then runs as nobody.
  const bool asRoot = ::geteuid() == 0;
  dir.WriteFile("tree/locked/inner/target/file.txt", "f");
  // Fixed modes keep a strict umask from adding a second obstacle, so "locked" is the only folder
  // on the way that cannot be listed, also for another user.
  for (const fs::path& p : {dir.path(), dir / "tree", dir / "tree/locked/inner",
                            dir / "tree/locked/inner/target"}) {
    ::chmod(p.c_str(), 0755);
  }
  ::chmod((dir / "tree/locked").c_str(), 0311);  // passable, not readable
  // Made beforehand and writable for everyone, because the program may run as a user who does not
  // own the temporary folder.
  fs::create_directories(dir / "data");
  ::chmod((dir / "data").c_str(), 0777);
  Program::Options o = options();
  o.unprivileged = asRoot;
  Program p(dir / "data", o);
  // The request must be made while the mode is 0311. The mode is put back right after it, before
  // an assertion can end the test, since deleting a tree needs to list its folders.
  bj::value found = p.PostJson(
      "/api/files", R"({"find":)" + JsonString((dir / "tree/locked/inner/target").string()) + "}");
  ::chmod((dir / "tree/locked").c_str(), 0755);
  EXPECT_EQ(found.at("ok"), true);
  const bj::value* locked = walk(found.at("files"), dir / "tree/locked");
  ASSERT_NE(locked, nullptr) << found;
  // Just the one name known from the request, as nothing else in "locked" can be seen.
  EXPECT_EQ(names(locked->at("files")), std::vector<std::string>{"inner"});
  const bj::value* target = walk(found.at("files"), dir / "tree/locked/inner/target");
  ASSERT_NE(target, nullptr) << found;
  EXPECT_EQ(target->at("dir"), true);
}

// The last part of "dir" is the wanted name. The program makes the folder and answers with the
// name it really used.
TEST_F(FilesApiTest, CreateFolderChoosesAFreeName) {
  fs::create_directories(dir / "work/New folder");
  fs::create_directories(dir / "work/New folder (2)");
  Program p(dir / "data", options());
  auto create = [&](const std::string& folder) {
    return p.PostJson("/api/create-folder", R"({"proto":"local","dir":)" + JsonString(folder) + "}");
  };
  bj::value made = create((dir / "work/New folder").string());
  // With "New folder" and "New folder (2)" taken, the next free number is 3. The raw string has
  // the delimiter j because the text contains a bracket followed by a quote, which would end a
  // plain one.
  EXPECT_EQ(made, bj::parse(R"j({"ok":true,"folder":"New folder (3)"})j"));
  EXPECT_TRUE(fs::is_directory(dir / "work/New folder (3)"));
  // A name that is free is used as it is, without a number.
  EXPECT_EQ(create((dir / "work/Fresh").string()).at("folder"), "Fresh");

  for (const std::string& bad : {std::string(), (dir / "work/../escaped").string(),
                                 std::string("relative")}) {
    // An empty path, one with ".." and a relative one are answered with an empty folder name. The
    // second would have landed beside "work", which is what the check for "escaped" looks at.
    EXPECT_EQ(create(bad), bj::parse(R"({"ok":false,"folder":""})")) << bad;
  }
  EXPECT_FALSE(fs::exists(dir / "escaped"));
  // A "dir" of the wrong type is a malformed request and gets status 400, unlike the bad paths
  // above.
  EXPECT_EQ(p.Post("/api/create-folder", R"({"dir":5})").status, 400u);
}

TEST_F(FilesApiTest, OpenFolderWithAStandInOpener) {
  // Stand-ins record their arguments, one per line; gdbus fails, so files fall back to their
  // folder.
  const fs::path bin = dir / "bin";
  // The shell sets $0 to the path of the script, so the log lands beside it as "xdg-open.log",
  // which is where calls() looks.
  dir.WriteFile("bin/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> \"$0.log\"\n");
  dir.WriteFile("bin/gdbus", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> \"$0.log\"\nexit 1\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  ::chmod((bin / "gdbus").c_str(), 0755);
  // An executable that would leave a file "ran" in the current folder if something ran it instead
  // of showing it.
  dir.WriteFile("files/-x", "#!/bin/sh\ntouch ran\n");
  ::chmod((dir / "files/-x").c_str(), 0755);
  dir.WriteFile("files/--help", "h");
  Program::Options o = options();
  o.env["PATH"] = bin.string() + ":" + std::string(std::getenv("PATH"));
  Program p(dir / "data", o);
  // Returns the arguments logged since the last call and deletes the log, so each check sees only
  // its own request. A missing log gives an empty vector. There is no wait, so the checks count on
  // the tool having written its log by the time the HTTP answer arrives.
  auto calls = [&](const char* tool) {
    std::ifstream in(bin / (std::string(tool) + ".log"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    fs::remove(bin / (std::string(tool) + ".log"));
    return lines;
  };

  EXPECT_EQ(p.Post("/api/open-folder", R"({"folder":)" + JsonString((dir / "files").string()) + "}").status, 200u);
  EXPECT_EQ(calls("xdg-open"), std::vector<std::string>{(dir / "files").string()});

  EXPECT_EQ(p.Post("/api/open-folder", R"({"file":)" + JsonString((dir / "files/-x").string()) + "}").status, 200u);
  std::vector<std::string> shown = calls("gdbus");
  ASSERT_FALSE(shown.empty());
  // The file URIs are the last argument but one. The name "-x" is harmless there, being the end of
  // a full URI.
  EXPECT_EQ(shown[shown.size() - 2], "['file://" + (dir / "files").string() + "/-x']");
  // gdbus has failed, so the folder holding the file is opened, and not the file.
  EXPECT_EQ(calls("xdg-open"), std::vector<std::string>{(dir / "files").string()});

  // Nothing runs for these; the file named like an option is never opened or run.
  for (const std::string& body :
       {std::string(R"({"folder":"-x"})"), std::string(R"({"folder":"--help"})"),
        std::string(R"({"file":"--help"})"),
        R"({"folder":)" + JsonString((dir / "files/-x").string()) + "}",
        R"({"folder":)" + JsonString((dir / "nothing").string()) + "}"}) {
    // The status is 200 although nothing is opened, so only the logs and the missing "ran" file
    // below can show that no tool was started.
    EXPECT_EQ(p.Post("/api/open-folder", body).status, 200u) << body;
  }
  EXPECT_EQ(calls("xdg-open"), std::vector<std::string>{});
  EXPECT_EQ(calls("gdbus"), std::vector<std::string>{});
  // Looked for in both the data folder and its parent, as "ran" would appear in whatever folder
  // was current.
  EXPECT_FALSE(fs::exists(dir / "data/ran"));
  EXPECT_FALSE(fs::exists(dir / "ran"));
  // A folder of blanks counts as no folder, and together with an empty file name it leaves nothing
  // to open.
  EXPECT_EQ(p.Post("/api/open-folder", R"({"folder":"  ","file":""})").status, 400u);
  EXPECT_EQ(p.Post("/api/open-folder", "nonsense").status, 400u);
}

TEST_F(FilesApiTest, FtpBrowseTestAndDiagnostics) {
  std::string why;
  auto ftp = testing::FtpServer::PureFtpd(&why);
  ASSERT_TRUE(ftp) << why;
  ftp->WriteFile("site/.htaccess", "deny");
  ftp->WriteFile("site/index.html", "i");
  ftp->WriteFile("site/css/a.css", "a");
  ftp->MakeDir("site/empty");
  for (const char* n : {"New folder", "New folder (2)"}) ftp->MakeDir(std::string("site/") + n);
  Program p(dir / "data", options());
  // Port 0 stands for the running server's port; the case of the refused connection passes
  // another.
  auto side = [&](const std::string& password, const std::string& folder, int port = 0) {
    return testing::FtpSide(port ? port : ftp->port(), ftp->user(), password, folder);
  };

  // Hands over the connection details once and gets an id, which the browse requests then send as
  // "server" in place of the password.
  bj::value id = p.PostJson("/api/files-server", side(ftp->password(), "/site"));
  ASSERT_EQ(id.at("ok"), true);
  const std::string server(id.at("id").as_string());
  // The same details must give the same id again.
  EXPECT_EQ(p.PostJson("/api/files-server", side(ftp->password(), "/site")).at("id"), bj::value(server));
  bj::value site = p.PostJson("/api/files", R"({"server":)" + JsonString(server) + R"(,"path":"/site"})");
  EXPECT_EQ(site.at("ok"), true) << site;
  EXPECT_EQ(site.at("pathSep"), "/");
  // Folders first, then files. "css" and "empty" stand before "New folder", so case is ignored; in
  // byte order the capital N would come first.
  EXPECT_EQ(names(site.at("files")),
            (std::vector<std::string>{"css", "empty", "New folder", "New folder (2)", ".htaccess",
                                      "index.html"}));
  EXPECT_EQ(child(site.at("files"), ".htaccess")->at("hidden"), true);
  // An empty path asks for the server's root, which comes as one entry "/" with its content filled
  // in.
  bj::value root = p.PostJson("/api/files", R"({"server":)" + JsonString(server) + R"(,"path":""})");
  EXPECT_EQ(names(root.at("files")), std::vector<std::string>{"/"});
  EXPECT_EQ(names(child(root.at("files"), "/")->at("files")), std::vector<std::string>{"site"});
  EXPECT_EQ(p.PostJson("/api/files-server", "[]"), bj::parse(R"({"ok":false,"id":""})"));

  EXPECT_EQ(p.PostJson("/api/create-folder", side(ftp->password(), "/site/New folder")),
            bj::parse(R"j({"ok":true,"folder":"New folder (3)"})j"));
  // Checked on the server's own disk, so the answer's word is not taken for it.
  EXPECT_TRUE(fs::is_directory(ftp->root() / "site/New folder (3)"));

  // A port that was free a moment ago, so that connecting to it is refused.
  const int closedPort = web::testing::FreePort();
  // An empty cause or msg means that the field is not checked in that case.
  struct {
    std::string body;
    bool ok;
    std::string cause;
    std::string msg;
  } cases[] = {
      {side(ftp->password(), "/site"), true, "", ""},
      {side("wrong", "/site"), false, "auth", ""},
      {side(ftp->password(), "/nothing"), false, "folder-not-found", "Folder not found"},
      {side(ftp->password(), "/site/index.html"), false, "folder-not-found", "Path is not a folder"},
      {side(ftp->password(), "/site", closedPort), false, "refused",
       "Connection refused: server 127.0.0.1"},
  };
  for (const auto& c : cases) {
    bj::value r = p.PostJson("/api/test-conn", c.body);
    EXPECT_EQ(r.at("ok"), c.ok) << c.body << " " << r;
    if (!c.cause.empty()) {
      EXPECT_EQ(r.at("cause"), bj::value(c.cause)) << c.body;
    }
    if (!c.msg.empty()) {
      EXPECT_EQ(r.at("msg"), bj::value(c.msg)) << c.body;
    }
  }

  bj::value diag = p.PostJson("/api/diag-conn", side(ftp->password(), "/site"));
  // "ok" says that a report was made; how the connection went is in "msg". The wrong password
  // below therefore also gives true.
  EXPECT_EQ(diag.at("ok"), true);
  EXPECT_EQ(diag.at("msg"), "Success");
  std::string text(diag.at("diagnostics").as_string());
  // rfind() with position 0 can only match at the start, so this is a test for the prefix.
  EXPECT_EQ(text.rfind("Quorvane connection diagnostics\r\n\r\nVersion: ", 0), 0u) << text;
  EXPECT_NE(text.find("Protocol: ftp\r\n"), std::string::npos);
  EXPECT_NE(text.find("Password: ******\r\n"), std::string::npos);
  // A line of 80 dashes divides the summary from the log of the session.
  EXPECT_NE(text.find("Result: Success\r\n\r\n" + std::string(80, '-')), std::string::npos);
  // The login dialogue is in the log, which gives the search for the password on the next line
  // something to find if it were not masked.
  EXPECT_NE(text.find("USER " + ftp->user()), std::string::npos) << text;
  EXPECT_EQ(text.find(ftp->password()), std::string::npos) << text;

  bj::value failed = p.PostJson("/api/diag-conn", side("wrong-password", "/site"));
  EXPECT_EQ(failed.at("ok"), true);
  EXPECT_EQ(failed.at("msg"), "Authentication failed");
  EXPECT_EQ(std::string(failed.at("diagnostics").as_string()).find("wrong-password"),
            std::string::npos);
  EXPECT_EQ(p.Post("/api/test-conn", R"({"port":21})").status, 400u);
}

TEST_F(FilesApiTest, SftpBrowseAndDiagnostics) {
  testing::SshdServer::Options o;
  // The server accepts passwords as well as keys, so the wrong password below is really tried.
  o.password = true;
  testing::SshdServer sshd(o);
  ASSERT_TRUE(sshd.Error().empty()) << sshd.Error();
  fs::create_directories(dir / "home/.ssh");
  // The key lies in the home folder given to the program by options() and its public part is
  // authorised on the server. That is what lets side() log in with an empty password.
  const std::string pub = testing::GenerateKey(dir / "home/.ssh/id_ed25519", "ed25519", "");
  sshd.Authorize(pub);
  // The server runs on this machine, so the remote paths are local ones too and walk() can be used
  // on them.
  const fs::path remote = sshd.Dir() / "remote";
  fs::create_directories(remote / "folder/inner");
  std::ofstream(remote / ".profile") << "p";
  fs::create_symlink(remote / "folder", remote / "shortcut");
  Program p(dir / "data", options());
  const std::string user = testing::SshdServer::CurrentUser();
  auto side = [&](const std::string& password, const std::string& folder) {
    return R"({"proto":"sftp","host":"127.0.0.1","port":)" + JsonString(std::to_string(sshd.Port())) +
           R"(,"user":)" + JsonString(user) + R"(,"pwd":)" + JsonString(password) + R"(,"dir":)" +
           JsonString(folder) + "}";
  };
  bj::value id = p.PostJson("/api/files-server", side("", remote.string()));
  ASSERT_EQ(id.at("ok"), true);
  const std::string server(id.at("id").as_string());
  bj::value listed = p.PostJson("/api/files", R"({"server":)" + JsonString(server) + R"(,"path":)" +
                                                  JsonString(remote.string()) + "}");
  // The program's log is added to the message, since the reason for a failed login is likely to be
  // there.
  ASSERT_EQ(listed.at("ok"), true) << listed << p.Log();
  const bj::value* link = child(listed.at("files"), "shortcut");
  ASSERT_NE(link, nullptr) << listed;
  // Over SFTP a link is listed and marked with "sl", while the local listing leaves links out.
  EXPECT_EQ(link->at("sl"), true);
  EXPECT_EQ(child(listed.at("files"), ".profile")->at("hidden"), true);
  bj::value found = p.PostJson("/api/files", R"({"server":)" + JsonString(server) + R"(,"find":)" +
                                                 JsonString((remote / "folder/inner").string()) + "}");
  EXPECT_EQ(found.at("ok"), true);
  const bj::value* inner = walk(found.at("files"), remote / "folder/inner");
  ASSERT_NE(inner, nullptr) << found;
  // The default folder of an SFTP side is the home folder.
  bj::value home = p.PostJson("/api/files", R"({"server":)" + JsonString(server) + "}");
  EXPECT_EQ(home.at("ok"), true);
  EXPECT_NE(home.at("pathSelected"), "");

  EXPECT_EQ(p.PostJson("/api/test-conn", side("", remote.string())).at("ok"), true);
  bj::value failed = p.PostJson("/api/diag-conn", side("not-the-password", remote.string()) );
  EXPECT_EQ(failed.at("ok"), true);
  std::string text(failed.at("diagnostics").as_string());
  EXPECT_NE(text.find("Protocol: sftp\r\n"), std::string::npos);
  // Only the text is checked and not "msg", as the key in the home folder may still be used for
  // the login.
  EXPECT_EQ(text.find("not-the-password"), std::string::npos) << text;
  // The identification an OpenSSH server opens with. It proves that the log reached the server, so
  // the missing password does not come from an empty log.
  EXPECT_NE(text.find("SSH-2.0-OpenSSH"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvane
