/*
 * Gives a test a running web server, a client for it and its log. Construction opens the log and
 * picks a port, Start creates the server and begins listening, and destruction shuts it down.
 * Requests go over the network to that port, and tests read the log file to see what the server
 * reported.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "http_client.h"
#include "log/manager.h"
#include "testing/temp_dir.h"
#include "web/http_server.h"

namespace quorvane::web::testing {

namespace http = boost::beast::http;

// A server on a free loopback port with its log in a temporary folder.
class WebFixture {
 public:
  WebFixture() {
    auto m = log::Manager::NewFile((tmp.path() / "quorvane.log").string(),
                                   {{"quorvane", "Quorvane", log::kDebug}});
    logs = std::move(m).value();
    logger = logs->ForCategory("quorvane");
  }
  // The pointer is null when a test did not call Start or the server could not be created.
  ~WebFixture() {
    if (server) server->Shutdown(std::chrono::seconds(3));
  }

  // The path matters only in development mode; otherwise it is left empty and webPath is ignored.
  WebContext Context(bool devMode, std::string webPath = QUORVANE_WEB_SOURCE_DIR) {
    WebContext ctx;
    ctx.logger = logger;
    ctx.devMode = devMode;
    ctx.webResourcesPath = devMode ? webPath : "";
    ctx.buildVersion = "2.0.602";
    ctx.port = port;
    ctx.supportUrl = "https://quorvane.example/support";
    return ctx;
  }

  void Start(WebContext ctx) {
    auto s = HttpServer::New(std::move(ctx));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(s).value();
    // ListenAndServe returns an error, so false means success. A failed assertion leaves only this
    // function, not the calling test.
    ASSERT_FALSE(server->ListenAndServe());
  }
  void Start(bool devMode) { Start(Context(devMode)); }

  HttpResult Get(const std::string& target, const Headers& headers = {}) {
    return Fetch(port, http::verb::get, target, headers);
  }
  HttpResult Post(const std::string& target, const std::string& body, const Headers& headers = {}) {
    return Fetch(port, http::verb::post, target, headers, body);
  }

  // Reads the whole file on each call, so a text logged earlier in the test also matches.
  std::string LogText() const {
    std::ifstream in(tmp.path() / "quorvane.log");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Log lines are written by other threads; give them a moment.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (LogText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Members are destroyed in reverse order: the server before the log it writes to, and the log
  // before its folder.
  quorvane::testing::TempDir tmp;
  std::unique_ptr<log::Manager> logs;
  log::Logger* logger = nullptr;
  uint16_t port = FreePort();
  std::unique_ptr<HttpServer> server;
};

}  // namespace quorvane::web::testing
