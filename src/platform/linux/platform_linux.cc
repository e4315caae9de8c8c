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

util::Error errnoError(const std::string& what) {
  return util::Error::Format("%s: %s", what, std::strerror(errno));
}

class FlockInstanceLock : public InstanceLock {
 public:
  explicit FlockInstanceLock(int fd) : fd_(fd) {}
  ~FlockInstanceLock() override { ::close(fd_); }

 private:
  int fd_;
};

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

// Runs a program without a shell and returns what it printed, or an error.
util::Result<std::string> runCapture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return util::Error::Format("%s: %s", argv[0], std::strerror(rc));
  }
  std::string out;
  char buf[4096];
  ssize_t n;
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

}  // namespace

util::Result<std::unique_ptr<InstanceLock>> CreateMutex(const std::string& name,
                                                        const std::string& folder) {
  std::string path;
  if (!folder.empty()) {
    path = folder + "/" + name + ".lock";
  } else if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt != nullptr && *rt != '\0') {
    path = std::string(rt) + "/" + name + ".lock";
  } else {
    path = (fs::temp_directory_path() / (name + "-" + std::to_string(getuid()) + ".lock")).string();
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open " + path);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    util::Error err = errno == EWOULDBLOCK ? util::Error::New("another copy is running")
                                           : errnoError("flock " + path);
    ::close(fd);
    return err;
  }
  return std::unique_ptr<InstanceLock>(new FlockInstanceLock(fd));
}

util::Result<std::string> Executable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return errnoError("readlink /proc/self/exe");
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
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr) {
    return std::string(res->pw_dir);
  }
  return util::Error::New("home folder unknown");
}

util::Result<std::string> AppDataPath() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') {
    return std::string(x);
  }
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  return *home + "/.config";
}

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
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

std::string OsArch() {
  struct utsname u {};
  std::string arch = "unknown";
  if (uname(&u) == 0) {
    arch = u.machine;
    if (arch == "x86_64") arch = "amd64";
    if (arch == "aarch64") arch = "arm64";
  }
  return "linux " + arch;
}

util::Result<std::string> OsVersion() {
  struct utsname u {};
  if (uname(&u) != 0) return errnoError("uname");
  return std::string(u.release);
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

util::Error OpenUrl(const std::string& url) {
  // One argument, no shell: the URL cannot become a command or an option.
  if (url.empty() || url[0] == '-') return util::Error::New("invalid address");
  std::vector<char*> args = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, args.data(), environ);
  if (rc != 0) return util::Error::Format("xdg-open: %s", std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

bool isAppsUseLightTheme() {
  auto out = runCapture({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"});
  if (!out.ok()) return false;
  std::string v = util::ToLower(util::Trim(*out));
  return v.find("light") != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// Settings store: one "name=value" line per setting, written atomically, owner-only.

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {}

SettingsStore SettingsStore::Default() {
  auto base = AppDataPath();
  return SettingsStore((base.ok() ? *base : std::string(".")) + "/Pelomar/Quorvane/settings");
}

util::Result<std::vector<std::pair<std::string, std::string>>> SettingsStore::load() const {
  std::ifstream in(path_);
  if (!in) return util::Error::Format("settings not found: %s", path_);
  std::vector<std::pair<std::string, std::string>> entries;
  std::string line;
  while (std::getline(in, line)) {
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
    if (used != s->size()) throw std::invalid_argument(*s);
    return v;
  } catch (const std::exception&) {
    return util::Error::Format("setting %s is not a number", name);
  }
}

util::Error SettingsStore::WriteString(const std::string& name, const std::string& value) {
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
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open " + tmp);
  std::string text;
  for (const auto& [k, v] : entries) text += k + "=" + v + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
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
