/*
 * Pins the texts, defaults and small helpers of the model's value types. Numbers are turned into
 * texts and texts back into values, including input outside the tables. Further tests cover
 * joining paths by protocol, recognising error sentinels through wrapping, and looking up text
 * file extensions. No test depends on another having run.
 */
#include "model/enums.h"

#include <gtest/gtest.h>

#include "model/errors.h"
#include "model/text_extensions.h"

namespace quorvane::model {
namespace {

// Texts are the API's vocabulary: check every table entry and the out-of-range fallback.
TEST(EnumTest, Texts) {
  // The argument serves just to carry its type to decltype. The loop includes count itself, so
  // passing the number of table entries also tests the first number past the table: Protocol has
  // entries 0 to 3, and 4 yields the fallback.
  auto texts = [](auto type, int count) {
    std::vector<std::string> out;
    for (int n = 0; n <= count; ++n) {
      out.emplace_back(decltype(type)::FromNumber(static_cast<std::uint8_t>(n)).String());
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(Protocol(), 4), (V{"", "local", "ftp", "sftp", ""}));
  EXPECT_EQ(texts(DiskType(), 3), (V{"local", "usb", "network", ""}));
  EXPECT_EQ(texts(FileChangeDetect(), 3), (V{"time", "size", "always", ""}));
  EXPECT_EQ(texts(DiffCause(), 11),
            (V{"none", "missing file", "file/dir mismatch", "size equal", "size mismatch",
               "modified time equal", "modified time newer", "modified time older", "orphan file",
               "rule", "copy always", ""}));
  EXPECT_EQ(texts(ProjectSyncFileType(), 4),
            (V{"modified", "deleted", "unmodified", "skipped", ""}));
  EXPECT_EQ(texts(ProjectSyncFileReason(), 9),
            (V{"", "time-older", "time-newer", "size", "rule", "copy-always", "missing",
               "size-equal", "time-equal", ""}));
  EXPECT_EQ(texts(SynchronizeOperationResult(), 5),
            (V{"", "deleted", "delete-failed", "copied", "copy-failed", ""}));
  // The fallback here is "inactive", not an empty text, so numbers 0 and 5 read the same.
  EXPECT_EQ(texts(ProjectSyncStatus(), 5),
            (V{"inactive", "simulating", "simulated", "synchronizing", "done", "inactive"}));
  EXPECT_EQ(ProjectSyncStatus::FromNumber(9).String(), "inactive");
  EXPECT_EQ(texts(SyncOperation(), 4), (V{"", "compare", "copy", "delete", ""}));
  EXPECT_EQ(texts(DiffStatus(), 6), (V{"ready", "file-not-found", "simulate-not-found",
                                       "file-too-big", "fetching", "error", ""}));
}

TEST(EnumTest, FromIsExactWithDefaults) {
  EXPECT_EQ(Protocol::From("sftp"), Protocol::kSftp);
  EXPECT_EQ(Protocol::From("local"), Protocol::kLocal);
  // Matching is case-sensitive, and an unknown text gives the type's default instead of an error.
  EXPECT_EQ(Protocol::From("SFTP"), Protocol::kNone);
  EXPECT_EQ(Protocol::From(""), Protocol::kNone);
  EXPECT_EQ(DiskType::From("network"), DiskType::kNetwork);
  EXPECT_EQ(DiskType::From("cdrom"), DiskType::kLocal);
  EXPECT_EQ(DiskType::From("USB"), DiskType::kLocal);
  EXPECT_EQ(FileChangeDetect::From("always"), FileChangeDetect::kAlways);
  EXPECT_EQ(FileChangeDetect::From("Size"), FileChangeDetect::kTime);
  EXPECT_EQ(ProjectSyncFileType::From("modified"), ProjectSyncFileType::kModified);
  EXPECT_EQ(ProjectSyncFileType::From("deleted"), ProjectSyncFileType::kDeleted);
  EXPECT_EQ(ProjectSyncFileType::From("skipped"), ProjectSyncFileType::kSkipped);
  // The default is number 2 of this type, not number 0: an unknown text must not turn into
  // "modified".
  EXPECT_EQ(ProjectSyncFileType::From("bogus"), ProjectSyncFileType::kUnmodified);
  EXPECT_EQ(ProjectSyncFileType::From(""), ProjectSyncFileType::kUnmodified);
}

TEST(EnumTest, Helpers) {
  EXPECT_EQ(Protocol(Protocol::kFtp).DefaultPort(), 21);
  EXPECT_EQ(Protocol(Protocol::kSftp).DefaultPort(), 22);
  EXPECT_EQ(Protocol(Protocol::kLocal).DefaultPort(), 0);
  EXPECT_EQ(Protocol(Protocol::kLocal).PathSeparator(), "/");
  EXPECT_TRUE(Protocol(Protocol::kLocal).PathCaseSensitive());

  std::vector<int> order;
  for (auto t : {ProjectSyncFileType::kUnmodified, ProjectSyncFileType::kSkipped,
                 ProjectSyncFileType::kDeleted, ProjectSyncFileType::kModified}) {
    order.push_back(ProjectSyncFileType(t).SortPosition());
  }
  // Sorting puts modified first, then deleted, skipped and unmodified. This differs from the
  // numbering, where unmodified is 2 and skipped is 3.
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 0}));
  // A number outside the table sorts behind the four known types.
  EXPECT_EQ(ProjectSyncFileType::FromNumber(7).SortPosition(), 4);

  const ProjectSyncFileReason rule = ProjectSyncFileReason::kRule;
  EXPECT_TRUE(rule.IsOneOf({ProjectSyncFileReason::kSize, ProjectSyncFileReason::kRule}));
  EXPECT_FALSE(rule.IsOneOf({ProjectSyncFileReason::kSize, ProjectSyncFileReason::kMissing}));
  EXPECT_FALSE(rule.IsOneOf({}));

  std::vector<bool> success;
  for (int n = 0; n <= 5; ++n)
    success.push_back(SynchronizeOperationResult::FromNumber(n).IsSuccess());
  // Just 1 (deleted) and 3 (copied) succeed; the empty result 0, both failures and the unknown 5
  // do not.
  EXPECT_EQ(success, (std::vector<bool>{false, true, false, true, false, false}));
}

TEST(PathJoinTest, Table) {
  // For protocols other than local, backslashes become slashes, empty elements are skipped and the
  // result is normalised as text: "/a/./b//c" with "../d" becomes "/a/b/c/../d" and then "/a/b/d".
  // A ".." cannot climb above "/", but a relative path keeps the part it cannot resolve, as in
  // "../b". Elements that cancel out give ".", while no elements or just empty ones give an empty
  // text.
  struct Case {
    Protocol protocol;
    std::vector<std::string> elements;
    std::string want;
  } cases[] = {
      {Protocol::kSftp, {"/home/u", "sub\\file.txt"}, "/home/u/sub/file.txt"},
      {Protocol::kFtp, {"/", "a", "", "b/"}, "/a/b"},
      {Protocol::kFtp, {"/a/./b//c", "../d"}, "/a/b/d"},
      {Protocol::kSftp, {"/", "..", "x"}, "/x"},
      {Protocol::kSftp, {"a", "../../b"}, "../b"},
      {Protocol::kSftp, {"a", ".."}, "."},
      {Protocol::kSftp, {"", ""}, ""},
      {Protocol::kSftp, {}, ""},
      {Protocol::kNone, {"x\\y", "z"}, "x/y/z"},
      // Local paths are POSIX paths: "\" is an ordinary name character there.
      {Protocol::kLocal, {"/home/u", "sub/file.txt"}, "/home/u/sub/file.txt"},
      {Protocol::kLocal, {"/data/", "a\\b"}, "/data/a\\b"},
      {Protocol::kLocal, {"", "/", "x"}, "/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.protocol.PathJoin(c.elements), c.want)
        << c.protocol.String() << " " << testing::PrintToString(c.elements);
  }
  EXPECT_EQ(Protocol(Protocol::kSftp).PathJoin({"/srv", "www"}), "/srv/www");
}

TEST(ErrorsTest, SentinelsAreRecognisedThroughWrapping) {
  EXPECT_EQ(kErrNameDuplicated.Message(), "project name duplicated");
  EXPECT_EQ(kErrScpNotSupported.Message(), "SCP not supported");
  EXPECT_EQ(kErrCancelled.Message(), "cancelled");
  const util::Error wrapped = util::Error::Wrap("saving: cancelled", kErrCancelled);
  EXPECT_TRUE(wrapped.Is(kErrCancelled));
  // Equal text is not enough: the error must be the sentinel or wrap it.
  EXPECT_FALSE(util::Error::New("cancelled").Is(kErrCancelled));
}

TEST(TextExtensionsTest, ExactMembership) {
  // The exact size makes any added or removed extension show up here, so this number has to change
  // along with the list.
  EXPECT_EQ(TextExtensions().size(), 328u);
  EXPECT_EQ(TextExtensions().front(), "ada");
  EXPECT_EQ(TextExtensions().back(), "zshrc");
  // Mixed-case entries such as "tmLanguage" match in that spelling alone; "tmlanguage" is refused
  // below.
  for (std::string_view in :
       {"txt", "tmLanguage", "tmTheme", "code-snippets", "x-php", "c", "rdoc_options", "zshrc"}) {
    EXPECT_TRUE(IsTextExtension(in)) << in;
  }
  // The lookup neither folds case, trims blanks nor strips a dot, so callers must pass the bare
  // extension as it is spelled in the list.
  for (std::string_view out : {"TXT", "tmlanguage", "", ".txt", "txt ", "exe", "png"}) {
    EXPECT_FALSE(IsTextExtension(out)) << out;
  }
}

}  // namespace
}  // namespace quorvane::model
