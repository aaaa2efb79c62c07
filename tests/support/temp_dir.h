// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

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
// Permission bits of path (fails the test when it cannot be stat'ed).
mode_t modeOf(const std::string& path);
// The names in dir, sorted; none when dir is missing.
std::vector<std::string> listDirectory(const std::string& dir);

// Single-quoted for /bin/sh.
std::string shellQuoted(std::string_view text);
// Writes a script through a close-on-exec descriptor and gives it mode: a
// descriptor of the script still open for writing in a spawned child would make
// executing it fail with ETXTBSY.
void writeScript(const std::string& path, std::string_view content, mode_t mode);

}  // namespace ota::testing
