#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/result.h"
#include "web/file_server.h"
#include "web/pages.h"
#include "web/router.h"
#include "web/web_context.h"

namespace quorvane::web {

// Opens and closes a TCP listener on "127.0.0.1:<port>"; success means the port is free.
util::Error listenPortAvailable(const std::string& address);

// The local web server: listener on the loopback interface, the router with the complete route
// table and both middlewares, static resources, pages and error pages.
//
// Threads: a few I/O threads run the connections (one strand each); handlers run on a separate
// pool so a slow one never stalls the I/O. Both are owned here and joined at shutdown.
class HttpServer {
 public:
  // Builds the router and, outside console mode, opens the embedded resources first (failure:
  // boot log "Could not initialize embedded resources: %v" and the error
  // "error initializing embedded resources: %w") and parses the page templates.
  static util::Result<std::unique_ptr<HttpServer>> New(WebContext ctx);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts serving in the background and returns. A port already taken is logged ("Could not
  // start HTTP server on %s: %v"), written to the boot log and returned; the program goes on
  // without a web interface.
  util::Error ListenAndServe();
  // Graceful stop: no new connections, idle ones closed, requests in progress get `timeout` to
  // finish; then websockets and everything else are closed and the I/O threads joined.
  void Shutdown(std::chrono::milliseconds timeout);

  Router& router() { return router_; }
  // The page renderer, for page routes installed from outside.
  const Pages& pages() const { return *pages_; }
  // "127.0.0.1:<port>" while serving.
  std::string ListenAddress() const;

  struct Core;  // shared with the connections

 private:
  explicit HttpServer(WebContext ctx);
  void installRoutes();
  void toggleDebugLogHandler(Request& req, Response& res);
  void doAccept();

  WebContext ctx_;
  std::string address_;  // ":<port>", as the log lines show it
  std::optional<EmbeddedFiles> embedded_;
  std::unique_ptr<Pages> pages_;
  Router router_;
  std::shared_ptr<Core> core_;
  boost::asio::io_context ioc_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  // On the acceptor's strand: the pause after a failed accept, and how long the last one was.
  std::optional<boost::asio::steady_timer> acceptTimer_;
  std::chrono::milliseconds acceptBackoff_{0};
  std::vector<std::thread> ioThreads_;
  boost::asio::thread_pool handlerPool_;
  bool serving_ = false;
  bool stopped_ = false;
};

}  // namespace quorvane::web
