#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "web/http_types.h"

namespace quorvane::web {

// Writes the error page for a status (the shape of errorHandler).
using ErrorHandler = std::function<void(Request&, Response&, unsigned status)>;

// One file of the resources compiled into the program.
struct EmbeddedFile {
  std::string_view path;  // "css/quorvane.css", no leading "/"
  std::string_view data;
  std::int64_t modTime = 0;  // seconds since the epoch; 0 when unknown
  std::string_view gzip;     // the same bytes gzip-compressed; empty when not worth it
};

// The read-only file system over the embedded web resources.
class EmbeddedFiles {
 public:
  // The resources the build compiled in; fails when the archive is empty.
  static util::Result<EmbeddedFiles> Open();
  explicit EmbeddedFiles(const std::vector<EmbeddedFile>& files);

  // "/css/x.css" or "css/x.css"; nullptr when missing.
  const EmbeddedFile* Find(std::string_view path) const;
  size_t Size() const { return files_.size(); }

 private:
  std::map<std::string, EmbeddedFile, std::less<>> files_;
};

// A file as the static-file handler serves it.
struct StaticFile {
  std::string ownedData;     // read from disk
  std::string_view data;     // the bytes (into ownedData or an embedded file)
  std::int64_t modTime = 0;  // seconds since the epoch; 0: no Last-Modified
  std::string name;          // for the content type
  std::string_view gzip;     // the bytes gzip-compressed, sent to clients that take gzip
};

// Serves files below `folders` (the first folder holding the path wins; the later ones are
// overlays, e.g. the front-end libraries the build installs). `urlPrefix` is removed from the
// request path first. Missing files, folders and paths with ".." get errorHandler(404).
Handler NewFileServer(std::vector<std::string> folders, std::string urlPrefix,
                      ErrorHandler errorHandler);
Handler NewFileServer(std::string folder, std::string urlPrefix, ErrorHandler errorHandler);

// Serves the embedded resources by request path. `files` must outlive the handler.
Handler NewEmbeddedFileServer(const EmbeddedFiles& files, ErrorHandler errorHandler);

// The standard static-file answer: content type by extension, Last-Modified and
// If-Modified-Since (304), one byte range (206, or 416 when unsatisfiable), HEAD without body.
// A file with a gzip form is sent in it when the request's Accept-Encoding takes gzip and asks
// for no range (ranges count in the plain bytes).
void serveContent(const Request& req, Response& res, const StaticFile& file);

// Whether an Accept-Encoding value takes gzip ("gzip" or "*" with a q-value above 0).
bool acceptsGzip(std::string_view acceptEncoding);

// "text/css; charset=utf-8" etc.; "application/octet-stream" when unknown.
std::string contentTypeByName(std::string_view name);

// path.Clean of "/" + p: no "." or ".." elements, no doubled or trailing "/".
std::string cleanPath(std::string_view p);

// HTTP dates (IMF-fixdate, RFC 850, asctime) to seconds since the epoch.
std::optional<std::int64_t> parseHttpDate(std::string_view text);
std::string formatHttpDate(std::int64_t seconds);

}  // namespace quorvane::web
