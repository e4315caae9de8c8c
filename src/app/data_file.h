#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "config/object.h"
#include "log/manager.h"
#include "util/error.h"
#include "util/result.h"

namespace quorvane::app {

// Refusal of every write after an unusable file could not be moved aside.
inline const util::Error kErrDataFileProtected =
    util::Error::New("the data file could not be read or moved aside; it is not overwritten");

// The one file that holds all state, as bytes: reading it, replacing it atomically, and
// keeping a file the program cannot use out of harm's way. The file is never lost: only a
// file that does not exist counts as absent; one that exists but cannot be opened, read or
// decoded is moved aside before anything is written, and when it cannot even be moved every
// later write is refused rather than replacing it. The path may be a symbolic link (a data
// folder kept on another disk): the file is read and replaced where the link leads, the link
// stays; a link that leads nowhere (a disk not mounted) is not an absent file: it is left as it
// is and every write is refused. Thread-safe.
class DataFile {
 public:
  enum class Status {
    kAbsent,      // no file: a fresh one is to be written
    kRead,        // bytes holds the content
    kUnreadable,  // the file exists but cannot be opened or read: error says why
    kBrokenLink,  // the path is a link to nothing: error says where; writing is refused
  };
  struct ReadResult {
    Status status = Status::kAbsent;
    std::string bytes;
    util::Error error;
  };

  DataFile(std::string path, log::Logger& logger);

  const std::string& Path() const { return path_; }

  // Follows the path's links to the file itself, removes the temporary files of writes that a
  // killed process left behind there, then reads the file. Reading never blocks on a pipe or
  // device standing in its place.
  ReadResult Read();

  // Moves the file aside as "<path>.unreadable-<time>" (never replacing an earlier copy) and
  // returns the new path. When it cannot be moved, writing is refused from then on, so the
  // file stays as it is.
  util::Result<std::string> SetAside();

  // Replaces the file atomically with `bytes` (owner-only). Refused after a failed SetAside.
  util::Error Write(std::string_view bytes);

  // False once a file that could not be used could not be moved aside either, or the path
  // turned out to be a link to nothing.
  bool Writable() const;
  // Why writing is refused (when not Writable()).
  util::Error Refusal() const;

 private:
  // The file the path leads to, as Read() found it.
  std::string target() const;

  std::string path_;
  log::Logger& logger_;
  mutable std::mutex mu_;  // guards writable_, refusal_ and target_
  bool writable_ = true;
  util::Error refusal_ = kErrDataFileProtected;
  std::string target_;
};

// The document in the bytes of a data or export file: decrypted with the data key and parsed,
// or, when that fails, parsed as plain JSON; the error is the plain attempt's.
util::Result<config::Object> DecodeDataFile(std::string_view bytes);

}  // namespace quorvane::app
