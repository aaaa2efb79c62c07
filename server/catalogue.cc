/*
 * Turns a directory tree of releases into a sorted list held in memory. Catalogue::load goes over
 * the sub-directories once, checking each name and reading the package, description, signature and
 * patches; the first failure abandons the whole load. It then sorts the releases, and only after
 * that ties patches to the releases they start from, since such a release may have been read
 * later. Lookups return pointers into the lists the catalogue holds.
 */
#include "catalogue.h"

#include "file_md5.h"
#include "release_signature.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace ota_server {

namespace fs = std::filesystem;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Moves at past the digits and returns them without leading zeros, keeping the last digit so that
// "000" gives "0". With "1.010" and at 2 it returns "10" and leaves at on 5.
std::string_view digitRun(std::string_view text, size_t& at) {
  size_t start = at;
  while (at < text.size() && isDigit(text[at])) ++at;
  std::string_view run = text.substr(start, at - start);
  while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
  return run;
}

// Writes the text as a JSON string into a buffer that is then dropped; with the validating flag
// the writer returns false on a malformed sequence.
bool isValidUtf8(const std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                    rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>
      writer(buffer);
  return writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

std::expected<std::string, std::string> readDescription(const fs::path& path) {
  std::error_code ec;
  // The description is optional: a missing file gives an empty string, not an error.
  if (!fs::exists(path, ec)) return std::string();
  std::ifstream in(path, std::ios::binary);
  // On some platforms a stream opens a directory without complaint, so the file type is tested
  // too.
  if (!fs::is_regular_file(path, ec) || !in.is_open()) {
    return std::unexpected(path.string() + " cannot be read as a text file");
  }
  std::string description{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(path.string() + " cannot be read");
  while (!description.empty() &&
         std::string_view(" \t\r\n\v\f").find(description.back()) != std::string_view::npos) {
    description.pop_back();
  }
  if (!isValidUtf8(description)) return std::unexpected(path.string() + " is not valid UTF-8");
  return description;
}

constexpr std::string_view kPatchSuffix = ".zst";

// The patches in a release's "patches" directory, by the version each applies to.
std::expected<std::vector<Patch>, std::string> readPatches(const fs::path& dir) {
  std::vector<Patch> patches;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return patches;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string from = name;
    // A name without the suffix stays whole and is refused below; ".zst" alone leaves an empty
    // version, which isSafeVersionName refuses.
    if (from.ends_with(kPatchSuffix)) from.resize(from.size() - kPatchSuffix.size());
    if (!name.ends_with(kPatchSuffix) || !isSafeVersionName(from) || !it->is_regular_file(ec)) {
      return std::unexpected(it->path().string() +
                             ": a patch is a regular file named after the version it applies "
                             "to, \"<version>.zst\"");
    }
    auto digest = digestFile(it->path().string());
    if (!digest) return std::unexpected(digest.error());
    // The empty last field is fromMd5, which Catalogue::load fills in once it has read all the
    // releases.
    patches.push_back(Patch{from, it->path().string(), digest->size, digest->md5, ""});
  }
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  return patches;
}

}  // namespace

bool isSafeVersionName(std::string_view name) {
  // Refusing a leading dot also keeps out "." and "..", which would name other directories.
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
           std::string_view("._-+~").find(c) != std::string_view::npos;
  });
}

// For 1.9 and 1.10 the runs "1" and the dots match, then "9" is shorter than "10", so the result
// is -1.
int compareVersions(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::string_view left = digitRun(a, i);
      std::string_view right = digitRun(b, j);
      // Without leading zeros the longer run is the larger number, and equal lengths compare as
      // text. Nothing is converted to an integer, so long runs cannot overflow.
      if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
      if (int order = left.compare(right); order != 0) return order < 0 ? -1 : 1;
      continue;
    }
    // Compared as unsigned, bytes from 0x80 up sort after ASCII whether or not char is signed.
    if (a[i] != b[j])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // When one name runs out first, the one with text left is higher: 1.0.1 is above 1.0, and
  // 1.1-rc2 is above 1.1.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  // Only leading zeros can still differ here. Comparing the bytes means that 0 is returned for
  // identical names alone.
  int bytes = a.compare(b);  // e.g. 1.01 and 1.1
  return bytes < 0 ? -1 : bytes > 0 ? 1 : 0;
}

std::expected<Catalogue, std::string> Catalogue::load(const std::string& dir) {
  Catalogue catalogue;
  std::error_code ec;
  // If the directory cannot be opened, ec is set and the body never runs; the check after the loop
  // reports it.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (!entry.is_directory(ec)) continue;  // loose files beside the releases are not releases
    std::string version = entry.path().filename().string();
    if (!isSafeVersionName(version)) {
      return std::unexpected("release directory \"" + entry.path().string() +
                             "\": a version name may use letters, digits and . _ - + ~ "
                             "and must not begin with a dot");
    }
    fs::path package = entry.path() / "main";
    if (!fs::is_regular_file(package, ec)) {
      return std::unexpected("release " + version + ": " + package.string() +
                             " is not a regular file");
    }
    auto digest = digestFile(package.string());
    if (!digest) return std::unexpected("release " + version + ": " + digest.error());
    auto description = readDescription(entry.path() / "description");
    if (!description) return std::unexpected("release " + version + ": " + description.error());
    auto signature = readSignatureFile((entry.path() / "main.minisig").string());
    if (!signature) return std::unexpected("release " + version + ": " + signature.error());
    auto patches = readPatches(entry.path() / "patches");
    if (!patches) return std::unexpected("release " + version + ": " + patches.error());
    catalogue.releases_.push_back(Release{version, package.string(), digest->size, digest->md5,
                                          std::move(*description), std::move(*signature),
                                          std::move(*patches)});
  }
  if (ec) return std::unexpected("releases directory " + dir + ": " + ec.message());
  // Directory order is unspecified, so the list is sorted here; highest() relies on the first
  // element being the highest version.
  std::sort(
      catalogue.releases_.begin(), catalogue.releases_.end(),
      [](const Release& a, const Release& b) { return compareVersions(a.version, b.version) > 0; });
  // A patch names the package it applies to by that package's MD5.
  for (Release& release : catalogue.releases_) {
    std::erase_if(release.patches, [&](Patch& patch) {
      const Release* from = catalogue.find(patch.fromVersion);
      // Drops a patch whose starting release is not served, and one that claims to start from its
      // own release.
      if (from == nullptr || from == &release) return true;
      patch.fromMd5 = from->md5;
      return false;
    });
    std::sort(release.patches.begin(), release.patches.end(), [](const Patch& a, const Patch& b) {
      return compareVersions(a.fromVersion, b.fromVersion) > 0;
    });
  }
  return catalogue;
}

const Patch* Release::findPatch(std::string_view fromVersion) const {
  for (const Patch& patch : patches) {
    if (patch.fromVersion == fromVersion) return &patch;
  }
  return nullptr;
}

// Matches the exact bytes, unlike compareVersions: "1.09" does not find "1.9".
const Release* Catalogue::find(std::string_view version) const {
  for (const Release& release : releases_) {
    if (release.version == version) return &release;
  }
  return nullptr;
}

}  // namespace ota_server
