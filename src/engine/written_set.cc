/*
 * Files each path under its case key, so Find compares only the spellings that share a key and
 * lets `sameItem` decide.
 */
#include "engine/written_set.h"

#include "engine/text_checks.h"

namespace quorvane::engine {

// Marking "a/b/c" records "a/b/c", "a/b" and "a", in that order, each exact spelling once.
void WrittenSet::Mark(std::string_view path) {
  std::string p(path);
  while (!p.empty()) {
    auto& forms = forms_[CaseKey(p)];
    for (const auto& f : forms) {
      if (f == p) return;  // its parents are there already
    }
    forms.push_back(p);
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return;
    p.resize(slash);
  }
}

std::string WrittenSet::Find(const std::string& path, const SameItem& sameItem) const {
  if (forms_.empty()) return {};
  auto it = forms_.find(CaseKey(path));
  if (it == forms_.end()) return {};
  for (const auto& form : it->second) {
    if (form == path || sameItem(path, form)) return form;
  }
  return {};
}

}  // namespace quorvane::engine
