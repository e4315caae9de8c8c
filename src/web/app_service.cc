#include "web/app_service.h"

#include "build_info.h"
#include "platform/platform.h"

namespace quorvane::web {
namespace {

class Service : public app::HttpService {
 public:
  explicit Service(std::unique_ptr<HttpServer> http) : http_(std::move(http)) {}
  void ListenAndServe() override { (void)http_->ListenAndServe(); }
  void Shutdown(std::chrono::milliseconds limit) override { http_->Shutdown(limit); }
  HttpServer& Http() { return *http_; }

 private:
  std::unique_ptr<HttpServer> http_;
};

}  // namespace

util::Result<std::unique_ptr<app::HttpService>> NewHttpService(app::Server& server) {
  WebContext ctx;
  ctx.logger = &server.Logger();
  ctx.devMode = server.DevMode();
  ctx.webResourcesPath = server.WebResourcesPath();
  ctx.buildVersion = server.BuildVersion();
  ctx.port = server.Port();
  ctx.supportUrl = build::kSupportUrl;
  ctx.isAppsUseLightTheme = [] { return platform::isAppsUseLightTheme(); };
  ctx.isDebugLogEnabled = [&server] { return server.isDebugLogEnabled(); };
  ctx.setDebugLogEnabled = [&server](bool on) { server.setDebugLogEnabled(on); };
  ctx.saveConfig = [&server] { server.saveConfig(); };
  ctx.selectedProjectId = [&server] { return server.getLastSelectedProject().HashId(); };
  auto http = HttpServer::New(std::move(ctx));
  if (!http.ok()) return http.error();
  return std::unique_ptr<app::HttpService>(new Service(std::move(*http)));
}

}  // namespace quorvane::web
