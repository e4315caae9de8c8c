#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvane::testing {

// A TCP proxy on 127.0.0.1 and a free port in front of a test server on 127.0.0.1, with network
// faults on demand: cut every connection (both ends see them close), refuse new ones (accepted
// and closed at once, as a server that is down), and stall (nothing is forwarded and nothing
// closed, as a link that went silent). Counts the bytes forwarded to the server.
class FaultProxy {
 public:
  explicit FaultProxy(int targetPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // 0 when the proxy could not listen.
  int Port() const { return port_; }
  void CutAll();
  void Refuse(bool on) { refuse_ = on; }
  void Stall(bool on) { stall_ = on; }
  std::uint64_t BytesToServer() const { return toServer_; }
  // Connections forwarded so far (refused ones not counted).
  int Forwarded() const { return forwarded_; }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    std::thread pump;
  };
  void acceptLoop();
  void pump(Link& link);

  int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<bool> stall_{false};
  std::atomic<std::uint64_t> toServer_{0};
  std::atomic<int> forwarded_{0};
  std::mutex mu_;  // guards links_
  std::list<Link> links_;
  std::thread acceptor_;
};

}  // namespace quorvane::testing
