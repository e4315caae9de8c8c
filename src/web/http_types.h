#pragma once

#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::web {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

class WebsocketConn;

// A body made while it is sent, for answers too large to hold whole: called again and again,
// one call at a time, on the handler pool (never on an I/O thread); each call appends the next
// piece to `out` (possibly nothing) and returns whether more follows. The frame asks for the
// next piece only once the previous one is written, so a client that stops reading holds no
// thread and no more than a piece of memory.
using BodyStream = std::function<bool(std::string& out)>;

// One request as a handler sees it. The path is the percent-decoded path of the target; the
// query is kept raw and read through Query().
struct Request {
  HttpRequest msg;
  std::string remoteAddr;  // "127.0.0.1:51234", "[::1]:51234"
  std::string path;
  std::string rawQuery;

  std::string_view Method() const { return msg.method_string(); }
  // The decoded value of the first query parameter with this key; empty when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // A header's value; empty when absent.
  std::string Header(http::field field) const;
};

// The answer a handler builds. The frame writes it once the handler returns, unless the handler
// turned the connection into a websocket (see UpgradeWebsocket).
struct Response {
  HttpResponse msg;
  // Set by UpgradeWebsocket: called on the socket's strand once the handshake succeeded.
  std::function<void(std::shared_ptr<WebsocketConn>)> onWebsocket;
  // When true the frame logs a failed write as "Error writing data: %v" (JSON answers).
  bool logWriteFailure = false;
  // Set: the body is made by this while it is sent (chunked), and msg's body is not used.
  // HTTP/1.0 clients and HEAD requests get it whole with a length.
  BodyStream stream;

  Response() { msg.result(http::status::ok); }
  void Status(http::status status) { msg.result(status); }
  void Status(unsigned status) { msg.result(status); }
  unsigned StatusCode() const { return msg.result_int(); }
  void SetHeader(http::field field, std::string_view value) { msg.set(field, value); }
  void SetHeader(std::string_view name, std::string_view value) { msg.set(name, value); }
  void Body(std::string body) {
    msg.body() = std::move(body);
    stream = nullptr;
  }
  // Status with an empty body, other headers kept.
  void Empty(http::status status) {
    msg.result(status);
    msg.body().clear();
    stream = nullptr;
  }
};

// Handlers may block (they run on the server's handler pool, never on an I/O thread) and must
// not keep references to the request or response after returning.
using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler next)>;

}  // namespace quorvane::web
