/*
 * Describes one side of a project: comparison, pool key, display texts and data-file form. Key
 * feeds the password through an HMAC whose random key is created on first use and shared by the
 * whole process, then prints part of the digest in base 32. The display methods build on the path
 * functions, so a UNC folder is split into host and remainder. FromObject checks stored numbers
 * before narrowing them, since the file may hold anything.
 */
#include "model/sync_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "model/path_text.h"
#include "util/error.h"

namespace quorvane::model {
namespace {

constexpr std::size_t kDisplayFolderLimit = 50;

// The pool key used to carry an unkeyed FNV-1a digest of the password, which anyone reading a
// debug log could reverse by trying candidate passwords. A per-process HMAC key keeps keys
// stable for the life of the process (all the pool and the transient table need) without
// revealing anything.
const std::array<unsigned char, 32>& fingerprintKey() {
  // A function-local static is initialised once, even when several threads arrive together, so all
  // fingerprints in a run use the same key. Without random bytes the process stops, as an all-zero
  // key would be predictable.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) std::abort();
    return k;
  }();
  return key;
}

std::string passwordFingerprint(const std::string& password) {
  // No password gives an empty last part in Key(), which no real fingerprint can equal, since
  // FormatBase32 returns at least one digit.
  if (password.empty()) return {};
  const auto& key = fingerprintKey();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest,
           &length) == nullptr ||
      length < 8) {
    std::abort();
  }
  std::uint64_t value = 0;
  // Takes the first 8 of the digest's 32 bytes, most significant first.
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return FormatBase32(value);
}

}  // namespace

std::string FormatBase32(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  // Digits come out lowest first and are inserted at the front: 33 gives "1", then 33 / 32 = 1
  // gives "11". Testing at the end makes 0 yield "0".
  do {
    out.insert(out.begin(), kDigits[value % 32]);
    value /= 32;
  } while (value > 0);
  return out;
}

std::uint8_t EnumNumberFrom(std::int64_t stored) {
  return (stored < 0 || stored > 255) ? 0 : static_cast<std::uint8_t>(stored);
}

bool SyncServer::SameAs(const SyncServer& other) const {
  return Protocol == other.Protocol && Hostname == other.Hostname && Port == other.Port &&
         User == other.User && Password == other.Password && Directory == other.Directory &&
         DiskType == other.DiskType;
}

std::string SyncServer::Key() const {
  // All local sides share one key, whatever their folder.
  if (Protocol == model::Protocol::kLocal) return "local";
  return util::Sprintf("%d-%s-%d-%s-%s", static_cast<int>(Protocol.Number()), Hostname, Port, User,
                       passwordFingerprint(Password));
}

bool SyncServer::IsUNCPath() const { return model::IsUNCPath(Directory); }

std::string SyncServer::DisplayServerAddress() const {
  if (Protocol != model::Protocol::kLocal) return Hostname;
  if (IsUNCPath()) return HostFromUNCPath(Directory);
  return "This PC";
}

std::string SyncServer::DisplayServerFolder() const {
  if (Directory == "/") return "<root>";
  if (IsUNCPath()) return ShortenPath(PathFromUNC(Directory), kDisplayFolderLimit);
  return ShortenPath(Directory, kDisplayFolderLimit);
}

void SyncServer::ToObject(config::MutableObject object) const {
  object.SetStr("id", Id.HashId());
  object.SetInt("proto", Protocol.Number());
  object.SetStr("host", Hostname);
  object.SetInt("port", Port);
  object.SetStr("user", User);
  object.SetStr("pwd", Password);
  object.SetStr("dir", Directory);
  object.SetStr("dsk", std::string(DiskType.String()));
  config::MutableObject extra = object.AddObject("extra");
  for (const auto& [key, value] : Extra) extra.SetStr(key, value);
}

void SyncServer::FromObject(const config::Object& object) {
  if (!object) return;
  Id = ServerIdFromHash(object.Str("id"));
  Protocol = model::Protocol::FromNumber(EnumNumberFrom(object.Int("proto")));
  Hostname = object.Str("host");
  const std::int64_t port = object.Int("port");
  // Checked as a 64-bit number first: -1 becomes 0, the default port, where a bare cast would give
  // 4294967295.
  Port = (port < 0 || port > UINT32_MAX) ? 0 : static_cast<std::uint32_t>(port);
  User = object.Str("user");
  Password = object.Str("pwd");
  Directory = object.Str("dir");
  DiskType = model::DiskType::From(object.Str("dsk"));
  Extra.clear();
  const config::Object extra = object.GetObject("extra");
  for (const std::string& key : extra.Keys()) {
    // A key whose value is not a string is kept with an empty text.
    Extra[key] = extra.IsString(key) ? extra.Str(key) : std::string();
  }
}

}  // namespace quorvane::model
