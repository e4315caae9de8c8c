// libFuzzer target: one line of an MS-DOS style listing, and whole listings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connections/ftp/ftp_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto line = quorvane::connections::ftp::parseDirListWindowsLine(text);
  if (line.ok() && line->Name.empty()) __builtin_trap();  // a parsed entry always has a name
  (void)quorvane::connections::ftp::parseDirListWindowsLines(text);
  (void)quorvane::connections::ftp::isWindDirFormatError(text);
  return 0;
}
