/*
 * Checks that two sides of a project cannot name the same or nested folders on one server.
 * CheckFolderPair is tested with a table of accepted and refused pairs, comparing both the field
 * blamed and the message. Real folders and a symbolic link then show that CheckProjectFolders also
 * catches overlaps hidden behind links, which the comparison of the written paths does not.
 */
#include "projects/folder_overlap.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace quorvane::projects {
namespace {

namespace fs = std::filesystem;

model::SyncServer side(model::Protocol::Value protocol, std::string dir, std::string host = "",
                       std::uint32_t port = 0, std::string user = "") {
  // The defaults leave host, port and user empty, which is all a local side needs.
  model::SyncServer s;
  s.Protocol = protocol;
  s.Directory = std::move(dir);
  s.Hostname = std::move(host);
  s.Port = port;
  s.User = std::move(user);
  return s;
}

std::string fieldOf(const util::Error& err) {
  // Gives an empty string for no error as well as for an error of another kind, which is why the
  // table also compares the message.
  const FieldError* f = err.As<FieldError>();
  return f == nullptr ? "" : f->Field;
}

TEST(FolderOverlapTest, FoldersOnOneServerMayNotOverlap) {
  using P = model::Protocol;
  struct Case {
    model::SyncServer origin, target;
    std::string field;  // empty: accepted
    std::string message;
  };
  // Whole path parts count, so "/data/ab" is not inside "/data/a". Dots are worked out first:
  // "/data/./a/x/../y" becomes "/data/a/y", which is inside. The inner folder's side is the one
  // blamed, and for equal folders it is the target. Host names match regardless of case.
  const Case cases[] = {
      {side(P::kLocal, "/data/a"), side(P::kLocal, "/data/b"), "", ""},
      {side(P::kLocal, "/data/a"), side(P::kLocal, "/data/ab"), "", ""},
      {side(P::kLocal, "/data/a"), side(P::kLocal, "/data/a/"), "target.dir",
       "the origin and destination folders are the same folder"},
      {side(P::kLocal, "/data/a"), side(P::kLocal, "/data/./a/x/../y"), "target.dir",
       "the destination folder lies inside the origin folder"},
      {side(P::kLocal, "/data/a/b"), side(P::kLocal, "/data"), "origin.dir",
       "the origin folder lies inside the destination folder"},
      {side(P::kLocal, "/"), side(P::kLocal, "/backup"), "target.dir",
       "the destination folder lies inside the origin folder"},
      {side(P::kLocal, "data"), side(P::kLocal, "/backup"), "origin.dir",
       "local folders must be absolute paths"},
      {side(P::kLocal, "/data"), side(P::kLocal, ""), "target.dir",
       "local folders must be absolute paths"},
      // Remote sides overlap only on the same protocol, host, port and user.
      {side(P::kSftp, "/srv", "Host", 22, "u"), side(P::kSftp, "/srv/x", "host", 22, "u"),
       "target.dir", "the destination folder lies inside the origin folder"},
      {side(P::kSftp, "/srv", "host", 22, "u"), side(P::kSftp, "/srv/x", "host", 2222, "u"), "", ""},
      {side(P::kSftp, "/srv", "host", 22, "u"), side(P::kSftp, "/srv/x", "host", 22, "v"), "", ""},
      {side(P::kFtp, "/srv", "host", 21, "u"), side(P::kSftp, "/srv", "host", 22, "u"), "", ""},
      {side(P::kLocal, "/srv"), side(P::kFtp, "/srv", "host", 21, "u"), "", ""},
      {side(P::kFtp, "docs", "h", 21, "u"), side(P::kFtp, "docs/old", "h", 21, "u"), "target.dir",
       "the destination folder lies inside the origin folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.Directory + " -> " + c.target.Directory);
    const util::Error err = CheckFolderPair(c.origin, c.target);
    EXPECT_EQ(fieldOf(err), c.field);
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(FolderOverlapTest, LinksOfLocalFoldersAreResolved) {
  testing::TempDir dir;
  // Only data/inner really exists; alias is a second way to reach data.
  fs::create_directories(dir / "data/inner");
  fs::create_directory_symlink(dir / "data", dir / "alias");
  const std::string data = (dir / "data").string();
  const std::string alias = (dir / "alias").string();
  // The existing part, alias/inner, is resolved through the link, and the parts that do not exist
  // yet are appended unchanged. A target folder can thus be checked before it is created.
  EXPECT_EQ(ResolveLocalPath(alias + "/inner/not-yet/deeper"), data + "/inner/not-yet/deeper");
  EXPECT_EQ(ResolveLocalPath("/no/such/folder/"), "/no/such/folder");

  const auto local = [](const std::string& d) { return side(model::Protocol::kLocal, d); };
  // As written, the two paths are different siblings, so the first check accepts them. Once alias
  // is resolved to data they are equal, and the second check refuses them.
  EXPECT_FALSE(CheckFolderPair(local(data), local(alias)));
  EXPECT_EQ(CheckProjectFolders(local(data), local(alias)).Message(),
            "the origin and destination folders are the same folder");
  EXPECT_EQ(fieldOf(CheckProjectFolders(local(alias + "/inner/x"), local(data))), "origin.dir");
  // The folder other does not exist, which is no reason to refuse it.
  EXPECT_FALSE(CheckProjectFolders(local(data + "/inner"), local((dir / "other").string())));
}

}  // namespace
}  // namespace quorvane::projects
