#include "web/middleware.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include "util/strings.h"
#include "web/numbers.h"

namespace quorvane::web {

namespace {

// Splits "host:port" / "[v6]:port"; the host comes back without brackets.
bool splitHostPort(std::string_view addr, std::string_view& host, std::string_view& port) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return false;
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty()) {
      port = {};
      return true;
    }
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    host = addr;
    port = {};
    return true;
  }
  if (addr.find(':') != colon) return false;  // a bare IPv6 address without brackets
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  return true;
}

bool isDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isLoopbackIp(std::string_view host) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return ip.to_v6().to_v4().is_loopback();  // ::ffff:127.0.0.1 from a dual-stack socket
  }
  return ip.is_loopback();
}

bool isLoopbackName(std::string_view host) {
  // A zone ("[::1%lo]") is the parser's leniency, never a name a browser sends.
  if (host.find('%') != std::string_view::npos) return false;
  return util::EqualFold(host, "localhost") || isLoopbackIp(host);
}

// Sec-Fetch-Site values of requests that may change state: our own pages ("same-origin") and
// what the user typed or bookmarked ("none"). "same-site" is another port of this machine: a
// page of some other local server.
bool fetchSiteAllowed(std::string_view value) {
  return util::EqualFold(value, "same-origin") || util::EqualFold(value, "none");
}

}  // namespace

bool allowRequest(std::string_view remoteAddr, std::string_view path) {
  std::string_view host, port;
  if (!splitHostPort(remoteAddr, host, port) || port.empty()) return false;
  if (isLoopbackIp(host)) return true;
  return util::StartsWith(path, "/css/") || util::StartsWith(path, "/images/");
}

bool isLoopbackHost(std::string_view hostHeader) {
  std::string_view host, port;
  if (!splitHostPort(hostHeader, host, port)) return false;
  if (!port.empty() && !isDigits(port)) return false;
  // IPv6 must come in brackets in a Host header; a bare "::1" failed the split above.
  if (hostHeader.front() != '[' && host.find(':') != std::string_view::npos) return false;
  return isLoopbackName(host);
}

bool isOwnOrigin(std::string_view origin, std::string_view hostHeader, uint16_t port) {
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed) return false;
  const auto& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::http || !u.has_authority()) return false;
  std::string authority(u.encoded_authority());
  std::string_view host, p;
  if (!splitHostPort(authority, host, p)) return false;
  // The port comes from the request: anything but a port number in its one spelling (browsers
  // write no leading zeros) is simply not ours.
  if (p.size() > 1 && p.front() == '0') return false;
  if (util::EqualFold(authority, hostHeader)) return isLoopbackHost(hostHeader);
  if (!isLoopbackName(host)) return false;
  if (p.empty()) return port == 80;
  auto number = ParseDecimal<uint16_t>(p);
  return number && *number == port;
}

bool isStateChanging(const Request& req) {
  if (req.msg.method() == http::verb::post) return true;
  if (boost::beast::websocket::is_upgrade(req.msg)) return true;
  return req.path == "/debug-log" && req.HasQuery("enable");
}

Middleware localhostFilter(log::Logger& logger, uint16_t port, Handler blockedRemote,
                           Handler refused) {
  return [&logger, port, blockedRemote, refused](Handler next) -> Handler {
    return [&logger, port, blockedRemote, refused, next](Request& req, Response& res) {
      if (!allowRequest(req.remoteAddr, req.path)) {
        blockedRemote(req, res);
        return;
      }
      std::string host = req.Header(http::field::host);
      if (!isLoopbackHost(host)) {
        logger.Infof("Request blocked, foreign host '%s': %s '%s'", host, std::string(req.Method()),
                     req.path);
        refused(req, res);
        return;
      }
      if (isStateChanging(req)) {
        std::string origin = req.Header(http::field::origin);
        bool hasOrigin = req.msg.find(http::field::origin) != req.msg.end();
        auto fetchSiteIt = req.msg.find("Sec-Fetch-Site");
        std::string fetchSite =
            fetchSiteIt == req.msg.end() ? std::string() : std::string(fetchSiteIt->value());
        if ((hasOrigin && !isOwnOrigin(origin, host, port)) ||
            (fetchSiteIt != req.msg.end() && !fetchSiteAllowed(fetchSite))) {
          logger.Infof("Request blocked, cross-site origin '%s': %s '%s'", origin,
                       std::string(req.Method()), req.path);
          refused(req, res);
          return;
        }
      }
      next(req, res);
    };
  };
}

Middleware commonHeadersMiddleware() {
  return [](Handler next) -> Handler {
    return [next](Request& req, Response& res) {
      res.SetHeader(http::field::server, "Quorvane");
      next(req, res);
    };
  };
}

}  // namespace quorvane::web
