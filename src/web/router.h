#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_types.h"

namespace quorvane::web {

enum class MatchKind {
  Exact,            // the path itself, nothing more ("/rules/" does not match "/rules")
  Prefix,           // the path and everything below it
  StaticExtension,  // any path whose last element ends in one of `extensions`
};

struct Route {
  std::string name;  // the handler's name, e.g. "saveProjectHandler"
  MatchKind kind = MatchKind::Exact;
  std::string path;                     // the exact path or the prefix; unused for StaticExtension
  std::vector<std::string> extensions;  // StaticExtension only, with the dot (".png")
  std::string method;                   // "GET", "POST"; empty matches every method
  Handler handler;  // empty: declared but not served yet, answered by the not-found handler

  bool MatchesPath(std::string_view requestPath) const;
};

// Method + path to handler, tried in declaration order; the first full match wins. A path that
// some route matches under another method is answered 405 with an empty body; a path no route
// matches goes to the not-found handler. Middlewares wrap matched routes only.
//
// The table is declared once (see DeclareRoutes); handlers are plugged into declared entries
// with Set(). Thread-safe: Set() may run while requests are served.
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
  // Middlewares run in the order they were added, the first one outermost.
  void Use(Middleware middleware);

  void Serve(Request& req, Response& res) const;

  std::vector<Route> Routes() const;

 private:
  mutable std::shared_mutex muRoutes;  // guards routes_, notFound_, middlewares_
  std::vector<Route> routes_;
  Handler notFound_;
  std::vector<Middleware> middlewares_;
};

}  // namespace quorvane::web
