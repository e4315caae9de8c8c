/*
 * Gives the web tests a small blocking HTTP client over loopback. Each exchange makes its own
 * io_context and connection, sends one request, parses one response and copies it into an
 * HttpResult. A std::exception on the way is caught and its text put in error, so a test sees a
 * failed connection as a result with status 0.
 */
#include "http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>

#include "util/strings.h"

namespace quorvane::web::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

HttpResult Fetch(uint16_t port, http::verb method, const std::string& target,
                 const Headers& headers, const std::string& body) {
  HttpResult out;
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "localhost:" + std::to_string(port));
    // set replaces and does not append, so of a name repeated in headers only the last value is
    // sent.
    for (const auto& [k, v] : headers) req.set(k, v);
    // An empty POST still goes through prepare_payload, which then announces Content-Length: 0.
    if (!body.empty() || method == http::verb::post) {
      req.body() = body;
      req.prepare_payload();
    }
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    // A HEAD answer may announce a length but carries no body; without skip the read would wait
    // for those bytes.
    if (method == http::verb::head) parser.skip(true);
    http::read(stream, buffer, parser);
    auto res = parser.release();
    out.status = res.result_int();
    for (const auto& f : res) out.headers[util::ToLower(f.name_string())] = std::string(f.value());
    out.body = res.body();
    // Passing ec keeps a failed shutdown from throwing, which would put an error on an answer
    // already read.
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

HttpResult RawExchange(uint16_t port, const std::string& request) {
  HttpResult out;
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(stream, asio::buffer(request));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(stream, buffer, parser);
    auto res = parser.release();
    out.status = res.result_int();
    for (const auto& f : res) out.headers[util::ToLower(f.name_string())] = std::string(f.value());
    out.body = res.body();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

uint16_t FreePort() {
  asio::io_context ioc;
  // Port 0 lets the system choose a free port; the acceptor closes on return, so the caller can
  // bind it.
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace quorvane::web::testing
