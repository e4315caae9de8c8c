/*
 * Turns permission bits into a nine-letter text and back, moves permissions to and from config
 * objects, and picks the bits for a copied file by its extension. Writing and reading the text
 * share one letter table and one bit order, so each undoes the other. The lookup table copies the
 * bits it needs when built, and its two public lookups differ in what they fall back to.
 */
#include "rules/permission.h"

#include "rules/rule.h"
#include "util/strings.h"

namespace quorvane::rules {
namespace {

constexpr char kLetters[] = "rwx";

}  // namespace

std::string Permission::Octal() const {
  std::string out(9, '-');
  for (int i = 0; i < 9; ++i) {
    // Position 0 is bit 8 (owner read) and position 8 is bit 0, so 0644 gives "rw-r--r--".
    if (FilePermissions & (1u << (8 - i))) out[i] = kLetters[i % 3];
  }
  return out;
}

void Permission::SetOctal(std::string_view text) {
  if (text.size() < 9) return;
  text = text.substr(text.size() - 9);
  std::uint32_t bits = 0;
  for (int i = 0; i < 9; ++i) {
    if (text[i] == kLetters[i % 3]) bits |= 1u << (8 - i);
  }
  FilePermissions = bits;
}

void Permission::ToObject(config::MutableObject object) const {
  object.SetStr("id", Id.HashId());
  object.SetStr("ext", Extension);
  object.SetStr("perm", Octal());
}

void Permission::FromObject(const config::Object& object) {
  if (!object) return;
  Id = model::PermissionIdFromHash(object.Str("id"));
  Extension = object.Str("ext");
  // SetOctal leaves the bits alone on a short text, so a reused object would otherwise keep its
  // old ones.
  FilePermissions = 0;
  SetOctal(object.Str("perm"));
}

std::string PermissionKey(std::string_view extension) {
  return LowerText(util::TrimSpace(extension));
}

PermissionTable::PermissionTable(const std::vector<Permission>& permissions) {
  // On a repeated extension the later permission wins.
  for (const Permission& p : permissions) bits_[p.Extension] = p.FilePermissions & 0777;
}

std::optional<std::uint32_t> PermissionTable::find(std::string_view targetPath) const {
  const std::size_t slash = targetPath.find_last_of('/');
  const std::string_view name =
      slash == std::string_view::npos ? targetPath : targetPath.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // "a.tar.gz" is looked up as "gz" and ".htaccess" as "htaccess".
  const auto it = bits_.find(std::string(name.substr(dot + 1)));
  if (it == bits_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t PermissionTable::BitsFor(std::string_view targetPath, bool localTarget) const {
  if (localTarget) return kDefaultFilePermissions;
  return find(targetPath).value_or(kDefaultFilePermissions);
}

std::uint32_t PermissionTable::RemoteBitsFor(std::string_view targetPath,
                                             std::optional<std::uint32_t> originBits) const {
  if (auto bits = find(targetPath)) return *bits;
  // An origin of 0777 becomes 0755; one of 0 counts as unknown.
  if (originBits && (*originBits & 0777) != 0) return *originBits & kRemoteFilePermissionLimit;
  return kDefaultRemoteFilePermissions;
}

}  // namespace quorvane::rules
