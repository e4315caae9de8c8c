// libFuzzer target: MDTM answers, and the round trip of what they give.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connections/ftp/ftp_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = quorvane::connections::ftp::parseFtpTime(text);
  if (t.ok()) {
    // What was read writes back as the same 14 digits (seconds 60 read as 59).
    const std::string back = quorvane::connections::ftp::ftpTime(*t);
    auto again = quorvane::connections::ftp::parseFtpTime(back);
    if (!again.ok() || !again->Equal(*t)) __builtin_trap();
  }
  return 0;
}
