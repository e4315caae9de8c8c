#pragma once

#include <boost/json.hpp>
#include <optional>
#include <type_traits>

#include "config/object.h"
#include "log/manager.h"
#include "web/http_types.h"

namespace quorvane::web {

// The JSON writer of every API answer. Status 200 with "application/json; charset=UTF-8";
// a value that cannot be serialised logs "Error encoding data: %v" and answers 500, empty.
void responseJson(Response& res, log::Logger& logger);  // no value: "{}"
void responseJson(Response& res, log::Logger& logger, const boost::json::value& value);
// A configuration-model object, by its own JSON form (keys in ascending byte order).
void responseJson(Response& res, log::Logger& logger, const config::Object& object);
// A typed record: anything boost::json::value_from accepts (tag_invoke). Fields come out in
// the order the record's conversion writes them.
template <typename T>
requires(!std::is_convertible_v<const T&, const config::Object&> &&
         !std::is_same_v<T, boost::json::value>) void responseJson(Response& res,
                                                                   log::Logger& logger,
                                                                   const T& record) {
  boost::json::value v;
  try {
    v = boost::json::value_from(record);
  } catch (const std::exception& e) {
    logger.Warnf("Error encoding data: %v", e.what());
    res.Empty(http::status::internal_server_error);
    return;
  }
  responseJson(res, logger, v);
}

// The body as one configuration-model object (numbers kept exact). On failure the answer is
// already set to 400 with an empty body and nothing is returned.
std::optional<config::Object> readObjectBody(const Request& req, Response& res);

// The body as a typed record (boost::json::value_to<T>, i.e. the record's tag_invoke). On
// failure the answer is already set to 400 with an empty body.
template <typename T>
std::optional<T> readJsonBody(const Request& req, Response& res) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(req.msg.body(), ec);
  if (!ec) {
    auto result = boost::json::try_value_to<T>(v);
    if (result) return std::move(*result);
  }
  res.Empty(http::status::bad_request);
  return std::nullopt;
}

}  // namespace quorvane::web
