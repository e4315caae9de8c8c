#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/simulate_file_item.h"
#include "engine/simulate_tree.h"
#include "engine/sync_simulator.h"
#include "model/enums.h"

namespace quorvane::engine {

// The result items of one simulation, in the simulator's order. Immutable once made; shared
// between the copies of a run's state.
//
// A simulation's items are not stored as records: each item is two pointers into the scanned
// trees (which the list keeps) and a few bytes of type, reason and flags, and a record is made
// only when asked for (Get, operator[]). Paths are built from the trees, so a million items cost
// the trees plus 24 bytes each, and everything goes back to the system when the last copy of
// the list goes.
//
// Lists made from records (tests, tools) keep the records as given.
class SimulateResults {
 public:
  SimulateResults() = default;
  explicit SimulateResults(std::vector<SimulateFileItem> items);
  // The items of a successful simulation: one per difference, in order. Takes the differences
  // and the trees; deletions are not preselected when the origin was empty.
  static SimulateResults FromSimulation(SyncSimulateResult& result);

  SimulateResults(SimulateResults&&) = default;
  SimulateResults& operator=(SimulateResults&&) = default;
  SimulateResults(const SimulateResults&) = delete;
  SimulateResults& operator=(const SimulateResults&) = delete;

  std::size_t size() const { return fromTrees() ? entries_.size() : items_.size(); }
  bool empty() const { return size() == 0; }

  // Item `i` as a record, written into `out` so that a loop over many items reuses its buffers.
  void Get(std::size_t i, SimulateFileItem& out) const;
  SimulateFileItem operator[](std::size_t i) const {
    SimulateFileItem item;
    Get(i, item);
    return item;
  }
  model::ProjectSyncFileType Type(std::size_t i) const;
  model::ProjectSyncFileReason Reason(std::size_t i) const;
  // Appends the item's path (leading "/") to `out`.
  void AppendPath(std::size_t i, std::string& out) const;
  // The first item whose path is `path` (leading "/"), if any.
  std::optional<std::size_t> Find(std::string_view path) const;

  // Positions of the items in display order: by type (modified, deleted, skipped, unmodified,
  // any other), then by path in byte order; items with the same type and path keep their
  // order. Simulation lists are ordered by walking the trees with each folder's entries sorted
  // (the same order, at a fraction of the cost of comparing whole paths); the walk's order is
  // checked, and the lists it cannot order are sorted by path texts.
  std::vector<std::uint32_t> DisplayOrder() const;

  // Iteration yields records by value.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = SimulateFileItem;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = SimulateFileItem;
    iterator(const SimulateResults* list, std::size_t i) : list_(list), i_(i) {}
    SimulateFileItem operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const SimulateResults* list_;
    std::size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  enum Flag : std::uint8_t {
    kComparable = 1,
    kNotPreselected = 2,
    kProblem = 4,      // the problem text is in problems_
    kFingerprint = 8,  // the orphan folder's fingerprint is in fingerprints_
  };
  struct Entry {
    const SimulateItem* origin;
    const SimulateItem* target;
    std::uint8_t type;
    std::uint8_t reason;
    std::uint8_t cause;
    std::uint8_t flags;
  };

  bool fromTrees() const { return treeMode_; }
  const SimulateItem* pathItem(const Entry& e) const {
    return e.origin != nullptr ? e.origin : e.target;
  }
  // Rare values, by item position.
  template <typename T>
  static const T* lookup(const std::vector<std::pair<std::uint32_t, T>>& table, std::size_t i);

  bool orderByTrees(std::vector<std::uint32_t>& order) const;
  void orderByPaths(std::vector<std::uint32_t>& order) const;

  std::vector<Entry> entries_;
  std::vector<std::pair<std::uint32_t, std::string>> problems_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> fingerprints_;
  std::shared_ptr<const SimulateTree> originTree_;
  std::shared_ptr<const SimulateTree> targetTree_;
  std::vector<SimulateFileItem> items_;
  bool treeMode_ = false;
};

}  // namespace quorvane::engine
