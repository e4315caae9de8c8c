#pragma once

#include <memory>

#include "app/server.h"
#include "util/result.h"
#include "web/http_server.h"

namespace quorvane::web {

// Builds the HTTP side of the application server: the frame, its pages, and every route
// handler that talks to the server's managers.
util::Result<std::unique_ptr<app::HttpService>> NewHttpService(app::Server& server);

}  // namespace quorvane::web
