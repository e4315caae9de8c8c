#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorvane::web::testing {

struct HttpResult {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;  // set when the exchange failed
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request over a fresh connection to 127.0.0.1:port. "Host: localhost:<port>" unless
// `headers` brings its own Host.
HttpResult Fetch(uint16_t port, boost::beast::http::verb method, const std::string& target,
                 const Headers& headers = {}, const std::string& body = "");

// A request written byte for byte as given (duplicate headers, a body announced but not sent,
// ...), then the answer read.
HttpResult RawExchange(uint16_t port, const std::string& request);

// A port nobody listens on right now.
uint16_t FreePort();

}  // namespace quorvane::web::testing
