#pragma once

#include <ctemplate/template.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/file_server.h"
#include "web/http_types.h"
#include "web/web_context.h"

namespace quorvane::web {

// Page names the renderer knows, in this order.
inline const std::vector<std::string> kPageNames = {"index.html",  "help.html",  "rules.html",
                                                    "report.html", "error.html", "diff.html"};
// Fragments of the main page; each is included by name ("tabs-edit" for "tabs-edit.html").
inline const std::vector<std::string> kFragmentFiles = {"tabs-edit.html", "tabs-summary.html",
                                                        "tabs-empty.html", "tabs-sync.html"};

// A page's data record: it fills the template dictionary under its field names.
class TemplateData {
 public:
  virtual ~TemplateData() = default;
  virtual void Fill(ctemplate::TemplateDictionary& dict) const = 0;
};

// Shared by the normal pages.
struct PageData : TemplateData {
  std::string JSBuild;  // build version with "_" for ".", the `v` of script and style links
  std::string JSMin;    // ".min", or empty in console mode
  std::string Version;  // the build version; main page only
  bool AppLightTheme = false;
  void Fill(ctemplate::TemplateDictionary& dict) const override;
};

struct DashboardPageData : PageData {
  std::string ProjectId;  // last selected project; empty when none
  void Fill(ctemplate::TemplateDictionary& dict) const override;
};

struct RulesPageData : PageData {};

struct HelpPageData : PageData {};  // Version is filled

struct ErrorPageData : TemplateData {
  std::string Title;
  std::string Status;
  std::string ErrorStatus;
  std::string ErrorComment;
  std::string ErrorCommentHtml;  // inserted without escaping
  std::string JSBuild;           // the build version, dots kept
  std::string RelPath;
  void Fill(ctemplate::TemplateDictionary& dict) const override;
};

// "../" once for every "/" of the request path.
std::string RelPath(std::string_view requestPath);

// The page renderer and the error pages. Outside console mode the templates are parsed once,
// here, from the embedded resources; in console mode every request parses them from the web
// folder, so edits show at once. Thread-safe after construction.
class Pages {
 public:
  // `embedded` is used outside console mode and must outlive this object.
  Pages(const WebContext& ctx, const EmbeddedFiles* embedded);
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  // PageData filled for this request.
  PageData NewPageData() const;

  // Renders `name` with `data`. On failure answers the 500 error page (a bare 500 when the
  // page being rendered is the error page itself).
  void servePageEx(std::string_view name, const TemplateData& data, Request& req, Response& res,
                   bool errorPage = false,
                   std::string_view contentType = "text/html; charset=utf-8") const;

  void errorHandler(Request& req, Response& res, unsigned status) const;
  void notFoundHandler(Request& req, Response& res) const { errorHandler(req, res, 404); }
  void blockedNonLocalhostHandler(Request& req, Response& res) const;
  // The 403 page for requests refused by the Host and Origin checks.
  void forbiddenHandler(Request& req, Response& res) const;
  void renderErrorPage(Request& req, Response& res, unsigned status, std::string title,
                       std::string statusLine, std::string comment, std::string commentHtml) const;

  void homePageHandler(Request& req, Response& res) const;
  void rulesPageHandler(Request& req, Response& res) const;
  void helpPageHandler(Request& req, Response& res) const;

 private:
  void initTemplates();
  bool servePageEmbedded(std::string_view name, const ctemplate::TemplateDictionary& dict,
                         std::string* out) const;
  bool servePageDev(std::string_view name, const ctemplate::TemplateDictionary& dict,
                    std::string* out) const;

  const WebContext& ctx_;
  const EmbeddedFiles* embedded_;
  std::unique_ptr<ctemplate::TemplateCache> cache_;  // frozen after initTemplates
  std::map<std::string, bool, std::less<>> tmpl_;    // pages present in cache_
};

}  // namespace quorvane::web
