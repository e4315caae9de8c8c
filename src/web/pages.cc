/*
 * Turns data records into HTML through ctemplate. A handler fills a record; servePageEx copies it
 * into a dictionary, again into one per fragment, expands the named template and puts the text in
 * the response. Templates come from a cache filled and frozen in the constructor or, when
 * ctx_.devMode is set, from one built from disk for that request. A page that cannot be rendered
 * is replaced by the error page, which takes the same path with errorPage set, so a second failure
 * ends in a bare 500.
 */
#include "web/pages.h"

#include <ctemplate/template_cache.h>

#include <fstream>
#include <sstream>

#include "util/strings.h"

namespace quorvane::web {

namespace {

// The cut is at the last dot; a name without one is kept whole, since rfind then gives npos.
std::string includeName(std::string_view fragmentFile) {
  // "tabs-edit.html" is included as {{>TABS_EDIT}}.
  std::string name(fragmentFile.substr(0, fragmentFile.rfind('.')));
  for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return name;
}

// An included template sees only its own dictionary, never the page's: each fragment gets the
// page's data too.
void addFragments(ctemplate::TemplateDictionary& dict, const TemplateData& data) {
  for (const auto& f : kFragmentFiles) {
    ctemplate::TemplateDictionary* include = dict.AddIncludeDictionary(includeName(f));
    // This must be the key the fragment was stored under in the cache; both loaders take it from
    // kFragmentFiles too.
    include->SetFilename(f);
    data.Fill(*include);
  }
}

// Input is read once and output never again, so the "&" of an inserted entity is not escaped a
// second time: a<b becomes a&lt;b. Both quote characters are covered, so the result cannot end an
// attribute value in either style.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool readFile(const std::string& path, std::string& out, std::string& err) {
  // Binary mode keeps the bytes as they are on disk; Windows text mode would change line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = util::Sprintf("open %s: %s", path, std::strerror(errno));
    return false;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  out = std::move(buf).str();
  return true;
}

}  // namespace

void PageData::Fill(ctemplate::TemplateDictionary& dict) const {
  dict.SetValue("JSBuild", JSBuild);
  dict.SetValue("JSMin", JSMin);
  dict.SetValue("Version", Version);
  if (AppLightTheme) dict.ShowSection("AppLightTheme");
}

void DashboardPageData::Fill(ctemplate::TemplateDictionary& dict) const {
  PageData::Fill(dict);
  dict.SetValue("ProjectId", ProjectId);
}

void ErrorPageData::Fill(ctemplate::TemplateDictionary& dict) const {
  dict.SetValue("Title", Title);
  dict.SetValue("Status", Status);
  dict.SetValue("ErrorStatus", ErrorStatus);
  dict.SetValue("JSBuild", JSBuild);
  dict.SetValue("RelPath", RelPath);
  // At most one comment section is shown, and the HTML one wins when both are set. It goes in as
  // it stands, so whoever fills it must escape outside text first, as errorHandler does.
  if (!ErrorCommentHtml.empty()) {
    dict.SetValueAndShowSection("ErrorCommentHtml", ErrorCommentHtml, "HasCommentHtml");
  } else if (!ErrorComment.empty()) {
    dict.SetValueAndShowSection("ErrorComment", ErrorComment, "HasComment");
  }
}

// "/a/b" gives "../../", one step more than the way back to the root needs; URL resolution drops
// steps above the root, so a link built on it still starts there.
std::string RelPath(std::string_view requestPath) {
  std::string out;
  for (char c : requestPath) {
    if (c == '/') out += "../";
  }
  return out;
}

// ctx is kept by reference and must outlive this object. In dev mode cache_ stays null and tmpl_
// empty; servePageEx tests the same flag and does not touch them.
Pages::Pages(const WebContext& ctx, const EmbeddedFiles* embedded)
    : ctx_(ctx), embedded_(embedded) {
  if (!ctx_.devMode) initTemplates();
}

void Pages::initTemplates() {
  auto& log = ctx_.Log();
  cache_ = std::make_unique<ctemplate::TemplateCache>();
  // Nothing is ever read from disk in this mode: an unknown name must fail, not be searched.
  cache_->SetTemplateRootDirectory("/nonexistent/quorvane-templates");
  // Stays true when a fragment is merely missing, which is logged; only a parse failure clears it,
  // and then no page is registered at all.
  bool fragmentsOk = true;
  for (const auto& f : kFragmentFiles) {
    const EmbeddedFile* file = embedded_ ? embedded_->Find("/" + f) : nullptr;
    if (file == nullptr) {
      log.Errorf("Could not read static fragment file '%s': %v", f, "file does not exist");
      continue;
    }
    if (!cache_->StringToTemplateCache(f, file->data.data(), file->data.size(),
                                       ctemplate::DO_NOT_STRIP)) {
      fragmentsOk = false;
    }
  }
  for (const auto& name : kPageNames) {
    const EmbeddedFile* file = embedded_ ? embedded_->Find("/" + name) : nullptr;
    if (file == nullptr) {
      log.Errorf("Could not read static file '%s': %v", name, "file does not exist");
      continue;
    }
    if (!fragmentsOk) {
      log.Errorf("Error in template fragments: %v", "a fragment does not parse");
      continue;
    }
    if (!cache_->StringToTemplateCache(name, file->data.data(), file->data.size(),
                                       ctemplate::DO_NOT_STRIP)) {
      log.Errorf("Error in template '%s': %v", name, "the template does not parse");
      continue;
    }
    // Only names recorded here can be served; servePageEmbedded logs an error for a page skipped
    // above and returns false.
    tmpl_[name] = true;
  }
  // ExpandNoLoad works on frozen caches only, so this must follow the last StringToTemplateCache.
  cache_->Freeze();
}

// Version stays empty; the handlers that need it set it themselves. A build version of 1.2.3 gives
// a JSBuild of 1_2_3, and an unset theme callback counts as no light theme.
PageData Pages::NewPageData() const {
  PageData d;
  d.JSBuild = ctx_.buildVersion;
  for (char& c : d.JSBuild) {
    if (c == '.') c = '_';
  }
  d.JSMin = ctx_.devMode ? "" : ".min";
  d.AppLightTheme = ctx_.isAppsUseLightTheme ? ctx_.isAppsUseLightTheme() : false;
  return d;
}

bool Pages::servePageEmbedded(std::string_view name, const ctemplate::TemplateDictionary& dict,
                              std::string* out) const {
  if (!cache_ || tmpl_.find(name) == tmpl_.end()) {
    ctx_.Log().Errorf("Error template not found: %s", name);
    return false;
  }
  if (!cache_->ExpandNoLoad(std::string(name), ctemplate::DO_NOT_STRIP, &dict, nullptr, out)) {
    ctx_.Log().Errorf("Error executing template %s: %v", name, "expansion failed");
    return false;
  }
  return true;
}

bool Pages::servePageDev(std::string_view name, const ctemplate::TemplateDictionary& dict,
                         std::string* out) const {
  // A cache local to the call lets each request see the files as they are now and share nothing
  // with others. One missing or unparsable file fails the request, unlike initTemplates, which
  // goes on after a missing fragment.
  ctemplate::TemplateCache cache;
  cache.SetTemplateRootDirectory("/nonexistent/quorvane-templates");
  std::vector<std::string> files{std::string(name)};
  files.insert(files.end(), kFragmentFiles.begin(), kFragmentFiles.end());
  for (const auto& f : files) {
    std::string text, err;
    if (!readFile(ctx_.webResourcesPath + "/" + f, text, err)) {
      ctx_.Log().Errorf("Error reading template %s: %v", name, err);
      return false;
    }
    if (!cache.StringToTemplateCache(f, text, ctemplate::DO_NOT_STRIP)) {
      ctx_.Log().Errorf("Error reading template %s: %v", name,
                        util::Sprintf("template %s does not parse", f));
      return false;
    }
  }
  cache.Freeze();
  if (!cache.ExpandNoLoad(std::string(name), ctemplate::DO_NOT_STRIP, &dict, nullptr, out)) {
    ctx_.Log().Errorf("Error executing template %s: %v", name, "expansion failed");
    return false;
  }
  return true;
}

void Pages::servePageEx(std::string_view name, const TemplateData& data, Request& req,
                        Response& res, bool errorPage, std::string_view contentType) const {
  // Another site could show a page in a frame of its own and have the user click its buttons
  // (the page's requests are then same-origin): no page may be framed, not even by a page of
  // ours.
  res.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
  res.SetHeader("X-Frame-Options", "DENY");
  ctemplate::TemplateDictionary dict{std::string(name)};
  data.Fill(dict);
  addFragments(dict, data);
  std::string body;
  bool ok = ctx_.devMode ? servePageDev(name, dict, &body) : servePageEmbedded(name, dict, &body);
  // No page text is in the response yet, so the answer can still change. For a normal page
  // errorHandler comes back here with errorPage set; without that flag a broken error.html would
  // recurse without end.
  if (!ok) {
    if (errorPage) {
      // renderErrorPage has already set an HTML type, which does not fit an empty answer.
      res.msg.erase(http::field::content_type);
      res.Empty(http::status::internal_server_error);
    } else {
      errorHandler(req, res, 500);
    }
    return;
  }
  // The status is left as the caller set it, which is how renderErrorPage keeps its code.
  res.SetHeader(http::field::content_type, contentType);
  res.Body(std::move(body));
}

void Pages::renderErrorPage(Request& req, Response& res, unsigned status, std::string title,
                            std::string statusLine, std::string comment,
                            std::string commentHtml) const {
  ErrorPageData data;
  data.Title = std::move(title);
  data.Status = std::to_string(status);
  data.ErrorStatus = std::move(statusLine);
  data.ErrorComment = std::move(comment);
  data.ErrorCommentHtml = std::move(commentHtml);
  data.JSBuild = ctx_.buildVersion;
  data.RelPath = RelPath(req.path);
  res.Status(status);
  res.SetHeader(http::field::content_type, "text/html; charset=utf-8");
  servePageEx("error.html", data, req, res, true);
}

// For 404 the line reads "Error 404: Not Found". The link travels as commentHtml, which the page
// inserts raw, hence the escaping of supportUrl.
void Pages::errorHandler(Request& req, Response& res, unsigned status) const {
  std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  std::string html = "Go back and try again, or <a href=\"" + htmlEscape(ctx_.supportUrl) +
                     "\" target=\"_blank\" rel=\"noopener\">contact us</a>.";
  renderErrorPage(req, res, status, "Error - Quorvane",
                  util::Sprintf("Error %d: %s", status, reason), "", html);
}

void Pages::blockedNonLocalhostHandler(Request& req, Response& res) const {
  ctx_.Log().Infof("Request blocked from remote host (%s) %s '%s'", req.remoteAddr,
                   std::string(req.Method()), req.path);
  forbiddenHandler(req, res);
}

void Pages::forbiddenHandler(Request& req, Response& res) const {
  // Refusals happen before the common headers are set; the page still names its server.
  res.SetHeader(http::field::server, "Quorvane");
  renderErrorPage(req, res, 403, "Error - Quorvane", "Error 403: Forbidden", "",
                  "<span class=\"brand\">Quorvane</span> only works on localhost for security "
                  "reasons, sorry!");
}

void Pages::homePageHandler(Request& req, Response& res) const {
  DashboardPageData data;
  // Assigning through the base reference fills the shared fields only. Fill is virtual, so
  // servePageEx still runs the dashboard's own version, which adds ProjectId.
  static_cast<PageData&>(data) = NewPageData();
  data.Version = ctx_.buildVersion;
  data.ProjectId = ctx_.selectedProjectId ? ctx_.selectedProjectId() : "";
  servePageEx("index.html", data, req, res);
}

void Pages::rulesPageHandler(Request& req, Response& res) const {
  RulesPageData data;
  static_cast<PageData&>(data) = NewPageData();
  servePageEx("rules.html", data, req, res);
}

void Pages::helpPageHandler(Request& req, Response& res) const {
  HelpPageData data;
  static_cast<PageData&>(data) = NewPageData();
  data.Version = ctx_.buildVersion;
  servePageEx("help.html", data, req, res);
}

}  // namespace quorvane::web
