// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace ota_server::testing {

class TestDir {
 public:
  TestDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ota-server-test.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
    path_ = pattern;
  }
  ~TestDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes a file below the directory, creating its parents.
  std::string write(std::string_view name, std::string_view content) const {
    std::filesystem::path file = *this / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << file;
    return file.string();
  }

 private:
  std::string path_;
};

// What minisign -S wrote for a throwaway key (the file held "hello\n").
inline constexpr const char* kMinisignSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUQwaThmQriQFovqTVenJ26fuAyULkKldV3hcOIKcWA0MCt/"
    "vsaukAxrSe5tiBPVQ9QsolOT5m6OgIlztuPfX20KjsQ77sx4"
    "pQs=\n"
    "trusted comment: ota-agent release 1.1\n"
    "JkgRyCZpY1bH1N7UwMZiTOMdrpxSOfM3r5VzsErRRbjrol08UrSMUJgffZIFViGsvIEZkW98EhqF8ZZa4IQZCw==\n";

}  // namespace ota_server::testing
