/*
 * Makes minisign key pairs and signatures by running the minisign program through the shell, and
 * reads the results back from the files it writes. A failing command is recorded as a test failure
 * but does not throw, so the methods go on to read whatever is at the path.
 */
#include "support/minisign_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace ota::testing {

namespace {

void run(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  if (status != 0) {
    ADD_FAILURE() << "failed (" << status << "): " << command;
  }
}

}  // namespace

std::string withCrlf(const std::string& text) {
  std::string out;
  // A carriage return already in text stays, so "a\r\n" becomes "a\r\r\n"; pass text with plain LF
  // line ends.
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

MinisignKeyPair::MinisignKeyPair(const std::string& stem)
    : publicKeyPath_(stem + ".pub"), secretKeyPath_(stem + ".key") {
  run(std::string(shellQuoted(OTA_MINISIGN_PROGRAM)) + " -G -W -f -p " +
      shellQuoted(publicKeyPath_) + " -s " + shellQuoted(secretKeyPath_));
}

MinisignKeyPair MinisignKeyPair::existing(const std::string& stem) {
  MinisignKeyPair pair;
  pair.publicKeyPath_ = stem + ".pub";
  pair.secretKeyPath_ = stem + ".key";
  return pair;
}

std::string MinisignKeyPair::publicKeyText() const { return readFile(publicKeyPath_); }

std::string MinisignKeyPair::keyId() const {
  // "untrusted comment: minisign public key <id>", the id without its leading zeros.
  const std::string text = publicKeyText();
  const std::string first = text.substr(0, text.find('\n'));
  // Without a space, rfind gives npos, and npos + 1 wraps to 0: the whole line is then taken.
  std::string id = first.substr(first.rfind(' ') + 1);
  // A 14-digit id gets two zeros in front. The min keeps the unsigned subtraction from wrapping
  // when the last word is longer than 16.
  return std::string(16 - std::min<size_t>(16, id.size()), '0') + id;
}

std::string MinisignKeyPair::sign(const std::string& file, const std::string& trustedComment,
                                  bool legacy) const {
  const std::string signature = file + ".minisig";
  run(std::string(shellQuoted(OTA_MINISIGN_PROGRAM)) + " -S" + (legacy ? " -l" : "") + " -s " +
      shellQuoted(secretKeyPath_) + " -m " + shellQuoted(file) + " -x " + shellQuoted(signature) +
      " -t " + shellQuoted(trustedComment));
  return readFile(signature);
}

}  // namespace ota::testing
