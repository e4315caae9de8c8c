/*
 * Assembles the HTTP side of the application: it fills a web context from the server, builds the
 * HTTP frame on it, binds the API and report handlers to the frame's routes, and wraps frame and
 * API in one service object. If the frame or a registration fails, the error is returned and no
 * service. Callbacks and handlers keep pointers or references into the server, so it must outlive
 * the service.
 */
#include "web/app_service.h"

#include "build_info.h"
#include "platform/platform.h"
#include "web/api/api.h"
#include "web/diff_page.h"
#include "web/report_csv.h"
#include "web/report_page.h"
#include "web/theme_cache.h"

namespace quorvane::web {
namespace {

class Service : public app::HttpService {
 public:
  Service(std::unique_ptr<HttpServer> http, std::unique_ptr<api::Api> api)
      : http_(std::move(http)), api_(std::move(api)) {}
  ~Service() override {
    // Handlers and websockets end before the API object they call goes away.
    http_.reset();
    api_.reset();
  }
  void ListenAndServe() override { (void)http_->ListenAndServe(); }
  void Shutdown(std::chrono::milliseconds limit) override {
    // Same order as in the destructor: the frame first, then the API object its handlers call.
    http_->Shutdown(limit);
    api_->Stop();
  }

 private:
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<api::Api> api_;
};

// The report, CSV export and comparison pages. The exporter lives as long as the handlers.
util::Error registerReportRoutes(HttpServer& http, app::Server& server) {
  const Pages* pages = &http.pages();
  projects::ProjectManager* manager = &server.ProjectManager();
  auto exporter = std::make_shared<ReportExporter>(server.Logger());
  Router& router = http.router();
  bool ok = router.SetByName("reportPageHandler", [pages, manager](Request& q, Response& r) {
    reportPageHandler(*pages, *manager, q, r);
  });
  // Once one registration fails, `ok` short-circuits the rest, so the error below stands for
  // whichever route failed first.
  ok = ok && router.SetByName("exportSyncResultsHandler", [exporter, manager](Request& q, Response& r) {
    exportSyncResultsHandler(*exporter, *manager, q, r);
  });
  ok = ok && router.SetByName("diffPageHandler", [pages, manager](Request& q, Response& r) {
    diffPageHandler(*pages, *manager, q, r);
  });
  if (!ok) return util::Error::New("a report route is not declared");
  return {};
}

}  // namespace

util::Result<std::unique_ptr<app::HttpService>> NewHttpService(app::Server& server) {
  WebContext ctx;
  ctx.logger = &server.Logger();
  ctx.devMode = server.DevMode();
  ctx.webResourcesPath = server.WebResourcesPath();
  ctx.buildVersion = server.BuildVersion();
  ctx.port = server.Port();
  ctx.supportUrl = build::kSupportUrl;
  // A theme switch reaches the pages loaded a few seconds after it.
  auto theme = std::make_shared<ThemeCache>([] { return platform::isAppsUseLightTheme(); },
                                            std::chrono::seconds(3));
  ctx.isAppsUseLightTheme = [theme] { return theme->Light(); };
  // This and the callbacks below ask the server at each call, whereas values such as the port are
  // copied once above.
  ctx.isDebugLogEnabled = [&server] { return server.isDebugLogEnabled(); };
  ctx.setDebugLogEnabled = [&server](bool on) { server.setDebugLogEnabled(on); };
  ctx.saveConfig = [&server] { server.saveConfig(); };
  ctx.selectedProjectId = [&server] { return server.getLastSelectedProject().HashId(); };
  auto http = HttpServer::New(std::move(ctx));
  if (!http.ok()) return http.error();
  auto api = std::make_unique<api::Api>(server);
  if (util::Error err = api->Register((*http)->router())) return err;
  if (util::Error err = registerReportRoutes(**http, server)) return err;
  // Moving the unique_ptrs leaves both objects at their addresses, so pointers taken during
  // registration, such as the one to the frame's pages, still hold.
  return std::unique_ptr<app::HttpService>(new Service(std::move(*http), std::move(api)));
}

}  // namespace quorvane::web
