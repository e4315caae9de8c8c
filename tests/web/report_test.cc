// The report page data, the CSV export and the comparison page data, without a server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "log/manager.h"
#include "testing/temp_dir.h"
#include "web/diff_page.h"
#include "web/report_csv.h"
#include "web/report_page.h"

namespace quorvane::web {
namespace {

namespace fs = std::filesystem;
using model::SynchronizeOperationResult;

// CsvField has two separate concerns. A first character of =, +, -, @, tab or carriage return gets
// an apostrophe in front, so a spreadsheet reads text and not a formula. Quotes go around a value
// holding a comma, a quote, a line break or a leading blank, with inner quotes doubled and each
// line break written as CRLF. Both can apply: a leading carriage return becomes an apostrophe plus
// CRLF inside quotes. A tab behind its apostrophe needs no quotes, a trailing blank gets none, and
// bytes that are not UTF-8 pass unchanged.
TEST(ReportCsv, FieldsAreQuotedAndFormulasNeutralised) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain/name.txt", "plain/name.txt"},
      {"a,b.txt", "\"a,b.txt\""},
      {"say \"hi\".txt", "\"say \"\"hi\"\".txt\""},
      {"two\nlines", "\"two\r\nlines\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"lone\rcr", "\"lone\r\ncr\""},
      {" leading blank", "\" leading blank\""},
      {"\tleading tab", "'\tleading tab"},
      {"\rleading cr", "\"'\r\nleading cr\""},
      {"\xc2\xa0no-break space", "\"\xc2\xa0no-break space\""},
      {"trailing blank ", "trailing blank "},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"=1+2", "'=1+2"},
      {"+1", "'+1"},
      {"-2.txt", "'-2.txt"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"a=b", "a=b"},
      {"1024", "1024"},
      {"\xff\xfe", "\xff\xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvField(c.in), c.out) << c.in;
  EXPECT_EQ(CsvLine({"File", "Size", "Result"}), "File,Size,Result\r\n");
  EXPECT_EQ(CsvLine({"a,b", "", "File copied"}), "\"a,b\",,File copied\r\n");
}

TEST(ReportCsv, FileNamesAndDisposition) {
  // The civil time is paired with the machine's own offset around that moment (1709802300 is 09:05
  // UTC on that day), so the expected stamp matches it in whatever zone the tests run.
  const auto at = util::Time::FromCivil({2024, 3, 7, 9, 5, 0}, 0, util::LocalOffsetAt(1709802300));
  ASSERT_TRUE(at);
  const std::string stamp = "_202403070905.csv";
  // Sixty characters is the longest name kept whole; with one more the name is cut to 40, not to
  // 60.
  const std::string sixty(60, 'x');
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {"Photos", "quorvane_report_Photos" + stamp},
      {sixty, "quorvane_report_" + sixty + stamp},
      {sixty + "y", "quorvane_report_" + std::string(40, 'x') + stamp},
      // Characters, not bytes: 61 two-byte letters are cut to 40 of them.
      {[] { std::string s; for (int i = 0; i < 61; ++i) s += "é"; return s; }(),
       "quorvane_report_" + [] { std::string s; for (int i = 0; i < 40; ++i) s += "é"; return s; }() + stamp},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportFileName(c.name, *at), c.file) << c.name;

  EXPECT_EQ(AttachmentDisposition("quorvane_report_a.csv"),
            "attachment; filename=\"quorvane_report_a.csv\"");
  // Quotes, the backslash, CR and LF each turn into an underscore, so a project name can neither
  // end the quoted value nor start a header line of its own.
  EXPECT_EQ(AttachmentDisposition("q_\"x\"\\y\r\nSet-Cookie: a=b.csv"),
            "attachment; filename=\"q__x__y__Set-Cookie: a=b.csv\"");
  EXPECT_EQ(AttachmentDisposition("q_Übersicht.csv"), "attachment; filename=\"q_Übersicht.csv\"");
}

engine::SynchronizeFileItem item(const std::string& rel, SynchronizeOperationResult op,
                                 std::int64_t size = 0, const std::string& error = "") {
  engine::SynchronizeFileItem i;
  i.RelativePath = rel;
  // With Path unlike RelativePath, output that used the wrong one would not match the expected
  // text.
  i.Path = "/full" + rel;
  i.Operation = op;
  i.Size = size;
  i.ErrorMessage = error;
  return i;
}

// An empty list still yields a non-null SyncResult, which is a different case from a default
// ProjectSyncInfo with no result at all; the page tests use both.
projects::ProjectSyncInfo infoWith(std::vector<engine::SynchronizeFileItem> items) {
  projects::ProjectSyncInfo info;
  info.Status = model::ProjectSyncStatus::kDone;
  auto result = std::make_shared<engine::SynchronizeResult>();
  result->Items = std::move(items);
  info.SyncResult = result;
  return info;
}

// A local origin and an SFTP target, so one project covers two kinds of side: address, picture and
// full path come out differently for each.
model::Project localProject(const std::string& name) {
  model::Project p;
  p.Id = model::ProjectId(7);
  p.Name = name;
  p.Origin.Protocol = model::Protocol::kLocal;
  p.Origin.Directory = "/home/me/photos";
  p.Target.Protocol = model::Protocol::kSftp;
  p.Target.Hostname = "nas.example";
  p.Target.Directory = "/srv/backup";
  return p;
}

// Redirects TMPDIR to a directory of its own for each test, so that what exports() finds there was
// written by the test. The log goes to a second directory and does not count as an export. setenv
// changes the whole process, which is why TearDown puts the old value back.
class ReportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);
    auto m = log::Manager::NewFile((logDir.path() / "q.log").string(),
                                   {{"quorvane", "Quorvane", log::kDebug}});
    logs = std::move(m).value();
    logger = logs->ForCategory("quorvane");
  }
  void TearDown() override {
    if (saved.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", saved.c_str(), 1);
    }
  }
  std::vector<fs::path> exports() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path());
    return out;
  }
  std::string logText() {
    std::ifstream in(logDir.path() / "q.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Members are destroyed in reverse order, so the log manager goes before the directory that
  // holds its file.
  testing::TempDir tmp, logDir;
  std::string saved;
  std::unique_ptr<log::Manager> logs;
  log::Logger* logger = nullptr;
};

TEST_F(ReportFileTest, ExportFileIsOwnerOnlyHoldsEveryLineAndGoesAway) {
  auto info = infoWith({item("/a,b.txt", SynchronizeOperationResult::kCopied, 1024),
                        item("/=cmd|' /C calc'!A0", SynchronizeOperationResult::kCopied, 7),
                        item("/old.txt", SynchronizeOperationResult::kDeleted),
                        item("\\win.txt", SynchronizeOperationResult::kCopyFailed, 0, "denied")});
  // Longer than the write buffer, so the buffer is flushed on the way.
  std::string longName = "/" + std::string(5000, 'n');
  // SyncResult points to a const result, so the list is copied, extended and wrapped in a new
  // info.
  std::vector<engine::SynchronizeFileItem> items = info.SyncResult->Items;
  items.push_back(item(longName, SynchronizeOperationResult::kDeleteFailed, 0, "busy"));
  info = infoWith(items);

  auto file = generateSyncReport(*logger, localProject("P"), info);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  const fs::path path = (*file)->Path();
  EXPECT_EQ(path.parent_path(), tmp.path());
  EXPECT_EQ(path.filename().string().rfind("quorvane_export", 0), 0u);
  EXPECT_EQ(path.extension(), ".csv");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The leading slash or backslash is dropped before the formula check: the second item starts
  // with a slash, yet its cell gets the apostrophe. Lines keep the order of the items. Sizes
  // appear for the two copied files; the deleted and failed ones, with size 0, leave the column
  // empty, and a failure adds its message after a colon.
  EXPECT_EQ(text.str(), "File,Size,Result\r\n"
                        "\"a,b.txt\",1024,File copied\r\n"
                        "'=cmd|' /C calc'!A0,7,File copied\r\n"
                        "old.txt,,File deleted\r\n"
                        "win.txt,,File copy failed: denied\r\n" +
                            std::string(5000, 'n') + ",,File delete failed: busy\r\n");

  // Assigning an error replaces the held pointer, and with the last holder gone the file is
  // removed.
  file = util::Error::New("dropped");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ReportFileTest, CreationFailureIsAnErrorAndLogged) {
  setenv("TMPDIR", (tmp.path() / "missing").c_str(), 1);
  auto file = generateSyncReport(*logger, localProject("P"), infoWith({}));
  EXPECT_FALSE(file.ok());
  EXPECT_NE(logText().find("Error generating csv file: "), std::string::npos);
}

// A request for a project whose export is being written shares that export: one file, and
// both requests get it. Another project's export is its own, and the files are gone once every
// holder has let go.
TEST_F(ReportFileTest, ConcurrentExportsShareOneFilePerProject) {
  ReportExporter exporter(*logger);
  // Large enough that the first export is still being written when the second request comes.
  std::vector<engine::SynchronizeFileItem> many;
  for (int i = 0; i < 200000; ++i) {
    many.push_back(item("/f" + std::to_string(i), SynchronizeOperationResult::kCopied, i));
  }
  auto infoA = infoWith(std::move(many));
  auto infoB = infoWith({item("/b-only.txt", SynchronizeOperationResult::kDeleted)});
  model::Project a = localProject("A");
  model::Project b = localProject("B");
  // localProject gives both projects the id 7; b gets another to be a different project.
  b.Id = model::ProjectId(8);

  std::shared_ptr<const ReportFile> first, second, other;
  // Each thread writes its own pointer, and those are read only after the joins. t2 starts once
  // Running() shows the first export under way, so it can join that export instead of starting
  // one.
  std::thread t1([&] { first = *exporter.ExportReport(a, infoA); });
  while (exporter.Running() == 0) std::this_thread::yield();
  std::thread t2([&] { second = *exporter.ExportReport(a, infoA); });
  std::thread t3([&] { other = *exporter.ExportReport(b, infoB); });
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(exporter.Running(), 0u);

  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(first->Path(), second->Path());
  EXPECT_NE(first->Path(), other->Path());
  EXPECT_EQ(exports().size(), 2u);
  EXPECT_NE(logText().find("Current csv export in process, reusing results"), std::string::npos);
  std::ifstream in(other->Path(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "File,Size,Result\r\nb-only.txt,,File deleted\r\n");
  EXPECT_EQ(fs::file_size(first->Path()), fs::file_size(second->Path()));

  first.reset();
  EXPECT_EQ(exports().size(), 2u);  // the second request still reads it
  // Now the last holder of A's file lets go, then the sole holder of B's, and the directory is
  // empty.
  second.reset();
  other.reset();
  EXPECT_TRUE(exports().empty());
  // Once an export has ended, the next request writes a fresh one.
  auto again = exporter.ExportReport(b, infoB);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(exports().size(), 1u);
}

TEST(ReportPage, TablesTotalsAndSides) {
  model::Project project = localProject("A project with a long name");
  auto info = infoWith({item("/one.bin", SynchronizeOperationResult::kCopied, 1024),
                        item("/two.bin", SynchronizeOperationResult::kCopied, 1024),
                        item("/gone.txt", SynchronizeOperationResult::kDeleted),
                        item("/bad.txt", SynchronizeOperationResult::kCopyFailed, 0, "no space"),
                        item("/sub/three.bin", SynchronizeOperationResult::kCopied, 1024),
                        item("/kept.txt", SynchronizeOperationResult::kDeleteFailed, 0, "busy")});
  PageData page;
  page.JSBuild = "2_0_602";
  auto data = BuildReportPageData(page, project, info);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->JSBuild, "2_0_602");
  EXPECT_EQ(data->Name, "A project with a lon…");
  EXPECT_EQ(data->OriginAddr, "This PC");
  EXPECT_EQ(data->OriginPath, "/home/me/photos");
  EXPECT_EQ(data->OriginPathFull, "/home/me/photos");
  EXPECT_EQ(data->OriginImg, "f2.svg");
  EXPECT_EQ(data->DestAddr, "nas.example");
  EXPECT_EQ(data->DestPath, "/srv/backup");
  // The full path is filled for the local side and left empty for the SFTP one.
  EXPECT_EQ(data->DestPathFull, "");
  EXPECT_EQ(data->DestImg, "c1.svg");
  // Flattens each row to path|size|result, with |E for an error, so a whole table compares as a
  // list of strings.
  auto paths = [](const std::vector<ReportPageSyncItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Path + "|" + i.Size + "|" + i.Result + (i.Error ? "|E" : ""));
    return out;
  };
  EXPECT_EQ(paths(data->ItemsCopied),
            (std::vector<std::string>{"one.bin|1 KB|", "two.bin|1 KB|", "sub/three.bin|1 KB|"}));
  EXPECT_EQ(paths(data->ItemsDeleted), (std::vector<std::string>{"gone.txt||"}));
  EXPECT_EQ(paths(data->ItemsError),
            (std::vector<std::string>{"bad.txt||File copy failed: no space|E",
                                      "kept.txt||File delete failed: busy|E"}));
  EXPECT_EQ(data->TotalCopied, "3 KB");

  // The total shows only when the result holds more than one item, of whatever kind.
  EXPECT_EQ(BuildReportPageData(page, project,
                                infoWith({item("/one.bin", SynchronizeOperationResult::kCopied, 1024)}))
                ->TotalCopied,
            "");
  // The deleted item brings the count to two, so the total shows: 1536 / 1024 = 1.5.
  EXPECT_EQ(BuildReportPageData(page, project,
                                infoWith({item("/one.bin", SynchronizeOperationResult::kCopied, 1536),
                                          item("/x", SynchronizeOperationResult::kDeleted)}))
                ->TotalCopied,
            "1.5 KB");
  // No page without a result with items.
  EXPECT_FALSE(BuildReportPageData(page, project, infoWith({})));
  EXPECT_FALSE(BuildReportPageData(page, project, projects::ProjectSyncInfo{}));
  EXPECT_EQ(ShortProjectName("exactly twenty chars"), "exactly twenty chars");
  // Twenty-one characters, all but the last two bytes long: the cut counts characters, so 20
  // letters stay.
  EXPECT_EQ(ShortProjectName("ÄÖÜäöüÄÖÜäöüÄÖÜäöüÄÖx"), "ÄÖÜäöüÄÖÜäöüÄÖÜäöüÄÖ…");
}

// For the local protocol the disk type decides, and a local disk whose directory starts with two
// backslashes is drawn like a network one. FTP and SFTP share a pair of pictures. No protocol, or
// a disk type number without a picture, gives an empty name for both sides.
TEST(ReportPage, SidePictures) {
  struct Case {
    model::Protocol proto;
    model::DiskType disk;
    std::string dir;
    std::string origin, target;
  } cases[] = {
      {model::Protocol::kLocal, model::DiskType::kLocal, "/home/me", "f2.svg", "f3.svg"},
      {model::Protocol::kLocal, model::DiskType::kLocal, "\\\\host\\share\\x", "sharef2.svg", "sharef3.svg"},
      {model::Protocol::kLocal, model::DiskType::kUsb, "/media/usb", "hdd2.svg", "hdd.svg"},
      {model::Protocol::kLocal, model::DiskType::kNetwork, "/mnt/nfs", "sharef2.svg", "sharef3.svg"},
      // The share test is for local disks only.
      {model::Protocol::kLocal, model::DiskType::kUsb, "\\\\host\\share", "hdd2.svg", "hdd.svg"},
      {model::Protocol::kFtp, model::DiskType::kLocal, "/pub", "c2.svg", "c1.svg"},
      {model::Protocol::kSftp, model::DiskType::kLocal, "/srv", "c2.svg", "c1.svg"},
      {model::Protocol::kNone, model::DiskType::kLocal, "/x", "", ""},
      {model::Protocol::kLocal, model::DiskType::FromNumber(9), "/x", "", ""},
  };
  for (const auto& c : cases) {
    model::SyncServer side;
    side.Protocol = c.proto;
    side.DiskType = c.disk;
    side.Directory = c.dir;
    EXPECT_EQ(SidePicture(side, true), c.origin) << c.dir;
    EXPECT_EQ(SidePicture(side, false), c.target) << c.dir;
  }
}

// A page needs the simulated state, the id of the run the info belongs to, a non-empty result list
// and a path that stays inside the project. The refusals further down each break one of these and
// leave the others intact.
TEST(DiffPage, DataAndRefusals) {
  model::Project project = localProject("P");
  projects::ProjectSyncInfo info;
  info.SyncId = model::ProjectSyncId(5);
  info.Status = model::ProjectSyncStatus::kSimulated;
  engine::SimulateFileItem found;
  found.Path = "/docs/a b.txt";
  found.OriginSize = 10240;
  found.OriginModTime = util::Time::FromUnix(1678179900, 0, 0);  // Mar 7 2023, 09:05 UTC
  found.DestinationSize = 1;
  // One day earlier at an offset of 3600 seconds: 09:05 UTC becomes 10:05 on Mar 6, and the ISO
  // form ends in +01:00 where offset 0 gives Z.
  found.DestinationModTime = util::Time::FromUnix(1678179900 - 86400, 0, 3600);
  info.SimulateResults = std::make_shared<const engine::SimulateResults>(
      std::vector<engine::SimulateFileItem>{found});
  const model::ProjectSyncId run(5);

  // The requested path has no leading slash while the stored item's has one; they still match.
  auto data = BuildDiffPageData(PageData{}, project, info, run, "docs/a b.txt");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Path, "docs/a b.txt");
  EXPECT_EQ(data->File, "a b.txt");
  EXPECT_EQ(data->Origin.Dir, "/home/me/photos");
  EXPECT_EQ(data->Origin.DirFull, "/home/me/photos");
  EXPECT_EQ(data->Origin.Path, "/home/me/photos/docs/a b.txt");
  EXPECT_EQ(data->Origin.PathFull, "/home/me/photos/docs/a b.txt");
  EXPECT_EQ(data->Origin.Size, "10 KB");
  EXPECT_EQ(data->Origin.Modified, "Mar 7 2023, 09:05");
  EXPECT_EQ(data->Origin.ModifiedDateTime, "2023-03-07T09:05:00Z");
  EXPECT_EQ(data->Destination.Dir, "/srv/backup");
  EXPECT_EQ(data->Destination.DirFull, "");
  EXPECT_EQ(data->Destination.Path, "/srv/backup/docs/a b.txt");
  EXPECT_EQ(data->Destination.PathFull, "");
  EXPECT_EQ(data->Destination.Size, "1 byte");
  EXPECT_EQ(data->Destination.Modified, "Mar 6 2023, 10:05");
  EXPECT_EQ(data->Destination.ModifiedDateTime, "2023-03-06T10:05:00+01:00");

  // A path without a result still shows the page, without sizes and times.
  auto missing = BuildDiffPageData(PageData{}, project, info, run, "docs/other.txt/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->File, "other.txt");
  EXPECT_EQ(missing->Origin.Size, "");
  EXPECT_EQ(missing->Destination.Modified, "");
  EXPECT_EQ(missing->Destination.ModifiedDateTime, "");

  EXPECT_FALSE(BuildDiffPageData(PageData{}, project, info, run, ""));
  EXPECT_FALSE(BuildDiffPageData(PageData{}, project, info, model::ProjectSyncId(4), "docs/a b.txt"));
  EXPECT_FALSE(BuildDiffPageData(PageData{}, project, info, model::ProjectSyncId(), "docs/a b.txt"));
  // In each of these the .. segments outnumber the folders before them, with a backslash counting
  // as a separator too.
  for (const char* climbing : {"../../etc/passwd", "docs/../../x", "..", "docs\\..\\..\\x"}) {
    EXPECT_FALSE(BuildDiffPageData(PageData{}, project, info, run, climbing)) << climbing;
  }
  // Two dots at the start of a longer name are no step up.
  EXPECT_TRUE(BuildDiffPageData(PageData{}, project, info, run, "docs/..name"));
  projects::ProjectSyncInfo done = info;
  done.Status = model::ProjectSyncStatus::kDone;
  EXPECT_FALSE(BuildDiffPageData(PageData{}, project, done, run, "docs/a b.txt"));
  projects::ProjectSyncInfo empty = info;
  // An empty list refuses the page, unlike a non-empty list that just lacks the path.
  empty.SimulateResults = std::make_shared<const engine::SimulateResults>();
  EXPECT_FALSE(BuildDiffPageData(PageData{}, project, empty, run, "docs/a b.txt"));

  struct {
    const char* path;
    const char* file;
  } names[] = {{"a.txt", "a.txt"}, {"x/y/z.txt", "z.txt"}, {"x/y//", "y"}, {"///", "/"}};
  // Trailing slashes are ignored before the last segment is taken, so x/y// gives y; a path of
  // slashes alone gives one slash.
  for (const auto& n : names) EXPECT_EQ(DiffFileName(n.path), n.file) << n.path;
}

}  // namespace
}  // namespace quorvane::web
