/*
 * Runs the embedded file handler directly on hand-built requests, with no socket, and checks
 * status, body and headers. Small in-memory file tables cover byte ranges and the choice between
 * the plain and the gzip form, while one test opens the real embedded resources and unpacks them
 * with zlib. For error statuses the handler calls the callback it was given, which writes the
 * response. Path cleaning and date parsing are checked on their own.
 */
#include "web/file_server.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace quorvane::web {
namespace {

// With 20 bytes the last valid position is 19. "-3" means the final three bytes, 17 to 19, and an
// end past the file is clipped, so "18-99" gives two bytes. A request for several ranges gets the
// whole file with 200. A start at 20, a reversed range or an unknown unit gives 416.
TEST(FileServer, RangesAndHeldBackStatuses) {
  static const std::string kData = "0123456789abcdefghij";  // 20 bytes
  EmbeddedFiles files({{"js/a.js", kData, 1700000000, {}}});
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
    // Reset for each case, so that a zero afterwards proves the callback was not called for this
    // request.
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

std::string gunzip(std::string_view gz) {
  z_stream z{};
  // Window bits of 15 allow the largest window, and adding 16 makes zlib accept only the gzip
  // wrapper, so a raw or zlib stream fails.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // Each round offers a fresh buffer and keeps only the bytes written. The loop ends at the end of
  // the stream or on an error; input that is cut short gives Z_BUF_ERROR once no progress is
  // possible, so it cannot spin.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  // Bytes left over after the stream also count as a failure.
  return rc == Z_STREAM_END && z.avail_in == 0 ? out : "<not one whole gzip stream>";
}

// Coding names match in any case and "x-gzip" means gzip. A weight of zero refuses, and an
// explicit refusal of gzip wins over a later "*".
TEST(FileServer, GzipFormGoesToClientsThatTakeIt) {
  static const std::string kData = "plain bytes of the file";
  // Not real gzip data: the handler must send the stored form unchanged, so any distinct bytes
  // will do.
  static const std::string kGzip = "stand-in for the gzip form";
  EmbeddedFiles files({{"js/a.js", kData, 1700000000, kGzip}, {"img/b.png", kData, 1700000000, {}}});
  Handler h = NewEmbeddedFileServer(files, [](Request&, Response& res, unsigned status) {
    res.Status(status);
  });
  struct Case {
    const char* path;
    const char* acceptEncoding;  // nullptr: no header
    const char* range;
    bool gzip;
  } cases[] = {
      {"/js/a.js", "gzip, deflate, br", nullptr, true},
      {"/js/a.js", "br;q=1.0, GZIP;q=0.5", nullptr, true},
      {"/js/a.js", "*", nullptr, true},
      {"/js/a.js", "x-gzip", nullptr, true},
      {"/js/a.js", nullptr, nullptr, false},
      {"/js/a.js", "identity", nullptr, false},
      {"/js/a.js", "gzip;q=0", nullptr, false},
      {"/js/a.js", "gzip;q=0.000, *", nullptr, false},
      {"/js/a.js", "*;q=0", nullptr, false},
      {"/js/a.js", "deflate, br", nullptr, false},
      {"/js/a.js", "gzip", "bytes=0-4", false},  // ranges count in the plain bytes
      {"/img/b.png", "gzip", nullptr, false},   // no gzip form
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.path) + " " + (c.acceptEncoding ? c.acceptEncoding : "-");
    Request req;
    req.msg.method(http::verb::get);
    req.path = c.path;
    if (c.acceptEncoding) req.msg.set(http::field::accept_encoding, c.acceptEncoding);
    if (c.range) req.msg.set(http::field::range, c.range);
    Response res;
    h(req, res);
    if (c.gzip) {
      EXPECT_EQ(res.msg.body(), kGzip) << what;
      EXPECT_EQ(std::string(res.msg[http::field::content_encoding]), "gzip") << what;
    } else {
      EXPECT_EQ(res.msg.body(), c.range ? kData.substr(0, 5) : kData) << what;
      EXPECT_EQ(res.msg.count(http::field::content_encoding), 0u) << what;
    }
    // Caches must keep the two forms apart.
    EXPECT_EQ(std::string(res.msg[http::field::vary]),
              std::string_view(c.path) == "/js/a.js" && !c.range ? "Accept-Encoding" : "")
        << what;
  }
}

// The build stores a gzip form beside the large text resources; each must unpack to its file.
TEST(FileServer, EmbeddedGzipFormsUnpackToTheirFiles) {
  auto files = EmbeddedFiles::Open();
  ASSERT_TRUE(files.ok()) << files.error().Message();
  for (const char* path : {"js/quorvane.min.js", "css/bulma.min.css", "css/quorvane.css"}) {
    const EmbeddedFile* f = files->Find(path);
    ASSERT_NE(f, nullptr) << path;
    ASSERT_FALSE(f->gzip.empty()) << path;
    EXPECT_LT(f->gzip.size(), f->data.size() / 2) << path;
    EXPECT_EQ(gunzip(f->gzip), f->data) << path;
  }
  const EmbeddedFile* font = files->Find("fonts/Inter-roman.var.woff2");
  ASSERT_NE(font, nullptr);
  EXPECT_TRUE(font->gzip.empty());  // already compressed
}

// Cleaning always gives a rooted path without a trailing slash, and ".." cannot climb above the
// root. The three HTTP date forms, one with a two-digit year, must all give the same second.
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
