// The multipart reader takes the Content-Type header and the body of an import upload, both
// straight from the client. Input layout: the header, a NUL byte, the body (no NUL: the
// header is the fixed boundary of the seeds, so the fuzzer spends its time on the body).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/api/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view contentType = "multipart/form-data; boundary=qvb";
  std::string_view body = input;
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    contentType = input.substr(0, nul);
    body = input.substr(nul + 1);
  }
  namespace api = quorvane::web::api;
  api::MultipartLimits limits;
  limits.maxParts = 8;
  limits.maxHeaderBytes = 256;
  auto parts = api::ParseMultipartForm(contentType, body, limits);
  if (!parts.ok()) return 0;
  if (parts->size() > limits.maxParts) std::abort();
  for (const auto& p : *parts) {
    // Every part lies inside the body it came from.
    if (p.data.data() < body.data() || p.data.data() + p.data.size() > body.data() + body.size()) {
      std::abort();
    }
    if (p.name.empty()) std::abort();
  }
  (void)api::FormFile(*parts, "data");
  return 0;
}
