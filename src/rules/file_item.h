#pragma once

#include <cstdint>
#include <string>

#include "util/time.h"

namespace quorvane::rules {

// What rules test: one file or folder of a scanned tree.
class FileItem {
 public:
  virtual ~FileItem() = default;

  virtual bool IsDir() const = 0;
  // The last path element.
  virtual std::string Name() const = 0;
  // Size in bytes; not meaningful for folders.
  virtual std::int64_t Size() const = 0;
  virtual util::Time ModTime() const = 0;
  virtual std::string Path() const = 0;
};

}  // namespace quorvane::rules
