#include "engine/simulate_tree.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace quorvane::engine {
namespace {

// Items per block: large enough that allocations are rare, small enough that the unused end
// of the last block stays a small share of a small tree.
constexpr std::size_t kItemBlock = 2048;
constexpr std::size_t kNameBlock = 64 * 1024;

// Blocks are mapped from the system rather than taken from the heap: a tree's memory goes back
// to the system when the tree goes, instead of staying behind as heap fragments after each run,
// and the unused end of the last block is never made resident.
void* mapBlock(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

}  // namespace

std::string_view SimulateItem::NameView() const {
  if (parent_ == nullptr) return "/";
  return {name_, nameLen_};
}

std::string SimulateItem::RelativePath() const {
  std::string path;
  AppendRelativePath(path);
  return path;
}

void SimulateItem::AppendRelativePath(std::string& out) const {
  if (parent_ == nullptr) {
    out.push_back('/');
    return;
  }
  std::size_t length = 0;
  for (const SimulateItem* p = this; p->parent_ != nullptr; p = p->parent_) {
    length += p->nameLen_ + 1;
  }
  const std::size_t start = out.size();
  out.resize(start + length, '/');
  std::size_t end = start + length;
  for (const SimulateItem* p = this; p->parent_ != nullptr; p = p->parent_) {
    end -= p->nameLen_;
    if (p->nameLen_ != 0) std::memcpy(out.data() + end, p->name_, p->nameLen_);
    --end;  // the "/" before the name is already there
  }
}

std::string SimulateItem::FullPath() const {
  std::vector<std::string> elements;
  for (const SimulateItem* p = this; p != nullptr; p = p->parent_) {
    elements.emplace_back(p->name_, p->nameLen_);
  }
  std::reverse(elements.begin(), elements.end());
  return model::Protocol::FromNumber(protocol_).PathJoin(elements);
}

SimulateTree::SimulateTree(model::Protocol protocol, std::string directory)
    : protocol_(protocol), directory_(std::move(directory)) {}

SimulateTree::~SimulateTree() {
  for (ItemBlock& block : itemBlocks_) {
    for (std::size_t i = 0; i < block.used; ++i) block.items[i].~SimulateItem();
    ::munmap(block.items, block.capacity * sizeof(SimulateItem));
  }
  for (const NameBlock& block : nameBlocks_) ::munmap(block.data, block.size);
}

SimulateItem* SimulateTree::newItems(std::size_t count) {
  if (count == 0) return nullptr;
  if (itemBlocks_.empty() || itemBlocks_.back().capacity - itemBlocks_.back().used < count) {
    const std::size_t capacity = std::max(kItemBlock, count);
    auto* raw = static_cast<SimulateItem*>(mapBlock(capacity * sizeof(SimulateItem)));
    itemBlocks_.push_back({raw, 0, capacity});
  }
  ItemBlock& block = itemBlocks_.back();
  SimulateItem* items = block.items + block.used;
  for (std::size_t i = 0; i < count; ++i) {
    new (items + i) SimulateItem();
    items[i].protocol_ = protocol_.Number();
  }
  block.used += count;
  itemCount_ += count;
  return items;
}

const char* SimulateTree::storeName(std::string_view name) {
  if (name.size() > nameLeft_) {
    const std::size_t size = std::max(kNameBlock, name.size());
    nameBlocks_.push_back({static_cast<char*>(mapBlock(size)), size});
    nameNext_ = nameBlocks_.back().data;
    nameLeft_ = size;
  }
  char* stored = nameNext_;
  if (!name.empty()) std::memcpy(stored, name.data(), name.size());
  nameNext_ += name.size();
  nameLeft_ -= name.size();
  return stored;
}

void SimulateTree::setItem(SimulateItem& item, const SimulateItem* parent, std::string_view name,
                           bool isDir, std::int64_t size, const util::Time& modTime) {
  item.parent_ = parent;
  item.name_ = storeName(name);
  item.nameLen_ = static_cast<std::uint32_t>(name.size());
  item.isDir_ = isDir;
  item.size_ = size;
  item.modTime_ = modTime;
}

const std::string* SimulateTree::Problem(const SimulateItem& item) const {
  if ((item.flags_ & SimulateItem::kProblem) == 0) return nullptr;
  auto it = problems_.find(&item);
  return it == problems_.end() ? nullptr : &it->second;
}

void SimulateTree::setProblem(SimulateItem& item, std::string text) {
  problems_[&item] = std::move(text);
  item.flags_ |= SimulateItem::kProblem;
}

SimulateItem* SimulateTree::newRoot(bool isDir, std::int64_t size, const util::Time& modTime) {
  root_ = newItems(1);
  setItem(*root_, nullptr, directory_, isDir, size, modTime);
  return root_;
}

}  // namespace quorvane::engine
