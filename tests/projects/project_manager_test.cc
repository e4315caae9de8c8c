/*
 * Exercises the store of sync projects: saving with validation and cleaning, duplicating, loading,
 * importing and looking up servers. The fixture builds one manager over fake disk information, and
 * each test starts with it empty. Most tests save a small local project, change a copy and save
 * again, then compare the returned project or the error. Ids come from counters that loading moves
 * forward, so several expected numbers depend on the order of the calls before them.
 */
#include <gtest/gtest.h>

#include "model/errors.h"
#include "projects/project_manager.h"

namespace quorvane::projects {
namespace {

using model::Project;
using model::Protocol;

class FakeUsb : public platform::UsbDriveRegistry {
 public:
  // rfind with position 0 can match only at the start, so this is a prefix test.
  bool IsUsbDrive(const std::string& path) override { return path.rfind("/media/usb", 0) == 0; }
};

class ProjectManagerTest : public ::testing::Test {
 protected:
  // The callback gives disk types as numbers, and the disk type test shows how they map: 4 to
  // kNetwork, 2 to kUsb and 3 to kLocal. The manager is declared last because it is given the
  // connector, the rules and the USB registry, which must exist before it and outlive it.
  ProjectManagerTest()
      : connector(connections::NewSyncConnector(log::Logger::Discard(), nullptr)),
        pm(log::Logger::Discard(), *connector, rules, &usb, [](const std::string& path) {
          if (path.rfind("/mnt/nfs", 0) == 0) return 4;
          if (path.rfind("/media/stick", 0) == 0) return 2;
          return 3;
        }) {}

  // Gives a project that passes validation without ids: two separate absolute folders and no
  // ports. A test then changes just what it is about.
  static Project local(const std::string& name, const std::string& from = "/a",
                       const std::string& to = "/b") {
    Project p;
    p.Name = name;
    p.Origin.Protocol = Protocol::kLocal;
    p.Origin.Directory = from;
    p.Target.Protocol = Protocol::kLocal;
    p.Target.Directory = to;
    return p;
  }

  rules::RulesEngine rules;
  FakeUsb usb;
  std::unique_ptr<connections::SyncConnector> connector;
  ProjectManager pm;
};

TEST_F(ProjectManagerTest, ValidationTexts) {
  struct Case {
    std::function<void(Project&)> change;
    const char* error;
  } cases[] = {
      {[](Project& p) { p.Name = "   "; }, "missing required project name"},
      {[](Project& p) { p.Origin.Protocol = Protocol::kNone; }, "missing required origin protocol"},
      {[](Project& p) { p.Target.Protocol = Protocol::kNone; }, "missing required destination protocol"},
      {[](Project& p) { p.Origin.Port = 65536; }, "invalid origin port"},
      {[](Project& p) { p.Target.Port = 70000; }, "invalid destination port"},
  };
  for (const auto& c : cases) {
    // Starting from a valid project each time makes the single change the only possible cause of
    // the error. The port range is checked even though both sides are local.
    Project p = local("x");
    c.change(p);
    auto r = pm.SaveProject(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A refused save must store nothing.
  EXPECT_EQ(pm.GetProjectsCount(), 0u);
}

TEST_F(ProjectManagerTest, FirstSaveTakesIdsTrimsCleansAndDefaultsPorts) {
  Project p = local("  Docs ", " /home/user/docs/ ", "C:\\data\\");
  p.Target.Protocol = Protocol::kSftp;
  auto r = pm.SaveProject(p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Projects and servers are numbered by separate counters. Both sides draw from the server
  // counter, origin first, which gives 1 and 2.
  EXPECT_EQ(r->Id.value, 1u);
  EXPECT_EQ(r->Origin.Id.value, 1u);
  EXPECT_EQ(r->Target.Id.value, 2u);
  EXPECT_EQ(r->Name, "Docs");
  EXPECT_EQ(r->Origin.Directory, "/home/user/docs");
  EXPECT_EQ(r->Target.Directory, "C:\\data");
  // A port of 0 is replaced by the default of the protocol, 22 for SFTP, while a local side keeps
  // 0.
  EXPECT_EQ(r->Target.Port, 22u);
  EXPECT_EQ(r->Origin.Port, 0u);
  EXPECT_FALSE(r->Created.IsZero());
}

TEST_F(ProjectManagerTest, DirectoryCleaning) {
  // Repeated separators and dot parts collapse in both path styles: "/home//user/./docs/../x/"
  // becomes "/home/user/x". The final separator goes too, except where it is the root itself, as
  // in "/" and "C:\\".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" /home//user/./docs/../x/ ", "/home/user/x"}, {"/", "/"},
      {"C:\\data\\..\\x\\\\y\\", "C:\\x\\y"},       {"C:\\", "C:\\"},
      {"  plain  ", "plain"},                        {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanDirectory(c.in), c.want) << c.in;
}

TEST_F(ProjectManagerTest, NamesAreUniqueIgnoringCase) {
  auto first = pm.SaveProject(local("Docs"));
  ASSERT_TRUE(first.ok());
  auto second = pm.SaveProject(local("docs"));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(model::kErrNameDuplicated));
  // Changing just the case of a project's own name must work: the project with the same id is not
  // a clash with itself.
  Project renamed = *first;
  renamed.Name = "DOCS";
  ASSERT_TRUE(pm.SaveProject(renamed).ok());
  EXPECT_EQ(pm.GetProject(first->Id)->Name, "DOCS");
}

TEST_F(ProjectManagerTest, UnicodeNamesFoldAndTrim) {
  // The name is wrapped in no-break spaces, which must be trimmed like plain ones. Case folding
  // has to cover letters outside ASCII as well.
  auto first = pm.SaveProject(local("\u00a0Äpfel\u00a0"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Name, "Äpfel");
  for (const char* name : {"äpfel", "ÄPFEL", "\u2003äpfel"}) {
    auto clash = pm.SaveProject(local(name));
    ASSERT_FALSE(clash.ok()) << name;
    EXPECT_TRUE(clash.error().Is(model::kErrNameDuplicated));
  }
  // A name made of nothing but Unicode spaces is empty after trimming and is refused.
  EXPECT_FALSE(pm.SaveProject(local("\u00a0\u3000")).ok());
  EXPECT_EQ(pm.GetProjectsCount(), 1u);
}

TEST_F(ProjectManagerTest, LengthLimits) {
  // The limits count bytes, not characters. The folder case is one slash plus 4096 letters, so
  // 4097, and 5 << 20 is the 5242880 in the message.
  struct Case {
    std::function<void(Project&)> change;
    const char* error;
  } cases[] = {
      {[](Project& p) { p.Name = std::string(256, 'n'); }, "project name is too long (256 bytes, at most 255)"},
      {[](Project& p) { p.Name = std::string(5 << 20, 'n'); }, "project name is too long (5242880 bytes, at most 255)"},
      {[](Project& p) { p.Origin.Directory = "/" + std::string(4096, 'd'); }, "origin folder is too long (4097 bytes, at most 4096)"},
      {[](Project& p) { p.Notes = std::string(65537, 'x'); }, "notes is too long (65537 bytes, at most 65536)"},
      {[](Project& p) { p.Target.Password = std::string(65537, 'x'); }, "destination password is too long (65537 bytes, at most 65536)"},
  };
  for (const auto& c : cases) {
    Project p = local("x");
    c.change(p);
    auto r = pm.SaveProject(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(pm.GetProjectsCount(), 0u);
  // Exactly 255 and 65536 bytes are still accepted, so both limits are inclusive.
  Project longest = local(std::string(255, 'n'));
  longest.Notes = std::string(65536, 'x');
  EXPECT_TRUE(pm.SaveProject(longest).ok());
}

// The limit holds in the manager, for saves and duplicates alike; an unknown id is a new
// project with an id of the manager's own.
TEST_F(ProjectManagerTest, ProjectLimitAndFreshIds) {
  Project ghost = local("Ghost");
  // Were these largest possible ids taken over, the counters would have no next value left. The
  // results below show fresh ids starting at 1 instead.
  ghost.Id = model::ProjectId(0xFFFFFFFFu);
  ghost.Origin.Id = model::ServerId(0xFFFFFFFFu);
  auto stored = pm.SaveProject(ghost);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Id, model::ProjectId(1));
  EXPECT_EQ(stored->Origin.Id, model::ServerId(1));
  EXPECT_EQ(stored->Target.Id, model::ServerId(2));
  // An update keeps the stored side ids, whatever the caller sends.
  Project update = *stored;
  update.Target.Id = model::ServerId(77);
  EXPECT_EQ(pm.SaveProject(update)->Target.Id, model::ServerId(2));

  // With the stored project these 29 reach the limit of 30, and the next save or duplicate must
  // fail.
  for (int i = 1; i < 30; ++i) ASSERT_TRUE(pm.SaveProject(local("P" + std::to_string(i))).ok());
  auto over = pm.SaveProject(local("One more"));
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(kErrMaxProjects));
  EXPECT_FALSE(pm.DuplicateProject(stored->Id, false));
  EXPECT_EQ(pm.GetProjectsCount(), 30u);
}

TEST_F(ProjectManagerTest, GeneratorsNeverWrap) {
  // The largest 32-bit id has to come in through FromObject, since SaveProject would replace an
  // unknown id with its own. After that load no higher project id exists, and wrapping around
  // could hand out an id already in use.
  config::MutableObject doc = config::NewObject();
  Project top = local("Top");
  top.Id = model::ProjectId(0xFFFFFFFFu);
  top.Origin.Id = model::ServerId(1);
  top.Target.Id = model::ServerId(2);
  top.ToObject(doc.AddArray("projects").AddObject());
  pm.FromObject(doc.Immutable());
  auto refused = pm.SaveProject(local("New"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(model::kErrNoIdentifier));
  // A duplicate needs a new id too, so it fails in the same way and the loaded project stays as it
  // was.
  EXPECT_FALSE(pm.DuplicateProject(top.Id, true));
  EXPECT_EQ(pm.GetProjectsCount(), 1u);
  EXPECT_EQ(pm.GetProject(top.Id)->Name, "Top");
}

TEST_F(ProjectManagerTest, ChangeCallback) {
  int calls = 0;
  pm.SetOnChanged([&] { ++calls; });
  auto p = pm.SaveProject(local("A"));
  EXPECT_FALSE(pm.SaveProject(local("a")).ok());
  pm.DeleteProject(model::ProjectId(99));
  // Only the first save counts. The duplicate name was refused, and deleting id 99 removed
  // nothing.
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(pm.DuplicateProject(p->Id, false));
  pm.DeleteProject(p->Id);
  EXPECT_EQ(calls, 3);
}

TEST_F(ProjectManagerTest, PlaceholderPasswords) {
  // The placeholder means that the stored password is to be kept. A new project has none stored,
  // so it must end up empty rather than hold the placeholder text.
  Project p = local("Remote");
  p.Origin.Protocol = Protocol::kSftp;
  p.Origin.Password = std::string(kPwdPlaceholder);
  p.Target.Protocol = Protocol::kFtp;
  p.Target.Password = std::string(kPwdPlaceholder);
  auto created = pm.SaveProject(p);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->Origin.Password, "");
  EXPECT_EQ(created->Target.Password, "");

  Project withPasswords = *created;
  withPasswords.Origin.Password = "origin-secret";
  withPasswords.Target.Password = "target-secret";
  ASSERT_TRUE(pm.SaveProject(withPasswords).ok());

  // The edit starts from the first saved copy, whose passwords are empty. The values expected
  // below can therefore come only from the store, separately for each side.
  Project edit = *created;
  edit.Notes = "changed";
  edit.Origin.Password = std::string(kPwdPlaceholder);
  edit.Target.Password = std::string(kPwdPlaceholder);
  auto saved = pm.SaveProject(edit);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->Origin.Password, "origin-secret");
  EXPECT_EQ(saved->Target.Password, "target-secret");
  // The creation time belongs to the first save and survives later updates.
  EXPECT_EQ(saved->Created, created->Created);
}

TEST_F(ProjectManagerTest, DiskTypesOfLocalSides) {
  auto r = pm.SaveProject(local("Disks", "/mnt/nfs/share", "/media/stick/x"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Origin.DiskType, model::DiskType::kNetwork);
  EXPECT_EQ(r->Target.DiskType, model::DiskType::kUsb);
  // The fixture's callback returns 3, a local disk, for "/media/usb/a". The registry knows the
  // path as a USB drive, and its answer wins.
  auto u = pm.SaveProject(local("Usb", "/media/usb/a", "/home/x"));
  EXPECT_EQ(u->Origin.DiskType, model::DiskType::kUsb);
  EXPECT_EQ(u->Target.DiskType, model::DiskType::kLocal);
}

TEST_F(ProjectManagerTest, DuplicateAndMirrorNames) {
  // The steps run in order and each copy stays stored, so later names depend on earlier ones. The
  // second copy of "Backup" gets 2 because 1 is taken, while "Backup (4)" counts on from its own
  // number. A plain copy of "Backup (mirror2)" drops the mirror suffix and takes the next free
  // number, 3.
  struct Step {
    const char* source;
    bool reverse;
    const char* want;
  } steps[] = {
      {"Backup", false, "Backup (1)"},
      {"Backup", false, "Backup (2)"},
      {"Backup (4)", false, "Backup (5)"},
      {"Backup", true, "Backup (mirror)"},
      {"Backup", true, "Backup (mirror1)"},
      {"Backup (mirror2)", true, "Backup (mirror3)"},
      {"Backup (mirror2)", false, "Backup (3)"},
  };
  std::map<std::string, model::ProjectId> ids;
  for (const char* name : {"Backup", "Backup (4)", "Backup (mirror2)"}) {
    ids[name] = pm.SaveProject(local(name))->Id;
  }
  for (const auto& s : steps) {
    auto copy = pm.DuplicateProject(ids[s.source], s.reverse);
    ASSERT_TRUE(copy) << s.source;
    EXPECT_EQ(copy->Name, s.want) << s.source;
  }
  // An unknown id gives an empty result.
  EXPECT_FALSE(pm.DuplicateProject(model::ProjectId(999), false));
}

TEST_F(ProjectManagerTest, DuplicateOfAnEightyByteNameStaysWithinEightyBytes) {
  std::string name(80, 'n');
  auto id = pm.SaveProject(local(name))->Id;
  auto copy = pm.DuplicateProject(id, false);
  EXPECT_EQ(copy->Name.size(), 80u);
  // The suffix takes 4 bytes, so the base name is cut to 76 to make room for it.
  EXPECT_EQ(copy->Name.substr(76), " (1)");
}

TEST_F(ProjectManagerTest, MirrorSwapsWholeSides) {
  Project p = local("Site", "/local/site", "/www");
  p.Target.Protocol = Protocol::kSftp;
  p.Target.Hostname = "example.org";
  p.Target.Password = "pw";
  // Extra settings and the password belong to the side and have to move with it, not just the
  // folder and host.
  p.Target.Extra["supports.scp"] = "true";
  auto stored = pm.SaveProject(p);
  ASSERT_TRUE(stored.ok());
  // Gives the source a sync time, so that the zero time expected of the mirror proves a reset.
  pm.SetLastSync(stored->Id, util::Time::Now());
  auto mirror = pm.DuplicateProject(stored->Id, true);
  EXPECT_EQ(mirror->Origin.Hostname, "example.org");
  EXPECT_EQ(mirror->Origin.Password, "pw");
  EXPECT_EQ(mirror->Origin.Extra.at("supports.scp"), "true");
  EXPECT_EQ(mirror->Target.Directory, "/local/site");
  EXPECT_TRUE(mirror->LastSync.IsZero());
  // The mirrored side is a server entry of its own. Sharing the id would make a lookup by server
  // id ambiguous.
  EXPECT_NE(mirror->Origin.Id, stored->Target.Id);
}

TEST_F(ProjectManagerTest, LoadSetsGeneratorsPastTheLargestIds) {
  config::MutableObject doc = config::NewObject();
  config::MutableArray list = doc.AddArray("projects");
  // The largest server id is on the origin side, 7 against 2, so both sides must be considered.
  // The next project then gets 4, and its sides 8 and 9.
  Project a = local("A");
  a.Id = model::ProjectId(3);
  a.Origin.Id = model::ServerId(7);
  a.Target.Id = model::ServerId(2);
  a.ToObject(list.AddObject());
  // This project has no id, so loading leaves it out, which explains the count of 1 below.
  Project noId = local("B");
  noId.ToObject(list.AddObject());
  pm.FromObject(doc.Immutable());
  EXPECT_EQ(pm.GetProjectsCount(), 1u);
  auto next = pm.SaveProject(local("C"));
  EXPECT_EQ(next->Id.value, 4u);
  EXPECT_EQ(next->Origin.Id.value, 8u);
  EXPECT_EQ(next->Target.Id.value, 9u);

  // Round trip through the data-file form.
  ProjectManager other(log::Logger::Discard(), *connector, rules, nullptr);
  other.FromObject(pm.ToObject().Immutable());
  // The two projects are A, loaded earlier, and C, saved afterwards. Server 7 is still the origin
  // of A, so ids survive the round trip.
  EXPECT_EQ(other.GetProjectsCount(), 2u);
  EXPECT_EQ(other.FindServer(model::ServerId(7))->Directory, "/a");
}

TEST_F(ProjectManagerTest, ImportRenamesSkipsIdenticalAndMapsRules) {
  Project stored = local("Docs");
  stored.Notes = "mine";
  ASSERT_TRUE(pm.SaveProject(stored).ok());

  config::MutableObject file = config::NewObject();
  config::MutableArray list = file.AddArray("projects");
  // Differs from the stored project in its id alone, and ids do not count when projects are
  // compared, so the import skips it.
  Project same = stored;
  same.Id = model::ProjectId(50);
  same.ToObject(list.AddObject());
  Project differs = local("Docs");
  differs.Id = model::ProjectId(51);
  differs.Notes = "theirs";
  differs.Rules = {model::RuleId(5), model::RuleId(6)};
  differs.ToObject(list.AddObject());

  // Rule 5 becomes rule 1. Rule 6 has no entry in the map and is dropped from the imported
  // project.
  std::map<model::RuleId, model::RuleId> ruleIds = {{model::RuleId(5), model::RuleId(1)}};
  ASSERT_FALSE(pm.ImportFromObject(file.Immutable(), ruleIds));
  ASSERT_EQ(pm.GetProjectsCount(), 2u);
  std::optional<Project> renamed;
  for (const auto& p : pm.GetProjects()) {
    // Import numbering begins at 2, unlike duplicates, which begin at 1.
    if (p.Name == "Docs (2)") renamed = p;
  }
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Notes, "theirs");
  EXPECT_EQ(renamed->Rules, std::vector<model::RuleId>{model::RuleId(1)});
  EXPECT_NE(renamed->Id.value, 51u);

  // The same file again adds only another renamed copy of the changed project... unless it is
  // identical to what is stored now: the stored "Docs (2)" has other rule ids than the file.
  ASSERT_FALSE(pm.ImportFromObject(file.Immutable(), {{model::RuleId(5), model::RuleId(5)},
                                                      {model::RuleId(6), model::RuleId(6)}}));
  // The unchanged "Docs" is skipped again, so just one project is added.
  EXPECT_EQ(pm.GetProjectsCount(), 3u);
}

TEST_F(ProjectManagerTest, ImportIsAllOrNothing) {
  ASSERT_TRUE(pm.SaveProject(local("Docs")).ok());
  auto fileWith = [](const std::vector<Project>& projects) {
    config::MutableObject file = config::NewObject();
    config::MutableArray list = file.AddArray("projects");
    for (const Project& p : projects) p.ToObject(list.AddObject());
    return file.Immutable();
  };
  auto numbered = [](int n) {
    std::vector<Project> out;
    for (int i = 0; i < n; ++i) {
      Project p = local("P" + std::to_string(i));
      p.Id = model::ProjectId(100 + i);
      out.push_back(p);
    }
    return out;
  };
  std::vector<Project> badPort = numbered(3);
  // The bad project comes last, after two valid ones. If those were stored as they were read, the
  // count checked below would rise above 1.
  badPort[2].Target.Port = 999999;
  // A trial and a real import must report the same errors, so that a trial reliably predicts the
  // outcome.
  for (bool commit : {false, true}) {
    util::Error tooMany = pm.ImportFromObject(fileWith(numbered(100)), {}, commit);
    ASSERT_TRUE(tooMany);
    EXPECT_TRUE(tooMany.Is(kErrMaxProjects));
    util::Error port = pm.ImportFromObject(fileWith(badPort), {}, commit);
    ASSERT_TRUE(port);
    EXPECT_EQ(port.Message(), "project \"P2\" in the import file: invalid destination port");
    EXPECT_EQ(pm.GetProjectsCount(), 1u);
  }
  // A trial changes nothing even when it would succeed.
  EXPECT_FALSE(pm.ImportFromObject(fileWith(numbered(29)), {}, false));
  EXPECT_EQ(pm.GetProjectsCount(), 1u);
  // With the one stored project, 29 more reach the limit of 30 exactly. Leaving out the last
  // argument commits the import.
  EXPECT_FALSE(pm.ImportFromObject(fileWith(numbered(29)), {}));
  EXPECT_EQ(pm.GetProjectsCount(), 30u);
}

TEST_F(ProjectManagerTest, TransientServersAndLearnedFacts) {
  // Equal settings give the same id again, and another password is enough for a new one. These ids
  // start at 1000001, far above the ids that saved projects get in these tests.
  model::SyncServer s;
  s.Protocol = Protocol::kSftp;
  s.Hostname = "h";
  s.Password = "a";
  model::ServerId first = pm.FindTransientServerId(s);
  EXPECT_EQ(first.value, 1000001u);
  EXPECT_EQ(pm.FindTransientServerId(s), first);
  s.Password = "b";
  EXPECT_EQ(pm.FindTransientServerId(s).value, 1000002u);
  EXPECT_EQ(pm.FindTransientServer(first)->Password, "a");
  model::SyncServer localSide;
  localSide.Protocol = Protocol::kLocal;
  // A local side needs no transient entry, so it gets no id.
  EXPECT_TRUE(pm.FindTransientServerId(localSide).IsNone());

  int saves = 0;
  pm.SetOnProjectsUpdatedInternally([&] { ++saves; });
  auto p = pm.SaveProject(local("P"));
  // The copy carries the id of the stored target, through which the learned fact finds its
  // project.
  model::SyncServer learned = p->Target;
  learned.Extra["supports.scp"] = "false";
  pm.OnConnectionServerUpdated(learned);
  pm.OnConnectionServerUpdated(learned);  // nothing new: no second save
  // The save through SaveProject did not trigger this callback either; it reports just the changes
  // the manager makes on its own.
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(pm.GetProject(p->Id)->Target.Extra.at("supports.scp"), "false");
}

}  // namespace
}  // namespace quorvane::projects
