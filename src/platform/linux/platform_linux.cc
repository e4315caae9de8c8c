/*
 * Gives the rest of the program its Linux services: a single-instance lock, well-known folders,
 * system facts, file reading and replacement, opening a URL and a small settings store. Most calls
 * stand alone and report failure through Result or Error, with the text taken from errno right
 * after the failing call. Folder lookups build on each other: the settings path comes from
 * AppDataPath, which falls back to HomeDir. The store keeps no entries in memory; a read parses
 * the file again, and a write loads it, changes one entry and replaces the whole file.
 */
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "util/strings.h"

extern char** environ;

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

// Must run before any cleanup call, since close or unlink may overwrite errno.
util::Error errnoError(const std::string& what) {
  return util::Error::Format("%s: %s", what, std::strerror(errno));
}

// Holds the lock for as long as the object lives. Closing the descriptor releases the flock, and
// the kernel does the same if the process dies, so a leftover lock file does not block the next
// start.
class FlockInstanceLock : public InstanceLock {
 public:
  explicit FlockInstanceLock(int fd) : fd_(fd) {}
  ~FlockInstanceLock() override { ::close(fd_); }

 private:
  int fd_;
};

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

// Runs a program without a shell and returns what it printed, or an error.
util::Result<std::string> runCapture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec, but the dup2 copy is not, so the program inherits just its
  // standard output.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write end must be closed before the read loop below; while it is open, read would
  // never report the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return util::Error::Format("%s: %s", argv[0], std::strerror(rc));
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  // The pipe is drained before waitpid: a program that prints more than the pipe holds blocks
  // until someone reads, and waiting for it first would deadlock.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return util::Error::Format("%s exited with status %d", argv[0], WEXITSTATUS(status));
  }
  return out;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder passes.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

util::Result<std::string> LockFolder() {
  const std::string runtime = envOr("XDG_RUNTIME_DIR", "");
  if (isFolder(runtime)) return runtime;
  const std::string tmp = envOr("TMPDIR", "");
  if (isFolder(tmp)) return tmp;
  if (isFolder("/tmp")) return std::string("/tmp");
  return util::Error::Format(
      "no folder for the instance lock: XDG_RUNTIME_DIR (%s), TMPDIR (%s) and /tmp are not folders",
      runtime.empty() ? "unset" : util::Quote(runtime), tmp.empty() ? "unset" : util::Quote(tmp));
}

// Takes the lock without waiting. The file path comes from the given folder, else XDG_RUNTIME_DIR,
// else the folder LockFolder finds; in that last case the name "app" for user 1000 under /tmp
// gives "/tmp/app-1000.lock". With an explicit folder no user id is added.
util::Result<std::unique_ptr<InstanceLock>> CreateMutex(const std::string& name,
                                                        const std::string& folder) {
  std::string path;
  if (!folder.empty()) {
    path = folder + "/" + name + ".lock";
  } else if (const std::string runtime = envOr("XDG_RUNTIME_DIR", ""); isFolder(runtime)) {
    path = runtime + "/" + name + ".lock";
  } else {
    // A shared temporary folder: the user id keeps users apart.
    auto tmp = LockFolder();
    if (!tmp.ok()) return tmp.error();
    path = *tmp + "/" + name + "-" + std::to_string(getuid()) + ".lock";
  }
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, which matters in
  // a folder others can write to. O_CLOEXEC keeps started programs from inheriting the descriptor
  // and holding the lock after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errnoError("open " + path);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another open of the file holds the lock, which is reported as its own
    // error so that callers can tell it from a real failure.
    util::Error err = errno == EWOULDBLOCK ? kErrAlreadyRunning : errnoError("flock " + path);
    ::close(fd);
    return err;
  }
  return std::unique_ptr<InstanceLock>(new FlockInstanceLock(fd));
}

util::Result<std::string> Executable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return errnoError("readlink /proc/self/exe");
  // readlink adds no terminating NUL, so the string is built from the returned length.
  return fs::path(std::string(buf, static_cast<size_t>(n))).lexically_normal().string();
}

util::Result<std::string> ExecutableFolder() {
  auto exe = Executable();
  if (!exe.ok()) return exe.error();
  return fs::path(*exe).parent_path().string();
}

util::Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  // With no matching user the call returns 0 and leaves res null, so both are tested. The strings
  // in pw point into buf, hence the copy on return.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr) {
    return std::string(res->pw_dir);
  }
  return util::Error::New("home folder unknown");
}

util::Result<std::string> AppDataPath() {
  // A relative value is ignored, as the XDG base directory rules ask, and the default under the
  // home folder is used.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') {
    return std::string(x);
  }
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  return *home + "/.config";
}

// Prefers the folder configured in user-dirs.dirs, then Documents in the home folder, then the
// home folder itself. A missing configuration file is no error: the read loop just runs zero
// times.
util::Result<std::string> LocalMyDocumentsPath() {
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  auto config = AppDataPath();
  if (config.ok()) {
    // user-dirs.dirs holds lines like XDG_DOCUMENTS_DIR="$HOME/Documents".
    std::ifstream in(*config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      std::string_view v = util::TrimView(line);
      if (!util::StartsWith(v, "XDG_DOCUMENTS_DIR=")) continue;
      // 18 is the length of "XDG_DOCUMENTS_DIR=". With the home folder /home/u, the rest,
      // "$HOME/Documents" in quotes, loses its quotes and becomes /home/u/Documents.
      v.remove_prefix(18);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      std::string dir(v);
      if (util::StartsWith(dir, "$HOME")) dir = *home + dir.substr(5);
      if (!dir.empty() && dir[0] == '/' && fs::is_directory(dir)) return dir;
    }
  }
  std::error_code ec;
  if (fs::is_directory(*home + "/Documents", ec)) return *home + "/Documents";
  return *home;
}

std::uint64_t SystemMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long size = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for a value it cannot tell, so 0 stands for an unknown size.
  if (pages <= 0 || size <= 0) return 0;
  // Widened before multiplying: 2097152 pages of 4096 bytes are 8589934592 bytes, too many for a
  // 32-bit long.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

std::string OsArch() {
  struct utsname u {};
  std::string arch = "unknown";
  if (uname(&u) == 0) {
    arch = u.machine;
    // Other machine names pass through unchanged, so x86_64 yields "linux amd64" and riscv64
    // yields "linux riscv64".
    if (arch == "x86_64") arch = "amd64";
    if (arch == "aarch64") arch = "arm64";
  }
  return "linux " + arch;
}

util::Result<std::string> OsVersion() {
  struct utsname u {};
  if (uname(&u) != 0) return errnoError("uname");
  // This is the kernel release, not the version of the distribution.
  return std::string(u.release);
}

std::string HostName() {
  // Zero-filled and passed one byte short, so the text stays terminated even if a long name is
  // cut.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // A link whose target is gone counts as absent, and so does a path that stat may not reach.
  return ::stat(path.c_str(), &st) == 0;
}

util::Result<std::string> ReadRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Wrapped around kErrFileNotFound so that callers can tell a missing file from other failures.
    if (errno == ENOENT) {
      return util::Error::Wrap(util::Sprintf("open %s: %s", path, std::strerror(errno)),
                               kErrFileNotFound);
    }
    return errnoError("open " + path);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checks the open descriptor rather than the path, so the type belongs to the very file that is
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return errnoError("stat " + path);
  if (!S_ISREG(st.st_mode)) return util::Error::Format("read %s: not a regular file", path);
  // A regular file never blocks; the flag only kept the open from hanging on a pipe.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string out;
  // The size is just a hint for the allocation. The loop reads to the end, so a file that grows,
  // or one that reports size 0 as many under /proc do, is still read in full.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("read " + path);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

util::Error WriteFileAtomic(const std::string& path, std::string_view bytes) {
  // Placed beside the target so that rename stays within one file system, where it swaps the name
  // in one step. Readers see the old content or the new, not a mix.
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return errnoError("create temporary file for " + path);
  // For failures while fd is still open. The error is built first because close and unlink may
  // change errno.
  auto fail = [&](const char* what) {
    util::Error err = errnoError(std::string(what) + " " + tmpl);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail("write");
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // remaining 6.
    done += static_cast<std::size_t>(w);
  }
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync");
  // Handled apart from fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    util::Error err = errnoError("close " + tmpl);
    ::unlink(tmpl.c_str());
    return err;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    util::Error err = errnoError("rename " + tmpl);
    ::unlink(tmpl.c_str());
    return err;
  }
  // The rename itself must reach the disk too.
  std::string folder = fs::path(path).parent_path().string();
  // A bare file name has no parent part, so the current folder is synced. Failures here are not
  // reported, since the new content is already in place.
  int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

// Deletes files that an interrupted WriteFileAtomic left beside the path and returns those really
// removed. A write in progress uses the same kind of name, so this must not run alongside one for
// the same path. An unreadable folder gives an empty list.
std::vector<std::string> RemoveStaleTemporaries(const std::string& path) {
  std::vector<std::string> removed;
  const fs::path p(path);
  const std::string prefix = p.filename().string() + ".tmp-";
  std::error_code ec;
  const fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Exactly the names mkstemp makes: the prefix and six characters.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code typeEc;
    // is_regular_file follows links, so the second test is needed to leave links alone.
    if (!entry.is_regular_file(typeEc) || entry.is_symlink(typeEc)) continue;
    if (::unlink(entry.path().c_str()) == 0) removed.push_back(entry.path().string());
  }
  return removed;
}

util::Error RenameNoReplace(const std::string& from, const std::string& to) {
  // The kernel checks and renames in one step, so no other process can create the target in
  // between. An existing target fails with EEXIST, and there is no fallback for file systems that
  // lack the flag.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return errnoError("rename " + from + " to " + to);
  }
  return {};
}

util::Error OpenUrl(const std::string& url) {
  // One argument, no shell: the URL cannot become a command or an option.
  if (url.empty() || url[0] == '-') return util::Error::New("invalid address");
  std::vector<char*> args = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, args.data(), environ);
  if (rc != 0) return util::Error::Format("xdg-open: %s", std::strerror(rc));
  int status = 0;
  // Also reaps the child. Unlike runOpener this wait has no limit, so the caller is held until
  // xdg-open ends.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return util::Error::Format("xdg-open: ended by signal %d", WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return util::Error::Format("xdg-open: exit status %d", WEXITSTATUS(status));
  }
  return {};
}

bool isAppsUseLightTheme() {
  auto out = runCapture({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"});
  if (!out.ok()) return false;
  std::string v = util::ToLower(util::Trim(*out));
  // gsettings prints the value in quotes, so the text is searched rather than compared:
  // 'prefer-light' gives true, while 'default', 'prefer-dark' and a failed call give false.
  return v.find("light") != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// Settings store: one "name=value" line per setting, written atomically, owner-only.

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {}

SettingsStore SettingsStore::Default() {
  auto base = AppDataPath();
  // Without a known home folder the store lives under the current folder.
  return SettingsStore((base.ok() ? *base : std::string(".")) + "/Pelomar/Quorvane/settings");
}

util::Result<std::vector<std::pair<std::string, std::string>>> SettingsStore::load() const {
  std::ifstream in(path_);
  if (!in) return util::Error::Format("settings not found: %s", path_);
  std::vector<std::pair<std::string, std::string>> entries;
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first "=", so "a=b=c" gives the name "a" and the value "b=c". A line without
    // "=" is skipped and is therefore gone after the next write.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    entries.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return entries;
}

util::Result<std::string> SettingsStore::ReadString(const std::string& name) const {
  auto entries = load();
  if (!entries.ok()) return entries.error();
  for (const auto& [k, v] : *entries) {
    // With duplicate names the first line wins; WriteString updates all of them, so the two stay
    // consistent.
    if (k == name) return v;
  }
  return util::Error::Format("setting not found: %s", name);
}

util::Result<std::uint64_t> SettingsStore::ReadInteger(const std::string& name) const {
  auto s = ReadString(name);
  if (!s.ok()) return s.error();
  try {
    size_t used = 0;
    std::uint64_t v = std::stoull(*s, &used);
    // stoull stops at the first character it cannot use: for "12ab" used is 2 but the size is 4.
    // This throw, like those of stoull for missing digits or overflow, ends in the catch below.
    if (used != s->size()) throw std::invalid_argument(*s);
    return v;
  } catch (const std::exception&) {
    return util::Error::Format("setting %s is not a number", name);
  }
}

util::Error SettingsStore::WriteString(const std::string& name, const std::string& value) {
  // A line break, or "=" in a name, would change how load splits the line. "=" in a value is
  // harmless.
  if (name.empty() || name.find_first_of("=\n") != std::string::npos ||
      value.find('\n') != std::string::npos) {
    return util::Error::New("invalid setting");
  }
  auto loaded = load();
  std::vector<std::pair<std::string, std::string>> entries;
  if (loaded.ok()) entries = std::move(*loaded);
  bool replaced = false;
  for (auto& [k, v] : entries) {
    if (k == name) {
      v = value;
      replaced = true;
    }
  }
  if (!replaced) entries.emplace_back(name, value);

  fs::path dir = fs::path(path_).parent_path();
  std::error_code ec;
  // The result is not checked here; if the folder is missing, the open below fails and reports it.
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open " + tmp);
  std::string text;
  for (const auto& [k, v] : entries) text += k + "=" + v + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // close comes first in the expression so that it runs even after a failed write. The rename
  // below is skipped unless all three steps worked.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    util::Error err = errnoError("write " + path_);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

util::Error SettingsStore::WriteInteger(const std::string& name, std::uint64_t value) {
  return WriteString(name, std::to_string(value));
}

}  // namespace quorvane::platform
