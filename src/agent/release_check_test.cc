// The update procedure and the start-up repair of a build with release keys,
// on the fake device, with keys and signatures made by minisign.
#include "agent/release_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "agent/interrupted_update.h"
#include "agent/update_procedure.h"
#include "store/file_digest.h"
#include "support/call_log.h"
#include "support/fake_device.h"
#include "support/fake_locks.h"
#include "support/minisign_keys.h"
#include "support/temp_dir.h"
#include "support/unit_states.h"

namespace ota {
namespace {

using testing::CallLog;
using testing::DeviceSetup;
using testing::FakeDevice;
using testing::kFailed;
using testing::LoggingClock;
using testing::LoggingConsole;
using testing::MinisignKeyPair;
using testing::TempDir;
using testing::withCrlf;
using Log = std::vector<std::string>;

// The MD5 that the answers below carry. Tests put it on the fake device as well, so that MD5
// agrees and the signature alone decides.
constexpr const char* kDigest = testing::kNewDigest;

// Looks for a whole log entry, line break included, and not for part of one.
bool contains(const Log& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

class SignedBuild : public ::testing::Test {
 protected:
  SignedBuild() {
    testing::writeFile(dir / "main", "release 1.1\n");
    testing::writeFile(dir / "other", "release 1.1, but not the signed one\n");
    // The digests are taken from the files that minisign signs, so the values the fake device
    // reports can truly match or miss the signature.
    signedBlake2b = *calculateFileDigest(dir / "main", DigestKind::kBlake2b512);
    otherBlake2b = *calculateFileDigest(dir / "other", DigestKind::kBlake2b512);
    signature = first.sign(dir / "main", "ota-agent release 1.1");
  }

  // Joins the text of two public keys, so the build accepts either. stranger is left out and
  // serves as a key that is not built in.
  ReleaseKeys keys() const {
    return *ReleaseKeys::fromText(first.publicKeyText() + second.publicKeyText());
  }

  // The procedure run once from 1.0 on an answer for 1.1 with signatureText.
  // patches: the answer offers a patch, and the procedure uses it.
  NextWait update(const DeviceSetup& setup, const std::string& signatureText,
                  UpdateOrder order = UpdateOrder::kStopThenDownload,
                  PatchUpdates patches = PatchUpdates::kOff) {
    LoggingConsole console(log);
    LoggingClock clock(log, 1'700'000'000'123'456'789);
    FakeDevice device(log, setup);
    UpdateProcedure procedure(device, device, console, clock, order, keys(), nullptr, nullptr,
                              patches);
    ResponseData answer;
    answer.Data.Version = "1.1";
    answer.Data.URL = "http://127.0.0.1:9/main";
    answer.Data.MD5 = kDigest;
    answer.Data.Signature = signatureText;
    if (patches == PatchUpdates::kOn) {
      answer.Data.Patch = "http://127.0.0.1:9/1.0.zst";
      answer.Data.PatchFrom = testing::kOldDigest;
    }
    return procedure.run("1.0", answer);
  }

  void repair(const DeviceSetup& setup) {
    LoggingConsole console(log);
    LoggingClock clock(log);
    FakeDevice device(log, setup);
    recoverInterruptedUpdate(device, device, console, clock, keys());
  }

  UpdateRecord signedRecord(const std::string& text) const {
    UpdateRecord record = testing::kCutShort;
    record.signature = text;
    return record;
  }
  UpdateRecord signedRecord() const { return signedRecord(signature); }

  // The package signed by the first key with this trusted comment.
  std::string signedAs(const std::string& comment) const {
    return first.sign(dir / "main", comment);
  }

  // Must stay ahead of the key pairs: members are initialised in the order they are declared, and
  // the pairs are made inside this directory.
  TempDir dir;
  MinisignKeyPair first{dir / "first"};
  MinisignKeyPair second{dir / "second"};
  MinisignKeyPair stranger{dir / "stranger"};
  std::string signedBlake2b;
  std::string otherBlake2b;
  std::string signature;
  // Tests that loop over cases replace it at the start of each one, so entries from an earlier
  // case cannot satisfy a later check.
  CallLog log;
};

// Refused before the update record, the stop and the download: one line and
// the long wait.
TEST_F(SignedBuild, AnswersRefusedBeforeAnythingIsTouched) {
  const std::string main = dir / "main";
  // The changed trusted comment differs from the signed one by a trailing space only. That case
  // keeps the text up to the trusted comment line, swaps the line and appends the last line again;
  // the search from size() - 2 steps over the final line break. In the escaped case the comment
  // ends in one backslash, which the message shows doubled.
  const struct {
    const char* what;
    std::string signature;
    std::string why;
  } cases[] = {
      {"none", "", "no signature"},
      {"text", "a signature\n", "not a minisign signature"},
      {"truncated", signature.substr(0, signature.size() / 2), "not a minisign signature"},
      {"8 KiB and one byte", signature.substr(0, signature.size() - 1) + std::string(8 << 10, '\n'),
       "not a minisign signature"},
      {"a public key pasted instead", first.publicKeyText(), "not a minisign signature"},
      {"legacy", first.sign(main, "ota-agent release 1.1", true), "legacy unhashed signature"},
      {"a key not built in", stranger.sign(main, "ota-agent release 1.1"),
       "unknown key " + stranger.keyId()},
      {"trusted comment changed",
       signature.substr(0, signature.find("\ntrusted comment") + 1) +
           "trusted comment: ota-agent release 1.1 \n" +
           signature.substr(signature.rfind('\n', signature.size() - 2) + 1),
       "trusted comment not signed by its key"},
      {"another version's", first.sign(main, "ota-agent release 1.0"),
       "signed for \"ota-agent release 1.0\""},
      {"escaped comment", first.sign(main, "ota-agent release 1.1\\"),
       "signed for \"ota-agent release 1.1\\\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = CallLog();
    const DeviceSetup setup;
    EXPECT_EQ(update(setup, c.signature), NextWait::kLong);
    // Comparing the whole log, and not searching it, is what proves that there was no stop, no
    // record and no download.
    EXPECT_EQ(log.entries(), Log{"print 服务器应答中的签名无效，跳过更新: " + c.why + "\n"});
  }
}

// The whole update, signed with either key, LF or CRLF.
TEST_F(SignedBuild, InstallsTheSignedPackage) {
  // The second key shows that a signature need not come from the first key in the list. The CRLF
  // case uses the same signature with other line ends.
  const struct {
    const char* what;
    const MinisignKeyPair& key;
    bool crlf;
  } cases[] = {{"first key", first, false}, {"second key", second, false}, {"CRLF", first, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = CallLog();
    const std::string text = c.key.sign(dir / "main", "ota-agent release 1.1");
    // The fake reports this digest for the downloaded file, so the package counts as the one
    // signed.
    DeviceSetup setup{.downloadedBlake2b = signedBlake2b};
    EXPECT_EQ(update(setup, c.crlf ? withCrlf(text) : text), NextWait::kLong);
    const Log& entries = log.entries();
    // The entries are checked from the MD5 line on, so the steps before it may change without
    // touching this test.
    auto passed = std::find(entries.begin(), entries.end(), "print MD5 检验通过\n");
    ASSERT_NE(passed, entries.end());
    // Guards the two indexed reads that follow; an ASSERT is needed because going on would read
    // past the log's end.
    ASSERT_LT(passed + 2, entries.end());
    EXPECT_EQ(passed[1], "print 签名检验通过，密钥 " + c.key.keyId() + "\n");
    // Promotion comes directly after the signature line, so nothing replaces the executable before
    // the check has passed.
    EXPECT_EQ(passed[2], "promote /d/main.tmp /d/main");
    EXPECT_EQ(entries.back(), "reboot");
  }
}

// Its MD5 matches, but it is not the file signed: rolled back, the long wait.
TEST_F(SignedBuild, RollsBackAPackageThatIsNotTheSignedOne) {
  // Only the BLAKE2b digest is that of the other file, which the signature does not cover.
  const DeviceSetup setup{.downloadedBlake2b = otherBlake2b};
  EXPECT_EQ(update(setup, signature), NextWait::kLong);
  const Log& entries = log.entries();
  auto passed = std::find(entries.begin(), entries.end(), "print MD5 检验通过\n");
  ASSERT_NE(passed, entries.end());
  // The rest of the log is compared in full, so the order of the rollback is fixed as well: the
  // download is removed first, then the old version is put back and restarted, and the update
  // record goes last.
  const Log after(passed + 1, entries.end());
  EXPECT_EQ(after, (Log{"print 签名检验失败: package not signed by key " + first.keyId() + "\n",
                        "remove /d/main.tmp",
                        "rollback /d/main /d/backup [1.0] 1700000000123456789 "
                        "[main_1700000000123456789.tmp]",
                        "executable? /d/main", "restart", "remove update /d/update-in-progress"}));
}

// Downloading before the stop, the file's signature is checked before the
// stop too: a package that is not the signed one stops nothing.
TEST_F(SignedBuild, DownloadingFirstTheFileIsCheckedBeforeTheStop) {
  // Each case lists only the entries that must follow the MD5 line directly. What comes later is
  // judged by the stop entry alone.
  const struct {
    const char* what;
    std::string downloaded;
    Log afterTheCheck;
  } cases[] = {
      {"signed", signedBlake2b, {"print 签名检验通过，密钥 " + first.keyId() + "\n"}},
      {"not the signed one",
       otherBlake2b,
       {"print 签名检验失败: package not signed by key " + first.keyId() + "\n",
        "remove /d/main.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = CallLog();
    const DeviceSetup setup{.downloadedBlake2b = c.downloaded};
    const NextWait wait = update(setup, signature, UpdateOrder::kDownloadThenStop);
    EXPECT_EQ(wait, NextWait::kLong);
    const Log& entries = log.entries();
    auto passed = std::find(entries.begin(), entries.end(), "print MD5 检验通过\n");
    ASSERT_NE(passed, entries.end());
    // Keeps the range copied on the next line inside the log.
    ASSERT_LE(passed + 1 + c.afterTheCheck.size(), entries.end());
    EXPECT_EQ(Log(passed + 1, passed + 1 + c.afterTheCheck.size()), c.afterTheCheck);
    // The stop comes after the check, and only for the signed package.
    auto stop = std::find(entries.begin(), entries.end(), "stop");
    // The signed package must lead to a stop and the other one must not, so this checks both
    // directions at once.
    EXPECT_EQ(stop != entries.end(), c.downloaded == signedBlake2b);
    // Also holds when there was no stop, since the search then gives the end of the log, which
    // lies after the MD5 line.
    EXPECT_GT(stop, passed);
  }
}

// A package made from a patch is checked by the same signature as a download.
// One whose MD5 matches but that is not the signed file (a patch made to
// collide) falls back to the whole package, which then decides.
TEST_F(SignedBuild, APatchedPackageIsCheckedLikeADownload) {
  const std::string passed = "print 签名检验通过，密钥 " + first.keyId() + "\n";
  const struct {
    const char* what;
    std::string patched;
    Log afterTheApply;
  } cases[] = {
      {"signed",
       signedBlake2b,
       {"remove /d/main.patch", "print 下载成功\n", "print MD5 检验通过\n", passed,
        "promote /d/main.tmp /d/main"}},
      {"not the signed one",
       otherBlake2b,
       {"remove /d/main.patch", "print 下载成功\n", "print MD5 检验通过\n",
        "print 签名检验失败: package not signed by key " + first.keyId() + "\n",
        "remove /d/main.tmp",
        "print 增量更新失败，改为下载完整文件: the patched file is not the signed one\n",
        "download http://127.0.0.1:9/main /d/main.tmp", "print 下载成功\n", "print MD5 检验通过\n",
        passed, "promote /d/main.tmp /d/main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = CallLog();
    const DeviceSetup setup{.downloadedBlake2b = signedBlake2b, .patchedBlake2b = c.patched};
    EXPECT_EQ(update(setup, signature, UpdateOrder::kStopThenDownload, PatchUpdates::kOn),
              NextWait::kLong);
    const Log& entries = log.entries();
    auto applied = std::find(entries.begin(), entries.end(),
                             "apply /d/main.patch /d/backup/main_1.0 /d/main.tmp");
    ASSERT_NE(applied, entries.end());
    ASSERT_LE(applied + 1 + c.afterTheApply.size(), entries.end());
    EXPECT_EQ(Log(applied + 1, applied + 1 + c.afterTheApply.size()), c.afterTheApply);
    EXPECT_EQ(entries.back(), "reboot");
  }
}

// Downloading first and held back by a lock: once released, the kept package
// is checked again against the signature, not only its MD5; one that is not
// the signed file any more is removed and downloaded anew.
TEST_F(SignedBuild, DownloadingFirstAKeptPackageIsCheckedAgainstTheSignature) {
  const struct {
    const char* what;
    std::string kept;
    Log afterTheCheck;
  } cases[] = {
      {"still the signed file",
       signedBlake2b,
       {"print 签名检验通过，密钥 " + first.keyId() + "\n",
        "write update /d/update-in-progress [1.0] [1.1] [" + std::string(kDigest) +
            "] 1700000000123456789 main_1700000000123456789.tmp"}},
      {"another file since",
       otherBlake2b,
       {"print 签名检验失败: package not signed by key " + first.keyId() + "\n",
        "remove /d/main.tmp", "download http://127.0.0.1:9/main /d/main.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = CallLog();
    LoggingConsole console(log);
    LoggingClock clock(log, 1'700'000'000'123'456'789);
    DeviceSetup setup{.digestOfDownload = kDigest, .downloadedBlake2b = signedBlake2b};
    FakeDevice device(log, setup);
    testing::FakeLocks locks(log, {testing::kHeld});
    UpdateProcedure procedure(device, device, console, clock, UpdateOrder::kDownloadThenStop,
                              keys(), &locks);
    ResponseData answer;
    answer.Data.Version = "1.1";
    answer.Data.URL = "http://127.0.0.1:9/main";
    answer.Data.MD5 = kDigest;
    answer.Data.Signature = signature;
    ASSERT_EQ(procedure.run("1.0", answer), NextWait::kShort);

    setup.blake2bOfDownload = c.kept;
    locks.looks = {testing::kNoLock};
    const std::size_t before = log.entries().size();
    procedure.run("1.0", answer);
    const Log again(log.entries().begin() + before, log.entries().end());
    // The answer's signature and epoch first, then the locks and the kept package.
    const Log checked = {"read epoch /d/release-epoch",
                         "locks?",
                         "md5 /d/main",
                         "md5 /d/main.tmp",
                         "blake2b /d/main.tmp",
                         "print MD5 检验通过\n"};
    ASSERT_GE(again.size(), checked.size() + c.afterTheCheck.size());
    EXPECT_EQ(Log(again.begin(), again.begin() + checked.size()), checked);
    EXPECT_EQ(Log(again.begin() + checked.size(),
                  again.begin() + checked.size() + c.afterTheCheck.size()),
              c.afterTheCheck);
    EXPECT_EQ(again.back(), "reboot");
  }
}

// The answered digest in place is the answered release only when its
// signature holds too.
TEST_F(SignedBuild, ShortcutTrustsTheSignatureNotTheMd5) {
  const struct {
    const char* what;
    std::string inPlace;
    bool shortcut;
  } cases[] = {{"signed file", signedBlake2b, true}, {"another file", otherBlake2b, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = CallLog();
    // The MD5 in place equals the answered one in both cases, so only the BLAKE2b digest can
    // decide. The download is the signed file, which lets the update go its normal way when the
    // shortcut is refused.
    const DeviceSetup setup{
        .digestInPlace = kDigest, .blake2bInPlace = c.inPlace, .downloadedBlake2b = signedBlake2b};
    update(setup, signature);
    // The line that reports the target version as already in place appears only on the shortcut.
    // The stop is its opposite: a full update has one, the shortcut has none.
    EXPECT_EQ(contains(log.entries(), "print 文件 /d/main 已是目标版本，已写入版本号\n"),
              c.shortcut);
    EXPECT_EQ(contains(log.entries(), "stop"), !c.shortcut);
  }
}

// A start after an update cut short: the MD5 of the executable in place, or of
// a download left behind, counts only with the record's signature holding.
TEST_F(SignedBuild, RepairTrustsTheSignatureNotTheMd5) {
  // Taken as it is, without a signature, so that the MD5 is all the repair has to go by.
  UpdateRecord unsignedRecord = testing::kCutShort;
  // Three variants, run once with the executable present and once with only a download left. In
  // each group just the signed file with a signed record may be taken as 1.1.
  const struct {
    const char* what;
    UpdateRecord record;
    bool present;
    std::string blake2b;
    bool answered;  // promoted or recorded as 1.1
  } cases[] = {
      {"executable signed", signedRecord(), true, signedBlake2b, true},
      {"executable not the signed one", signedRecord(), true, otherBlake2b, false},
      {"executable, record without a signature", unsignedRecord, true, signedBlake2b, false},
      {"download signed", signedRecord(), false, signedBlake2b, true},
      {"download not the signed one", signedRecord(), false, otherBlake2b, false},
      {"download, record without a signature", unsignedRecord, false, signedBlake2b, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = CallLog();
    // The matching MD5 goes to the file the case is about: with no executable, the one in place
    // gets the old digest and the download the new one. The BLAKE2b digest is the same for both
    // files, so it applies to whichever the repair reads.
    const DeviceSetup setup{.updateRecord = c.record,
                            .executablePresent = c.present,
                            .digestInPlace = c.present ? kDigest : testing::kOldDigest,
                            .digestOfDownload = kDigest,
                            .blake2bInPlace = c.blake2b,
                            .blake2bOfDownload = c.blake2b,
                            .rollback = "备份文件不存在: /d/backup/main_1.0"};
    repair(setup);
    // Success shows in different entries: an executable already in place only needs its version
    // recorded, while a download left behind must first be promoted.
    const bool answered = c.present ? contains(log.entries(), "record /d/version.conf [1.1]")
                                    : contains(log.entries(), "promote /d/main.tmp /d/main");
    EXPECT_EQ(answered, c.answered);
  }
}

// The position of entry in log; log.size() when it is not there.
size_t positionOf(const Log& log, const std::string& entry) {
  return static_cast<size_t>(std::find(log.begin(), log.end(), entry) - log.begin());
}

// The device's floor (none, 0, 5, unreadable, garbage) against the signed
// epoch: installed or refused, and what the floor holds afterwards.
TEST_F(SignedBuild, EpochAgainstTheFloor) {
  const char* unreadable = "read /d/release-epoch: Input/output error";
  const struct {
    const char* what;
    DeviceSetup setup;
  } floors[] = {
      {"none", {}},
      {"0", {.releaseEpoch = "0"}},
      {"5", {.releaseEpoch = "5"}},
      {"unreadable", {.readEpoch = unreadable}},
      {"garbage", {.releaseEpoch = "garbage"}},
  };
  // Per floor, in that order: "keep" installed, the floor untouched; "write <n>"
  // installed, n written as the floor after the version; "below" refused, the
  // epoch below the floor; "comment" refused, not signed for this version.
  const struct {
    const char* what;
    const char* comment;
    std::array<const char*, 5> outcome;
  } epochs[] = {
      {"none", "ota-agent release 1.1", {"keep", "keep", "below", "write 0", "write 0"}},
      {"4", "ota-agent release 1.1 epoch 4", {"write 4", "write 4", "below", "write 4", "write 4"}},
      {"5", "ota-agent release 1.1 epoch 5", {"write 5", "write 5", "keep", "write 5", "write 5"}},
      {"6",
       "ota-agent release 1.1 epoch 6",
       {"write 6", "write 6", "write 6", "write 6", "write 6"}},
      {"4294967295",
       "ota-agent release 1.1 epoch 4294967295",
       {"write 4294967295", "write 4294967295", "write 4294967295", "write 4294967295",
        "write 4294967295"}},
      {"4294967296", "ota-agent release 1.1 epoch 4294967296", {}},
      {"05", "ota-agent release 1.1 epoch 05", {}},
      {"-1", "ota-agent release 1.1 epoch -1", {}},
      {"+1", "ota-agent release 1.1 epoch +1", {}},
      {"epoch without a number", "ota-agent release 1.1 epoch", {}},
      {"trailing space", "ota-agent release 1.1 epoch 5 ", {}},
  };
  for (const auto& e : epochs) {
    const std::string text = signedAs(e.comment);
    for (size_t f = 0; f < std::size(floors); ++f) {
      SCOPED_TRACE(std::string("epoch ") + e.what + ", floor " + floors[f].what);
      const std::string outcome = e.outcome[f] != nullptr ? e.outcome[f] : "comment";
      log = CallLog();
      DeviceSetup setup = floors[f].setup;
      setup.downloadedBlake2b = signedBlake2b;
      update(setup, text);
      const Log& entries = log.entries();
      const std::string refused = "print 服务器应答中的签名无效，跳过更新: ";
      if (outcome == "comment") {
        // Refused before the floor is read.
        EXPECT_EQ(entries, Log{refused + "signed for \"" + e.comment + "\"\n"});
        continue;
      }
      Log floorRead = {"read epoch /d/release-epoch"};
      if (f == 3) floorRead.push_back(std::string("print 读取发布纪元失败: ") + unreadable + "\n");
      if (f == 4)
        floorRead.push_back("print 读取发布纪元失败: /d/release-epoch: not a release epoch\n");
      if (outcome == "below") {
        const std::string epoch = e.what == std::string("none") ? "0" : e.what;
        floorRead.push_back(refused + "epoch " + epoch + " below this device's 5\n");
        EXPECT_EQ(entries, floorRead);
        continue;
      }
      ASSERT_GE(entries.size(), floorRead.size());
      EXPECT_EQ(Log(entries.begin(), entries.begin() + floorRead.size()), floorRead);
      // Read once more, silently, once the version is recorded; then written
      // when it grows, before the update's record goes and the reboot.
      const size_t recorded = positionOf(entries, "record /d/version.conf [1.1]");
      ASSERT_LT(recorded + 2, entries.size());
      EXPECT_EQ(entries[recorded + 1], "read epoch /d/release-epoch");
      size_t next = recorded + 2;
      if (outcome != "keep") {
        EXPECT_EQ(entries[next++], "write epoch /d/release-epoch " + outcome.substr(6));
      }
      EXPECT_EQ(Log(entries.begin() + static_cast<std::ptrdiff_t>(next), entries.end()),
                (Log{"remove update /d/update-in-progress", "print 准备重启系统...\n", "reboot"}));
    }
  }
}

// Every path that commits a release raises the floor right after the version
// record, to the epoch of the signature it trusted: both orders of the update,
// the shortcut, and the repair of a release the service runs on. A release
// rolled back raises nothing.
TEST_F(SignedBuild, EveryCommitRaisesTheFloorToItsEpoch) {
  const std::string epoch3 = signedAs("ota-agent release 1.1 epoch 3");
  const DeviceSetup installs{.downloadedBlake2b = signedBlake2b, .releaseEpoch = "2"};
  const DeviceSetup inPlace{.digestInPlace = kDigest,
                            .blake2bInPlace = signedBlake2b,
                            .downloadedBlake2b = signedBlake2b,
                            .releaseEpoch = "2"};
  const DeviceSetup repaired{.updateRecord = signedRecord(epoch3),
                             .digestInPlace = kDigest,
                             .blake2bInPlace = signedBlake2b,
                             .releaseEpoch = "2"};
  const DeviceSetup promoted{.updateRecord = signedRecord(epoch3),
                             .executablePresent = false,
                             // What the promoted download then gives.
                             .digestInPlace = kDigest,
                             .digestOfDownload = kDigest,
                             .blake2bInPlace = signedBlake2b,
                             .blake2bOfDownload = signedBlake2b,
                             .releaseEpoch = "2",
                             .rollback = "备份文件不存在: /d/backup/main_1.0"};
  DeviceSetup notRunning = installs;
  notRunning.states = {kFailed, kFailed};
  const struct {
    const char* what;
    std::function<void()> run;
    bool raised;
  } cases[] = {
      {"stop, then download", [&] { update(installs, epoch3); }, true},
      {"download, then stop", [&] { update(installs, epoch3, UpdateOrder::kDownloadThenStop); },
       true},
      {"already in place", [&] { update(inPlace, epoch3); }, true},
      {"repaired in place", [&] { repair(repaired); }, true},
      {"repaired from the download", [&] { repair(promoted); }, true},
      {"not running on it", [&] { update(notRunning, epoch3); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = CallLog();
    c.run();
    const Log& entries = log.entries();
    const size_t recorded = positionOf(entries, "record /d/version.conf [1.1]");
    EXPECT_EQ(recorded < entries.size(), c.raised);
    const size_t raised = positionOf(entries, "write epoch /d/release-epoch 3");
    EXPECT_EQ(raised < entries.size(), c.raised);
    if (c.raised) {
      EXPECT_EQ(raised, recorded + 2);
    }
  }
}

// A floor that cannot be written is printed. The update's record then stays,
// so that the next start raises it (the reboot goes on: the release is
// recorded); the shortcut only prints it.
TEST_F(SignedBuild, AFloorThatCannotBeWrittenKeepsTheRecord) {
  const std::string epoch3 = signedAs("ota-agent release 1.1 epoch 3");
  const char* why = "open /d/release-epoch.tmp: No space left on device";
  const DeviceSetup installs{.downloadedBlake2b = signedBlake2b, .writeEpoch = why};
  DeviceSetup inPlace = installs;
  inPlace.digestInPlace = kDigest;
  inPlace.blake2bInPlace = signedBlake2b;
  DeviceSetup repaired = inPlace;
  repaired.updateRecord = signedRecord(epoch3);
  const struct {
    const char* what;
    std::function<void()> run;
    Log after;  // the entries after the floor's failed write
  } cases[] = {
      {"update", [&] { update(installs, epoch3); }, {"print 准备重启系统...\n", "reboot"}},
      {"shortcut",
       [&] { update(inPlace, epoch3); },
       {"print 文件 /d/main 已是目标版本，已写入版本号\n"}},
      {"repair", [&] { repair(repaired); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = CallLog();
    c.run();
    const Log& entries = log.entries();
    const size_t failed = positionOf(entries, std::string("print 写入发布纪元失败: ") + why + "\n");
    ASSERT_LT(failed, entries.size());
    EXPECT_EQ(entries[failed - 1], "write epoch /d/release-epoch 3");
    EXPECT_EQ(Log(entries.begin() + static_cast<std::ptrdiff_t>(failed) + 1, entries.end()),
              c.after);
  }
}

// A file in place with the answered digest that the record's signature does
// not vouch for is not taken for the release: the installed version's backup
// goes back over it; without one the service is watched on it, and nothing new
// is recorded either way.
TEST_F(SignedBuild, RepairSetsAsideAFileTheRecordDoesNotVouchFor) {
  const struct {
    const char* what;
    UpdateRecord record;
    std::string blake2b;
    bool backup;
    std::string why;
  } cases[] = {
      {"record without a signature", testing::kCutShort, signedBlake2b, true, "no signature"},
      {"another file, no backup", signedRecord(), otherBlake2b, false,
       "not the file the record's signature signs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = CallLog();
    DeviceSetup setup{.updateRecord = c.record,
                      .digestInPlace = kDigest,
                      .blake2bInPlace = c.blake2b,
                      .recordedVersion = "1.1"};
    if (!c.backup) setup.rollback = "备份文件不存在: /d/backup/main_1.0";
    repair(setup);
    const Log& entries = log.entries();
    EXPECT_TRUE(
        contains(entries, "print 无法确认文件 /d/main 是目标版本，不予采用: " + c.why + "\n"))
        << ::testing::PrintToString(entries);
    EXPECT_FALSE(contains(entries, "record /d/version.conf [1.1]"));
    // The installed version stays recorded; the service is watched only on the file left in place.
    EXPECT_TRUE(contains(entries, "record /d/version.conf [1.0]"));
    EXPECT_EQ(contains(entries, "sleep 3"), !c.backup);
    EXPECT_EQ(entries.back(), "remove update /d/update-in-progress");
  }
}

}  // namespace
}  // namespace ota
