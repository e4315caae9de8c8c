#include "web/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "log/boot_log.h"
#include "util/strings.h"
#include "web/body_budget.h"
#include "web/numbers.h"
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
// How long a connection whose body was refused is still read from (and the bytes dropped), so
// the client gets to see the answer instead of a reset connection.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
// Request bodies held in memory at once, by all connections together.
constexpr std::uint64_t kBodyBudget = 128ull << 20;
// Part of it that bodies larger than a JSON request never take.
constexpr std::uint64_t kSmallBodyHeadroom = 16ull << 20;
constexpr int kIoThreads = 2;
constexpr int kHandlerThreads = 8;
// Bytes of a request held unparsed at once: a header (the parser's own limit is 8 KiB) or a
// chunk's size line, never a body, which is parsed as it comes.
constexpr std::size_t kUnparsedLimit = 256 * 1024;
// Chunk extensions carry nothing this server uses; a few are allowed, not a flood.
constexpr std::size_t kChunkExtensionLimit = 256;
// Out of descriptors: connections closed to make room (oldest with no request first), and the
// pauses before accepting again.
constexpr std::size_t kIdleShed = 64;
constexpr auto kAcceptRetryAfterShed = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(50);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Errors of the request's text itself, answered 400; the others are the connection's.
bool isMalformedRequest(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::need_buffer &&
         ec != http::error::body_limit;
}

std::size_t fieldCount(const http::request_header<>& h, http::field f) {
  auto [first, last] = h.equal_range(f);
  return static_cast<std::size_t>(std::distance(first, last));
}

// Headers a request may carry once: two Host or Content-Length headers are two different
// requests to whoever reads them next; two Origin or Sec-Fetch-Site headers let the checks read
// one and a later reader the other.
bool repeatsSingleField(const http::request_header<>& h) {
  return fieldCount(h, http::field::host) > 1 || fieldCount(h, http::field::content_length) > 1 ||
         fieldCount(h, http::field::origin) > 1 || h.count("Sec-Fetch-Site") > 1;
}

// Accepting fails this way when the process (or the system) has no descriptor left for the
// connection; anything else is the listener's own trouble.
bool outOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory ||
         ec == beast::error_code(ENFILE, boost::system::system_category());
}

}  // namespace

class HttpSession;

struct HttpServer::Core {
  Router& router;
  log::Logger& logger;
  asio::thread_pool& handlers;
  std::shared_ptr<BodyBudget> bodyBudget =
      BodyBudget::New(kBodyBudget, kDefaultBodyLimit, kSmallBodyHeadroom);

  std::mutex muState;  // guards everything below
  std::condition_variable stateChanged;
  int activeRequests = 0;
  bool shuttingDown = false;
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, std::weak_ptr<HttpSession>> sessions;
  std::vector<std::weak_ptr<WebsocketConn>> websockets;

  Core(Router& r, log::Logger& l, asio::thread_pool& h) : router(r), logger(l), handlers(h) {}

  // Closes up to `count` connections with no request in progress, oldest first; how many.
  std::size_t CloseIdle(std::size_t count);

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

// One HTTP connection: read a request's header, check it and the body it announces, reserve
// the body's bytes, read the body, hand the request to the router on the handler pool, write
// the answer, wait for the next one. Everything on the connection's strand.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<HttpServer::Core> core)
      : stream_(std::move(socket)), core_(std::move(core)) {}

  ~HttpSession() {
    lease_.reset();
    if (busy_.load()) core_->RequestDone();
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
      if (!self->busy_.load()) self->close();
    });
  }
  // No request in progress: waiting for one, or for the rest of its header. Any thread.
  bool Idle() const { return !busy_.load(); }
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
    // The route's limit is applied once the header has told which route it is.
    parser_->body_limit(boost::none);
    parser_->on_chunk_header(chunkHeader_);
    stream_.expires_after(kReadTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  // The header is in; the body, if any, is not read yet.
  void onHeader(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return close();
    if (ec && !isMalformedRequest(ec)) return fail(ec, "read");
    busy_ = true;
    core_->RequestStarted();
    if (ec) return refuse(http::status::bad_request);
    const auto& header = parser_->get();
    if (repeatsSingleField(header)) return refuse(http::status::bad_request);
    auto lengthField = header.find(http::field::content_length);
    if (lengthField != header.end() &&
        lengthField->value().find(',') != beast::string_view::npos) {
      return refuse(http::status::bad_request);  // "2, 2": the same trick in one header
    }
    auto target = boost::urls::parse_origin_form(header.target());
    if (!target) return refuse(http::status::bad_request);
    path_ = target->path();
    rawQuery_ = target->encoded_query();

    std::uint64_t limit = core_->router.BodyLimit(header.method_string(), path_);
    auto length = parser_->content_length();
    if (length && *length > limit) return refuse(http::status::payload_too_large);
    parser_->body_limit(limit);
    std::uint64_t reserve = length ? *length : (parser_->chunked() ? limit : 0);
    if (reserve == 0) return readBody();
    stream_.expires_never();  // waiting for the budget is not the client's time
    core_->bodyBudget->Acquire(reserve, [self = shared_from_this()](auto lease) {
      asio::post(self->stream_.get_executor(), [self, lease = std::shared_ptr(std::move(lease))] {
        self->lease_ = lease;
        self->continueBody();
      });
    });
  }

  // "Expect: 100-continue": the client sends the body only once told to.
  void continueBody() {
    const auto& header = parser_->get();
    auto expect = header.find(http::field::expect);
    if (expect == header.end() || !util::EqualFold(expect->value(), "100-continue")) {
      return readBody();
    }
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(kWriteTimeout);
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->fail(ec, "write");
                        self->readBody();
                      });
  }

  void readBody() {
    stream_.expires_after(kReadTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large);
    if (ec && isMalformedRequest(ec)) return refuse(http::status::bad_request);
    if (ec) return fail(ec, "read");
    auto req = std::make_shared<Request>();
    req->msg = parser_->release();
    req->remoteAddr = remoteAddr_;
    req->path = std::move(path_);
    req->rawQuery = std::move(rawQuery_);
    stream_.expires_never();
    asio::post(core_->handlers, [self = shared_from_this(), req] {
      auto res = std::make_shared<Response>();
      try {
        self->core_->router.Serve(*req, *res);
      } catch (...) {
        // The router answers what its handlers throw; this only guards the frame itself.
        *res = Response();
        res->Empty(http::status::internal_server_error);
      }
      // Chunks need HTTP/1.1, and a HEAD answer needs the length of the body it leaves out.
      if (res->stream &&
          (req->msg.version() < 11 || req->msg.method() == http::verb::head)) {
        self->collectStream(*res);
      }
      // The body has served its purpose: its bytes go back to the budget now, not after the
      // answer has crawled out to a slow client.
      std::string().swap(req->msg.body());
      asio::post(self->stream_.get_executor(), [self, req, res] {
        self->lease_.reset();
        self->onHandled(req, res);
      });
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
    bool keepAlive = req->msg.keep_alive() && !core_->ShuttingDown();
    if (res->stream) return writeStream(req->msg.version(), keepAlive, res);
    write(req->msg.version(), req->msg.method() == http::verb::head, keepAlive, res, false);
  }

  // A streamed body made whole, on the handler pool.
  void collectStream(Response& res) {
    BodyStream pieces = std::move(res.stream);
    res.stream = nullptr;
    std::string body;
    try {
      while (pieces(body)) {
      }
    } catch (const std::exception& e) {
      core_->logger.Warnf("Error encoding data: %v", e.what());
      res.Empty(http::status::internal_server_error);
      return;
    } catch (...) {
      core_->logger.Warnf("Error encoding data: %v", "unknown exception");
      res.Empty(http::status::internal_server_error);
      return;
    }
    res.msg.body() = std::move(body);
  }

  // The header with "Transfer-Encoding: chunked", then one chunk per piece of the body: the
  // next piece is made on the handler pool once the previous one is written, so the answer is
  // never held whole and a client that stops reading ties up nothing but its connection, until
  // the write time-out closes it.
  struct Streamed {
    http::response<http::empty_body> header;
    std::optional<http::response_serializer<http::empty_body>> serializer;
    BodyStream pieces;
    bool keepAlive = false;
    bool logFailure = false;
  };

  void writeStream(unsigned version, bool keepAlive, std::shared_ptr<Response> res) {
    auto out = std::make_shared<Streamed>();
    out->header = http::response<http::empty_body>(res->msg.base());
    out->header.version(version);
    out->header.keep_alive(keepAlive);
    out->header.chunked(true);
    out->pieces = std::move(res->stream);
    out->keepAlive = keepAlive;
    out->logFailure = res->logWriteFailure;
    out->serializer.emplace(out->header);
    stream_.expires_after(kWriteTimeout);
    auto written = [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
      if (ec) return self->onWrite(ec, out->keepAlive, false, out->logFailure);
      self->nextPiece(out);
    };
    http::async_write_header(stream_, *out->serializer, std::move(written));
  }

  void nextPiece(std::shared_ptr<Streamed> out) {
    asio::post(core_->handlers, [self = shared_from_this(), out] {
      auto piece = std::make_shared<std::string>();
      bool more = false;
      bool failed = false;
      try {
        more = out->pieces(*piece);
      } catch (const std::exception& e) {
        self->core_->logger.Warnf("Error encoding data: %v", e.what());
        failed = true;
      } catch (...) {
        self->core_->logger.Warnf("Error encoding data: %v", "unknown exception");
        failed = true;
      }
      asio::post(self->stream_.get_executor(), [self, out, piece, more, failed] {
        if (failed) {
          // The status is long gone: an answer cut short is all the client can be told.
          self->busy_ = false;
          self->core_->RequestDone();
          return self->close();
        }
        self->writePiece(out, piece, more);
      });
    });
  }

  void writePiece(std::shared_ptr<Streamed> out, std::shared_ptr<std::string> piece, bool more) {
    if (piece->empty()) return more ? nextPiece(out) : writeLastChunk(out);
    stream_.expires_after(kWriteTimeout);
    asio::async_write(stream_, http::make_chunk(asio::buffer(*piece)),
                      [self = shared_from_this(), out, piece, more](beast::error_code ec,
                                                                     std::size_t) {
                        if (ec) return self->onWrite(ec, out->keepAlive, false, out->logFailure);
                        if (more) return self->nextPiece(out);
                        self->writeLastChunk(out);
                      });
  }

  void writeLastChunk(std::shared_ptr<Streamed> out) {
    stream_.expires_after(kWriteTimeout);
    asio::async_write(stream_, http::make_chunk_last(),
                      [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
                        self->onWrite(ec, out->keepAlive, false, out->logFailure);
                      });
  }

  // Answers a request whose body is not (fully) read, then stops reading requests here.
  void refuse(http::status status) {
    lease_.reset();
    auto res = std::make_shared<Response>();
    res->Empty(status);
    res->SetHeader(http::field::server, "Quorvane");
    unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    write(version, false, false, res, true);
  }

  void write(unsigned version, bool head, bool keepAlive, std::shared_ptr<Response> res,
             bool linger) {
    auto& msg = res->msg;
    msg.version(version);
    msg.keep_alive(keepAlive);
    if (head) {
      auto size = msg.body().size();
      msg.body().clear();
      msg.content_length(size);
    } else {
      msg.prepare_payload();
    }
    stream_.expires_after(kWriteTimeout);
    http::async_write(
        stream_, msg,
        [self = shared_from_this(), res, keepAlive, linger](beast::error_code ec, std::size_t) {
          self->onWrite(ec, keepAlive, linger, res->logWriteFailure);
        });
  }

  void onWrite(beast::error_code ec, bool keepAlive, bool linger, bool logFailure) {
    busy_ = false;
    core_->RequestDone();
    if (ec) {
      if (logFailure) core_->logger.Warnf("Error writing data: %v", ec.message());
      return fail(ec, "write");
    }
    if (linger) return lingeringClose();
    if (!keepAlive) return close();
    waitForRequest();
  }

  // The client may still be sending the body we refused: closing now would reset the
  // connection and lose the answer on its way. Stop sending, drop what comes in for a moment.
  void lingeringClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTimeout);
    drain();
  }
  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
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
  beast::flat_buffer buffer_{kUnparsedLimit};
  // The parser keeps a reference: it lives as long as the session.
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunkHeader_ =
      [](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
        if (extensions.size() > kChunkExtensionLimit) ec = http::error::bad_chunk_extension;
      };
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<BodyBudget::Lease> lease_;  // the bytes of the body being read or handled
  std::string remoteAddr_;
  std::string path_;
  std::string rawQuery_;
  std::uint64_t id_ = 0;
  // A request is being read past its header, handled or answered. Read by other threads.
  std::atomic<bool> busy_{false};
};

std::size_t HttpServer::Core::CloseIdle(std::size_t count) {
  // Held past the lock: the last reference to a session may be one of these, and its
  // destructor takes the lock.
  std::vector<std::shared_ptr<HttpSession>> live;
  {
    std::lock_guard lock(muState);
    for (auto& [id, w] : sessions) {  // ids grow with age: oldest first
      if (auto session = w.lock()) live.push_back(std::move(session));
    }
  }
  std::size_t closed = 0;
  for (auto& session : live) {
    if (closed == count) break;
    if (!session->Idle()) continue;
    session->Close();
    ++closed;
  }
  return closed;
}

util::Error listenPortAvailable(const std::string& address) {
  auto colon = address.rfind(':');
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address.substr(0, colon), ec);
  if (ec) return util::Error::Format("listen tcp %s: %v", address, ec.message());
  auto port = colon == std::string::npos ? std::nullopt
                                          : ParseDecimal<unsigned short>(address.substr(colon + 1));
  if (!port) return util::Error::Format("listen tcp %s: invalid port", address);
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  tcp::endpoint ep(ip, *port);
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
  router_.SetFailureHandling(&ctx_.Log(), onError);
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
  acceptTimer_.emplace(acceptor_->get_executor());
  doAccept();
  for (int i = 0; i < kIoThreads; ++i) ioThreads_.emplace_back([this] { ioc_.run(); });
  log::bootlog::Write("Quorvane listening on " + address_);
  log.Infof("Quorvane listening on http://localhost%s", address_);
  return {};
}

void HttpServer::doAccept() {
  acceptor_->async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
    if (!ec) {
      acceptBackoff_ = std::chrono::milliseconds(0);
      std::make_shared<HttpSession>(std::move(s), core_)->Run();
      return doAccept();
    }
    // The connection stays in the listen queue, so accepting again at once fails again at once:
    // keep serving the connections we have, make room, and wait a little before trying again.
    ctx_.Log().Errorf("Could not start HTTP server for address %s: %v", address_, ec.message());
    std::chrono::milliseconds pause;
    if (outOfDescriptors(ec) && core_->CloseIdle(kIdleShed) > 0) {
      pause = kAcceptRetryAfterShed;  // the closes free their descriptors on their strands
    } else {
      pause = std::clamp(acceptBackoff_ * 2, kAcceptBackoffFirst,
                         std::chrono::milliseconds(kAcceptBackoffMax));
      acceptBackoff_ = pause;
    }
    acceptTimer_->expires_after(pause);
    acceptTimer_->async_wait([this](beast::error_code waited) {
      if (waited || !acceptor_->is_open()) return;
      doAccept();
    });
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
      if (acceptTimer_) acceptTimer_->cancel();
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
  core_->bodyBudget->CancelWaiting();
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
