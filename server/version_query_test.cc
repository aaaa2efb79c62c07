/*
 * Calls answerVersionQuery directly on releases loaded from a temporary directory and checks the
 * optional members of the answer. Both tests ask twice with one plan: a device without an
 * assignment gets the default release, which has the extra members, and an assigned device gets an
 * older one, which must not.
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
  // The plan refers to the catalogue and the assignments without copying them, so both must
  // outlive it. The public address is mere text here; no server is needed.
  const ReleasePlan plan{*catalogue, *assignments, "1.1", "http://127.0.0.1:1"};

  QueryAnswer signedAnswer = answerVersionQuery(plan, R"({"device_id":"new-device"})");
  EXPECT_EQ(signedAnswer.status, 200);
  std::string escaped;
  // Line ends in the signature appear in the JSON as a backslash and an n, so the expected text is
  // escaped the same way.
  for (char c : signature) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  // The closing brace is part of the match: the signature must be the last member of data.
  EXPECT_NE(signedAnswer.body.find(",\"is_assigned\":false,\"signature\":\"" + escaped + "\"}"),
            std::string::npos)
      << signedAnswer.body;

  QueryAnswer unsignedAnswer = answerVersionQuery(plan, R"({"device_id":"old-device"})");
  EXPECT_EQ(unsignedAnswer.status, 200);
  EXPECT_EQ(unsignedAnswer.body.find("signature"), std::string::npos) << unsignedAnswer.body;
}

// A release with patches offers the one from the newest version; other
// answers stay as they were.
TEST(VersionQuery, OffersThePatchFromTheNewestVersion) {
  testing::TestDir dir;
  dir.write("1.0/main", "hello");
  dir.write("1.1/main", "");
  dir.write("1.2/main", "release 1.2");
  // The content need not be a real patch, since the answer uses the file's name and not its bytes.
  dir.write("1.2/patches/1.0.zst", "p");
  dir.write("1.2/patches/1.1.zst", "p");
  auto catalogue = Catalogue::load(dir.path());
  ASSERT_TRUE(catalogue) << catalogue.error();
  auto assignments = Assignments::parse("old-device 1.1\n");
  ASSERT_TRUE(assignments) << assignments.error();
  const ReleasePlan plan{*catalogue, *assignments, "1.2", "http://127.0.0.1:1"};

  QueryAnswer patched = answerVersionQuery(plan, R"({"device_id":"device"})");
  EXPECT_EQ(patched.status, 200);
  // Of the two patches the one from 1.1 is offered, and patch_from carries the digest of 1.1's
  // executable, the file that patch applies to.
  EXPECT_NE(patched.body.find(",\"is_assigned\":false,\"patch\":\"http://127.0.0.1:1/packages/1.2/"
                              "patches/1.1.zst\",\"patch_from\":"
                              "\"d41d8cd98f00b204e9800998ecf8427e\"}"),
            std::string::npos)
      << patched.body;

  QueryAnswer whole = answerVersionQuery(plan, R"({"device_id":"old-device"})");
  EXPECT_EQ(whole.status, 200);
  // Release 1.1 has no patches; searching for "patch" rules out patch_from as well.
  EXPECT_EQ(whole.body.find("patch"), std::string::npos) << whole.body;
}

}  // namespace
}  // namespace ota_server
