// Export of projects, rules and permissions as one file, and its import.
#include <boost/json.hpp>
#include <sstream>

#include "util/time.h"
#include "web/api/api.h"
#include "web/api/multipart.h"
#include "web/json_response.h"

namespace quorvane::web::api {

namespace {

// "quorvane_export_2023_03_01_09_15_02.dat", in local time.
std::string exportFileName(const util::Time& now) {
  util::Time::Civil c = now.ToLocal().ToCivil();
  return util::Sprintf("quorvane_export_%04d_%02d_%02d_%02d_%02d_%02d.dat", c.year, c.month, c.day,
                       c.hour, c.minute, c.second);
}

}  // namespace

void Api::exportDataHandler(Request& req, Response& res) {
  std::ostringstream out;
  if (util::Error err = server.exportConfig(out)) {
    // The answer is built in memory, so a failed export never reaches the user as a
    // truncated download.
    logger().Errorf("Could not export data: %v", err);
    res.Empty(http::status::internal_server_error);
    return;
  }
  res.Status(http::status::ok);
  res.SetHeader(http::field::content_type, "application/octet-stream");
  res.SetHeader(http::field::content_disposition,
                "attachment; filename=\"" + exportFileName(util::Time::Now()) + "\"");
  res.Body(std::move(out).str());
}

void Api::importDataHandler(Request& req, Response& res) {
  auto parts = ParseMultipartForm(req.Header(http::field::content_type), req.msg.body());
  if (!parts.ok()) {
    res.Empty(http::status::bad_request);
    return;
  }
  const FormPart* upload = FormFile(*parts, "data");
  if (upload == nullptr) {
    res.Empty(http::status::bad_request);
    return;
  }
  // Saves the data file itself once the merge succeeded.
  if (util::Error err = server.importConfig(upload->data)) {
    logger().Errorf("Could not import data: %v", err);
    res.Empty(http::status::bad_request);
    return;
  }
  logger().Infof("Data imported from file successfully");
  responseJson(res, logger(), boost::json::value(boost::json::object{{"ok", true}}));
}

}  // namespace quorvane::web::api
