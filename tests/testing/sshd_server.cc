/*
 * Starts a real sshd for tests and supplies what they need around it: key pairs, a system account,
 * a tmpfs and ssh-keygen fingerprints. The SshdServer constructor puts host key, key list and
 * config into its temporary folder, forks the daemon and polls its port, so callers look at
 * Error() before they connect. Kill(), which the destructor also calls, ends the daemon together
 * with its session processes. Failures of the helpers come back as empty results, false or a
 * reason text.
 */
#include "testing/sshd_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "testing/process.h"

namespace quorvane::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads to the end of the stream because /proc files report a size of 0. A file that cannot be
// opened gives an empty string, which callers rely on.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a program with arguments (no shell); its exit status, or -1.
int run(const std::vector<std::string>& args, const std::string& input = {},
        bool quiet = true) {
  int in[2];
  if (pipe(in) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    // The child must drop its own copy of the write end, or a program reading all its input would
    // never see the end.
    close(in[1]);
    if (quiet) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool portAnswers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Every process below `root`, found through /proc.
std::set<pid_t> descendants(pid_t root) {
  std::set<pid_t> found{root};
  bool grew = true;
  // A child can be listed before its parent, so /proc is scanned until a pass adds nothing. With
  // root 10, 30 below 10 and 12 below 30, listed by number, pass one adds 30, pass two adds 12 and
  // pass three ends the loop.
  while (grew) {
    grew = false;
    DIR* d = opendir("/proc");
    if (d == nullptr) break;
    while (dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0 || found.count(pid)) continue;
      std::string stat = readFile(fs::path("/proc") / e->d_name / "stat");
      // The program name may itself hold spaces and parentheses, so the fields are taken after the
      // last one: "12 (a) b) S 30" leaves "S 30". A process that has just ended reads as empty and
      // is skipped.
      const std::size_t paren = stat.rfind(')');
      if (paren == std::string::npos) continue;
      std::istringstream ss(stat.substr(paren + 2));
      char state;
      pid_t ppid = 0;
      ss >> state >> ppid;
      if (found.count(ppid)) {
        found.insert(pid);
        grew = true;
      }
    }
    closedir(d);
  }
  return found;
}

}  // namespace

std::string SshdServer::CurrentUser() {
  struct passwd* pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "root";
}

SshdServer::SshdServer(Options options) : options_(std::move(options)) {
  const fs::path hostKey = dir_ / "host_key";
  if (GenerateKey(hostKey, options_.hostKeyType, "").empty()) {
    error_ = "ssh-keygen failed";
    return;
  }
  if (geteuid() == 0) fs::create_directories("/run/sshd");
  std::ofstream(dir_ / "authorized_keys").close();
  bool subsystem = false;
  for (const auto& line : options_.config) subsystem = subsystem || line.starts_with("Subsystem");
  std::ofstream cfg(dir_ / "sshd_config");
  // StrictModes is off because the key list lies below the shared temporary folder, whose
  // permissions sshd would otherwise reject.
  cfg << "ListenAddress 127.0.0.1\n"
      << "HostKey " << hostKey.string() << "\n"
      << "PidFile none\n"
      << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
      << "StrictModes no\n"
      << "UsePAM no\n"
      << "PermitRootLogin yes\n"
      << "KbdInteractiveAuthentication no\n"
      << "PasswordAuthentication " << (options_.password ? "yes" : "no") << "\n"
      << "PubkeyAuthentication " << (options_.publicKey ? "yes" : "no") << "\n"
      // libssh2 1.10 signs RSA keys with SHA-1 only.
      << "PubkeyAcceptedAlgorithms +ssh-rsa\n"
      << "MaxStartups 100\n"
      << "MaxSessions 100\n"
      << "MaxAuthTries 10\n"
      << "LogLevel VERBOSE\n";
  if (!subsystem) cfg << "Subsystem sftp /usr/lib/openssh/sftp-server\n";
  // For most keywords sshd keeps the first value it reads, so an extra line cannot override one
  // above. A Match block fits here because no fixed line follows it.
  for (const auto& line : options_.config) cfg << line << "\n";
  cfg.close();

  port_ = FreePort();
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const std::string portText = std::to_string(port_);
    const std::string cfgPath = (dir_ / "sshd_config").string();
    const std::string logPath = (dir_ / "sshd.log").string();
    // -D keeps sshd in the foreground, so pid_ is the daemon itself and can be waited for. sshd
    // insists on an absolute path because it executes itself again.
    execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", cfgPath.c_str(), "-p",
          portText.c_str(), "-E", logPath.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (portAnswers(port_)) return;
    int status = 0;
    // Notices an early end, such as a rejected config line, without waiting the full 10 seconds.
    // The process is reaped here, so pid_ is cleared to keep Kill() from signalling a reused
    // number.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "sshd ended: " + Log();
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  error_ = "sshd does not answer: " + Log();
}

// The body runs before dir_ is destroyed, so the daemon is killed before its folder is removed.
SshdServer::~SshdServer() { Kill(); }

void SshdServer::Kill() {
  if (pid_ <= 0) return;
  // The whole set is gathered before the first signal: once a parent dies, its children get
  // another parent and the link to pid_ is lost.
  for (pid_t p : descendants(pid_)) kill(p, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string SshdServer::HostKey() const {
  std::string line = readFile(dir_ / "host_key.pub");
  std::istringstream ss(line);
  std::string type, key;
  ss >> type >> key;
  return type + " " + key;
}

void SshdServer::Authorize(const std::string& publicKeyLine) const {
  // sshd reads this file during each key login, so a key added while the daemon runs counts
  // without a restart.
  std::ofstream(dir_ / "authorized_keys", std::ios::app) << publicKeyLine << "\n";
}

std::string SshdServer::Log() const { return readFile(dir_ / "sshd.log"); }

std::string GenerateKey(const fs::path& path, const std::string& type,
                        const std::string& passphrase, const std::string& format) {
  // ssh-keygen asks before it overwrites a key, and run() gives it no input to answer with.
  fs::remove(path);
  fs::remove(path.string() + ".pub");
  std::vector<std::string> args{"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "test",
                                "-f", path.string()};
  if (type == "rsa") args.insert(args.end(), {"-b", "2048"});
  if (!format.empty()) args.insert(args.end(), {"-m", format});
  if (run(args) != 0) return {};
  std::string pub = readFile(path.string() + ".pub");
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
  return pub;
}

std::optional<TestAccount> EnsureTestAccount(std::string* why) {
  if (geteuid() != 0) {
    *why = "password logins need a system account, which only root may create";
    return std::nullopt;
  }
  TestAccount account{"quorvanetest", {}, "/home/quorvanetest"};
  // Test programs run side by side: one creates, the others wait and read.
  const int lock = open("/tmp/quorvane-test-account.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    *why = "cannot lock the test account";
    if (lock >= 0) close(lock);
    return std::nullopt;
  }
  const fs::path secret = "/var/lib/quorvane-test/account-password";
  struct passwd* pw = getpwnam(account.User.c_str());
  std::string password = readFile(secret);
  // A missing account is created and given a password; an account without a saved password only
  // gets a new one. When both exist, nothing is changed.
  if (pw == nullptr || password.empty()) {
    if (pw == nullptr &&
        run({"useradd", "-m", "-d", account.Home, "-s", "/bin/sh", account.User}) != 0) {
      *why = "useradd failed";
      close(lock);
      return std::nullopt;
    }
    std::fprintf(stderr, "Created the local test account %s for password logins\n",
                 account.User.c_str());
    unsigned char rnd[18];
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(rnd), sizeof rnd);
    static constexpr char kAlphabet[] =
        "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    password.clear();
    // The - 1 leaves out the terminating zero, so 57 characters remain, without look-alikes such
    // as l, O and 0. A byte of 200 gives 200 % 57 = 29, the letter E.
    for (unsigned char c : rnd) password.push_back(kAlphabet[c % (sizeof kAlphabet - 1)]);
    if (run({"chpasswd"}, account.User + ":" + password + "\n") != 0) {
      *why = "chpasswd failed";
      close(lock);
      return std::nullopt;
    }
    fs::create_directories(secret.parent_path());
    fs::permissions(secret.parent_path(), fs::perms::owner_all);
    const int fd = open(secret.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, password.data(), password.size());
      close(fd);
    }
  }
  close(lock);
  std::fprintf(stderr, "Using the local test account %s for password logins\n",
               account.User.c_str());
  account.Password = password;
  return account;
}

bool CanMount(std::string* why) {
  if (geteuid() != 0) {
    *why = "mounting a small file system needs root";
    return false;
  }
  return true;
}

TmpfsMount::TmpfsMount(const fs::path& where, const std::string& size) : where_(where) {
  fs::create_directories(where_);
  const std::string opts = "size=" + size + ",mode=0777";
  // On failure where_ stays a plain folder without the size limit, so a test must look at ok()
  // first.
  mounted_ = mount("tmpfs", where_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  // A lazy unmount works even while files in it are open, where a plain one would fail as busy.
  if (mounted_) umount2(where_.c_str(), MNT_DETACH);
}

std::string KeygenFingerprint(const std::string& publicKey) {
  TempDir dir;
  std::ofstream(dir / "k.pub") << publicKey << "\n";
  FILE* p = ::popen(("ssh-keygen -l -E sha256 -f " + (dir / "k.pub").string()).c_str(), "r");
  if (p == nullptr) return {};
  char buf[512] = "";
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  // The output starts like "256 SHA256:...", so the second field is the fingerprint; without any
  // output it stays empty.
  std::istringstream fields(std::string(buf, n));
  std::string bits, fp;
  fields >> bits >> fp;
  return fp;
}

}  // namespace quorvane::testing
