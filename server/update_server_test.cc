/*
 * Runs a real update server on a free loopback port and checks what a client sees: answers,
 * downloads, errors, log lines and waiting times. The fixture writes two releases to a temporary
 * directory, loads them, binds the server and calls run() on a second thread; tests then talk to
 * it over HTTP. The log stream is shared with the server's threads, so it is read after stop() and
 * the join. The last three tests build their own server, as they need other settings or another
 * order of calls.
 */
#include "update_server.h"

#include "test_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace ota_server {
namespace {

// Written out instead of taken from kVersionQueryPath, so a change of the path devices use makes
// these tests fail rather than follow along.
constexpr const char* kQueryPath = "/api/v1/ota/latestVersion";

// Lower-case hex MD5, worked out apart from the catalogue so that the digests it reports are
// checked against a second source. The high half of a byte comes first: 0x0a gives "0a", not "a0".
std::string md5Of(const std::string& bytes) {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Sets length to 16 for MD5; the buffer is sized for the longest digest, so the loop must stop
  // at length.
  EVP_Digest(bytes.data(), bytes.size(), raw, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += "0123456789abcdef"[raw[i] >> 4];
    hex += "0123456789abcdef"[raw[i] & 0x0f];
  }
  return hex;
}

// Bytes whose order can be checked. The term i / 4096 shifts the pattern by one every 4096 bytes:
// byte 0 is 0, byte 4096 is 1. Without it, all blocks of 256 bytes would be alike, and blocks
// swapped on the way would go unnoticed.
std::string patternOf(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) % 256);
  return bytes;
}

// Releases 1.0 (a small script) and 1.1 (larger than any buffer on the way), device
// dev-old assigned 1.0 and dev-lost assigned a version that was never released.
class UpdateServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so stopServer() has to cope
  // with a server that was not made.
  void SetUp() override {
    smallPackage_ = "#!/bin/sh\necho 1.0\n";
    // 3145745 bytes: the odd 17 leave a short last piece for whatever block size is used on the
    // way.
    largePackage_ = patternOf(3 * 1024 * 1024 + 17);
    dir_.write("releases/1.0/main", smallPackage_);
    dir_.write("releases/1.1/main", largePackage_);
    dir_.write("releases/1.1/description", "Second release");
    auto catalogue = Catalogue::load(dir_ / "releases");
    ASSERT_TRUE(catalogue) << catalogue.error();
    // Parsing accepts 9.9 although no such release exists; the mismatch shows when dev-lost asks.
    auto assignments = Assignments::parse("dev-old 1.0\ndev-lost 9.9\n");
    ASSERT_TRUE(assignments) << assignments.error();
    // The catalogue and the assignments are moved into the server, so the tests reach them through
    // its answers. Port 0 lets parallel test runs coexist; the port picked is read back with
    // port().
    auto bound = UpdateServer::bind(std::move(*catalogue), std::move(*assignments),
                                    ServerSettings{"127.0.0.1", 0, "1.1", std::nullopt}, log_);
    ASSERT_TRUE(bound) << bound.error();
    server_ = std::move(*bound);
    // run() blocks until stop(), hence the thread. The socket is bound by now, so port() is valid
    // whether or not the thread has started.
    runner_ = std::thread([this] { server_->run(); });
  }

  // Also reached when an assertion ended the test early; destroying a std::thread that was not
  // joined would end the whole process.
  void TearDown() override { stopServer(); }

  // May be called twice, by stoppedLog() and then by TearDown: the second call finds nothing to
  // join. stop() has to come before the join, which would otherwise wait for ever on run().
  void stopServer() {
    if (!server_) return;
    server_->stop();
    if (runner_.joinable()) runner_.join();
  }

  // The time limits turn a server that hangs into a failed test instead of a blocked one. The read
  // limit is longer than the longest wait a test here allows, 4 s.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_connection_timeout(std::chrono::seconds(2));
    c.set_read_timeout(std::chrono::seconds(10));
    return c;
  }

  // Opens a new connection per call. The result is false when no answer came; an answer with
  // status 400 or 500 still counts as a result.
  httplib::Result query(const std::string& body) const {
    return client().Post(kQueryPath, body, "application/json");
  }

  // The log is complete only once the server has stopped.
  std::string stoppedLog() {
    // The join also ensures that run() has returned before str() reads the stream it logs to.
    stopServer();
    return log_.str();
  }

  // Members are destroyed in reverse order, so the server goes before the stream it logs to and
  // before the directory its releases were loaded from.
  testing::TestDir dir_;
  std::string smallPackage_;
  std::string largePackage_;
  std::ostringstream log_;
  std::unique_ptr<UpdateServer> server_;
  std::thread runner_;
};

// Compares whole bodies, which fixes the order of the members and shows that a release with
// neither signature nor patches gets no extra ones.
TEST_F(UpdateServerTest, AnswersEachDeviceItsVersion) {
  struct Case {
    std::string deviceId;  // as a JSON string literal
    std::string version;
    std::string description;
    bool assigned;
  };
  // The doubled backslash sends a JSON escape, so the id arrives with a real line end. Line ends
  // after the id are ignored in the lookup: "dev-old\r\n" still finds 1.0. A leading space is
  // kept, which makes it another device, one that gets the default 1.1.
  const Case cases[] = {
      {"dev-new", "1.1", "Second release", false},
      {"dev-new\\n", "1.1", "Second release", false},
      {"dev-old", "1.0", "", true},
      {"dev-old\\n", "1.0", "", true},
      {"dev-old\\r\\n", "1.0", "", true},
      {" dev-old", "1.1", "Second release", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviceId);
    auto result = query("{\"device_id\":\"" + c.deviceId + "\"}");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    // For dev-old this gives version 1.0, the small package's digest, an empty description (1.0
    // has no description file) and is_assigned true.
    std::string expected = "{\"data\":{\"version\":\"" + c.version +
                           "\",\"url\":\"http://127.0.0.1:" + std::to_string(server_->port()) +
                           "/packages/" + c.version + "/main\",\"md5\":\"" +
                           md5Of(c.version == "1.0" ? smallPackage_ : largePackage_) +
                           "\",\"description\":\"" + c.description +
                           "\",\"is_assigned\":" + (c.assigned ? "true" : "false") +
                           "},\"errCode\":0,\"errMsg\":\"\"}";
    EXPECT_EQ(result->body, expected);
  }
}

// Follows the answer as a device would: take the address from the JSON, download it, and compare
// the bytes with both the file written in SetUp and the digest announced.
TEST_F(UpdateServerTest, AnsweredAddressServesExactlyTheDigestedBytes) {
  for (const std::string device : {"dev-old", "dev-new"}) {
    SCOPED_TRACE(device);
    auto answer = query("{\"device_id\":\"" + device + "\\n\"}");
    ASSERT_TRUE(answer);
    rapidjson::Document json;
    json.Parse(answer->body.c_str());
    ASSERT_TRUE(json.IsObject()) << answer->body;
    std::string url = json["data"]["url"].GetString();
    std::string prefix = "http://127.0.0.1:" + std::to_string(server_->port());
    ASSERT_EQ(url.substr(0, prefix.size()), prefix);

    // The client already knows host and port and takes a path, so the prefix is cut off, leaving
    // for example "/packages/1.1/main".
    auto download = client().Get(url.substr(prefix.size()));
    ASSERT_TRUE(download) << httplib::to_string(download.error());
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->get_header_value("Content-Type"), "application/octet-stream");
    const std::string& expected = device == "dev-old" ? smallPackage_ : largePackage_;
    EXPECT_EQ(download->body.size(), expected.size());
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes on a mismatch; the size
    // check before it gives the readable hint.
    EXPECT_TRUE(download->body == expected);
    EXPECT_EQ(md5Of(download->body), json["data"]["md5"].GetString());
    // Strong, so that a download that breaks may be resumed with it.
    EXPECT_EQ(download->get_header_value("ETag"),
              "\"" + std::string(json["data"]["md5"].GetString()) + "\"");
  }
}

// Every malformed body must bring the same kind of answer: status 400, a non-zero errCode, a
// message and no data.
TEST_F(UpdateServerTest, RejectsMalformedQueriesWithAJsonError) {
  // Goes from bodies that do not parse, through JSON of the wrong shape, to a device_id that is
  // missing, of the wrong type or empty. The last one is well-formed except for a lone 0xff byte,
  // which is not UTF-8, so it is refused only if the parser checks the encoding.
  const std::string bodies[] = {
      "",
      "device_id=dev-1",
      "{\"device_id\":\"dev-1\"",
      "{\"device_id\":\"dev-1\"} trailing",
      "[\"dev-1\"]",
      "\"dev-1\"",
      "null",
      "{}",
      "{\"deviceId\":\"dev-1\"}",
      "{\"device_id\":7}",
      "{\"device_id\":null}",
      "{\"device_id\":[\"dev-1\"]}",
      "{\"device_id\":\"\"}",
      "{\"device_id\":\"\xff\"}",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    auto result = query(body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    rapidjson::Document json;
    json.Parse(result->body.c_str());
    ASSERT_TRUE(json.IsObject()) << result->body;
    ASSERT_TRUE(json.HasMember("errCode") && json["errCode"].IsInt());
    EXPECT_NE(json["errCode"].GetInt(), 0);
    ASSERT_TRUE(json.HasMember("errMsg") && json["errMsg"].IsString());
    EXPECT_STRNE(json["errMsg"].GetString(), "");
    EXPECT_FALSE(json.HasMember("data"));
  }
}

// An assignment that cannot be met is reported, not replaced by the default: dev-lost must not be
// given 1.1 in silence.
TEST_F(UpdateServerTest, UnreleasedAssignmentIsAServerError) {
  auto result = query("{\"device_id\":\"dev-lost\\n\"}");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 500);
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(result->body,
            "{\"errCode\":500,\"errMsg\":\"version 9.9 assigned to this device is not released\"}");
}

// Paths must match exactly: a slash too many, an unreleased version, another file name and dot
// segments, plain or percent-encoded, all end in 404 with a JSON body.
TEST_F(UpdateServerTest, OtherPathsAndMethodsAreNotFound) {
  auto c = client();
  const std::string paths[] = {"/",
                               "/api/v1/ota/latestVersion/",
                               "/packages/1.2/main",
                               "/packages/1.0/other",
                               "/packages/../releases/1.0/main",
                               "/packages/%2e%2e/main",
                               "/packages/1.0/main/"};
  for (const std::string& path : paths) {
    auto result = c.Get(path);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 404) << path;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json") << path;
  }
  // A known path with the wrong method also gives 404, not 405.
  auto getQuery = c.Get(kQueryPath);
  ASSERT_TRUE(getQuery);
  EXPECT_EQ(getQuery->status, 404);
  auto postPackage = c.Post("/packages/1.0/main", "{}", "application/json");
  ASSERT_TRUE(postPackage);
  EXPECT_EQ(postPackage->status, 404);
}

// Text sent by a client must not start a log line of its own. The first id has its line end in the
// middle, so it is not the id dev-old: the default 1.1 is answered, and the line end is logged as
// \x0a.
TEST_F(UpdateServerTest, LogsOneEscapedLinePerRequest) {
  ASSERT_TRUE(query("{\"device_id\":\"dev-old\\n2030-01-01 forged\"}"));
  ASSERT_TRUE(client().Post(kQueryPath, {{"User-Agent", "ota-agent/0.1.0+fleet3 \"x\""}},
                            "{\"device_id\":\"dev-old\\n\"}", "application/json"));
  ASSERT_TRUE(query("not json"));
  ASSERT_TRUE(client().Get("/packages/1.0/main"));
  ASSERT_TRUE(client().Get("/nothing%0aforged"));

  std::istringstream log(stoppedLog());
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << log.str();
  // A dash stands for a value the request did not yield. The path is logged as it was sent, with
  // %0a still encoded. Endings that stop at "/" leave out the library version that follows.
  const std::string endings[] = {
      " POST /api/v1/ota/latestVersion 200 device_id=\"dev-old\\x0a2030-01-01 forged\" "
      "version=\"1.1\" user_agent=\"cpp-httplib/",
      " POST /api/v1/ota/latestVersion 200 device_id=\"dev-old\\x0a\" version=\"1.0\" "
      "user_agent=\"ota-agent/0.1.0+fleet3 \\x22x\\x22\"",
      " POST /api/v1/ota/latestVersion 400 device_id=- version=- user_agent=\"cpp-httplib/",
      " GET /packages/1.0/main 200 device_id=- version=\"1.0\" user_agent=\"cpp-httplib/",
      " GET /nothing%0aforged 404 device_id=- version=- user_agent=\"cpp-httplib/",
  };
  // The server writes a line once an answer is sent, on the thread that served it,
  // so lines of requests sent one after the other may come in either order. The
  // library's client names itself with its version.
  for (const std::string& ending : endings) {
    // Five lines and five different endings, each found exactly once, leave no line unaccounted
    // for.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& line) {
                        return line.ends_with(ending) ||
                               (ending.ends_with("/") && line.find(ending) != std::string::npos);
                      }),
        1)
        << ending << "\n"
        << log.str();
  }
  // The stamp has a fixed width of 24 characters, so its Z is at index 23 and the space before the
  // peer at 24.
  for (const std::string& line : lines) {
    // Time stamp and peer come first: 2024-05-01T09:30:00.123Z 127.0.0.1:40112
    EXPECT_EQ(line.find(" 127.0.0.1:"), 24u) << line;
    EXPECT_EQ(line[23], 'Z') << line;
  }
}

// Connections that send nothing, opened and held as a client that hangs (or a
// slow attacker) would hold them.
std::vector<int> idleConnections(int port, int count) {
  // The caller owns these descriptors and closes them; until then they stay open on the client's
  // side.
  std::vector<int> sockets;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port and address are stored in network byte order.
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockets.push_back(fd);
  }
  return sockets;
}

// Uses the steady clock, which a change of the system time does not move. If run returns false the
// test is marked as failed, but the time is still returned.
std::chrono::milliseconds timeOf(const std::function<bool()>& run) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run());
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started);
}

TEST_F(UpdateServerTest, ConnectionsThatSendNothingDelayNoQueryForLong) {
  // Fewer than the workers: a query is answered at once.
  std::vector<int> idle = idleConnections(server_->port(), 20);
  // connect() returns once the kernel has made the connection, which may be before a worker takes
  // it; the pause lets the idle ones occupy their workers first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto answered = [&] {
    auto result = query("{\"device_id\":\"dev-new\"}");
    return result && result->status == 200;
  };
  EXPECT_LT(timeOf(answered), std::chrono::milliseconds(1000));
  // More than the workers: at most until the idle ones are closed.
  std::vector<int> more = idleConnections(server_->port(), kServerWorkers + 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The limit is 2 * 1 + 2 = 4 s. At most 20 + 84 = 104 idle connections are ahead, fewer than two
  // rounds of 64 workers, so the query gets its turn after one round has been closed.
  EXPECT_LT(timeOf(answered), std::chrono::seconds(2 * kKeepAliveSeconds + kReadTimeoutSeconds));
  // Closed after the measurement, as closing them earlier would free the workers and leave nothing
  // to measure.
  for (int fd : idle) ::close(fd);
  for (int fd : more) ::close(fd);
}

TEST_F(UpdateServerTest, QueriesOnAKeptAliveConnectionAreAnsweredAtOnce) {
  httplib::Client kept = client();
  // Without this each request would open a connection of its own, and the delay between answers on
  // one connection would not show.
  kept.set_keep_alive(true);
  kept.set_tcp_nodelay(true);  // as libcurl's: the agent's requests go out whole
  // Each answer waiting for the client's delayed acknowledgement would take
  // some 40 ms; at once, all twenty take a few.
  EXPECT_LT(timeOf([&] {
              bool all = true;
              // Twenty waits of 40 ms would add up to 800 ms, twice the limit below, so the two
              // cases stay well apart.
              for (int i = 0; i < 20; ++i) {
                auto result =
                    kept.Post(kQueryPath, "{\"device_id\":\"dev-new\"}", "application/json");
                // Keeps a failure from any round, so fast errors cannot pass for fast answers.
                all = all && result && result->status == 200;
              }
              return all;
            }),
            std::chrono::milliseconds(400));
}

// The address in the answer comes from the settings, not from the socket the server listens on.
// The test only reads it and does not connect to it.
TEST(UpdateServerSettings, PublicUrlGoesIntoDownloadAddresses) {
  testing::TestDir dir;
  dir.write("1.0/main", "x");
  auto catalogue = Catalogue::load(dir.path());
  ASSERT_TRUE(catalogue);
  std::ostringstream log;
  auto server = UpdateServer::bind(
      std::move(*catalogue), Assignments(),
      ServerSettings{"127.0.0.1", 0, "1.0", std::string("https://updates.example.net:8443")}, log);
  ASSERT_TRUE(server) << server.error();
  std::thread runner([&] { (*server)->run(); });
  httplib::Client c("127.0.0.1", (*server)->port());
  c.set_connection_timeout(std::chrono::seconds(2));
  c.set_read_timeout(std::chrono::seconds(5));
  auto result = c.Post(kQueryPath, "{\"device_id\":\"d\"}", "application/json");
  (*server)->stop();
  // Joined before the first assertion that could leave the test: returning with the thread still
  // running would end the process.
  runner.join();
  ASSERT_TRUE(result);
  EXPECT_NE(result->body.find("\"url\":\"https://updates.example.net:8443/packages/1.0/main\""),
            std::string::npos)
      << result->body;
}

// run() is called on the test's own thread, so a stop request that got lost would hang the test.
// The result is true because being stopped is not a failure to listen.
TEST(UpdateServerSettings, StopsAlsoWhenStoppedBeforeItRuns) {
  testing::TestDir dir;
  dir.write("1.0/main", "x");
  auto catalogue = Catalogue::load(dir.path());
  ASSERT_TRUE(catalogue);
  std::ostringstream log;
  auto server = UpdateServer::bind(std::move(*catalogue), Assignments(),
                                   ServerSettings{"127.0.0.1", 0, "1.0", std::nullopt}, log);
  ASSERT_TRUE(server);
  (*server)->stop();
  EXPECT_TRUE((*server)->run());  // returns at once instead of serving for ever
}

// The first server keeps its port although run() is not called on it, since binding alone takes
// the port. The second must report this from bind() and not later from run().
TEST(UpdateServerSettings, FailsToBindAPortInUse) {
  testing::TestDir dir;
  dir.write("1.0/main", "x");
  std::ostringstream log;
  auto first = UpdateServer::bind(*Catalogue::load(dir.path()), Assignments(),
                                  ServerSettings{"127.0.0.1", 0, "1.0", std::nullopt}, log);
  ASSERT_TRUE(first);
  // Asks for the port the first server was really given, not the 0 in its settings.
  auto second =
      UpdateServer::bind(*Catalogue::load(dir.path()), Assignments(),
                         ServerSettings{"127.0.0.1", (*first)->port(), "1.0", std::nullopt}, log);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("cannot listen"), std::string::npos) << second.error();
}

}  // namespace
}  // namespace ota_server
