/*
 * Swaps a listed time of exactly midnight for the connection's own ModTime answer.
 */
#include "connections/listing_time.h"

namespace quorvane::connections {

util::Time RefineDateOnlyTime(SyncConnection& connection, const std::string& path,
                              const util::Time& listed) {
  if (listed.IsZero()) return listed;
  const util::Time::Civil c = listed.ToCivil();
  if (c.hour != 0 || c.minute != 0 || c.second != 0) return listed;
  auto precise = connection.ModTime(path);
  // The error is dropped, so callers cannot tell a failed query from a confirmed midnight.
  return precise.ok() ? *precise : listed;
}

}  // namespace quorvane::connections
