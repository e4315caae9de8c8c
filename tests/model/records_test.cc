/*
 * Checks the server and project records: what counts as equal, the key under which connections are
 * shared, the text shown to users, and saving to and loading from JSON. Two builders supply filled
 * records, and the tests copy them and change one thing at a time. Since SameAs passes over ids,
 * some times and extras, the JSON tests compare those separately.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "config/object.h"
#include "model/project.h"
#include "model/sync_server.h"

namespace quorvane::model {
namespace {

// DiskType is left at its default, which the round trip test expects to see saved as "local".
SyncServer sftpServer() {
  SyncServer s;
  s.Id = ServerId(7);
  s.Protocol = Protocol::kSftp;
  s.Hostname = "example.org";
  s.Port = 2222;
  s.User = "bob";
  s.Password = "secret";
  s.Directory = "/srv/www";
  s.Extra = {{"supports.scp", "true"}};
  return s;
}

// The rules are deliberately not in ascending order, so code that sorts them would fail the
// comparisons. LastSync stays unset and has to come back as zero.
Project sampleProject() {
  Project p;
  p.Id = ProjectId(3);
  p.Name = "Site";
  p.Notes = "weekly";
  p.Created = util::Time::FromUnix(1700000000, 0, 3600);
  p.Modified = util::Time::FromUnix(1700000100, 0, 0);
  p.Origin.Id = ServerId(1);
  p.Origin.Protocol = Protocol::kLocal;
  p.Origin.Directory = "/home/bob/site";
  p.Origin.DiskType = DiskType::kUsb;
  p.Target = sftpServer();
  p.Settings.FileChangeDetection = FileChangeDetect::kSize;
  p.Settings.DeleteTargetOrphanedFiles = true;
  p.Rules = {RuleId(4), RuleId(2)};
  return p;
}

TEST(SyncServerTest, SameAsComparesConnectionFieldsOnly) {
  const SyncServer base = sftpServer();
  SyncServer other = base;
  // The id and the extras don't take part in the comparison, so a record with both changed still
  // counts as the same server.
  other.Id = ServerId(99);
  other.Extra.clear();
  EXPECT_TRUE(base.SameAs(other));

  // Each entry alters one compared field. Text is compared exactly: a capital letter, a trailing
  // blank in the password or a trailing slash in the folder is enough to make a difference.
  std::vector<std::function<void(SyncServer&)>> changes = {
      [](SyncServer& s) { s.Protocol = Protocol::kFtp; },
      [](SyncServer& s) { s.Hostname = "Example.org"; },
      [](SyncServer& s) { s.Port = 22; },
      [](SyncServer& s) { s.User = "alice"; },
      [](SyncServer& s) { s.Password = "secret "; },
      [](SyncServer& s) { s.Directory = "/srv/www/"; },
      [](SyncServer& s) { s.DiskType = DiskType::kNetwork; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy each time, so that an earlier change can't hide a field that SameAs fails to
    // compare.
    SyncServer changed = base;
    changes[i](changed);
    EXPECT_FALSE(base.SameAs(changed)) << "change " << i;
  }
}

TEST(SyncServerTest, Key) {
  SyncServer local;
  local.Protocol = Protocol::kLocal;
  local.Directory = "/a";
  SyncServer local2 = local;
  // Local servers share one fixed key, whatever their folder or password.
  local2.Directory = "/b";
  local2.Password = "x";
  EXPECT_EQ(local.Key(), "local");
  EXPECT_EQ(local2.Key(), "local");

  SyncServer ftp;
  ftp.Protocol = Protocol::kFtp;
  ftp.Hostname = "h";
  ftp.Port = 21;
  ftp.User = "u";
  // The parts are protocol number, host, port, user and password fingerprint. With no password the
  // last part is empty, but its dash stays.
  EXPECT_EQ(ftp.Key(), "2-h-21-u-");

  const SyncServer s = sftpServer();
  const std::string key = s.Key();
  const std::string prefix = "3-example.org-2222-bob-";
  ASSERT_EQ(key.substr(0, prefix.size()), prefix);
  const std::string fingerprint = key.substr(prefix.size());
  EXPECT_FALSE(fingerprint.empty());
  // Thirteen base 32 digits are the most a 64-bit number needs, at five bits a digit.
  EXPECT_LE(fingerprint.size(), 13u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
  EXPECT_EQ(s.Key(), key) << "stable within the process";

  SyncServer otherPassword = s;
  // Differs from the original in the case of one letter, which has to be enough to change the
  // fingerprint.
  otherPassword.Password = "secreT";
  EXPECT_NE(otherPassword.Key(), key);
  SyncServer otherFolder = s;
  otherFolder.Directory = "/elsewhere";
  otherFolder.Id = ServerId(1);
  EXPECT_EQ(otherFolder.Key(), key) << "the pool shares connections across folders";
}

// Digits run from 0 to 9 and then from a to v, so 31 is "v" and 32 carries into a second digit.
// For the largest value twelve digits hold 60 bits and the first holds the remaining four, 15,
// hence the leading "f".
TEST(SyncServerTest, FormatBase32) {
  EXPECT_EQ(FormatBase32(0), "0");
  EXPECT_EQ(FormatBase32(31), "v");
  EXPECT_EQ(FormatBase32(32), "10");
  EXPECT_EQ(FormatBase32(UINT64_MAX), "fvvvvvvvvvvvv");
}

// A local folder written as a network path is split: \\nas\share\docs shows "nas" as the address
// and \share\docs as the folder. Other local folders show "This PC". A folder that is too long
// loses whole leading elements, so the end of the path stays readable.
TEST(SyncServerTest, Display) {
  struct Case {
    Protocol protocol;
    std::string host;
    std::string dir;
    std::string address;
    std::string folder;
  } cases[] = {
      {Protocol::kSftp, "example.org", "/", "example.org", "<root>"},
      {Protocol::kFtp, "ftp.example.org", "/pub/files", "ftp.example.org", "/pub/files"},
      {Protocol::kLocal, "", "/home/bob", "This PC", "/home/bob"},
      {Protocol::kLocal, "", "\\\\nas\\share\\docs", "nas", "\\share\\docs"},
      {Protocol::kLocal, "", "/", "This PC", "<root>"},
      {Protocol::kLocal, "", "/home/bob/a-rather-long-folder-name/with/several/levels/below",
       "This PC", "\u2026/with/several/levels/below"},
  };
  for (const Case& c : cases) {
    SyncServer s;
    s.Protocol = c.protocol;
    s.Hostname = c.host;
    s.Directory = c.dir;
    EXPECT_EQ(s.DisplayServerAddress(), c.address) << c.dir;
    EXPECT_EQ(s.DisplayServerFolder(), c.folder) << c.dir;
  }
}

TEST(ProjectTest, SameAs) {
  const Project base = sampleProject();
  Project other = base;
  other.Id = ProjectId(8);
  other.Created = util::Time();
  other.LastSync = util::Time::Now();
  // The server ids and extras inside a project are ignored too, as they are when servers are
  // compared on their own.
  other.Origin.Id = ServerId(55);
  other.Target.Extra.clear();
  EXPECT_TRUE(base.SameAs(other));

  std::vector<std::function<void(Project&)>> changes = {
      [](Project& p) { p.Name = "site"; },
      [](Project& p) { p.Notes = ""; },
      [](Project& p) { p.Target.Password = "other"; },
      [](Project& p) { p.Origin.DiskType = DiskType::kLocal; },
      [](Project& p) { p.Settings.DeleteTargetOrphanedFiles = false; },
      [](Project& p) { p.Settings.FileChangeDetection = FileChangeDetect::kAlways; },
      [](Project& p) {
        // The same two ids in another order count as a change.
        p.Rules = {RuleId(2), RuleId(4)};
      },
      [](Project& p) { p.Rules.pop_back(); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Project changed = base;
    changes[i](changed);
    EXPECT_FALSE(base.SameAs(changed)) << "change " << i;
  }
}

TEST(ProjectTest, RoundTripThroughJson) {
  const Project p = sampleProject();
  config::MutableObject o = config::NewObject();
  p.ToObject(o);
  // Goes through the written text and the parser, not straight from one object to the other, so
  // the stored form is tested as well.
  auto parsed = config::ParseBytes(o.MarshalJSONIndent());
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();

  Project back;
  back.FromObject(*parsed);
  // Ids, times and extras need the checks below, because SameAs would hold even if they were lost.
  EXPECT_TRUE(back.SameAs(p));
  EXPECT_EQ(back.Id, p.Id);
  EXPECT_EQ(back.Origin.Id, p.Origin.Id);
  EXPECT_EQ(back.Target.Id, p.Target.Id);
  EXPECT_EQ(back.Target.Extra, p.Target.Extra);
  EXPECT_EQ(back.Created, p.Created);
  EXPECT_EQ(back.Modified, p.Modified);
  EXPECT_TRUE(back.LastSync.IsZero());
  EXPECT_EQ(back.Rules, p.Rules);

  const config::Object target = parsed->GetObject("target");
  // Pins the stored form: ids as hash text, the protocol and change detection as numbers, the disk
  // type as a word. Changing any of these would make saved files read differently.
  EXPECT_EQ(target.Str("id"), ServerId(7).HashId());
  EXPECT_EQ(target.Int("proto"), 3);
  EXPECT_EQ(target.Str("dsk"), "local");
  EXPECT_EQ(parsed->GetObject("origin").Str("dsk"), "usb");
  EXPECT_EQ(parsed->GetObject("settings").Int("detect"), 1);
}

TEST(ProjectTest, ReadingRules) {
  // Each raw string piece ends inside a JSON string, just after its opening quote, so that the
  // hash text can be joined in. The next piece begins with the closing quote.
  auto parsed = config::ParseBytes(R"({
    "id": ")" + ProjectId(5).HashId() +
                                   R"(",
    "name": "P",
    "rules": [")" + RuleId(9).HashId() +
                                   R"(", "nonsense", ")" + ProjectId(3).HashId() +
                                   R"(", 17, "", ")" + RuleId(2).HashId() + R"("],
    "target": {"proto": 2, "dsk": "cdrom", "extra": {"supports.scp": "false", "n": 5}}
  })");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();

  // Start from a filled record: present keys overwrite, absent parts keep their values.
  Project p = sampleProject();
  p.FromObject(*parsed);
  EXPECT_EQ(p.Id, ProjectId(5));
  EXPECT_EQ(p.Name, "P");
  // Plain fields are reset when their key is absent, unlike the nested origin and settings checked
  // further down.
  EXPECT_EQ(p.Notes, "");
  EXPECT_TRUE(p.Created.IsZero());
  // Six entries go in and two come out. Unknown text, a project's hash, a bare number and an empty
  // string are dropped without an error, and the order of the rest is kept.
  EXPECT_EQ(p.Rules, (std::vector<RuleId>{RuleId(9), RuleId(2)}));
  // Absent origin and settings are left alone.
  EXPECT_EQ(p.Origin.Directory, "/home/bob/site");
  EXPECT_EQ(p.Settings.FileChangeDetection, FileChangeDetect::kSize);
  // A present target is read whole: absent keys give defaults.
  EXPECT_EQ(p.Target.Protocol, Protocol::kFtp);
  EXPECT_EQ(p.Target.Id, ServerId());
  EXPECT_EQ(p.Target.Hostname, "");
  EXPECT_EQ(p.Target.Port, 0u);
  EXPECT_EQ(p.Target.DiskType, DiskType::kLocal);
  // The old extras are replaced, not merged. A value that isn't text keeps its key but becomes
  // empty, as "n" shows.
  EXPECT_EQ(p.Target.Extra,
            (std::map<std::string, std::string>{{"supports.scp", "false"}, {"n", ""}}));

  Project untouched = sampleProject();
  // A default-constructed object changes nothing at all, not even the plain fields that a filled
  // object resets when their keys are absent.
  untouched.FromObject(config::Object());
  EXPECT_TRUE(untouched.SameAs(sampleProject()));
  EXPECT_EQ(untouched.Id, ProjectId(3));
}

TEST(ProjectTest, ServerDiskTypeAndExtraForms) {
  struct Case {
    std::string dsk;
    DiskType want;
  } cases[] = {{"usb", DiskType::kUsb},     {"network", DiskType::kNetwork},
               {"local", DiskType::kLocal}, {"cdrom", DiskType::kLocal},
               {"", DiskType::kLocal},      {"USB", DiskType::kLocal}};
  for (const Case& c : cases) {
    config::MutableObject o = config::NewObject();
    o.SetStr("dsk", c.dsk);
    SyncServer s;
    // Starts from a value other than the default, so a reader that left unknown words alone would
    // be caught. Words are matched with their case, which is why "USB" reads as local.
    s.DiskType = DiskType::kNetwork;
    s.FromObject(o);
    EXPECT_EQ(s.DiskType, c.want) << c.dsk;
  }

  SyncServer s;
  s.DiskType = DiskType::FromNumber(9);
  config::MutableObject o = config::NewObject();
  s.ToObject(o);
  // A disk type without a name is written as an empty word, which reads back as local.
  EXPECT_EQ(o.Str("dsk"), "");
  EXPECT_TRUE(o.IsObject("extra"));
  EXPECT_EQ(o.GetObject("extra").Size(), 0u);

  SyncServer withExtra = sftpServer();
  // An object from NewObject() with no keys does clear a server's extras.
  withExtra.FromObject(config::NewObject());
  EXPECT_TRUE(withExtra.Extra.empty());
}

}  // namespace
}  // namespace quorvane::model
