#include "engine/synchronizer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "connections/errors.h"
#include "engine/counting_streams.h"
#include "engine/origin_mode.h"
#include "engine/reconnect.h"
#include "engine/side_paths.h"
#include "engine/target_check.h"
#include "engine/written_set.h"
#include "model/errors.h"
#include "util/stopwatch.h"
#include "util/strings.h"
#include "util/text_forms.h"

namespace quorvane::engine {
namespace {

using connections::DirEntry;
using connections::FileMode;
using connections::SyncConnection;
using model::SynchronizeOperationResult;
using model::SyncOperation;

// Gives a connection back on every way out.
class ConnectionHolder {
 public:
  explicit ConnectionHolder(std::shared_ptr<SyncConnection> connection)
      : connection_(std::move(connection)) {}
  ConnectionHolder(const ConnectionHolder&) = delete;
  ConnectionHolder& operator=(const ConnectionHolder&) = delete;
  ~ConnectionHolder() {
    if (connection_) connection_->Close();
  }

 private:
  std::shared_ptr<SyncConnection> connection_;
};

// The text an item shows for a failure: the cause's text for a classified failure. An
// unclassified one says what went wrong instead, since its cause text ("Connection failed")
// would blame a link that may not even exist (a local disk, say).
std::string itemErrorText(const util::Error& err) {
  if (const auto* ce = err.As<connections::ConnectionError>()) {
    // A file where a folder is needed says where it is: the cause alone names no path.
    if (ce->Cause == connections::SyncErrorCause::CauseNotAFolder && !ce->Message.empty()) {
      return ce->Error();
    }
    if (ce->Cause != connections::SyncErrorCause::CauseUnclassified) {
      return std::string(ce->Cause.String());
    }
    if (!ce->Message.empty()) return ce->Message;
    if (ce->Source && !ce->Source.Message().empty()) return ce->Source.Message();
  }
  return err.Message();
}

// How often one item is carried out on new links before its failure is taken as its own.
constexpr long kTriesPerItem = 4;


// The line of an item a run could not get to because the server stayed away.
constexpr const char* kNotDone = "Not done: the server could not be reached";

util::Error unsafePathError(std::string_view path) {
  return util::Error::Format("unsafe path refused: %s", util::Quote(path));
}

std::vector<std::string_view> splitSlash(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Confines a connection to its project folder for the run (SetRoot), so that nothing below it is
// reached through a link. A target folder that does not exist yet is created first, as the
// copies would create it.
util::Error confine(SyncConnection& connection, const std::string& directory, bool target) {
  util::Error err = connection.SetRoot(directory);
  if (!err || !target) return err;
  const auto* ce = err.As<connections::ConnectionError>();
  if (ce == nullptr || ce->Cause != connections::SyncErrorCause::CauseFileNotFound) return err;
  if (util::Error made = connection.MkdirAll(directory)) return made;
  return connection.SetRoot(directory);
}

}  // namespace

// What the lanes of one Synchronize call share: the list and its outputs, which item goes
// next, the folders made, what was written, and the stale temporary files still to remove.
//
// Items start in the order of the list, each on whichever lane is free, so that the round trips
// of several items overlap. An item waits (and every item behind it) while an item under way
// is its own path, a folder above it or an item below it; and, when the list deletes after it
// copies, copies and deletions never run at the same time, so that a deletion sees everything
// copied before it, as one at a time would.
struct Synchronizer::Shared {
  Synchronizer& sync;
  const std::vector<SimulateFileItem>& list;
  // The result lines of each item, in list order; joined at the end.
  std::vector<std::vector<SynchronizeFileItem>> outputs;
  // What this run wrote; a later deletion must not remove it. Filled only when the list has a
  // deletion after a copy (then no copy runs while a deletion does, so it is read unlocked).
  bool trackWritten = false;
  WrittenSet written;
  // A cancellation stopped a copy, a folder copy or a recursive deletion half-way.
  std::atomic<bool> interrupted{false};
  // Paths are compared without letter case on a target that does not tell case apart.
  bool foldCase = false;

  std::mutex mu;  // guards everything below, and Mark on `written`
  std::condition_variable changed;
  std::size_t next = 0;
  struct Started {
    std::size_t index;
    std::string key;  // the item's path, as the target compares it
    bool deletion;
  };
  std::vector<Started> underWay;
  // Target folders known to exist: created (with their parents) during this run; and those a
  // lane is creating now.
  std::unordered_set<std::string> createdFolders;
  std::unordered_set<std::string> makingFolders;
  // Stale temporary files of earlier stores by target folder (full paths), removed once the
  // run writes their folder.
  std::unordered_map<std::string, std::vector<std::string>> staleTemps;

  // Items are taken only once the first lane has set up the run (Open), and never after the
  // run could not start (Abandon).
  enum class Phase { kSettingUp, kOpen, kAbandoned };
  Phase phase = Phase::kSettingUp;

  Shared(Synchronizer& s, const std::vector<SimulateFileItem>& l)
      : sync(s), list(l), outputs(l.size()), trackWritten(deletesAfterCopies(l)) {}

  // Only a deletion after a copy can hit a path written in this run.
  static bool deletesAfterCopies(const std::vector<SimulateFileItem>& list) {
    bool copied = false;
    for (const auto& item : list) {
      if (!item.Refused.empty()) continue;
      if (item.Type == model::ProjectSyncFileType::kModified ||
          item.Type == model::ProjectSyncFileType::kSkipped) {
        copied = true;
      } else if (item.Type == model::ProjectSyncFileType::kDeleted && copied) {
        return true;
      }
    }
    return false;
  }

  void settle(Phase to) {
    {
      std::lock_guard<std::mutex> lock(mu);
      phase = to;
    }
    changed.notify_all();
  }

  // Whether the run opened; false when it was abandoned.
  bool waitOpen() {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [this] { return phase != Phase::kSettingUp; });
    return phase == Phase::kOpen;
  }

  // A lane could not get its link back: the run ends, with this error.
  util::Error lost;  // under mu
  std::atomic<bool> gaveUp{false};

  bool stopped() const { return sync.IsCancelled() || interrupted.load() || gaveUp.load(); }

  void giveUp(const util::Error& err) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!lost) lost = err;
    }
    gaveUp = true;
    changed.notify_all();
  }

  std::string keyOf(const SimulateFileItem& item) const {
    return foldCase ? util::FoldCase(item.Path) : item.Path;
  }

  static bool related(std::string_view a, std::string_view b) {
    if (a.size() > b.size()) std::swap(a, b);
    return b.starts_with(a) && (a.size() == b.size() || b[a.size()] == '/' || a.empty());
  }

  bool mayStart(const SimulateFileItem& item, const std::string& key) const {
    const bool deletion = item.Type == model::ProjectSyncFileType::kDeleted;
    for (const Started& s : underWay) {
      if (trackWritten && s.deletion != deletion) return false;
      if (related(s.key, key)) return false;
    }
    return true;
  }

  // The next item for a lane; false when there is none left or the run stops.
  bool take(std::size_t& index) {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (next >= list.size() || stopped()) return false;
      std::string key = keyOf(list[next]);
      if (mayStart(list[next], key)) {
        index = next++;
        underWay.push_back(
            {index, std::move(key), list[index].Type == model::ProjectSyncFileType::kDeleted});
        return true;
      }
      // Woken by the end of an item; the time-out only notices a cancellation.
      changed.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  void finished(std::size_t index) {
    {
      std::lock_guard<std::mutex> lock(mu);
      std::erase_if(underWay, [index](const Started& s) { return s.index == index; });
    }
    changed.notify_all();
  }
};

// One lane of a Synchronize call: a pair of connections that carries out items one after the
// other; each step is one of the small operations below.
struct Synchronizer::Run {
  Synchronizer& sync;
  Shared& shared;
  log::Logger& logger;
  SidePaths origin;
  SidePaths target;
  bool remoteTarget = false;
  // The result lines of the item in hand.
  std::vector<SynchronizeFileItem>* out = nullptr;
  // Copies recorded as done whose store failed in its last step: where the line is, and why.
  struct LateFailure {
    std::size_t item;  // in the list
    std::vector<SynchronizeFileItem>* lines;
    std::size_t index;
    util::Error err;
  };
  std::vector<LateFailure> lateFailures;
  // The servers as this lane dials them again after a lost link.
  model::SyncServer originServer;
  model::SyncServer targetServer;
  // The item in hand, the failure of its link, if any, and whether it is being carried out
  // again after one.
  std::size_t current = 0;
  util::Error linkLost;
  bool retrying = false;
  // Connections that replaced lost ones; closed when the lane ends.
  std::vector<std::shared_ptr<SyncConnection>> replacements;
  // Temporary files of large stores a lost link broke off, by the target file each was to
  // become: the next try of the store continues it.
  std::map<std::string, std::string> resumable;

  Run(Synchronizer& s, Shared& sh) : sync(s), shared(sh), logger(s.logger) {}

  SyncConnection& originConn() const { return origin.Connection(); }
  SyncConnection& targetConn() const { return target.Connection(); }

  void record(std::string path, std::string relativePath, SynchronizeOperationResult op,
              std::int64_t size, const util::Error& err) {
    SynchronizeFileItem item;
    item.Path = std::move(path);
    item.RelativePath = std::move(relativePath);
    item.Operation = op;
    item.Size = size;
    if (err) item.ErrorMessage = itemErrorText(err);
    if (err && connections::LinkLost(err) && !linkLost) linkLost = err;
    out->push_back(std::move(item));
  }

  // Remembers that `folder` and every folder above it up to the side's folder exist. Under mu.
  void rememberFolder(const std::string& folder) {
    std::string f = folder;
    while (shared.createdFolders.insert(f).second) {
      if (!target.Below(f)) return;
      std::string parent = targetConn().PathDir(f);
      if (parent == f) return;
      f = std::move(parent);
    }
  }

  // Makes a target folder once: a lane that needs a folder another lane is making waits for it.
  // A failure is not remembered; the next item that needs the folder tries again.
  util::Error ensureFolder(const std::string& folder) {
    std::unique_lock<std::mutex> lock(shared.mu);
    for (;;) {
      if (shared.createdFolders.count(folder) != 0) return {};
      if (shared.makingFolders.insert(folder).second) break;
      shared.changed.wait(lock);
    }
    lock.unlock();
    util::Error err = targetConn().MkdirAll(folder);
    if (err) err = fileInTheWay(err, folder, true);
    lock.lock();
    shared.makingFolders.erase(folder);
    if (!err) {
      rememberFolder(folder);
      logger.Debugf("Synchronize: Remote directory created: %s", folder);
    }
    lock.unlock();
    shared.changed.notify_all();
    return err;
  }

  // A write below the target folder that failed because a file stands where a folder is needed
  // (the folder itself when `self`, else one above it): the local disk and many servers report
  // that as "not found", which sends the user looking for the wrong thing. The error becomes
  // "Not a folder" naming the file; any other failure is returned as it was.
  util::Error fileInTheWay(const util::Error& err, const std::string& path, bool self) {
    if (err.Is(model::kErrCancelled) || connections::LinkLost(err)) return err;
    const auto* ce = err.As<connections::ConnectionError>();
    if (ce == nullptr || (ce->Cause != connections::SyncErrorCause::CauseFileNotFound &&
                          ce->Cause != connections::SyncErrorCause::CauseUnclassified)) {
      return err;
    }
    if (!target.Below(path)) return err;
    const std::string inner = target.Inner(path);
    const std::vector<std::string_view> elements = splitSlash(inner);
    const std::size_t checked = self ? elements.size() : elements.size() - 1;
    std::vector<std::string> parts{target.Base()};
    for (std::size_t i = 0; i < checked; ++i) {
      parts.emplace_back(elements[i]);
      auto info = targetConn().Lstat(targetConn().PathJoin(parts));
      if (!info.ok()) return err;
      if (info->Mode.IsDir() || info->IsDir) continue;
      if (!info->Mode.IsRegular()) return err;
      std::string shown;
      for (std::size_t k = 1; k < parts.size(); ++k) {
        if (k > 1) shown += '/';
        shown += parts[k];
      }
      connections::ConnectionError clash;
      clash.Cause = connections::SyncErrorCause::CauseNotAFolder;
      clash.Path = targetConn().PathJoin(parts);
      clash.IsDir = true;
      clash.Message = shown + " is a file in the destination";
      clash.Source = err;
      return clash.ToError();
    }
    return err;
  }

  // After a write into `folder`: the stale temporary files there go (only while they still are
  // plain files with a temporary name).
  void removeStaleTemps(const std::string& folder) {
    std::vector<std::string> stale;
    {
      std::lock_guard<std::mutex> lock(shared.mu);
      if (shared.staleTemps.empty()) return;
      auto it = shared.staleTemps.find(folder);
      if (it == shared.staleTemps.end()) return;
      stale = std::move(it->second);
      shared.staleTemps.erase(it);
    }
    for (const std::string& path : stale) {
      auto info = targetConn().Lstat(path);
      if (!info.ok() || !info->Mode.IsRegular() || !connections::IsStoreTempName(info->Name)) {
        continue;
      }
      if (util::Error err = targetConn().Remove(path)) {
        logger.Debugf("Synchronize: Could not remove stale temporary file %s: %v", path, err);
      } else {
        logger.Debugf("Synchronize: Removed stale temporary file %s", path);
      }
    }
  }

  void wrote(const std::string& targetPath) {
    if (shared.trackWritten) {
      std::lock_guard<std::mutex> lock(shared.mu);
      shared.written.Mark(target.Inner(targetPath));
    }
    removeStaleTemps(targetConn().PathDir(targetPath));
  }

  // Whether two paths below the target folder that differ at most in letter case name the same
  // item on the target. The side's own name rule decides first; a side that claims to tell case
  // apart may still sit on a file system that does not (a FAT drive), so the listing of the
  // folder where the two paths part settles it: they are distinct only when it shows both names.
  bool sameTargetItem(const std::string& a, const std::string& b) {
    if (a == b) return true;
    if (targetConn().EqualsPath(targetConn().PathJoin({target.Base(), a}),
                                targetConn().PathJoin({target.Base(), b}))) {
      return true;
    }
    const auto pa = splitSlash(a);
    const auto pb = splitSlash(b);
    std::size_t k = 0;
    while (k < pa.size() && k < pb.size() && pa[k] == pb[k]) ++k;
    if (k == pa.size() || k == pb.size()) return true;
    std::vector<std::string> folder{target.Base()};
    for (std::size_t i = 0; i < k; ++i) folder.emplace_back(pa[i]);
    auto entries = targetConn().ReadDir(targetConn().PathJoin(folder));
    // Without a listing nothing shows they differ: keep the file.
    if (!entries.ok()) return true;
    bool hasA = false, hasB = false;
    for (const DirEntry& e : *entries) {
      hasA = hasA || e.Name() == pa[k];
      hasB = hasB || e.Name() == pb[k];
    }
    return !(hasA && hasB);
  }

  // A path written during this run that a deletion of `targetPath` would remove; empty when
  // there is none.
  std::string writtenUnder(const std::string& targetPath) {
    if (shared.written.Empty()) return {};
    const std::string kept = shared.written.Find(
        target.Inner(targetPath),
        [this](const std::string& a, const std::string& b) { return sameTargetItem(a, b); });
    return kept.empty() ? kept : targetConn().PathJoin({target.Base(), kept});
  }

  util::Error checkCancelled() const {
    return sync.IsCancelled() ? model::kErrCancelled : util::Error();
  }

  // The look again before a target item is overwritten or deleted. Items that did not come
  // from a simulation carry nothing to compare with.
  util::Error checkTarget(const SimulateFileItem& item, const std::string& targetPath) {
    if (!item.DestinationSeen) return {};
    SeenTarget seen;
    seen.Exists = item.DestinationExists;
    seen.IsDir = item.DestinationIsDir;
    seen.Size = item.DestinationSize;
    seen.ModTime = item.DestinationModTime;
    seen.Fingerprint = item.DestinationFingerprint;
    util::Error err = CheckUnchanged(targetConn(), targetPath, seen, !remoteTarget);
    if (err.Is(kErrChangedSinceSimulation) && retrying && !item.DestinationIsDir &&
        item.Type != model::ProjectSyncFileType::kDeleted && isOriginCopy(item, targetPath)) {
      // The attempt whose link was lost got the file into place before its answer was lost.
      return {};
    }
    return err;
  }

  // Whether the target file is the origin file as this run copies it: same size, same time to
  // the second.
  bool isOriginCopy(const SimulateFileItem& item, const std::string& targetPath) {
    auto there = targetConn().Lstat(targetPath);
    auto here = originConn().Lstat(origin.Join(item.Path));
    return there.ok() && here.ok() && there->Mode.IsRegular() && here->Mode.IsRegular() &&
           there->Size == here->Size && there->ModTime.Unix() == here->ModTime.Unix();
  }

  void setModTime(const std::string& originPath, const std::string& targetPath) {
    auto mtime = originConn().ModTime(originPath);
    if (!mtime.ok()) {
      logger.Warnf("Synchronize: Could not get modified time from origin file %s: %v", originPath,
                   mtime.error());
      return;
    }
    if (util::Error err = targetConn().Chtime(targetPath, *mtime)) {
      logger.Warnf("Synchronize: Could not set modified time to destination file %s: %v",
                   targetPath, err);
    }
  }

  // Copies one file's content with its time and, on remote targets, its permission bits; the
  // bytes read and the error of opening or storing. A cancellation stops the copy between
  // blocks and leaves the old target file. The item of a successful copy must be recorded
  // next: a store that ends later reports its failure against that item (lateFailure).
  std::pair<std::int64_t, util::Error> copyFile(const std::string& originPath,
                                                const std::string& targetPath) {
    auto opened = originConn().OpenRead(originPath);
    if (!opened.ok()) return {0, opened.error()};
    connections::StoreAttrs attrs;
    if (remoteTarget) {
      attrs.Mode = FileMode(sync.permissions.RemoteBitsFor(
          targetPath, OriginPermissionBits(originConn(), originPath, **opened)));
    }
    // Taken before the content: a file changed during the copy then looks older on the target
    // than it is, and the next run copies it again.
    if (auto mtime = originConn().ModTime(originPath); mtime.ok()) {
      attrs.ModTime = *mtime;
    } else {
      logger.Warnf("Synchronize: Could not get modified time from origin file %s: %v", originPath,
                   mtime.error());
    }
    ReaderCounter reader(std::move(opened).value());
    reader.SetInterruption([this] { return checkCancelled(); });
    std::vector<SynchronizeFileItem>* lines = out;
    const std::size_t index = lines->size();
    const std::size_t item = current;
    std::optional<connections::StoreOutcome> resumed;
    if (auto held = resumable.find(targetPath); held != resumable.end()) {
      const std::string temp = held->second;
      resumable.erase(held);
      resumed = targetConn().ResumeStore(temp, targetPath, reader, attrs);
      if (resumed->Error.Is(connections::kErrCannotResume)) {
        logger.Infof("Synchronize: Sending %s again from its start", targetPath);
        dropTemporary(temp);
        resumed.reset();
      }
    }
    connections::StoreOutcome stored;
    if (resumed) {
      stored = std::move(*resumed);
    } else {
      stored = targetConn().StoreWith(
          targetPath, reader, attrs, [this, item, lines, index](const util::Error& err) {
            if (err) lateFailures.push_back({item, lines, index, err});
          });
    }
    (void)reader.Close();
    if (stored.ModeError) {
      logger.Warnf("Chmod failed after copy %s via %s (just logging it as warning): %v ",
                   targetPath, std::string(targetConn().Protocol().String()), stored.ModeError);
    }
    if (stored.TimeError) {
      logger.Warnf("Synchronize: Could not set modified time to destination file %s: %v",
                   targetPath, stored.TimeError);
    }
    if (stored.Error) return {reader.Count(), fileInTheWay(stored.Error, targetPath, false)};
    return {reader.Count(), stored.Error};
  }

  // Stores that ended after their item was recorded as copied, and failed: the item becomes a
  // failed copy (the old target file is as it was).
  void applyLateFailures() {
    for (const LateFailure& late : lateFailures) {
      if (late.index >= late.lines->size()) continue;
      SynchronizeFileItem& item = (*late.lines)[late.index];
      if (item.Operation != SynchronizeOperationResult::kCopied) continue;
      logger.Warnf("Synchronize: Copy failed: %v", late.err);
      item.Operation = SynchronizeOperationResult::kCopyFailed;
      item.ErrorMessage = itemErrorText(late.err);
      item.Size = 0;
    }
    lateFailures.clear();
  }

  // Copies a folder with everything in it. Each file becomes an item; a sub-folder that cannot
  // be copied becomes a failed item. The error is the folder's own (creating or listing it).
  util::Error copyFolder(const std::string& originFolder, const std::string& targetFolder) {
    if (util::Error err = ensureFolder(targetFolder)) return err;
    auto listed = originConn().ReadDir(originFolder);
    if (!listed.ok()) return listed.error();
    const std::vector<DirEntry>& entries = *listed;

    for (int pass = 0; pass < 2; ++pass) {
      const bool folders = pass == 1;
      for (const DirEntry& entry : entries) {
        if (entry.Type().IsDir() != folders) continue;
        // Links, devices and the temporary files of stores: never copied.
        if (!folders &&
            (!entry.Type().IsRegular() || connections::IsStoreTempName(entry.Name()))) {
          continue;
        }
        if (util::Error err = checkCancelled()) return err;
        const std::string o = originConn().PathJoin({originFolder, entry.Name()});
        const std::string t = targetConn().PathJoin({targetFolder, entry.Name()});
        const std::string rel = origin.Relative(o);
        if (!PlainName(entry.Name()) || !origin.DirectChild(o, originFolder) ||
            !target.DirectChild(t, targetFolder)) {
          logger.Warnf("Synchronize: Copy failed: %v", unsafePathError(entry.Name()));
          record(o, rel, SynchronizeOperationResult::kCopyFailed, 0, unsafePathError(entry.Name()));
          continue;
        }
        sync.notifyUpdate(SyncOperation::kCopy, o.substr(std::min(o.size(), originFolder.size())));
        if (folders) {
          if (util::Error err = copyFolder(o, t)) {
            if (err.Is(model::kErrCancelled)) return err;
            record(o, rel, SynchronizeOperationResult::kCopyFailed, 0, err);
          }
          continue;
        }
        auto [size, err] = copyFile(o, t);
        if (err.Is(model::kErrCancelled)) return err;
        if (err) {
          logger.Warnf("Synchronize: Copy failed: %v", err);
          record(o, rel, SynchronizeOperationResult::kCopyFailed, 0, err);
          continue;
        }
        record(o, rel, SynchronizeOperationResult::kCopied, size, {});
        wrote(t);
      }
    }
    return {};
  }

  // A folder copied as a whole in place of an item: its files are the items; the folder gets
  // an item of its own only when it could not be copied.
  bool copyFolderItem(const std::string& o, const std::string& t, const std::string& rel) {
    util::Error err = copyFolder(o, t);
    if (err.Is(model::kErrCancelled)) {
      shared.interrupted = true;
      return false;
    }
    if (err) record(o, rel, SynchronizeOperationResult::kCopyFailed, 0, err);
    return !err;
  }

  // Never through a link: a link where a folder was is not a folder to copy.
  bool originIsFolder(const std::string& path) {
    auto info = originConn().Lstat(path);
    return info.ok() && info->Mode.IsDir();
  }

  void copyItem(const SimulateFileItem& item) {
    const std::string o = origin.Join(item.Path);
    const std::string t = target.Join(item.Path);
    if (o.empty() || t.empty()) {
      refuse(item.Path, SynchronizeOperationResult::kCopyFailed, unsafePathError(item.Path));
      return;
    }
    const std::string rel = origin.Relative(o);
    sync.notifyUpdate(SyncOperation::kCopy, rel);

    if (util::Error err = checkTarget(item, t)) {
      logger.Warnf("Synchronize: Copy of %s left alone: %v", o, err);
      record(o, rel, SynchronizeOperationResult::kCopyFailed, 0, err);
      return;
    }
    const std::string parent = targetConn().PathDir(t);
    if (util::Error err = ensureFolder(parent)) {
      logger.Warnf("Synchronize: Remote directory could not be created %s: %v", parent, err);
      record(o, rel, SynchronizeOperationResult::kCopyFailed, 0, err);
      return;
    }
    logger.Infof("Synchronize: Copy %s to %s", o, t);

    if (item.Type == model::ProjectSyncFileType::kSkipped && originIsFolder(o)) {
      copyFolderItem(o, t, rel);
      return;
    }
    auto [size, err] = copyFile(o, t);
    if (err.Is(model::kErrCancelled)) {
      shared.interrupted = true;
      return;
    }
    if (!err) {
      record(o, rel, SynchronizeOperationResult::kCopied, size, {});
      wrote(t);
      return;
    }
    if (originIsFolder(o)) {
      if (copyFolderItem(o, t, rel)) {
        setModTime(o, t);
        record(o, rel, SynchronizeOperationResult::kCopied, 0, {});
      }
      return;
    }
    logger.Warnf("Synchronize: Copy failed: %v", err);
    record(o, rel, SynchronizeOperationResult::kCopyFailed, 0, err);
  }

  util::Error deleteRecursive(const std::string& folder) {
    auto listed = targetConn().ReadDir(folder);
    if (!listed.ok()) return listed.error();
    for (int pass = 0; pass < 2; ++pass) {
      const bool folders = pass == 1;
      for (const DirEntry& entry : *listed) {
        if (entry.Type().IsDir() != folders) continue;
        if (util::Error err = checkCancelled()) return err;
        const std::string child = targetConn().PathJoin({folder, entry.Name()});
        if (!PlainName(entry.Name()) || !target.DirectChild(child, folder)) {
          return unsafePathError(entry.Name());
        }
        if (folders) {
          if (util::Error err = deleteRecursive(child)) return err;
        } else {
          logger.Debugf("Delete recursively, deleting file %s", child);
          if (util::Error err = targetConn().Remove(child)) return err;
        }
      }
    }
    logger.Debugf("Delete recursively, deleting directory %s", folder);
    return targetConn().Remove(folder);
  }

  util::Error deletePath(const std::string& path) {
    util::Error err = targetConn().Remove(path);
    if (!err) return {};
    auto info = targetConn().Lstat(path);
    if (!info.ok() || !info->Mode.IsDir()) return err;
    return deleteRecursive(path);
  }

  void deleteItem(const SimulateFileItem& item) {
    const std::string t = target.Join(item.Path);
    if (t.empty()) {
      refuse(item.Path, SynchronizeOperationResult::kDeleteFailed, unsafePathError(item.Path));
      return;
    }
    const std::string rel = target.Relative(t);
    sync.notifyUpdate(SyncOperation::kDelete, rel);
    util::Error err;
    if (const std::string kept = writtenUnder(t); !kept.empty()) {
      err = util::Error::Format("not deleted: same item as %s, copied in this run", kept);
    } else if (util::Error changed = checkTarget(item, t)) {
      err = changed;
      // The attempt whose link was lost deleted it before its answer was lost.
      if (retrying && err.Is(kErrChangedSinceSimulation) && !targetConn().Lstat(t).ok()) err = {};
    } else {
      err = deletePath(t);
    }
    if (err.Is(model::kErrCancelled)) {
      shared.interrupted = true;
      return;
    }
    if (err) {
      logger.Warnf("Synchronize: File delete failed for '%s': %v", t, err);
      record(t, rel, SynchronizeOperationResult::kDeleteFailed, 0, err);
      return;
    }
    logger.Infof("Synchronize: File deleted '%s'", t);
    record(t, rel, SynchronizeOperationResult::kDeleted, 0, {});
  }

  void refuse(const std::string& path, SynchronizeOperationResult op, const util::Error& err) {
    logger.Warnf("Synchronize: %s refused: %v", util::Quote(path), err);
    record(path, path, op, 0, err);
  }

  // Carries out one item of the list.
  void execute(const SimulateFileItem& item) {
    if (!item.Refused.empty()) {
      refuse(item.Path,
             item.Type == model::ProjectSyncFileType::kDeleted
                 ? SynchronizeOperationResult::kDeleteFailed
                 : SynchronizeOperationResult::kCopyFailed,
             util::Error::New(item.Refused));
      return;
    }
    switch (item.Type) {
      case model::ProjectSyncFileType::kModified:
      case model::ProjectSyncFileType::kSkipped:
        copyItem(item);
        break;
      case model::ProjectSyncFileType::kDeleted:
        deleteItem(item);
        break;
      default:
        break;
    }
  }

  // Takes items until none is left, then settles this lane's pending stores.
  void work() {
    std::size_t index = 0;
    while (shared.take(index)) {
      carryOut(index);
      shared.finished(index);
    }
    out = nullptr;
    targetConn().FinishStores();
    // A last store that failed on its link is carried out again on a new one.
    std::vector<std::size_t> again;
    std::erase_if(lateFailures, [&](const LateFailure& late) {
      if (!connections::LinkLost(late.err)) return false;
      again.push_back(late.item);
      return true;
    });
    for (std::size_t index : again) {
      if (shared.stopped()) {
        if (shared.gaveUp) notDone(index);
        continue;
      }
      carryOut(index, true);
      targetConn().FinishStores();
    }
    applyLateFailures();
    // Broken-off stores that were not tried again (the run stopped first).
    if (!shared.gaveUp) {
      for (const auto& [path, temp] : resumable) dropTemporary(temp);
    }
    resumable.clear();
    for (auto& connection : replacements) connection->Close();
    replacements.clear();
  }

  // Carries out one item; when the link fails under it, dials again and carries it out anew,
  // with any earlier item whose store was still on its way on that link.
  // `again`: the item was carried out before, on a link that was lost.
  void carryOut(std::size_t index, bool again = false) {
    std::vector<std::size_t> todo{index};
    std::vector<std::size_t> tried;
    if (again) tried.push_back(index);
    while (!todo.empty()) {
      current = todo.back();
      todo.pop_back();
      out = &shared.outputs[current];
      out->clear();
      linkLost = {};
      retrying = std::find(tried.begin(), tried.end(), current) != tried.end();
      tried.push_back(current);
      execute(shared.list[current]);
      retrying = false;
      // An item that keeps failing on new links fails for its own reason after all.
      if (!linkLost || std::count(tried.begin(), tried.end(), current) >= kTriesPerItem) continue;
      todo.push_back(current);
      // What is still on its way on the lost link ends now, with the loss.
      linkLost = {};
      targetConn().FinishStores();
      std::erase_if(lateFailures, [&](const LateFailure& late) {
        if (!connections::LinkLost(late.err)) return false;
        if (std::find(todo.begin(), todo.end(), late.item) == todo.end()) {
          todo.push_back(late.item);
          tried.push_back(late.item);
        }
        return true;
      });
      std::erase_if(lateFailures, [&](const LateFailure& late) {
        return std::find(todo.begin(), todo.end(), late.item) != todo.end();
      });
      util::Error err = reconnect();
      if (err.Is(model::kErrCancelled)) {
        shared.interrupted = true;
        for (std::size_t i : todo) shared.outputs[i].clear();
        return;
      }
      if (err) {
        logger.Warnf("Synchronize: Server unreachable, the run ends: %v", err);
        for (std::size_t i : todo) notDone(i);
        shared.giveUp(err);
        return;
      }
    }
  }

  // Dials the remote sides of this lane again; the old links are never used again.
  util::Error reconnect() {
    auto again = [&](SidePaths& side, const model::SyncServer& server) -> util::Error {
      if (server.Protocol == model::Protocol::kLocal) return {};
      SyncConnection& old = side.Connection();
      connections::MarkBroken(old);
      const std::vector<connections::UnfinishedStore> leftovers = old.TakeUnfinishedStores();
      for (auto it = replacements.begin(); it != replacements.end(); ++it) {
        if (it->get() == &old) {
          (*it)->Close();
          replacements.erase(it);
          break;
        }
      }
      auto made = Reconnect(sync.connector, server, server.Directory,
                            [this] { return sync.IsCancelled(); }, logger);
      if (!made.ok()) return made.error();
      replacements.push_back(*made);
      side = SidePaths(made->get(), server.Directory);
      // What the lost link left half-written goes, while it still is a temporary file; a large
      // one waits for its store's next try to continue it.
      for (const connections::UnfinishedStore& left : leftovers) {
        auto info = (*made)->Lstat(left.Temp);
        if (!info.ok() || !info->Mode.IsRegular() || !connections::IsStoreTempName(info->Name)) {
          continue;
        }
        if (info->Size >= connections::kResumableStore) {
          resumable[left.Path] = left.Temp;
          continue;
        }
        if (util::Error err = (*made)->Remove(left.Temp)) {
          logger.Debugf("Synchronize: Could not remove %s after reconnecting: %v", left.Temp, err);
        }
      }
      return {};
    };
    if (util::Error err = again(target, targetServer)) return err;
    return again(origin, originServer);
  }

  // Removes a temporary file of this run's stores from the target.
  void dropTemporary(const std::string& temp) {
    if (util::Error err = targetConn().Remove(temp)) {
      logger.Debugf("Synchronize: Could not remove %s: %v", temp, err);
    }
  }

  // The item's lines say it was not done.
  void notDone(std::size_t index) {
    const SimulateFileItem& item = shared.list[index];
    std::vector<SynchronizeFileItem>& lines = shared.outputs[index];
    lines.clear();
    SynchronizeFileItem line;
    const bool deletion = item.Type == model::ProjectSyncFileType::kDeleted;
    const SidePaths& side = deletion ? target : origin;
    line.Path = side.Join(item.Path);
    line.RelativePath = line.Path.empty() ? item.Path : side.Relative(line.Path);
    line.Operation = deletion ? SynchronizeOperationResult::kDeleteFailed
                              : SynchronizeOperationResult::kCopyFailed;
    line.ErrorMessage = kNotDone;
    lines.push_back(std::move(line));
  }
};

Synchronizer::Synchronizer(log::Logger& logger, connections::SyncConnector& connector,
                           SyncStatusUpdater statusUpdater, rules::PermissionTable permissions)
    : logger(logger),
      connector(connector),
      statusUpdater(std::move(statusUpdater)),
      permissions(std::move(permissions)) {}

Synchronizer::~Synchronizer() = default;

void Synchronizer::Cancel() { cancelled.Cancel(); }

bool Synchronizer::IsCancelled() const { return cancelled.Cancelled(); }

// The further lanes of a run: started once the first lane's connections are open, they log
// in while the first lane sets the run up; on every way out they are abandoned (when the run
// never opened) and joined.
class Synchronizer::Lanes {
 public:
  Lanes(Synchronizer& sync, const model::SyncServer& origin, const model::SyncServer& target,
        Shared& shared, std::size_t count)
      : shared_(shared) {
    for (std::size_t i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([&sync, &origin, &target, &shared] {
          sync.lane(origin, target, shared);
        });
      } catch (const std::system_error&) {
        break;  // no thread to spare: fewer lanes
      }
    }
  }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;
  ~Lanes() { Join(); }

  void Join() {
    {
      std::lock_guard<std::mutex> lock(shared_.mu);
      if (shared_.phase == Shared::Phase::kSettingUp) shared_.phase = Shared::Phase::kAbandoned;
    }
    shared_.changed.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  Shared& shared_;
  std::vector<std::thread> threads_;
};

void Synchronizer::execute(const model::SyncServer& origin, const model::SyncServer& target,
                           SyncConnection& originConn, SyncConnection& targetConn,
                           Shared& shared, Lanes& lanes, SynchronizeResult& result) {
  shared.foldCase = targetConn.EqualsPath("a", "A");
  Run first(*this, shared);
  first.origin = SidePaths(&originConn, origin.Directory);
  first.target = SidePaths(&targetConn, target.Directory);
  first.remoteTarget = targetConn.Protocol() != model::Protocol::kLocal;
  first.originServer = connections::LearntRecord(originConn, origin);
  first.targetServer = connections::LearntRecord(targetConn, target);
  for (const std::string& rel : staleTempFiles) {
    std::string_view inner = rel;
    while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
    const std::string full = first.target.Join(std::string(inner));
    if (!full.empty()) shared.staleTemps[targetConn.PathDir(full)].push_back(full);
  }
  shared.settle(Shared::Phase::kOpen);
  first.work();
  lanes.Join();

  const bool stopped = IsCancelled() || shared.interrupted;
  if (shared.gaveUp && !stopped) {
    // One clear error for the run; what it never got to is listed as not done.
    for (std::size_t i = 0; i < shared.list.size(); ++i) {
      const auto type = shared.list[i].Type;
      const bool acts = type == model::ProjectSyncFileType::kModified ||
                        type == model::ProjectSyncFileType::kSkipped ||
                        type == model::ProjectSyncFileType::kDeleted;
      if (shared.outputs[i].empty() && acts) first.notDone(i);
    }
    const bool originLost = target.Protocol == model::Protocol::kLocal;
    const auto texts = connections::formatErrorMessageResult(shared.lost, originLost,
                                                             originLost ? origin : target);
    result.Error = shared.lost;
    result.ErrorMessage = texts.Message;
    result.ErrorDetails = texts.Details;
  }
  for (auto& lines : shared.outputs) {
    for (SynchronizeFileItem& line : lines) {
      switch (line.Operation) {
        case SynchronizeOperationResult::kCopied:
          ++result.Copied;
          break;
        case SynchronizeOperationResult::kDeleted:
          ++result.Deleted;
          break;
        default:
          ++result.Errors;
          break;
      }
      result.Items.push_back(std::move(line));
    }
  }
  if (stopped) {
    result.Cancelled = true;
    result.Error = model::kErrCancelled;
    return;
  }
  result.Success = true;
}

void Synchronizer::lane(const model::SyncServer& origin, const model::SyncServer& target,
                        Shared& shared) {
  auto o = connector.Connect(origin);
  if (!o.ok()) {
    logger.Debugf("Synchronize: no further connection to the origin: %v", o.error());
    return;
  }
  ConnectionHolder originHolder(*o);
  auto t = connector.Connect(target);
  if (!t.ok()) {
    logger.Debugf("Synchronize: no further connection to the destination: %v", t.error());
    return;
  }
  ConnectionHolder targetHolder(*t);
  // The first lane makes a missing target folder; this one only confines itself to it.
  if (!shared.waitOpen()) return;
  util::Error err = confine(**o, origin.Directory, false);
  if (!err) err = confine(**t, target.Directory, false);
  if (err) {
    logger.Debugf("Synchronize: further connection could not be confined: %v", err);
    return;
  }
  Run run(*this, shared);
  run.origin = SidePaths(o->get(), origin.Directory);
  run.target = SidePaths(t->get(), target.Directory);
  run.remoteTarget = (*t)->Protocol() != model::Protocol::kLocal;
  run.originServer = origin;
  run.targetServer = target;
  run.work();
}

void Synchronizer::notifyUpdate(model::SyncOperation operation, const std::string& path) {
  if (!progress) return;
  progress->Update([&](Step& step) {
    step.op = operation;
    step.path = path;
    for (char& c : step.path) {
      if (c == '\\') c = '/';
    }
    ++step.index;
  });
}

SynchronizeResult Synchronizer::Synchronize(const model::SyncServer& origin,
                                            const model::SyncServer& target,
                                            const std::vector<SimulateFileItem>& items) {
  const auto watch = util::Stopwatch::Start();
  // The updater runs on the throttle's thread, never on the copying thread, so a slow listener
  // cannot hold up the copy.
  progress = std::make_unique<util::Throttle<Step>>(
      std::chrono::seconds(1),
      [this](const Step& step) {
        if (!IsCancelled() && statusUpdater) {
          statusUpdater(step.op, step.path, step.index, step.total);
        }
      },
      Step{SyncOperation::kNone, std::string(), 0, static_cast<std::int64_t>(items.size())});

  SynchronizeResult result;
  {
    // Further lanes where a side is remote and the list is long enough to pay for their logins
    // (about as many round trips as a few small files). They log in alongside the first
    // connections when there is nothing left to learn about the servers, else after them with
    // what they learnt. They take items only once the run is open.
    Shared shared(*this, items);
    const std::size_t wanted = static_cast<std::size_t>(
        std::max(connector.ConnectionsFor(origin), connector.ConnectionsFor(target)));
    const std::size_t further = std::min(wanted, 1 + items.size() / kItemsPerLane) - 1;
    std::optional<model::SyncServer> originLearnt, targetLearnt;
    std::optional<Lanes> lanes;
    if (!connections::LearnsOnLogin(origin) && !connections::LearnsOnLogin(target)) {
      lanes.emplace(*this, origin, target, shared, further);
    }
    auto connect = [this](const model::SyncServer& server) {
      return ConnectPersistently(connector, server, [this] { return IsCancelled(); }, logger);
    };
    auto originConn = std::async(std::launch::async, connect, std::cref(origin));
    auto targetConn = std::async(std::launch::async, connect, std::cref(target));
    util::Result<std::shared_ptr<SyncConnection>> o = originConn.get();
    util::Result<std::shared_ptr<SyncConnection>> t = targetConn.get();
    ConnectionHolder originHolder(o.ok() ? *o : nullptr);
    ConnectionHolder targetHolder(t.ok() ? *t : nullptr);

    auto failWith = [&](const util::Error& err, bool read) {
      const auto texts = connections::formatErrorMessageResult(err, read, read ? origin : target);
      result.Error = err;
      result.ErrorMessage = texts.Message;
      result.ErrorDetails = texts.Details;
    };
    if (IsCancelled()) {
      result.Cancelled = true;
      result.Error = model::kErrCancelled;
    } else if (!o.ok()) {
      failWith(o.error(), true);
    } else if (!t.ok()) {
      failWith(t.error(), false);
    } else {
      util::Error originRoot = confine(**o, origin.Directory, false);
      util::Error targetRoot = originRoot ? util::Error() : confine(**t, target.Directory, true);
      if (originRoot || targetRoot) {
        failWith(originRoot ? originRoot : targetRoot, static_cast<bool>(originRoot));
      } else {
        if (!lanes) {
          originLearnt = connections::LearntRecord(**o, origin);
          targetLearnt = connections::LearntRecord(**t, target);
          lanes.emplace(*this, *originLearnt, *targetLearnt, shared, further);
        }
        execute(origin, target, **o, **t, shared, *lanes, result);
      }
    }
    // Lanes that never got to work are abandoned and joined here, before the records go.
    lanes.reset();
  }

  // The last step reaches the listener even when the run ended between two deliveries.
  progress->Stop(true);

  result.Time = watch.ElapsedTime();
  if (result.Cancelled) {
    logger.Warnf("Synchronize cancelled, took %s", util::formatDuration(result.Time));
  } else {
    logger.Debugf("Synchronize took %s", util::formatDuration(result.Time));
  }
  return result;
}

}  // namespace quorvane::engine
