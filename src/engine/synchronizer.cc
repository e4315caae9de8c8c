#include "engine/synchronizer.h"

#include <locale.h>
#include <wctype.h>

#include <future>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "connections/errors.h"
#include "engine/counting_streams.h"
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
    if (ce->Cause != connections::SyncErrorCause::CauseUnclassified) {
      return std::string(ce->Cause.String());
    }
    if (!ce->Message.empty()) return ce->Message;
    if (ce->Source && !ce->Source.Message().empty()) return ce->Source.Message();
  }
  return err.Message();
}

util::Error unsafePathError(std::string_view path) {
  return util::Error::Format("unsafe path refused: %s", util::Quote(path));
}

// Letter case folded for comparing names the way a case-insensitive file system does: ASCII
// directly, other letters through the C.UTF-8 locale's simple lower-case mapping. Bytes that
// are not valid UTF-8 stay as they are.
std::string foldCase(std::string_view s) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : s[i]);
      ++i;
      continue;
    }
    const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size() || utf8 == locale_t(0)) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    wint_t cp = c & (0x7F >> len);
    bool valid = true;
    for (int k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!valid) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    const wint_t lower = ::towlower_l(cp, utf8);
    if (lower < 0x80) {
      out.push_back(static_cast<char>(lower));
    } else if (lower < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (lower >> 6)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    } else if (lower < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (lower >> 12)));
      out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (lower >> 18)));
      out.push_back(static_cast<char>(0x80 | ((lower >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    }
    i += len;
  }
  return out;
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

// A listing entry's name is one plain path element; a server that sends anything else must
// not steer a copy or a deletion elsewhere.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// One side of the run: its connection and folder.
struct Side {
  SyncConnection* conn = nullptr;
  // As configured.
  std::string directory;
  // The folder as the connection cleans it.
  std::string base;

  void init(SyncConnection* c, const std::string& dir) {
    conn = c;
    directory = dir;
    base = dir.empty() ? std::string() : conn->PathJoin({dir});
  }

  bool relativeBase() const { return base.empty() || base == "."; }

  // Whether a cleaned full path lies strictly below the side's folder.
  bool below(const std::string& full) const {
    if (full.empty()) return false;
    if (relativeBase()) {
      // Relative to the connection's working folder.
      return full != "." && full != ".." && full.front() != '/' && !util::StartsWith(full, "../");
    }
    if (base == "/") return full.size() > 1 && full.front() == '/';
    return full.size() > base.size() + 1 && util::StartsWith(full, base) &&
           full[base.size()] == '/';
  }

  // The item's full path, or empty when it would not lie strictly below the side's folder.
  std::string join(const std::string& item) const {
    if (item.empty()) return {};
    std::string full = conn->PathJoin({directory, item});
    if (!below(full)) return {};
    return full;
  }

  // The full path with the configured folder removed from its front.
  std::string relative(const std::string& full) const {
    if (!relativeBase()) {
      if (util::StartsWith(full, directory)) return full.substr(directory.size());
      if (util::StartsWith(full, base)) return full.substr(base.size());
    }
    return full;
  }

  // The part of a path below() the folder, without a leading separator.
  std::string inner(const std::string& full) const {
    if (relativeBase()) return full;
    return full.substr(base == "/" ? 1 : base.size() + 1);
  }

  // Whether `full` is a direct child of `folder` (both as the connection builds them).
  bool directChild(const std::string& full, const std::string& folder) const {
    return conn->PathDir(full) == conn->PathJoin({folder});
  }
};

}  // namespace

// The state of one Synchronize call once both connections are open.
struct Synchronizer::Run {
  Synchronizer& sync;
  log::Logger& logger;
  Side origin;
  Side target;
  bool remoteTarget = false;
  SynchronizeResult& result;
  std::vector<SynchronizeFileItem> items;
  // Target folders known to exist: created (with their parents) during this run.
  std::unordered_set<std::string> createdFolders;
  // Target paths written during this run and the folders above them, below the target folder,
  // by their case-folded form. A later deletion must not remove any of them.
  bool trackWritten = false;
  std::unordered_map<std::string, std::vector<std::string>> written;
  // A cancellation stopped a folder copy or a recursive deletion half-way.
  bool interrupted = false;

  Run(Synchronizer& s, SynchronizeResult& r) : sync(s), logger(s.logger), result(r) {}

  void record(std::string path, std::string relativePath, SynchronizeOperationResult op,
              std::int64_t size, const util::Error& err) {
    SynchronizeFileItem item;
    item.Path = std::move(path);
    item.RelativePath = std::move(relativePath);
    item.Operation = op;
    item.Size = size;
    if (err) item.ErrorMessage = itemErrorText(err);
    switch (op) {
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
    items.push_back(std::move(item));
  }

  // Remembers that `folder` and every folder above it up to the side's folder exist.
  void rememberFolder(const std::string& folder) {
    std::string f = folder;
    while (createdFolders.insert(f).second) {
      if (!target.below(f)) return;
      std::string parent = target.conn->PathDir(f);
      if (parent == f) return;
      f = std::move(parent);
    }
  }

  util::Error ensureFolder(const std::string& folder) {
    if (createdFolders.count(folder) != 0) return {};
    if (util::Error err = target.conn->MkdirAll(folder)) return err;
    rememberFolder(folder);
    return {};
  }

  void markWritten(const std::string& targetPath) {
    if (!trackWritten) return;
    std::string p = target.inner(targetPath);
    while (!p.empty()) {
      auto& forms = written[foldCase(p)];
      for (const auto& f : forms) {
        if (f == p) return;  // its parents are there already
      }
      forms.push_back(p);
      const std::size_t slash = p.rfind('/');
      if (slash == std::string::npos) return;
      p.resize(slash);
    }
  }

  // Whether two paths below the target folder that differ at most in letter case name the same
  // item on the target. The side's own name rule decides first; a side that claims to tell case
  // apart may still sit on a file system that does not (a FAT drive), so the listing of the
  // folder where the two paths part settles it: they are distinct only when it shows both names.
  bool sameTargetItem(const std::string& a, const std::string& b) {
    if (a == b) return true;
    if (target.conn->EqualsPath(target.conn->PathJoin({target.base, a}),
                                target.conn->PathJoin({target.base, b}))) {
      return true;
    }
    const auto pa = splitSlash(a);
    const auto pb = splitSlash(b);
    std::size_t k = 0;
    while (k < pa.size() && k < pb.size() && pa[k] == pb[k]) ++k;
    if (k == pa.size() || k == pb.size()) return true;
    std::vector<std::string> folder{target.base};
    for (std::size_t i = 0; i < k; ++i) folder.emplace_back(pa[i]);
    auto entries = target.conn->ReadDir(target.conn->PathJoin(folder));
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
    if (written.empty()) return {};
    const std::string p = target.inner(targetPath);
    auto it = written.find(foldCase(p));
    if (it == written.end()) return {};
    for (const auto& form : it->second) {
      if (sameTargetItem(p, form)) return target.conn->PathJoin({target.base, form});
    }
    return {};
  }

  util::Error checkCancelled() const {
    return sync.IsCancelled() ? model::kErrCancelled : util::Error();
  }

  void setModTime(const std::string& originPath, const std::string& targetPath) {
    auto mtime = origin.conn->ModTime(originPath);
    if (!mtime.ok()) {
      logger.Warnf("Synchronize: Could not get modified time from origin file %s: %v", originPath,
                   mtime.error());
      return;
    }
    if (util::Error err = target.conn->Chtime(targetPath, *mtime)) {
      logger.Warnf("Synchronize: Could not set modified time to destination file %s: %v",
                   targetPath, err);
    }
  }

  // Copies one file's content; the bytes read and the error of opening or storing.
  std::pair<std::int64_t, util::Error> copyFile(const std::string& originPath,
                                                const std::string& targetPath) {
    auto opened = origin.conn->OpenRead(originPath);
    if (!opened.ok()) return {0, opened.error()};
    ReaderCounter reader(std::move(opened).value());
    util::Error err = target.conn->Store(targetPath, reader);
    if (!err && remoteTarget) {
      const std::uint32_t mode = sync.permissions.BitsFor(targetPath, false);
      if (util::Error chmodErr = target.conn->Chmod(targetPath, FileMode(mode))) {
        logger.Warnf("Chmod failed after copy %s via %s (just logging it as warning): %v ",
                     targetPath, std::string(target.conn->Protocol().String()), chmodErr);
      }
    }
    (void)reader.Close();
    return {reader.Count(), err};
  }

  // Copies a folder with everything in it. Each file becomes an item; a sub-folder that cannot
  // be copied becomes a failed item. The error is the folder's own (creating or listing it).
  util::Error copyFolder(const std::string& originFolder, const std::string& targetFolder) {
    if (util::Error err = ensureFolder(targetFolder)) return err;
    auto listed = origin.conn->ReadDir(originFolder);
    if (!listed.ok()) return listed.error();
    const std::vector<DirEntry>& entries = *listed;

    for (int pass = 0; pass < 2; ++pass) {
      const bool folders = pass == 1;
      for (const DirEntry& entry : entries) {
        if (entry.IsDir() != folders) continue;
        if (!folders && !entry.Type().IsRegular()) continue;  // links, devices: never copied
        if (util::Error err = checkCancelled()) return err;
        const std::string o = origin.conn->PathJoin({originFolder, entry.Name()});
        const std::string t = target.conn->PathJoin({targetFolder, entry.Name()});
        const std::string rel = origin.relative(o);
        if (!plainName(entry.Name()) || !origin.directChild(o, originFolder) ||
            !target.directChild(t, targetFolder)) {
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
        if (err) {
          logger.Warnf("Synchronize: Copy failed: %v", err);
          record(o, rel, SynchronizeOperationResult::kCopyFailed, 0, err);
          continue;
        }
        setModTime(o, t);
        markWritten(t);
        record(o, rel, SynchronizeOperationResult::kCopied, size, {});
      }
    }
    return {};
  }

  // A folder copied as a whole in place of an item: its files are the items; the folder gets
  // an item of its own only when it could not be copied.
  bool copyFolderItem(const std::string& o, const std::string& t, const std::string& rel) {
    util::Error err = copyFolder(o, t);
    if (err.Is(model::kErrCancelled)) {
      interrupted = true;
      return false;
    }
    if (err) record(o, rel, SynchronizeOperationResult::kCopyFailed, 0, err);
    return !err;
  }

  bool originIsFolder(const std::string& path) {
    auto info = origin.conn->Stat(path);
    return info.ok() && info->IsDir;
  }

  void copyItem(const SimulateFileItem& item) {
    const std::string o = origin.join(item.Path);
    const std::string t = target.join(item.Path);
    if (o.empty() || t.empty()) {
      refuse(item.Path, SynchronizeOperationResult::kCopyFailed);
      return;
    }
    const std::string rel = origin.relative(o);
    sync.notifyUpdate(SyncOperation::kCopy, rel);

    const std::string parent = target.conn->PathDir(t);
    if (createdFolders.count(parent) == 0) {
      if (util::Error err = target.conn->MkdirAll(parent)) {
        logger.Warnf("Synchronize: Remote directory could not be created %s: %v", parent, err);
        record(o, rel, SynchronizeOperationResult::kCopyFailed, 0, err);
        return;
      }
      rememberFolder(parent);
      logger.Debugf("Synchronize: Remote directory created: %s", parent);
    }
    logger.Infof("Synchronize: Copy %s to %s", o, t);

    if (item.Type == model::ProjectSyncFileType::kSkipped && originIsFolder(o)) {
      copyFolderItem(o, t, rel);
      return;
    }
    auto [size, err] = copyFile(o, t);
    if (!err) {
      setModTime(o, t);
      markWritten(t);
      record(o, rel, SynchronizeOperationResult::kCopied, size, {});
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
    auto listed = target.conn->ReadDir(folder);
    if (!listed.ok()) return listed.error();
    for (int pass = 0; pass < 2; ++pass) {
      const bool folders = pass == 1;
      for (const DirEntry& entry : *listed) {
        if (entry.IsDir() != folders) continue;
        if (util::Error err = checkCancelled()) return err;
        const std::string child = target.conn->PathJoin({folder, entry.Name()});
        if (!plainName(entry.Name()) || !target.directChild(child, folder)) {
          return unsafePathError(entry.Name());
        }
        if (folders) {
          if (util::Error err = deleteRecursive(child)) return err;
        } else {
          logger.Debugf("Delete recursively, deleting file %s", child);
          if (util::Error err = target.conn->Remove(child)) return err;
        }
      }
    }
    logger.Debugf("Delete recursively, deleting directory %s", folder);
    return target.conn->Remove(folder);
  }

  util::Error deletePath(const std::string& path) {
    util::Error err = target.conn->Remove(path);
    if (!err) return {};
    auto info = target.conn->Stat(path);
    if (!info.ok() || !info->IsDir) return err;
    return deleteRecursive(path);
  }

  void deleteItem(const SimulateFileItem& item) {
    const std::string t = target.join(item.Path);
    if (t.empty()) {
      refuse(item.Path, SynchronizeOperationResult::kDeleteFailed);
      return;
    }
    const std::string rel = target.relative(t);
    sync.notifyUpdate(SyncOperation::kDelete, rel);
    util::Error err;
    if (const std::string kept = writtenUnder(t); !kept.empty()) {
      err = util::Error::Format("not deleted: same item as %s, copied in this run", kept);
    } else {
      err = deletePath(t);
    }
    if (err.Is(model::kErrCancelled)) {
      interrupted = true;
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

  void refuse(const std::string& path, SynchronizeOperationResult op) {
    const util::Error err = unsafePathError(path);
    logger.Warnf("Synchronize: %v", err);
    record(path, path, op, 0, err);
  }

  void execute(const std::vector<SimulateFileItem>& list) {
    // Only a deletion after a copy can hit a path written in this run.
    bool copied = false;
    for (const auto& item : list) {
      if (item.Type == model::ProjectSyncFileType::kModified ||
          item.Type == model::ProjectSyncFileType::kSkipped) {
        copied = true;
      } else if (item.Type == model::ProjectSyncFileType::kDeleted && copied) {
        trackWritten = true;
        break;
      }
    }
    items.reserve(list.size());
    for (const auto& item : list) {
      if (sync.IsCancelled()) {
        result.Cancelled = true;
        result.Error = model::kErrCancelled;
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
    if (sync.IsCancelled()) {
      // A folder copied as a whole stopped half-way.
      result.Cancelled = true;
      result.Error = model::kErrCancelled;
      return;
    }
    result.Items = std::move(items);
    result.Success = true;
  }
};

Synchronizer::Synchronizer(log::Logger& logger, connections::SyncConnector& connector,
                           SyncStatusUpdater statusUpdater, rules::PermissionTable permissions)
    : logger(logger),
      connector(connector),
      statusUpdater(std::move(statusUpdater)),
      permissions(std::move(permissions)) {}

Synchronizer::~Synchronizer() {
  if (progressTask) progressTask->StopAndJoin();
}

void Synchronizer::Cancel() {
  std::unique_lock<std::shared_mutex> lock(muCancelled);
  cancelled = true;
}

bool Synchronizer::IsCancelled() const {
  std::shared_lock<std::shared_mutex> lock(muCancelled);
  return cancelled;
}

void Synchronizer::notifyUpdate(model::SyncOperation operation, const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::lock_guard<std::mutex> lock(muStep);
  updateOp = operation;
  updatePath = std::move(p);
  ++progressIndex;
}

void Synchronizer::reportProgress() {
  if (IsCancelled()) return;
  model::SyncOperation op;
  std::string path;
  std::int64_t index, total;
  {
    std::lock_guard<std::mutex> lock(muStep);
    if (updateOp == SyncOperation::kNone) return;
    op = updateOp;
    path = std::move(updatePath);
    index = progressIndex;
    total = progressTotal;
    updateOp = SyncOperation::kNone;
    updatePath.clear();
  }
  if (statusUpdater) statusUpdater(op, path, index, total);
}

SynchronizeResult Synchronizer::Synchronize(const model::SyncServer& origin,
                                            const model::SyncServer& target,
                                            const std::vector<SimulateFileItem>& items) {
  const auto watch = util::Stopwatch::Start();
  {
    std::lock_guard<std::mutex> lock(muStep);
    progressTotal = static_cast<std::int64_t>(items.size());
    progressIndex = 0;
    updateOp = SyncOperation::kNone;
    updatePath.clear();
  }
  // The updater runs on the progress task, never on the copying thread, so a slow listener
  // cannot hold up the copy.
  progressTask = util::scheduleDelayed([this] { reportProgress(); }, std::chrono::milliseconds(0),
                                       std::chrono::seconds(1));

  SynchronizeResult result;
  {
    auto originConn =
        std::async(std::launch::async, [this, &origin] { return connector.Connect(origin); });
    auto targetConn =
        std::async(std::launch::async, [this, &target] { return connector.Connect(target); });
    util::Result<std::shared_ptr<SyncConnection>> o = originConn.get();
    util::Result<std::shared_ptr<SyncConnection>> t = targetConn.get();
    ConnectionHolder originHolder(o.ok() ? *o : nullptr);
    ConnectionHolder targetHolder(t.ok() ? *t : nullptr);

    if (IsCancelled()) {
      result.Cancelled = true;
      result.Error = model::kErrCancelled;
    } else if (!o.ok()) {
      const auto texts = connections::formatErrorMessageResult(o.error(), true, origin);
      result.Error = o.error();
      result.ErrorMessage = texts.Message;
      result.ErrorDetails = texts.Details;
    } else if (!t.ok()) {
      const auto texts = connections::formatErrorMessageResult(t.error(), false, target);
      result.Error = t.error();
      result.ErrorMessage = texts.Message;
      result.ErrorDetails = texts.Details;
    } else {
      Run run(*this, result);
      run.origin.init(o->get(), origin.Directory);
      run.target.init(t->get(), target.Directory);
      run.remoteTarget = (*t)->Protocol() != model::Protocol::kLocal;
      run.execute(items);
    }
  }

  progressTask->StopAndJoin();
  progressTask.reset();
  // The last step reaches the listener even when the run ended between two ticks.
  reportProgress();

  result.Time = watch.ElapsedTime();
  if (result.Cancelled) {
    logger.Warnf("Synchronize cancelled, took %s", util::formatDuration(result.Time));
  } else {
    logger.Debugf("Synchronize took %s", util::formatDuration(result.Time));
  }
  return result;
}

}  // namespace quorvane::engine
