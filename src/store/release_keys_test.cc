/*
 * Tests how minisign key texts are parsed, how the signature text of an answer is judged, how a
 * file's digest is checked against an accepted signature, and how strictly base64 is decoded. The
 * fixture makes three key pairs in a temporary directory and builds the accepted keys from two of
 * them, so the third plays the unknown signer. Cases sign files with these pairs and hand the
 * text, often altered, to checkAnswer; the release it returns is then the input of
 * checkSignedFile. Refusals are compared with the whole message, so a change of wording fails here
 * too.
 */
#include "store/release_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "store/base64.h"
#include "store/file_digest.h"
#include "support/minisign_keys.h"
#include "support/temp_dir.h"

namespace ota {
namespace {

using testing::MinisignKeyPair;
using testing::TempDir;
using testing::withCrlf;
using testing::writeFile;

// Line n (from 0) of text, without its line end.
std::string lineOf(const std::string& text, size_t n) {
  size_t start = 0;
  // Each round moves start past one line feed: for "a\nb\n" and n = 1 it ends at 2. Line n must
  // exist, because a failed find gives npos and npos + 1 is 0, the first line again.
  for (size_t i = 0; i < n; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Line n (from 0) of text replaced.
std::string replaceLine(const std::string& text, size_t n, const std::string& line) {
  // The line is found again by its text, so that text must not occur earlier. Its line end is
  // kept, since lineOf leaves it out.
  const std::string old = lineOf(text, n);
  return text.substr(0, text.find(old)) + line + text.substr(text.find(old) + old.size());
}

// Members are built in the order they are declared: the key pairs need paths under dir, and keys
// needs the public texts of two pairs.
class ReleaseSignatures : public ::testing::Test {
 protected:
  TempDir dir;
  MinisignKeyPair first{dir / "first"};
  MinisignKeyPair second{dir / "second"};
  MinisignKeyPair stranger{dir / "stranger"};
  ReleaseKeys keys = *ReleaseKeys::fromText(first.publicKeyText() + second.publicKeyText());

  std::string package(const std::string& name, const std::string& content) {
    writeFile(dir / name, content);
    return dir / name;
  }
};

TEST_F(ReleaseSignatures, KeyFilesAsMinisignWritesThem) {
  // CRLF line ends and a blank line between two key texts must not matter, and the keys come back
  // in the order of the text.
  Result<std::vector<MinisignKey>> both =
      parseMinisignKeys(withCrlf(first.publicKeyText()) + "\n" + second.publicKeyText());
  ASSERT_TRUE(both) << both.error().message;
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ(keyIdText((*both)[0].id), first.keyId());
  EXPECT_EQ(keyIdText((*both)[1].id), second.keyId());

  // The key line alone is a key file too.
  const std::string keyLine = first.publicKeyText().substr(first.publicKeyText().find('\n') + 1);
  EXPECT_TRUE(parseMinisignKeys(keyLine));
}

TEST_F(ReleaseSignatures, KeyFilesRefused) {
  const std::string secret = testing::readFile(dir / "first.key");
  const std::string signature = first.sign(package("main", "x"), "ota-agent release 1");
  const struct {
    const char* what;
    std::string text;
    std::string reason;
  } cases[] = {
      {"nothing", "", "no public key"},
      {"comments only", "untrusted comment: a\n\n", "no public key"},
      {"text", "untrusted comment: a\nhello\n", "line 2: not a minisign public key"},
      {"a secret key", secret, "line 2: not a minisign public key"},
      {"a signature", signature, "line 2: not a minisign public key"},
      {"a key id twice", first.publicKeyText() + first.publicKeyText(),
       "line 4: key id " + first.keyId() + " twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::vector<MinisignKey>> parsed = parseMinisignKeys(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.reason);
  }
}

// Everything that is refused before the package is fetched, and what passes.
TEST_F(ReleaseSignatures, AnswerSignatures) {
  const std::string main = package("main", "the release\n");
  const std::string good = first.sign(main, "ota-agent release 1.1");
  // The space at the end makes the signed comment one byte longer than the expected one, which
  // must be enough to refuse it.
  const std::string comment = "ota-agent release 1.1 ";
  // The longest text taken, and one byte more.
  const std::string atLimit =
      replaceLine(good, 0,
                  "untrusted comment: " +
                      std::string(kMaxSignatureTextSize - good.size() + good.find('\n') - 19, 'x'));
  // The 19 is the length of "untrusted comment: ". With a limit of 8192, a good text of 300 bytes
  // and a first line of 40, 260 bytes follow that line, so 8192 - 300 + 40 - 19 = 7913 letters
  // fill it up: 19 + 7913 + 260 = 8192.
  ASSERT_EQ(atLimit.size(), kMaxSignatureTextSize);
  // The changed trusted comment is asked for as version 2.0, which it names, so only the global
  // signature can give it away. The case after it takes that signature from the same key and file
  // but another comment.
  const struct {
    const char* what;
    std::string text;
    std::string version;
    std::string why;  // empty: accepted
  } cases[] = {
      {"first key", good, "1.1", ""},
      {"second key", second.sign(main, "ota-agent release 1.1"), "1.1", ""},
      {"CRLF line ends", withCrlf(good), "1.1", ""},
      {"no final line end", good.substr(0, good.size() - 1), "1.1", ""},
      {"8 KiB", atLimit, "1.1", ""},
      {"none", "", "1.1", "no signature"},
      {"8 KiB and one byte", atLimit + "\n", "1.1", "not a minisign signature"},
      {"truncated", good.substr(0, good.size() - 30), "1.1", "not a minisign signature"},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1), "1.1",
       "not a minisign signature"},
      {"a public key pasted", first.publicKeyText(), "1.1", "not a minisign signature"},
      {"text", "hello\n", "1.1", "not a minisign signature"},
      {"a fifth line", good + "\n", "1.1", "not a minisign signature"},
      {"legacy", first.sign(main, "ota-agent release 1.1", true), "1.1",
       "legacy unhashed signature"},
      {"another key", stranger.sign(main, "ota-agent release 1.1"), "1.1",
       "unknown key " + stranger.keyId()},
      {"trusted comment changed", replaceLine(good, 2, "trusted comment: ota-agent release 2.0"),
       "2.0", "trusted comment not signed by its key"},
      {"global signature of another comment",
       replaceLine(good, 3, lineOf(first.sign(main, "ota-agent release 1.2"), 3)), "1.1",
       "trusted comment not signed by its key"},
      {"another version", good, "1.0", "signed for \"ota-agent release 1.1\""},
      {"version with a space", first.sign(main, comment), "1.1",
       "signed for \"ota-agent release 1.1 \""},
      {"another comment", first.sign(main, "release 1.1"), "1.1", "signed for \"release 1.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<SignedRelease> checked = keys.checkAnswer(c.text, c.version);
    if (c.why.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on an accepted answer.
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.why);
    }
  }
}

TEST_F(ReleaseSignatures, TheSignedFileOnly) {
  const std::string main = package("main", std::string(300000, 'a') + "release");
  // The two files differ in one byte, at offset 300000, so a digest that covered only the start of
  // a file would take one for the other.
  const std::string other = package("other", std::string(300000, 'a') + "Release");
  // Running both keys shows that the file is checked against the key that signed, not just the
  // first one in the list.
  for (const MinisignKeyPair* key : {&first, &second}) {
    Result<SignedRelease> release =
        keys.checkAnswer(key->sign(main, "ota-agent release 1.1"), "1.1");
    ASSERT_TRUE(release) << release.error().message;
    EXPECT_TRUE(checkSignedFile(*release, *calculateFileDigest(main, DigestKind::kBlake2b512)));
    Status wrong = checkSignedFile(*release, *calculateFileDigest(other, DigestKind::kBlake2b512));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "package not signed by key " + key->keyId());
    // Nor is its MD5 taken for it.
    EXPECT_FALSE(checkSignedFile(*release, *calculateFileDigest(main, DigestKind::kMd5)));
  }
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(decodeBase64("aGVsbG8="), "hello");
  EXPECT_EQ(decodeBase64("aGVsbG8h"), "hello!");
  EXPECT_EQ(decodeBase64("aGU="), "he");
  EXPECT_EQ(decodeBase64(""), "");
  // In order: padding missing; spare bits set, as '9' is 61 (111101) and the last two bits before
  // one '=' must be 0; padding inside the text; a character outside the alphabet; a line feed at
  // the end; and a lone character, whose 6 bits do not fill a byte.
  for (const char* bad : {"aGVsbG8", "aGVsbG9=", "aG=sbG8h", "aGVsbG8*", "aGVsbG8h\n", "a==="}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

}  // namespace
}  // namespace ota
