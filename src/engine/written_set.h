#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvane::engine {

// The target paths written during a synchronisation and the folders above them, as paths below
// the target folder ("/" separators, no leading one). A later deletion in the same run must not
// remove any of them, also when the target takes the deleted path for a written one despite
// letter case.
class WrittenSet {
 public:
  // Whether two paths below the target folder name the same item on the target.
  using SameItem = std::function<bool(const std::string& a, const std::string& b)>;

  bool Empty() const { return forms_.empty(); }
  // Records a written path and every folder above it.
  void Mark(std::string_view path);
  // The recorded path that `path` names under `sameItem`, or empty. Candidates come from the
  // case key (engine/text_checks.h); `sameItem` settles each one.
  std::string Find(const std::string& path, const SameItem& sameItem) const;

 private:
  std::unordered_map<std::string, std::vector<std::string>> forms_;
};

}  // namespace quorvane::engine
