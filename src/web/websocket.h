#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "log/manager.h"
#include "web/http_types.h"

namespace quorvane::web {

namespace websocket = boost::beast::websocket;

// Shared settings of the program's websockets.
inline constexpr const char* kWebsocketSubprotocol = "quorvane";
inline constexpr std::size_t kWebsocketMaxMessage = 512;
inline constexpr std::chrono::seconds kWebsocketReadDeadline{60};

// Accepts the upgrade of this request when it comes without an Origin, or from an Origin whose
// host equals the request's Host; refuses it with 403 otherwise, and with 400 when the request
// is no upgrade. On success `onOpen` runs on the socket's strand once the handshake is done:
// it starts the route's loop (timers, first message). The read pump starts after it.
void UpgradeWebsocket(const Request& req, Response& res,
                      std::function<void(std::shared_ptr<class WebsocketConn>)> onOpen);

// One accepted websocket: the read pump plus the pieces of a route's loop. Exactly one task
// reads (the pump, which discards every incoming message) and all writes (data, pings, the
// close frame) go through one queue with one write in flight.
//
// Thread-safe: every operation may be called from any thread; the work runs on the socket's
// strand, and so do the callbacks given to Every/After/OnDone.
class WebsocketConn : public std::enable_shared_from_this<WebsocketConn> {
 public:
  WebsocketConn(boost::beast::tcp_stream stream, log::Logger& logger);
  WebsocketConn(const WebsocketConn&) = delete;
  WebsocketConn& operator=(const WebsocketConn&) = delete;

  // The loop's periodic timer: `tick` runs every `period` until it returns false (which ends
  // the loop with a close frame) or the loop ends.
  void Every(std::chrono::milliseconds period, std::function<bool()> tick);

  // Queues one text message. False when the loop has already ended. A failed send logs
  // "WS sendData WriteMessage error: %v" and ends the loop.
  bool SendText(std::string text);
  // Queues a ping frame. A failed ping logs "WS ping failed: %v" and ends the loop. With a
  // write deadline, a ping not written within it (counted from now, so a stuck write ahead of
  // it counts too) fails as well and the connection is closed.
  bool Ping(std::string payload,
            std::chrono::milliseconds writeDeadline = std::chrono::milliseconds::zero());
  // Ends the loop: stops every timer, sends a close frame (1000) when asked, with a write
  // deadline of one second, and closes the connection. Later calls do nothing.
  void End(bool sendCloseFrame = true);
  // Closes the network connection at once (server shutdown).
  void Terminate();

  bool Ended() const { return ended_.load(); }
  log::Logger& Logger() const { return logger_; }

  // Frame use: the handshake, then onOpen, then the read pump.
  void accept(HttpRequest req, std::function<void(std::shared_ptr<WebsocketConn>)> onOpen);

 private:
  enum class Kind { Text, Ping, Close };
  struct Outgoing {
    Kind kind;
    std::string payload;
    std::shared_ptr<boost::asio::steady_timer> deadline;  // pings with a write deadline
  };

  void websocketReadPump();
  void onRead(boost::beast::error_code ec);
  void pushDeadline();
  void signalDone();
  void enqueue(Outgoing out);
  void writeNext();
  void endOnStrand(bool sendCloseFrame);
  void closeSocket();
  void scheduleTick(std::shared_ptr<boost::asio::steady_timer> timer,
                    std::chrono::milliseconds period, std::shared_ptr<std::function<bool()>> tick);
  void fail(boost::beast::error_code ec, const char* what);
  // Runs one of the route's callbacks. Whatever it throws ends this socket, logged, and never
  // reaches the I/O thread. False when it threw.
  template <typename F>
  bool guarded(const char* what, F&& f);

  websocket::stream<boost::beast::tcp_stream> ws_;
  log::Logger& logger_;
  boost::beast::flat_buffer readBuffer_;
  boost::asio::steady_timer readDeadline_;
  bool deadlineExpired_ = false;
  bool doneSignalled_ = false;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool closeQueued_ = false;
  bool writeTimedOut_ = false;
  std::list<std::shared_ptr<boost::asio::steady_timer>> timers_;
  std::atomic<bool> ended_{false};
};

// Serialises `value` and queues it as one text message; false when it could not be serialised
// (warning "WS sendData Marshal error: %v") or the loop has ended.
bool websocketSendData(WebsocketConn& conn, const boost::json::value& value);
template <typename T>
bool websocketSendData(WebsocketConn& conn, const T& record) {
  boost::json::value v;
  try {
    v = boost::json::value_from(record);
  } catch (const std::exception& e) {
    conn.Logger().Warnf("WS sendData Marshal error: %v", e.what());
    return false;
  }
  return websocketSendData(conn, v);
}

}  // namespace quorvane::web
