#include "web/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "log/boot_log.h"
#include "util/strings.h"
#include "web/json_response.h"
#include "web/middleware.h"
#include "web/routes.h"
#include "web/websocket.h"

namespace quorvane::web {

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kReadTimeout = std::chrono::seconds(40);
constexpr auto kWriteTimeout = std::chrono::seconds(40);
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr std::uint64_t kBodyLimit = 64ull << 20;
constexpr int kIoThreads = 2;
constexpr int kHandlerThreads = 8;

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}
}  // namespace

class HttpSession;

struct HttpServer::Core {
  Router& router;
  log::Logger& logger;
  asio::thread_pool& handlers;

  std::mutex muState;  // guards everything below
  std::condition_variable stateChanged;
  int activeRequests = 0;
  bool shuttingDown = false;
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, std::weak_ptr<HttpSession>> sessions;
  std::vector<std::weak_ptr<WebsocketConn>> websockets;

  Core(Router& r, log::Logger& l, asio::thread_pool& h) : router(r), logger(l), handlers(h) {}

  bool ShuttingDown() {
    std::lock_guard lock(muState);
    return shuttingDown;
  }
  void RequestStarted() {
    std::lock_guard lock(muState);
    ++activeRequests;
  }
  void RequestDone() {
    {
      std::lock_guard lock(muState);
      --activeRequests;
    }
    stateChanged.notify_all();
  }
};

// One HTTP connection: read a request, hand it to the router on the handler pool, write the
// answer, wait for the next one. Everything on the connection's strand.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<HttpServer::Core> core)
      : stream_(std::move(socket)), core_(std::move(core)) {}

  ~HttpSession() {
    std::lock_guard lock(core_->muState);
    core_->sessions.erase(id_);
  }

  void Run() {
    {
      std::lock_guard lock(core_->muState);
      id_ = ++core_->nextId;
      core_->sessions[id_] = weak_from_this();
    }
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remoteAddr_ = ec ? std::string() : endpointText(ep);
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
  }

  // Shutdown: a connection between requests is closed; one in the middle of a request finishes.
  void CloseIfIdle() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->close();
    });
  }
  void Close() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void waitForRequest() {
    if (buffer_.size() > 0) {  // pipelined
      readRequest();
      return;
    }
    // Keep-alive idleness has its own limit; the read time-out starts with the first byte.
    stream_.expires_after(kIdleTimeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->fail(ec, "idle");
                              self->buffer_.commit(n);
                              self->readRequest();
                            });
  }

  void readRequest() {
    if (core_->ShuttingDown()) return close();
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kReadTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return close();
    if (ec) return fail(ec, "read");
    busy_ = true;
    core_->RequestStarted();
    auto req = std::make_shared<Request>();
    req->msg = parser_->release();
    req->remoteAddr = remoteAddr_;
    auto target = boost::urls::parse_origin_form(req->msg.target());
    if (!target) {
      auto res = std::make_shared<Response>();
      res->Empty(http::status::bad_request);
      return write(req, res);
    }
    req->path = target->path();
    req->rawQuery = target->encoded_query();
    stream_.expires_never();
    asio::post(core_->handlers, [self = shared_from_this(), req] {
      auto res = std::make_shared<Response>();
      self->core_->router.Serve(*req, *res);
      asio::post(self->stream_.get_executor(), [self, req, res] { self->onHandled(req, res); });
    });
  }

  void onHandled(std::shared_ptr<Request> req, std::shared_ptr<Response> res) {
    if (res->onWebsocket && res->StatusCode() == 200) {
      auto conn = std::make_shared<WebsocketConn>(std::move(stream_), core_->logger);
      {
        std::lock_guard lock(core_->muState);
        std::erase_if(core_->websockets, [](const auto& w) { return w.expired(); });
        core_->websockets.push_back(conn);
      }
      conn->accept(std::move(req->msg), std::move(res->onWebsocket));
      busy_ = false;
      core_->RequestDone();
      return;
    }
    write(req, res);
  }

  void write(const std::shared_ptr<Request>& req, std::shared_ptr<Response> res) {
    auto& msg = res->msg;
    msg.version(req->msg.version());
    bool keepAlive = req->msg.keep_alive() && !core_->ShuttingDown();
    msg.keep_alive(keepAlive);
    if (req->msg.method() == http::verb::head) {
      auto size = msg.body().size();
      msg.body().clear();
      msg.content_length(size);
    } else {
      msg.prepare_payload();
    }
    stream_.expires_after(kWriteTimeout);
    http::async_write(
        stream_, msg,
        [self = shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
          self->onWrite(ec, keepAlive, res->logWriteFailure);
        });
  }

  void onWrite(beast::error_code ec, bool keepAlive, bool logFailure) {
    busy_ = false;
    core_->RequestDone();
    if (ec) {
      if (logFailure) core_->logger.Warnf("Error writing data: %v", ec.message());
      return fail(ec, "write");
    }
    if (!keepAlive) return close();
    waitForRequest();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  // One place for connection errors; cancellations and ordinary hang-ups stay quiet.
  void fail(beast::error_code ec, const char* what) {
    if (ec != asio::error::operation_aborted && ec != beast::error::timeout &&
        ec != http::error::end_of_stream && ec != asio::error::eof) {
      core_->logger.Debugf("HTTP %s from %s: %v", what, remoteAddr_, ec.message());
    }
    close();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<HttpServer::Core> core_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remoteAddr_;
  std::uint64_t id_ = 0;
  bool busy_ = false;
};

util::Error listenPortAvailable(const std::string& address) {
  auto colon = address.rfind(':');
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address.substr(0, colon), ec);
  if (ec) return util::Error::Format("listen tcp %s: %v", address, ec.message());
  unsigned port = static_cast<unsigned>(std::stoul(address.substr(colon + 1)));
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Error::Format("listen tcp %s: %v", address, ec.message());
  acceptor.close(ec);
  return {};
}

HttpServer::HttpServer(WebContext ctx)
    : ctx_(std::move(ctx)),
      address_(util::Sprintf(":%d", ctx_.port)),
      handlerPool_(kHandlerThreads) {}

HttpServer::~HttpServer() {
  if (!stopped_) {
    ioc_.stop();
    for (auto& t : ioThreads_) t.join();
  }
  // Handlers still running finish first; nothing they post runs any more.
  handlerPool_.join();
}

util::Result<std::unique_ptr<HttpServer>> HttpServer::New(WebContext ctx) {
  std::unique_ptr<HttpServer> s(new HttpServer(std::move(ctx)));
  if (!s->ctx_.devMode) {
    auto files = EmbeddedFiles::Open();
    if (!files.ok()) {
      log::bootlog::Write("Could not initialize embedded resources: %v", files.error());
      return util::Error::Wrap(
          util::Sprintf("error initializing embedded resources: %v", files.error()), files.error());
    }
    s->embedded_.emplace(std::move(files).value());
  }
  s->pages_ = std::make_unique<Pages>(s->ctx_, s->embedded_ ? &*s->embedded_ : nullptr);
  s->core_ = std::make_shared<Core>(s->router_, s->ctx_.Log(), s->handlerPool_);
  s->installRoutes();
  return s;
}

void HttpServer::installRoutes() {
  const Pages* pages = pages_.get();
  router_.SetNotFoundHandler([pages](Request& q, Response& r) { pages->notFoundHandler(q, r); });
  router_.Use(localhostFilter(
      ctx_.Log(), ctx_.port,
      [pages](Request& q, Response& r) { pages->blockedNonLocalhostHandler(q, r); },
      [pages](Request& q, Response& r) { pages->forbiddenHandler(q, r); }));
  router_.Use(commonHeadersMiddleware());

  ErrorHandler onError = [pages](Request& q, Response& r, unsigned status) {
    pages->errorHandler(q, r, status);
  };
  StaticHandlers statics;
  if (ctx_.devMode) {
    // Each route serves the folder of its own name; the build installs the front-end
    // libraries beside them in vendor/.
    const std::string& web = ctx_.webResourcesPath;
    auto folder = [&](const std::string& name) {
      return NewFileServer(std::vector<std::string>{web + "/" + name, web + "/vendor/" + name},
                           "/" + name + "/", onError);
    };
    statics.byExtension =
        NewFileServer(std::vector<std::string>{web, web + "/vendor"}, "", onError);
    statics.css = folder("css");
    statics.js = folder("js");
    statics.fonts = folder("fonts");
    statics.images = folder("images");
  } else {
    Handler embedded = NewEmbeddedFileServer(*embedded_, onError);
    statics = {embedded, embedded, embedded, embedded, embedded};
  }
  DeclareRoutes(router_, statics);

  bool ok =
      router_.Set("GET", "/", [pages](Request& q, Response& r) { pages->homePageHandler(q, r); });
  ok = ok && router_.Set("GET", "/rules",
                         [pages](Request& q, Response& r) { pages->rulesPageHandler(q, r); });
  ok = ok && router_.Set("GET", "/help",
                         [pages](Request& q, Response& r) { pages->helpPageHandler(q, r); });
  ok = ok && router_.Set("GET", "/debug-log",
                         [this](Request& q, Response& r) { toggleDebugLogHandler(q, r); });
  if (!ok) ctx_.Log().Error("Route table is missing a page route");
}

void HttpServer::toggleDebugLogHandler(Request& req, Response& res) {
  std::string enable = req.Query("enable");
  bool enabled;
  if (req.HasQuery("enable") && (enable == "true" || enable == "false")) {
    enabled = enable == "true";
    if (ctx_.setDebugLogEnabled) ctx_.setDebugLogEnabled(enabled);
    if (ctx_.saveConfig) ctx_.saveConfig();
  } else {
    enabled = ctx_.isDebugLogEnabled ? ctx_.isDebugLogEnabled() : false;
  }
  boost::json::object o;
  o["enabled"] = enabled;
  responseJson(res, ctx_.Log(), o);
}

std::string HttpServer::ListenAddress() const { return util::Sprintf("127.0.0.1:%d", ctx_.port); }

util::Error HttpServer::ListenAndServe() {
  auto& log = ctx_.Log();
  if (serving_) return util::Error::New("HTTP server already started");
  std::string address = ListenAddress();
  if (auto err = listenPortAvailable(address)) {
    log.Errorf("Could not start HTTP server on %s: %v", address_, err);
    log::bootlog::Write("Could not start HTTP server on %s: %v", address_, err);
    return err;
  }
  // Only the loopback interface is bound: nothing outside this machine can reach the server.
  boost::system::error_code ec;
  acceptor_.emplace(asio::make_strand(ioc_));
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), ctx_.port);
  acceptor_->open(ep.protocol(), ec);
  if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_->bind(ep, ec);
  if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    auto err = util::Error::Format("listen tcp %s: %v", address, ec.message());
    log.Errorf("Could not start HTTP server for address %s: %v", address_, err);
    acceptor_.reset();
    return err;
  }
  serving_ = true;
  doAccept();
  for (int i = 0; i < kIoThreads; ++i) ioThreads_.emplace_back([this] { ioc_.run(); });
  log::bootlog::Write("Quorvane listening on " + address_);
  log.Infof("Quorvane listening on http://localhost%s", address_);
  return {};
}

void HttpServer::doAccept() {
  acceptor_->async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
    if (ec) {
      // Running out of descriptors and the like: keep serving the connections we have.
      ctx_.Log().Errorf("Could not start HTTP server for address %s: %v", address_, ec.message());
    } else {
      std::make_shared<HttpSession>(std::move(s), core_)->Run();
    }
    doAccept();
  });
}

void HttpServer::Shutdown(std::chrono::milliseconds timeout) {
  auto& log = ctx_.Log();
  if (stopped_) return;
  log.Info("Shutting down HTTP server");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::shared_ptr<HttpSession>> sessions;
  {
    std::lock_guard lock(core_->muState);
    core_->shuttingDown = true;
    for (auto& [id, w] : core_->sessions) {
      if (auto s = w.lock()) sessions.push_back(s);
    }
  }
  if (acceptor_) {
    std::promise<boost::system::error_code> closed;
    asio::dispatch(acceptor_->get_executor(), [this, &closed] {
      boost::system::error_code ec;
      acceptor_->close(ec);
      closed.set_value(ec);
    });
    auto fut = closed.get_future();
    if (fut.wait_until(deadline) == std::future_status::ready) {
      if (auto ec = fut.get()) log.Errorf("Error shutting down HTTP server: %v", ec.message());
    }
  }
  for (auto& s : sessions) s->CloseIfIdle();
  sessions.clear();

  bool expired;
  {
    std::unique_lock lock(core_->muState);
    expired = !core_->stateChanged.wait_until(lock, deadline,
                                              [this] { return core_->activeRequests == 0; });
  }
  if (expired) {
    log.Warn("HTTP server stopped, deadline expired");
  } else {
    log.Info("HTTP server stopped");
  }

  // Websockets and whatever is left are not waited for: closed so the threads can end.
  std::vector<std::shared_ptr<WebsocketConn>> sockets;
  {
    std::lock_guard lock(core_->muState);
    for (auto& w : core_->websockets) {
      if (auto c = w.lock()) sockets.push_back(c);
    }
    for (auto& [id, w] : core_->sessions) {
      if (auto s = w.lock()) sessions.push_back(s);
    }
  }
  for (auto& c : sockets) c->Terminate();
  for (auto& s : sessions) s->Close();
  // Queued behind the closes above, so they still run; what they cancel is dropped.
  asio::post(ioc_, [this] { ioc_.stop(); });
  if (ioThreads_.empty()) ioc_.stop();
  for (auto& t : ioThreads_) t.join();
  ioThreads_.clear();
  handlerPool_.stop();
  stopped_ = true;
}

}  // namespace quorvane::web
