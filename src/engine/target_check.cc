/*
 * Compares a target item with what was recorded of it earlier. CheckUnchanged takes one fresh look
 * at the path and settles absence, links and kind first, then size and time for a file. For a
 * folder with a recorded digest it has FolderFingerprint walk the tree again and compares the two
 * values. The digest is built by addFolder, which recurses and adds each entry's hash to totals
 * that the whole walk shares. The first error ends the walk and is returned in place of a digest.
 */
#include "engine/target_check.h"

#include <vector>

#include "connections/errors.h"
#include "model/errors.h"

namespace quorvane::engine {

const util::Error kErrChangedSinceSimulation = util::Error::New("changed since the simulation");

namespace {

// Each step can be undone, so different inputs never give the same output; 0 stays 0.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// The cast keeps bytes from 0x80 up from being sign-extended, so the hash does not depend on
// whether char is signed.
std::uint64_t hashText(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

// Errors of any other type or cause give false, so a failed look is never taken for an absent
// item.
bool notFound(const util::Error& err) {
  const auto* ce = err.As<connections::ConnectionError>();
  return ce != nullptr && ce->Cause == connections::SyncErrorCause::CauseFileNotFound;
}

util::Error addFolder(connections::SyncConnection& connection, const std::string& path,
                      const std::string& relative, const std::function<bool()>& cancelled,
                      std::uint64_t& sum, std::uint64_t& count, std::uint64_t& files) {
  if (cancelled && cancelled()) return model::kErrCancelled;
  auto listed = connection.ReadDir(path);
  if (!listed.ok()) return listed.error();
  for (const connections::DirEntry& entry : *listed) {
    const bool dir = entry.Type().IsDir();
    // Only non-folders are tested for a temporary name; a folder with such a name is still walked.
    if (!dir && (!entry.Type().IsRegular() || connections::IsStoreTempName(entry.Name()))) continue;
    const std::string rel = relative + "/" + entry.Name();
    std::uint64_t h = hashText(rel) ^ (dir ? 0x9e3779b97f4a7c15ULL : 0);
    if (auto info = entry.Info(); info.ok()) {
      if (!dir) h = mix(h ^ mix(static_cast<std::uint64_t>(info->Size)));
      h = mix(h ^ static_cast<std::uint64_t>(info->ModTime.Unix()));
    } else {
      // Leaving the entry out instead would give a digest that describes different contents.
      return info.error();
    }
    // Unsigned addition wraps and gives the same sum in any order, which makes listing order
    // irrelevant.
    sum += mix(h);
    ++count;
    if (!dir) ++files;
    if (dir) {
      if (util::Error err = addFolder(connection, connection.PathJoin({path, entry.Name()}), rel,
                                      cancelled, sum, count, files)) {
        return err;
      }
    }
  }
  return {};
}

}  // namespace

util::Result<std::uint64_t> FolderFingerprint(connections::SyncConnection& connection,
                                              const std::string& path,
                                              const std::function<bool()>& cancelled,
                                              std::uint64_t* files) {
  std::uint64_t sum = 0, count = 0, fileCount = 0;
  if (util::Error err = addFolder(connection, path, "", cancelled, sum, count, fileCount)) {
    return err;
  }
  // Written only on success; after an error the caller's value is untouched. An empty folder
  // reports 0 files and has digest 1.
  if (files != nullptr) *files = fileCount;
  // Never 0, which means "not taken".
  return mix(sum ^ mix(count)) | 1;
}

util::Error CheckUnchanged(connections::SyncConnection& connection, const std::string& path,
                           const SeenTarget& seen, bool exactTimes) {
  auto now = connection.Lstat(path);
  if (!now.ok()) {
    if (notFound(now.error())) return seen.Exists ? kErrChangedSinceSimulation : util::Error();
    return now.error();
  }
  // A link is never an item: nothing is written or deleted through it, whatever was seen.
  if ((now->Mode.Bits() & connections::FileMode::kSymlink) != 0) {
    return connections::SymlinkInPathError(path);
  }
  if (!seen.Exists) return kErrChangedSinceSimulation;
  const bool dir = now->Mode.IsDir() || now->IsDir;
  if (dir != seen.IsDir || (!dir && !now->Mode.IsRegular())) return kErrChangedSinceSimulation;
  if (dir) {
    // Without a digest, being a folder still is enough; its contents and own modification time are
    // not compared.
    if (seen.Fingerprint == 0) return {};
    auto print = FolderFingerprint(connection, path);
    if (!print.ok()) return print.error();
    return *print == seen.Fingerprint ? util::Error() : kErrChangedSinceSimulation;
  }
  if (now->Size != seen.Size) return kErrChangedSinceSimulation;
  const bool sameTime = exactTimes ? now->ModTime.Equal(seen.ModTime)
                                   : now->ModTime.Unix() == seen.ModTime.Unix();
  return sameTime ? util::Error() : kErrChangedSinceSimulation;
}

}  // namespace quorvane::engine
