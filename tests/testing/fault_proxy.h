#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorvane::testing {

// A TCP proxy on 127.0.0.1 and a free port in front of a test server on 127.0.0.1, with network
// faults on demand: cut every connection (both ends see them close), refuse new ones (accepted
// and closed at once, as a server that is down), and stall (nothing is forwarded and nothing
// closed, as a link that went silent). Counts the bytes forwarded to the server.
// For FTP it can carry the passive data connections too: each EPSV answer is rewritten to a
// port of a proxy of its own, which shares the faults and the count.
class FaultProxy {
 public:
  // `parent`: the proxy of the control connection whose faults a data proxy shares.
  explicit FaultProxy(int targetPort, FaultProxy* parent = nullptr);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // 0 when the proxy could not listen.
  int Port() const { return port_; }
  void CutAll();
  void Refuse(bool on) { refuse_ = on; }
  void Stall(bool on) { stall_ = on; }
  // The connections open now go silent for good; new ones are forwarded.
  void StallCurrent();
  // FTP: passive data connections go through the proxy too (set before the first connection).
  void CarryFtpData(bool on) { ftp_ = on; }
  // Bytes forwarded to the server, those of data connections included.
  std::uint64_t BytesToServer() const;
  // Connections forwarded so far (refused ones not counted).
  int Forwarded() const { return forwarded_; }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    std::thread pump;
    std::string answers;  // FTP: the server's text not yet forwarded (an unfinished line)
    std::atomic<bool> stalled{false};
  };
  void acceptLoop();
  void pump(Link& link);
  bool stalled(const Link& link) const {
    return stall_ || link.stalled || (parent_ != nullptr && parent_->stall_);
  }
  // FTP: forwards the server's complete answer lines, with EPSV ports put through proxies.
  bool forwardAnswers(Link& link, const char* data, std::size_t size);

  int targetPort_;
  FaultProxy* parent_;
  std::atomic<bool> ftp_{false};
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<bool> stall_{false};
  std::atomic<std::uint64_t> toServer_{0};
  std::atomic<int> forwarded_{0};
  mutable std::mutex mu_;  // guards links_ and dataProxies_
  std::list<Link> links_;
  std::list<std::unique_ptr<FaultProxy>> dataProxies_;
  std::thread acceptor_;
};

}  // namespace quorvane::testing
