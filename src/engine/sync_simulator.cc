#include "engine/sync_simulator.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "connections/errors.h"
#include "engine/listing_ahead.h"
#include "engine/reconnect.h"
#include "engine/target_check.h"
#include "engine/text_checks.h"
#include "model/errors.h"
#include "util/stopwatch.h"
#include "util/text_forms.h"

namespace quorvane::engine {

using connections::ConnectionError;
using connections::SyncErrorCause;

namespace {

constexpr std::int64_t kTimeWindowNs = 2'000'000'000;
constexpr auto kProgressPeriod = std::chrono::seconds(1);
// Folders with at most this many children are searched by name without an index.
constexpr std::size_t kLinearSearchMax = 8;

std::string_view relText(const std::string& relativePath) {
  return relativePath.empty() ? std::string_view("/") : std::string_view(relativePath);
}

// Closes a connection on every way out (a pooled one goes back to the pool).
class CloseGuard {
 public:
  explicit CloseGuard(std::shared_ptr<connections::SyncConnection>& connection)
      : connection_(connection) {}
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;
  ~CloseGuard() {
    if (connection_) connection_->Close();
    connection_.reset();
  }

 private:
  std::shared_ptr<connections::SyncConnection>& connection_;
};

util::Error folderError(SyncErrorCause cause, const std::string& directory, util::Error source) {
  ConnectionError ce;
  ce.Cause = cause;
  ce.Path = directory;
  ce.IsDir = true;
  ce.Source = std::move(source);
  return ce.ToError();
}

// "cannot be read: " and what the user needs to know of the failure.
std::string unreadable(const util::Error& err) {
  if (const auto* ce = err.As<ConnectionError>()) {
    if (ce->Cause != SyncErrorCause::CauseUnclassified) {
      return "cannot be read: " + std::string(ce->Cause.String());
    }
    if (!ce->Message.empty()) return "cannot be read: " + ce->Message;
  }
  return "cannot be read: " + err.Message();
}

constexpr const char* kBadName = "name is not valid UTF-8";

}  // namespace

model::DiffCause Compare(const SimulateItem& origin, const SimulateItem& target,
                         model::FileChangeDetect detect) {
  if (origin.IsDir() != target.IsDir()) return model::DiffCause::kFileDirMismatch;
  if (origin.IsDir()) return model::DiffCause::kNone;
  switch (detect) {
    case model::FileChangeDetect::kAlways:
      return model::DiffCause::kCopyAlways;
    case model::FileChangeDetect::kSize:
      return origin.Size() == target.Size() ? model::DiffCause::kSizeEqual
                                            : model::DiffCause::kSizeMismatch;
    case model::FileChangeDetect::kTime: {
      const util::Time a = origin.ModTime();
      const util::Time b = target.ModTime();
      // 128 bits: the zero time lies far outside what 64-bit nanoseconds can span.
      const __int128 d =
          (static_cast<__int128>(a.Unix()) - b.Unix()) * 1'000'000'000 + (a.Nanos() - b.Nanos());
      if (d <= kTimeWindowNs && d >= -kTimeWindowNs) return model::DiffCause::kModifiedTimeEqual;
      return d > 0 ? model::DiffCause::kModifiedTimeNewer : model::DiffCause::kModifiedTimeOlder;
    }
  }
  return model::DiffCause::kNone;
}

// The children of one origin folder by name, for matching the entries of its target
// counterpart: the origin path set, taken one folder at a time, so that the target thread can
// test names while the origin thread is still adding folders. Its buffers are reused from
// folder to folder.
class SyncSimulator::NameIndex {
 public:
  void Build(std::span<const SimulateItem> items) {
    items_ = items;
    foldedBuilt_ = false;
    if (items.size() <= kLinearSearchMax) return;
    const std::size_t size = std::bit_ceil(items.size() * 2);
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::size_t s = hash(items[i].NameView()) & mask_;
      while (slots_[s] != 0) s = (s + 1) & mask_;
      slots_[s] = static_cast<std::uint32_t>(i + 1);
    }
  }

  // The child with exactly this name.
  const SimulateItem* Find(std::string_view name) const {
    if (items_.size() <= kLinearSearchMax) {
      for (const SimulateItem& item : items_) {
        if (item.NameView() == name) return &item;
      }
      return nullptr;
    }
    for (std::size_t s = hash(name) & mask_; slots_[s] != 0; s = (s + 1) & mask_) {
      const SimulateItem& item = items_[slots_[s] - 1];
      if (item.NameView() == name) return &item;
    }
    return nullptr;
  }

  // The first child that the side's EqualsPath takes for this name. Candidates are found by
  // their lower-cased names and confirmed with EqualsPath.
  const SimulateItem* FindFolded(std::string_view name,
                                 const connections::SyncConnection& connection) {
    if (items_.size() <= kLinearSearchMax) {
      for (const SimulateItem& item : items_) {
        if (connection.EqualsPath(item.NameView(), name)) return &item;
      }
      return nullptr;
    }
    if (!foldedBuilt_) buildFolded();
    const std::size_t h = hash(CaseKey(name));
    const SimulateItem* first = nullptr;
    for (std::size_t s = h & mask_; foldedSlots_[s] != 0; s = (s + 1) & mask_) {
      const std::size_t i = foldedSlots_[s] - 1;
      if (foldedHashes_[i] != h || !connection.EqualsPath(items_[i].NameView(), name)) continue;
      if (first == nullptr || &items_[i] < first) first = &items_[i];
    }
    return first;
  }

 private:
  static std::size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

  void buildFolded() {
    foldedSlots_.assign(slots_.size(), 0);
    foldedHashes_.resize(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      foldedHashes_[i] = hash(CaseKey(items_[i].NameView()));
      std::size_t s = foldedHashes_[i] & mask_;
      while (foldedSlots_[s] != 0) s = (s + 1) & mask_;
      foldedSlots_[s] = static_cast<std::uint32_t>(i + 1);
    }
    foldedBuilt_ = true;
  }

  std::span<const SimulateItem> items_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
  bool foldedBuilt_ = false;
  std::vector<std::uint32_t> foldedSlots_;
  std::vector<std::size_t> foldedHashes_;
};

// One side of a run: its server, connection, tree and scratch space.
struct SyncSimulator::Side {
  Side(bool isOrigin, const model::SyncServer& s)
      : origin(isOrigin),
        server(s),
        tree(std::make_shared<SimulateTree>(s.Protocol, s.Directory)) {}

  const char* Label() const { return origin ? "Origin" : "Destination"; }

  const bool origin;
  const model::SyncServer& server;
  std::shared_ptr<SimulateTree> tree;
  std::shared_ptr<connections::SyncConnection> connection;
  // The side compares names without letter case (EqualsPath("a", "A")).
  bool ignoresCase = false;
  // The cancelled flag was set when the traversal ended.
  bool cancelledAtEnd = false;
  util::Error error;
  // Target side only: the origin folder's children by name, and the origin counterpart of each
  // listing entry.
  NameIndex index;
  std::vector<const SimulateItem*> counterparts;
  // Remote sides: folders listed ahead of the walk on further connections.
  std::unique_ptr<ListingAhead> ahead;
  // The link could not be had back after it was lost: the side's walk ends with this error.
  util::Error lost;
  // Connections whose link was lost, closed (never pooled again) when the walk ends.
  std::vector<std::shared_ptr<connections::SyncConnection>> retired;
};

SyncSimulator::SyncSimulator(log::Logger& logger, connections::SyncConnector& connector,
                             StatusUpdater statusUpdater)
    : logger(logger), connector(connector), statusUpdater(std::move(statusUpdater)) {}

SyncSimulator::~SyncSimulator() { stopProgress(); }

void SyncSimulator::Cancel() { cancelled.Cancel(); }

SyncSimulateResult SyncSimulator::Simulate(const model::SyncServer& origin,
                                           const model::SyncServer& target,
                                           model::FileChangeDetect changeDetect,
                                           bool deleteTargetOrphans,
                                           const std::vector<rules::Rule>& projectRules) {
  const util::Stopwatch watch = util::Stopwatch::Start();
  startProgress();
  deleteOrphans = deleteTargetOrphans;
  detect = changeDetect;
  rules = &projectRules;
  originProgress.store(0);
  originFinished.store(false);
  originRoot.store(nullptr);

  Side originSide(true, origin);
  Side targetSide(false, target);
  auto finishOrigin = [this] {
    if (originFinished.exchange(true, std::memory_order_acq_rel)) return;
    originProgress.fetch_add(1, std::memory_order_release);
    originProgress.notify_all();
  };

  std::thread targetThread;
  if (parallelSides) {
    try {
      targetThread = std::thread([this, &targetSide] { targetSide.error = buildTree(targetSide); });
    } catch (const std::system_error&) {
      // No thread to spare: list the target after the origin.
    }
  }
  originSide.error = buildTree(originSide);
  finishOrigin();
  if (targetThread.joinable()) {
    targetThread.join();
  } else if (!originSide.error && !originSide.cancelledAtEnd) {
    targetSide.error = buildTree(targetSide);
  }

  SyncSimulateResult result;
  auto fail = [&](const util::Error& err, bool read, const model::SyncServer& server) {
    result.Success = false;
    if (err.Is(model::kErrCancelled)) {
      result.Cancelled = true;
      return;
    }
    result.Error = err;
    const connections::ErrorMessageResult texts =
        connections::formatErrorMessageResult(err, read, server);
    result.ErrorMessage = texts.Message;
    result.ErrorDetails = texts.Details;
  };
  if (originSide.error) {
    fail(originSide.error, true, origin);
  } else if (originSide.cancelledAtEnd) {
    fail(model::kErrCancelled, true, origin);
  } else if (targetSide.error) {
    fail(targetSide.error, false, target);
  } else {
    originTree_ = originSide.tree.get();
    targetTree_ = targetSide.tree.get();
    const SimulateItem* originTop = originSide.tree->Root();
    // Every item is the subject of at most one difference. Pages of the reserve that are never
    // written are never made resident, and the list is never copied while it grows.
    result.Diff.reserve(originSide.tree->ItemCount() + targetSide.tree->ItemCount());
    compareTrees(originTop, originTop->match_, result.Diff);
    originTree_ = targetTree_ = nullptr;
    // An origin folder with nothing in it facing a target with content is more often a disk
    // that is not mounted than a wish to empty the target.
    result.EmptyOrigin = deleteOrphans && targetSide.tree->rootEntries_ > 0 &&
                         (originSide.tree->rootEntries_ == 0 || CountFiles(*originTop) == 0);
    if (deleteOrphans && !result.EmptyOrigin && targetSide.tree->Root() != nullptr) {
      result.Deletions = CountDeletions(result.Diff, *targetSide.tree->Root(),
                                        targetSide.tree->orphanFiles_);
      result.TooManyDeletions = TooManyDeletions(result.Deletions);
    }
    result.TargetTempFiles = std::move(targetSide.tree->tempFiles_);
    result.Success = true;
    result.Cancelled = IsCancelled();
  }
  result.OriginTree = std::move(originSide.tree);
  result.TargetTree = std::move(targetSide.tree);
  rules = nullptr;

  stopProgress();
  const std::string took = util::formatCompactDuration(watch.ElapsedTime());
  if (IsCancelled()) {
    logger.Warnf("Simulate cancelled, took %s", took);
  } else {
    logger.Debugf("Simulate took %s", took);
  }
  return result;
}

util::Error SyncSimulator::buildTree(Side& side) {
  const int connections = connector.ConnectionsFor(side.server);
  auto listAhead = [&](const model::SyncServer& record) {
    side.ahead = std::make_unique<ListingAhead>(logger, connector, side.server,
                                                side.server.Directory, connections,
                                                [this] { return IsCancelled(); });
    side.ahead->Start(record);
  };
  // Helpers log in alongside this connection when there is nothing left to learn about the
  // server; else after it, with what it learnt.
  if (connections > 1 && !connections::LearnsOnLogin(side.server)) listAhead(side.server);
  auto connected =
      ConnectPersistently(connector, side.server, [this] { return IsCancelled(); }, logger);
  if (!connected.ok()) return connected.error();
  side.connection = std::move(connected).value();
  CloseGuard closeGuard(side.connection);
  if (connections > 1 && !side.ahead) {
    listAhead(connections::LearntRecord(*side.connection, side.server));
  }

  const std::string& directory = side.server.Directory;

  notifyUpdate(model::SyncOperation::kCompare, directory);
  logger.Debugf("Checking files in %s", directory);
  if (IsCancelled()) return model::kErrCancelled;

  auto info = side.connection->Stat(directory);
  if (!info.ok() && side.server.Protocol != model::Protocol::kLocal &&
      connections::LinkLost(info.error())) {
    // A pooled connection whose link went while it sat idle: once more on a new one.
    connections::MarkBroken(*side.connection);
    side.retired.push_back(side.connection);
    auto again = Reconnect(connector, connections::LearntRecord(*side.connection, side.server),
                           std::string(), [this] { return IsCancelled(); }, logger);
    if (again.ok()) {
      side.connection = std::move(again).value();
      info = side.connection->Stat(directory);
    }
  }
  if (!info.ok()) {
    const ConnectionError* found = info.error().As<ConnectionError>();
    if (found == nullptr) return info.error();
    ConnectionError ce = *found;
    ce.IsDir = true;
    ce.Path = directory;
    // Some servers answer a missing folder as a failure of the link; a link that still
    // answers tells the two apart, so that a lost connection is never shown as a missing
    // folder.
    if (ce.Cause == SyncErrorCause::CauseConnectionFailed) {
      if (side.connection->Getwd().ok()) {
        ce.Cause = SyncErrorCause::CauseFileNotFound;
      } else {
        connections::MarkBroken(*side.connection);
      }
    }
    return ce.ToError();
  }
  const bool symlink = (info->Mode.Bits() & connections::FileMode::kSymlink) != 0;
  if (!info->IsDir && !symlink) {
    return folderError(SyncErrorCause::CauseNotAFolder, directory,
                       util::Error::Format("%s path is not a folder: %s", side.Label(), directory));
  }
  if (side.server.Protocol == model::Protocol::kLocal) {
    // Dot-named project folders are ordinary folders, and a project folder that is a symbolic
    // link to a folder is followed; anything else that is a system item is refused.
    auto hidden = side.connection->IsHidden(directory);
    if (hidden.ok() && hidden->System && !info->IsDir) {
      return folderError(SyncErrorCause::CausePermissionDenied, directory,
                         util::Error::Format("%s folder is hidden: %s", side.Label(), directory));
    }
  }

  // Nothing below the project folder is reached through a link.
  if (util::Error err = side.connection->SetRoot(directory)) {
    const ConnectionError* found = err.As<ConnectionError>();
    if (found == nullptr) return err;
    ConnectionError ce = *found;
    ce.IsDir = true;
    ce.Path = directory;
    return ce.ToError();
  }

  SimulateItem* root = side.tree->newRoot(true, info->Size, info->ModTime);
  if (side.origin) {
    originRoot.store(root, std::memory_order_release);
    originProgress.fetch_add(1, std::memory_order_release);
    originProgress.notify_all();
  } else {
    side.ignoresCase = side.connection->EqualsPath("a", "A");
    const SimulateItem* counterpart;
    for (;;) {
      const std::uint32_t seen = originProgress.load(std::memory_order_acquire);
      counterpart = originRoot.load(std::memory_order_acquire);
      if (counterpart != nullptr || originFinished.load(std::memory_order_acquire)) break;
      originProgress.wait(seen, std::memory_order_acquire);
    }
    // Without an origin tree there is nothing to compare with; the origin's failure is the
    // run's.
    if (counterpart == nullptr) return {};
    root->match_ = counterpart;
    const_cast<SimulateItem*>(counterpart)->match_ = root;
  }

  std::string relativePath;
  util::Error err = traverse(side, *root, directory, relativePath);
  // Helpers give their connections back before this side's own goes.
  side.ahead.reset();
  for (auto& retired : side.retired) retired->Close();
  side.retired.clear();
  if (side.lost) err = side.lost;
  side.cancelledAtEnd = IsCancelled();
  if (side.origin) {
    // Before the connection goes back: a cancellation from here on finds the origin complete.
    originFinished.store(true, std::memory_order_release);
    originProgress.fetch_add(1, std::memory_order_release);
    originProgress.notify_all();
  }
  return err;
}

void SyncSimulator::settle(Side& side, SimulateItem& folder, std::uint8_t state) {
  folder.listState_.store(state, std::memory_order_release);
  if (side.origin) {
    originProgress.fetch_add(1, std::memory_order_release);
    originProgress.notify_all();
  }
}

void SyncSimulator::waitForOrigin(const SimulateItem& originFolder) {
  for (;;) {
    const std::uint32_t seen = originProgress.load(std::memory_order_acquire);
    if (originFolder.listState_.load(std::memory_order_acquire) != SimulateItem::kPending ||
        originFinished.load(std::memory_order_acquire)) {
      return;
    }
    originProgress.wait(seen, std::memory_order_acquire);
  }
}

util::Result<std::vector<connections::DirEntry>> SyncSimulator::listFolder(
    Side& side, const std::string& path) {
  for (;;) {
    auto listing = side.ahead ? side.ahead->Take(path, *side.connection)
                              : side.connection->ReadDir(path);
    if (listing.ok() || side.server.Protocol == model::Protocol::kLocal ||
        !connections::LinkLost(listing.error())) {
      return listing;
    }
    // The link went: the folder is listed again on a new one.
    logger.Warnf("Connection lost while listing %s: %v", path, listing.error());
    connections::MarkBroken(*side.connection);
    side.retired.push_back(side.connection);
    auto again =
        Reconnect(connector, connections::LearntRecord(*side.connection, side.server),
                  side.server.Directory, [this] { return IsCancelled(); }, logger);
    if (!again.ok()) {
      side.lost = again.error().Is(model::kErrCancelled) ? model::kErrCancelled
                                                          : listing.error();
      return listing;
    }
    side.connection = std::move(again).value();
  }
}

util::Error SyncSimulator::traverse(Side& side, SimulateItem& folder, const std::string& fullPath,
                                    std::string& relativePath) {
  if (side.lost) return side.lost;
  if (IsCancelled() || !folder.isDir_) {
    settle(side, folder, SimulateItem::kNotListed);
    return {};
  }
  notifyUpdate(model::SyncOperation::kCompare, folder.IsRoot() ? fullPath : relativePath);
  logger.Debugf("Checking files in %s", fullPath);

  // The origin counterpart of a target folder. A folder whose counterpart was not listed (a rule
  // matched it, or its listing failed) is not listed either: nothing below it is compared, and
  // a listing that failed on the origin must not make the target's contents look orphaned.
  const SimulateItem* counterpart = side.origin ? nullptr : folder.match_;
  if (counterpart != nullptr) {
    const std::uint8_t state = counterpart->listState_.load(std::memory_order_acquire);
    if (state != SimulateItem::kPending && state != SimulateItem::kListed) return {};
  }

  auto listing = listFolder(side, fullPath);
  if (side.lost) {
    settle(side, folder, SimulateItem::kListFailed);
    return side.lost;
  }
  if (!listing.ok()) {
    logger.Debugf("Could not list directory '%s': %v", relText(relativePath), listing.error());
    // The project folder itself must be readable: an unreadable one is not an empty one.
    if (folder.IsRoot()) {
      settle(side, folder, SimulateItem::kListFailed);
      return listing.error();
    }
    // Listed as an item that cannot be synchronised, never as an empty folder.
    side.tree->setProblem(folder, unreadable(listing.error()));
    settle(side, folder, SimulateItem::kListFailed);
    return {};
  }
  std::vector<connections::DirEntry>& entries = *listing;
  // Only files and folders are items: links and other system items (as a remote listing's
  // type bits tell) are never listed, never followed. The temporary files of stores are not
  // items either; the target's are remembered so a run can remove them.
  const std::size_t tempsBefore = side.tree->tempFiles_.size();
  std::erase_if(entries, [&](const connections::DirEntry& entry) {
    const connections::FileMode type = entry.Type();
    if (type.IsDir()) return false;
    if (!type.IsRegular()) return true;
    if (!connections::IsStoreTempName(entry.Name())) return false;
    if (!side.origin) side.tree->tempFiles_.push_back(relativePath + "/" + entry.Name());
    return true;
  });
  if (folder.IsRoot()) side.tree->rootEntries_ = entries.size();

  if (counterpart != nullptr) {
    waitForOrigin(*counterpart);
    if (counterpart->listState_.load(std::memory_order_acquire) != SimulateItem::kListed) {
      // As if the folder had never been listed, which it is not when the origin goes first.
      side.tree->tempFiles_.resize(tempsBefore);
      return {};
    }
  }
  if (entries.empty() || IsCancelled()) {
    settle(side, folder, entries.empty() ? SimulateItem::kListed : SimulateItem::kNotListed);
    return {};
  }

  // Which entries stay. On the target, entries without an origin counterpart are left out when
  // orphans are kept, and kept without descending when they are deleted.
  const bool debug = logger.Enabled(log::kDebug);
  std::size_t kept = entries.size();
  if (!side.origin) {
    side.index.Build(counterpart->Children());
    side.counterparts.assign(entries.size(), nullptr);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& name = entries[i].Name();
      const SimulateItem* found = side.index.Find(name);
      if (found == nullptr && side.ignoresCase)
        found = side.index.FindFolded(name, *side.connection);
      side.counterparts[i] = found;
      if (found != nullptr) continue;
      if (!deleteOrphans) {
        --kept;
        if (debug) {
          logger.Debugf(entries[i].IsDir()
                            ? "Destination directory not found in origin, ignoring: %s"
                            : "Destination file not found in origin, ignoring: %s",
                        side.connection->PathJoin({fullPath, name}));
        }
      } else if (debug && entries[i].IsDir()) {
        logger.Debugf("Destination directory not found in origin, skip subdirs: %s",
                      side.connection->PathJoin({fullPath, name}));
      }
    }
  }

  SimulateItem* children = side.tree->newItems(kept);
  std::size_t filled = 0;
  bool stopped = false;
  for (int pass = 0; pass < 2 && !stopped; ++pass) {
    const bool dirs = pass == 1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const connections::DirEntry& entry = entries[i];
      if (entry.IsDir() != dirs) continue;
      if (IsCancelled()) {
        stopped = true;
        break;
      }
      if (!side.origin && side.counterparts[i] == nullptr && !deleteOrphans) continue;
      std::int64_t size = 0;
      util::Time modTime;
      std::string problem;
      if (auto info = entry.Info(); info.ok()) {
        size = info->Size;
        modTime = info->ModTime;
      } else {
        problem = unreadable(info.error());
      }
      if (!IsValidUtf8(entry.Name())) problem = kBadName;
      SimulateItem& child = children[filled++];
      side.tree->setItem(child, &folder, entry.Name(), dirs, size, modTime);
      if (!problem.empty()) side.tree->setProblem(child, std::move(problem));
      if (!side.origin) child.match_ = side.counterparts[i];
    }
  }
  folder.children_ = children;
  folder.childCount_ = static_cast<std::uint32_t>(filled);

  if (!side.origin) {
    // Pair each origin child with its target entry: an exact name first, then a name that the
    // side takes for the same one.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < filled; ++i) {
        SimulateItem& child = children[i];
        if (child.match_ == nullptr) continue;
        const bool exactName = child.NameView() == child.match_->NameView();
        if (exactName != (pass == 0)) continue;
        auto* originChild = const_cast<SimulateItem*>(child.match_);
        if (originChild->match_ == nullptr) originChild->match_ = &child;
      }
    }
  }
  settle(side, folder, stopped ? SimulateItem::kNotListed : SimulateItem::kListed);
  entries.clear();
  entries.shrink_to_fit();

  const std::size_t relLength = relativePath.size();
  if (!side.ahead) {
    for (std::size_t i = 0; i < filled && !IsCancelled() && !side.lost; ++i) {
      if (!walksInto(side, children[i], fullPath, relativePath)) continue;
      relativePath.append("/").append(children[i].NameView());
      const std::string childPath =
          side.connection->PathJoin({fullPath, std::string(children[i].NameView())});
      (void)traverse(side, children[i], childPath, relativePath);
      relativePath.resize(relLength);
    }
    return {};
  }
  // Decided for all first, so that their listings are asked for together and overlap.
  std::vector<std::uint32_t> walked;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < filled && !IsCancelled() && !side.lost; ++i) {
    if (!walksInto(side, children[i], fullPath, relativePath)) continue;
    walked.push_back(static_cast<std::uint32_t>(i));
    paths.push_back(side.connection->PathJoin({fullPath, std::string(children[i].NameView())}));
  }
  side.ahead->Want(paths);
  for (std::size_t k = 0; k < walked.size() && !IsCancelled() && !side.lost; ++k) {
    SimulateItem& child = children[walked[k]];
    relativePath.append("/").append(child.NameView());
    (void)traverse(side, child, paths[k], relativePath);
    relativePath.resize(relLength);
  }
  return {};
}

bool SyncSimulator::walksInto(Side& side, SimulateItem& child, const std::string& fullPath,
                              const std::string& relativePath) {
  if (!child.isDir_) return false;
  if ((child.flags_ & SimulateItem::kProblem) != 0) {
    settle(side, child, SimulateItem::kListFailed);
    return false;
  }
  if (!side.origin && child.match_ == nullptr && deleteOrphans) {
    // An orphan folder is one item; what it holds is remembered so that a deletion can tell
    // whether something changed in it since.
    std::uint64_t files = 0;
    auto print = FolderFingerprint(
        *side.connection, side.connection->PathJoin({fullPath, std::string(child.NameView())}),
        [this] { return IsCancelled(); }, &files);
    if (print.ok()) {
      side.tree->fingerprints_[&child] = *print;
      side.tree->orphanFiles_[&child] = files;
    } else if (!print.error().Is(model::kErrCancelled)) {
      side.tree->setProblem(child, unreadable(print.error()));
    }
    return false;
  }
  if (!side.origin) {
    // Target-only folders, folders facing an origin file and second spellings of an origin
    // folder that already has its counterpart are not descended.
    const SimulateItem* originChild = child.match_;
    if (originChild == nullptr || !originChild->isDir_ || originChild->match_ != &child) {
      return false;
    }
  }
  std::string childRelative = relativePath;
  childRelative.append("/").append(child.NameView());
  if (ruleMatchesOnce(child, childRelative)) {
    settle(side, child, SimulateItem::kNotListed);
    return false;
  }
  return true;
}

bool SyncSimulator::testRules(const SimulateItem& item, const std::string* relativePath) {
  if (rules == nullptr) return false;
  for (const rules::Rule& rule : *rules) {
    if (!rule.Matches(item)) continue;
    logger.Infof("Skip file '%s', modified on %s, and %d bytes, due to rule '%s'",
                 relativePath != nullptr ? *relativePath : item.RelativePath(),
                 util::formatTimeIso(item.ModTime()), item.Size(), rule.Name);
    return true;
  }
  return false;
}

bool SyncSimulator::ruleMatchesOnce(SimulateItem& item, const std::string& relativePath) {
  const bool matched = testRules(item, &relativePath);
  item.flags_ |= SimulateItem::kRuleChecked | (matched ? SimulateItem::kRuleMatched : 0);
  return matched;
}

bool SyncSimulator::ruleMatches(const SimulateItem& item) {
  if ((item.flags_ & SimulateItem::kRuleChecked) != 0) {
    return (item.flags_ & SimulateItem::kRuleMatched) != 0;
  }
  return testRules(item, nullptr);
}

void SyncSimulator::addDiff(std::vector<SyncSimulateFileDiffer>& diff,
                            const SyncSimulateFileDiffer& d) {
  const SimulateItem* pathItem = d.Origin != nullptr ? d.Origin : d.Target;
  if (pathItem != nullptr && diff.size() < SimulateItem::kNoResult) {
    const_cast<SimulateItem*>(pathItem)->resultIndex_ = static_cast<std::uint32_t>(diff.size());
  }
  diff.push_back(d);
}

void SyncSimulator::compareTrees(const SimulateItem* origin, const SimulateItem* target,
                                 std::vector<SyncSimulateFileDiffer>& diff) {
  if (origin == nullptr) {
    if (target != nullptr) addSubtree(*target, false, diff);
    return;
  }
  if (target == nullptr) {
    addSubtree(*origin, true, diff);
    return;
  }
  const bool root = origin->IsRoot() || target->IsRoot();
  if (ruleMatches(*origin)) {
    if (!root) addDiff(diff, {origin, target, model::DiffCause::kRule});
    return;
  }
  if (const std::string* problem = problemOf(origin, target)) {
    if (!root) addDiff(diff, {origin, target, model::DiffCause::kNone, problem});
    return;
  }
  const model::DiffCause cause = Compare(*origin, *target, detect);
  if (!origin->IsDir() || cause == model::DiffCause::kFileDirMismatch) {
    // A file facing a folder, or a folder facing a file, is one conflict: the folder's contents
    // are neither orphans nor copies (nothing can be written below a file).
    if (!root) addDiff(diff, {origin, target, cause});
    return;
  }
  for (const SimulateItem& child : origin->Children()) {
    const SimulateItem* counterpart = child.match_;
    if (counterpart != nullptr && counterpart->Parent() != target) counterpart = nullptr;
    compareTrees(&child, counterpart, diff);
  }
  if (!deleteOrphans) return;
  for (const SimulateItem& child : target->Children()) {
    if (child.match_ == nullptr) addSubtree(child, false, diff);
  }
}

const std::string* SyncSimulator::problemOf(const SimulateItem* origin,
                                            const SimulateItem* target) const {
  if (origin != nullptr && originTree_ != nullptr) {
    if (const std::string* p = originTree_->Problem(*origin)) return p;
  }
  if (target != nullptr && targetTree_ != nullptr) {
    if (const std::string* p = targetTree_->Problem(*target)) return p;
  }
  return nullptr;
}

void SyncSimulator::addSubtree(const SimulateItem& item, bool originSide,
                               std::vector<SyncSimulateFileDiffer>& diff) {
  if (ruleMatches(item)) {
    if (originSide) {
      addDiff(diff, {&item, nullptr, model::DiffCause::kRule});
    } else if (deleteOrphans) {
      addDiff(diff, {nullptr, &item, model::DiffCause::kRule});
    }
    return;
  }
  if (const std::string* problem = originSide ? problemOf(&item, nullptr) : problemOf(nullptr, &item)) {
    if (originSide) {
      addDiff(diff, {&item, nullptr, model::DiffCause::kNone, problem});
    } else {
      addDiff(diff, {nullptr, &item, model::DiffCause::kNone, problem});
    }
    return;
  }
  if (!originSide) {
    SyncSimulateFileDiffer orphan{nullptr, &item, model::DiffCause::kOrphanFile};
    if (item.IsDir() && targetTree_ != nullptr) {
      auto it = targetTree_->fingerprints_.find(&item);
      if (it != targetTree_->fingerprints_.end()) orphan.Fingerprint = it->second;
    }
    addDiff(diff, orphan);
  } else if (!item.IsDir()) {
    addDiff(diff, {&item, nullptr, model::DiffCause::kMissingFile});
  }
  // Children are stored files first, then folders.
  for (const SimulateItem& child : item.Children()) addSubtree(child, originSide, diff);
}

void SyncSimulator::notifyUpdate(model::SyncOperation op, const std::string& path) {
  if (!progress) return;
  progress->Update([&](Step& step) {
    step.op = op;
    step.path.assign(path);  // keeps the buffer: this runs once per folder listed
  });
}

void SyncSimulator::startProgress() {
  if (!statusUpdater) return;
  progress = std::make_unique<util::Throttle<Step>>(kProgressPeriod, [this](const Step& step) {
    if (!IsCancelled()) statusUpdater(step.op, step.path);
  });
  if (!progress->Running()) logger.Warnf("Could not start the simulate progress reporter");
}

void SyncSimulator::stopProgress() {
  if (progress) progress->Stop();
}

}  // namespace quorvane::engine
