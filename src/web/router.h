#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/manager.h"
#include "web/http_types.h"

namespace quorvane::web {

enum class MatchKind {
  Exact,            // the path itself, nothing more ("/rules/" does not match "/rules")
  Prefix,           // the path and everything below it
  StaticExtension,  // any path whose last element ends in one of `extensions`
};

// How a route answers, which decides how a failed handler is answered: pages and downloads with
// the 500 error page, the API with a JSON error.
enum class Answer { Page, Json };

// The largest request body a route takes unless it declares its own: the JSON API's.
inline constexpr std::uint64_t kDefaultBodyLimit = 1ull << 20;

struct Route {
  std::string name;  // the handler's name, e.g. "saveProjectHandler"
  MatchKind kind = MatchKind::Exact;
  std::string path;                     // the exact path or the prefix; unused for StaticExtension
  std::vector<std::string> extensions;  // StaticExtension only, with the dot (".png")
  std::string method;                   // "GET", "POST"; empty matches every method
  Handler handler;  // empty: declared but not served yet, answered by the not-found handler
  Answer answer = Answer::Page;
  std::uint64_t bodyLimit = kDefaultBodyLimit;  // larger bodies are refused with 413

  bool MatchesPath(std::string_view requestPath) const;
};

// Method + path to handler, tried in declaration order; the first full match wins. A path that
// some route matches under another method is answered 405 with an empty body; a path no route
// matches goes to the not-found handler. Middlewares wrap matched routes only.
//
// The table is declared once (see DeclareRoutes); handlers are plugged into declared entries
// with Set(). Thread-safe: Set() may run while requests are served.
//
// Every handler runs under one exception boundary: whatever escapes it is logged as an error
// and answered 500, with the error page (Answer::Page) or the JSON error "{}" (Answer::Json).
// A request can fail; the process goes on.
class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends a route to the table.
  void Add(Route route);
  // Installs the handler of the declared route with exactly this method and path (for a prefix
  // route, its prefix). False when no such route is declared.
  [[nodiscard]] bool Set(std::string_view method, std::string_view path, Handler handler);
  // The same, by the declared handler name ("getProjectsHandler").
  [[nodiscard]] bool SetByName(std::string_view name, Handler handler);
  void SetNotFoundHandler(Handler handler);
  // The error page the boundary answers with, and where it logs.
  void SetFailureHandling(log::Logger* logger,
                          std::function<void(Request&, Response&, unsigned)> errorPage);
  // Middlewares run in the order they were added, the first one outermost.
  void Use(Middleware middleware);

  void Serve(Request& req, Response& res) const;
  // The body limit of the route that would serve this request; kDefaultBodyLimit when none.
  std::uint64_t BodyLimit(std::string_view method, std::string_view path) const;

 private:
  // Runs `handler`; an escaped exception becomes a logged 500 answered as `answer` says.
  void guarded(const Handler& handler, std::string_view name, Answer answer, Request& req,
               Response& res) const;

  mutable std::shared_mutex muRoutes;  // guards everything below
  std::vector<Route> routes_;
  Handler notFound_;
  std::vector<Middleware> middlewares_;
  log::Logger* logger_ = nullptr;
  std::function<void(Request&, Response&, unsigned)> errorPage_;
};

}  // namespace quorvane::web
