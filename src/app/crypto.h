#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorvane::app {

using DataKey = std::array<std::uint8_t, 32>;

// The key every data and export file of this build is written with (a build setting).
const DataKey& BuildDataKey();

// 16 random bytes of initialisation vector, then AES-256-CFB128 of `plain` (same length).
util::Result<std::string> Encrypt(std::string_view plain, const DataKey& key);
// The inverse. Fails with "ciphertext is too short" below 16 bytes; a wrong key or a plain
// file gives unreadable text, not an error.
util::Result<std::string> Decrypt(std::string_view data, const DataKey& key);

}  // namespace quorvane::app
