#pragma once

#include <cstdint>
#include <string_view>

#include "log/manager.h"
#include "web/http_types.h"

namespace quorvane::web {

// Whether a request from this remote address ("host:port") may reach `path`: loopback clients
// reach everything; others only "/css/" and "/images/", so the refusal page can load its style
// and pictures. An address that does not split into host and port is refused.
bool allowRequest(std::string_view remoteAddr, std::string_view path);

// A Host header naming this machine's loopback interface: localhost, 127.0.0.0/8 or [::1], with
// any port. Anything else may be a DNS-rebinding page reaching us under a foreign name.
bool isLoopbackHost(std::string_view host);

// The Origin of the program's own pages: http, a loopback name, and the server's port (or the
// very authority the request was sent to), the port written without leading zeros.
bool isOwnOrigin(std::string_view origin, std::string_view hostHeader, uint16_t port);

// Requests that change state: every POST, websocket upgrades and "/debug-log" with `enable`.
bool isStateChanging(const Request& req);

// Refuses requests from non-loopback clients, except below "/css/" and "/images/", through
// `blockedRemote`; and, through `refused`, requests whose Host is not a loopback name and
// state-changing requests carrying a foreign Origin or a Sec-Fetch-Site other than
// "same-origin" and "none" (another port of this machine is another site). Both handlers
// answer 403.
Middleware localhostFilter(log::Logger& logger, uint16_t port, Handler blockedRemote,
                           Handler refused);

// Sets "Server: Quorvane" on every answer of a matched route.
Middleware commonHeadersMiddleware();

}  // namespace quorvane::web
