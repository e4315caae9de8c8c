/*
 * Starts a real FTP server as a child process for tests. Each factory makes a temporary folder,
 * fills in the account, picks a port, starts the program and returns only once the port accepts
 * connections. A failed step returns null, and dropping the half-built object stops any process it
 * had started. The file helpers work directly on the served folder, not over FTP, and hand what
 * they create to the ids the server uses.
 */
#include "testing/ftp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace quorvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string randomText(std::size_t n) {
  static constexpr char kLetters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::string s;
  // sizeof counts the terminating zero of the literal, so one is subtracted to keep it out of the
  // text.
  for (std::size_t i = 0; i < n; ++i) s.push_back(kLetters[rd() % (sizeof kLetters - 1)]);
  return s;
}

// Probes with a full connection that is closed at once, so the server sees a short session without
// a login.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string TestingSourceDir() { return QUORVANE_TESTING_DIR; }

// whyNot must not be null: each failure path writes to it. The account is completed in the
// password file and its database before the server starts.
std::unique_ptr<FtpServer> FtpServer::PureFtpd(std::string* whyNot) {
  const std::string daemon = "/usr/sbin/pure-ftpd", pw = "/usr/bin/pure-pw";
  if (!fs::exists(daemon) || !fs::exists(pw)) {
    *whyNot = "pure-ftpd is not installed";
    return nullptr;
  }
  std::unique_ptr<FtpServer> s(new FtpServer());
  s->dir_ = std::make_unique<TempDir>();
  // Running as root, the server switches to the virtual user's ids: an unprivileged one.
  s->uid_ = geteuid() == 0 ? 65534 : geteuid();
  s->gid_ = geteuid() == 0 ? 65534 : getegid();
  // Others may pass through this folder to reach "home" but cannot list it, which a server running
  // under the unprivileged ids needs.
  fs::permissions(s->dir_->path(), fs::perms::owner_all | fs::perms::group_exec |
                                       fs::perms::others_exec);
  s->root_ = s->dir_->path() / "home";
  fs::create_directory(s->root_);
  // Needs root_, uid_ and gid_ set already, since it hands the home folder to those ids.
  s->Own();
  s->user_ = "quorvane";
  s->password_ = randomText(16);
  const std::string passwd = (s->dir_->path() / "pureftpd.passwd").string();
  const std::string pdb = (s->dir_->path() / "pureftpd.pdb").string();
  {
    Process add(pw,
                {"useradd", s->user_, "-u", std::to_string(s->uid_), "-g", std::to_string(s->gid_),
                 "-d", s->root_.string(), "-f", passwd, "-m", "-F", pdb},
                {{"PATH", "/usr/sbin:/usr/bin:/bin"}});
    // pure-pw asks for the password and then for its confirmation, hence the two lines.
    add.WriteStdin(s->password_ + "\n" + s->password_ + "\n");
    add.CloseStdin();
    // A time-out gives -1 from Wait, so the test for nonzero covers it along with a failing exit
    // code.
    if (add.Wait(10s) != 0 || !fs::exists(pdb)) {
      *whyNot = "pure-pw failed: " + add.Output();
      return nullptr;
    }
  }
  // pure-pw stores an argon2 hash that takes the server a second or two to check, and far
  // longer on a busy machine: long enough for a client's reply time-out. A SHA-512 crypt hash,
  // which the server also takes, keeps each login quick.
  {
    Process hash("/usr/bin/openssl", {"passwd", "-6", "-stdin"}, {{"PATH", "/usr/bin:/bin"}});
    hash.WriteStdin(s->password_ + "\n");
    hash.CloseStdin();
    std::string crypted = hash.Wait(10s) == 0 ? hash.Output() : "";
    while (!crypted.empty() && (crypted.back() == '\n' || crypted.back() == '\r')) crypted.pop_back();
    std::string entry;
    {
      std::ifstream in(passwd);
      std::getline(in, entry);
    }
    // With an entry "quorvane:OLD:1000", colon is 8 and next is 12, so the replace below swaps the
    // 3 characters from 9. If there is no colon at all, colon + 1 wraps to 0 and next is npos too,
    // so checking next is enough.
    const std::size_t colon = entry.find(':'), next = entry.find(':', colon + 1);
    if (crypted.rfind("$6$", 0) != 0 || next == std::string::npos) {
      *whyNot = "cannot hash the test password: " + hash.Output();
      return nullptr;
    }
    entry.replace(colon + 1, next - colon - 1, crypted);
    // The temporary stream is closed at the end of this statement, so mkdb reads the finished
    // entry.
    std::ofstream(passwd, std::ios::trunc) << entry << "\n";
    // The server is given only the pdb file, so the changed hash takes effect through this
    // rebuild.
    Process mkdb(pw, {"mkdb", pdb, "-f", passwd}, {{"PATH", "/usr/sbin:/usr/bin:/bin"}});
    if (mkdb.Wait(10s) != 0) {
      *whyNot = "pure-pw mkdb failed: " + mkdb.Output();
      return nullptr;
    }
  }
  s->port_ = FreePort();
  // -E refuses anonymous logins, -A confines users to their home, -D lists dot files and -H skips
  // host name lookups. -C limits connections per address and -c the total; both are 64 because
  // test clients share the loopback address.
  s->process_ = std::make_unique<Process>(
      daemon,
      std::vector<std::string>{"-S", "127.0.0.1," + std::to_string(s->port_), "-l",
                               "puredb:" + pdb, "-E", "-D", "-H", "-4", "-A", "-u", "1", "-C",
                               "64", "-c", "64"},
      std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/bin"}});
  if (!s->waitListening(whyNot)) return nullptr;
  return s;
}

std::unique_ptr<FtpServer> FtpServer::Python(const std::string& flavour, std::string* whyNot) {
  const std::string python = "/usr/bin/python3";
  if (!fs::exists("/usr/lib/python3/dist-packages/pyftpdlib")) {
    *whyNot = "python3-pyftpdlib is not installed";
    return nullptr;
  }
  std::unique_ptr<FtpServer> s(new FtpServer());
  s->dir_ = std::make_unique<TempDir>();
  // The script keeps the caller's ids, so unlike pure-ftpd no switch to another user has to be
  // prepared.
  s->uid_ = geteuid();
  s->gid_ = getegid();
  s->root_ = s->dir_->path();
  s->user_ = "quorvane";
  s->password_ = randomText(16);
  s->port_ = FreePort();
  s->process_ = std::make_unique<Process>(
      python,
      std::vector<std::string>{TestingSourceDir() + "/ftp_servers.py", "--root", s->root_.string(),
                               "--port", std::to_string(s->port_), "--user", s->user_,
                               "--password", s->password_, "--flavour", flavour},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  // READY shows that the script got through its start; the probe after it confirms that the port
  // answers.
  if (!s->process_->WaitForOutput("READY", 15s)) {
    *whyNot = "ftp_servers.py did not start: " + s->process_->Output();
    return nullptr;
  }
  if (!s->waitListening(whyNot)) return nullptr;
  return s;
}

// Tries every 50 ms for up to 15 seconds, on the steady clock so that a change of system time does
// not alter the limit.
bool FtpServer::waitListening(std::string* whyNot) {
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(50ms);
  }
  *whyNot = "the FTP server did not listen on port " + std::to_string(port_);
  return false;
}

// Asks with SIGTERM, allows 5 seconds, then kills. Resetting process_ here reaps the server before
// dir_ is destroyed.
FtpServer::~FtpServer() {
  if (process_) {
    process_->Signal(SIGTERM);
    if (process_->Wait(5s) < 0) process_->Signal(SIGKILL);
    process_.reset();
  }
}

void FtpServer::Own() const {
  // Without root the server runs under the caller's ids, so new files already belong to the right
  // user.
  if (geteuid() != 0) return;
  std::error_code ec;
  lchown(root_.c_str(), uid_, gid_);
  // The walk leaves out root_ itself, hence the separate call before it. lchown changes a symbolic
  // link and not its target, and an iteration error ends the walk instead of throwing.
  for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    lchown(it->path().c_str(), uid_, gid_);
  }
}

// `relative` must not begin with a slash: joining an absolute path would replace root_. An
// existing file is overwritten.
fs::path FtpServer::WriteFile(const std::string& relative, const std::string& content) const {
  const fs::path p = root_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  Own();
  return p;
}

fs::path FtpServer::MakeDir(const std::string& relative) const {
  const fs::path p = root_ / relative;
  fs::create_directories(p);
  Own();
  return p;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string FtpServer::ReadFile(const std::string& relative) const {
  std::ifstream in(root_ / relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorvane::testing
