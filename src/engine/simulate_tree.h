#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/enums.h"
#include "rules/file_item.h"
#include "util/time.h"

namespace quorvane::engine {

class SimulateTree;
class SyncSimulator;

// One file or folder of a scanned tree. Items live in their tree's arena and are reached
// through their tree (SimulateTree::Root) or a difference record; they stay valid as long as
// the tree does. A folder's children are stored together: its files first, then its
// sub-folders, each group in listing order. Paths are not stored per item: RelativePath() and
// FullPath() build them from the parent chain.
class SimulateItem final : public rules::FileItem {
 public:
  SimulateItem() = default;
  SimulateItem(const SimulateItem&) = delete;
  SimulateItem& operator=(const SimulateItem&) = delete;

  // FileItem, as rules see the item.
  bool IsDir() const override { return isDir_; }
  // The last element of the relative path; "/" for the root.
  std::string Name() const override { return std::string(NameView()); }
  std::int64_t Size() const override { return size_; }
  util::Time ModTime() const override { return modTime_; }
  // The relative path.
  std::string Path() const override { return RelativePath(); }

  std::string_view NameView() const;
  // Appends RelativePath() to `out` (a buffer reused for many items).
  void AppendRelativePath(std::string& out) const;
  // The path below the project folder with "/" separators and a leading "/"; "/" for the root.
  std::string RelativePath() const;
  // The path on its own side: the project folder joined with the relative path by the side's
  // path rules.
  std::string FullPath() const;
  std::string String() const { return RelativePath(); }
  // The project folder itself.
  bool IsRoot() const { return parent_ == nullptr; }

  const SimulateItem* Parent() const { return parent_; }
  std::span<const SimulateItem> Children() const { return {children_, childCount_}; }

 private:
  friend class SimulateTree;
  friend class SyncSimulator;
  friend class SimulateResults;

  static constexpr std::uint32_t kNoResult = 0xFFFFFFFFu;

  // What became of a folder's listing. Written by the scanning thread of the item's side and
  // read by the other side's thread, hence atomic.
  enum ListState : std::uint8_t {
    kPending = 0,
    kListed = 1,      // children complete (possibly none)
    kListFailed = 2,  // the listing failed: the contents are unknown, not empty
    kNotListed = 3,   // not descended (a rule matched, or the scan stopped first)
  };
  enum Flag : std::uint8_t {
    kRuleChecked = 1,
    kRuleMatched = 2,
    kProblem = 4,  // the tree holds a problem text for the item
  };

  const SimulateItem* parent_ = nullptr;
  SimulateItem* children_ = nullptr;
  // For the root: the project folder as given; else the name.
  const char* name_ = nullptr;
  std::uint32_t nameLen_ = 0;
  std::uint32_t childCount_ = 0;
  std::int64_t size_ = 0;
  util::Time modTime_;
  // The item on the other side that this one is compared with; set while the target is
  // scanned, on both sides' items.
  const SimulateItem* match_ = nullptr;
  std::atomic<std::uint8_t> listState_{kPending};
  bool isDir_ = false;
  // kRuleChecked | kRuleMatched, written by the thread that owns the item's side.
  std::uint8_t flags_ = 0;
  // The side's model::Protocol number, for FullPath().
  std::uint8_t protocol_ = 0;
  // The position of the difference whose path this item gives, kNoResult when none: lets a
  // result list be put in path order by walking the trees instead of comparing path texts.
  std::uint32_t resultIndex_ = kNoResult;
};

// The items of one side. Items and names are kept in large blocks: a scan of a hundred thousand
// entries makes about a hundred allocations, not a few hundred thousand.
class SimulateTree {
 public:
  SimulateTree(model::Protocol protocol, std::string directory);
  SimulateTree(const SimulateTree&) = delete;
  SimulateTree& operator=(const SimulateTree&) = delete;
  ~SimulateTree();

  // The project folder's item; null when the scan failed before it was read.
  const SimulateItem* Root() const { return root_; }
  const std::string& Directory() const { return directory_; }
  model::Protocol Protocol() const { return protocol_; }
  // Items made, the root included.
  std::size_t ItemCount() const { return itemCount_; }
  // Why the item cannot be synchronised (its folder or information cannot be read, its name is
  // not valid UTF-8); null for an ordinary item.
  const std::string* Problem(const SimulateItem& item) const;

 private:
  friend class SyncSimulator;

  SimulateItem* newRoot(bool isDir, std::int64_t size, const util::Time& modTime);
  // `count` default items in one block (the children of one folder).
  SimulateItem* newItems(std::size_t count);
  // A copy of `name` that lives as long as the tree.
  const char* storeName(std::string_view name);
  void setItem(SimulateItem& item, const SimulateItem* parent, std::string_view name, bool isDir,
               std::int64_t size, const util::Time& modTime);
  void setProblem(SimulateItem& item, std::string text);

  struct ItemBlock {
    SimulateItem* items;
    std::size_t used;
    std::size_t capacity;
  };

  model::Protocol protocol_;
  std::string directory_;
  SimulateItem* root_ = nullptr;
  std::size_t itemCount_ = 0;
  std::vector<ItemBlock> itemBlocks_;
  struct NameBlock {
    char* data;
    std::size_t size;
  };
  std::vector<NameBlock> nameBlocks_;
  char* nameNext_ = nullptr;
  std::size_t nameLeft_ = 0;
  // Rare: kept beside the items rather than in each of them. Nodes stay where they are, so
  // differences may point at the texts.
  std::unordered_map<const SimulateItem*, std::string> problems_;
  // Orphan folders of the target: fingerprints of their contents, and how many files they hold.
  std::unordered_map<const SimulateItem*, std::uint64_t> fingerprints_;
  std::unordered_map<const SimulateItem*, std::uint64_t> orphanFiles_;
  // Entries of the project folder's listing that became items.
  std::size_t rootEntries_ = 0;
  // Temporary files of earlier stores, below the project folder with a leading "/".
  std::vector<std::string> tempFiles_;
};

}  // namespace quorvane::engine
