/*
 * Turns the enumerations' numbers into their texts and back through constant tables in which an
 * entry's position is its number. String() goes through textOf, except in ProjectSyncStatus, which
 * does its own bounds check; From() goes through indexOf and picks a fallback of its type when
 * nothing matches. A new value therefore needs its enumerator and its table entry at the same
 * position, and reordering a table changes what both directions mean. Protocol also supplies
 * default ports and joins paths, and ProjectSyncFileType has a list order that differs from its
 * numbers.
 */
#include "model/enums.h"

#include <array>

namespace quorvane::model {
namespace {

template <std::size_t N>
std::string_view textOf(const std::array<std::string_view, N>& texts, std::uint8_t n) {
  // FromNumber accepts any byte, so the bounds check is needed: number 7 with the four protocol
  // texts gives an empty view instead of a read past the array.
  return n < N ? texts[n] : std::string_view();
}

template <std::size_t N>
int indexOf(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    // Empty entries mark values without a text and must not match: looking up "" gives -1 and so
    // the caller's fallback, while "sftp" among the protocol texts gives 3.
    if (!texts[i].empty() && texts[i] == text) return static_cast<int>(i);
  }
  return -1;
}

constexpr std::array<std::string_view, 4> kProtocolTexts = {"", "local", "ftp", "sftp"};
constexpr std::array<std::string_view, 3> kDiskTypeTexts = {"local", "usb", "network"};
constexpr std::array<std::string_view, 3> kFileChangeDetectTexts = {"time", "size", "always"};
constexpr std::array<std::string_view, 11> kDiffCauseTexts = {"none",
                                                              "missing file",
                                                              "file/dir mismatch",
                                                              "size equal",
                                                              "size mismatch",
                                                              "modified time equal",
                                                              "modified time newer",
                                                              "modified time older",
                                                              "orphan file",
                                                              "rule",
                                                              "copy always"};
constexpr std::array<std::string_view, 4> kFileTypeTexts = {"modified", "deleted", "unmodified",
                                                            "skipped"};
constexpr std::array<std::string_view, 9> kFileReasonTexts = {
    "",        "time-older", "time-newer", "size", "rule", "copy-always",
    "missing", "size-equal", "time-equal"};
constexpr std::array<std::string_view, 5> kOperationResultTexts = {"", "deleted", "delete-failed",
                                                                   "copied", "copy-failed"};
constexpr std::array<std::string_view, 5> kSyncStatusTexts = {"inactive", "simulating", "simulated",
                                                              "synchronizing", "done"};
constexpr std::array<std::string_view, 4> kSyncOperationTexts = {"", "compare", "copy", "delete"};
constexpr std::array<std::string_view, 6> kDiffStatusTexts = {
    "ready", "file-not-found", "simulate-not-found", "file-too-big", "fetching", "error"};

}  // namespace

std::string_view Protocol::String() const { return textOf(kProtocolTexts, v_); }

Protocol Protocol::From(std::string_view text) {
  const int i = indexOf(kProtocolTexts, text);
  // The index is the enumerator's number, and the tables are far shorter than 256 entries, so the
  // cast loses nothing.
  return i < 0 ? Protocol(kNone) : FromNumber(static_cast<std::uint8_t>(i));
}

std::uint16_t Protocol::DefaultPort() const {
  switch (v_) {
    case kFtp:
      return 21;
    case kSftp:
      return 22;
    default:
      return 0;
  }
}

std::string Protocol::PathJoin(std::initializer_list<std::string_view> elements) const {
  std::vector<std::string> copy(elements.begin(), elements.end());
  return PathJoin(copy);
}

std::string Protocol::PathJoin(const std::vector<std::string>& elements) const {
  std::string joined;
  for (const std::string& e : elements) {
    // Without the skip, an empty element after a filled one would still add its "/", as in "a//b"
    // for {"a", "", "b"}.
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += e;
  }
  // Returning before the cleaning keeps the empty result empty, whatever CleanSlashPath makes of
  // an empty path.
  if (joined.empty()) return joined;
  // Runs before the cleaning so that ".." between backslashes is resolved too: "a\..\b" becomes
  // "a/../b" and then "b". kNone and unknown numbers take this branch as well.
  if (v_ != kLocal) {
    for (char& c : joined) {
      if (c == '\\') c = '/';
    }
  }
  return CleanSlashPath(joined);
}

std::string_view DiskType::String() const { return textOf(kDiskTypeTexts, v_); }

DiskType DiskType::From(std::string_view text) {
  const int i = indexOf(kDiskTypeTexts, text);
  return i < 0 ? DiskType(kLocal) : FromNumber(static_cast<std::uint8_t>(i));
}

std::string_view FileChangeDetect::String() const { return textOf(kFileChangeDetectTexts, v_); }

FileChangeDetect FileChangeDetect::From(std::string_view text) {
  const int i = indexOf(kFileChangeDetectTexts, text);
  return i < 0 ? FileChangeDetect(kTime) : FromNumber(static_cast<std::uint8_t>(i));
}

std::string_view DiffCause::String() const { return textOf(kDiffCauseTexts, v_); }

std::string_view ProjectSyncFileType::String() const { return textOf(kFileTypeTexts, v_); }

ProjectSyncFileType ProjectSyncFileType::From(std::string_view text) {
  const int i = indexOf(kFileTypeTexts, text);
  // The fallback is not the default-constructed kModified: "Deleted" with a capital reads as
  // kUnmodified.
  return i < 0 ? ProjectSyncFileType(kUnmodified) : FromNumber(static_cast<std::uint8_t>(i));
}

// Skipped (number 3) sorts before unmodified (number 2), so the raw number cannot serve as the
// sort key.
int ProjectSyncFileType::SortPosition() const {
  switch (v_) {
    case kModified:
      return 0;
    case kDeleted:
      return 1;
    case kSkipped:
      return 2;
    case kUnmodified:
      return 3;
  }
  return 4;
}

std::string_view ProjectSyncFileReason::String() const { return textOf(kFileReasonTexts, v_); }

std::string_view SynchronizeOperationResult::String() const {
  return textOf(kOperationResultTexts, v_);
}

std::string_view ProjectSyncStatus::String() const {
  // textOf would give an empty text for a number outside the table; here 9 reads "inactive".
  return v_ < kSyncStatusTexts.size() ? kSyncStatusTexts[v_] : kSyncStatusTexts[kInactive];
}

std::string_view SyncOperation::String() const { return textOf(kSyncOperationTexts, v_); }

std::string_view DiffStatus::String() const { return textOf(kDiffStatusTexts, v_); }

}  // namespace quorvane::model
