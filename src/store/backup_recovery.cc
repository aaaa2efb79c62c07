#include "store/backup_recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "store/backup.h"
#include "store/file_io.h"

namespace ota {

namespace {

// The number in a staging name without leading zeros; such numbers compare by
// length first, so names of any length compare without overflow.
std::string_view stagingNumber(std::string_view name) {
  std::string_view digits = name.substr(5, name.size() - 9);  // "main_" ... ".tmp"
  size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

bool numberedEarlier(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Missing, or a name too long to exist at all (a backup named after a very
// long version fails at its last rename).
bool isAbsent(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENAMETOOLONG);
}

Status renameOnto(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(osError("rename", from + " " + to, errno));
  }
  (void)syncDirectory(parentDirectory(to));
  (void)syncDirectory(parentDirectory(from));
  return {};
}

// The backup stays until its copy is in place under its final name, so a crash
// part-way leaves at worst a partial file where downloads land.
Status copyOnto(const std::string& from, const std::string& to, const std::string& staging) {
  if (Status copied = copyFile(from, staging); !copied) return copied;
  if (Status renamed = renameOnto(staging, to); !renamed) return renamed;
  ::unlink(from.c_str());
  (void)syncDirectory(parentDirectory(from));
  return {};
}

// The newest staging file in backupDir (by the number in its name) named at
// stagedSince or later, as a full path; empty when there is none.
std::string newestStagingFile(const std::string& backupDir, std::int64_t stagedSince) {
  const std::string since = stagedSince > 0 ? std::to_string(stagedSince) : std::string();
  std::string newest;
  for (const std::string& name : stagingFileNames(backupDir)) {
    if (numberedEarlier(stagingNumber(name), since)) continue;
    if (newest.empty() || numberedEarlier(stagingNumber(newest), stagingNumber(name))) {
      newest = name;
    }
  }
  return newest.empty() ? newest : backupDir + "/" + newest;
}

}  // namespace

std::string stagingFileOf(const std::string& backupDir, const UpdateRecord& update) {
  if (update.staging.empty()) return newestStagingFile(backupDir, update.started);
  const std::string path = backupDir + "/" + update.staging;
  return isAbsent(path) ? std::string() : path;
}

Status restoreBackup(const std::string& downloadPath, const std::string& tempDownloadPath,
                     const std::string& backupDir, const UpdateRecord& update) {
  Status rolledBack = rollbackToBackup(downloadPath, backupDir, update.installed);
  if (rolledBack) return rolledBack;
  const std::string backupPath = backupDir + "/" + backupName(update.installed);
  if (rolledBack.error().code == EXDEV) return copyOnto(backupPath, downloadPath, tempDownloadPath);

  if (!isAbsent(backupPath) || !isAbsent(downloadPath)) return rolledBack;
  const std::string staged = stagingFileOf(backupDir, update);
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
  return S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

}  // namespace ota
