#include "connections/local_connection.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <functional>
#include <utility>
#include <cerrno>
#include <cstring>
#include <random>

#include "connections/errors.h"
#include "connections/kernel_copy.h"
#include "connections/sync_connector.h"
#include "model/enums.h"
#include "platform/drives.h"
#include "platform/platform.h"
#include "util/strings.h"

namespace quorvane::connections {
namespace {

bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The last path element, as the file information names it ("/a/b/" gives "b", "/" gives "/").
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The folder a new file of `path` goes into, as given (not cleaned).
std::string parentFolder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string childPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

FileInfo infoFrom(std::string name, const struct stat& st) {
  FileInfo info;
  info.Name = std::move(name);
  info.Size = st.st_size;
  info.Mode = FileMode::FromUnix(st.st_mode);
  info.ModTime = util::Time::FromTimespec(st.st_mtim);
  info.IsDir = S_ISDIR(st.st_mode);
  return info;
}

bool isSystem(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode); }

FileMode typeFromDirent(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return FileMode(FileMode::kDir);
    case DT_LNK:
      return FileMode(FileMode::kSymlink);
    case DT_BLK:
      return FileMode(FileMode::kDevice);
    case DT_CHR:
      return FileMode(FileMode::kDevice | FileMode::kCharDevice);
    case DT_FIFO:
      return FileMode(FileMode::kNamedPipe);
    case DT_SOCK:
      return FileMode(FileMode::kSocket);
    case DT_REG:
      return FileMode();
    default:
      return FileMode(FileMode::kIrregular);
  }
}

// Writes all bytes to a descriptor.
int writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

class FdReadStream : public ReadCloser {
 public:
  FdReadStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdReadStream() override { Close(); }
  util::Result<std::size_t> Read(char* buf, std::size_t size) override {
    if (fd_ < 0) return NewPathError("read", path_, EBADF);
    for (;;) {
      const ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return NewPathError("read", path_, errno);
    }
  }
  int Fd() const override { return fd_; }
  util::Error Close() override {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return NewPathError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class FdWriteStream : public WriteStream {
 public:
  FdWriteStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  util::Error Write(const char* data, std::size_t size) override {
    if (int code = writeAll(fd_, data, size)) return NewPathError("write", path_, code);
    return {};
  }
  int Fd() const override { return fd_; }

 private:
  int fd_;
  std::string path_;
};

util::Result<int> openRead(const std::string& path) {
  if (hasNul(path)) return NewPathError("open", path, EINVAL);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", path, errno);
  return fd;
}

// A name for a temporary file beside the target that no other store uses.
std::string tempName(const std::string& folder) {
  const std::string name = NewStoreTempName();
  return folder.empty() ? name : childPath(folder, name);
}

// Owns a descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Access and modification time for utimensat/futimens; a zero time leaves both as they are.
struct FileTimes {
  explicit FileTimes(const util::Time& time) {
    if (time.IsZero()) {
      ts[0].tv_sec = ts[1].tv_sec = 0;
      ts[0].tv_nsec = ts[1].tv_nsec = UTIME_OMIT;
    } else {
      ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(time.Unix());
      ts[0].tv_nsec = ts[1].tv_nsec = time.Nanos();
    }
  }
  struct timespec ts[2];
};

// A store that took longer than this looks again, just before its rename, whether its folder is
// still in the project: the folder may have been renamed away meanwhile. Shorter stores rename
// within moments of their first look.
constexpr auto kStoreLooksAgainAfter = std::chrono::milliseconds(1);

// Bytes moved per kernel-copy call of a store, so an interruptible source is asked often enough
// (well under a second at disk speeds) while the calls stay few.
constexpr std::size_t kStoreChunk = std::size_t{32} << 20;

// The error of an open, stat or similar call on an element that a walk must not follow.
bool linkRefused(int code) { return code == ELOOP; }

}  // namespace

std::string NewStoreTempName() {
  thread_local std::mt19937_64 rng(std::random_device{}() ^
                                   (static_cast<std::uint64_t>(::getpid()) << 32));
  return util::Sprintf(".quorvane-%016x.tmp", rng());
}

bool IsStoreTempName(std::string_view name) {
  constexpr std::string_view kPrefix = ".quorvane-";
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() != kPrefix.size() + 16 + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  for (char c : name.substr(kPrefix.size(), 16)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

struct LocalSyncConnection::Located {
  // The folder holding the item; it may be the root's or the cached descriptor (not owned then).
  UniqueFd owned;
  int dir = -1;
  // The item's last element; empty for the root itself.
  std::string name;
  // Where that folder is, by the project folder's path, and which folder it is: a store looks
  // again just before its rename.
  std::string place;
  FolderId id;
};

namespace {

bool sameFolder(const struct stat& st, FolderId id) {
  return st.st_dev == id.dev && st.st_ino == id.ino;
}

FolderId folderIdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Whether `path` names the folder `id` right now. Links are followed: the project folder may be
// one, and below it a folder reached through a link swapped in later can only be the folder
// that was verified to be beneath the root, wherever it went.
bool stillAt(const std::string& path, FolderId id) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && sameFolder(st, id);
}

}  // namespace

LocalSyncConnection::LocalSyncConnection(ConnectionContext context)
    : managedSyncConnection(std::move(context)) {}

LocalSyncConnection::~LocalSyncConnection() {
  dropCachedFolder();
  if (rootFd_ >= 0) ::close(rootFd_);
}

void LocalSyncConnection::dropCachedFolder() const {
  if (cachedFd_ >= 0) ::close(cachedFd_);
  cachedFd_ = -1;
  cachedParent_.clear();
}

util::Error LocalSyncConnection::SetRoot(const std::string& root) {
  dropCachedFolder();
  if (rootFd_ >= 0) {
    ::close(rootFd_);
    rootFd_ = -1;
  }
  if (util::Error err = managedSyncConnection::SetRoot(root)) return err;
  if (root.empty()) return {};
  if (hasNul(root)) return localError(NewPathError("open", root, EINVAL), root, true);
  // The project folder itself may be a link to a folder: it is followed here, and only here.
  const int fd = ::open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    (void)managedSyncConnection::SetRoot("");
    return localError(NewPathError("open", root, code), root, true);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    (void)managedSyncConnection::SetRoot("");
    return localError(NewPathError("stat", root, code), root, true);
  }
  rootFd_ = fd;
  rootId_ = folderIdOf(st);
  return {};
}

util::Error LocalSyncConnection::movedAway(const std::string& path) const {
  logger.Debugf("Folder moved away during the run: %s", path);
  return OutsideRootError(path);
}

util::Result<LocalSyncConnection::Located> LocalSyncConnection::locate(const std::string& path,
                                                                       Access access) const {
  const bool writes = access != Access::kRead;
  const bool create = access == Access::kCreate;
  if (hasNul(path)) return localError(NewPathError("open", path, EINVAL), path, false);
  if (util::Error err = confine(path)) return err;
  const std::string clean = util::CleanSlashPath(path);
  const std::string& root = Root();
  Located at;
  at.dir = rootFd_;
  at.place = root;
  at.id = rootId_;
  // Writes and deletes check that their folder is still where the project folder's path leads:
  // a folder renamed away (the project folder itself, or one below it) is no longer part of the
  // project, and nothing may change there, however the descriptors still reach it.
  if (clean == root) {
    if (writes && !stillAt(root, rootId_)) return movedAway(path);
    return at;
  }
  const std::string_view rel =
      std::string_view(clean).substr(root == "/" ? 1 : root.size() + 1);
  const std::size_t lastSlash = rel.rfind('/');
  if (lastSlash == std::string_view::npos) {
    if (writes && !stillAt(root, rootId_)) return movedAway(path);
    at.name = std::string(rel);
    return at;
  }
  {
    // The kernel walks the folders in one call, refusing any link and anything that would
    // leave the root; the element-by-element walk below remains for kernels without openat2
    // and for creating missing folders.
    const std::string_view parent = rel.substr(0, lastSlash);
    at.name = std::string(rel.substr(lastSlash + 1));
    at.place = root == "/" ? "/" : root + "/";
    at.place.append(parent);
    // Runs work folder by folder: the last folder reached is kept. A read uses it again while
    // it still exists (a folder removed, or swapped for a link, has no links left to it); a
    // write only while the project folder's path still leads to it. A folder renamed away is
    // walked to afresh: what now has its name, if anything.
    if (cachedFd_ >= 0 && parent == cachedParent_) {
      struct stat st {};
      if (writes ? stillAt(at.place, cachedId_)
                 : ::fstat(cachedFd_, &st) == 0 && st.st_nlink > 0) {
        at.dir = cachedFd_;
        at.id = cachedId_;
        return at;
      }
      dropCachedFolder();
    }
    if (writes && !stillAt(root, rootId_)) return movedAway(path);
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string parentText(parent);
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, rootFd_, parentText.c_str(), &how, sizeof how));
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return localError(NewPathError("stat", at.place, code), at.place, true);
      }
      dropCachedFolder();
      cachedFd_ = fd;
      cachedParent_ = parentText;
      cachedId_ = folderIdOf(st);
      at.dir = fd;
      at.id = cachedId_;
      return at;
    }
    at.name.clear();
    if (errno == ELOOP || errno == EXDEV) return SymlinkInPathError(path);
    // ENOENT (create below, or report which element is missing), ENOTDIR, ENOSYS, EAGAIN...
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) {
      at.name = std::string(rel.substr(start));
      struct stat st {};
      if (::fstat(at.dir, &st) != 0) {
        return localError(NewPathError("stat", at.place, errno), at.place, true);
      }
      at.id = folderIdOf(st);
      return at;
    }
    const std::string element(rel.substr(start, slash - start));
    int fd = ::openat(at.dir, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(at.dir, element.c_str(), 0755) != 0 && errno != EEXIST) {
        const int code = errno;
        const std::string prefix = root + (root == "/" ? "" : "/") + std::string(rel.substr(0, slash));
        return localError(NewPathError("mkdir", prefix, code), prefix, true);
      }
      fd = ::openat(at.dir, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int code = errno;
      struct stat st {};
      if (linkRefused(code) || (code == ENOTDIR &&
                                ::fstatat(at.dir, element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISLNK(st.st_mode))) {
        return SymlinkInPathError(path);
      }
      const std::string prefix = root + (root == "/" ? "" : "/") + std::string(rel.substr(0, slash));
      return localError(NewPathError("open", prefix, code), prefix, true);
    }
    at.owned.reset(fd);
    at.dir = fd;
    start = slash + 1;
  }
}

util::Result<FileInfo> LocalSyncConnection::statConfined(const std::string& path, bool followRoot) {
  auto at = locate(path);
  if (!at.ok()) return at.error();
  struct stat st {};
  int rc;
  if (at->name.empty()) {
    rc = followRoot ? ::fstat(at->dir, &st) : ::lstat(Root().c_str(), &st);
  } else {
    rc = ::fstatat(at->dir, at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  }
  if (rc != 0) return localError(NewPathError("lstat", path, errno), path, false);
  return infoFrom(baseName(path), st);
}

util::Result<std::shared_ptr<managedSyncConnection>> NewLocalConnection(ConnectionContext context) {
  return std::shared_ptr<managedSyncConnection>(
      std::make_shared<LocalSyncConnection>(std::move(context)));
}

void LocalSyncConnection::Close() {
  (void)SetRoot("");
  if (owner != nullptr) owner->returnConnection(shared_from_this());
}

void LocalSyncConnection::Disconnect() { logger.Debugf("Disconnect local: %s", key); }

util::Result<std::vector<DirEntry>> LocalSyncConnection::ReadDir(const std::string& path) {
  if (hasNul(path)) return localError(NewPathError("open", path, EINVAL), path, true);
  int dfd;
  if (rootFd_ >= 0) {
    auto at = locate(path);
    if (!at.ok()) return at.error();
    dfd = ::openat(at->dir, at->name.empty() ? "." : at->name.c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
      // O_DIRECTORY with O_NOFOLLOW reports a link as "not a folder" (ENOTDIR).
      const int code = errno;
      struct stat st {};
      if (linkRefused(code) ||
          (code == ENOTDIR && ::fstatat(at->dir, at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(st.st_mode))) {
        return SymlinkInPathError(path);
      }
      errno = code;
    }
  } else {
    dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (dfd < 0) return localError(NewPathError("open", path, errno), path, true);
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(dfd);
    return localError(NewPathError("open", path, code), path, true);
  }
  struct Named {
    std::string name;
    unsigned char type;
  };
  std::vector<Named> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.push_back({e->d_name, e->d_type});
    errno = 0;
  }
  if (errno != 0) {
    const int code = errno;
    ::closedir(dir);
    return localError(NewPathError("readdirent", path, code), path, true);
  }
  std::sort(names.begin(), names.end(),
            [](const Named& a, const Named& b) { return a.name < b.name; });

  std::vector<DirEntry> entries;
  entries.reserve(names.size());
  for (auto& n : names) {
    struct stat st {};
    if (::fstatat(dfd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const std::string full = childPath(path, n.name);
      const FileMode type = typeFromDirent(n.type);
      entries.emplace_back(std::move(n.name), type.IsDir(), type,
                           localError(NewPathError("lstat", full, errno), full, false));
      continue;
    }
    if (isSystem(st.st_mode)) {
      logger.Debugf("Skip hidden file: %s", childPath(path, n.name));
      continue;
    }
    FileInfo info = infoFrom(std::move(n.name), st);
    const FileMode type = info.Mode.Type();
    entries.emplace_back(std::move(info), type);
  }
  ::closedir(dir);
  return entries;
}

util::Result<FileInfo> StatPath(const std::string& path) {
  if (hasNul(path)) return NewPathError("stat", path, EINVAL);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return NewPathError("stat", path, errno);
  return infoFrom(baseName(path), st);
}

util::Result<FileInfo> LocalSyncConnection::Stat(const std::string& path) {
  // Below a root nothing is followed: a link there is reported as a link.
  if (rootFd_ >= 0) return statConfined(path, true);
  auto info = StatPath(path);
  if (!info.ok()) return localError(info.error(), path, false);
  return info;
}

util::Result<FileInfo> LocalSyncConnection::Lstat(const std::string& path) {
  if (rootFd_ >= 0) return statConfined(path, false);
  if (hasNul(path)) return localError(NewPathError("lstat", path, EINVAL), path, false);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return localError(NewPathError("lstat", path, errno), path, false);
  }
  return infoFrom(baseName(path), st);
}

util::Result<util::Time> LocalSyncConnection::ModTime(const std::string& path) {
  auto info = Stat(path);
  if (!info.ok()) return info.error();
  return info->ModTime;
}

util::Result<HiddenState> IsHidden(const std::string& path) {
  if (hasNul(path)) return NewPathError("lstat", path, EINVAL);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return HiddenState{};
  if (isSystem(st.st_mode)) return HiddenState{true, true};
  const std::string name = baseName(path);
  return HiddenState{name.size() > 1 && name[0] == '.' && name != "..", false};
}

util::Result<HiddenState> LocalSyncConnection::IsHidden(const std::string& path) {
  if (rootFd_ >= 0) {
    auto info = statConfined(path, false);
    if (!info.ok()) {
      if (info.error().As<ConnectionError>() != nullptr) return HiddenState{};
      return info.error();
    }
    if (!info->Mode.IsDir() && !info->Mode.IsRegular()) return HiddenState{true, true};
    const std::string name = baseName(path);
    return HiddenState{name.size() > 1 && name[0] == '.' && name != "..", false};
  }
  auto state = connections::IsHidden(path);
  if (!state.ok()) return localError(state.error(), path, false);
  return state;
}

std::string LocalSyncConnection::PathJoin(const std::vector<std::string>& elements) const {
  return model::Protocol(model::Protocol::kLocal).PathJoin(elements);
}

std::string LocalSyncConnection::PathDir(const std::string& path) const {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  std::string dir = model::CleanSlashPath(p.substr(0, slash));
  return dir.empty() ? "." : dir;
}

util::Result<std::string> LocalSyncConnection::Getwd() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return localError(NewPathError("getwd", ".", errno), ".", true);
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

util::Result<std::string> LocalSyncConnection::GetHomeDir() {
  auto home = platform::HomeDir();
  if (!home.ok()) return localError(home.error(), "", true);
  return home;
}

namespace {

util::Error mkdirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return NewPathError("mkdir", path, ENOTDIR);
  }
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (util::Error err = mkdirAll(std::string(trimmed.substr(0, slash)))) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int code = errno;
    // Made meanwhile by someone else: fine, as long as it is a folder.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return NewPathError("mkdir", path, code);
  }
  return {};
}

}  // namespace

util::Error LocalSyncConnection::MkdirAll(const std::string& path) {
  if (hasNul(path)) return localError(NewPathError("mkdir", path, EINVAL), path, true);
  if (rootFd_ >= 0) {
    auto at = locate(path, Access::kCreate);
    if (!at.ok()) return at.error();
    if (at->name.empty()) return {};
    if (::mkdirat(at->dir, at->name.c_str(), 0755) == 0) return {};
    const int code = errno;
    struct stat st {};
    if (::fstatat(at->dir, at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      if (S_ISLNK(st.st_mode)) return SymlinkInPathError(path);
      return localError(NewPathError("mkdir", path, ENOTDIR), path, true);
    }
    return localError(NewPathError("mkdir", path, code), path, true);
  }
  return localError(mkdirAll(path), path, true);
}

util::Error LocalSyncConnection::Remove(const std::string& path) {
  if (hasNul(path)) return localError(NewPathError("remove", path, EINVAL), path, false);
  if (rootFd_ >= 0) {
    auto at = locate(path, Access::kWrite);
    if (!at.ok()) return at.error();
    if (at->name.empty()) return OutsideRootError(path);  // the project folder stays
    if (::unlinkat(at->dir, at->name.c_str(), 0) == 0) return {};
    int code = errno;
    if (::unlinkat(at->dir, at->name.c_str(), AT_REMOVEDIR) == 0) return {};
    if (errno != ENOTDIR) code = errno;
    return localError(NewPathError("remove", path, code), path, false);
  }
  if (::unlink(path.c_str()) == 0) return {};
  int code = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // Report rmdir's reason unless the path was not a folder at all.
  if (errno != ENOTDIR) code = errno;
  return localError(NewPathError("remove", path, code), path, false);
}

namespace {

// Writes a store's content into `fd`: in the kernel when the source exposes a descriptor, in
// chunks so an interruptible source is asked between them; else through Read(). An error is
// returned with `classify` set when it is this side's own (not the source's).
util::Error fillFrom(int fd, ReadStream& source, const std::string& path, bool& classify) {
  classify = true;
  const auto* interruptible = dynamic_cast<const InterruptibleSource*>(&source);
  if (source.Fd() >= 0) {
    std::int64_t copied = 0;
    for (;;) {
      if (interruptible != nullptr) {
        if (util::Error err = interruptible->Interrupted()) {
          classify = false;
          return err;
        }
      }
      const ssize_t n = ::copy_file_range(source.Fd(), nullptr, fd, nullptr, kStoreChunk, 0);
      if (n > 0) {
        copied += n;
        continue;
      }
      if (n == 0) {
        // Some file systems report 0 for files they cannot copy this way; an ordinary read
        // settles whether the end was reached.
        if (copied > 0) return {};
        break;
      }
      if (errno == EINTR) continue;
      if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
        break;
      }
      return NewPathError("write", path, errno);
    }
  }
  char* buf = CopyBuffer();
  for (;;) {
    auto n = source.Read(buf, kCopyBufferSize);
    if (!n.ok()) {
      // The other side's classified error, or an interruption, stays as it is.
      classify = n.error().As<ConnectionError>() == nullptr &&
                 (interruptible == nullptr || !interruptible->Interrupted());
      return n.error();
    }
    if (*n == 0) return {};
    if (int code = writeAll(fd, buf, *n)) return NewPathError("write", path, code);
  }
}

// Stores into `name` in the folder `dir` (AT_FDCWD with full paths when unconfined) through a
// temporary file beside it, renamed into place. `temp` is the temporary file's name relative
// to `dir`, built by `makeTemp`. `modTime` (unless zero) is set on the new file before the
// rename; its failure goes to `timeError` and the store goes on. When `placed` is given and the
// copy took long (kStoreLooksAgainAfter), it must still hold just before the rename; otherwise
// the store fails with its error and leaves nothing behind.
util::Error storeAt(int dir, const std::string& name, const std::string& path, bool confined,
                    const std::function<std::string()>& makeTemp, ReadStream& source,
                    const util::Time& modTime, util::Error& timeError,
                    const std::function<util::Error()>& placed = {}) {
  struct stat old {};
  const bool haveOld =
      ::fstatat(dir, name.c_str(), &old, confined ? AT_SYMLINK_NOFOLLOW : 0) == 0;
  if (haveOld && S_ISDIR(old.st_mode)) {
    return localError(NewPathError("open", path, EISDIR), path, false);
  }
  if (haveOld && S_ISLNK(old.st_mode)) return SymlinkInPathError(path);

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = makeTemp();
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return localError(NewPathError("open", path, errno), path, false);

  auto fail = [&](util::Error err, bool classify) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
    return classify ? localError(err, path, false) : err;
  };

  if (haveOld) {
    // The new content replaces the old file: keep who may read and write it.
    ::fchmod(fd, old.st_mode & 07777);
    if (::geteuid() == 0 && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
      (void)::fchown(fd, old.st_uid, old.st_gid);
      ::fchmod(fd, old.st_mode & 07777);  // fchown clears set-id bits
    }
  }

  bool classify = true;
  const auto started = std::chrono::steady_clock::now();
  if (util::Error err = fillFrom(fd, source, path, classify)) return fail(err, classify);
  if (!modTime.IsZero() && ::futimens(fd, FileTimes(modTime).ts) != 0) {
    timeError = localError(NewPathError("chtimes", path, errno), path, false);
  }
  const int rc = ::close(fd);
  fd = -1;
  // Network file systems may report a failed write only here; the file is then incomplete.
  if (rc != 0 && errno != EINTR) return fail(NewPathError("close", path, errno), true);
  if (placed && std::chrono::steady_clock::now() - started >= kStoreLooksAgainAfter) {
    if (util::Error err = placed()) return fail(err, false);
  }
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    return fail(NewPathError("rename", path, errno), true);
  }
  return {};
}

}  // namespace

util::Error LocalSyncConnection::Store(const std::string& path, ReadStream& source) {
  util::Error timeError;
  return store(path, source, util::Time(), timeError);
}

StoreOutcome LocalSyncConnection::StoreWith(const std::string& path, ReadStream& source,
                                            const StoreAttrs& attrs, const StoreDone&) {
  StoreOutcome out;
  out.Error = store(path, source, attrs.ModTime, out.TimeError);
  return out;  // permission bits are not applied to local files
}

util::Error LocalSyncConnection::store(const std::string& path, ReadStream& source,
                                       const util::Time& modTime, util::Error& timeError) {
  if (hasNul(path)) return localError(NewPathError("open", path, EINVAL), path, false);
  if (rootFd_ < 0) {
    const std::string folder = parentFolder(path);
    return storeAt(
        AT_FDCWD, path, path, false, [&] { return tempName(folder); }, source, modTime,
        timeError);
  }
  auto at = locate(path, Access::kWrite);
  if (!at.ok()) return at.error();
  if (at->name.empty()) return localError(NewPathError("open", path, EISDIR), path, false);
  return storeAt(
      at->dir, at->name, path, true, [] { return tempName(""); }, source, modTime, timeError,
      [&] { return stillAt(at->place, at->id) ? util::Error() : movedAway(path); });
}

util::Error LocalSyncConnection::Retrieve(const std::string& path, WriteStream& sink) {
  if (rootFd_ >= 0) {
    auto in = OpenRead(path);
    if (!in.ok()) return in.error();
    auto copied = Copy(sink, **in);
    (void)(*in)->Close();
    if (!copied.ok()) return copied.error();
    return {};
  }
  auto fd = openRead(path);
  if (!fd.ok()) return fd.error();
  FdReadStream in(*fd, path);
  auto copied = Copy(sink, in);
  if (!copied.ok()) return copied.error();
  return {};
}

util::Result<std::unique_ptr<ReadCloser>> LocalSyncConnection::OpenRead(const std::string& path) {
  if (rootFd_ >= 0) {
    auto at = locate(path);
    if (!at.ok()) return at.error();
    if (at->name.empty()) return localError(NewPathError("open", path, EISDIR), path, false);
    const int fd = ::openat(at->dir, at->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && linkRefused(errno)) return SymlinkInPathError(path);
    if (fd < 0) return localError(NewPathError("open", path, errno), path, false);
    return std::unique_ptr<ReadCloser>(std::make_unique<FdReadStream>(fd, path));
  }
  auto fd = openRead(path);
  if (!fd.ok()) return localError(fd.error(), path, false);
  return std::unique_ptr<ReadCloser>(std::make_unique<FdReadStream>(*fd, path));
}

util::Error LocalSyncConnection::Chtime(const std::string& path, const util::Time& time) {
  if (hasNul(path)) return localError(NewPathError("chtimes", path, EINVAL), path, false);
  const FileTimes ts(time);
  if (rootFd_ >= 0) {
    auto at = locate(path, Access::kWrite);
    if (!at.ok()) return at.error();
    const int rc =
        at->name.empty() ? ::futimens(at->dir, ts.ts)
                         : ::utimensat(at->dir, at->name.c_str(), ts.ts, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return localError(NewPathError("chtimes", path, errno), path, false);
    return {};
  }
  if (::utimensat(AT_FDCWD, path.c_str(), ts.ts, 0) != 0) {
    return localError(NewPathError("chtimes", path, errno), path, false);
  }
  return {};
}

util::Error CopyFile(const std::string& source, const std::string& destination) {
  auto info = StatPath(source);
  if (!info.ok()) return info.error();
  if (!info->Mode.IsRegular()) return util::Error::Format("%s is not a regular file", source);
  auto in = openRead(source);
  if (!in.ok()) return in.error();
  FdReadStream reader(*in, source);
  if (hasNul(destination)) return NewPathError("open", destination, EINVAL);
  const int out =
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info->Mode.Perm());
  if (out < 0) return NewPathError("open", destination, errno);
  FdWriteStream writer(out, destination);
  auto copied = Copy(writer, reader);
  const int rc = ::close(out);
  if (!copied.ok()) return copied.error();
  if (rc != 0 && errno != EINTR) return NewPathError("close", destination, errno);
  return {};
}

std::vector<std::string> SplitPathParts(std::string_view path) {
  std::vector<std::string> parts;
  for (auto& part : util::Split(path, "/")) {
    if (!util::TrimView(part).empty()) parts.push_back(std::move(part));
  }
  return parts;
}

util::Result<std::vector<std::string>> GetDrives() { return platform::GetDrives(); }

}  // namespace quorvane::connections
