#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/object.h"
#include "model/ids.h"

namespace quorvane::rules {

// Bits a copied file gets on a local target (where they are not applied).
inline constexpr std::uint32_t kDefaultFilePermissions = 0666;
// A file on a remote target (a shared web host, say) is never group- or world-writable unless a
// permission says so: it takes its origin file's bits within this limit, or these bits when the
// origin's are unknown.
inline constexpr std::uint32_t kRemoteFilePermissionLimit = 0755;
inline constexpr std::uint32_t kDefaultRemoteFilePermissions = 0644;

// The permission bits files with one extension receive when copied to an FTP or SFTP target.
struct Permission {
  model::PermissionId Id;
  // Without its dot, stored as given; unique after trimming and lower-casing.
  std::string Extension;
  // Only the nine permission bits are used.
  std::uint32_t FilePermissions = 0;

  Permission Clone() const { return *this; }

  // The nine bits as "rwxr-x---" (owner, group, others; "-" for a clear bit).
  std::string Octal() const;
  // Inverse of Octal(), reading the last nine characters: a bit is set exactly when its
  // position holds its own letter. Replaces all bits; a text shorter than nine characters
  // changes nothing.
  void SetOctal(std::string_view text);

  // "id", "ext", "perm" (the Octal() text).
  void ToObject(config::MutableObject object) const;
  // Bits come from "perm" through SetOctal; absent or short gives 0.
  void FromObject(const config::Object& object);
};

// The key permissions are stored and compared under: the extension trimmed and lower-cased.
std::string PermissionKey(std::string_view extension);

// The permissions a synchronisation applies, by Extension exactly as stored (letter case
// included: a permission stored as "PHP" applies only to names ending in ".PHP").
class PermissionTable {
 public:
  PermissionTable() = default;
  explicit PermissionTable(const std::vector<Permission>& permissions);

  // The bits for a file copied to `targetPath`: 0666 on a local target, for a last path
  // element without "." or an extension without a permission; else the permission's bits.
  std::uint32_t BitsFor(std::string_view targetPath, bool localTarget) const;
  // The bits for a file copied to `targetPath` on a remote target: the permission of its
  // extension; else the origin file's bits (`originBits`, when known and not all clear) within
  // kRemoteFilePermissionLimit; else kDefaultRemoteFilePermissions.
  std::uint32_t RemoteBitsFor(std::string_view targetPath,
                              std::optional<std::uint32_t> originBits) const;

 private:
  std::optional<std::uint32_t> find(std::string_view targetPath) const;

  std::unordered_map<std::string, std::uint32_t> bits_;
};

}  // namespace quorvane::rules
