#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::model {

// Whether files with this extension (given without its dot) can be compared as text. The
// match is exact, letter case included: "txt" is a text extension, "TXT" is not.
bool IsTextExtension(std::string_view extension);

// The members in their stored order.
const std::vector<std::string>& TextExtensions();

}  // namespace quorvane::model
