/*
 * Puts a TCP relay between a client and a local server: one acceptor thread takes connections and
 * dials the target, and a pump thread for each connection moves bytes both ways until an end
 * closes, a write fails or the proxy stops. Fault calls set atomic flags or shut sockets down, and
 * the threads notice in their next poll round. The lists of links and data proxies are shared
 * under mu_, locked parent before child. For FTP, the pump rewrites passive-mode answers and
 * creates a child proxy for each, which reads the parent's flags without a lock.
 */
#include "testing/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvane::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Writes all of `data`; false when the peer is gone.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; a SIGPIPE would end
    // the whole test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// On a failed setup port_ stays 0 and no acceptor thread starts, which the destructor allows for
// with joinable().
FaultProxy::FaultProxy(int targetPort, FaultProxy* parent)
    : targetPort_(targetPort), parent_(parent) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  // The bind asked for port 0, so the kernel picked the number that getsockname reports here.
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy() {
  // The order matters: with the acceptor joined first, no link can appear after CutAll has gone
  // through the list.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  CutAll();
  // Joined outside the lock: a pump takes it on its way out.
  std::list<Link> links;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // splice moves the list nodes without relocating the Link objects, so the references held by
    // running pumps stay valid.
    links.splice(links.begin(), links_);
  }
  for (Link& link : links) {
    if (link.pump.joinable()) link.pump.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::uint64_t FaultProxy::BytesToServer() const {
  std::uint64_t n = toServer_;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& data : dataProxies_) n += data->BytesToServer();
  return n;
}

void FaultProxy::CutAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& data : dataProxies_) data->CutAll();
  // A finished pump has set its descriptors to -1 under this same lock, so a number the kernel has
  // since reused is not shut down.
  for (Link& link : links_) {
    // The pump sees both ends close and ends; it closes the descriptors.
    if (link.client >= 0) ::shutdown(link.client, SHUT_RDWR);
    if (link.server >= 0) ::shutdown(link.server, SHUT_RDWR);
  }
}

void FaultProxy::StallCurrent() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& data : dataProxies_) data->StallCurrent();
  for (Link& link : links_) link.stalled = true;
}

void FaultProxy::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit lets the loop see stop_ even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (refuse_ || (parent_ != nullptr && parent_->refuse_)) {
      ::close(client);
      continue;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(targetPort_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    ++forwarded_;
    // Held until the pump is stored, so CutAll and StallCurrent never meet a half-filled link. The
    // thread keeps a reference to the link, which works because a std::list does not move its
    // elements.
    std::lock_guard<std::mutex> lock(mu_);
    Link& link = links_.emplace_back();
    link.client = client;
    link.server = server;
    link.pump = std::thread([this, &link] { pump(link); });
  }
}

void FaultProxy::pump(Link& link) {
  char buf[64 * 1024];
  bool open = true;
  while (open && !stop_) {
    if (stalled(link)) {
      // Silent: nothing read, nothing written, nothing closed; a cut still ends it.
      pollfd p[2] = {{link.client, 0, 0}, {link.server, 0, 0}};
      ::poll(p, 2, 20);
      // With no events requested, poll still reports POLLHUP and POLLERR. CutAll's shutdown of
      // both directions raises POLLHUP, which ends a stalled pump.
      if ((p[0].revents | p[1].revents) & (POLLHUP | POLLERR)) break;
      continue;
    }
    pollfd p[2] = {{link.client, POLLIN, 0}, {link.server, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const int from = i == 0 ? link.client : link.server;
      const int to = i == 0 ? link.server : link.client;
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      // End of stream or an error on one side ends both directions; half-closed connections are
      // not kept.
      if (n <= 0) {
        open = false;
        break;
      }
      if (i == 0) toServer_ += static_cast<std::uint64_t>(n);
      open = i == 1 && ftp_ ? forwardAnswers(link, buf, static_cast<std::size_t>(n))
                            : sendAll(to, buf, static_cast<std::size_t>(n));
    }
  }
  // Closing and resetting to -1 happen under one lock, so CutAll sees either open descriptors or
  // none.
  std::lock_guard<std::mutex> lock(mu_);
  ::shutdown(link.client, SHUT_RDWR);
  ::shutdown(link.server, SHUT_RDWR);
  ::close(link.client);
  ::close(link.server);
  link.client = link.server = -1;
}

// TCP may split an answer anywhere, so text collects in link.answers until a newline completes it;
// an unfinished tail waits for the next call.
bool FaultProxy::forwardAnswers(Link& link, const char* data, std::size_t size) {
  link.answers.append(data, size);
  std::size_t end;
  while ((end = link.answers.find('\n')) != std::string::npos) {
    std::string line = link.answers.substr(0, end + 1);
    link.answers.erase(0, end + 1);
    // "229 Entering Extended Passive Mode (|||port|)"
    const std::size_t open = line.find("(|||");
    const std::size_t close = open == std::string::npos ? open : line.find("|)", open + 4);
    if (line.starts_with("229 ") && close != std::string::npos) {
      // For "229 Entering Extended Passive Mode (|||50123|)", open is 35 and close is 44: the port
      // starts at 39 and has 44 - 35 - 4 = 5 digits.
      const int port = std::atoi(line.substr(open + 4, close - open - 4).c_str());
      auto data = std::make_unique<FaultProxy>(port, this);
      line = line.substr(0, open + 4) + std::to_string(data->Port()) + line.substr(close);
      // Released before the send below, so a client that does not read cannot hold up CutAll.
      std::lock_guard<std::mutex> lock(mu_);
      dataProxies_.push_back(std::move(data));
    }
    if (!sendAll(link.client, line.data(), line.size())) return false;
  }
  return true;
}

}  // namespace quorvane::testing
