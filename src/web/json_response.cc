/*
 * Turns JSON, whether a value, ready text or pieces made on demand, into a Response through one
 * helper, so successful answers share status, content type and write-failure logging.
 */
#include "web/json_response.h"

namespace quorvane::web {

namespace {

void writeJson(Response& res, std::string body) {
  res.Status(http::status::ok);
  res.SetHeader(http::field::content_type, "application/json; charset=UTF-8");
  res.Body(std::move(body));
  res.logWriteFailure = true;
}

}  // namespace

void responseJson(Response& res, log::Logger& logger) { writeJson(res, "{}"); }

void responseJson(Response& res, log::Logger& logger, const boost::json::value& value) {
  std::string body;
  try {
    // Serialised before the response is touched, so a failure leaves no JSON content type set
    // here.
    body = boost::json::serialize(value);
  } catch (const std::exception& e) {
    logger.Warnf("Error encoding data: %v", e.what());
    res.Empty(http::status::internal_server_error);
    return;
  }
  writeJson(res, std::move(body));
}

void responseJsonText(Response& res, std::string json) { writeJson(res, std::move(json)); }

void responseJsonStream(Response& res, BodyStream pieces) {
  writeJson(res, std::string());
  // Must come after writeJson, whose Body() call resets stream; reversed, the client would get an
  // empty body.
  res.stream = std::move(pieces);
}

}  // namespace quorvane::web
