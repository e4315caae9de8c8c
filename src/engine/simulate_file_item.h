#pragma once

#include <cstdint>
#include <string>

#include "model/enums.h"
#include "util/time.h"

namespace quorvane::engine {

// One result item of a simulation: what synchronising this path would do and why. Created
// once by the run coordinator and never changed afterwards, so holders may share copies
// freely. A synchronisation executes Path and Type and checks the target against what the
// simulation saw (the Destination fields).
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

  // Why the item can be neither copied nor deleted ("cannot be read: Permission denied", "name
  // is not valid UTF-8"); empty for an ordinary item. Such items are listed as skipped.
  std::string Problem;
  // Listed but not preselected (deletions facing an empty origin folder).
  bool NotPreselected = false;
  // What the simulation saw on the target, looked at again before the item is overwritten or
  // deleted (only when DestinationSeen: the item came from a simulation): whether it existed, whether it was a folder, and for a folder to delete a
  // fingerprint of its contents (0 when not taken). Size and time are the Destination ones.
  bool DestinationSeen = false;
  bool DestinationExists = false;
  bool DestinationIsDir = false;
  std::uint64_t DestinationFingerprint = 0;

  // Set by the run coordinator on a request it refused, with the reason: the synchronizer
  // records such an item as failed and never executes it.
  std::string Refused;
};

}  // namespace quorvane::engine
