// A small tmpfs mounted for a test, for file systems that fill up.
#pragma once

#include <cstddef>
#include <string>

namespace ota::testing {

// A tmpfs of the given size mounted over path (created when missing) until the
// object goes away. mounted() is false when mounting is not possible (not root,
// no permission), with the reason.
class TmpfsMount {
 public:
  TmpfsMount(std::string path, size_t bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace ota::testing
