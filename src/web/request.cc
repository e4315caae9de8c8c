/*
 * Looks up query parameters and header fields on demand; Query and Header return an empty string
 * for a missing key, so HasQuery is what tells an absent parameter from an empty one.
 */
#include <boost/url/params_view.hpp>

#include "web/http_types.h"

namespace quorvane::web {

std::string Request::Query(std::string_view key) const {
  boost::urls::params_view params(rawQuery);
  auto it = params.find(key);
  if (it == params.end()) return {};
  return (*it).value;
}

bool Request::HasQuery(std::string_view key) const {
  boost::urls::params_view params(rawQuery);
  return params.contains(key);
}

std::string Request::Header(http::field field) const {
  auto it = msg.find(field);
  return it == msg.end() ? std::string() : std::string(it->value());
}

}  // namespace quorvane::web
