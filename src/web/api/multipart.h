#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

// A reader for "multipart/form-data" request bodies (file uploads). The whole body is in
// memory already (the HTTP frame bounds it); this only splits it, strictly: anything that does
// not follow the format is an error, never a guess.
namespace quorvane::web::api {

struct MultipartLimits {
  std::size_t maxParts = 64;
  std::size_t maxHeaderBytes = 16 * 1024;  // header block of one part
};

struct FormPart {
  std::string name;                     // the form field
  std::optional<std::string> filename;  // set for file uploads (possibly empty)
  std::string contentType;
  std::string_view data;  // points into the body given to ParseMultipartForm
};

// The boundary of a "multipart/form-data" Content-Type header; an error for any other media
// type, a missing boundary, or one that is not 1 to 70 characters.
util::Result<std::string> MultipartBoundary(std::string_view contentType);

// Splits `body` into its parts. Parts without a field name are skipped. `body` must outlive
// the parts.
util::Result<std::vector<FormPart>> ParseMultipartForm(std::string_view contentType,
                                                       std::string_view body,
                                                       const MultipartLimits& limits = {});

// The first uploaded file of field `name` (a part with a non-empty file name), or nullptr.
const FormPart* FormFile(const std::vector<FormPart>& parts, std::string_view name);

}  // namespace quorvane::web::api
