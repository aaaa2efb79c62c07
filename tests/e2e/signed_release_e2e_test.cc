// The agent built with two release keys, against a loopback update server whose
// answers carry the release's minisign signature: it installs only what one of
// the keys signed.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/loopback_server.h"
#include "support/minisign_keys.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{20'000};

// Builds query answers by hand so that a test can choose the signature and the format separately
// from the package the server hands out.
class SignedReleaseE2eTest : public E2eTest {
 protected:
  MinisignKeyPair key(const char* name) const {
    return MinisignKeyPair::existing(std::string(OTA_E2E_RELEASE_KEYS_DIR) + "/" + name);
  }

  // The answer naming version 1.1 and the server's package, with signature.
  void answerSigned(const std::string& signature, bool xml) {
    // This is the MD5 of kPackage whatever the signature covers, so a test can pair a matching
    // digest with a signature for other content.
    const std::string md5 = md5Hex(kPackage);
    if (xml) {
      // The signature goes in as it is, since XML text may contain line breaks; only the JSON
      // branch has to escape it.
      server_.answerQueries(200,
                            "<r><Data><Version>1.1</Version><URL>" + server_.packageUrl() +
                                "</URL><MD5>" + md5 + "</MD5><Signature>" + signature +
                                "</Signature></Data></r>",
                            "application/xml");
    } else {
      server_.answerQueries(200, "{\"data\":{\"version\":\"1.1\",\"url\":\"" +
                                     server_.packageUrl() + "\",\"md5\":\"" + md5 +
                                     "\",\"signature\":\"" + jsonEscaped(signature) + "\"}}");
    }
  }

  std::unique_ptr<AgentProcess> startSignedAgent() {
    return std::make_unique<AgentProcess>(OTA_E2E_SIGNED_AGENT,
                                          std::vector<std::string>{sudo_.pathVariable()});
  }

  // The signature of content, signed for release 1.1.
  std::string signatureOf(const MinisignKeyPair& signer, const std::string& content) {
    // The signer works on a file, so the content is written to scratch first; each call overwrites
    // the previous one.
    writeFile(scratch_ / "signed", content);
    return signer.sign(scratch_ / "signed", "ota-agent release 1.1");
  }

  // One constant feeds the served package, its MD5 and the expected file, so these three cannot
  // drift apart.
  const std::string kPackage = "new executable, release 1.1";
};

TEST_F(SignedReleaseE2eTest, InstallsAReleaseSignedWithEitherKeyFromJsonOrXml) {
  // Two rounds cover both keys and both formats by pairing them, not all four combinations.
  const struct {
    const char* what;
    const char* key;
    bool xml;
  } cases[] = {{"first key, JSON", "first", false}, {"second key, XML", "second", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    installDevice("1.0", "old executable");
    // The package is put on the server first; answerSigned then sets the query answer that points
    // to it and carries the signature.
    server_.assign("1.1", kPackage);
    const MinisignKeyPair signer = key(c.key);
    answerSigned(signatureOf(signer, kPackage), c.xml);

    auto agent = startSignedAgent();
    ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
    agent->stop(SIGKILL);
    const std::vector<std::string> lines = lineTexts(*agent);
    auto passed = std::find(lines.begin(), lines.end(), "MD5 检验通过");
    ASSERT_NE(passed, lines.end()) << agent->output();
    // Makes sure that a line follows the match before passed[1] reads it.
    ASSERT_NE(passed + 1, lines.end());
    // The signature line must come directly after the MD5 line and name the key that signed, so a
    // pass credited to the other key fails the round.
    EXPECT_EQ(passed[1], "签名检验通过，密钥 " + signer.keyId());
    EXPECT_EQ(readFile(device("main")), kPackage);
    EXPECT_EQ(readFile(device("version.conf")), "1.1");
    // No marker of an unfinished update may remain once the reboot command has run.
    EXPECT_FALSE(exists(device("update-in-progress")));
    sudo_.clearCommands();
  }
}

// The MD5 is the package's, the signature another file's: the old executable
// goes back and the service runs on it again.
TEST_F(SignedReleaseE2eTest, RollsBackAPackageThatIsNotTheSignedOne) {
  installDevice("1.0", "old executable");
  server_.assign("1.1", kPackage);
  const MinisignKeyPair signer = key("first");
  // The signature is genuine and from an accepted key but covers different bytes, so the MD5
  // matches and the signature check alone can reject the package.
  answerSigned(signatureOf(signer, "another executable"), false);

  auto agent = startSignedAgent();
  ASSERT_TRUE(agent->waitForOutput(
      "签名检验失败: package not signed by key " + signer.keyId() + "\n", kPatience))
      << agent->output();
  // The refusal is logged before the roll-back is complete, so the test also waits for the service
  // to start before it looks at the files.
  ASSERT_TRUE(agent->waitForOutput("成功启动 carstart.service\n", kPatience)) << agent->output();
  // Keeps listening for a while after the roll-back, so that an early second query would show up
  // in the count below.
  agent->readFor(20 * kUnit);
  agent->stop(SIGKILL);
  EXPECT_EQ(readFile(device("main")), "old executable");
  EXPECT_EQ(readFile(device("version.conf")), "1.0");
  EXPECT_FALSE(exists(device("main.tmp")));
  // The list ends with the restart: a rolled-back update must not reboot the device.
  EXPECT_EQ(sudo_.commands(), (std::vector<std::string>{"systemctl stop carstart.service",
                                                        "systemctl restart carstart.service"}));
  // The long wait follows: no second query yet.
  EXPECT_EQ(server_.queries(), 1);
}

// Refused before anything is touched: no stop, no download, no file.
TEST_F(SignedReleaseE2eTest, RefusesAnUnsignedAnswerBeforeAnythingIsTouched) {
  installDevice("1.0", "old executable");
  // Without a call to answerSigned the server's usual answer goes out, which offers 1.1 but has no
  // signature.
  server_.assign("1.1", kPackage);

  auto agent = startSignedAgent();
  ASSERT_TRUE(agent->waitForOutput("服务器应答中的签名无效，跳过更新: no signature\n", kPatience))
      << agent->output();
  // Gives the agent time to act on the refused answer; the zero downloads and single query below
  // would prove little right after the log line.
  agent->readFor(30 * kUnit);
  agent->stop(SIGKILL);
  EXPECT_EQ(server_.downloads(), 0);
  EXPECT_EQ(server_.queries(), 1);
  EXPECT_TRUE(sudo_.commands().empty());
  // Compares the full directory listing, so any leftover fails the test, be it a backup, a partial
  // download or a progress marker.
  EXPECT_EQ(listDirectory(OTA_E2E_DEVICE_DIR),
            (std::vector<std::string>{"Deviceld.txt", "main", "version.conf"}));
}

// A replayed signed answer whose package trickles, just fast enough for the
// stall and rate bounds: the download while the service is stopped ends at its
// bound (3 s in this agent), the old executable goes back and runs, and the
// next attempt goes on from the bytes held, with their validator, to the end.
TEST_F(SignedReleaseE2eTest, ATricklingPackageStopsTheServiceOnlyForTheBoundEachTime) {
  constexpr milliseconds kBound{OTA_E2E_SIGNED_STOPPED_DOWNLOAD_LIMIT_MS};
  const std::string package = randomPackage(64 << 10, 34);
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> asked;  // Range and If-Range
  LoopbackServer trickle([&](httplib::Server& s) {
    s.Get("/pkg/main", [&](const httplib::Request& req, httplib::Response& res) {
      bool first = false;
      {
        std::lock_guard lock(mutex);
        first = asked.empty();
        asked.push_back({req.get_header_value("Range"), req.get_header_value("If-Range")});
      }
      res.set_header("ETag", "\"release-1.1\"");
      if (!first) {
        res.set_content(package, "application/octet-stream");
        return;
      }
      // 4 KiB at once, then 64 bytes every 100 ms: above the rate bound.
      res.set_content_provider(package.size(), "application/octet-stream",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 const size_t piece = offset == 0 ? 4096 : 64;
                                 if (offset > 0 && !trickle.pause(milliseconds(100))) return false;
                                 return sink.write(package.data() + offset,
                                                   std::min(piece, package.size() - offset));
                               });
    });
  });
  installDevice("1.0", "old executable");
  server_.answerQueries(200, "{\"data\":{\"version\":\"1.1\",\"url\":\"" +
                                 trickle.url("/pkg/main") + "\",\"md5\":\"" + md5Hex(package) +
                                 "\",\"signature\":\"" +
                                 jsonEscaped(signatureOf(key("first"), package)) + "\"}}");

  auto agent = startSignedAgent();
  ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);

  EXPECT_EQ(
      sudo_.commands(),
      (std::vector<std::string>{
          "systemctl stop carstart.service", "systemctl restart carstart.service",
          "systemctl stop carstart.service", "systemctl restart carstart.service", "reboot"}));
  // The first stop lasted the bound, and little more (a line's time is when
  // the test read it: a little room below too).
  const auto& lines = agent->lines();
  auto stopped = std::find_if(lines.begin(), lines.end(),
                              [](const auto& l) { return l.text == "成功停止 carstart.service"; });
  auto restarted = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.text == "成功启动 carstart.service";
  });
  ASSERT_TRUE(stopped != lines.end() && restarted != lines.end()) << agent->output();
  EXPECT_GE(restarted->at - stopped->at, kBound - milliseconds(500));
  EXPECT_LT(restarted->at - stopped->at, kBound + milliseconds(3000));
  const std::string kept = "下载超过总时限 3 秒，已下载的 ";
  EXPECT_EQ(countOf(agent->output(), "下载文件失败: " + kept), 1) << agent->output();
  EXPECT_EQ(countOf(agent->output(), "字节继续: " + kept), 1) << agent->output();
  // The second attempt asked for the rest, from the validator's file.
  std::lock_guard lock(mutex);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], (std::pair<std::string, std::string>{"", ""}));
  EXPECT_TRUE(asked[1].first.starts_with("bytes=")) << asked[1].first;
  EXPECT_GE(std::stoul(asked[1].first.substr(6)), 4096u) << asked[1].first;
  EXPECT_EQ(asked[1].second, "\"release-1.1\"");
  EXPECT_TRUE(readFile(device("main")) == package);
  EXPECT_EQ(readFile(device("version.conf")), "1.1");
  EXPECT_FALSE(exists(device("main.tmp")));
}

// A device that ran 1.1 at epoch 2 refuses 1.0 signed at epoch 1, touching
// nothing; the same 1.0 signed again at epoch 2 goes back.
TEST_F(SignedReleaseE2eTest, AnOlderReleaseGoesBackOnlyWhenSignedUnderTheCurrentEpoch) {
  const std::string old = "old executable";
  installDevice("1.0", old.c_str());
  server_.assign("1.1", kPackage);
  server_.signAnswers(releaseSignature(kPackage, "ota-agent release 1.1 epoch 2"));
  auto agent = startSignedAgent();
  ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);
  ASSERT_EQ(readFile(device("version.conf")), "1.1");
  EXPECT_EQ(readFile(device("release-epoch")), "2\n");

  server_.assign("1.0", old);
  server_.signAnswers(releaseSignature(old, "ota-agent release 1.0 epoch 1"));
  sudo_.clearCommands();
  agent = startSignedAgent();
  ASSERT_TRUE(agent->waitForOutput(
      "服务器应答中的签名无效，跳过更新: epoch 1 below this device's 2\n", kPatience))
      << agent->output();
  agent->readFor(30 * kUnit);
  agent->stop(SIGKILL);
  EXPECT_EQ(server_.downloads(), 1);
  EXPECT_TRUE(sudo_.commands().empty());
  EXPECT_EQ(readFile(device("main")), kPackage);
  EXPECT_EQ(readFile(device("version.conf")), "1.1");
  EXPECT_EQ(readFile(device("release-epoch")), "2\n");
  EXPECT_EQ(listDirectory(OTA_E2E_DEVICE_DIR),
            (std::vector<std::string>{"Deviceld.txt", "backup", "main", "release-epoch",
                                      "version.conf"}));

  server_.signAnswers(releaseSignature(old, "ota-agent release 1.0 epoch 2"));
  agent = startSignedAgent();
  ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
  agent->stop(SIGKILL);
  EXPECT_EQ(readFile(device("main")), old);
  EXPECT_EQ(readFile(device("version.conf")), "1.0");
  EXPECT_EQ(readFile(device("release-epoch")), "2\n");
  EXPECT_EQ(readFile(device("backup/main_1.1")), kPackage);
}

}  // namespace
}  // namespace ota::testing
