#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/strings.h"

// Small value enumerations with fixed numbers (some are stored in the data file) and fixed
// texts (the vocabulary of the JSON API and the front end). Each type converts implicitly to
// its Value, so it works in switch statements and comparisons with its constants; FromNumber
// keeps numbers outside the table, which read as the documented fallback text.

namespace quorvane::model {

// How a side of a project is reached.
class Protocol {
 public:
  enum Value : std::uint8_t { kNone = 0, kLocal = 1, kFtp = 2, kSftp = 3 };

  constexpr Protocol() = default;
  constexpr Protocol(Value v) : v_(v) {}  // NOLINT: implicit by design
  static constexpr Protocol FromNumber(std::uint8_t n) { return Protocol(static_cast<Value>(n)); }
  constexpr std::uint8_t Number() const { return v_; }
  constexpr operator Value() const { return v_; }  // NOLINT

  // "local", "ftp", "sftp"; the empty text otherwise.
  std::string_view String() const;
  // Exact (case-sensitive) match of String(); anything else gives kNone.
  static Protocol From(std::string_view text);

  // Local sides follow the native POSIX rules ("/", case-sensitive names); FTP and SFTP
  // servers use slash paths with case-sensitive names.
  std::string_view PathSeparator() const { return "/"; }
  bool PathCaseSensitive() const { return true; }
  // 21 for FTP, 22 for SFTP, 0 otherwise.
  std::uint16_t DefaultPort() const;

  // Joins path elements by this protocol's rules: empty elements are ignored and the result
  // is lexically cleaned (repeated separators merged, "." dropped, ".." resolved). For the
  // remote protocols every "\" is first turned into "/" (a remote path never uses "\" as a
  // separator); on local POSIX paths "\" is an ordinary name character. Only empty elements
  // give the empty text.
  std::string PathJoin(std::initializer_list<std::string_view> elements) const;
  std::string PathJoin(const std::vector<std::string>& elements) const;

 private:
  Value v_ = kNone;
};

// What kind of drive a local side lives on.
class DiskType {
 public:
  enum Value : std::uint8_t { kLocal = 0, kUsb = 1, kNetwork = 2 };

  constexpr DiskType() = default;
  constexpr DiskType(Value v) : v_(v) {}  // NOLINT
  static constexpr DiskType FromNumber(std::uint8_t n) { return DiskType(static_cast<Value>(n)); }
  constexpr std::uint8_t Number() const { return v_; }
  constexpr operator Value() const { return v_; }  // NOLINT

  // "local", "usb", "network"; the empty text otherwise.
  std::string_view String() const;
  // Any other text gives kLocal.
  static DiskType From(std::string_view text);

 private:
  Value v_ = kLocal;
};

// How a project decides that a file changed.
class FileChangeDetect {
 public:
  enum Value : std::uint8_t { kTime = 0, kSize = 1, kAlways = 2 };

  constexpr FileChangeDetect() = default;
  constexpr FileChangeDetect(Value v) : v_(v) {}  // NOLINT
  static constexpr FileChangeDetect FromNumber(std::uint8_t n) {
    return FileChangeDetect(static_cast<Value>(n));
  }
  constexpr std::uint8_t Number() const { return v_; }
  constexpr operator Value() const { return v_; }  // NOLINT

  // "time", "size", "always"; the empty text otherwise.
  std::string_view String() const;
  // Any other text gives kTime.
  static FileChangeDetect From(std::string_view text);

 private:
  Value v_ = kTime;
};

// Result of comparing one origin item with its target counterpart.
class DiffCause {
 public:
  enum Value : std::uint8_t {
    kNone = 0,
    kMissingFile = 1,
    kFileDirMismatch = 2,
    kSizeEqual = 3,
    kSizeMismatch = 4,
    kModifiedTimeEqual = 5,
    kModifiedTimeNewer = 6,
    kModifiedTimeOlder = 7,
    kOrphanFile = 8,
    kRule = 9,
    kCopyAlways = 10,
  };

  constexpr DiffCause() = default;
  constexpr DiffCause(Value v) : v_(v) {}  // NOLINT
  static constexpr DiffCause FromNumber(std::uint8_t n) { return DiffCause(static_cast<Value>(n)); }
  constexpr std::uint8_t Number() const { return v_; }
  constexpr operator Value() const { return v_; }  // NOLINT

  std::string_view String() const;

 private:
  Value v_ = kNone;
};

// What a simulate result item will do.
class ProjectSyncFileType {
 public:
  enum Value : std::uint8_t { kModified = 0, kDeleted = 1, kUnmodified = 2, kSkipped = 3 };

  constexpr ProjectSyncFileType() = default;
  constexpr ProjectSyncFileType(Value v) : v_(v) {}  // NOLINT
  static constexpr ProjectSyncFileType FromNumber(std::uint8_t n) {
    return ProjectSyncFileType(static_cast<Value>(n));
  }
  constexpr std::uint8_t Number() const { return v_; }
  constexpr operator Value() const { return v_; }  // NOLINT

  std::string_view String() const;
  // "modified", "deleted", "skipped"; "unmodified" and every other text give kUnmodified.
  static ProjectSyncFileType From(std::string_view text);
  // Order of result lists: modified, deleted, skipped, unmodified, then anything else.
  int SortPosition() const;

 private:
  Value v_ = kModified;
};

// Why a result item has its type.
class ProjectSyncFileReason {
 public:
  enum Value : std::uint8_t {
    kNone = 0,
    kTimeOlder = 1,
    kTimeNewer = 2,
    kSize = 3,
    kRule = 4,
    kCopyAlways = 5,
    kMissing = 6,
    kSizeEqual = 7,
    kTimeEqual = 8,
  };

  constexpr ProjectSyncFileReason() = default;
  constexpr ProjectSyncFileReason(Value v) : v_(v) {}  // NOLINT
  static constexpr ProjectSyncFileReason FromNumber(std::uint8_t n) {
    return ProjectSyncFileReason(static_cast<Value>(n));
  }
  constexpr std::uint8_t Number() const { return v_; }
  constexpr operator Value() const { return v_; }  // NOLINT

  std::string_view String() const;
  constexpr bool IsOneOf(std::initializer_list<Value> reasons) const {
    for (Value r : reasons) {
      if (r == v_) return true;
    }
    return false;
  }

 private:
  Value v_ = kNone;
};

// Outcome of one executed item of a synchronisation.
class SynchronizeOperationResult {
 public:
  enum Value : std::uint8_t {
    kNone = 0,
    kDeleted = 1,
    kDeleteFailed = 2,
    kCopied = 3,
    kCopyFailed = 4,
  };

  constexpr SynchronizeOperationResult() = default;
  constexpr SynchronizeOperationResult(Value v) : v_(v) {}  // NOLINT
  static constexpr SynchronizeOperationResult FromNumber(std::uint8_t n) {
    return SynchronizeOperationResult(static_cast<Value>(n));
  }
  constexpr std::uint8_t Number() const { return v_; }
  constexpr operator Value() const { return v_; }  // NOLINT

  std::string_view String() const;
  constexpr bool IsSuccess() const { return v_ == kDeleted || v_ == kCopied; }

 private:
  Value v_ = kNone;
};

// State of a project's current run; unknown values read "inactive".
class ProjectSyncStatus {
 public:
  enum Value : std::uint8_t {
    kInactive = 0,
    kSimulating = 1,
    kSimulated = 2,
    kSynchronizing = 3,
    kDone = 4,
  };

  constexpr ProjectSyncStatus() = default;
  constexpr ProjectSyncStatus(Value v) : v_(v) {}  // NOLINT
  static constexpr ProjectSyncStatus FromNumber(std::uint8_t n) {
    return ProjectSyncStatus(static_cast<Value>(n));
  }
  constexpr std::uint8_t Number() const { return v_; }
  constexpr operator Value() const { return v_; }  // NOLINT

  std::string_view String() const;

 private:
  Value v_ = kInactive;
};

// The kind of step last reported by a running simulate or synchronisation.
class SyncOperation {
 public:
  enum Value : std::uint8_t { kNone = 0, kCompare = 1, kCopy = 2, kDelete = 3 };

  constexpr SyncOperation() = default;
  constexpr SyncOperation(Value v) : v_(v) {}  // NOLINT
  static constexpr SyncOperation FromNumber(std::uint8_t n) {
    return SyncOperation(static_cast<Value>(n));
  }
  constexpr std::uint8_t Number() const { return v_; }
  constexpr operator Value() const { return v_; }  // NOLINT

  std::string_view String() const;

 private:
  Value v_ = kNone;
};

// State of a two-sided file comparison.
class DiffStatus {
 public:
  enum Value : std::uint8_t {
    kReady = 0,
    kFileNotFound = 1,
    kSimulateNotFound = 2,
    kFileTooBig = 3,
    kFetching = 4,
    kError = 5,
  };

  constexpr DiffStatus() = default;
  constexpr DiffStatus(Value v) : v_(v) {}  // NOLINT
  static constexpr DiffStatus FromNumber(std::uint8_t n) {
    return DiffStatus(static_cast<Value>(n));
  }
  constexpr std::uint8_t Number() const { return v_; }
  constexpr operator Value() const { return v_; }  // NOLINT

  std::string_view String() const;

 private:
  Value v_ = kReady;
};

using util::CleanSlashPath;

}  // namespace quorvane::model
