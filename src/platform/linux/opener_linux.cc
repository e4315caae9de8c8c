/*
 * Shows a folder, or a file within its folder, in the desktop's file manager by running helper
 * programs. Both public openers pass the path through checkedPath, then stat it, and end in
 * runOpener, which turns the way the program ended into success or an error. A file goes to the
 * file manager's D-Bus method first, and its parent folder is opened when that call fails. An
 * Error that tests true means failure, so the empty one is the success value.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/opener.h"
#include "util/strings.h"

extern char** environ;

namespace quorvane::platform {
namespace {

// Runs `argv` (looked up on PATH) without a shell, its output going to an anonymous file, and
// waits for it at most kOpenerWait. An exit status of 0 is success.
util::Error runOpener(const std::vector<std::string>& argv) {
  // A file in memory rather than a pipe: a program that prints a lot cannot block on a full pipe,
  // so nothing has to drain it during the wait.
  const int out = ::memfd_create("quorvane-opener", MFD_CLOEXEC);
  if (out < 0) return util::Error::Format("memfd_create: %s", std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{out};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lose the close-on-exec flag, so the program keeps its output streams
  // while the original descriptor closes at exec.
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return util::Error::Format("%s: %s", argv[0], std::strerror(rc));

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kOpenerWait;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return util::Error::Format("wait for %s: %s", argv[0], std::strerror(errno));
    // Tested after waitpid, so a program found finished in the last round still counts. Both 0
    // (still running) and EINTR lead here.
    if (std::chrono::steady_clock::now() >= deadline) {
      // A desktop that never answers must not hold the request: reap the opener later.
      std::thread([pid] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return util::Error::Format("%s did not end within %d seconds", argv[0], kOpenerWait.count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string output(4096, '\0');
  // Reads from offset 0 explicitly, because the program's writes moved the file offset that both
  // sides share. At most the first 4096 bytes reach the error text.
  const ssize_t n = ::pread(out, output.data(), output.size(), 0);
  output.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::string how = WIFSIGNALED(status)
                              ? util::Sprintf("ended by signal %d", WTERMSIG(status))
                              : util::Sprintf("exit status %d", WEXITSTATUS(status));
  return util::Error::Format("%s: %s:\r\n%s", argv[0], how, util::Trim(output));
}

// The path, cleaned, when it is absolute and holds no NUL byte; else empty.
std::string checkedPath(const std::string& path) {
  // A NUL would end the C string early, so stat and the opener would see a shorter path than the
  // one given.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return {};
  return util::CleanSlashPath(path);
}

util::Error openFolderChecked(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return util::Error::Format("%s: %s", folder, std::strerror(errno));
  }
  // Refusing anything else keeps xdg-open from launching the program that handles a file.
  if (!S_ISDIR(st.st_mode)) return util::Error::Format("%s: not a folder", folder);
  return runOpener({"xdg-open", folder});
}

}  // namespace

std::string FileUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The unsigned type keeps bytes above 127 from becoming negative indexes into kHex. The byte
  // 0xC3 splits into 12 and 3 and gives "%C3"; a space gives "%20".
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

util::Error OpenFolder(const std::string& folder) {
  const std::string path = checkedPath(folder);
  if (path.empty()) return util::Error::Format("not an absolute path: %s", util::Quote(folder));
  return openFolderChecked(path);
}

util::Error RevealFile(const std::string& file) {
  const std::string path = checkedPath(file);
  if (path.empty()) return util::Error::Format("not an absolute path: %s", util::Quote(file));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::Error::Format("%s: %s", path, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return openFolderChecked(path);
  // The URI is percent-encoded, so it cannot close the quoted list item it sits in.
  util::Error shown = runOpener({"gdbus", "call", "--session", "--timeout", "5", "--dest",
                                 "org.freedesktop.FileManager1", "--object-path",
                                 "/org/freedesktop/FileManager1", "--method",
                                 "org.freedesktop.FileManager1.ShowItems",
                                 "['" + FileUri(path) + "']", "\"\""});
  if (!shown) return {};
  const std::size_t slash = path.rfind('/');
  // For "/notes.txt" the slash is at 0 and substr would give an empty string, so the root is named
  // outright; "/home/a/b.txt" gives "/home/a".
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  if (util::Error err = openFolderChecked(folder)) {
    return util::Error::Format("%v; %v", shown, err);
  }
  return {};
}

}  // namespace quorvane::platform
