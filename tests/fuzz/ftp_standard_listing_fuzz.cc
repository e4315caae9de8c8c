// libFuzzer target: the standard (Unix "ls -l" and MLSD) listing parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connections/ftp/ftp_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const quorvane::util::Time now =
      *quorvane::util::Time::FromCivil({2026, 12, 14, 12, 0, 0}, 0, 0);
  auto listing = quorvane::connections::ftp::ParseStandardListing(text, now);
  if (listing.ok()) {
    for (const auto& e : *listing) {
      // Every listed entry has a name; one that could not be read says so and has no size.
      if (e.info.Name.empty() || e.info.Size < 0) __builtin_trap();
      if (e.error && (e.info.Size != 0 ||
                      !e.error.Message().starts_with("listing entry could not be read: "))) {
        __builtin_trap();
      }
      (void)quorvane::connections::ftp::stripLinkTarget(e.info.Name);
      (void)quorvane::connections::ftp::isUsableName(e.info.Name);
    }
  } else {
    (void)quorvane::connections::ftp::isWindDirFormatError(listing.error().Message());
  }
  (void)quorvane::connections::ftp::parseFeatures(text);
  (void)quorvane::connections::ftp::parseQuotedPath(text);
  return 0;
}
