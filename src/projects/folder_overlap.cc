/*
 * Decides whether a project's two folders are the same or one lies inside the other, and reports
 * it as an error tied to a form field. Paths are first compared as text, and then, for two local
 * folders, again with links resolved. Folders on different servers are not compared with each
 * other.
 */
#include "projects/folder_overlap.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include "util/strings.h"

namespace quorvane::projects {
namespace {

constexpr const char* kOriginField = "origin.dir";
constexpr const char* kTargetField = "target.dir";

bool isLocal(const model::SyncServer& side) { return side.Protocol == model::Protocol::kLocal; }

// Host names ignore case, while the user name must match exactly.
bool sameServer(const model::SyncServer& a, const model::SyncServer& b) {
  if (a.Protocol != b.Protocol) return false;
  if (isLocal(a)) return true;
  return util::EqualFold(a.Hostname, b.Hostname) && a.Port == b.Port && a.User == b.User;
}

// A folder's path for comparing: "/" separators, cleaned; a relative remote path is taken
// below "/", as both sides of one server start from the same place.
std::string comparable(const std::string& directory) {
  // "www\site" becomes "/www/site", so both spellings of a folder compare equal.
  std::string p = directory;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return util::CleanSlashPath(p);
}

// Whether `inner` is `outer` or lies below it.
bool within(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  if (outer == "/") return true;
  // The separator test keeps "/data/ab" from counting as inside "/data/a".
  return inner.size() > outer.size() && util::StartsWith(inner, outer) &&
         inner[outer.size()] == '/';
}

util::Error overlap(const std::string& origin, const std::string& target) {
  // Equality goes first, because within() is also true for equal paths.
  if (origin == target) {
    return NewFieldError(kTargetField, "the origin and destination folders are the same folder");
  }
  if (within(target, origin)) {
    return NewFieldError(kTargetField, "the destination folder lies inside the origin folder");
  }
  if (within(origin, target)) {
    return NewFieldError(kOriginField, "the origin folder lies inside the destination folder");
  }
  return {};
}

}  // namespace

util::Error NewFieldError(std::string field, std::string message) {
  return util::Error::WithDetail(std::move(message),
                                 std::make_shared<FieldError>(std::move(field)));
}

util::Error CheckFolderPair(const model::SyncServer& origin, const model::SyncServer& target) {
  // Must come before the comparison: comparable() puts "/" in front of a relative path and would
  // hide the mistake.
  for (const auto* side : {&origin, &target}) {
    if (isLocal(*side) && (side->Directory.empty() || side->Directory.front() != '/')) {
      return NewFieldError(side == &origin ? kOriginField : kTargetField,
                           "local folders must be absolute paths");
    }
  }
  if (!sameServer(origin, target)) return {};
  return overlap(comparable(origin.Directory), comparable(target.Directory));
}

std::string ResolveLocalPath(const std::string& path) {
  std::string clean = util::CleanSlashPath(path);
  std::string head = clean;
  std::string rest;
  // Moves one name at a time from head to rest until realpath succeeds. If /data/link leads to
  // /srv/files and "new" does not exist, "/data/link/new/x" ends with head "/data/link" and rest
  // "new/x", giving "/srv/files/new/x".
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      std::string resolved(buf);
      if (rest.empty()) return resolved;
      return util::CleanSlashPath(resolved + "/" + rest);
    }
    const std::size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return clean;
    rest = head.substr(slash + 1) + (rest.empty() ? "" : "/" + rest);
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

util::Error CheckProjectFolders(const model::SyncServer& origin, const model::SyncServer& target) {
  if (util::Error err = CheckFolderPair(origin, target)) return err;
  // Links on a remote server cannot be resolved here.
  if (!isLocal(origin) || !isLocal(target)) return {};
  return overlap(ResolveLocalPath(origin.Directory), ResolveLocalPath(target.Directory));
}

}  // namespace quorvane::projects
