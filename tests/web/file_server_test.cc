#include "web/file_server.h"

#include <gtest/gtest.h>

namespace quorvane::web {
namespace {

TEST(FileServer, RangesAndHeldBackStatuses) {
  static const std::string kData = "0123456789abcdefghij";  // 20 bytes
  EmbeddedFiles files({{"js/a.js", kData, 1700000000}});
  unsigned errorStatus = 0;
  Handler h = NewEmbeddedFileServer(files, [&](Request&, Response& res, unsigned status) {
    errorStatus = status;
    res.Status(status);
    res.Body("error page");
  });
  struct Case {
    const char* range;
    unsigned status;
    const char* body;
    const char* contentRange;
  } cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=18-99", 206, "ij", "bytes 18-19/20"},
      {"bytes=0-1,4-5", 200, "0123456789abcdefghij", ""},
      {"bytes=20-", 416, "error page", "bytes */20"},
      {"bytes=5-2", 416, "error page", "bytes */20"},
      {"items=0-1", 416, "error page", "bytes */20"},
  };
  for (const auto& c : cases) {
    errorStatus = 0;
    Request req;
    req.msg.method(http::verb::get);
    req.path = "/js/a.js";
    req.msg.set(http::field::range, c.range);
    Response res;
    h(req, res);
    EXPECT_EQ(res.StatusCode(), c.status) << c.range;
    EXPECT_EQ(res.msg.body(), c.body) << c.range;
    EXPECT_EQ(std::string(res.msg[http::field::content_range]), c.contentRange) << c.range;
    EXPECT_EQ(errorStatus, c.status >= 400 ? c.status : 0u) << c.range;
  }
}

TEST(FileServer, CleanPathAndDates) {
  EXPECT_EQ(cleanPath("a//b/./c/"), "/a/b/c");
  EXPECT_EQ(cleanPath("/../../etc"), "/etc");
  EXPECT_EQ(cleanPath(""), "/");
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* d : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parseHttpDate(d), 784111777) << d;
  }
  EXPECT_FALSE(parseHttpDate("yesterday"));
}

}  // namespace
}  // namespace quorvane::web
