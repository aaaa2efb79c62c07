/*
 * Puts the executable of an earlier version back from the backup directory. A plain rename is
 * tried first, a copy replaces it when the two places are on different file systems, and a
 * leftover staging file is used when both backup and executable are gone.
 */
#include "agent/backup_recovery.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "store/backup.h"
#include "store/file_io.h"

namespace ota {

namespace {

// Accepts main_<digits>.tmp. The size check rejects "main_.tmp", whose empty digit part would pass
// all_of.
bool isStagingName(std::string_view name) {
  constexpr std::string_view kPrefix = "main_";
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= kPrefix.size() + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers without leading zeros compare by length first.
bool stagedEarlier(const std::string& a, const std::string& b) {
  // main_99.tmp comes before main_100.tmp because it is shorter; plain text order would reverse
  // them.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Missing, or a name too long to exist at all (a backup named after a very
// long version fails at its last rename).
bool isAbsent(const std::string& path) {
  struct stat info {};
  // Other errors, such as a denied search, do not count as absent. lstat also finds a dangling
  // symbolic link.
  return ::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENAMETOOLONG);
}

Status renameOnto(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(osError("rename", from + " " + to, errno));
  }
  (void)syncDirectory(parentDirectory(to));
  (void)syncDirectory(parentDirectory(from));
  // The rename has already happened, so a failed directory sync is not reported as a failed move.
  return {};
}

// The backup stays until its copy is in place under its final name, so a crash
// part-way leaves at worst a partial file where downloads land.
Status copyOnto(const std::string& from, const std::string& to, const std::string& staging) {
  if (Status copied = copyFile(from, staging); !copied) return copied;
  if (Status renamed = renameOnto(staging, to); !renamed) return renamed;
  ::unlink(from.c_str());
  (void)syncDirectory(parentDirectory(from));
  // A backup that could not be removed does not fail the restore, as the executable is already in
  // place.
  return {};
}

}  // namespace

std::string newestStagingFile(const std::string& backupDir) {
  DIR* dir = ::opendir(backupDir.c_str());
  // An unreadable directory gives the same empty result as one without staging files.
  if (dir == nullptr) return {};
  std::string newest;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (isStagingName(name) && (newest.empty() || stagedEarlier(newest, name))) newest = name;
  }
  ::closedir(dir);
  return newest.empty() ? newest : backupDir + "/" + newest;
}

Status restoreBackup(const std::string& downloadPath, const std::string& tempDownloadPath,
                     const std::string& backupDir, std::string_view version) {
  Status rolledBack = rollbackToBackup(downloadPath, backupDir, version);
  if (rolledBack) return rolledBack;
  const std::string backupPath = backupDir + "/" + backupName(version);
  // rename cannot cross file systems and reports EXDEV.
  if (rolledBack.error().code == EXDEV) return copyOnto(backupPath, downloadPath, tempDownloadPath);

  // A staging file carries no version in its name, so it is used only when both files are gone.
  // Otherwise the first error stands.
  if (!isAbsent(backupPath) || !isAbsent(downloadPath)) return rolledBack;
  const std::string staged = newestStagingFile(backupDir);
  if (staged.empty()) return rolledBack;
  if (Status moved = renameOnto(staged, downloadPath); !moved) {
    if (moved.error().code != EXDEV) return moved;
    return copyOnto(staged, downloadPath, tempDownloadPath);
  }
  return {};
}

Result<bool> hasExecuteBit(const std::string& path) {
  if (Status valid = checkPath(path); !valid) return std::unexpected(valid.error());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(osError("stat", path, errno));
  // Looks at the owner's bit alone. A directory gives false, while a missing path is an error.
  return S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

}  // namespace ota
