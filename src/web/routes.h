#pragma once

#include "web/router.h"

namespace quorvane::web {

// Body limits of the routes that take more than a JSON request (kDefaultBodyLimit).
inline constexpr std::uint64_t kImportBodyLimit = 16ull << 20;
// About 60 bytes per selected item: room for the largest simulation the program holds, a
// million items.
inline constexpr std::uint64_t kSynchronizeBodyLimit = 64ull << 20;

// The static-file handlers behind the five static routes.
struct StaticHandlers {
  Handler byExtension;  // any path whose last element ends in .png, .xml, .ico or .svg
  Handler css, js, fonts, images;
};

// Declares the complete route table, in order. Routes whose handlers come from other parts of
// the program are declared without one and answer the 404 page until Router::Set installs it.
void DeclareRoutes(Router& router, const StaticHandlers& statics);

}  // namespace quorvane::web
