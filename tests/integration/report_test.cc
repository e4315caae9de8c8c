// The report page, the CSV export and the comparison page of the running program, after real
// simulations and synchronisations.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "integration/program.h"
#include "testing/ftp_server.h"
#include "testing/temp_dir.h"
#include "web/http_client.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using testing::JsonString;
using testing::FtpSide;
using testing::LocalSide;
using testing::Program;

// The part of a page from the element with this id to the end of that element's tag name.
std::string element(const std::string& html, const std::string& id, const std::string& tag) {
  // The result starts at the id attribute, not at the opening bracket, and ends at the first
  // closing tag of that name, so a nested element of the same kind would cut it short. An absent
  // id gives an empty string, which the tests use to assert that a table is missing.
  std::size_t at = html.find("id=\"" + id + "\"");
  if (at == std::string::npos) return {};
  std::size_t end = html.find("</" + tag + ">", at);
  return html.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice
  // in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Counts the export files created in a folder, from the moment it is made.
class CreationCounter {
 public:
  explicit CreationCounter(const fs::path& folder) {
    // Watching creations also catches files that are deleted again before anyone lists the folder.
    // The non-blocking descriptor lets Exports() stop when the queue is empty instead of waiting
    // for another event.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_CREATE);
  }
  ~CreationCounter() {
    if (fd_ >= 0) close(fd_);
  }
  int Exports() {
    // The events are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      // Ends the loop when no event is left. If the descriptor could not be opened, read fails at
      // once and the count stays 0.
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && std::string(e->name).rfind("quorvane_export", 0) == 0) ++exports_;
        // Records vary in size: a fixed header followed by len bytes of name, padded with null
        // bytes. Building a std::string from the name stops at the first of them.
        p += sizeof(inotify_event) + e->len;
      }
    }
    // Reading consumes the events, so the total is kept in the member and a later call adds to it.
    return exports_;
  }

 private:
  int fd_ = -1;
  int exports_ = 0;
};

// Gives each test its own temporary folder and running program, with helpers that save a project,
// simulate it and synchronise it through the API. The usual order is save, simulate, synchronize,
// since the last needs the items of the simulation; synced() does all three on two local folders.
class ReportTest : public ::testing::Test {
 protected:
  ReportTest() {
    // The folder has to exist before the program starts with TMPDIR pointing at it. Having it
    // apart from the system's own lets exportsLeft() and CreationCounter see this program's
    // exports alone.
    fs::create_directories(tmp());
    program = std::make_unique<Program>(dir / "data", Program::Options{{{"TMPDIR", tmp().string()}}});
  }

  fs::path tmp() const { return dir / "tmp"; }

  std::vector<fs::path> exportsLeft() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp())) {
      if (e.path().filename().string().rfind("quorvane_export", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  // The name and id are plain text and get quoted here, while origin and target are inserted as
  // finished JSON, such as the result of LocalSide(). Passing the id of a saved project changes
  // that project. With deleteOrphaned on, a file found only in the target becomes a deletion.
  std::string save(const std::string& name, const std::string& origin, const std::string& target,
                   const std::string& id = "tmp-1") {
    bj::value r = program->PostJson(
        "/api/project", R"({"id":)" + JsonString(id) + R"(,"name":)" + JsonString(name) +
                            R"(,"origin":)" + origin + R"(,"target":)" + target +
                            R"(,"settings":{"changeDetect":"time","deleteOrphaned":true}})");
    EXPECT_TRUE(r.at("ok").as_bool()) << r;
    // The expectation above does not stop the test, so a refused project yields an empty id.
    return r.at("ok").as_bool() ? std::string(r.at("project").at("id").as_string()) : "";
  }

  static std::string idBody(const std::string& id) { return R"({"id":)" + JsonString(id) + "}"; }

  // Simulates; the simulation's answer (items and the run number), or null.
  bj::value simulate(const std::string& id) {
    EXPECT_TRUE(program->PostJson("/api/simulate", idBody(id)).at("ok").as_bool());
    bj::value sim = program->WaitFor("/api/simulate-result", idBody(id), "simulated");
    EXPECT_FALSE(sim.is_null()) << "no simulation result";
    return sim;
  }

  // Synchronises every preselected item of `sim` (after `between` ran); the result, or null.
  bj::value synchronize(const std::string& id, const bj::value& sim,
                        const std::function<void()>& between = {}) {
    std::string items;
    for (const auto& item : sim.at("info").at("items").as_array()) {
      // Items with s false are left out; the others go back with their p and t unchanged. If none
      // remain, the request carries an empty list, which is still a valid synchronisation.
      if (!item.at("s").as_bool()) continue;
      if (!items.empty()) items += ",";
      items += R"({"p":)" + JsonString(std::string(item.at("p").as_string())) + R"(,"t":)" +
               JsonString(std::string(item.at("t").as_string())) + "}";
    }
    // Runs after the item list is fixed and before the request goes out, so a file removed here is
    // still asked for and its copy fails.
    if (between) between();
    bj::value sync = program->PostJson(
        "/api/synchronize", R"({"id":)" + JsonString(id) + R"(,"items":[)" + items + "]}");
    EXPECT_TRUE(sync.at("ok").as_bool()) << sync;
    bj::value done = program->WaitFor("/api/sync-result", idBody(id), "done");
    EXPECT_FALSE(done.is_null()) << "no synchronisation result";
    return done;
  }

  // A local project over origin/ and target/ below `sub`, simulated and synchronised.
  std::string synced(const std::string& name, const std::string& sub,
                     const std::function<void()>& between = {}) {
    std::string id = save(name, LocalSide(dir / (sub + "/origin")), LocalSide(dir / (sub + "/target")));
    bj::value sim = simulate(id);
    // Without a simulation there is nothing to pick items from, so the synchronisation is skipped.
    // The id is returned either way.
    if (!sim.is_null()) synchronize(id, sim, between);
    return id;
  }

  // Declared before program and therefore destroyed after it: the program is stopped, and saves
  // its data, while its folder still exists.
  testing::TempDir dir;
  std::unique_ptr<Program> program;
};

TEST_F(ReportTest, SizesTotalsAndTables) {
  for (const char* f : {"a.bin", "b.bin", "sub/c.bin"}) {
    dir.WriteFile(std::string("three/origin/") + f, std::string(1024, 'x'));
  }
  // Creating the subfolder on the target side beforehand leaves the three files as the only
  // differences, which the exact CSV comparison below relies on.
  fs::create_directories(dir / "three/target/sub");
  const std::string three = synced("Three copies", "three");
  auto page = program->Get("/report?id=" + three);
  ASSERT_EQ(page.status, 200u) << page.body;
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  const std::string copied = element(page.body, "report-copied", "table");
  // Three files of 1024 bytes give three cells of 1 KB. The total of 3072 bytes reads 3 KB and so
  // is not counted here.
  EXPECT_EQ(count(copied, ">1 KB<"), 3u) << copied;
  EXPECT_NE(copied.find("<td class=\"report-path\">sub/c.bin</td>"), std::string::npos) << copied;
  EXPECT_NE(copied.find("<tfoot><tr><th>Total</th><th class=\"report-size\">3 KB</th>"),
            std::string::npos)
      << copied;
  // An empty string means the page has no such table at all, not a table without rows.
  EXPECT_EQ(element(page.body, "report-deleted", "table"), "");
  EXPECT_EQ(element(page.body, "report-errors", "table"), "");
  EXPECT_NE(page.body.find("Report <span class=\"report-name\">Three copies</span>"),
            std::string::npos);
  // Both sides are local folders, linked for the file manager.
  EXPECT_NE(page.body.find("src=\"images/f2.svg\""), std::string::npos);
  EXPECT_NE(page.body.find("src=\"images/f3.svg\""), std::string::npos);
  EXPECT_NE(page.body.find("data-folder=\"" + (dir / "three/origin").string() + "\""),
            std::string::npos);
  EXPECT_NE(page.body.find("data-p=\"re\""), std::string::npos);

  // One copied file alone: no total.
  dir.WriteFile("one/origin/only.txt", "1");
  fs::create_directories(dir / "one/target");
  auto one = program->Get("/report?id=" + synced("One copy", "one"));
  ASSERT_EQ(one.status, 200u);
  EXPECT_NE(element(one.body, "report-copied", "table").find(">1 byte<"), std::string::npos);
  EXPECT_EQ(one.body.find("<tfoot>"), std::string::npos);

  // One copy and one deletion: the total shows although one file was copied.
  dir.WriteFile("mixed/origin/new.txt", std::string(2048, 'n'));
  dir.WriteFile("mixed/target/orphan.txt", "no origin");
  auto mixed = program->Get("/report?id=" + synced("Copy and delete", "mixed"));
  ASSERT_EQ(mixed.status, 200u);
  EXPECT_NE(element(mixed.body, "report-copied", "table").find("<tfoot><tr><th>Total</th><th class=\"report-size\">2 KB</th>"),
            std::string::npos)
      << mixed.body;
  EXPECT_NE(element(mixed.body, "report-deleted", "table").find(">orphan.txt<"), std::string::npos);

  auto csv = program->Get("/report-csv?id=" + three);
  ASSERT_EQ(csv.status, 200u);
  EXPECT_EQ(csv.Header("content-type"), "text/csv");
  // The twelve digits before the extension cannot be known in advance, so the name is matched by
  // pattern. The space in the project name is kept.
  EXPECT_TRUE(std::regex_match(csv.Header("content-disposition"),
                               std::regex(R"(attachment; filename="quorvane_report_Three copies_\d{12}\.csv")")))
      << csv.Header("content-disposition");
  // Unlike the page, the CSV gives sizes as plain byte counts, and its lines end in CR LF.
  EXPECT_EQ(csv.body, "File,Size,Result\r\na.bin,1024,File copied\r\nb.bin,1024,File copied\r\n"
                      "sub/c.bin,1024,File copied\r\n")
      << csv.body;
  // The export passes through a file in TMPDIR, which has to be gone once the download is
  // complete.
  EXPECT_TRUE(exportsLeft().empty());
}

// Names from the file system and from the user reach the page escaped and the CSV quoted or
// neutralised; a copy that fails is listed as an error in both.
TEST_F(ReportTest, HostileNamesAndFailures) {
  // Each name tries one hazard: a comma or a double quote for the CSV fields, a leading =, @, TAB
  // or CR for spreadsheet formulas, and markup for the page. vanishes.txt is harmless and serves
  // the failed copy.
  const std::vector<std::string> files = {"a,b.txt", "=HYPERLINK(\"x\").txt", "@cmd.txt",
                                          "<img src=x onerror=alert(1)>.txt", "quote\"d.txt",
                                          "vanishes.txt", "\t=1+2.txt", "\r=3+4.txt"};
  // "content" is 7 bytes long, hence the 7 in the CSV rows below.
  for (const auto& f : files) dir.WriteFile("h/origin/" + f, "content");
  fs::create_directories(dir / "h/target");
  const std::string name = "<script>alert(\"x\")</script> & 'q'";
  // The file goes away between simulation and synchronisation, so the program is told to copy
  // something that no longer exists.
  const std::string id = synced(name, "h", [&] { fs::remove(dir / "h/origin/vanishes.txt"); });

  auto page = program->Get("/report?id=" + id);
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.body.find("<img src=x"), std::string::npos);
  // The page shortens the name to 20 characters and an ellipsis. The cut falls after the slash of
  // the closing script tag and is made before escaping, since counting the longer entities would
  // end the text much earlier.
  EXPECT_NE(page.body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/…"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("&lt;img src=x onerror=alert(1)&gt;.txt"), std::string::npos);
  EXPECT_NE(page.body.find("quote&quot;d.txt"), std::string::npos);
  const std::string errors = element(page.body, "report-errors", "table");
  // The text after the colon is the cause of the failure and is left open.
  EXPECT_NE(errors.find(">vanishes.txt</td><td>File copy failed: "), std::string::npos) << errors;
  EXPECT_EQ(element(page.body, "report-copied", "table").find("vanishes"), std::string::npos);

  auto csv = program->Get("/report-csv?id=" + id);
  ASSERT_EQ(csv.status, 200u);
  EXPECT_EQ(csv.body.rfind("File,Size,Result\r\n", 0), 0u);
  // The line breaks on both sides of the searched text make it match a whole row, so an extra
  // quote or prefix would be noticed.
  EXPECT_NE(csv.body.find("\r\n\"a,b.txt\",7,File copied\r\n"), std::string::npos) << csv.body;
  // Both rules apply to this name: an apostrophe goes in front of the equals sign, then the field
  // is quoted and its inner quotes are doubled. The @cmd.txt row needs the apostrophe alone and
  // stays unquoted.
  EXPECT_NE(csv.body.find("\r\n\"'=HYPERLINK(\"\"x\"\").txt\",7,File copied\r\n"),
            std::string::npos);
  EXPECT_NE(csv.body.find("\r\n'@cmd.txt,7,File copied\r\n"), std::string::npos);
  // Leading TAB and CR, which some spreadsheets skip before looking for a formula.
  EXPECT_NE(csv.body.find("\r\n'\t=1+2.txt,7,File copied\r\n"), std::string::npos) << csv.body;
  // A CR forces quoting in addition to the apostrophe, while the TAB in the row before does not.
  EXPECT_NE(csv.body.find("\r\n\"'\r\n=3+4.txt\",7,File copied\r\n"), std::string::npos);
  EXPECT_NE(csv.body.find("\r\n\"quote\"\"d.txt\",7,File copied\r\n"), std::string::npos);
  // A failed copy has no size, so the field between the two commas is empty.
  EXPECT_NE(csv.body.find("\r\nvanishes.txt,,File copy failed: "), std::string::npos);
  // The project name cannot break out of the quoted file name.
  EXPECT_TRUE(std::regex_match(
      csv.Header("content-disposition"),
      std::regex(R"(attachment; filename="quorvane_report_<script>alert\(_x_\)</script> & 'q'_\d{12}\.csv")")))
      << csv.Header("content-disposition");
}

TEST_F(ReportTest, LongNamesRenamesAndDeletions) {
  dir.WriteFile("l/origin/f.txt", "f");
  fs::create_directories(dir / "l/target");
  // 61 characters in three distinguishable runs, so each cut shows where it falls: the CSV file
  // name keeps 40, all of a and b, and the page keeps the 20 of a followed by an ellipsis.
  const std::string longName = std::string(20, 'a') + std::string(20, 'b') + std::string(21, 'c');
  const std::string id = synced(longName, "l");
  auto csv = program->Get("/report-csv?id=" + id);
  ASSERT_EQ(csv.status, 200u);
  EXPECT_TRUE(std::regex_match(
      csv.Header("content-disposition"),
      std::regex("attachment; filename=\"quorvane_report_" + std::string(20, 'a') +
                 std::string(20, 'b') + R"(_\d{12}\.csv")")))
      << csv.Header("content-disposition");
  EXPECT_NE(program->Get("/report?id=" + id).body.find(std::string(20, 'a') + "…"), std::string::npos);

  // Renamed after the synchronisation: the report carries the new name.
  save("Renamed", LocalSide(dir / "l/origin"), LocalSide(dir / "l/target"), id);
  // Only the project was saved again, under its existing id. No new run took place, so the earlier
  // result is shown with the current name.
  EXPECT_NE(program->Get("/report?id=" + id).body.find(">Renamed<"), std::string::npos);
  EXPECT_NE(program->Get("/report-csv?id=" + id).Header("content-disposition").find("quorvane_report_Renamed_"),
            std::string::npos);

  // Deleted: nothing to report any more.
  program->PostJson("/api/delete-project", idBody(id));
  // Both addresses lead back to the start page instead of answering with an error status.
  for (const std::string route : {"/report?id=", "/report-csv?id="}) {
    auto r = program->Get(route + id);
    EXPECT_EQ(r.status, 302u) << route;
    EXPECT_EQ(r.Header("location"), "/");
  }
}

TEST_F(ReportTest, RedirectsWithoutAResult) {
  dir.WriteFile("r/origin/f.txt", "f");
  fs::create_directories(dir / "r/target");
  const std::string id = save("Simulated only", LocalSide(dir / "r/origin"), LocalSide(dir / "r/target"));
  // Saved but not run. Its folders are not created, as nothing reads them here.
  const std::string never = save("Never run", LocalSide(dir / "n/origin"), LocalSide(dir / "n/target"));
  bj::value sim = simulate(id);
  ASSERT_FALSE(sim.is_null());
  const std::string run(sim.at("info").at("syncId").as_string());

  // Covers a missing, empty or unknown id, projects without a synchronisation, and comparison
  // requests with a missing or empty path, a run number that is not numeric, is empty or is one
  // too high, and a path that climbs out of the folder.
  const std::vector<std::string> redirected = {
      "/report", "/report?id=", "/report?id=nope", "/report?id=" + never, "/report?id=" + id,
      "/report-csv", "/report-csv?id=%3Cscript%3E", "/report-csv?id=" + never, "/report-csv?id=" + id,
      "/diff?i=" + id + "&s=" + run, "/diff?i=" + id + "&s=" + run + "&p=",
      "/diff?i=nope&s=" + run + "&p=f.txt", "/diff?i=" + never + "&s=1&p=f.txt",
      "/diff?i=" + id + "&s=x" + run + "&p=f.txt", "/diff?i=" + id + "&s=&p=f.txt",
      "/diff?i=" + id + "&s=" + std::to_string(std::stoul(run) + 1) + "&p=f.txt",
      "/diff?i=" + id + "&s=" + run + "&p=..%2F..%2Fetc%2Fpasswd"};
  for (const auto& target : redirected) {
    auto r = program->Get(target);
    EXPECT_EQ(r.status, 302u) << target;
    EXPECT_EQ(r.Header("location"), "/") << target;
  }
  // The same request with valid values works, which shows that the redirects above come from the
  // altered parameters.
  EXPECT_EQ(program->Get("/diff?i=" + id + "&s=" + run + "&p=f.txt").status, 200u);

  // A synchronisation with nothing to do still has a result: the CSV holds the heading only,
  // the page is not shown.
  synchronize(id, bj::parse(R"({"info":{"items":[]}})"));
  EXPECT_EQ(program->Get("/report?id=" + id).status, 302u);
  auto csv = program->Get("/report-csv?id=" + id);
  EXPECT_EQ(csv.status, 200u);
  EXPECT_EQ(csv.body, "File,Size,Result\r\n");
  // Once synchronised, the run is no longer a simulation to compare.
  EXPECT_EQ(program->Get("/diff?i=" + id + "&s=" + run + "&p=f.txt").status, 302u);
}

// Many simultaneous downloads for two projects: each gets its own project's file, requests that
// meet a running export share it, and no export file is left behind.
TEST_F(ReportTest, ConcurrentExports) {
  // The expected CSV is built alongside the files. Path and size both depend on k, so an answer
  // meant for the other project cannot match: the first rows are p0/f1000.txt with size 1 and
  // p1/f1000.txt with size 2.
  std::string expected[2];
  std::string ids[2];
  for (int k = 0; k < 2; ++k) {
    const std::string sub = "c" + std::to_string(k);
    expected[k] = "File,Size,Result\r\n";
    for (int i = 0; i < 300; ++i) {
      // Starting at 1000 keeps the numbers at four digits, 1000 to 1299, so sorting by name gives
      // the order in which the rows are built.
      std::string f = "p" + std::to_string(k) + "/f" + std::to_string(1000 + i) + ".txt";
      dir.WriteFile(sub + "/origin/" + f, std::string(k + 1, 'x'));
      expected[k] += f + "," + std::to_string(k + 1) + ",File copied\r\n";
    }
    fs::create_directories(dir / (sub + "/target/p" + std::to_string(k)));
    ids[k] = synced("Project " + std::to_string(k), sub);
  }

  // Set up after the synchronisations and before the first download, so it sees the creations that
  // the requests below cause.
  CreationCounter created(tmp());
  constexpr int kRequests = 8;
  std::vector<std::future<web::testing::HttpResult>> answers;
  for (int i = 0; i < kRequests; ++i) {
    for (int k = 0; k < 2; ++k) {
      // The async policy gives each request its own thread; a deferred one would run only inside
      // get(), one after the other. The id is copied into the lambda, as k changes while the
      // threads run.
      answers.push_back(std::async(std::launch::async, [this, id = ids[k]] {
        return web::testing::Fetch(program->port(), boost::beast::http::verb::get,
                                   "/report-csv?id=" + id);
      }));
    }
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto r = answers[i].get();
    ASSERT_EQ(r.status, 200u) << r.error;
    // Sorted by path, as the synchronizer runs them in the order asked.
    EXPECT_EQ(r.body, expected[i % 2]) << i;
  }
  // Each project needs at least one export, which gives 2, and no request may cause more than one,
  // which gives 16. How many are shared depends on timing, so the log line is required only when
  // fewer than 16 files were made.
  const int files = created.Exports();
  EXPECT_GE(files, 2);
  EXPECT_LE(files, 2 * kRequests);
  if (files < 2 * kRequests) {
    EXPECT_NE(program->Log().find("Current csv export in process, reusing results"), std::string::npos);
  }
  EXPECT_TRUE(exportsLeft().empty());
}

// The comparison page of a simulated pair: local origin, local or FTP target.
TEST_F(ReportTest, DiffPageData) {
  // 10240 bytes show as 10 KB and the five letters of the other side as 5 bytes, so swapped sides
  // would be noticed.
  dir.WriteFile("d/origin/docs/note.txt", std::string(10240, 'o'));
  dir.WriteFile("d/target/docs/note.txt", "short");
  const std::string id = save("Diff", LocalSide(dir / "d/origin"), LocalSide(dir / "d/target"));
  bj::value sim = simulate(id);
  ASSERT_FALSE(sim.is_null());
  const std::string run(sim.at("info").at("syncId").as_string());

  // The slash in the path is sent encoded here and plain in the request for the remote project
  // below; both have to work.
  auto page = program->Get("/diff?i=" + id + "&s=" + run + "&p=docs%2Fnote.txt");
  ASSERT_EQ(page.status, 200u) << page.body;
  const std::string origin = element(page.body, "diff-origin", "div");
  const std::string target = element(page.body, "diff-destination", "div");
  const std::string originFile = (dir / "d/origin/docs/note.txt").string();
  EXPECT_NE(page.body.find("<h1 class=\"title is-4 diff-file\" title=\"docs/note.txt\">note.txt</h1>"),
            std::string::npos);
  EXPECT_NE(origin.find("data-file=\"" + originFile + "\""), std::string::npos) << origin;
  EXPECT_NE(origin.find("data-folder=\"" + (dir / "d/origin").string() + "\""), std::string::npos);
  EXPECT_NE(origin.find(">10 KB<"), std::string::npos);
  EXPECT_NE(target.find(">5 bytes<"), std::string::npos) << target;
  // The time depends on when and in which zone the test runs, so only its form is checked. The raw
  // string needs the delimiter re because the pattern itself contains a closing parenthesis
  // followed by a quote.
  EXPECT_TRUE(std::regex_search(origin, std::regex(R"re(<time class="diff-modified" datetime="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)">[A-Z][a-z]{2} \d{1,2} \d{4}, \d\d:\d\d</time>)re")))
      << origin;
  EXPECT_NE(page.body.find("src=\"js/diff2html-ui.min.js"), std::string::npos);
  EXPECT_NE(page.body.find("data-p=\"d\""), std::string::npos);

  // A path without a result: the page, without sizes and times.
  auto missing = program->Get("/diff?i=" + id + "&s=" + run + "&p=%3Cb%3E%22x%22.txt");
  // An unknown path inside the folder still gets the page, unlike one that leads out of it. The
  // name, <b>"x".txt once decoded, has to appear escaped.
  ASSERT_EQ(missing.status, 200u);
  EXPECT_EQ(missing.body.find("<time"), std::string::npos);
  EXPECT_EQ(missing.body.find("<b>\"x\""), std::string::npos);
  EXPECT_NE(missing.body.find("&lt;b&gt;&quot;x&quot;.txt"), std::string::npos);

  // A remote target: its folder and path as the server sees them, nothing to open locally.
  std::string why;
  auto server = testing::FtpServer::Python("plain", &why);
  // A server that does not start counts as a failure, not a skip, and the reason is reported.
  if (!server) {
    ADD_FAILURE() << "cannot start the FTP server: " << why;
    return;
  }
  // The text is 11 bytes long, the size expected on the target side below.
  server->WriteFile("site/docs/note.txt", "remote copy");
  const std::string remote = save("Remote diff", LocalSide(dir / "d/origin"), FtpSide(*server, "/site"));
  bj::value rsim = simulate(remote);
  ASSERT_FALSE(rsim.is_null());
  auto rpage = program->Get("/diff?i=" + remote + "&s=" +
                            std::string(rsim.at("info").at("syncId").as_string()) + "&p=docs/note.txt");
  ASSERT_EQ(rpage.status, 200u) << rpage.body;
  const std::string rtarget = element(rpage.body, "diff-destination", "div");
  EXPECT_NE(rtarget.find("<p class=\"diff-dir\">/site</p>"), std::string::npos) << rtarget;
  EXPECT_NE(rtarget.find("<p class=\"diff-path\">/site/docs/note.txt</p>"), std::string::npos);
  EXPECT_NE(rtarget.find(">11 bytes<"), std::string::npos);
  // These attributes carry local paths for opening a file or folder, so the remote side must have
  // neither.
  EXPECT_EQ(rtarget.find("data-file="), std::string::npos);
  EXPECT_EQ(rtarget.find("data-folder="), std::string::npos);
}

}  // namespace
}  // namespace quorvane
