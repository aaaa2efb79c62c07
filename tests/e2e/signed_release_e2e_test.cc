// The agent built with two release keys, against a loopback update server whose
// answers carry the release's minisign signature: it installs only what one of
// the keys signed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/minisign_keys.h"

namespace ota::testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{20'000};

class SignedReleaseE2eTest : public E2eTest {
 protected:
  MinisignKeyPair key(const char* name) const {
    return MinisignKeyPair::existing(std::string(OTA_E2E_RELEASE_KEYS_DIR) + "/" + name);
  }

  // The answer naming version 1.1 and the server's package, with signature.
  void answerSigned(const std::string& signature, bool xml) {
    const std::string md5 = md5Hex(kPackage);
    if (xml) {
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
    writeFile(scratch_ / "signed", content);
    return signer.sign(scratch_ / "signed", "ota-agent release 1.1");
  }

  const std::string kPackage = "new executable, release 1.1";
};

TEST_F(SignedReleaseE2eTest, InstallsAReleaseSignedWithEitherKeyFromJsonOrXml) {
  const struct {
    const char* what;
    const char* key;
    bool xml;
  } cases[] = {{"first key, JSON", "first", false}, {"second key, XML", "second", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    installDevice("1.0", "old executable");
    server_.assign("1.1", kPackage);
    const MinisignKeyPair signer = key(c.key);
    answerSigned(signatureOf(signer, kPackage), c.xml);

    auto agent = startSignedAgent();
    ASSERT_TRUE(agent->waitForOutput("重启命令已执行\n", kPatience)) << agent->output();
    agent->stop(SIGKILL);
    const std::vector<std::string> lines = lineTexts(*agent);
    auto passed = std::find(lines.begin(), lines.end(), "MD5 检验通过");
    ASSERT_NE(passed, lines.end()) << agent->output();
    ASSERT_NE(passed + 1, lines.end());
    EXPECT_EQ(passed[1], "签名检验通过，密钥 " + signer.keyId());
    EXPECT_EQ(readFile(device("main")), kPackage);
    EXPECT_EQ(readFile(device("version.conf")), "1.1");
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
  answerSigned(signatureOf(signer, "another executable"), false);

  auto agent = startSignedAgent();
  ASSERT_TRUE(agent->waitForOutput(
      "签名检验失败: package not signed by key " + signer.keyId() + "\n", kPatience))
      << agent->output();
  ASSERT_TRUE(agent->waitForOutput("成功启动 carstart.service\n", kPatience)) << agent->output();
  agent->readFor(20 * kUnit);
  agent->stop(SIGKILL);
  EXPECT_EQ(readFile(device("main")), "old executable");
  EXPECT_EQ(readFile(device("version.conf")), "1.0");
  EXPECT_FALSE(exists(device("main.tmp")));
  EXPECT_EQ(sudo_.commands(), (std::vector<std::string>{"systemctl stop carstart.service",
                                                        "systemctl restart carstart.service"}));
  // The long wait follows: no second query yet.
  EXPECT_EQ(server_.queries(), 1);
}

// Refused before anything is touched: no stop, no download, no file.
TEST_F(SignedReleaseE2eTest, RefusesAnUnsignedAnswerBeforeAnythingIsTouched) {
  installDevice("1.0", "old executable");
  server_.assign("1.1", kPackage);

  auto agent = startSignedAgent();
  ASSERT_TRUE(agent->waitForOutput("服务器应答中的签名无效，跳过更新: no signature\n", kPatience))
      << agent->output();
  agent->readFor(30 * kUnit);
  agent->stop(SIGKILL);
  EXPECT_EQ(server_.downloads(), 0);
  EXPECT_EQ(server_.queries(), 1);
  EXPECT_TRUE(sudo_.commands().empty());
  EXPECT_EQ(listDirectory(OTA_E2E_DEVICE_DIR),
            (std::vector<std::string>{"Deviceld.txt", "main", "version.conf"}));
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
