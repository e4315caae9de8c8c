#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "log/manager.h"
#include "util/result.h"
#include "web/http_types.h"

namespace quorvane::web {

// The JSON writer of every API answer. Status 200 with "application/json; charset=UTF-8";
// a value that cannot be serialised logs "Error encoding data: %v" and answers 500, empty.
void responseJson(Response& res, log::Logger& logger);  // no value: "{}"
void responseJson(Response& res, log::Logger& logger, const boost::json::value& value);
// A typed record: anything boost::json::value_from accepts (tag_invoke). Fields come out in
// the order the record's conversion writes them.
template <typename T>
requires(!std::is_same_v<T, boost::json::value>) void responseJson(Response& res,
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

// An answer already in JSON form (result lists, the rules routes), sent like every other one.
void responseJsonText(Response& res, std::string json);
// An answer written in JSON while it is sent (large result lists).
void responseJsonStream(Response& res, BodyStream pieces);

// The one reader of request bodies: the body as one JSON value, turned into the route's record
// by `decode` (a value to util::Result<T>). A body that is not JSON, or that `decode` refuses,
// is answered 400 with an empty body and comes back as the error, for the caller's log line.
template <typename T>
util::Result<T> readBody(const Request& req, Response& res,
                         util::Result<T> (*decode)(const boost::json::value&)) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(req.msg.body(), ec);
  util::Result<T> out = ec ? util::Result<T>(util::Error::New(ec.message())) : decode(v);
  if (!out.ok()) res.Empty(http::status::bad_request);
  return out;
}

}  // namespace quorvane::web
