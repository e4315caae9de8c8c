/*
 * Finds the handler for a request by walking the route table in order and runs it through guarded,
 * which turns an escaping exception into a 500 answer. Serve and BodyLimit take the lock shared,
 * the setters take it exclusively. Serve copies the handler and the middlewares and releases the
 * lock before calling them, so a slow handler does not hold up Set, and a handler may call the
 * setters without blocking itself.
 */
#include "web/router.h"

#include <mutex>

#include "util/strings.h"

namespace quorvane::web {

bool Route::MatchesPath(std::string_view requestPath) const {
  switch (kind) {
    case MatchKind::Exact:
      return requestPath == path;
    case MatchKind::Prefix:
      return util::StartsWith(requestPath, path);
    case MatchKind::StaticExtension: {
      auto slash = requestPath.rfind('/');
      // Only the last element counts: "/a/logo.png" is tested as "logo.png", while "/a.png/b" is
      // tested as "b" and fails.
      std::string_view last =
          slash == std::string_view::npos ? requestPath : requestPath.substr(slash + 1);
      for (const auto& ext : extensions) {
        if (util::EndsWith(last, ext)) return true;
      }
      return false;
    }
  }
  return false;
}

void Router::Add(Route route) {
  std::unique_lock lock(muRoutes);
  routes_.push_back(std::move(route));
}

bool Router::Set(std::string_view method, std::string_view path, Handler handler) {
  std::unique_lock lock(muRoutes);
  for (auto& r : routes_) {
    // Extension routes have no path of their own, so Set leaves them out. The method is compared
    // literally, so an every-method route is found only with an empty method.
    if (r.method == method && r.path == path && r.kind != MatchKind::StaticExtension) {
      r.handler = std::move(handler);
      return true;
    }
  }
  return false;
}

bool Router::SetByName(std::string_view name, Handler handler) {
  std::unique_lock lock(muRoutes);
  for (auto& r : routes_) {
    if (r.name == name) {
      r.handler = std::move(handler);
      return true;
    }
  }
  return false;
}

void Router::SetNotFoundHandler(Handler handler) {
  std::unique_lock lock(muRoutes);
  notFound_ = std::move(handler);
}

void Router::SetFailureHandling(log::Logger* logger,
                                std::function<void(Request&, Response&, unsigned)> errorPage) {
  std::unique_lock lock(muRoutes);
  logger_ = logger;
  errorPage_ = std::move(errorPage);
}

void Router::Use(Middleware middleware) {
  std::unique_lock lock(muRoutes);
  middlewares_.push_back(std::move(middleware));
}

std::uint64_t Router::BodyLimit(std::string_view method, std::string_view path) const {
  std::shared_lock lock(muRoutes);
  for (const auto& r : routes_) {
    // These tests must stay the same as in Serve, or a body would be measured by another route's
    // limit: POST "/import" takes 16 MiB, GET "/import" matches no route and gets 1 MiB.
    if (!r.MatchesPath(path)) continue;
    if (!r.method.empty() && r.method != method) continue;
    return r.bodyLimit;
  }
  return kDefaultBodyLimit;
}

void Router::guarded(const Handler& handler, std::string_view name, Answer answer, Request& req,
                     Response& res) const {
  std::string what;
  try {
    handler(req, res);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log::Logger* logger;
  std::function<void(Request&, Response&, unsigned)> errorPage;
  {
    // Copied so that the error page runs without the lock.
    std::shared_lock lock(muRoutes);
    logger = logger_;
    errorPage = errorPage_;
  }
  if (logger != nullptr) {
    logger->Errorf("Request %s '%s' failed in %s: %v", std::string(req.Method()), req.path, name,
                   what);
  }
  // Whatever the handler had put together is dropped.
  res = Response();
  res.SetHeader(http::field::server, "Quorvane");
  if (answer == Answer::Page && errorPage) {
    try {
      errorPage(req, res, 500);
      return;
    } catch (...) {
      // The error page failed too; its partial answer is dropped and the bare 500 below goes out.
      res = Response();
      res.SetHeader(http::field::server, "Quorvane");
    }
  }
  res.Empty(http::status::internal_server_error);
  if (answer == Answer::Json) {
    res.SetHeader(http::field::content_type, "application/json; charset=UTF-8");
    res.Body("{}");
  }
}

void Router::Serve(Request& req, Response& res) const {
  Handler chosen;
  Handler notFound;
  std::vector<Middleware> middlewares;
  std::string name = "notFoundHandler";
  Answer answer = Answer::Page;
  bool methodMismatch = false;
  {
    std::shared_lock lock(muRoutes);
    notFound = notFound_;
    for (const auto& r : routes_) {
      if (!r.MatchesPath(req.path)) continue;
      if (!r.method.empty() && r.method != req.Method()) {
        // Only noted, because a later entry may have the same path with this method, as
        // "/api/project" has for GET and then POST.
        methodMismatch = true;
        continue;
      }
      // A declared route whose handler has not landed yet answers like an unknown path, but
      // still behind the middlewares so the request filters apply to it.
      chosen = r.handler ? r.handler : notFound_;
      middlewares = middlewares_;
      name = r.name;
      answer = r.answer;
      break;
    }
  }
  if (!chosen) {
    if (methodMismatch) {
      res.Empty(http::status::method_not_allowed);
      return;
    }
    if (notFound) {
      guarded(notFound, name, Answer::Page, req, res);
    } else {
      res.Empty(http::status::not_found);
    }
    return;
  }
  // Wrapped from the last to the first: A added before B gives A(B(handler)), so A sees the
  // request first.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) chosen = (*it)(chosen);
  guarded(chosen, name, answer, req, res);
}

}  // namespace quorvane::web
