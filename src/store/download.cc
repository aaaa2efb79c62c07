#include "store/download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "fd.h"
#include "store/file_digest.h"
#include "store/file_io.h"
#include "store/md5.h"
#include "store/ordered_writer.h"
#include "store/range_resume.h"

namespace ota {

namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kDownloadMode = 0666;
// Waits before each resume in a row that brought nothing new, in clock seconds.
constexpr std::array<std::int64_t, 5> kResumeWaitSeconds = {0, 2, 4, 8, 16};

// Writes the final answers' bodies straight into the file, piece by piece, and
// hashes them on the way: the first answer's from the start, each continuation's
// after what is there.
class FileSink : public BodySink {
 public:
  FileSink(const std::string& path, WriteEngine engine, bool withBlake2b)
      : path_(path), engine_(engine), md5_(path) {
    if (withBlake2b) blake2b_.emplace(path, DigestKind::kBlake2b512);
  }

  // The answers from now on are to requests for the rest of the file.
  void expectContinuations() { continuing_ = true; }

  Status begin(const AnswerHead& head) override {
    Status began = continuing_ ? continueWith(head) : start(head);
    if (!began && !fromStart_) ownFailure_ = true;
    return began;
  }

  Status write(std::string_view chunk) override {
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

  // Whether a transfer that failed may be continued: the file holds part of
  // a 200 answer that was not encoded, some body arrived in this download, and
  // the failure was not the file's own nor a refused continuation. Waits for
  // the writes under way: one that failed ends the download.
  bool mayContinue() {
    if (writer_ && !writer_->drain()) ownFailure_ = true;
    return !ownFailure_ && anchor_ && mostHeld_ > 0;
  }
  // Whether a write into the file failed (the writer may learn it only after
  // the transfer ended for a reason of its own).
  bool writeFailed() { return writer_ && !writer_->drain(); }
  std::uint64_t size() const { return static_cast<std::uint64_t>(written_); }
  std::uint64_t mostHeld() const { return static_cast<std::uint64_t>(mostHeld_); }
  const ResumeAnchor& anchor() const { return *anchor_; }
  // Whether the next request is to ask for the whole file again (a range
  // answered from another file dropped what was held).
  bool fromStart() const { return fromStart_; }
  // The status of the answer whose body is in the file.
  long status() const { return status_; }
  Result<std::string> digest() { return md5_.text(); }
  std::optional<Result<std::string>> blake2b() {
    if (!blake2b_) return std::nullopt;
    return blake2b_->text();
  }

  // Writes what is left, flushes and closes the file, when it was opened: a
  // package reported good must survive a power cut right after.
  Status close() { return writer_ ? writer_->finish() : Status{}; }

 private:
  Status start(const AnswerHead& head) {
    const std::string parent = parentDirectory(path_);
    struct stat info;
    if (::stat(parent.c_str(), &info) != 0) {
      if (errno != ENOENT) return std::unexpected(osError("stat", parent, errno));
      if (Status made = makeDirectories(parent, kDirectoryMode); !made) return made;
    }
    Fd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kDownloadMode));
    if (!file.valid()) return std::unexpected(osError("open", path_, errno));
    writer_.emplace(std::move(file), path_, engine_);
    status_ = head.status;
    anchor_ = resumeAnchorOf(head);
    return {};
  }

  // An answer to a request for the rest of the file.
  Status continueWith(const AnswerHead& head) {
    fromStart_ = false;
    // A server may label a range it sends with 200; its Content-Range tells.
    const bool partial =
        head.status == 206 || (head.status == 200 && !head.header("Content-Range").empty());
    if (partial) {
      // The held bytes are of a file the server no longer has: the whole of
      // the new one is asked for, by a request of its own.
      if (Status same = checkSameFile(head, *anchor_); !same) {
        if (Status emptied = empty(); !emptied) return emptied;
        fromStart_ = true;
        return same;
      }
      return checkContinuation(head, size(), *anchor_);
    }
    if (head.status != 200) return fail("下载文件失败，状态码: " + std::to_string(head.status));
    // The whole body again: the range was ignored, or the file changed.
    if (Status emptied = empty(); !emptied) return emptied;
    anchor_ = resumeAnchorOf(head);
    return {};
  }

  Status empty() {
    if (Status emptied = writer_->truncate(); !emptied) return emptied;
    written_ = 0;
    md5_.reset();
    if (blake2b_) blake2b_->reset();
    return {};
  }

  std::string path_;
  WriteEngine engine_;
  std::optional<OrderedWriter> writer_;
  off_t written_ = 0;
  off_t mostHeld_ = 0;
  Md5Stream md5_;
  std::optional<DigestStream> blake2b_;
  long status_ = 0;
  std::optional<ResumeAnchor> anchor_;
  bool continuing_ = false;
  bool fromStart_ = false;
  bool ownFailure_ = false;
};

HttpRequest packageRequest(std::string_view url, std::vector<HttpHeader> headers) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.headers = std::move(headers);
  // The digest came over the query's channel: a package may come from a plain mirror.
  request.mayLeaveHttps = true;
  return request;
}

// Asks for the rest of the body after each break, for as long as the resumes
// bring the file further than it ever was; returns how the last request ended.
// A transfer abandoned on a stop request is not resumed.
Result<long> resumeAfterBreaks(Result<long> ended, HttpClient& client, std::string_view url,
                               FileSink& sink, const RequestLimits& limits, Console& console,
                               Clock& clock) {
  size_t withoutProgress = 0;
  while (!ended && !stopRequested(limits.stop) && sink.mayContinue() &&
         withoutProgress < kResumeWaitSeconds.size()) {
    console.write("下载中断，从第 " + std::to_string(sink.size()) +
                  " 字节继续: " + ended.error().message + "\n");
    // A stop request ends the wait; the request after it then fails at once,
    // abandoned, before it connects.
    if (kResumeWaitSeconds[withoutProgress] > 0) {
      (void)clock.waitSeconds(kResumeWaitSeconds[withoutProgress]);
    }
    const std::uint64_t most = sink.mostHeld();
    sink.expectContinuations();
    std::vector<HttpHeader> range;
    if (!sink.fromStart()) range = rangeHeaders(sink.size(), sink.anchor());
    ended = client.stream(packageRequest(url, std::move(range)), sink, limits);
    withoutProgress = sink.mostHeld() > most ? 0 : withoutProgress + 1;
  }
  return ended;
}

}  // namespace

Result<DownloadedFile> downloadFile(std::string_view url, const std::string& filePath,
                                    const HttpClientSettings& clientSettings,
                                    const RequestLimits& limits, Console& console, Clock& clock,
                                    WriteEngine engine, bool withBlake2b) {
  if (Status valid = checkPath(filePath); !valid) return std::unexpected(valid.error());
  // A client of its own: the polling client's cookies stay out of downloads.
  HttpClient client(clientSettings);
  FileSink sink(filePath, engine, withBlake2b);
  Result<long> ended = client.stream(packageRequest(url, {}), sink, limits);
  ended = resumeAfterBreaks(std::move(ended), client, url, sink, limits, console, clock);
  // A write that failed explains a transfer that also failed better than the
  // transfer's own reason (a ring learns of a failed write late): close()
  // returns it.
  const bool wroteAll = !sink.writeFailed();
  Status closed = sink.close();
  if (!ended && wroteAll) return std::unexpected(ended.error());
  if (!closed) return std::unexpected(closed.error());
  if (!ended) return std::unexpected(ended.error());
  if (sink.status() != 200) return fail("下载文件失败，状态码: " + std::to_string(sink.status()));
  return DownloadedFile{.md5 = sink.digest(), .blake2b = sink.blake2b()};
}

}  // namespace ota
