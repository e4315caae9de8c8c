/*
 * Runs a child program with its input on one pipe and its output and errors merged on another, and
 * finds free ports for servers. No thread reads in the background: output_ grows only while
 * WaitForOutput or Wait runs, so a child that prints a lot can block between those calls. The
 * destructor kills and reaps a child that has not been waited for.
 */
#include "testing/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvane::testing {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  int inPipe[2], outPipe[2];
  // With O_CLOEXEC the child keeps only the copies made by dup2 below, and children started later
  // do not inherit these pipes and hold them open.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // A variable named in `env` is dropped from the inherited set, so a given PATH replaces the
    // test's own instead of appearing twice.
    if (env.count(kv.substr(0, kv.find('='))) == 0) envStrings.push_back(kv);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These hold pointers into envStrings and `all`, which must stay unchanged until the spawn.
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The child must not inherit the test's blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends; holding the write end of the output pipe would keep end
  // of file from ever arriving.
  close(inPipe[0]);
  close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (rc != 0) throw std::runtime_error("spawn " + program);
}

Process::~Process() {
  // Once reaped, the pid may belong to another process, so it is no longer signalled.
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

// Takes at most one read of up to 4096 bytes; on a time-out or end of file output_ stays as it is.
void Process::drain(int timeoutMs) {
  struct pollfd p = {out_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buf[4096];
  ssize_t n = read(out_, buf, sizeof buf);
  if (n > 0) output_.append(buf, static_cast<size_t>(n));
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Searches all output so far, so text printed before the call or split across two reads is
  // found.
  while (output_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    drain(50);
  }
  return true;
}

void Process::WriteStdin(const std::string& text) {
  (void)!write(in_, text.data(), text.size());
}

void Process::CloseStdin() {
  if (in_ >= 0) close(in_);
  // The child sees end of input, and -1 keeps the destructor from closing the descriptor twice.
  in_ = -1;
}

void Process::Signal(int sig) { kill(pid_, sig); }

// Gives the exit code, or 128 plus the signal number: 137 after SIGKILL, which is 9. A result of
// -1 means the limit passed with the child still running, and Wait may be called again.
int Process::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!exited_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > end) return -1;
    // Serves as the pause between checks and keeps emptying the pipe, so a child with much output
    // can go on and exit.
    drain(20);
  }
  drain(0);
  return status_;
}

// Port 0 makes the kernel choose. Nothing is reserved after the close, so the caller should use
// the number promptly.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace quorvane::testing
