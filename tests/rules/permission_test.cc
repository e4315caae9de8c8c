/*
 * Checks how permission bits are read from nine-character text, written back, and picked for a
 * file by its extension. Text and bits are converted both directly and through stored objects,
 * where damaged values must not leave old ones behind. PermissionTable then answers for a path: a
 * matching permission wins for remote files, and defaults or the origin's bits fill in otherwise.
 */
#include "rules/permission.h"

#include <gtest/gtest.h>

#include <optional>

namespace quorvane::rules {
namespace {

TEST(PermissionTest, OctalText) {
  // A leading type character is dropped, so ten characters give the same bits as nine. The third
  // value is what Octal writes back, which differs from the input where letters were not accepted.
  struct Case {
    std::string_view text;
    std::uint32_t want;
    std::string octal;
  } cases[] = {
      {"rwxr-x---", 0750, "rwxr-x---"},
      {"-rw-r--r--", 0644, "rw-r--r--"},
      {"rw-r--r--", 0644, "rw-r--r--"},
      {"rwxrwxrwx", 0777, "rwxrwxrwx"},
      {"---------", 0, "---------"},
      // A letter counts only in its own place; anything else clears the bit.
      {"xwrxwrxwr", 0222, "-w--w--w-"},
      {"RWXRWXRWX", 0, "---------"},
      {"r?xr x---", 0550, "r-xr-x---"},
  };
  for (const Case& c : cases) {
    Permission p;
    p.FilePermissions = 0100777;  // replaced whole, type bits included
    p.SetOctal(c.text);
    EXPECT_EQ(p.FilePermissions, c.want) << c.text;
    EXPECT_EQ(p.Octal(), c.octal) << c.text;
  }

  Permission p;
  p.FilePermissions = 0640;
  // Text that is too short is ignored as a whole: the earlier 0640 stays, and no bits are taken
  // from the two letters.
  p.SetOctal("rw");
  EXPECT_EQ(p.FilePermissions, 0640u);
  p.SetOctal("");
  EXPECT_EQ(p.FilePermissions, 0640u);
}

TEST(PermissionTest, ObjectForm) {
  Permission p;
  p.Id = model::PermissionId(4);
  p.Extension = "PHP";
  p.FilePermissions = 0604;
  config::MutableObject o = config::NewObject();
  p.ToObject(o);
  EXPECT_EQ(o.Str("perm"), "rw----r--");
  EXPECT_EQ(o.Str("ext"), "PHP");

  Permission back;
  // Starts with other bits, to show that reading replaces them.
  back.FilePermissions = 0777;
  back.FromObject(o);
  EXPECT_EQ(back.Id, p.Id);
  EXPECT_EQ(back.Extension, "PHP");
  EXPECT_EQ(back.FilePermissions, 0604u);

  config::MutableObject shortPerm = config::NewObject();
  shortPerm.SetStr("perm", "rw");
  shortPerm.SetStr("id", "not-an-id");
  // Reading starts from empty values: the short text sets nothing here either, but the 0604 from
  // before is gone, and so are the id and the extension.
  back.FromObject(shortPerm);
  EXPECT_EQ(back.FilePermissions, 0u);
  EXPECT_EQ(back.Id, model::PermissionId());
  EXPECT_EQ(back.Extension, "");
}

TEST(PermissionTableTest, BitsFor) {
  Permission php;
  php.Extension = "PHP";
  php.FilePermissions = 0600;
  Permission sh;
  sh.Extension = "sh";
  sh.FilePermissions = 0755;
  const PermissionTable table({php, sh});

  // The extension is what follows the last dot of the last path element, and its letter case
  // counts. "/srv.sh/README" has none, while "/srv/.sh" has "sh". Local files get 0666 even where
  // a permission matches.
  struct Case {
    std::string_view path;
    bool local;
    std::uint32_t want;
  } cases[] = {
      {"/srv/run.sh", false, 0755},         {"/srv/run.sh", true, 0666},
      {"/srv/index.PHP", false, 0600},      {"/srv/index.php", false, 0666},
      {"/srv/README", false, 0666},         {"/srv.sh/README", false, 0666},
      {"/srv/archive.tar.sh", false, 0755}, {"/srv/.sh", false, 0755},
      {"/srv/file.", false, 0666},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table.BitsFor(c.path, c.local), c.want) << c.path << " local=" << c.local;
  }

  // Remote files: the permission first, then the origin's bits without group or world write,
  // then 0644.
  struct RemoteCase {
    std::string_view path;
    // Group and world write are taken away: 0777 becomes 0755 and 0664 becomes 0644. Zero counts
    // as unknown, just like nullopt.
    std::optional<std::uint32_t> origin;
    std::uint32_t want;
  } remote[] = {
      {"/srv/run.sh", 0600, 0755},     {"/srv/README", 0777, 0755},
      {"/srv/README", 0664, 0644},     {"/srv/README", 0640, 0640},
      {"/srv/README", 0, 0644},        {"/srv/README", std::nullopt, 0644},
      {"/srv/index.PHP", 0777, 0600},
  };
  for (const RemoteCase& c : remote) {
    EXPECT_EQ(table.RemoteBitsFor(c.path, c.origin), c.want)
        << c.path << " origin=" << c.origin.value_or(99999);
  }
}

}  // namespace
}  // namespace quorvane::rules
