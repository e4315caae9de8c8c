#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace quorvane::platform {

// Creates a new, empty, owner-only file in the system's temporary folder ($TMPDIR, else /tmp)
// named `prefix`, a unique random part and `suffix` ("quorvane_export" and ".csv" give
// "/tmp/quorvane_exportXk3p9Q.csv"), and returns its path. The name is never one that existed:
// the file is created exclusively.
util::Result<std::string> CreateTempFile(std::string_view prefix, std::string_view suffix);

// An owner-only temporary file created as above and left open (close-on-exec), for a caller
// that must read back exactly the file it wrote whatever happens to the name meanwhile.
struct OpenTempFile {
  int fd = -1;
  std::string path;
};
util::Result<OpenTempFile> CreateOpenTempFile(std::string_view prefix, std::string_view suffix);

}  // namespace quorvane::platform
