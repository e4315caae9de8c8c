/*
 * Turns a request path into file bytes, from disk folders or from the resources compiled into the
 * program, and answers by the HTTP rules for caching, ranges and gzip. Both handlers refuse ".."
 * first, look the file up, describe it in a StaticFile built anew for the request and pass that to
 * serveContent. Afterwards finish swaps in the error page if the status came out as 400 or more. A
 * failed lookup skips both and goes straight to the error handler with 404.
 */
#include "web/file_server.h"

#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/strings.h"

namespace quorvane::web {

namespace generated {
// Written by the build from the web folder (tools/embed_resources.cc).
extern const EmbeddedFile kEmbeddedFiles[];
// The array is declared without a bound, so its length has to come from this separate count.
extern const size_t kEmbeddedFileCount;
}  // namespace generated

namespace {

// Only a whole element counts: "a/../b" is refused, "a..b/c" is not.
bool hasDotDot(std::string_view path) {
  for (const auto& part : util::Split(path, "/")) {
    if (part == "..") return true;
  }
  return false;
}

// Replaces the inner answer by the error page when its status is 400 or more: none of the
// static handler's own error text reaches the browser.
void finish(Request& req, Response& res, const ErrorHandler& errorHandler) {
  unsigned status = res.StatusCode();
  if (status < 400) return;
  // The headers erased below described the file and would be wrong for the error page.
  // Content-Encoding needs no erasing, since serveContent sets it only on a 200 answer.
  res.msg.body().clear();
  res.msg.erase(http::field::content_type);
  res.msg.erase(http::field::content_length);
  res.msg.erase(http::field::last_modified);
  res.msg.erase(http::field::accept_ranges);
  errorHandler(req, res, status);
}

// Holds an offset and a length, not the inclusive last byte that the header uses: "bytes=0-499"
// becomes start 0, length 500.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// serveContent answers One with 206 and Unsatisfiable with 416; None (no header) and Whole
// (several ranges) both lead to the ordinary 200 answer.
enum class RangeResult { None, One, Unsatisfiable, Whole };

// One "bytes=" range; several ranges are answered with the whole file.
RangeResult parseRange(std::string_view header, std::uint64_t size, ByteRange& out) {
  header = util::TrimView(header);
  if (header.empty()) return RangeResult::None;
  if (!util::StartsWith(header, "bytes=")) return RangeResult::Unsatisfiable;
  std::string_view ranges = util::TrimView(header.substr(6));
  if (ranges.find(',') != std::string_view::npos) return RangeResult::Whole;
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeResult::Unsatisfiable;
  std::string_view first = util::TrimView(ranges.substr(0, dash));
  std::string_view last = util::TrimView(ranges.substr(dash + 1));
  // The whole text must be digits: from_chars stops at the first other character, so "12x" fails
  // the end check, and a number too large for 64 bits fails with an error code.
  auto parse = [](std::string_view s, std::uint64_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  std::uint64_t a = 0, b = 0;
  if (first.empty()) {  // suffix: the last b bytes
    if (!parse(last, b) || b == 0 || size == 0) return RangeResult::Unsatisfiable;
    // A suffix longer than the file means the whole file. With 1000 bytes, "-200" gives start 800
    // and length 200, while "-5000" gives start 0 and length 1000.
    if (b > size) b = size;
    out = {size - b, b};
    return RangeResult::One;
  }
  // This also refuses any start in an empty file, so size - 1 below cannot wrap around.
  if (!parse(first, a) || a >= size) return RangeResult::Unsatisfiable;
  if (last.empty()) {
    b = size - 1;
  } else {
    if (!parse(last, b) || b < a) return RangeResult::Unsatisfiable;
    // An end past the file is cut to the last byte: with 1000 bytes, "900-2000" becomes 900 to
    // 999, length 100.
    if (b >= size) b = size - 1;
  }
  out = {a, b - a + 1};
  return RangeResult::One;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  // Remembers what "*" said, used only if gzip is not named. An explicit entry wins wherever it
  // stands: "*, gzip;q=0" returns false although the star came first.
  bool star = false;
  for (std::string_view item : util::Split(acceptEncoding, ",")) {
    auto semi = item.find(';');
    std::string coding = util::ToLower(util::TrimView(item.substr(0, semi)));
    // A coding without a q parameter counts as wanted.
    bool wanted = true;
    if (semi != std::string_view::npos) {
      for (std::string_view param : util::Split(item.substr(semi + 1), ";")) {
        param = util::TrimView(param);
        if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
        // "q=0", "q=0.", "q=0.000": refused; anything else above zero is taken.
        std::string_view q = util::TrimView(param.substr(2));
        wanted = q.find_first_not_of("0.") != std::string_view::npos;
      }
    }
    if (coding == "gzip" || coding == "x-gzip") return wanted;
    if (coding == "*") star = wanted;
  }
  return star;
}

util::Result<EmbeddedFiles> EmbeddedFiles::Open() {
  if (generated::kEmbeddedFileCount == 0) {
    return util::Error::New("the program was built without web resources");
  }
  // The entries are copied, but their views still point at the compiled-in bytes, so no file
  // content is duplicated.
  return EmbeddedFiles(std::vector<EmbeddedFile>(
      generated::kEmbeddedFiles, generated::kEmbeddedFiles + generated::kEmbeddedFileCount));
}

EmbeddedFiles::EmbeddedFiles(const std::vector<EmbeddedFile>& files) {
  // Paths are stored as given, while Find strips leading slashes, so an entry must not begin with
  // "/" to be found. For a duplicate path the first entry stays.
  for (const auto& f : files) files_.emplace(std::string(f.path), f);
}

const EmbeddedFile* EmbeddedFiles::Find(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The map's transparent comparator lets the view be searched without building a string. The
  // returned pointer is valid as long as this object keeps its map.
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

std::string cleanPath(std::string_view p) {
  // A request path is always taken from the root, so ".." can never climb above it.
  return util::CleanSlashPath("/" + std::string(p));
}

// The last dot decides and case is ignored: "app.min.JS" is looked up as ".js". A name without a
// dot, or with an unlisted ending, gets the generic binary type.
std::string contentTypeByName(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
  };
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = util::ToLower(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  static const char* kLayouts[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                   "%a %b %e %H:%M:%S %Y"};
  std::string s(util::TrimView(text));
  for (const char* layout : kLayouts) {
    // Starts afresh for each layout, because a failed strptime may leave some fields already
    // filled in.
    std::tm tm{};
    const char* end = strptime(s.c_str(), layout, &tm);
    // The layout must consume the whole text, so trailing characters make it fail. timegm reads
    // the fields as UTC; mktime would shift them by the local time zone.
    if (end != nullptr && *end == '\0') return static_cast<std::int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

// Zero gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string formatHttpDate(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // Day and month names must be English whatever the locale.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// The conditional check comes first, then the range, then the choice between gzip and plain bytes.
// The body is always a copy, so the file's buffers may go away once this returns.
void serveContent(const Request& req, Response& res, const StaticFile& file) {
  const std::uint64_t size = file.data.size();
  if (file.modTime != 0) res.SetHeader(http::field::last_modified, formatHttpDate(file.modTime));
  bool readMethod = req.msg.method() == http::verb::get || req.msg.method() == http::verb::head;
  if (readMethod && file.modTime != 0) {
    auto ims = req.msg.find(http::field::if_modified_since);
    if (ims != req.msg.end()) {
      auto since = parseHttpDate(ims->value());
      // Both sides are whole seconds, so an equal time counts as unchanged. A date that does not
      // parse is ignored and the file is sent.
      if (since && file.modTime <= *since) {
        res.Empty(http::status::not_modified);
        return;
      }
    }
  }
  res.SetHeader(http::field::content_type, contentTypeByName(file.name));
  res.SetHeader(http::field::accept_ranges, "bytes");

  ByteRange range;
  RangeResult rr = RangeResult::None;
  auto rangeHeader = req.msg.find(http::field::range);
  // An If-Range validator that is not our date means the client's copy is stale: whole file.
  auto ifRange = req.msg.find(http::field::if_range);
  bool rangeValid = ifRange == req.msg.end() ||
                    (file.modTime != 0 && parseHttpDate(ifRange->value()) == file.modTime);
  if (readMethod && rangeHeader != req.msg.end() && rangeValid) {
    rr = parseRange(rangeHeader->value(), size, range);
  }
  switch (rr) {
    case RangeResult::Unsatisfiable:
      res.SetHeader(http::field::content_range, "bytes */" + std::to_string(size));
      res.Empty(http::status::range_not_satisfiable);
      return;
    case RangeResult::One:
      res.SetHeader(http::field::content_range, "bytes " + std::to_string(range.start) + "-" +
                                                    std::to_string(range.start + range.length - 1) +
                                                    "/" + std::to_string(size));
      res.Status(http::status::partial_content);
      res.Body(std::string(file.data.substr(range.start, range.length)));
      return;
    case RangeResult::None:
    case RangeResult::Whole:
      break;
  }
  res.Status(http::status::ok);
  if (!file.gzip.empty()) {
    // Sent with the plain form too, so a shared cache keeps the answers for clients with and
    // without gzip apart.
    res.SetHeader(http::field::vary, "Accept-Encoding");
    auto accept = req.msg.find(http::field::accept_encoding);
    if (accept != req.msg.end() && acceptsGzip(accept->value())) {
      res.SetHeader(http::field::content_encoding, "gzip");
      res.Body(std::string(file.gzip));
      return;
    }
  }
  res.Body(std::string(file.data));
}

Handler NewFileServer(std::string folder, std::string urlPrefix, ErrorHandler errorHandler) {
  // Naming the vector type selects the overload below; passing the string on would call this one
  // again.
  return NewFileServer(std::vector<std::string>{std::move(folder)}, std::move(urlPrefix),
                       std::move(errorHandler));
}

Handler NewFileServer(std::vector<std::string> folders, std::string urlPrefix,
                      ErrorHandler errorHandler) {
  return [folders = std::move(folders), urlPrefix = std::move(urlPrefix),
          errorHandler = std::move(errorHandler)](Request& req, Response& res) {
    std::string_view path = req.path;
    if (!urlPrefix.empty() && util::StartsWith(path, urlPrefix))
      path.remove_prefix(urlPrefix.size());
    // Refused here because cleanPath would quietly resolve ".." to another file. A zero byte would
    // end the path early at c_str(), so stat would see a different name.
    if (hasDotDot(path) || path.find('\0') != std::string_view::npos) {
      errorHandler(req, res, 404);
      return;
    }
    // The leading "/" must go: joining an absolute path would replace the folder instead of
    // extending it. With the prefix "/css/", "/css/x.css" ends up as "x.css".
    std::string rel = cleanPath(path).substr(1);
    StaticFile file;
    bool found = false;
    for (const auto& folder : folders) {
      std::filesystem::path full = std::filesystem::path(folder) / rel;
      struct stat st {};
      // Folders and other non-regular files are passed over like missing ones, and the search goes
      // on in the next folder. An empty path would name the folder itself.
      if (rel.empty() || ::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      std::ifstream in(full, std::ios::binary);
      if (!in) continue;
      std::ostringstream buf;
      buf << in.rdbuf();
      if (in.bad()) continue;
      file.ownedData = std::move(buf).str();
      // The view points into this same object, so the StaticFile must not be moved or copied after
      // this line.
      file.data = file.ownedData;
      file.modTime = st.st_mtim.tv_sec;
      file.name = full.filename().string();
      found = true;
      break;
    }
    if (!found) {
      errorHandler(req, res, 404);
      return;
    }
    serveContent(req, res, file);
    finish(req, res, errorHandler);
  };
}

Handler NewEmbeddedFileServer(const EmbeddedFiles& files, ErrorHandler errorHandler) {
  // Only a reference to the files is captured, while the error handler is moved into the lambda.
  return [&files, errorHandler = std::move(errorHandler)](Request& req, Response& res) {
    std::string path = req.path;
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    const EmbeddedFile* f = hasDotDot(path) ? nullptr : files.Find(cleanPath(path));
    if (f == nullptr) {
      errorHandler(req, res, 404);
      return;
    }
    StaticFile file;
    // No ownedData is needed: the views point at the embedded bytes, and the gzip form, if there
    // is one, is passed along for serveContent to choose.
    file.data = f->data;
    file.modTime = f->modTime;
    file.name = std::string(f->path);
    file.gzip = f->gzip;
    serveContent(req, res, file);
    finish(req, res, errorHandler);
  };
}

}  // namespace quorvane::web
