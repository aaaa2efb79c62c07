#include "store/package_sink.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "fd.h"
#include "store/file_io.h"

namespace ota {

namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kDownloadMode = 0666;
constexpr size_t kReadSize = 128 << 10;

// Answers with which a proxy or a busy server turns away a request for a
// moment (its origin restarting, say): the rest is asked for again, later.
bool turnedAwayForNow(long status) {
  return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

}  // namespace

PackageSink::PackageSink(std::string path, WriteEngine engine, bool withBlake2b,
                         std::uint64_t largest, DiskReserve reserve)
    : path_(std::move(path)),
      engine_(engine),
      largest_(largest),
      reserve_(path_, reserve),
      md5_(path_) {
  if (withBlake2b) blake2b_.emplace(path_, DigestKind::kBlake2b512);
}

bool PackageSink::takeUp(const ResumeAnchor& anchor, std::uint64_t size) {
  Fd file(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
  Fd reading(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || !reading.valid() || ::fstat(file.get(), &info) != 0 ||
      static_cast<std::uint64_t>(info.st_size) != size) {
    return false;
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  std::uint64_t hashed = 0;
  for (;;) {
    const ssize_t got = readSome(reading.get(), buffer.get(), kReadSize);
    if (got <= 0) break;
    const std::string_view piece(buffer.get(), static_cast<size_t>(got));
    md5_.add(piece);
    if (blake2b_) blake2b_->add(piece);
    hashed += static_cast<std::uint64_t>(got);
  }
  if (hashed != size) {
    md5_.reset();
    if (blake2b_) blake2b_->reset();
    return false;
  }
  writer_.emplace(std::move(file), path_, engine_, static_cast<off_t>(size));
  written_ = mostHeld_ = static_cast<off_t>(size);
  anchor_ = anchor;
  status_ = 200;
  resuming_ = true;
  return true;
}

Result<std::vector<HttpHeader>> PackageSink::nextHeaders() {
  // A coding would make the bytes in the file other than the bytes sent: no
  // range of them could be asked for.
  std::vector<HttpHeader> headers{{"Accept-Encoding", "identity"}};
  askedRange_ = wantsRange();
  if (askedRange_) {
    for (HttpHeader& header : rangeHeaders(size(), *anchor_)) headers.push_back(std::move(header));
  } else if (written_ > 0) {
    if (Status emptied = empty(); !emptied) {
      ownFailure_ = true;
      return std::unexpected(emptied.error());
    }
  }
  return headers;
}

Status PackageSink::startOver() {
  resuming_ = wholeNext_ = appended_ = askedRange_ = false;
  mostHeld_ = 0;
  return writer_ ? empty() : Status{};
}

Status PackageSink::begin(const AnswerHead& head) {
  Status began;
  bool resumable = false;
  if (resuming_ && turnedAwayForNow(head.status)) {
    // Nothing of the body is taken: the bytes held stay.
    began = fail("续传请求暂时被拒绝，状态码: " + std::to_string(head.status));
    resumable = true;
  } else if (resuming_) {
    began = continueWith(head, resumable);
  } else {
    began = start(head);
  }
  if (!began && !resumable) ownFailure_ = true;
  return began;
}

Status PackageSink::write(std::string_view chunk) {
  if (largest_ > 0 && size() + chunk.size() > largest_) {
    ownFailure_ = true;
    return fail("安装包超过大小上限 " + bytesText(largest_));
  }
  if (Status fits = reserve_.adding(chunk.size(), size()); !fits) {
    ownFailure_ = true;
    return fits;
  }
  // Handed to the writer first: with a ring, the kernel copies the piece
  // into the page cache while it is hashed here.
  if (Status written = writer_->append(chunk); !written) {
    ownFailure_ = true;
    return written;
  }
  md5_.add(chunk);
  if (blake2b_) blake2b_->add(chunk);
  written_ += static_cast<off_t>(chunk.size());
  mostHeld_ = std::max(mostHeld_, written_);
  return {};
}

bool PackageSink::mayContinue() {
  if (writer_ && !writer_->drain()) ownFailure_ = true;
  return !ownFailure_ && anchor_ && mostHeld_ > 0;
}

std::optional<ResumeAnchor> PackageSink::keepable() const {
  if (ownFailure_ || !writer_ || !writer_->settled() || !wantsRange() || status_ != 200) {
    return std::nullopt;
  }
  return anchor_;
}

std::optional<Result<std::string>> PackageSink::blake2b() {
  if (!blake2b_) return std::nullopt;
  return blake2b_->text();
}

Status PackageSink::start(const AnswerHead& head) {
  if (!writer_) {
    if (Status opened = open(); !opened) return opened;
  } else if (written_ > 0) {
    if (Status emptied = empty(); !emptied) return emptied;
  }
  status_ = head.status;
  anchor_ = resumeAnchorOf(head);
  wholeNext_ = appended_ = false;
  return expect(announcedLength(head), 0);
}

Status PackageSink::continueWith(const AnswerHead& head, bool& resumable) {
  // A server may label a range it sends with 200; its Content-Range tells.
  const bool partial =
      head.status == 206 || (head.status == 200 && !head.header("Content-Range").empty());
  if (partial) {
    // The held bytes are of a file the server no longer has: the whole of
    // the new one is asked for, by a request of its own.
    if (Status same = checkSameFile(head, *anchor_); !same) {
      if (Status emptied = empty(); !emptied) return emptied;
      wholeNext_ = resumable = true;
      return same;
    }
    if (Status continues = checkContinuation(head, size(), *anchor_); !continues) return continues;
    if (Status fits = expect(announcedLength(head), size()); !fits) return fits;
    appended_ = true;
    return {};
  }
  if (head.status != 200) return fail("下载文件失败，状态码: " + std::to_string(head.status));
  // The whole body again: the range was ignored, or the file changed.
  if (askedRange_ && report_) report_("服务器未按范围续传，发送了整个文件");
  return start(head);
}

Status PackageSink::expect(std::optional<std::uint64_t> total, std::uint64_t from) {
  if (total && largest_ > 0 && *total > largest_) {
    return fail("安装包 " + bytesText(*total) + "，超过大小上限 " + bytesText(largest_));
  }
  std::optional<std::uint64_t> coming;
  if (total && *total >= from) coming = *total - from;
  return reserve_.expect(coming, size());
}

Status PackageSink::open() {
  const std::string parent = parentDirectory(path_);
  struct stat info {};
  if (::stat(parent.c_str(), &info) != 0) {
    if (errno != ENOENT) return std::unexpected(osError("stat", parent, errno));
    if (Status made = makeDirectories(parent, kDirectoryMode); !made) return made;
  }
  Fd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kDownloadMode));
  if (!file.valid()) return std::unexpected(osError("open", path_, errno));
  writer_.emplace(std::move(file), path_, engine_);
  return {};
}

Status PackageSink::empty() {
  if (Status emptied = writer_->truncate(); !emptied) return emptied;
  written_ = 0;
  md5_.reset();
  if (blake2b_) blake2b_->reset();
  return {};
}

}  // namespace ota
