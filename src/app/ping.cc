/*
 * Reports an installation to the usage endpoint and remembers by a stored id that this was done.
 * PingTask runs Ping on its own thread; Ping makes an id, encrypts a short report, and sends both
 * in the query of one HTTPS POST. The id is stored only after a 2xx answer, so a failed or
 * cancelled run leaves no trace and the next one starts over with a new id. The destructor reaches
 * a running request through the atomic cancel flag, which the transfer loop reads between steps.
 */
#include "app/ping.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/url.hpp>
#include <chrono>

#include "build_info.h"
#include "ping_key.h"

namespace quorvane::app {
namespace {

// A character's position is its digit value, so reordering this would make stored ids decode to
// other bytes.
constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// Subtracted when an id is made and added back in DeviceIdTime; another value would shift the time
// of every existing id.
constexpr std::int64_t kIdEpoch = 1600000000;
constexpr const char* kDeviceIdSetting = "Dev";

using u128 = unsigned __int128;

u128 toNumber(const DeviceIdBytes& b) {
  u128 n = 0;
  for (std::uint8_t x : b) n = (n << 8) | x;
  return n;
}

// Fills from the last byte backwards, so a small number gets leading zero bytes and toNumber gives
// the same value back.
DeviceIdBytes fromNumber(u128 n) {
  DeviceIdBytes b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  return b;
}

// Once a process: curl_global_init is not thread-safe on every build of libcurl.
void curlGlobalInit() {
  // The static's initialiser runs once even when several threads arrive together; later calls only
  // pass by.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// Claiming the full size tells curl the data was taken; a smaller count would abort the transfer.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// One POST with no body; the status, or the transport's error. Polled in short steps so that a
// cancel ends it at once.
util::Result<long> post(const std::string& url, const PingEndpoint& endpoint,
                        const std::atomic<bool>& cancel) {
  curlGlobalInit();
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    return util::Error::New("ping: cannot create an HTTP client");
  }
  // curl keeps a pointer to this list, so it is freed only after the handle is gone.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: -");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // Without a body set here, curl would ask its read callback for one, which reads stdin by
  // default.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "-");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Certificate and host name are always checked.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!endpoint.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, endpoint.caFile.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, endpoint.connectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, endpoint.timeoutSeconds);
  // Keeps curl from using signals for timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);
  curl_multi_add_handle(multi, easy);

  long status = 0;
  // Stands when the loop ends without a finished transfer, as when curl_multi_perform fails.
  util::Error err = util::Error::New("ping: no answer");
  bool cancelled = false;
  int running = 1;
  while (running > 0) {
    if (cancel.load()) {
      cancelled = true;
      break;
    }
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    // Waits at most 100 ms, which bounds how long a cancel goes unnoticed here.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  int left = 0;
  CURLMsg* msg = cancelled ? nullptr : curl_multi_info_read(multi, &left);
  if (cancelled) {
    err = kErrPingCancelled;
  } else if (msg != nullptr && msg->msg == CURLMSG_DONE) {
    // CURLE_OK means only that an HTTP answer came, whatever its status; Ping judges the status.
    if (msg->data.result == CURLE_OK) {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      err = util::Error();
    } else {
      err = util::Error::Format("ping: %s", curl_easy_strerror(msg->data.result));
    }
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  if (err) return err;
  return status;
}

}  // namespace

std::string Base62Encode(const DeviceIdBytes& bytes) {
  u128 n = toNumber(bytes);
  // The loop below would give an empty text for zero, and ParseDeviceId reads that as no id.
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out.push_back(kBase62[static_cast<std::size_t>(n % 62)]);
    n /= 62;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<DeviceIdBytes> Base62Decode(std::string_view text) {
  // 128 bits need at most 22 digits, since 62^21 is below 2^128 and 62^22 above it.
  if (text.empty() || text.size() > 22) return std::nullopt;
  u128 n = 0;
  const u128 max = ~u128(0);
  for (char c : text) {
    auto digit = kBase62.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    // Tested before multiplying, because unsigned arithmetic would wrap silently. It is n * 62 +
    // digit <= max, rearranged so that it cannot overflow.
    if (n > (max - digit) / 62) return std::nullopt;  // beyond 128 bits
    n = n * 62 + digit;
  }
  return fromNumber(n);
}

std::string Base58Encode(std::string_view bytes) {
  // Leading zero bytes do not change the number, so they are counted apart. Bytes 00 3A: one zero,
  // then 58 gives digits 0 and 1, reversed to "21", and the result is "121".
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == '\0') ++zeros;
  // Repeated division of the big-endian number by 58; digits come out least significant first.
  std::vector<std::uint8_t> num(bytes.begin() + static_cast<std::ptrdiff_t>(zeros), bytes.end());
  std::string digits;
  while (!num.empty()) {
    std::vector<std::uint8_t> quotient;
    unsigned remainder = 0;
    for (std::uint8_t b : num) {
      unsigned acc = remainder * 256 + b;
      unsigned q = acc / 58;
      remainder = acc % 58;
      // Leading zeros of the quotient are dropped, so the number shrinks and finally becomes
      // empty, which ends the outer loop.
      if (!quotient.empty() || q != 0) quotient.push_back(static_cast<std::uint8_t>(q));
    }
    digits.push_back(kBase58[remainder]);
    num.swap(quotient);
  }
  std::reverse(digits.begin(), digits.end());
  return std::string(zeros, '1') + digits;
}

std::optional<std::string> Base58Decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> num;  // big-endian
  for (char c : text.substr(ones)) {
    auto digit = kBase58.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    unsigned carry = static_cast<unsigned>(digit);
    // Multiplies the number by 58 and adds the digit, from the lowest byte up. For "21" the first
    // digit gives the byte 1, the second 1 * 58 + 0 = 58.
    for (auto it = num.rbegin(); it != num.rend(); ++it) {
      unsigned acc = *it * 58u + carry;
      *it = static_cast<std::uint8_t>(acc & 0xff);
      carry = acc >> 8;
    }
    while (carry > 0) {
      num.insert(num.begin(), static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  return std::string(ones, '\0') + std::string(num.begin(), num.end());
}

std::string NewDeviceId(const util::Time& now) {
  DeviceIdBytes b{};
  // A clock set before the epoch counts as second 0 instead of wrapping to a huge value.
  std::int64_t secs = now.Unix() - kIdEpoch;
  auto s = static_cast<std::uint32_t>(secs < 0 ? 0 : secs);
  auto ms = static_cast<std::uint16_t>(now.Nanos() / 1000000);
  // The highest byte comes first, so a later id is also the larger number.
  b[0] = static_cast<std::uint8_t>(s >> 24);
  b[1] = static_cast<std::uint8_t>(s >> 16);
  b[2] = static_cast<std::uint8_t>(s >> 8);
  b[3] = static_cast<std::uint8_t>(s);
  b[4] = static_cast<std::uint8_t>(ms >> 8);
  b[5] = static_cast<std::uint8_t>(ms);
  if (RAND_bytes(b.data() + 6, 10) != 1) {
    // Never an id with a predictable part: without the random source, no id at all.
    return {};
  }
  return Base62Encode(b);
}

util::Result<std::string> ParseDeviceId(const std::string& text) {
  if (text.empty()) return std::string();
  auto bytes = Base62Decode(text);
  // Encoding again refuses second spellings of a number: "0A" decodes to 10, which encodes as "A".
  if (!bytes || Base62Encode(*bytes) != text) {
    return util::Error::Format("invalid device id: %s", text);
  }
  return text;
}

std::optional<util::Time> DeviceIdTime(const std::string& text) {
  auto bytes = Base62Decode(text);
  if (!bytes) return std::nullopt;
  const auto& b = *bytes;
  // The top byte is widened first, since shifting 128 or more by 24 would not fit an int.
  std::int64_t secs = (std::int64_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  int ms = (b[4] << 8) | b[5];
  return util::Time::FromUnix(secs + kIdEpoch, ms * 1000000, 0);
}

PingEndpoint BuildPingEndpoint() {
  PingEndpoint e;
  e.url = build::kPingUrl;
  if (build::kHasPingKey) {
    DataKey key{};
    std::copy(build::kPingKey.begin(), build::kPingKey.end(), key.begin());
    e.key = key;
  }
  return e;
}

util::Error Ping(std::uint8_t product, const std::string& version, const PingEndpoint& endpoint,
                 platform::SettingsStore& settings, const std::atomic<bool>& cancel) {
  if (endpoint.url.empty() || !endpoint.key) return kErrPingOff;
  auto stored = settings.ReadString(kDeviceIdSetting);
  if (stored.ok()) {
    // A stored text that is empty or no valid id counts as none, so a new report is sent.
    auto parsed = ParseDeviceId(*stored);
    if (parsed.ok() && !parsed->empty()) return {};
  }

  util::Time now = util::Time::Now();
  std::string id = NewDeviceId(now);
  if (id.empty()) return util::Error::New("ping: no random bytes for the device id");
  // Read back from the id, so the report carries its whole milliseconds: 123456789 ns becomes
  // 123000000.
  auto created = DeviceIdTime(id);
  auto osVersion = platform::OsVersion();
  std::string report = util::Sprintf("%d-%d-%s-%d-%s", created ? created->Nanos() : 0,
                                     static_cast<int>(product), version,
                                     static_cast<int>(kPlatformLinux),
                                     osVersion.ok() ? *osVersion : std::string());
  auto sealed = Encrypt(report, *endpoint.key);
  if (!sealed.ok()) return sealed.error();

  auto parsedUrl = boost::urls::parse_uri(endpoint.url);
  if (!parsedUrl) {
    return util::Error::Format("invalid usage endpoint %s: %s", endpoint.url,
                               parsedUrl.error().message());
  }
  boost::urls::url url = *parsedUrl;
  // The hyphen is in neither alphabet, so the first one marks where the id ends.
  url.params().set("d", id + "-" + Base58Encode(*sealed));

  auto status = post(std::string(url.buffer()), endpoint, cancel);
  if (!status.ok()) return status.error();
  // Redirects are not followed, so a 3xx answer is a failure too.
  if (*status < 200 || *status > 299) {
    return util::Error::Format("ping request failed. Status %d", *status);
  }
  return settings.WriteString(kDeviceIdSetting, id);
}

PingTask::PingTask(log::Logger& logger, std::string version, PingEndpoint endpoint,
                   platform::SettingsStore settings) {
  if (endpoint.url.empty() || !endpoint.key) {
    logger.Infof("Usage ping off: %v", kErrPingOff);
    return;
  }
  // The logger is held by reference and must outlive the task; the other arguments are moved into
  // the thread.
  thread = std::thread([this, &logger, version = std::move(version),
                        endpoint = std::move(endpoint), settings = std::move(settings)]() mutable {
    util::Error err = Ping(kProductQuorvane, version, endpoint, settings, cancel);
    if (!err) {
      logger.Infof("Ping sent");
    } else if (!err.Is(kErrPingCancelled)) {
      logger.Errorf("Ping failed: %v", err);
    }
  });
}

PingTask::~PingTask() {
  // Set before the join, which would otherwise last until the request ends or times out.
  cancel = true;
  if (thread.joinable()) thread.join();
}

}  // namespace quorvane::app
