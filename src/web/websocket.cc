/*
 * Takes a WebSocket connection from the upgrade check to the closing of its socket.
 * UpgradeWebsocket only vets the request and leaves onOpen in the response; accept performs the
 * handshake, calls onOpen and then starts the read loop. Outgoing frames pass through one queue
 * that writeNext empties a frame at a time. Queue, timers and deadline have no lock, so they are
 * touched on the stream's executor, which must run its callbacks one after another. Pending
 * callbacks hold a shared pointer, so the object lives until the last one has finished.
 */
#include "web/websocket.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "util/strings.h"

namespace quorvane::web {

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

// The host (and port) of an Origin header; empty when it does not parse.
std::string originAuthority(std::string_view origin) {
  auto u = boost::urls::parse_absolute_uri(origin);
  if (!u || !u->has_authority()) return {};
  return std::string(u->encoded_authority());
}

bool offersSubprotocol(const HttpRequest& req) {
  auto it = req.find(http::field::sec_websocket_protocol);
  if (it == req.end()) return false;
  for (const auto& p : util::Split(it->value(), ",")) {
    if (util::TrimView(p) == kWebsocketSubprotocol) return true;
  }
  return false;
}

}  // namespace

// Runs a caller's callback so that no exception reaches the executor. False means the connection
// is already being ended, so the calling step must return without starting new work.
template <typename F>
bool WebsocketConn::guarded(const char* what, F&& f) {
  std::string error;
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown exception";
  }
  logger_.Errorf("WS %s failed: %v", what, error);
  endOnStrand(true);
  return false;
}

void UpgradeWebsocket(const Request& req, Response& res,
                      std::function<void(std::shared_ptr<WebsocketConn>)> onOpen) {
  if (!websocket::is_upgrade(req.msg)) {
    res.Empty(http::status::bad_request);
    return;
  }
  auto origin = req.msg.find(http::field::origin);
  // The check applies only when an Origin is sent, as browsers do; clients without one pass. The
  // port counts: a page on port 8080 cannot connect to port 2350.
  if (origin != req.msg.end() &&
      !util::EqualFold(originAuthority(origin->value()), req.Header(http::field::host))) {
    res.Empty(http::status::forbidden);
    return;
  }
  res.onWebsocket = std::move(onOpen);
}

WebsocketConn::WebsocketConn(beast::tcp_stream stream, log::Logger& logger)
    : ws_(std::move(stream)), logger_(logger), readDeadline_(ws_.get_executor()) {}

void WebsocketConn::accept(HttpRequest req,
                           std::function<void(std::shared_ptr<WebsocketConn>)> onOpen) {
  // A time limit set earlier on the TCP stream would otherwise keep running under the WebSocket
  // and cut it.
  beast::get_lowest_layer(ws_).expires_never();
  // No handshake time-out, and the read deadline is ours (pushed by pongs), not Beast's.
  websocket::stream_base::timeout timeouts{websocket::stream_base::none(),
                                           websocket::stream_base::none(), false};
  ws_.set_option(timeouts);
  ws_.read_message_max(kWebsocketMaxMessage);
  ws_.write_buffer_bytes(1024);
  bool subprotocol = offersSubprotocol(req);
  ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& r) {
    r.set(http::field::server, "Quorvane");
    if (subprotocol) r.set(http::field::sec_websocket_protocol, kWebsocketSubprotocol);
  }));
  auto request = std::make_shared<HttpRequest>(std::move(req));
  ws_.async_accept(*request, [self = shared_from_this(), request,
                              onOpen = std::move(onOpen)](beast::error_code ec) {
    if (ec) {
      self->fail(ec, "accept");
      self->ended_ = true;
      self->closeSocket();
      return;
    }
    if (onOpen && !self->guarded("open", [&] { onOpen(self); })) return;
    self->websocketReadPump();
  });
}

void WebsocketConn::websocketReadPump() {
  // Control frames are reported only during a read, and that read holds the shared pointer, so the
  // bare pointer suffices; a shared pointer stored here would make the object own itself.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    // Only pongs extend the deadline, texts do not, so pings must go out more often than
    // kWebsocketReadDeadline.
    if (kind == websocket::frame_type::pong) pushDeadline();
  });
  pushDeadline();
  ws_.async_read(readBuffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->onRead(ec);
  });
}

void WebsocketConn::pushDeadline() {
  readDeadline_.expires_after(kWebsocketReadDeadline);
  readDeadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;  // pushed again or stopped
    self->deadlineExpired_ = true;
    self->closeSocket();
  });
}

void WebsocketConn::onRead(beast::error_code ec) {
  if (!ec) {
    readBuffer_.consume(readBuffer_.size());  // the front end's keep-alive texts: discarded
    ws_.async_read(readBuffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    });
    return;
  }
  // No more reads follow; a wait left pending would keep this object alive until the deadline.
  readDeadline_.cancel();
  if (ec == websocket::error::closed) {
    auto code = ws_.reason().code;
    if (code != websocket::close_code::normal && code != websocket::close_code::going_away) {
      logger_.Warnf("WS error received: %v",
                    util::Sprintf("websocket: close %d %s", static_cast<int>(code),
                                  std::string(ws_.reason().reason.c_str())));
    }
  } else if (deadlineExpired_) {
    logger_.Warnf("WS error received: %v", "read deadline exceeded");
  } else if (!ended_) {
    logger_.Warnf("WS error received: %v", ec.message());
  }
  signalDone();
  if (ec != websocket::error::closed || ended_) closeSocket();
}

void WebsocketConn::signalDone() {
  if (doneSignalled_) return;
  doneSignalled_ = true;
  if (ended_) return;
  logger_.Debug("WS client disconnected");
  endOnStrand(false);
}

// The next wait starts only after tick returns, so runs never overlap: with a period of 5 s and a
// tick taking 1 s, they start at 5, 11 and 17 s. A tick returning false ends the whole connection,
// not just its timer.
void WebsocketConn::Every(std::chrono::milliseconds period, std::function<bool()> tick) {
  asio::dispatch(
      ws_.get_executor(), [self = shared_from_this(), period, tick = std::move(tick)]() mutable {
        if (self->ended_) return;
        auto timer = std::make_shared<asio::steady_timer>(self->ws_.get_executor());
        self->timers_.push_back(timer);
        self->scheduleTick(timer, period, std::make_shared<std::function<bool()>>(std::move(tick)));
      });
}

void WebsocketConn::scheduleTick(std::shared_ptr<asio::steady_timer> timer,
                                 std::chrono::milliseconds period,
                                 std::shared_ptr<std::function<bool()>> tick) {
  timer->expires_after(period);
  timer->async_wait([self = shared_from_this(), timer, period, tick](beast::error_code ec) {
    if (ec || self->ended_) return;
    bool goOn = false;
    if (!self->guarded("timer", [&] { goOn = (*tick)(); })) return;
    if (!goOn) {
      self->endOnStrand(true);
      return;
    }
    // tick may have ended the connection itself; a timer armed now would miss the cancelling in
    // endOnStrand and hold the object for another period.
    if (!self->ended_) self->scheduleTick(timer, period, tick);
  });
}

bool WebsocketConn::SendText(std::string text) {
  if (ended_) return false;
  asio::dispatch(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
    // Checked again because the connection may end before this runs; the text is then dropped
    // although SendText returned true.
    if (!self->ended_) self->enqueue({Kind::Text, std::move(text), nullptr});
  });
  return true;
}

bool WebsocketConn::Ping(std::string payload, std::chrono::milliseconds writeDeadline) {
  if (ended_) return false;
  asio::dispatch(ws_.get_executor(), [self = shared_from_this(), payload = std::move(payload),
                                      writeDeadline]() mutable {
    if (self->ended_) return;
    std::shared_ptr<asio::steady_timer> deadline;
    // The deadline starts now, not when the ping is written, so time spent behind other queued
    // frames counts. Zero or less means no deadline.
    if (writeDeadline > std::chrono::milliseconds::zero()) {
      deadline = std::make_shared<asio::steady_timer>(self->ws_.get_executor());
      deadline->expires_after(writeDeadline);
      deadline->async_wait([self, deadline](beast::error_code ec) {
        if (ec) return;  // written in time
        self->writeTimedOut_ = true;
        self->closeSocket();
      });
    }
    self->enqueue({Kind::Ping, std::move(payload), std::move(deadline)});
  });
  return true;
}

void WebsocketConn::End(bool sendCloseFrame) {
  asio::dispatch(ws_.get_executor(), [self = shared_from_this(), sendCloseFrame] {
    self->endOnStrand(sendCloseFrame);
  });
}

// Unlike End it sends no close frame and acts even when ended_ is already set, so it also cuts
// short a close frame still waiting to go out.
void WebsocketConn::Terminate() {
  asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
    self->ended_ = true;
    for (auto& t : self->timers_) t->cancel();
    self->timers_.clear();
    self->readDeadline_.cancel();
    self->closeSocket();
  });
}

void WebsocketConn::endOnStrand(bool sendCloseFrame) {
  if (ended_.exchange(true)) return;
  for (auto& t : timers_) t->cancel();
  timers_.clear();
  // The close frame queues behind frames already waiting, so those are written first; the socket
  // is closed when the close operation completes, whether it succeeded or not.
  if (sendCloseFrame && ws_.is_open() && !closeQueued_) {
    closeQueued_ = true;
    queue_.push_back({Kind::Close, {}, nullptr});
    if (!writing_) writeNext();
    return;
  }
  readDeadline_.cancel();
  closeSocket();
}

void WebsocketConn::enqueue(Outgoing out) {
  queue_.push_back(std::move(out));
  if (!writing_) writeNext();
}

void WebsocketConn::writeNext() {
  if (queue_.empty()) return;
  writing_ = true;
  // The entry stays at the front until done runs, because the asynchronous write of a text uses
  // its payload without copying it.
  Outgoing& out = queue_.front();
  auto done = [self = shared_from_this()](beast::error_code ec, std::size_t = 0) {
    self->writing_ = false;
    Kind kind = self->queue_.front().kind;
    if (self->queue_.front().deadline) self->queue_.front().deadline->cancel();
    self->queue_.pop_front();
    if (kind == Kind::Close) {
      self->readDeadline_.cancel();
      self->closeSocket();
      return;
    }
    if (ec) {
      if (self->writeTimedOut_) {
        self->logger_.Warnf("WS ping failed: %v", "write deadline exceeded");
      } else if (kind == Kind::Ping) {
        self->logger_.Warnf("WS ping failed: %v", ec.message());
      } else {
        self->logger_.Warnf("WS sendData WriteMessage error: %v", ec.message());
      }
      for (auto& o : self->queue_) {
        if (o.deadline) o.deadline->cancel();
      }
      self->queue_.clear();
      // Every way out sends a close frame while the stream can still carry one.
      self->endOnStrand(true);
      return;
    }
    self->writeNext();
  };
  switch (out.kind) {
    case Kind::Text:
      ws_.text(true);
      ws_.async_write(asio::buffer(out.payload), std::move(done));
      break;
    case Kind::Ping:
      // A control frame carries at most 125 bytes, so a 200-byte payload loses its last 75.
      ws_.async_ping(websocket::ping_data(out.payload.substr(0, 125).c_str()),
                     [done = std::move(done)](beast::error_code ec) mutable { done(ec); });
      break;
    case Kind::Close: {
      // The peer gets one second to take the close frame; then the connection is dropped.
      auto deadline = std::make_shared<asio::steady_timer>(ws_.get_executor());
      deadline->expires_after(std::chrono::seconds(1));
      deadline->async_wait([self = shared_from_this(), deadline](beast::error_code ec) {
        if (!ec) self->closeSocket();
      });
      ws_.async_close(websocket::close_code::normal,
                      [deadline, done = std::move(done)](beast::error_code ec) mutable {
                        deadline->cancel();
                        done(ec);
                      });
      break;
    }
  }
}

void WebsocketConn::closeSocket() {
  beast::error_code ignored;
  auto& sock = beast::get_lowest_layer(ws_).socket();
  // Several paths end here, so a second call finds the socket closed and does nothing. Closing it
  // also makes a pending read or write complete with an error.
  if (sock.is_open()) {
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }
}

void WebsocketConn::fail(beast::error_code ec, const char* what) {
  if (ec == asio::error::operation_aborted) return;
  logger_.Debugf("WS %s: %v", what, ec.message());
}

bool websocketSendData(WebsocketConn& conn, const boost::json::value& value) {
  std::string text;
  // Serialising can throw, for instance when memory runs out; nothing has been queued then, and
  // the caller sees false as it does for an ended connection.
  try {
    text = boost::json::serialize(value);
  } catch (const std::exception& e) {
    conn.Logger().Warnf("WS sendData Marshal error: %v", e.what());
    return false;
  }
  return conn.SendText(std::move(text));
}

}  // namespace quorvane::web
