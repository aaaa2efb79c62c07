// Times the agent's own data path: the package download, which hashes the
// package as it writes it, as the update procedure runs it; or calculateFileMD5
// alone.
//
//   data_path_bench fetch URL FILE         download URL into FILE with its digest
//   data_path_bench fetch-signed URL FILE  the same with the BLAKE2b-512 beside the
//                                          MD5, as a build with release keys downloads
//   data_path_bench digest FILE            digest FILE
//
// Prints one line of key=value pairs (seconds as decimals, sizes in bytes):
//   bytes=N download_s=X digest_s=Y total_s=Z md5=HEX peak_rss_kib=K
// (fetch-signed adds blake2b=HEX).
// digest_s is 0 for fetch (the digest is part of the download), download_s is
// 0 for digest. Exits 1 with the failure on standard error.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "clock.h"
#include "console.h"
#include "http/http_client.h"
#include "settings.h"
#include "store/download.h"
#include "store/md5.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's peak resident memory so far (VmHWM), 0 when unreadable.
long peakResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

int usage() {
  std::cerr << "usage: data_path_bench fetch URL FILE\n"
               "       data_path_bench fetch-signed URL FILE\n"
               "       data_path_bench digest FILE\n";
  return 2;
}

int report(const std::string& path, const ota::Result<std::string>& digest, double downloadSeconds,
           double digestSeconds) {
  if (!digest) {
    std::cerr << "digest failed: " << digest.error().message << "\n";
    return 1;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    std::cerr << "cannot stat " << path << "\n";
    return 1;
  }
  std::printf("bytes=%lld download_s=%.6f digest_s=%.6f total_s=%.6f md5=%s peak_rss_kib=%ld\n",
              static_cast<long long>(info.st_size), downloadSeconds, digestSeconds,
              downloadSeconds + digestSeconds, digest->c_str(), peakResidentKib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view mode = argv[1];
  if ((mode == "fetch" || mode == "fetch-signed") && argc == 4) {
    const bool withBlake2b = mode == "fetch-signed";
    const std::string path = argv[3];
    // The bounds the agent gives its package downloads, but for the free space
    // it leaves: this machine's disk is not the device's (a look at the space
    // every 8 MiB costs nothing that shows here).
    const ota::DownloadLimits limits{
        .request = {.stall = std::chrono::milliseconds(ota::settings::kDownloadStallMs)},
        .largest = ota::settings::kPackageSizeLimitBytes};
    ota::FdConsole console(2);
    ota::SystemClock clock(ota::settings::kWaitUnitMs);
    Clock::time_point start = Clock::now();
    ota::PackageDownloader downloader(path,
                                      {.userAgent = ota::settings::kUserAgent,
                                       .trustedAuthorities = ota::settings::kCaCertificates},
                                      limits, console, clock, ota::WriteEngine::kRing, withBlake2b);
    ota::Result<ota::DownloadedFile> downloaded = downloader.download(argv[2]);
    double downloadSeconds = secondsSince(start);
    if (!downloaded) {
      std::cerr << "download failed: " << downloaded.error().message << "\n";
      return 1;
    }
    if (withBlake2b) {
      if (!downloaded->blake2b || !*downloaded->blake2b) {
        std::cerr << "no blake2b digest\n";
        return 1;
      }
      std::printf("blake2b=%s ", downloaded->blake2b->value().c_str());
    }
    return report(path, downloaded->md5, downloadSeconds, 0.0);
  }
  if (mode == "digest" && argc == 3) {
    Clock::time_point start = Clock::now();
    ota::Result<std::string> digest = ota::calculateFileMD5(argv[2]);
    return report(argv[2], digest, 0.0, secondsSince(start));
  }
  return usage();
}
