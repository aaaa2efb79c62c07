/*
 * Computes a file's MD5 and its byte count in one pass with a fixed buffer, so the file's size
 * does not matter for memory. digestFile feeds each piece it reads to an OpenSSL context and turns
 * the raw digest into text at the end. Two small owner types release the descriptor and the
 * context on whichever path the function returns. Failures come back as text.
 */
#include "file_md5.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace ota_server {

namespace {

struct ClosesFd {
  int fd;
  ~ClosesFd() { ::close(fd); }
};

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::expected<FileDigest, std::string> digestFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  ClosesFd closer{fd};

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    return std::unexpected("MD5 is not available");
  }
  FileDigest digest;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal can interrupt the read before a byte arrives, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n));
    digest.size += static_cast<std::uint64_t>(n);
  }
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int rawLength = 0;
  if (EVP_DigestFinal_ex(context.get(), raw, &rawLength) != 1) {
    return std::unexpected("MD5 of " + path + " failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // High half first: byte 0x2a gives "2a", so MD5's 16 bytes give 32 characters.
  for (unsigned int i = 0; i < rawLength; ++i) {
    digest.md5 += kHex[raw[i] >> 4];
    digest.md5 += kHex[raw[i] & 0x0f];
  }
  return digest;
}

}  // namespace ota_server
