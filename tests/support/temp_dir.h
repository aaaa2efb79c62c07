// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <string>
#include <string_view>

namespace ota::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view parent = "");  // default: $TMPDIR or /tmp
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Small file helpers for fixtures; they abort the test on failure.
void writeFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);
bool exists(const std::string& path);

}  // namespace ota::testing
