#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/crypto.h"
#include "log/manager.h"
#include "platform/platform.h"
#include "util/result.h"
#include "util/time.h"

namespace quorvane::app {

inline constexpr std::uint8_t kProductQuorvane = 2;
inline constexpr std::uint8_t kPlatformLinux = 3;

// The installation identifier: 16 bytes (seconds since 2020-09-13 12:26:40 UTC, milliseconds,
// 10 random bytes) written as one big-endian number in base 62.
using DeviceIdBytes = std::array<std::uint8_t, 16>;
std::string NewDeviceId(const util::Time& now);
// Accepts exactly the texts NewDeviceId makes (and "" for none); "invalid device id: %s"
// otherwise.
util::Result<std::string> ParseDeviceId(const std::string& text);
// When the id was made; nullopt for a text that is not an id.
std::optional<util::Time> DeviceIdTime(const std::string& text);

std::string Base62Encode(const DeviceIdBytes& bytes);
std::optional<DeviceIdBytes> Base62Decode(std::string_view text);
// Base58 (Bitcoin alphabet) with one "1" for each leading zero byte.
std::string Base58Encode(std::string_view bytes);
std::optional<std::string> Base58Decode(std::string_view text);

// Where the report goes. Empty url or no key: the ping is off.
struct PingEndpoint {
  std::string url;
  std::optional<DataKey> key;
  // A CA bundle to trust instead of the system's (tests).
  std::string caFile;
  long connectTimeoutSeconds = 10;
  long timeoutSeconds = 30;
};
// The endpoint of this build (QUORVANE_PING_URL, QUORVANE_PING_KEY_FILE).
PingEndpoint BuildPingEndpoint();

inline const util::Error kErrPingOff = util::Error::New("no usage endpoint or key in this build");
inline const util::Error kErrPingCancelled = util::Error::New("ping cancelled");

// The whole exchange: nothing when a device id is stored; otherwise one POST with the
// encrypted report, and the new id stored once the endpoint accepts it. `cancel` ends a
// request in flight at once.
util::Error Ping(std::uint8_t product, const std::string& version, const PingEndpoint& endpoint,
                 platform::SettingsStore& settings, const std::atomic<bool>& cancel);

// The ping on a task of its own: started after the server, never waited for by the start, and
// cancelled (not waited out) at the stop.
class PingTask {
 public:
  PingTask(log::Logger& logger, std::string version, PingEndpoint endpoint,
           platform::SettingsStore settings);
  ~PingTask();  // cancels and joins; returns at once even with a request in flight
  PingTask(const PingTask&) = delete;
  PingTask& operator=(const PingTask&) = delete;

 private:
  std::atomic<bool> cancel{false};
  std::thread thread;
};

}  // namespace quorvane::app
