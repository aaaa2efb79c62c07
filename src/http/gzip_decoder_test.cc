/*
 * Feeds gzip data to GzipDecoder in pieces and checks the decoded text or the failure. The decode
 * helper stops at the first piece that fails and otherwise calls finish, so it reports both errors
 * met midway and a body that ends too early.
 */
#include "http/gzip_decoder.h"

#include <gtest/gtest.h>

#include "support/loopback_server.h"

namespace ota {
namespace {

using testing::gzipped;

// Gives 208890 bytes, more than three of the decoder's 64 KiB output buffers, so feeding the body
// in one piece takes several rounds of its loop.
std::string sampleText() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// Feeds encoded in pieces of pieceSize bytes; returns the decoded text or the failure.
Result<std::string> decode(std::string_view encoded, size_t pieceSize) {
  std::string decoded;
  GzipDecoder decoder([&decoded](std::string_view piece) -> Status {
    decoded.append(piece);
    return {};
  });
  for (size_t at = 0; at < encoded.size(); at += pieceSize) {
    if (Status fed = decoder.feed(encoded.substr(at, pieceSize)); !fed) {
      return std::unexpected(fed.error());
    }
  }
  if (Status finished = decoder.finish(); !finished) return std::unexpected(finished.error());
  return decoded;
}

TEST(GzipDecoder, DecodesWhateverThePieceSize) {
  const std::string text = sampleText();
  const std::string encoded = gzipped(text);
  // Single bytes split even the gzip header and trailer across calls of feed.
  for (size_t pieceSize : {size_t{1}, size_t{7}, size_t{4096}, encoded.size()}) {
    Result<std::string> decoded = decode(encoded, pieceSize);
    ASSERT_TRUE(decoded) << pieceSize << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, text) << pieceSize;
  }
}

TEST(GzipDecoder, MembersInARowDecodeAsOneBody) {
  Result<std::string> decoded = decode(gzipped("first,") + gzipped("second"), 3);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, "first,second");
}

TEST(GzipDecoder, EmptyBodyIsEmpty) {
  // With no bytes there is no piece to feed: the result rests on finish alone.
  Result<std::string> decoded = decode("", 1);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "");
}

// A gzip member ends with four bytes of checksum and four of length. Cutting off the last four
// leaves it unfinished, which finish reports; overwriting the four before them makes the checksum
// wrong, which feed reports.
TEST(GzipDecoder, BrokenInputFails) {
  const std::string encoded = gzipped(sampleText());
  struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"truncated", encoded.substr(0, encoded.size() / 2)},
      {"missing trailer", encoded.substr(0, encoded.size() - 4)},
      {"not gzip", "plain text, not encoded"},
      {"corrupted checksum",
       encoded.substr(0, encoded.size() - 8) + "XXXX" + encoded.substr(encoded.size() - 4)},
  };
  for (const Case& c : cases) {
    Result<std::string> decoded = decode(c.input, 100);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_TRUE(decoded.error().message.starts_with("gzip: ")) << decoded.error().message;
  }
}

TEST(GzipDecoder, OutputFailureIsReturnedUnchanged) {
  GzipDecoder decoder([](std::string_view) -> Status { return fail("write /x: No space", 28); });
  // The whole member arrives in this one call, so its text reaches the output, and the failure
  // comes back, before finish is needed.
  Status fed = decoder.feed(gzipped("some data"));
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message, "write /x: No space");
  EXPECT_EQ(fed.error().code, 28);
}

}  // namespace
}  // namespace ota
