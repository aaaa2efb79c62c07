#include "store/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/file_io.h"

namespace ota {

namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kDownloadMode = 0666;
// Writeback of what has arrived is started every so many bytes, so the disk
// writes while the network delivers and the flush at the end finds little left.
constexpr off_t kWritebackStep = 8 << 20;

// Writes the final answer's body straight into the file, piece by piece.
class FileSink : public BodySink {
 public:
  explicit FileSink(const std::string& path) : path_(path) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  Status begin(long) override {
    const std::string parent = parentDirectory(path_);
    struct stat info;
    if (::stat(parent.c_str(), &info) != 0) {
      if (errno != ENOENT) return std::unexpected(osError("stat", parent, errno));
      if (Status made = makeDirectories(parent, kDirectoryMode); !made) return made;
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kDownloadMode);
    if (fd_ < 0) return std::unexpected(osError("open", path_, errno));
    return {};
  }

  Status write(std::string_view chunk) override {
    while (!chunk.empty()) {
      ssize_t written = ::write(fd_, chunk.data(), chunk.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(osError("write", path_, errno));
      }
      chunk.remove_prefix(static_cast<size_t>(written));
      written_ += written;
    }
    if (written_ - writebackFrom_ >= kWritebackStep) {
      // Only starts the writes; a failure of theirs is reported by the flush in close().
      (void)::sync_file_range(fd_, writebackFrom_, written_ - writebackFrom_,
                              SYNC_FILE_RANGE_WRITE);
      writebackFrom_ = written_;
    }
    return {};
  }

  // Flushes and closes the file, when it was opened: a package reported good
  // must survive a power cut right after.
  Status close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0) {
      int syncErrno = errno;
      ::close(fd);
      return std::unexpected(osError("sync", path_, syncErrno));
    }
    if (::close(fd) != 0) return std::unexpected(osError("close", path_, errno));
    return {};
  }

 private:
  std::string path_;
  int fd_ = -1;
  off_t written_ = 0;
  off_t writebackFrom_ = 0;
};

}  // namespace

Status downloadFile(std::string_view url, const std::string& filePath,
                    const RequestLimits& limits) {
  if (Status valid = checkPath(filePath); !valid) return valid;
  // A client of its own: the polling client's cookies stay out of downloads.
  HttpClient client;
  FileSink sink(filePath);
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  // The digest came over the query's channel: a package may come from a plain mirror.
  request.mayLeaveHttps = true;
  Result<long> status = client.stream(request, sink, limits);
  Status closed = sink.close();
  if (!status) return std::unexpected(status.error());
  if (!closed) return closed;
  if (*status != 200) return fail("下载文件失败，状态码: " + std::to_string(*status));
  return {};
}

}  // namespace ota
