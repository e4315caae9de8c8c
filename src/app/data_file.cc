#include "app/data_file.h"

#include <fmt/format.h>

#include "app/crypto.h"
#include "platform/platform.h"
#include "util/time.h"

namespace quorvane::app {

util::Result<config::Object> DecodeDataFile(std::string_view bytes) {
  auto plain = Decrypt(bytes, BuildDataKey());
  if (plain.ok()) {
    auto doc = config::ParseBytes(*plain);
    if (doc.ok()) return doc;
  }
  return config::ParseBytes(bytes);
}

DataFile::DataFile(std::string path, log::Logger& logger)
    : path_(std::move(path)), logger_(logger) {}

DataFile::ReadResult DataFile::Read() {
  for (const std::string& stale : platform::RemoveStaleTemporaries(path_)) {
    logger_.Infof("Removed temporary file of an interrupted save: %s", stale);
  }
  ReadResult result;
  auto bytes = platform::ReadRegularFile(path_);
  if (bytes.ok()) {
    result.status = Status::kRead;
    result.bytes = std::move(*bytes);
  } else if (bytes.error().Is(platform::kErrFileNotFound)) {
    result.status = Status::kAbsent;
    result.error = bytes.error();
  } else {
    result.status = Status::kUnreadable;
    result.error = bytes.error();
  }
  return result;
}

util::Result<std::string> DataFile::SetAside() {
  util::Time::Civil c = util::Time::Now().ToCivil();
  const std::string aside = fmt::format("{}.unreadable-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", path_,
                                        c.year, c.month, c.day, c.hour, c.minute, c.second);
  util::Error err;
  // Never replace an earlier copy: add a counter while the name is taken.
  for (int i = 1; i < 100; ++i) {
    std::string candidate = i == 1 ? aside : fmt::format("{}-{}", aside, i);
    err = platform::RenameNoReplace(path_, candidate);
    if (!err) return candidate;
    if (platform::Exists(candidate) && platform::Exists(path_)) continue;
    break;
  }
  {
    std::lock_guard lock(mu_);
    writable_ = false;
  }
  logger_.Errorf("Could not move the unusable data file %s aside: %v; changes will not be saved",
                 path_, err);
  return err;
}

util::Error DataFile::Write(std::string_view bytes) {
  if (!Writable()) return kErrDataFileProtected;
  return platform::WriteFileAtomic(path_, bytes);
}

bool DataFile::Writable() const {
  std::lock_guard lock(mu_);
  return writable_;
}

}  // namespace quorvane::app
