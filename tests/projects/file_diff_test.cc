/*
 * Exercises the line diff and the background comparison of a project's two local copies. The first
 * half feeds text pairs to UnifiedDiff, with the target first, and compares the exact output, the
 * hunk headers, or the result of applying the diff back to the target. The second half drives
 * DiffFiles through a fixture whose run record stands for the latest simulation. A request is
 * either refused at once or starts a comparison, and the tests then poll until its status leaves
 * kFetching.
 */
#include "projects/file_diff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "testing/temp_dir.h"

namespace quorvane::projects {
namespace {

using namespace std::chrono_literals;

// --- the hunk formatter ------------------------------------------------------------------------

std::string numbered(int from, int to, int changed = -1, const std::string& as = "") {
  // With changed left at -1 no line is replaced for the positive ranges used here. For example,
  // numbered(1, 3, 2, "x") gives "1\nx\n3\n".
  std::string out;
  for (int i = from; i <= to; ++i) out += (i == changed ? as : std::to_string(i)) + "\n";
  return out;
}

// The target is the old text and the origin the new one, so "-" lines come from target and "+"
// lines from origin.
struct DiffCase {
  const char* name;
  std::string target;
  std::string origin;
  std::string want;  // without the two file lines
};

TEST(UnifiedDiffTest, Table) {
  const std::string ten = numbered(1, 10);
  const DiffCase cases[] = {
      {"identical", ten, ten, ""},
      {"both empty", "", "", ""},
      {"a changed line: target's text, then origin's", ten, numbered(1, 10, 5, "five"),
       "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
      {"first line, context after only", ten, numbered(1, 10, 1, "one"),
       "@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n 4\n"},
      {"last line, context before only", ten, numbered(1, 10, 10, "ten"),
       "@@ -7,4 +7,4 @@\n 7\n 8\n 9\n-10\n+ten\n"},
      {"into an empty target", "", "a\n", "@@ -0,0 +1 @@\n+a\n"},
      {"everything deleted", "a\nb\n", "", "@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"a line inserted names the line before on the empty side", "a\nb\n", "a\nx\nb\n",
       "@@ -1,2 +1,3 @@\n a\n+x\n b\n"},
      {"last lines without line end", "a\nb", "a\nc",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"},
      {"only the final line end differs", "a\n", "a", "@@ -1 +1 @@\n-a\n+a\n\\ No newline at end of file\n"},
      {"CRLF lines differ from LF lines", "a\r\nb\r\n", "a\r\nb\n", "@@ -1,2 +1,2 @@\n a\r\n-b\r\n+b\n"},
  };
  for (const DiffCase& c : cases) {
    std::string got = UnifiedDiff("/dir/f.txt", c.target, c.origin);
    // Equal texts must give a fully empty string, so the two file lines are expected only when
    // there is a hunk.
    std::string want = c.want.empty() ? "" : "--- /dir/f.txt\n+++ /dir/f.txt\n" + c.want;
    EXPECT_EQ(got, want) << c.name;
  }
}

std::vector<std::string> hunkHeaders(const std::string& diff) {
  std::vector<std::string> out;
  // The multiline flag lets ^ and $ match at every line, and [^\n]* keeps a match within one. Body
  // lines start with a space, "-" or "+", so they cannot be taken for headers.
  std::regex header("^@@ [^\n]* @@$", std::regex::multiline);
  for (auto it = std::sregex_iterator(diff.begin(), diff.end(), header); it != std::sregex_iterator();
       ++it) {
    out.push_back(it->str());
  }
  return out;
}

TEST(UnifiedDiffTest, HunksMergeWhenAtMostSixLinesLieBetween) {
  const std::string target = numbered(1, 20);
  struct {
    int first, second;
    std::vector<std::string> want;
  } cases[] = {
      // 6 unchanged lines between: the contexts meet, one hunk.
      {3, 10, {"@@ -1,13 +1,13 @@"}},
      // 7 between: two hunks.
      {3, 11, {"@@ -1,6 +1,6 @@", "@@ -8,7 +8,7 @@"}},
      // Neighbours.
      {3, 4, {"@@ -1,7 +1,7 @@"}},
  };
  for (const auto& c : cases) {
    std::string origin;
    for (int i = 1; i <= 20; ++i) {
      origin += (i == c.first || i == c.second ? "x" + std::to_string(i) : std::to_string(i)) + "\n";
    }
    EXPECT_EQ(hunkHeaders(UnifiedDiff("f", target, origin)), c.want) << c.first << "," << c.second;
  }
}

// Applies a unified diff to `target`, checking every context and deleted line on the way.
std::optional<std::string> applyUnified(const std::string& target, const std::string& diff) {
  // The pieces are views into target and diff, both of which outlive this call. They keep their
  // line ends, which is why plain concatenation rebuilds the text.
  std::vector<std::string_view> lines = SplitLines(target);
  std::vector<std::string_view> patch = SplitLines(diff);
  std::string out;
  std::size_t pos = 0;  // next target line
  std::size_t i = 2;    // after the two file lines
  std::regex header(R"(@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@\n)");
  while (i < patch.size()) {
    std::smatch m;
    std::string h(patch[i]);
    if (!std::regex_match(h, m, header)) return std::nullopt;
    std::size_t start = std::stoul(m[1]);
    // A header such as "@@ -1 +1 @@" has no count group, which stands for one line.
    std::size_t count = m[2].matched ? std::stoul(m[2]) : 1;
    // Header numbers count from 1, so "-2,7" begins at index 1. With a count of 0 the number names
    // the line before the insertion, so "-0,0" already gives index 0 and must not be reduced.
    std::size_t from = count == 0 ? start : start - 1;
    // Hunks have to come in ascending order without overlap; a start before pos would touch lines
    // already consumed.
    if (from < pos) return std::nullopt;
    for (; pos < from; ++pos) out += lines[pos];
    ++i;
    std::size_t seen = 0;
    while (i < patch.size() && patch[i].substr(0, 2) != "@@") {
      std::string_view l = patch[i];
      // The marker describes the line just before it. It is looked up ahead, so that the line end
      // added for the patch can be removed before the text is compared or copied.
      bool noEol = i + 1 < patch.size() && patch[i + 1] == "\\ No newline at end of file\n";
      std::string text(l.substr(1));
      if (noEol) text.pop_back();
      // Context and deleted lines both consume a target line, while context and added lines both
      // produce output. A context line therefore passes through both branches.
      if (l[0] == ' ' || l[0] == '-') {
        if (pos >= lines.size() || lines[pos] != text) return std::nullopt;
        ++pos;
        ++seen;
      }
      if (l[0] == ' ' || l[0] == '+') out += text;
      i += noEol ? 2 : 1;
    }
    // The lines consumed from the target must add up to the count in the header.
    if (seen != count) return std::nullopt;
  }
  for (; pos < lines.size(); ++pos) out += lines[pos];
  return out;
}

TEST(UnifiedDiffTest, RandomEditsApplyBack) {
  // The fixed seed makes every run see the same texts, so a failing round can be reproduced.
  std::mt19937 rng(15);
  for (int round = 0; round < 300; ++round) {
    auto text = [&rng](int n) {
      std::string t;
      // Only four different lines exist, so the texts are full of repeats and the diff has many
      // possible matches to choose from.
      for (int i = 0; i < n; ++i) t += std::string(1, static_cast<char>('a' + rng() % 4)) + "\n";
      // About a third of the texts lose their final line end. The empty check is needed because
      // pop_back on an empty string is undefined.
      if (rng() % 3 == 0 && !t.empty()) t.pop_back();
      return t;
    };
    std::string target = text(static_cast<int>(rng() % 40));
    std::string origin = text(static_cast<int>(rng() % 40));
    std::string diff = UnifiedDiff("f", target, origin);
    if (target == origin) {
      EXPECT_TRUE(diff.empty());
      continue;
    }
    auto applied = applyUnified(target, diff);
    ASSERT_TRUE(applied.has_value()) << target << "\n--\n" << origin << "\n--\n" << diff;
    EXPECT_EQ(*applied, origin) << diff;
  }
}

// --- comparisons of local copies ---------------------------------------------------------------

class FileDiffsTest : public ::testing::Test {
 protected:
  // The callback returns a copy of run at the time of the call, so a test changes what DiffFiles
  // sees by editing run. Since diffs is declared last, it is built after the connector it refers
  // to and destroyed before connector and run.
  FileDiffsTest()
      : connector(connections::NewSyncConnector(log::Logger::Discard(), nullptr)),
        diffs(log::Logger::Discard(), *connector, [this](model::ProjectId) { return run; }) {
    project.Id = model::ProjectId(7);
    project.Origin.Protocol = model::Protocol::kLocal;
    project.Origin.Directory = (dir / "origin").string();
    project.Target.Protocol = model::Protocol::kLocal;
    project.Target.Directory = (dir / "target").string();
    run = FileDiffs::Run{model::ProjectSyncId(3), true, nullptr};
  }

  void setItems(std::vector<engine::SimulateFileItem> items) {
    // Replaces the whole list with a new shared one instead of editing it in place. The
    // constructor has already filled run, so the dereference is valid.
    run->Items = std::make_shared<const engine::SimulateResults>(std::move(items));
  }
  static engine::SimulateFileItem item(const std::string& path, std::int64_t originSize,
                                       std::int64_t destinationSize) {
    engine::SimulateFileItem i;
    i.Path = path;
    i.OriginSize = originSize;
    i.DestinationSize = destinationSize;
    return i;
  }
  DiffResult waitDone(model::ProjectSyncId syncId, const std::string& path) {
    // Polls for roughly five seconds at most, 500 tries of 10 ms. The first call also starts the
    // comparison, so no separate request is needed. On a timeout a default result is returned.
    for (int i = 0; i < 500; ++i) {
      DiffResult r = diffs.DiffFiles(project, syncId, path);
      if (r.DiffStatus != model::DiffStatus::kFetching) return r;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  testing::TempDir dir;
  std::unique_ptr<connections::SyncConnector> connector;
  std::optional<FileDiffs::Run> run;
  model::Project project;
  FileDiffs diffs;
};

TEST_F(FileDiffsTest, LocalCopiesCompared) {
  dir.WriteFile("origin/a.txt", "one\nTWO\nthree\n");
  dir.WriteFile("target/a.txt", "one\ntwo\nthree\n");
  dir.WriteFile("origin/same.txt", "same\n");
  dir.WriteFile("target/same.txt", "same\n");
  setItems({item("/a.txt", 14, 14), item("/same.txt", 5, 5)});

  // Without the leading "/" the item is found all the same; the first answer starts it.
  DiffResult first = diffs.DiffFiles(project, model::ProjectSyncId(3), "a.txt");
  EXPECT_TRUE(first.Success);
  EXPECT_EQ(first.DiffStatus, model::DiffStatus::kFetching);
  EXPECT_EQ(first.DownloadPercent, 0);
  DiffResult done = waitDone(model::ProjectSyncId(3), "a.txt");
  EXPECT_TRUE(done.Success);
  EXPECT_EQ(done.DiffStatus, model::DiffStatus::kReady);
  EXPECT_FALSE(done.FilesEqual);
  EXPECT_EQ(done.DownloadPercent, 100);
  // The file lines carry the path as it was requested, without the "/" that the item has.
  EXPECT_EQ(done.Diff, "--- a.txt\n+++ a.txt\n@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n");

  DiffResult same = waitDone(model::ProjectSyncId(3), "/same.txt");
  EXPECT_EQ(same.DiffStatus, model::DiffStatus::kReady);
  EXPECT_TRUE(same.FilesEqual);
  EXPECT_EQ(same.Diff, "");
}

TEST_F(FileDiffsTest, Refusals) {
  dir.WriteFile("origin/a.txt", "a\n");
  // The large files are never written to disk: the refusal has to come from the sizes in the
  // items. One byte over the limit on either side is enough.
  setItems({item("/a.txt", 2, 0), item("/big.txt", kMaxDiffFileSize + 1, 10),
            item("/bigger-target.txt", 10, kMaxDiffFileSize + 1)});
  struct {
    std::optional<model::Project> project;
    std::uint32_t syncId;
    std::string path;
    model::DiffStatus want;
  } cases[] = {
      {std::nullopt, 3, "a.txt", model::DiffStatus::kFileNotFound},
      {project, 3, "", model::DiffStatus::kFileNotFound},
      {project, 4, "a.txt", model::DiffStatus::kSimulateNotFound},
      {project, 3, "nothing.txt", model::DiffStatus::kFileNotFound},
      {project, 3, "A.txt", model::DiffStatus::kFileNotFound},
      {project, 3, "big.txt", model::DiffStatus::kFileTooBig},
      {project, 3, "bigger-target.txt", model::DiffStatus::kFileTooBig},
  };
  for (const auto& c : cases) {
    DiffResult r = diffs.DiffFiles(c.project, model::ProjectSyncId(c.syncId), c.path);
    EXPECT_FALSE(r.Success) << c.path;
    EXPECT_EQ(r.DiffStatus, c.want) << c.path;
  }
  run->Simulated = false;
  EXPECT_EQ(diffs.DiffFiles(project, model::ProjectSyncId(3), "a.txt").DiffStatus,
            model::DiffStatus::kSimulateNotFound);
  // Refused requests must leave no entry behind, otherwise they would count as comparisons.
  EXPECT_EQ(diffs.Size(), 0u);

  // A copy missing on one side fails the comparison, which stays failed for its key.
  run->Simulated = true;
  // The target copy of a.txt was never written. The request itself still succeeds, and the failure
  // shows up in the status alone.
  DiffResult missing = waitDone(model::ProjectSyncId(3), "a.txt");
  EXPECT_TRUE(missing.Success);
  EXPECT_EQ(missing.DiffStatus, model::DiffStatus::kError);
}

TEST_F(FileDiffsTest, SizeLimitIsInclusive) {
  // The letters plus the line end come to exactly kMaxDiffFileSize bytes, the largest size still
  // accepted.
  dir.WriteFile("origin/max.txt", std::string(kMaxDiffFileSize - 1, 'a') + "\n");
  dir.WriteFile("target/max.txt", std::string(kMaxDiffFileSize - 1, 'b') + "\n");
  setItems({item("/max.txt", kMaxDiffFileSize, kMaxDiffFileSize)});
  DiffResult r = waitDone(model::ProjectSyncId(3), "max.txt");
  EXPECT_EQ(r.DiffStatus, model::DiffStatus::kReady);
  EXPECT_EQ(hunkHeaders(r.Diff), std::vector<std::string>{"@@ -1 +1 @@"});
}

TEST_F(FileDiffsTest, OneComparisonPerKeyAndReplacedRunsReleased) {
  dir.WriteFile("origin/a.txt", "a\n");
  dir.WriteFile("target/a.txt", "b\n");
  setItems({item("/a.txt", 2, 2)});
  std::vector<std::thread> threads;
  std::atomic<int> fetching{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // A thread may meet the comparison while it is running or after it is done; Success is true
      // in both cases, so the count does not depend on timing.
      if (diffs.DiffFiles(project, model::ProjectSyncId(3), "a.txt").Success) ++fetching;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetching.load(), 8);
  EXPECT_EQ(diffs.Size(), 1u);
  EXPECT_EQ(waitDone(model::ProjectSyncId(3), "a.txt").DiffStatus, model::DiffStatus::kReady);

  // A newer simulation: the finished comparison of the old run goes once another one starts.
  run->SyncId = model::ProjectSyncId(9);
  // No other test thread is left at this point, so changing run without a lock cannot race with
  // the callback. The size stays 1 because the entry for id 3 was dropped when the one for id 9
  // started.
  EXPECT_EQ(waitDone(model::ProjectSyncId(9), "a.txt").DiffStatus, model::DiffStatus::kReady);
  EXPECT_EQ(diffs.Size(), 1u);
}

}  // namespace
}  // namespace quorvane::projects
