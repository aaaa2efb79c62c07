#include "store/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <cerrno>
#include <optional>
#include <utility>

#include "fd.h"
#include "hex.h"
#include "store/file_io.h"

namespace ota {

namespace {

// The hash, not the reads, sets the pace: from 64 KiB to 1 MiB per read the
// digest runs at the same speed, so the buffer stays small while the managed
// service is down (and fits a small board's L2 cache).
constexpr size_t kReadSize = 128 << 10;

}  // namespace

struct Md5Stream::Context {
  std::string subject;
  EVP_MD_CTX* evp = EVP_MD_CTX_new();
  std::optional<std::string> failure;

  ~Context() { EVP_MD_CTX_free(evp); }
};

Md5Stream::Md5Stream(std::string subject) : context_(std::make_unique<Context>()) {
  context_->subject = std::move(subject);
  reset();
}

Md5Stream::~Md5Stream() = default;

void Md5Stream::reset() {
  context_->failure.reset();
  if (context_->evp == nullptr || EVP_DigestInit_ex(context_->evp, EVP_md5(), nullptr) != 1) {
    context_->failure = "cannot start the digest";
  }
}

void Md5Stream::add(std::string_view bytes) {
  if (context_->failure) return;
  if (EVP_DigestUpdate(context_->evp, bytes.data(), bytes.size()) != 1) {
    context_->failure = "digest update failed";
  }
}

Result<std::string> Md5Stream::text() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!context_->failure && EVP_DigestFinal_ex(context_->evp, digest, &length) != 1) {
    context_->failure = "digest failed";
  }
  if (context_->failure) return fail("md5 " + context_->subject + ": " + *context_->failure);
  // The context is spent: what is added next starts a new digest.
  reset();
  return hexText(digest, length);
}

Result<std::string> calculateFileMD5(const std::string& filePath) {
  if (auto ok = checkPath(filePath); !ok) return std::unexpected(ok.error());
  Fd file(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(osError("open", filePath, errno));
  (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  Md5Stream digest(filePath);
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  for (;;) {
    Result<size_t> got = readSome(file.get(), buffer.get(), kReadSize, filePath);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    digest.add(std::string_view(buffer.get(), *got));
  }
  return digest.text();
}

}  // namespace ota
