/*
 * Compares what a simulation recorded about a target with what is on disk now, using a real folder
 * tree reached through a local connection. The fixture lays out one file with a fixed size and
 * time and one nested folder, then roots the connection at that tree. One test runs a table of
 * recorded states against untouched paths. The other takes a folder's fingerprint first and edits
 * the folder between checks, so its steps depend on their order.
 */
#include "engine/target_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "connections/local_connection.h"
#include "connections/sync_connector.h"
#include "log/manager.h"
#include "testing/temp_dir.h"

namespace quorvane::engine {
namespace {

namespace fs = std::filesystem;

void setMtime(const fs::path& p, std::int64_t sec) {
  // Access and modification time both get the whole second with zero nanoseconds, so times built
  // from seconds in the table can match exactly.
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

class TargetCheckTest : public ::testing::Test {
 protected:
  TargetCheckTest() : connector(log::Logger::Discard(), nullptr) {
    model::SyncServer local;
    local.Protocol = model::Protocol::kLocal;
    conn = *connector.Connect(local);
    // Five bytes long, so a recorded size of 5 matches and 6 counts as a change.
    dir.WriteFile("t/file.txt", "12345");
    setMtime(dir / "t/file.txt", 1'600'000'000);
    dir.WriteFile("t/orphan/a.txt", "a");
    dir.WriteFile("t/orphan/sub/b.txt", "b");
    EXPECT_FALSE(conn->SetRoot((dir / "t").string()));
  }
  ~TargetCheckTest() override { conn->Close(); }
  std::string path(const std::string& rel) { return (dir / "t" / rel).string(); }

  testing::TempDir dir;
  connections::SyncConnector connector;
  std::shared_ptr<connections::SyncConnection> conn;
};

TEST_F(TargetCheckTest, AnythingDifferentFromWhatTheSimulationSawIsAChange) {
  const auto fileSeen = [](std::int64_t size, std::int64_t sec) {
    SeenTarget s;
    s.Exists = true;
    s.Size = size;
    s.ModTime = util::Time::FromUnix(sec, 0, 0);
    return s;
  };
  // Left at its defaults, this means the path did not exist: it matches new.txt but conflicts with
  // file.txt.
  SeenTarget missing;
  SeenTarget folder;
  folder.Exists = folder.IsDir = true;
  struct Case {
    std::string name, path;
    SeenTarget seen;
    bool changed;
  };
  const Case cases[] = {
      {"same file", "file.txt", fileSeen(5, 1'600'000'000), false},
      {"other size", "file.txt", fileSeen(6, 1'600'000'000), true},
      {"other time", "file.txt", fileSeen(5, 1'600'000'001), true},
      {"was a folder", "file.txt", folder, true},
      {"appeared", "file.txt", missing, true},
      {"still missing", "new.txt", missing, false},
      {"went away", "gone.txt", fileSeen(5, 1'600'000'000), true},
      {"folder without fingerprint", "orphan", folder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const util::Error err = CheckUnchanged(*conn, path(c.path), c.seen, true);
    EXPECT_EQ(err.Is(kErrChangedSinceSimulation), c.changed) << err.Message();
    // A different failure would also make the check above false, so an unchanged case must return
    // no error at all.
    if (!c.changed) {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

TEST_F(TargetCheckTest, AFolderIsComparedByItsContents) {
  auto print = FolderFingerprint(*conn, path("orphan"));
  ASSERT_TRUE(print.ok());
  SeenTarget seen;
  seen.Exists = seen.IsDir = true;
  seen.Fingerprint = *print;
  EXPECT_FALSE(CheckUnchanged(*conn, path("orphan"), seen, true));
  // Store temporaries are not contents.
  dir.WriteFile("t/orphan/.quorvane-0123456789abcdef.tmp", "tmp");
  EXPECT_FALSE(CheckUnchanged(*conn, path("orphan"), seen, true));

  dir.WriteFile("t/orphan/sub/new.txt", "created since");
  EXPECT_TRUE(CheckUnchanged(*conn, path("orphan"), seen, true).Is(kErrChangedSinceSimulation));
  // Taking the added file away restores the match, so the comparison rests on present contents and
  // not on the edits in between.
  fs::remove(dir / "t/orphan/sub/new.txt");
  EXPECT_FALSE(CheckUnchanged(*conn, path("orphan"), seen, true));
  // The name stays but the content grows from one byte to six.
  dir.WriteFile("t/orphan/a.txt", "edited");
  EXPECT_TRUE(CheckUnchanged(*conn, path("orphan"), seen, true).Is(kErrChangedSinceSimulation));

  // A link in its place is reported as a link.
  fs::remove_all(dir / "t/orphan");
  fs::create_directory_symlink(dir.path(), dir / "t/orphan");
  EXPECT_EQ(CheckUnchanged(*conn, path("orphan"), seen, true).Message(),
            "symbolic link in path: " + path("orphan"));
}

}  // namespace
}  // namespace quorvane::engine
