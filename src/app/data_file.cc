#include "app/data_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "app/crypto.h"
#include "platform/platform.h"
#include "util/time.h"

namespace quorvane::app {
namespace fs = std::filesystem;

util::Result<config::Object> DecodeDataFile(std::string_view bytes) {
  auto plain = Decrypt(bytes, BuildDataKey());
  if (plain.ok()) {
    auto doc = config::ParseBytes(*plain);
    if (doc.ok()) return doc;
  }
  return config::ParseBytes(bytes);
}

namespace {

// Where a chain of symbolic links starting at `path` ends: `path` itself when it is no link.
struct LinkEnd {
  std::string path;
  bool broken = false;  // a link whose target cannot be reached; `path` names that target
  util::Error error;    // why, when broken
};

LinkEnd followLinks(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit
  std::string current = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      const int code = errno;
      // Only the path itself may be missing: a link to a missing file is a broken link.
      if (hops == 0) return {current, false, {}};
      return {current, true, util::Error::Format("%s: %s", current, std::strerror(code))};
    }
    if (!S_ISLNK(st.st_mode)) return {current, false, {}};
    std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), text.data(), text.size());
    if (n < 0 || static_cast<std::size_t>(n) >= text.size()) {
      return {current, true, util::Error::Format("read link %s: %s", current,
                                                 std::strerror(n < 0 ? errno : ENAMETOOLONG))};
    }
    text.resize(static_cast<std::size_t>(n));
    const fs::path link(current);
    current = text.starts_with('/') ? text : (link.parent_path() / text).string();
  }
  return {current, true, util::Error::Format("%s: %s", path, std::strerror(ELOOP))};
}

}  // namespace

DataFile::DataFile(std::string path, log::Logger& logger)
    : path_(std::move(path)), logger_(logger), target_(path_) {}

std::string DataFile::target() const {
  std::lock_guard lock(mu_);
  return target_;
}

DataFile::ReadResult DataFile::Read() {
  ReadResult result;
  LinkEnd end = followLinks(path_);
  {
    std::lock_guard lock(mu_);
    target_ = end.path;
    if (end.broken) {
      // The file may be on a disk that is not there right now: writing a fresh one in its
      // place, or over the link, would lose it.
      writable_ = false;
      refusal_ = util::Error::Format(
          "the data file %s is a link to a file that cannot be reached (%v); it is not "
          "overwritten",
          path_, end.error);
      result.status = Status::kBrokenLink;
      result.error = refusal_;
      return result;
    }
  }
  if (end.path != path_) logger_.Infof("Data file %s is a link to %s", path_, end.path);
  for (const std::string& stale : platform::RemoveStaleTemporaries(end.path)) {
    logger_.Infof("Removed temporary file of an interrupted save: %s", stale);
  }
  auto bytes = platform::ReadRegularFile(end.path);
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
  const std::string file = target();
  util::Time::Civil c = util::Time::Now().ToCivil();
  const std::string aside = fmt::format("{}.unreadable-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", file,
                                        c.year, c.month, c.day, c.hour, c.minute, c.second);
  util::Error err;
  // Never replace an earlier copy: add a counter while the name is taken.
  for (int i = 1; i < 100; ++i) {
    std::string candidate = i == 1 ? aside : fmt::format("{}-{}", aside, i);
    err = platform::RenameNoReplace(file, candidate);
    if (!err) return candidate;
    if (platform::Exists(candidate) && platform::Exists(file)) continue;
    break;
  }
  {
    std::lock_guard lock(mu_);
    writable_ = false;
  }
  logger_.Errorf("Could not move the unusable data file %s aside: %v; changes will not be saved",
                 file, err);
  return err;
}

util::Error DataFile::Write(std::string_view bytes) {
  std::string file;
  {
    std::lock_guard lock(mu_);
    if (!writable_) return refusal_;
    file = target_;
  }
  // Beside the file itself, so the rename replaces the file and never a link to it.
  return platform::WriteFileAtomic(file, bytes);
}

bool DataFile::Writable() const {
  std::lock_guard lock(mu_);
  return writable_;
}

util::Error DataFile::Refusal() const {
  std::lock_guard lock(mu_);
  return refusal_;
}

}  // namespace quorvane::app
