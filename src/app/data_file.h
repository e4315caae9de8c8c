#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "config/object.h"
#include "log/manager.h"
#include "util/error.h"
#include "util/result.h"

namespace quorvane::app {

// The one file that holds all state, as bytes: reading it, replacing it atomically, and
// keeping a file the program cannot use out of harm's way. The file is never lost: only a
// file that does not exist counts as absent; one that exists but cannot be opened, read or
// decoded is moved aside before anything is written, and when it cannot even be moved every
// later write is refused rather than replacing it. Thread-safe.
class DataFile {
 public:
  enum class Status {
    kAbsent,      // no file: a fresh one is to be written
    kRead,        // bytes holds the content
    kUnreadable,  // the file exists but cannot be opened or read: error says why
  };
  struct ReadResult {
    Status status = Status::kAbsent;
    std::string bytes;
    util::Error error;
  };

  DataFile(std::string path, log::Logger& logger);

  const std::string& Path() const { return path_; }

  // Removes the temporary files of writes that a killed process left behind, then reads the
  // file. Reading never blocks on a pipe or device standing in its place.
  ReadResult Read();

  // Moves the file aside as "<path>.unreadable-<time>" (never replacing an earlier copy) and
  // returns the new path. When it cannot be moved, writing is refused from then on, so the
  // file stays as it is.
  util::Result<std::string> SetAside();

  // Replaces the file atomically with `bytes` (owner-only). Refused after a failed SetAside.
  util::Error Write(std::string_view bytes);

  // False once a file that could not be used could not be moved aside either.
  bool Writable() const;

 private:
  std::string path_;
  log::Logger& logger_;
  mutable std::mutex mu_;  // guards writable_
  bool writable_ = true;
};

// The document in the bytes of a data or export file: decrypted with the data key and parsed,
// or, when that fails, parsed as plain JSON; the error is the plain attempt's.
util::Result<config::Object> DecodeDataFile(std::string_view bytes);

// Refusal of every write after an unusable file could not be moved aside.
inline const util::Error kErrDataFileProtected =
    util::Error::New("the data file could not be read or moved aside; it is not overwritten");

}  // namespace quorvane::app
