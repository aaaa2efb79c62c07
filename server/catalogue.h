// The releases the server offers: one sub-directory per version, each holding the
// package file "main" (and optionally a "description" text file, the
// package's minisign signature "main.minisig", and zstd patches that make it
// from older releases, "patches/<version>.zst").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ota_server {

// A patch that makes a release's package from the package of another release,
// as `zstd --patch-from=<from>/main <release>/main` makes it.
struct Patch {
  std::string fromVersion;
  std::string path;
  std::uint64_t size = 0;
  std::string md5;      // of the patch itself, its validator
  std::string fromMd5;  // of the package it applies to
};

struct Release {
  std::string version;
  std::string packagePath;
  std::uint64_t size = 0;
  std::string md5;
  std::string description;
  // The text of "main.minisig" beside the package; empty without one.
  std::string signature = {};
  // The patches from other releases served, newest first.
  std::vector<Patch> patches = {};

  const Patch* findPatch(std::string_view fromVersion) const;
};

class Catalogue {
 public:
  // Reads every release under dir and digests its package. Fails on a release
  // whose name is not a safe version name or that has no regular file "main",
  // whose "main.minisig" is not a minisign signature, or whose "patches" holds
  // anything but regular files named "<version>.zst". A patch from a version
  // that is not served (it has no package to name) is passed over.
  static std::expected<Catalogue, std::string> load(const std::string& dir);

  const Release* find(std::string_view version) const;
  // Highest version first.
  const std::vector<Release>& releases() const { return releases_; }
  const Release* highest() const { return releases_.empty() ? nullptr : &releases_.front(); }

 private:
  std::vector<Release> releases_;
};

// A version name that is one path component, needs no escaping in a URL and
// cannot disturb a log line: letters, digits and . _ - + ~, not starting with a dot.
bool isSafeVersionName(std::string_view name);

// Orders version names: runs of digits compare as numbers (1.9 < 1.10), other
// bytes one by one; names equal in that order compare by their bytes.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace ota_server
