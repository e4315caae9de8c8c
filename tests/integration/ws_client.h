#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace quorvane::testing {

// A websocket client of the running program that keeps one read pending and collects the
// text messages.
class WsClient {
 public:
  // Connects and upgrades; the status of a refused upgrade is in Refused().
  WsClient(std::uint16_t port, const std::string& target) : ws_(ioc_) {
    namespace beast = boost::beast;
    beast::get_lowest_layer(ws_).connect(boost::asio::ip::tcp::endpoint(
        boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& r) {
      r.set(beast::http::field::sec_websocket_protocol, "quorvane");
    }));
    beast::websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, "localhost:" + std::to_string(port), target, ec);
    if (ec) {
      refused_ = res.result_int();
      return;
    }
    subprotocol_ = std::string(res[beast::http::field::sec_websocket_protocol]);
    arm();
  }

  unsigned Refused() const { return refused_; }
  // The subprotocol the program chose in its upgrade answer.
  const std::string& Subprotocol() const { return subprotocol_; }
  bool Closed() const { return closed_; }

  // The next message, or nullopt when none came within `limit` (or the socket closed).
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (inbox_.empty() && !closed_) {
      auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::milliseconds(0)) break;
      ioc_.restart();
      ioc_.run_one_for(left);
    }
    if (inbox_.empty()) return std::nullopt;
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

 private:
  void arm() {
    ws_.async_read(buffer_, [this](boost::beast::error_code ec, std::size_t) {
      if (ec) {
        closed_ = true;
        return;
      }
      inbox_.push_back(boost::beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      arm();
    });
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
  unsigned refused_ = 0;
  std::string subprotocol_;
};

}  // namespace quorvane::testing
