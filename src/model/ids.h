#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quorvane::model {

// An unsigned 32-bit identifier; 0 means none (no generator ever hands out 0). The tag keeps
// the kinds apart so a rule id cannot be passed where a project id is expected.
template <typename Tag>
struct BasicId {
  std::uint32_t value = 0;

  constexpr BasicId() = default;
  constexpr explicit BasicId(std::uint32_t v) : value(v) {}

  constexpr bool IsNone() const { return value == 0; }
  constexpr explicit operator bool() const { return value != 0; }
  constexpr auto operator<=>(const BasicId&) const = default;
};

struct ProjectIdTag {};
struct ServerIdTag {};
struct RuleIdTag {};
struct PermissionIdTag {};
struct ProjectSyncIdTag {};

// The four identifiers that travel as hash ids.
struct ProjectId : BasicId<ProjectIdTag> {
  using BasicId::BasicId;
  // Public text form; 0 gives the empty text.
  std::string HashId() const;
};
struct ServerId : BasicId<ServerIdTag> {
  using BasicId::BasicId;
  std::string HashId() const;
};
struct RuleId : BasicId<RuleIdTag> {
  using BasicId::BasicId;
  std::string HashId() const;
};
struct PermissionId : BasicId<PermissionIdTag> {
  using BasicId::BasicId;
  std::string HashId() const;
};

// One simulate run of a project (shared by the synchronisation that follows it); travels as
// decimal digits.
struct ProjectSyncId : BasicId<ProjectSyncIdTag> {
  using BasicId::BasicId;
  std::string String() const;
};

// Hash id to number. Every failure (empty text, a text that is not a hash id of that kind, a
// value beyond 32 bits) gives 0, which callers treat as "no such item".
ProjectId ProjectIdFromHash(std::string_view text);
ServerId ServerIdFromHash(std::string_view text);
RuleId RuleIdFromHash(std::string_view text);
PermissionId PermissionIdFromHash(std::string_view text);

// Unsigned decimal of at most 32 bits; 0 for the empty text or any parse error.
ProjectSyncId SyncIdFrom(std::string_view text);

// The alphabet and minimum length shared by the four hash-id encoders.
inline constexpr std::string_view kHashIdAlphabet =
    "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ123456789";
inline constexpr std::size_t kHashIdMinLength = 4;

}  // namespace quorvane::model

#define QUORVANE_MODEL_ID_HASH(T)                                         \
  template <>                                                             \
  struct std::hash<quorvane::model::T> {                                  \
    std::size_t operator()(const quorvane::model::T& id) const noexcept { \
      return std::hash<std::uint32_t>{}(id.value);                        \
    }                                                                     \
  };
QUORVANE_MODEL_ID_HASH(ProjectId)
QUORVANE_MODEL_ID_HASH(ServerId)
QUORVANE_MODEL_ID_HASH(RuleId)
QUORVANE_MODEL_ID_HASH(PermissionId)
QUORVANE_MODEL_ID_HASH(ProjectSyncId)
#undef QUORVANE_MODEL_ID_HASH
