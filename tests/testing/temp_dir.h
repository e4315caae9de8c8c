#pragma once

#include <filesystem>
#include <string>

namespace quorvane::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away. Shared by every test that touches the file system.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `content` to the relative path, creating folders on the way.
  std::filesystem::path WriteFile(const std::string& relative, const std::string& content) const;
  std::string ReadFile(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quorvane::testing
