#include "store/download.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "store/file_io.h"
#include "store/package_sink.h"

namespace ota {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits before each resume in a row that brought nothing new, in clock seconds.
constexpr std::array<std::int64_t, 5> kResumeWaitSeconds = {0, 2, 4, 8, 16};

// Why a break starts the file over instead of asking for the rest.
constexpr std::string_view kNoValidator =
    "（回答没有强 ETag，也没有早于 Date 的 Last-Modified，不能续传）";

// How far past the download's deadline a request may run.
constexpr std::chrono::milliseconds kPastTheDeadline{5};

// The one line of every resume and start over.
std::string resumeLine(std::uint64_t from, std::string_view why) {
  return "下载中断，从第 " + std::to_string(from) + " 字节继续: " + std::string(why) + "\n";
}

// "900 秒", or in milliseconds when it is no whole number of seconds.
std::string durationText(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " 秒";
  return std::to_string(bound.count()) + " 毫秒";
}

HttpRequest packageRequest(std::string_view url, std::vector<HttpHeader> headers) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.headers = std::move(headers);
  // The digest came over the query's channel: a package may come from a plain mirror.
  request.mayLeaveHttps = true;
  return request;
}

// The download's own bound on its whole time, when it has one.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds whole)
      : whole_(whole), at_(SteadyClock::now() + whole) {}

  bool bounded() const { return whole_.count() > 0; }
  bool passed() const { return bounded() && SteadyClock::now() >= at_; }
  // The limits of a request that must end by the deadline. A little past it:
  // libcurl ends a request up to a millisecond early, and the request must end
  // no earlier than the deadline for passed() to tell that it ended there.
  RequestLimits bound(RequestLimits limits) const {
    if (!bounded()) return limits;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - SteadyClock::now());
    const auto rest = std::max(left, std::chrono::milliseconds(0)) + kPastTheDeadline;
    if (limits.total.count() == 0 || rest < limits.total) limits.total = rest;
    return limits;
  }
  std::chrono::milliseconds whole() const { return whole_; }

 private:
  std::chrono::milliseconds whole_;
  SteadyClock::time_point at_;
};

// One pass of a download: the requests for the package, from the first to the
// one that brings its body to the end or the last resume; how that one ended.
class Pass {
 public:
  Pass(HttpClient& client, std::string_view url, PackageSink& sink, const RequestLimits& limits,
       const Deadline& deadline, Console& console, Clock& clock)
      : client_(client),
        url_(url),
        sink_(sink),
        limits_(limits),
        deadline_(deadline),
        console_(console),
        clock_(clock) {}

  Result<long> run() {
    Result<long> ended = request();
    size_t withoutProgress = 0;
    // A transfer abandoned on a stop request is not resumed.
    while (!ended && !stopRequested(limits_.stop) && sink_.mayContinue() &&
           withoutProgress < kResumeWaitSeconds.size() && !deadline_.passed()) {
      std::string why = ended.error().message;
      if (!sink_.hasValidator()) why += kNoValidator;
      console_.write(resumeLine(sink_.nextOffset(), why));
      // A stop request ends the wait; the request after it then fails at once,
      // abandoned, before it connects.
      if (kResumeWaitSeconds[withoutProgress] > 0) {
        (void)clock_.waitSeconds(kResumeWaitSeconds[withoutProgress]);
      }
      const std::uint64_t most = sink_.mostHeld();
      sink_.expectContinuations();
      ended = request();
      withoutProgress = sink_.mostHeld() > most ? 0 : withoutProgress + 1;
    }
    return ended;
  }

 private:
  Result<long> request() {
    Result<std::vector<HttpHeader>> headers = sink_.nextHeaders();
    if (!headers) return std::unexpected(headers.error());
    return client_.stream(packageRequest(url_, std::move(*headers)), sink_,
                          deadline_.bound(limits_));
  }

  HttpClient& client_;
  std::string_view url_;
  PackageSink& sink_;
  const RequestLimits& limits_;
  const Deadline& deadline_;
  Console& console_;
  Clock& clock_;
};

}  // namespace

PackageDownloader::PackageDownloader(std::string filePath, HttpClientSettings client,
                                     DownloadLimits limits, Console& console, Clock& clock,
                                     WriteEngine engine, bool withBlake2b)
    : filePath_(std::move(filePath)),
      client_(std::move(client)),
      limits_(limits),
      console_(console),
      clock_(clock),
      engine_(engine),
      withBlake2b_(withBlake2b) {}

bool PackageDownloader::keepsPartOf(std::string_view url, std::string_view md5) const {
  return kept_ && kept_->url == url && kept_->md5 == md5;
}

Result<DownloadedFile> PackageDownloader::download(std::string_view url, std::string_view md5) {
  if (Status valid = checkPath(filePath_); !valid) return std::unexpected(valid.error());
  const Deadline deadline(limits_.whole);
  // A client of its own: the polling client's cookies stay out of downloads.
  HttpClient client(client_);
  PackageSink sink(filePath_, engine_, withBlake2b_, limits_.largest, limits_.reserve);
  sink.onStartOver([this](std::string_view why) { console_.write(resumeLine(0, why)); });
  // The file is this download's from now on, whatever it held.
  const std::optional<KeptPart> kept = std::exchange(kept_, std::nullopt);
  if (kept && kept->url == url && kept->md5 == md5 && sink.takeUp(kept->anchor, kept->size)) {
    console_.write(resumeLine(kept->size, kept->why));
  }
  Pass pass(client, url, sink, limits_.request, deadline, console_, clock_);
  Result<long> ended = pass.run();
  Result<std::string> digest = sink.digest();
  if (ended && sink.status() == 200 && sink.appended() && !md5.empty() && digest &&
      *digest != md5 && !deadline.passed() && !stopRequested(limits_.request.stop)) {
    // Spliced from two files its validator did not tell apart: only a download
    // of the whole can be trusted.
    console_.write(resumeLine(0, "续传后的文件 MD5 值 " + *digest + " 与应答的不符"));
    Status emptied = sink.startOver();
    ended = emptied ? pass.run() : std::unexpected(emptied.error());
    digest = sink.digest();
  }

  // A write that failed explains a transfer that also failed better than the
  // transfer's own reason (a ring learns of a failed write late): close()
  // returns it.
  const bool wroteAll = !sink.writeFailed();
  if (!ended && wroteAll && deadline.passed() && sink.mayContinue()) {
    std::string why = "下载超过总时限 " + durationText(deadline.whole());
    const std::optional<ResumeAnchor> anchor = sink.keepable();
    if (Status closed = sink.close(); anchor && closed) {
      why += "，已下载的 " + std::to_string(sink.size()) + " 字节留待下次续传";
      kept_ = KeptPart{.url = std::string(url),
                       .md5 = std::string(md5),
                       .anchor = *anchor,
                       .size = sink.size(),
                       .why = why};
    }
    return fail(why);
  }
  Status closed = sink.close();
  if (!ended && wroteAll) return std::unexpected(ended.error());
  if (!closed) return std::unexpected(closed.error());
  if (!ended) return std::unexpected(ended.error());
  if (sink.status() != 200) return fail("下载文件失败，状态码: " + std::to_string(sink.status()));
  return DownloadedFile{.md5 = std::move(digest), .blake2b = sink.blake2b()};
}

}  // namespace ota
