/*
 * Runs backup, copy, roll-back and promotion against real files in temporary directories and
 * checks what is left on disk: contents, modes, directory listings and exact failure messages.
 * Device is the shared fixture: a test adjusts its paths or staging name first, then calls
 * backup() and looks at the result. The umask belongs to the whole process and decides the modes
 * compared here, so Device sets it and its destructor puts it back. Where the end state says too
 * little, the work itself is watched: inotify for names created, a seccomp filter in a forked
 * child for the order of flushes and renames, peak resident memory for a large copy.
 */
#include "store/backup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <vector>

#include "fd.h"

#include "support/agent_process.h"
#include "support/syscall_notifier.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace ota {
namespace {

using testing::exists;
using testing::listDirectory;
using testing::modeOf;
using testing::peakResidentKiB;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// An installed executable (mode 0755) and where its backups go, under umask 022.
struct Device {
  Device() {
    oldUmask = ::umask(022);
    writeFile(exe, "installed executable");
    // The explicit 0755 lets a test tell how a backup was made: a rename carries the mode along,
    // while a copy is created 0644.
    EXPECT_EQ(::chmod(exe.c_str(), 0755), 0);
  }
  ~Device() { ::umask(oldUmask); }

  // Reads the members at the time of the call, so a test can change backupDir or staging between
  // construction and backup.
  Status backup(std::string_view version) {
    return backupCurrentVersion(exe, backupDir, version, staging);
  }

  // Declared ahead of exe and backupDir, whose initialisers use it, and ahead of mount, so that
  // mount is destroyed before the directory it may lie in.
  TempDir dir;
  // A file system of its own for the backup directory, when a case needs one.
  std::optional<testing::TmpfsMount> mount;
  std::string exe = dir / "main";
  std::string backupDir = dir / "backup";
  // Named by the update's record before anything was touched.
  std::string staging = stagingName(1700000000000000000);
  mode_t oldUmask = 0;
};

TEST(BackupName, ReplacesEverySlash) {
  struct Case {
    std::string version;
    std::string name;
  };
  // Since no slash survives, a version stays a single file name: "../../etc" becomes
  // "main_.._.._etc" inside the backup directory and does not climb out of it. Dots, spaces and
  // newlines pass through unchanged.
  const Case cases[] = {
      {"", "main_"},
      {"1.0", "main_1.0"},
      {"release/2.0/rc1", "main_release_2.0_rc1"},
      {"../../etc", "main_.._.._etc"},
      {"/", "main__"},
      {" 1.0\n", "main_ 1.0\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(backupName(c.version), c.name) << c.version;
}

TEST(BackupName, FitsOnlyWithoutNulAndWithinTheFileSystemsNameLimit) {
  TempDir dir;
  const long limit = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  // The 9 is the 5 bytes of "main_" plus the 4 of ".tmp"; a smaller limit would make the
  // subtraction below wrap around. With a limit of 255 the longest version is 246 bytes: 5 + 246 +
  // 4 = 255 fits, 247 makes 256 and does not.
  ASSERT_GT(limit, 9);
  // "main_" + version + ".tmp" must fit.
  const size_t longest = static_cast<size_t>(limit) - 9;
  struct Case {
    std::string version;
    bool fits;
  };
  // The NUL case passes its length, 12, because a string built from the bare literal would end at
  // the NUL and be the harmless "1.1".
  const Case cases[] = {
      {"", true},
      {"1.0", true},
      {std::string(longest, 'v'), true},
      {std::string(longest + 1, 'v'), false},
      {std::string(300, 'v'), false},
      {std::string("1.1\0/../evil", 12), false},
      {std::string(longest, '/'), true},  // each slash is one character of the name
  };
  // Neither directory exists, so pathconf fails with ENOENT and nameLimit climbs to the nearest
  // existing parent: one level up for the first path, four for the second. Both end at dir, whose
  // limit was read above.
  for (const std::string& backupDir : {dir / "backup", dir / "not/yet/made/backup"}) {
    for (const Case& c : cases) {
      EXPECT_EQ(canNameBackup(backupDir, c.version), c.fits)
          << backupDir << ", a version of " << c.version.size() << " bytes";
    }
  }
}

TEST(Backup, MovesTheExecutableAndRollsItBack) {
  // The empty version is a valid one here: its backup is named just "main_". The one with a slash
  // must be found again by the roll-back, which works because both directions build the name with
  // backupName.
  for (std::string version : {"1.0", "", "release/2.0"}) {
    SCOPED_TRACE("version \"" + version + "\"");
    Device d;
    ASSERT_TRUE(d.backup(version));
    const std::string backupPath = d.backupDir + "/" + backupName(version);
    EXPECT_FALSE(exists(d.exe));
    EXPECT_EQ(readFile(backupPath), "installed executable");
    EXPECT_EQ(modeOf(backupPath), 0755u) << "a moved backup keeps the executable's mode";
    // Comparing the whole listing, not just looking for the backup, is what would reveal a
    // leftover ".test" or staging file.
    EXPECT_EQ(listDirectory(d.backupDir), std::vector<std::string>{backupName(version)})
        << "no probe or staging file is left";

    Status rolledBack = rollbackToBackup(d.exe, d.backupDir, version);
    ASSERT_TRUE(rolledBack) << rolledBack.error().message;
    EXPECT_EQ(readFile(d.exe), "installed executable");
    EXPECT_EQ(modeOf(d.exe), 0755u);
    EXPECT_TRUE(listDirectory(d.backupDir).empty()) << "the backup is moved, not copied";
  }
}

TEST(Backup, CreatesTheDirectoryWithParents) {
  Device d;
  // None of the three levels exists yet. They are made with 0755, which umask 022 leaves as it is,
  // so the modes below can be compared exactly.
  d.backupDir = d.dir / "a/b/backup";
  ASSERT_TRUE(d.backup("1.0"));
  EXPECT_EQ(readFile(d.backupDir + "/main_1.0"), "installed executable");
  EXPECT_EQ(modeOf(d.dir / "a"), 0755u);
  EXPECT_EQ(modeOf(d.backupDir), 0755u);
}

TEST(Backup, SecondBackupOfTheSameVersionReplacesTheFirst) {
  Device d;
  ASSERT_TRUE(d.backup("1.0"));
  // The first backup moved the executable away, so a new one has to be put in place before the
  // second can start. The final rename then replaces the existing main_1.0.
  writeFile(d.exe, "second");
  d.staging = stagingName(1700000000000000001);
  ASSERT_TRUE(d.backup("1.0"));
  EXPECT_EQ(readFile(d.backupDir + "/main_1.0"), "second");
  EXPECT_EQ(listDirectory(d.backupDir), std::vector<std::string>{"main_1.0"});
}

TEST(Backup, FailuresBeforeTheMoveLeaveTheExecutableInPlace) {
  struct Case {
    const char* name;
    // Both functions take the Device because its paths are known only after it is made, and a
    // fresh one is made for every case.
    std::function<void(Device&)> arrange;
    std::function<std::string(const Device&)> message;
    std::string version = "1.0";
  };
  const Case cases[] = {
      {"parent of the backup directory is a file",
       [](Device& d) {
         writeFile(d.dir / "file", "x");
         d.backupDir = d.dir / "file/backup";
       },
       [](const Device& d) {
         // The slash operator binds tighter than the plus, so d.dir / "file" is joined to a path
         // first and the text is added around it. The path in the message is the existing file,
         // not the backup directory below it.
         return "failed to create backup directory: mkdir " + d.dir / "file" + ": Not a directory";
       }},
      {"backup directory is a file", [](Device& d) { writeFile(d.backupDir, "x"); },
       [](const Device& d) {
         return "failed to create backup directory: mkdir " + d.backupDir + ": Not a directory";
       }},
      {"backup directory on a read-only file system",
       [](Device& d) {
         d.mount.emplace(d.backupDir, 64 * 1024);
         ASSERT_TRUE(d.mount->mounted()) << d.mount->reason();
         // A read-only file system refuses writes even to root, whom permission bits would not
         // stop. The open without a name fails first, then the named probe, which is why the
         // expected message speaks of ".test".
         ASSERT_EQ(::mount(nullptr, d.backupDir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
                   0);
       },
       [](const Device& d) {
         return "backup directory is not writable: open " + d.backupDir +
                "/.test: Read-only file system";
       }},
      {"NUL byte in the version", [](Device&) {},
       [](const Device& d) {
         // The message shows the NUL as two characters, a backslash and a zero, hence the doubled
         // backslash in the literal.
         return "invalid path " + d.backupDir + "/main_1\\0x: contains a NUL byte";
       },
       std::string("1\0x", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    c.arrange(d);
    std::vector<std::string> backupsBefore = listDirectory(d.backupDir);
    // Remembered because the NUL case must not even create the directory: backupCurrentVersion
    // checks the path before it calls makeDirectories.
    bool backupDirBefore = exists(d.backupDir);

    Status status = d.backup(c.version);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.message(d));
    EXPECT_EQ(readFile(d.exe), "installed executable");
    EXPECT_EQ(listDirectory(d.backupDir), backupsBefore);
    EXPECT_EQ(exists(d.backupDir), backupDirBefore);
  }
}

// The write probe never has a name where the file system can do without one,
// so no power cut can leave it; one an earlier cut left goes.
TEST(Backup, TheWriteProbeLeavesNoName) {
  for (const bool leftover : {false, true}) {
    SCOPED_TRACE(leftover ? "a probe an earlier cut left" : "no earlier probe");
    Device d;
    std::filesystem::create_directories(d.backupDir);
    // Tries the same kind of open as the write probe. Where it fails, the probe would fall back to
    // a named file and the watch below would rightly see it, so the test is skipped.
    const Fd unnamed(::open(d.backupDir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (!unnamed.valid()) GTEST_SKIP() << "no file without a name in " << d.backupDir;
    if (leftover) writeFile(d.backupDir + "/.test", "");
    // Non-blocking, so that the reading loop below ends when the queue is empty instead of waiting
    // for another event.
    const Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    // Added after the leftover probe is written, so that file is not counted. A rename into the
    // directory is reported as a move, which IN_CREATE does not cover.
    ASSERT_GE(::inotify_add_watch(watch.get(), d.backupDir.c_str(), IN_CREATE), 0);

    ASSERT_TRUE(d.backup("1.0"));

    std::vector<std::string> created;
    // The buffer is read as inotify_event structures and so needs their alignment.
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(watch.get(), events, sizeof events)) > 0;) {
      // One read can return several events of different sizes: a fixed header followed by len
      // bytes of name, padding included. The step must add both, or the next header would be read
      // from the middle of a name.
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        created.emplace_back(event->len > 0 ? event->name : "");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    // The executable comes in by a rename, which creates nothing.
    EXPECT_EQ(created, std::vector<std::string>{}) << "files made in the backup directory";
    EXPECT_EQ(listDirectory(d.backupDir), std::vector<std::string>{"main_1.0"});
  }
}

// The move into the backup directory crosses two directories. On a file
// system that commits each on its own flush, the staging name must be on disk
// before the executable's leaving, and both before the rename to the backup
// name. Watched in a child: the calls' order as the kernel sees them.
TEST(Backup, FlushesBothDirectoriesBeforeTheFinalRename) {
#if defined(OTA_TESTS_UNDER_EMULATOR)
  GTEST_SKIP() << "the emulator passes no seccomp filter";
#else
  TempDir other("/dev/shm");
  struct Case {
    const char* what;
    bool otherFileSystem;
  } cases[] = {{"moved by a rename", false}, {"copied to another file system", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device d;
    if (c.otherFileSystem) {
      struct stat here {};
      struct stat there {};
      // Without two distinct devices the rename would succeed and the copying branch would not
      // run, so that case is passed over while the plain rename is still checked.
      if (::stat(d.dir.path().c_str(), &here) != 0 || ::stat(other.path().c_str(), &there) != 0 ||
          here.st_dev == there.st_dev) {
        continue;  // no second file system to copy to
      }
      d.backupDir = other / "backup";
    }
    std::filesystem::create_directories(d.backupDir);
    // The links in /proc/self/fd show resolved paths, so expected flushes use the canonical form;
    // renames are logged as their arguments were passed and use the paths as given. canonical
    // needs the directory to exist, hence its creation just before.
    const std::string dir = std::filesystem::canonical(d.dir.path());
    const std::string backupDir = std::filesystem::canonical(d.backupDir);
    const std::string logPath = d.dir / "calls";
    // A seccomp filter cannot be taken off again once installed, so it goes into a child and the
    // test binary itself stays unfiltered.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::mutex mutex;
      std::vector<std::string> calls;
      // Renames by their paths, flushes by what their descriptor names.
      const bool watched = testing::notifySyscalls(
          {__NR_fsync, __NR_rename, __NR_renameat, __NR_renameat2}, [&](const seccomp_notif& n) {
            // The argument is used directly as an address, which works because the handler runs in
            // the same process as the calls it watches. The lookup in /proc/self/fd relies on that
            // too.
            const auto text = [](std::uint64_t pointer) {
              return std::string(reinterpret_cast<const char*>(pointer));
            };
            std::string call;
            if (n.data.nr == __NR_fsync) {
              char target[4096];
              const std::string link = "/proc/self/fd/" + std::to_string(n.data.args[0]);
              // readlink adds no terminating NUL, so the returned size sets the length; a failure,
              // -1, is turned into an empty name.
              const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
              call =
                  "fsync " + std::string(target, static_cast<size_t>(std::max<ssize_t>(size, 0)));
            } else if (n.data.nr == __NR_rename) {
              call = "rename " + text(n.data.args[0]) + " " + text(n.data.args[1]);
            } else {
              // The "at" variants take a directory descriptor before each path, so the paths are
              // arguments 1 and 3.
              call = "rename " + text(n.data.args[1]) + " " + text(n.data.args[3]);
            }
            std::lock_guard lock(mutex);
            calls.push_back(call);
            return 0;
          });
      // The child leaves by _exit, which runs no destructors: otherwise its copies of the TempDir
      // objects could remove directories the parent still reads.
      if (!watched) ::_exit(3);
      const bool backedUp = d.backup("1.0").has_value();
      std::string log;
      {
        std::lock_guard lock(mutex);
        for (const std::string& call : calls) log += call + "\n";
      }
      writeFile(logPath, log);
      ::_exit(backedUp ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "1: the backup failed, 3: no filter";
    const std::string staging = backupDir + "/" + d.staging;
    // The rename into staging is logged as it is attempted, so this line opens the log in both
    // cases, even when the call fails across file systems.
    const std::string moved = "rename " + d.exe + " " + d.backupDir + "/" + d.staging + "\n";
    // From here on both branches do the same: flush the backup directory, flush the executable's
    // directory, rename staging to main_1.0, flush the backup directory again. Only the copy has a
    // flush of the staging file itself in front.
    const std::string tail = "fsync " + backupDir + "\nfsync " + dir + "\nrename " + d.backupDir +
                             "/" + d.staging + " " + d.backupDir + "/main_1.0\nfsync " + backupDir +
                             "\n";
    // A copy is flushed, then its directory, before the executable goes.
    const std::string expected =
        c.otherFileSystem ? moved + "fsync " + staging + "\n" + tail : moved + tail;
    EXPECT_EQ(readFile(logPath), expected);
  }
#endif
}

TEST(Backup, MissingExecutableFailsToMoveOrCopy) {
  Device d;
  ASSERT_EQ(::unlink(d.exe.c_str()), 0);
  Status status = d.backup("1.0");
  ASSERT_FALSE(status);
  // The rename fails first, and backupCurrentVersion then tries the copy whatever the reason was;
  // the error reported is therefore the copy's failed open, not the rename's.
  EXPECT_EQ(status.error().message,
            "failed to move/copy file: open " + d.exe + ": No such file or directory");
  EXPECT_TRUE(listDirectory(d.backupDir).empty());
}

// Staging files of earlier attempts (a copy cut short by a power cut leaves
// one) go when a backup starts with the executable in place; without it, one
// of them may be the only copy of the executable and stays.
TEST(Backup, RemovesEarlierStagingFilesOnlyWithTheExecutableInPlace) {
  struct Case {
    const char* name;
    bool executable;
    std::vector<std::string> after;
  };
  // "main_12a.tmp" has a letter among its digits and "main_0.9" no ".tmp", so isStagingName
  // rejects both and they stay in either case.
  const Case cases[] = {
      {"executable in place", true, {"main_0.9", "main_1.0", "main_12a.tmp"}},
      {"no executable", false, {"main_0.9", "main_12.tmp", "main_12a.tmp", "main_1699.tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    std::filesystem::create_directories(d.backupDir);
    for (const char* name : {"main_1699.tmp", "main_12.tmp", "main_12a.tmp", "main_0.9"}) {
      writeFile(d.backupDir + "/" + name, "earlier");
    }
    if (!c.executable) {
      ASSERT_EQ(::unlink(d.exe.c_str()), 0);
    }
    EXPECT_EQ(d.backup("1.0").has_value(), c.executable);
    EXPECT_EQ(listDirectory(d.backupDir), c.after);
  }
}

// The executable is already out of its place when the last rename fails: it
// stays under its staging name, where a roll-back does not look.
TEST(Backup, FailedFinalRenameLeavesTheStagingFile) {
  Device d;
  // A directory under the backup's name makes the last rename fail, since a file cannot be renamed
  // onto a directory. Everything before it, the write probe and the move to staging included,
  // still succeeds.
  std::filesystem::create_directories(d.backupDir + "/main_1.0/inside");
  Status status = d.backup("1.0");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "failed to rename backup file: rename " + d.backupDir + "/" +
                                        d.staging + " " + d.backupDir +
                                        "/main_1.0: Is a directory");
  EXPECT_FALSE(exists(d.exe));
  EXPECT_EQ(readFile(d.backupDir + "/" + d.staging), "installed executable");
}

// Renaming across file systems fails, so the backup is made by copying.
TEST(Backup, CopiesWhenTheBackupDirectoryIsOnAnotherFileSystem) {
  TempDir other("/dev/shm");
  Device d;
  struct stat here {};
  struct stat there {};
  ASSERT_EQ(::stat(d.dir.path().c_str(), &here), 0);
  // On a single file system the rename would succeed and the copy would go untested, so the test
  // is skipped rather than passed.
  if (::stat(other.path().c_str(), &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << d.dir.path() << " and /dev/shm are not two file systems";
  }
  d.backupDir = other / "backup";
  ASSERT_TRUE(d.backup("1.0"));
  EXPECT_FALSE(exists(d.exe));
  EXPECT_EQ(readFile(d.backupDir + "/main_1.0"), "installed executable");
  EXPECT_EQ(modeOf(d.backupDir + "/main_1.0"), 0644u) << "a copy does not keep the executable bit";
  EXPECT_EQ(listDirectory(d.backupDir), std::vector<std::string>{"main_1.0"});
}

TEST(CopyFile, WritesTheWholeSourceOverTheDestination) {
  TempDir dir;
  ::mode_t old = ::umask(022);
  // Nine bytes with a NUL in the middle: a copy that treated the content as a C string would stop
  // after "new".
  writeFile(dir / "src", std::string("new\0bytes", 9));
  ASSERT_TRUE(copyFile(dir / "src", dir / "created"));
  EXPECT_EQ(readFile(dir / "created"), std::string("new\0bytes", 9));
  EXPECT_EQ(modeOf(dir / "created"), 0644u);

  writeFile(dir / "existing", "a much longer older content");
  // The 0644 given to the copy applies when a file is created; an existing destination is
  // truncated and keeps its own mode, here 0600.
  ASSERT_EQ(::chmod((dir / "existing").c_str(), 0600), 0);
  ASSERT_TRUE(copyFile(dir / "src", dir / "existing"));
  EXPECT_EQ(readFile(dir / "existing"), std::string("new\0bytes", 9)) << "no tail of the old file";
  EXPECT_EQ(modeOf(dir / "existing"), 0600u);
  ::umask(old);
}

// The executable is copied piece by piece: 64 MiB cost the agent no more memory
// than a few bytes did.
TEST(CopyFile, CopiesALargeFileInBoundedMemory) {
  TempDir dir;
  const std::string src = dir / "large";
  const std::string dst = dir / "copy";
  // 67,121,209 bytes in all.
  constexpr off_t kSize = (off_t{64} << 20) + 12345;  // the last piece is a short one
  // Sparse, with marks at its ends and in its middle to tell a faithful copy.
  const std::vector<std::pair<off_t, std::string>> marks = {
      {0, "ELF head"}, {off_t{32} << 20, "middle"}, {kSize - 4, "tail"}};
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    // Extends the empty file without writing data, so the gaps between the marks read as zeros and
    // take up little disk space.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    for (const auto& [at, text] : marks) {
      ASSERT_EQ(::pwrite(fd, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
    }
    ::close(fd);
  }
  // A small copy first: whatever every copy needs is in place before measuring.
  writeFile(dir / "small", "small");
  ASSERT_TRUE(copyFile(dir / "small", dir / "small-copy"));
  // The peak does not fall when memory is freed, so the difference between the two readings is how
  // far the large copy pushed it up.
  const long before = peakResidentKiB(::getpid());
  Status copied = copyFile(src, dst);
  const long after = peakResidentKiB(::getpid());
  ASSERT_TRUE(copied) << copied.error().message;
  std::cout << "peak resident " << before << " KiB before the copy, " << after << " KiB after\n";
  ASSERT_GT(before, 0) << "no VmHWM in /proc/self/status";
  // The allowance is 4 MiB, while holding the whole file in memory would add about 64 MiB.
  EXPECT_LE(after - before, 4 * 1024);

  struct stat info {};
  ASSERT_EQ(::stat(dst.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, kSize);
  int fd = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const auto& [at, text] : marks) {
    std::string read(text.size(), '\0');
    EXPECT_EQ(::pread(fd, read.data(), read.size(), at), static_cast<ssize_t>(read.size()));
    EXPECT_EQ(read, text) << "at " << at;
  }
  ::close(fd);
}

TEST(CopyFile, ReturnsTheFailureOfTheReadOrTheWrite) {
  TempDir dir;
  writeFile(dir / "src", "content");
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
  struct Case {
    std::string src;
    std::string dst;
    std::string message;
  };
  // Opening a directory for reading succeeds and the read is what fails, whereas opening it for
  // writing fails at once; hence "read" in the second message and "open" in the third.
  const Case cases[] = {
      {dir / "absent", dir / "dst", "open " + dir / "absent" + ": No such file or directory"},
      {dir / "dir", dir / "dst", "read " + dir / "dir" + ": Is a directory"},
      {dir / "src", dir / "dir", "open " + dir / "dir" + ": Is a directory"},
      {dir / "src", dir / "src/below", "open " + dir / "src/below" + ": Not a directory"},
  };
  for (const Case& c : cases) {
    Status status = copyFile(c.src, c.dst);
    ASSERT_FALSE(status) << c.message;
    EXPECT_EQ(status.error().message, c.message);
  }
  // The first two cases name this destination, so a source that cannot be opened or read must
  // leave no empty or partial file there.
  EXPECT_FALSE(exists(dir / "dst"));
  EXPECT_EQ(readFile(dir / "src"), "content");
}

TEST(Rollback, WithoutABackupFailsAndChangesNothing) {
  Device d;
  ASSERT_EQ(::mkdir(d.backupDir.c_str(), 0755), 0);
  // A backup of another version is present to show that the roll-back looks for the exact name and
  // does not settle for a different one.
  writeFile(d.backupDir + "/main_0.9", "older");
  Status status = rollbackToBackup(d.exe, d.backupDir, "1.0");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "备份文件不存在: " + d.backupDir + "/main_1.0");
  EXPECT_EQ(readFile(d.exe), "installed executable");
  EXPECT_EQ(listDirectory(d.backupDir), std::vector<std::string>{"main_0.9"});
}

TEST(Rollback, ReplacesTheExecutableWithTheBackup) {
  Device d;
  ASSERT_EQ(::mkdir(d.backupDir.c_str(), 0755), 0);
  writeFile(d.backupDir + "/main_1.0", "backed up");
  ASSERT_TRUE(rollbackToBackup(d.exe, d.backupDir, "1.0"));
  EXPECT_EQ(readFile(d.exe), "backed up");
}

TEST(Rollback, OtherFailuresAreTheRenames) {
  Device d;
  // The stat fails with "Not a directory", not "missing": the rename is tried
  // and its failure returned.
  writeFile(d.backupDir, "x");
  Status status = rollbackToBackup(d.exe, d.backupDir, "1.0");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "rename " + d.backupDir + "/main_1.0 " + d.exe + ": Not a directory");
  EXPECT_EQ(readFile(d.exe), "installed executable");
}

// A NUL byte must not cut the name short and roll back another version's file.
TEST(Rollback, NulByteInTheVersionTouchesNoFile) {
  Device d;
  ASSERT_EQ(::mkdir(d.backupDir.c_str(), 0755), 0);
  writeFile(d.backupDir + "/main_1", "the backup of version 1");
  // As a C string this path would end at "main_1", the file written above. statErrno gives EINVAL
  // for it, not ENOENT, so the roll-back goes on to renamePath, whose own path check refuses it.
  Status status = rollbackToBackup(d.exe, d.backupDir, std::string("1\0.0", 4));
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message.find("contains a NUL byte"), std::string::npos)
      << status.error().message;
  EXPECT_EQ(readFile(d.exe), "installed executable");
  EXPECT_EQ(readFile(d.backupDir + "/main_1"), "the backup of version 1");
}

// The download (0644 under umask 022) is in place with its execute bits.
TEST(Promote, RenamesTheTemporaryFileOntoTheFinalOne) {
  for (bool finalExists : {false, true}) {
    SCOPED_TRACE(finalExists ? "final exists" : "no final");
    TempDir dir;
    const std::string temp = dir / "main.tmp";
    const std::string final = dir / "main";
    writeFile(temp, "new executable");
    // Starting from 0644 means the 0755 expected below can come only from the promotion itself.
    ASSERT_EQ(::chmod(temp.c_str(), 0644), 0);
    if (finalExists) writeFile(final, "old");
    RecordingConsole console;
    Status status = promoteTempToFinal(temp, final, console);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(readFile(final), "new executable");
    EXPECT_EQ(modeOf(final), 0755u);
    EXPECT_FALSE(exists(temp));
    EXPECT_EQ(console.text(), "已将临时文件 " + temp + " 转为正式文件 " + final + "\n");
  }
}

// Another account's file keeps its mode: the promotion goes on, and permiss
// reports the missing bits.
TEST(Promote, GivesNoBitsToAnotherAccountsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "the other account's file needs root to make";
  TempDir dir;
  const std::string temp = dir / "main.tmp";
  writeFile(temp, "new executable");
  ASSERT_EQ(::chmod(temp.c_str(), 0644), 0);
  // A group of -1 leaves the file's group as it is; just the owner changes.
  ASSERT_EQ(::chown(temp.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  RecordingConsole console;
  ASSERT_TRUE(promoteTempToFinal(temp, dir / "main", console));
  EXPECT_EQ(modeOf(dir / "main"), 0644u);
}

TEST(Promote, FailuresPrintNothingAndKeepTheTemporaryFile) {
  TempDir dir;
  const std::string temp = dir / "main.tmp";
  struct Case {
    const char* name;
    std::string temp;
    std::string final;
    std::string message;
  };
  // Promotion removes an existing final path first, and a directory that still holds something
  // cannot be removed. That stops it before the rename.
  std::filesystem::create_directories(dir / "busy/inside");
  writeFile(dir / "file", "x");
  const Case cases[] = {
      {"no temporary file", dir / "absent.tmp", dir / "main",
       "临时文件不存在: " + dir / "absent.tmp"},
      {"final is a directory that cannot be removed", temp, dir / "busy",
       "删除旧文件失败: remove " + dir / "busy" + ": Directory not empty"},
      {"final's directory is missing", temp, dir / "absent/main",
       "重命名失败: rename " + temp + " " + dir / "absent/main" + ": No such file or directory"},
      // A stat failure other than "missing" does not stop it; the rename reports.
      {"temporary path below a file", dir / "file/main.tmp", dir / "main",
       "重命名失败: rename " + dir / "file/main.tmp" + " " + dir / "main" + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so the check at the end of the round does not depend on what an
    // earlier case did.
    writeFile(temp, "new executable");
    RecordingConsole console;
    Status status = promoteTempToFinal(c.temp, c.final, console);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.message);
    EXPECT_EQ(console.text(), "");
    // This is the outer temp, not c.temp: the file must survive also in the cases that were given
    // another temporary path.
    EXPECT_EQ(readFile(temp), "new executable");
  }
  EXPECT_TRUE(exists(dir / "busy/inside"));
  // Two of the cases aim at this path, and neither may have put anything there.
  EXPECT_FALSE(exists(dir / "main"));
}

}  // namespace
}  // namespace ota
