#pragma once

#include <cstdint>
#include <string>

#include "model/enums.h"
#include "util/time.h"

namespace quorvane::engine {

// One result item of a simulation: what synchronising this path would do and why. Created
// once by the run coordinator and never changed afterwards, so holders may share copies
// freely. A synchronisation uses only Path and Type.
struct SimulateFileItem {
  // The item's path below the project folder. Result items carry a leading "/" and "/"
  // separators; items handed to a synchronisation come without the leading separator.
  std::string Path;
  model::ProjectSyncFileType Type;
  bool IsDir = false;
  model::ProjectSyncFileReason Reason;
  // Whole seconds between the two modification times (time newer / older), target size
  // minus origin size (size mismatch), else 0.
  std::int64_t Difference = 0;
  // Origin size minus target size when both sides exist, else 0.
  std::int64_t SizeDifference = 0;
  // The origin size when there is an origin item, else 0.
  std::int64_t Size = 0;
  std::int64_t OriginSize = 0;
  util::Time OriginModTime;
  std::int64_t DestinationSize = 0;
  util::Time DestinationModTime;
  // Both copies can be compared as text.
  bool Comparable = false;
};

}  // namespace quorvane::engine
