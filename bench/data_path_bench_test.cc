// A quick run of the benchmark program on a small package served on loopback:
// what it reports must describe the file it wrote.
#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace {

// Runs the benchmark as a child process and parses its standard output into a map, which the test
// compares with the bytes it served. One fetched file serves two runs: the digest run reads what
// the fetch run wrote, so their order matters.
struct BenchRun {
  int exitStatus = -1;
  std::map<std::string, std::string> fields;  // key=value pairs of the report line
};

BenchRun runBench(const std::string& arguments) {
  BenchRun run;
  // The shell splits this string, so arguments must hold no spaces or shell characters of their
  // own.
  std::string command = std::string(OTA_DATA_PATH_BENCH) + " " + arguments + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::string output;
  char buffer[512];
  while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  // Reading to end of file first lets the child finish writing before it is waited for.
  int status = ::pclose(pipe);
  // A child ended by a signal has no exit code and keeps -1, as when popen fails.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream words(output);
  for (std::string word; words >> word;) {
    size_t equals = word.find('=');
    if (equals != std::string::npos) run.fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return run;
}

std::string md5Of(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // Two hex digits and the terminating NUL.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    text += pair;
  }
  return text;
}

TEST(DataPathBench, ReportsTheSizeAndDigestOfWhatItFetched) {
  // Larger than one read of the digest and one receive buffer, and not a multiple of either.
  std::string package;
  // Multiplying by 7919 gives "0,7919,15838,", so blocks lost or swapped would change the digest.
  for (int i = 0; package.size() < (3u << 20) + 17; ++i)
    package += std::to_string(static_cast<long long>(i) * 7919) + ",";
  ota::testing::LoopbackServer server([&package](httplib::Server& http) {
    http.Get("/pkg", [&package](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/octet-stream");
    });
  });
  ota::testing::TempDir dir;
  const std::string file = dir / "sub/main.tmp";

  BenchRun fetched = runBench("fetch " + server.url("/pkg") + " " + file);
  // Stops here on failure, since std::stod below would throw on an absent field's empty string.
  ASSERT_EQ(fetched.exitStatus, 0);
  EXPECT_EQ(fetched.fields["bytes"], std::to_string(package.size()));
  EXPECT_EQ(fetched.fields["md5"], md5Of(package));
  EXPECT_GT(std::stod(fetched.fields["total_s"]), 0.0);
  EXPECT_EQ(ota::testing::readFile(file), package);

  BenchRun digested = runBench("digest " + file);
  ASSERT_EQ(digested.exitStatus, 0);
  EXPECT_EQ(digested.fields["md5"], md5Of(package));
  // Compared as text: the program prints a constant 0.0 with six decimals.
  EXPECT_EQ(digested.fields["download_s"], "0.000000");

  BenchRun missing = runBench("fetch " + server.url("/absent") + " " + dir / "other");
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_TRUE(missing.fields.empty());
}

}  // namespace
