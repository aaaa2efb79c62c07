/*
 * Checks answerVersionQuery directly, without a server, for one signed and one unsigned release.
 */
#include "version_query.h"

#include "test_dir.h"

#include <gtest/gtest.h>

namespace ota_server {
namespace {

// The signature file's text goes into the answer of a signed release only.
TEST(VersionQuery, CarriesTheSignatureOfASignedReleaseOnly) {
  testing::TestDir dir;
  dir.write("1.0/main", "x");
  dir.write("1.1/main", "hello\n");
  const std::string signature = testing::kMinisignSignature;
  dir.write("1.1/main.minisig", signature);
  auto catalogue = Catalogue::load(dir.path());
  ASSERT_TRUE(catalogue) << catalogue.error();
  auto assignments = Assignments::parse("old-device 1.0\n");
  ASSERT_TRUE(assignments) << assignments.error();
  // The plan refers to the catalogue and the assignments, so both must outlive it.
  const ReleasePlan plan{*catalogue, *assignments, "1.1", "http://127.0.0.1:1"};

  QueryAnswer signedAnswer = answerVersionQuery(plan, R"({"device_id":"new-device"})");
  EXPECT_EQ(signedAnswer.status, 200);
  std::string escaped;
  // Only line feeds are escaped here, which suffices as long as the signature holds no quotes,
  // backslashes or other control characters.
  for (char c : signature) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  // The closing brace in the pattern pins the signature as the last member of data.
  EXPECT_NE(signedAnswer.body.find(",\"is_assigned\":false,\"signature\":\"" + escaped + "\"}"),
            std::string::npos)
      << signedAnswer.body;

  QueryAnswer unsignedAnswer = answerVersionQuery(plan, R"({"device_id":"old-device"})");
  EXPECT_EQ(unsignedAnswer.status, 200);
  // The key itself must be missing, not just empty.
  EXPECT_EQ(unsignedAnswer.body.find("signature"), std::string::npos) << unsignedAnswer.body;
}

}  // namespace
}  // namespace ota_server
