#include "store/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <cerrno>
#include <memory>

#include "store/file_io.h"

namespace ota {

namespace {

// The hash, not the reads, sets the pace: from 64 KiB to 1 MiB per read the
// digest runs at the same speed, so the buffer stays small while the managed
// service is down (and fits a small board's L2 cache).
constexpr size_t kReadSize = 128 << 10;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct FdClose {
  int fd;
  ~FdClose() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> calculateFileMD5(const std::string& filePath) {
  if (auto ok = checkPath(filePath); !ok) return std::unexpected(ok.error());
  FdClose file{::open(filePath.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(osError("open", filePath, errno));
  (void)::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    return fail("md5 " + filePath + ": cannot start the digest");
  }
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadSize);
  for (;;) {
    ssize_t got = ::read(file.fd, buffer.get(), kReadSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("read", filePath, errno));
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<size_t>(got)) != 1) {
      return fail("md5 " + filePath + ": digest update failed");
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return fail("md5 " + filePath + ": digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace ota
