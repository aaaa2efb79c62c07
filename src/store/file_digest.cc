#include "store/file_digest.h"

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

const EVP_MD* algorithmOf(DigestKind kind) {
  return kind == DigestKind::kMd5 ? EVP_md5() : EVP_blake2b512();
}

const char* nameOf(DigestKind kind) { return kind == DigestKind::kMd5 ? "md5" : "blake2b"; }

}  // namespace

struct DigestStream::Context {
  std::string subject;
  DigestKind kind = DigestKind::kMd5;
  EVP_MD_CTX* evp = EVP_MD_CTX_new();
  std::optional<std::string> failure;

  ~Context() { EVP_MD_CTX_free(evp); }
};

DigestStream::DigestStream(std::string subject, DigestKind kind)
    : context_(std::make_unique<Context>()) {
  context_->subject = std::move(subject);
  context_->kind = kind;
  reset();
}

DigestStream::~DigestStream() = default;

void DigestStream::reset() {
  context_->failure.reset();
  if (context_->evp == nullptr ||
      EVP_DigestInit_ex(context_->evp, algorithmOf(context_->kind), nullptr) != 1) {
    context_->failure = "cannot start the digest";
  }
}

void DigestStream::add(std::string_view bytes) {
  if (context_->failure) return;
  if (EVP_DigestUpdate(context_->evp, bytes.data(), bytes.size()) != 1) {
    context_->failure = "digest update failed";
  }
}

Result<std::string> DigestStream::text() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!context_->failure && EVP_DigestFinal_ex(context_->evp, digest, &length) != 1) {
    context_->failure = "digest failed";
  }
  if (context_->failure) {
    return fail(std::string(nameOf(context_->kind)) + " " + context_->subject + ": " +
                *context_->failure);
  }
  // The context is spent: what is added next starts a new digest.
  reset();
  return hexText(digest, length);
}

Result<std::string> calculateFileDigest(const std::string& filePath, DigestKind kind) {
  if (auto ok = checkPath(filePath); !ok) return std::unexpected(ok.error());
  Fd file(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(osError("open", filePath, errno));
  (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  DigestStream digest(filePath, kind);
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
