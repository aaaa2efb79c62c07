#include "store/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <vector>

#include "store/execute_bit.h"
#include "store/file_io.h"

namespace ota {

namespace {

std::string joinPath(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// 0 when path exists, otherwise the errno of the failed stat.
int statErrno(const std::string& path) {
  if (!checkPath(path)) return EINVAL;
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

Status renamePath(const std::string& from, const std::string& to) {
  if (auto ok = checkPath(from); !ok) return ok;
  if (auto ok = checkPath(to); !ok) return ok;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(osError("rename", from + " " + to, errno));
  }
  return {};
}

void removePath(const std::string& path) {
  if (checkPath(path)) ::unlink(path.c_str());
}

// A finished move is not undone by a directory that cannot be flushed, so the
// flush is best effort.
void flushDirectoryOf(const std::string& path) { (void)syncDirectory(parentDirectory(path)); }

// Gives the verified download its execute bits and flushes it, mode and
// content, before the rename makes it the executable; the file is opened without
// following a link. Only a failed flush is a failure: a file that cannot be
// opened is left for the rename to report, and one whose bits cannot be set
// (another account's) for permiss.
Status prepareForPromotion(const std::string& path) {
  if (!checkPath(path)) return {};
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  (void)addExecuteBits(fd.get(), path);
  if (::fsync(fd.get()) != 0) return std::unexpected(osError("sync", path, errno));
  return {};
}

// Whether backupDir takes a new file. The probe has no name where the file
// system allows one without (O_TMPFILE), so a power cut cannot leave it behind;
// elsewhere, and whenever that fails, the named probe is written and removed
// again, and its failure is the one reported. A named probe an earlier cut
// left is removed.
Status probeWritable(const std::string& backupDir) {
  const std::string probePath = joinPath(backupDir, ".test");
  Fd unnamed(::open(backupDir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (!unnamed.valid()) {
    if (Status probed = writeWholeFile(probePath, "", 0644); !probed) return probed;
  }
  removePath(probePath);
  return {};
}

Status withPrefix(std::string_view prefix, const Error& error) {
  return fail(std::string(prefix) + error.message, error.code);
}

// A staging file left by an earlier attempt (a copy cut short by a power cut)
// must not pile up, nor be taken for the executable by a later roll-back.
void removeStagingFiles(const std::string& backupDir) {
  for (const std::string& name : stagingFileNames(backupDir)) {
    removePath(joinPath(backupDir, name));
  }
}

// The longest file name the file system of dir takes; std::nullopt when it
// has no limit. The backup directory may not exist before the first backup
// creates it: then its nearest existing parent tells.
std::optional<size_t> nameLimit(std::string dir) {
  while (true) {
    errno = 0;
    long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    int reason = errno;
    if (limit >= 0) return static_cast<size_t>(limit);
    if (reason == 0) return std::nullopt;
    std::string parent = parentDirectory(dir);
    if (reason != ENOENT || parent == dir) return NAME_MAX;
    dir = std::move(parent);
  }
}

}  // namespace

bool isStagingName(std::string_view name) {
  constexpr std::string_view kPrefix = "main_";
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= kPrefix.size() + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> stagingFileNames(const std::string& backupDir) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(backupDir.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (isStagingName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

bool canNameBackup(const std::string& backupDir, std::string_view version) {
  const std::string name = backupName(version);
  if (name.find('\0') != std::string::npos) return false;
  constexpr std::string_view kTemporarySuffix = ".tmp";
  std::optional<size_t> limit = nameLimit(backupDir);
  return !limit || name.size() + kTemporarySuffix.size() <= *limit;
}

std::string stagingName(std::int64_t number) { return "main_" + std::to_string(number) + ".tmp"; }

std::string backupName(std::string_view version) {
  std::string name = "main_";
  for (char c : version) name += c == '/' ? '_' : c;
  return name;
}

Status backupCurrentVersion(const std::string& downloadPath, const std::string& backupDir,
                            std::string_view version, const std::string& staging) {
  const std::string backupPath = joinPath(backupDir, backupName(version));
  // A version may carry a NUL byte; its backup could only be made under a cut
  // name, so refuse before anything is moved.
  if (auto ok = checkPath(backupPath); !ok) return ok;

  if (auto made = makeDirectories(backupDir, 0755); !made) {
    return withPrefix("failed to create backup directory: ", made.error());
  }
  if (auto probed = probeWritable(backupDir); !probed) {
    return withPrefix("backup directory is not writable: ", probed.error());
  }
  if (statErrno(downloadPath) == 0) removeStagingFiles(backupDir);

  const std::string tempPath = joinPath(backupDir, staging);
  if (renamePath(downloadPath, tempPath)) {
    // The move crossed two directories, and a file system may commit each on
    // its own flush (ext4 commits both with one): both are flushed, the one
    // that gained the name first, before the rename below renames the staging
    // name again, so that rename never works on a name not yet on disk.
    flushDirectoryOf(tempPath);
  } else {
    // E.g. the backup directory is on another file system. The copy is flushed
    // by copyFile before the rename below publishes it.
    if (auto copied = copyFile(downloadPath, tempPath); !copied) {
      // A partial copy (a full file system) would pile up with every retry, and
      // could be taken for the executable by a later roll-back from staging.
      removePath(tempPath);
      return withPrefix("failed to move/copy file: ", copied.error());
    }
    // The copy's name must be on disk before the executable goes, or a power
    // cut between the two could leave neither.
    if (auto flushed = syncDirectory(backupDir); !flushed) {
      removePath(tempPath);
      return withPrefix("failed to move/copy file: ", flushed.error());
    }
    removePath(downloadPath);
  }
  flushDirectoryOf(downloadPath);

  if (auto renamed = renamePath(tempPath, backupPath); !renamed) {
    return withPrefix("failed to rename backup file: ", renamed.error());
  }
  flushDirectoryOf(backupPath);
  return {};
}

Status copyFile(const std::string& src, const std::string& dst) {
  return copyWholeFile(src, dst, 0644);
}

Status rollbackToBackup(const std::string& downloadPath, const std::string& backupDir,
                        std::string_view version) {
  const std::string backupPath = joinPath(backupDir, backupName(version));
  if (statErrno(backupPath) == ENOENT) return fail("备份文件不存在: " + backupPath, ENOENT);
  if (auto renamed = renamePath(backupPath, downloadPath); !renamed) return renamed;
  flushDirectoryOf(downloadPath);
  flushDirectoryOf(backupPath);
  return {};
}

Status promoteTempToFinal(const std::string& tempPath, const std::string& finalPath,
                          Console& console) {
  if (statErrno(tempPath) == ENOENT) return fail("临时文件不存在: " + tempPath, ENOENT);
  if (auto synced = prepareForPromotion(tempPath); !synced) {
    return withPrefix("重命名失败: ", synced.error());
  }
  if (statErrno(finalPath) == 0 && ::remove(finalPath.c_str()) != 0) {
    return withPrefix("删除旧文件失败: ", osError("remove", finalPath, errno));
  }
  if (auto renamed = renamePath(tempPath, finalPath); !renamed) {
    return withPrefix("重命名失败: ", renamed.error());
  }
  flushDirectoryOf(finalPath);
  if (parentDirectory(tempPath) != parentDirectory(finalPath)) flushDirectoryOf(tempPath);
  console.write("已将临时文件 " + tempPath + " 转为正式文件 " + finalPath + "\n");
  return {};
}

}  // namespace ota
