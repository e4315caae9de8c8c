#include "web/theme_cache.h"

#include <system_error>

namespace quorvane::web {

bool ThemeCache::Light() {
  std::unique_lock lock(mu_);
  if (!light_) {
    // Nothing kept yet: ask now. Concurrent first calls may each ask; all get a real answer.
    lock.unlock();
    const bool light = probe_();
    store(light);
    return light;
  }
  const bool kept = *light_;
  if (!refreshing_ && Clock::now() - askedAt_ >= maxAge_) {
    refreshing_ = true;
    lock.unlock();
    try {
      refresh_.Go([this] { store(probe_()); });
    } catch (const std::system_error&) {
      // No thread to ask on: keep the old answer and try again on a later call.
      std::lock_guard relock(mu_);
      refreshing_ = false;
    }
  }
  return kept;
}

void ThemeCache::store(bool light) {
  std::lock_guard lock(mu_);
  light_ = light;
  askedAt_ = Clock::now();
  refreshing_ = false;
}

}  // namespace quorvane::web
