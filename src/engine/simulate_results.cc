#include "engine/simulate_results.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "model/text_extensions.h"

namespace quorvane::engine {
namespace {

using model::DiffCause;
using model::ProjectSyncFileReason;
using model::ProjectSyncFileType;

constexpr std::int64_t kComparableMaxSize = 1048576;
constexpr int kSortPositions = 5;  // modified, deleted, skipped, unmodified, any other

// What each difference cause becomes, by cause number. A file on one side and a folder on the
// other (file/dir mismatch) is listed as skipped for the user to resolve, never overwritten
// by default.
struct Conversion {
  ProjectSyncFileType type;
  ProjectSyncFileReason reason;
};
constexpr Conversion kConversions[] = {
    {ProjectSyncFileType::kUnmodified, ProjectSyncFileReason::kNone},       // none
    {ProjectSyncFileType::kModified, ProjectSyncFileReason::kMissing},      // missing file
    {ProjectSyncFileType::kSkipped, ProjectSyncFileReason::kNone},          // file/dir mismatch
    {ProjectSyncFileType::kUnmodified, ProjectSyncFileReason::kSizeEqual},  // size equal
    {ProjectSyncFileType::kModified, ProjectSyncFileReason::kSize},         // size mismatch
    {ProjectSyncFileType::kUnmodified, ProjectSyncFileReason::kTimeEqual},  // time equal
    {ProjectSyncFileType::kModified, ProjectSyncFileReason::kTimeNewer},    // time newer
    {ProjectSyncFileType::kUnmodified, ProjectSyncFileReason::kTimeOlder},  // time older
    {ProjectSyncFileType::kDeleted, ProjectSyncFileReason::kNone},          // orphan file
    {ProjectSyncFileType::kSkipped, ProjectSyncFileReason::kRule},          // rule
    {ProjectSyncFileType::kModified, ProjectSyncFileReason::kCopyAlways},   // copy always
};

std::int64_t wholeSecondsBetween(const util::Time& a, const util::Time& b) {
  auto d = a.Sub(b).count();
  return std::llabs(d) / 1'000'000'000;
}

// The text after the last "." of a name; none without a dot.
std::string_view extensionOf(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

bool comparable(ProjectSyncFileType type, const SimulateItem& origin, const SimulateItem& target) {
  if (origin.IsDir() || target.IsDir()) return false;
  bool differ = origin.Size() != target.Size() ||
                std::llabs(origin.ModTime().Sub(target.ModTime()).count()) > 2'000'000'000LL;
  if (type != ProjectSyncFileType::kModified &&
      !(type == ProjectSyncFileType::kUnmodified && differ)) {
    return false;
  }
  if (origin.Size() >= kComparableMaxSize || target.Size() >= kComparableMaxSize) return false;
  std::string_view ext = extensionOf(origin.NameView());
  return !ext.empty() && model::IsTextExtension(ext);
}

int sortPosition(std::uint8_t type) {
  return ProjectSyncFileType::FromNumber(type).SortPosition();
}

// Positions 0..n-1 by (type position, path bytes, position), with the paths given as texts.
template <typename PathOf>
void sortByPaths(std::vector<std::uint32_t>& order, const std::vector<int>& positions,
                 PathOf pathOf) {
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (positions[a] != positions[b]) return positions[a] < positions[b];
    const int c = pathOf(a).compare(pathOf(b));
    if (c != 0) return c < 0;
    return a < b;
  });
}

}  // namespace

SimulateResults::SimulateResults(std::vector<SimulateFileItem> items) : items_(std::move(items)) {}

SimulateResults SimulateResults::FromSimulation(SyncSimulateResult& result) {
  SimulateResults list;
  list.originTree_ = std::move(result.OriginTree);
  list.targetTree_ = std::move(result.TargetTree);
  list.treeMode_ = true;
  list.entries_.reserve(result.Diff.size());
  for (const SyncSimulateFileDiffer& diff : result.Diff) {
    const auto i = static_cast<std::uint32_t>(list.entries_.size());
    Entry e{diff.Origin, diff.Target, ProjectSyncFileType::kModified, ProjectSyncFileReason::kNone,
            diff.Cause.Number(), 0};
    if (diff.Problem != nullptr) {
      // Listed so that nothing vanishes silently; never executed.
      e.type = ProjectSyncFileType::kSkipped;
      e.flags |= kProblem;
      list.problems_.emplace_back(i, *diff.Problem);
    } else if (diff.Cause.Number() < std::size(kConversions)) {
      e.type = kConversions[diff.Cause.Number()].type;
      e.reason = kConversions[diff.Cause.Number()].reason;
    }
    if (diff.Origin != nullptr && diff.Target != nullptr &&
        comparable(ProjectSyncFileType::FromNumber(e.type), *diff.Origin, *diff.Target)) {
      e.flags |= kComparable;
    }
    // An empty origin is more likely a disk that is not there than a wish to empty the target,
    // and a run removing most of it more likely a wrong folder: the deletions are listed, none
    // is preselected.
    const bool withheld = result.EmptyOrigin || result.TooManyDeletions;
    if (withheld && e.type == ProjectSyncFileType::kDeleted) e.flags |= kNotPreselected;
    if (diff.Target != nullptr && diff.Fingerprint != 0) {
      e.flags |= kFingerprint;
      list.fingerprints_.emplace_back(i, diff.Fingerprint);
    }
    list.entries_.push_back(e);
  }
  // The differences are not needed any more; their memory goes now, not with the result.
  std::vector<SyncSimulateFileDiffer>().swap(result.Diff);
  return list;
}

template <typename T>
const T* SimulateResults::lookup(const std::vector<std::pair<std::uint32_t, T>>& table,
                                 std::size_t i) {
  auto it = std::lower_bound(table.begin(), table.end(), i,
                             [](const auto& entry, std::size_t at) { return entry.first < at; });
  return it != table.end() && it->first == i ? &it->second : nullptr;
}

void SimulateResults::Get(std::size_t i, SimulateFileItem& out) const {
  if (!fromTrees()) {
    out = items_[i];
    return;
  }
  const Entry& e = entries_[i];
  const SimulateItem* origin = e.origin;
  const SimulateItem* target = e.target;
  const SimulateItem* item = pathItem(e);
  out.Path.clear();
  if (item != nullptr) item->AppendRelativePath(out.Path);
  out.Type = ProjectSyncFileType::FromNumber(e.type);
  out.IsDir = item != nullptr && item->IsDir();
  out.Reason = ProjectSyncFileReason::FromNumber(e.reason);
  out.Difference = 0;
  out.SizeDifference = 0;
  if (origin != nullptr && target != nullptr) {
    if (e.cause == DiffCause::kModifiedTimeNewer || e.cause == DiffCause::kModifiedTimeOlder) {
      out.Difference = wholeSecondsBetween(origin->ModTime(), target->ModTime());
    } else if (e.cause == DiffCause::kSizeMismatch) {
      out.Difference = target->Size() - origin->Size();
    }
    out.SizeDifference = origin->Size() - target->Size();
  }
  out.Size = origin != nullptr ? origin->Size() : 0;
  out.OriginSize = out.Size;
  out.OriginModTime = origin != nullptr ? origin->ModTime() : util::Time();
  out.DestinationSize = target != nullptr ? target->Size() : 0;
  out.DestinationModTime = target != nullptr ? target->ModTime() : util::Time();
  out.Comparable = (e.flags & kComparable) != 0;
  if ((e.flags & kProblem) != 0) {
    const std::string* problem = lookup(problems_, i);
    out.Problem = problem != nullptr ? *problem : std::string();
  } else {
    out.Problem.clear();
  }
  out.NotPreselected = (e.flags & kNotPreselected) != 0;
  out.DestinationSeen = true;
  out.DestinationExists = target != nullptr;
  out.DestinationIsDir = target != nullptr && target->IsDir();
  const std::uint64_t* print = (e.flags & kFingerprint) != 0 ? lookup(fingerprints_, i) : nullptr;
  out.DestinationFingerprint = print != nullptr ? *print : 0;
  out.Refused.clear();
}

model::ProjectSyncFileType SimulateResults::Type(std::size_t i) const {
  return fromTrees() ? ProjectSyncFileType::FromNumber(entries_[i].type) : items_[i].Type;
}

model::ProjectSyncFileReason SimulateResults::Reason(std::size_t i) const {
  return fromTrees() ? ProjectSyncFileReason::FromNumber(entries_[i].reason) : items_[i].Reason;
}

void SimulateResults::AppendPath(std::size_t i, std::string& out) const {
  if (!fromTrees()) {
    out.append(items_[i].Path);
    return;
  }
  if (const SimulateItem* item = pathItem(entries_[i])) item->AppendRelativePath(out);
}

std::optional<std::size_t> SimulateResults::Find(std::string_view path) const {
  std::string candidate;
  for (std::size_t i = 0; i < size(); ++i) {
    candidate.clear();
    AppendPath(i, candidate);
    if (candidate == path) return i;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> SimulateResults::DisplayOrder() const {
  std::vector<std::uint32_t> order;
  if (fromTrees() && orderByTrees(order)) return order;
  orderByPaths(order);
  return order;
}

void SimulateResults::orderByPaths(std::vector<std::uint32_t>& order) const {
  const std::size_t n = size();
  order.resize(n);
  std::vector<int> positions(n);
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = static_cast<std::uint32_t>(i);
    positions[i] = Type(i).SortPosition();
  }
  if (!fromTrees()) {
    sortByPaths(order, positions, [&](std::uint32_t i) { return std::string_view(items_[i].Path); });
    return;
  }
  // All paths in one block, so that sorting compares texts without building them again.
  std::string texts;
  std::vector<std::size_t> starts(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    starts[i] = texts.size();
    AppendPath(i, texts);
  }
  starts[n] = texts.size();
  sortByPaths(order, positions, [&](std::uint32_t i) {
    return std::string_view(texts).substr(starts[i], starts[i + 1] - starts[i]);
  });
}

namespace {

// One step of the ordered walk through a folder: an item to emit (its own path is a result) or
// a folder to descend. A folder's key is its name followed by "/", which is how its contents'
// paths continue; comparing keys so gives the byte order of the full paths.
struct Step {
  const SimulateItem* origin;  // the item (emit) or the origin folder (descend); may be null
  const SimulateItem* target;  // descend: the target folder; may be null
  std::string_view name;
  bool descend;
  std::uint32_t tie;
};

bool stepLess(const Step& a, const Step& b) {
  const std::size_t m = std::min(a.name.size(), b.name.size());
  if (m != 0) {
    const int c = std::memcmp(a.name.data(), b.name.data(), m);
    if (c != 0) return c < 0;
  }
  const int ca = a.name.size() > m ? static_cast<unsigned char>(a.name[m]) : (a.descend ? '/' : -1);
  const int cb = b.name.size() > m ? static_cast<unsigned char>(b.name[m]) : (b.descend ? '/' : -1);
  if (ca != cb) return ca < cb;
  return a.tie < b.tie;
}

}  // namespace

bool SimulateResults::orderByTrees(std::vector<std::uint32_t>& order) const {
  const SimulateItem* originRoot = originTree_ ? originTree_->Root() : nullptr;
  if (originRoot == nullptr) return false;
  const std::size_t n = entries_.size();

  // Each type position gets its block of the order; the walk fills the blocks.
  std::size_t counts[kSortPositions] = {};
  for (const Entry& e : entries_) ++counts[sortPosition(e.type)];
  std::size_t next[kSortPositions];
  for (std::size_t p = 0, at = 0; p < kSortPositions; at += counts[p], ++p) next[p] = at;
  order.assign(n, 0);
  std::size_t emitted = 0;
  bool sound = true;

  auto emit = [&](const SimulateItem& item) {
    const std::uint32_t i = item.resultIndex_;
    if (i >= n || pathItem(entries_[i]) != &item) {
      sound = false;
      return;
    }
    order[next[sortPosition(entries_[i].type)]++] = i;
    ++emitted;
  };
  // A target child goes with its origin counterpart when the comparison paired the two.
  auto paired = [](const SimulateItem& origin, const SimulateItem* targetFolder) {
    const SimulateItem* t = origin.match_;
    return t != nullptr && t->Parent() == targetFolder && t->match_ == &origin ? t : nullptr;
  };

  std::vector<Step> steps;
  auto walk = [&](auto& self, const SimulateItem* origin, const SimulateItem* target) -> void {
    if (!sound) return;
    const std::size_t base = steps.size();
    auto add = [&](const SimulateItem& item, const SimulateItem* o, const SimulateItem* t) {
      if (item.resultIndex_ != SimulateItem::kNoResult) {
        steps.push_back({&item, nullptr, item.NameView(), false, item.resultIndex_});
      }
      const bool hasContents = (o != nullptr && o->childCount_ != 0) ||
                               (t != nullptr && t->childCount_ != 0);
      if (item.IsDir() && hasContents) {
        steps.push_back({o, t, item.NameView(), true, SimulateItem::kNoResult});
      }
    };
    if (origin != nullptr) {
      for (const SimulateItem& child : origin->Children()) {
        const SimulateItem* t = child.IsDir() ? paired(child, target) : nullptr;
        add(child, &child, t != nullptr && t->IsDir() ? t : nullptr);
      }
    }
    if (target != nullptr) {
      for (const SimulateItem& child : target->Children()) {
        const SimulateItem* o = child.match_;
        if (o != nullptr && o->Parent() == origin && o->match_ == &child) continue;
        add(child, nullptr, &child);
      }
    }
    std::sort(steps.begin() + static_cast<std::ptrdiff_t>(base), steps.end(), stepLess);
    // Steps of deeper folders are pushed behind this folder's and removed again, so the
    // positions stay valid while the vector grows.
    for (std::size_t s = base; s < steps.size() && sound; ++s) {
      const Step step = steps[s];
      if (step.descend) {
        const std::size_t keep = steps.size();
        self(self, step.origin, step.target);
        steps.resize(keep);
      } else {
        emit(*step.origin);
      }
    }
  };
  const SimulateItem* targetRoot = originRoot->match_;
  walk(walk, originRoot, targetRoot != nullptr && targetRoot->IsDir() ? targetRoot : nullptr);
  if (!sound || emitted != n) return false;

  // The walk's order is what the display order means only if each block ascends by path; a
  // tree it does not understand (a name listed twice, a folder that is both an item and a
  // parent of items) fails here and is sorted by path texts instead.
  std::vector<bool> seen(n);
  std::string previous, current;
  std::size_t start = 0;
  for (std::size_t p = 0; p < kSortPositions; start += counts[p], ++p) {
    for (std::size_t k = start; k < start + counts[p]; ++k) {
      const std::uint32_t i = order[k];
      if (seen[i]) return false;
      seen[i] = true;
      current.clear();
      AppendPath(i, current);
      if (k > start) {
        const int c = previous.compare(current);
        if (c > 0 || (c == 0 && order[k - 1] > i)) return false;
      }
      previous.swap(current);
    }
  }
  return true;
}

}  // namespace quorvane::engine
