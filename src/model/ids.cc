#include "model/ids.h"

#include <charconv>
#include <cstdlib>

#include "model/hashids.h"

namespace quorvane::model {
namespace {

// Each kind has its own salt so the same number reads differently per kind. These are fixed
// forever: data and export files store hash ids, so changing a salt orphans every stored id.
constexpr std::string_view kProjectSalt = "quorvane-project";
constexpr std::string_view kServerSalt = "quorvane-server";
constexpr std::string_view kRuleSalt = "quorvane-rule";
constexpr std::string_view kPermissionSalt = "quorvane-perm";

Hashids makeEncoder(std::string_view salt) {
  // The parameters are constants, so construction cannot fail; a failure would be a build
  // defect caught by the tests, and aborting beats handing out wrong ids.
  auto made = Hashids::New(salt, kHashIdMinLength, kHashIdAlphabet);
  if (!made.ok()) std::abort();
  return std::move(made).value();
}

const Hashids& projectEncoder() {
  static const Hashids h = makeEncoder(kProjectSalt);
  return h;
}
const Hashids& serverEncoder() {
  static const Hashids h = makeEncoder(kServerSalt);
  return h;
}
const Hashids& ruleEncoder() {
  static const Hashids h = makeEncoder(kRuleSalt);
  return h;
}
const Hashids& permissionEncoder() {
  static const Hashids h = makeEncoder(kPermissionSalt);
  return h;
}

std::string encode(const Hashids& h, std::uint32_t value) {
  if (value == 0) return {};
  return h.Encode(value);
}

std::uint32_t decode(const Hashids& h, std::string_view text) {
  if (text.empty()) return 0;
  auto numbers = h.Decode(text);
  if (!numbers.ok() || numbers->empty()) return 0;
  // Only 32-bit values are ever encoded; a larger one is no id of ours, and cutting it down
  // to 32 bits would point at some unrelated item.
  const std::uint64_t first = numbers->front();
  return first > UINT32_MAX ? 0 : static_cast<std::uint32_t>(first);
}

}  // namespace

std::string ProjectId::HashId() const { return encode(projectEncoder(), value); }
std::string ServerId::HashId() const { return encode(serverEncoder(), value); }
std::string RuleId::HashId() const { return encode(ruleEncoder(), value); }
std::string PermissionId::HashId() const { return encode(permissionEncoder(), value); }

ProjectId ProjectIdFromHash(std::string_view text) {
  return ProjectId(decode(projectEncoder(), text));
}
ServerId ServerIdFromHash(std::string_view text) { return ServerId(decode(serverEncoder(), text)); }
RuleId RuleIdFromHash(std::string_view text) { return RuleId(decode(ruleEncoder(), text)); }
PermissionId PermissionIdFromHash(std::string_view text) {
  return PermissionId(decode(permissionEncoder(), text));
}

std::string ProjectSyncId::String() const { return std::to_string(value); }

ProjectSyncId SyncIdFrom(std::string_view text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || ec != std::errc() || ptr != end) return ProjectSyncId();
  return ProjectSyncId(value);
}

}  // namespace quorvane::model
