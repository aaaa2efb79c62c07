/*
 * Checks the rules for version names, their order, and what Catalogue::load makes of real
 * directory trees. The name tests call the free functions directly. The load tests write small
 * releases into a temporary directory, load it and inspect the result or the error text. Expected
 * digests are written out as constants, so they do not depend on the code under test.
 */
#include "catalogue.h"

#include "test_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace ota_server {
namespace {

TEST(VersionNames, SafeNamesAreSingleUrlSafeComponents) {
  for (std::string_view name : {"1.0", "1.1-rc2", "v2_0+build~3", "A9"}) {
    EXPECT_TRUE(isSafeVersionName(name)) << name;
  }
  // Between them these names break the rules on empty names, leading dots and characters outside
  // the permitted set, including a path separator, a line break and a non-ASCII letter.
  for (std::string_view name :
       {"", ".", "..", ".hidden", "1/0", "1 0", "1%2f0", "1\n0", "é1", "a?b", "a#b"}) {
    EXPECT_FALSE(isSafeVersionName(name)) << name;
  }
  // One character over the limit of 128; the digits themselves are permitted, so only the length
  // can cause the refusal.
  EXPECT_FALSE(isSafeVersionName(std::string(129, '1')));
}

TEST(VersionOrder, ComparesDigitRunsAsNumbers) {
  const std::pair<std::string_view, std::string_view> ascending[] = {
      {"1.9", "1.10"}, {"1.0", "1.0.1"}, {"1.0", "1.0a"}, {"2", "10"}, {"a", "b"},
      {"1.a", "1.b"},  {"9", "a"},       {"1.01", "1.1"},  // equal as numbers: the bytes decide
  };
  // Each pair is compared both ways round, because sorting needs the two answers to agree.
  for (auto [low, high] : ascending) {
    EXPECT_LT(compareVersions(low, high), 0) << low << " < " << high;
    EXPECT_GT(compareVersions(high, low), 0) << high << " > " << low;
  }
  EXPECT_EQ(compareVersions("1.10", "1.10"), 0);
}

using testing::kMinisignSignature;
constexpr const char* kSignature = kMinisignSignature;

// The test framework builds a new fixture for each test, so no test sees the releases another one
// wrote.
class CatalogueLoad : public ::testing::Test {
 protected:
  testing::TestDir dir;
};

TEST_F(CatalogueLoad, DigestsEachPackageAndSortsHighestFirst) {
  dir.write("1.9/main", "hello");
  // An empty package is still a release: its size is 0 and its digest is that of empty input.
  dir.write("1.10/main", "");
  dir.write("1.10/description", "Fixes the brakes.\n");
  dir.write("NOTES.txt", "a loose file is not a release");

  auto catalogue = Catalogue::load(dir.path());
  ASSERT_TRUE(catalogue) << catalogue.error();
  ASSERT_EQ(catalogue->releases().size(), 2u);
  const Release& newest = catalogue->releases()[0];
  EXPECT_EQ(newest.version, "1.10");
  EXPECT_EQ(newest.md5, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(newest.size, 0u);
  EXPECT_EQ(newest.description, "Fixes the brakes.");
  // Compares addresses: highest() must point at the first element of the list, not at a copy.
  EXPECT_EQ(catalogue->highest(), &newest);

  const Release* older = catalogue->find("1.9");
  ASSERT_NE(older, nullptr);
  EXPECT_EQ(older->md5, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(older->size, 5u);
  EXPECT_EQ(older->packagePath, dir / "1.9/main");
  EXPECT_EQ(older->description, "");
  // 1.09 and 1.9 are equal as numbers, but find needs the exact name.
  EXPECT_EQ(catalogue->find("1.09"), nullptr);
}

TEST_F(CatalogueLoad, DigestsPackagesLargerThanOneReadBuffer) {
  std::string package(200'000, '\0');
  // The pattern repeats every 251 bytes, which does not divide the usual power-of-two buffer
  // sizes, so buffers lost, repeated or swapped while reading would change the digest.
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 % 251);
  dir.write("2.0/main", package);
  auto catalogue = Catalogue::load(dir.path());
  ASSERT_TRUE(catalogue) << catalogue.error();
  EXPECT_EQ(catalogue->releases()[0].size, 200'000u);
  // The digest of this pattern, computed with an independent MD5 tool.
  EXPECT_EQ(catalogue->releases()[0].md5, "933a1d4cb15c704ff3ef254fd45ad4fc");
}

TEST_F(CatalogueLoad, KeepsTheSignatureFileBesideThePackage) {
  dir.write("1.0/main", "x");
  dir.write("1.1/main", "hello\n");
  dir.write("1.1/main.minisig", kSignature);
  // The same signature with each line feed turned into a carriage return and line feed. It must
  // load too, and be kept byte for byte without its line ends being changed.
  std::string crlf;
  for (const char* c = kSignature; *c != 0; ++c)
    crlf += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
  dir.write("1.2/main", "y");
  dir.write("1.2/main.minisig", crlf);
  auto catalogue = Catalogue::load(dir.path());
  ASSERT_TRUE(catalogue) << catalogue.error();
  EXPECT_EQ(catalogue->find("1.0")->signature, "");
  EXPECT_EQ(catalogue->find("1.1")->signature, kSignature);
  EXPECT_EQ(catalogue->find("1.2")->signature, crlf);
}

// Each patch names the package it applies to by that package's MD5; the newest
// comes first. One from a version not served has nothing to name.
TEST_F(CatalogueLoad, KeepsThePatchesOfEachRelease) {
  // The first two packages have the contents "hello" and nothing, so their MD5s are the ones
  // expected as fromMd5 below.
  dir.write("1.0/main", "hello");
  dir.write("1.1/main", "");
  dir.write("1.2/main", "release 1.2");
  dir.write("1.2/patches/1.0.zst", "from 1.0");
  dir.write("1.2/patches/1.1.zst", "from 1.1, longer");
  dir.write("1.2/patches/0.9.zst", "from a release no longer served");
  // A patch from a release to itself is dropped without an error, as is the one from 0.9, so two
  // of the four files remain.
  dir.write("1.2/patches/1.2.zst", "from itself");
  auto catalogue = Catalogue::load(dir.path());
  ASSERT_TRUE(catalogue) << catalogue.error();
  const std::vector<Patch>& patches = catalogue->find("1.2")->patches;
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].fromVersion, "1.1");
  EXPECT_EQ(patches[0].fromMd5, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(patches[0].path, dir / "1.2/patches/1.1.zst");
  // The size of the patch file, "from 1.1, longer", and not of either package.
  EXPECT_EQ(patches[0].size, 16u);
  EXPECT_EQ(patches[1].fromVersion, "1.0");
  EXPECT_EQ(patches[1].fromMd5, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(catalogue->find("1.2")->findPatch("0.9"), nullptr);
  EXPECT_TRUE(catalogue->find("1.1")->patches.empty());
}

TEST_F(CatalogueLoad, RejectsBadReleases) {
  // setUp fills an empty directory with one faulty release, and messagePart is a piece of the
  // error it must cause, which shows that the load failed for the intended reason.
  struct Case {
    std::string name;
    std::function<void(const testing::TestDir&)> setUp;
    std::string messagePart;
  };
  const Case cases[] = {
      {"unsafe name", [](auto& d) { d.write("1 0/main", "x"); }, "must not begin with a dot"},
      {"hidden directory", [](auto& d) { d.write(".git/main", "x"); }, "must not begin with a dot"},
      {"no package", [](auto& d) { std::filesystem::create_directories(d / "1.0"); },
       "is not a regular file"},
      {"package is a directory",
       [](auto& d) { std::filesystem::create_directories(d / "1.0/main"); },
       "is not a regular file"},
      {"description is a directory",
       [](auto& d) {
         // The package has to be there: it is checked before the description, so without it the
         // load would stop with a different message.
         d.write("1.0/main", "x");
         std::filesystem::create_directories(d / "1.0/description");
       },
       "cannot be read as a text file"},
      {"description not UTF-8",
       [](auto& d) {
         d.write("1.0/main", "x");
         d.write("1.0/description", "\xff\xfe");
       },
       "is not valid UTF-8"},
      {"signature over 8 KiB",
       [](auto& d) {
         d.write("1.0/main", "x");
         // The 8192 line feeds alone fill 8 KiB, so with the signature in front the file is over
         // the limit.
         d.write("1.0/main.minisig", std::string(kSignature) + std::string(8 << 10, '\n'));
       },
       "1.0/main.minisig is over 8 KiB"},
      {"a public key for a signature",
       [](auto& d) {
         d.write("1.0/main", "x");
         // A minisign public key file also begins with an untrusted comment line, so that line
         // alone cannot tell it from a signature.
         d.write("1.0/main.minisig",
                 "untrusted comment: minisign public key 1690B84266386930\n"
                 "RWQwaThmQriQFiFBShHCKGoVcPBuLY1SEzzLKBSpLz53+SsQyeKlWYLg\n");
       },
       "1.0/main.minisig is not a minisign signature"},
      {"a truncated signature",
       [](auto& d) {
         d.write("1.0/main", "x");
         d.write("1.0/main.minisig", std::string(kSignature).substr(0, 150));
       },
       "1.0/main.minisig is not a minisign signature"},
      {"signature is a directory",
       [](auto& d) {
         d.write("1.0/main", "x");
         std::filesystem::create_directories(d / "1.0/main.minisig");
       },
       "cannot be read as a signature file"},
      {"a patch not named after a version",
       [](auto& d) {
         d.write("1.1/main", "x");
         d.write("1.1/patches/from-1.0.patch", "p");
       },
       "1.1/patches/from-1.0.patch: a patch is a regular file named after the version"},
      {"a patch that is a directory",
       [](auto& d) {
         d.write("1.1/main", "x");
         // The name is a proper one, so only the file type is wrong. That 1.0 is not served plays
         // no part, as patches are matched to releases only after all have been read.
         std::filesystem::create_directories(d / "1.1/patches/1.0.zst");
       },
       "1.1/patches/1.0.zst: a patch is a regular file"},
  };
  for (const Case& c : cases) {
    testing::TestDir releases;
    c.setUp(releases);
    auto catalogue = Catalogue::load(releases.path());
    // Stops the test if the load succeeds, since there would then be no error to read below.
    ASSERT_FALSE(catalogue) << c.name;
    EXPECT_NE(catalogue.error().find(c.messagePart), std::string::npos)
        << c.name << ": " << catalogue.error();
  }
  // In both cases the directory cannot be opened for listing, so the load must return an error and
  // not an empty catalogue.
  EXPECT_FALSE(Catalogue::load(dir / "missing"));
  EXPECT_FALSE(Catalogue::load(dir.write("file", "x")));  // not a directory
}

}  // namespace
}  // namespace ota_server
