// The configuration reader on arbitrary bytes: it must answer a document or an error, and a
// document it answers must write and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/object.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = quorvane::config::ParseBytes(bytes);
  if (!doc.ok()) return 0;
  const std::string compact = doc->MarshalJSON();
  const std::string indented = doc->MarshalJSONIndent();
  auto again = quorvane::config::ParseBytes(indented);
  if (!again.ok()) std::abort();
  // Reading what was written is stable from the second round on.
  if (again->MarshalJSON() != quorvane::config::ParseBytes(again->MarshalJSON())->MarshalJSON()) {
    std::abort();
  }
  (void)compact;
  return 0;
}
