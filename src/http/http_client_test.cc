#include "http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "support/agent_process.h"
#include "support/connect_proxy.h"
#include "support/loopback_server.h"
#include "support/test_authority.h"

namespace ota {
namespace {

using namespace std::chrono_literals;
using testing::CertificateRequest;
using testing::ConnectProxy;
using testing::gzipped;
using testing::hasHeader;
using ::testing::HasSubstr;
using testing::LoopbackServer;
using ::testing::Not;
using testing::RawAnswer;
using testing::rawAnswer;
using testing::rawBody;
using testing::rawHeader;
using testing::RawServer;
using testing::TestAuthority;
using testing::TlsIdentity;

// A client that names itself, as the agent's does.
const HttpClientSettings kNamedClient{.userAgent = "ota-agent/1.2.3"};

using SteadyClock = std::chrono::steady_clock;

HttpRequest get(std::string url, std::vector<HttpHeader> headers = {}) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return request;
}

HttpRequest post(std::string url, std::string body, std::vector<HttpHeader> headers = {}) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = std::move(headers);
  return request;
}

// Records what reaches a sink; can be told to fail.
class RecordingSink : public BodySink {
 public:
  Status begin(const AnswerHead& head) override {
    statuses.push_back(head.status);
    decoded.push_back(head.decoded);
    contentEncoding = head.header("Content-Encoding");
    if (failBegin) return fail("sink refused the answer", 5);
    return {};
  }
  Status write(std::string_view chunk) override {
    ++writes;
    body.append(chunk);
    if (failWrite) return fail("write /pkg: No space left on device", 28);
    return {};
  }
  std::vector<long> statuses;
  std::vector<bool> decoded;    // of each answer begun
  std::string contentEncoding;  // of the last answer begun
  std::string body;
  int writes = 0;
  bool failBegin = false;
  bool failWrite = false;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Proxy variables from the test's surroundings must not reroute loopback tests.
class HttpClientTest : public ::testing::Test {
 protected:
  ScopedEnv httpProxy_{"HTTP_PROXY", nullptr};
  ScopedEnv httpProxyLower_{"http_proxy", nullptr};
  ScopedEnv httpsProxy_{"HTTPS_PROXY", nullptr};
  ScopedEnv httpsProxyLower_{"https_proxy", nullptr};
};

// A loopback port nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

long elapsedMs(SteadyClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count();
}

TEST_F(HttpClientTest, SendsOnlyTheHeadersItShould) {
  const std::string bigBody(2 * 1024 * 1024 + 3, 'b');  // beyond libcurl's Expect threshold
  struct Case {
    const char* what;
    HttpRequest request;
    const char* requestLine;
    const char* contentType;  // nullptr: none may be sent
    const char* acceptEncoding = "gzip";
  } cases[] = {
      {"GET", get(""), "GET /path?q=1 HTTP/1.1", nullptr},
      {"POST with JSON", post("", "{\"device_id\":\"d\"}", {{"Content-Type", "application/json"}}),
       "POST /path?q=1 HTTP/1.1", "application/json"},
      {"large POST without a type", post("", bigBody), "POST /path?q=1 HTTP/1.1", nullptr},
      {"empty POST", post("", ""), "POST /path?q=1 HTTP/1.1", nullptr},
      {"GET asking for no coding", get("", {{"Accept-Encoding", "identity"}}),
       "GET /path?q=1 HTTP/1.1", nullptr, "identity"},
  };
  HttpClient client(kNamedClient);
  for (Case& c : cases) {
    RawServer server({{rawAnswer(200, "", "ok"), 0ms, ""}});
    c.request.url = server.url("/path?q=1");
    Result<HttpResponse> response = client.send(c.request);
    ASSERT_TRUE(response) << c.what << ": " << response.error().message;
    EXPECT_EQ(response->body, "ok");
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.what;
    const std::string& raw = requests[0];
    EXPECT_TRUE(raw.starts_with(std::string(c.requestLine) + "\r\n")) << c.what << "\n" << raw;
    EXPECT_EQ(rawHeader(raw, "User-Agent"), kNamedClient.userAgent) << c.what;
    EXPECT_EQ(rawHeader(raw, "Accept-Encoding"), c.acceptEncoding) << c.what;
    EXPECT_EQ(testing::countOf(raw, "Accept-Encoding"), 1) << c.what << "\n" << raw;
    for (const char* absent : {"Accept", "Expect", "Authorization", "Proxy-Connection"}) {
      EXPECT_FALSE(hasHeader(raw, absent)) << c.what << ": " << absent << "\n" << raw;
    }
    if (c.contentType == nullptr) {
      EXPECT_FALSE(hasHeader(raw, "Content-Type")) << c.what << "\n" << raw;
    } else {
      EXPECT_EQ(rawHeader(raw, "Content-Type"), c.contentType) << c.what;
    }
    if (c.request.method == "POST") {
      EXPECT_EQ(rawHeader(raw, "Content-Length"), std::to_string(c.request.body.size())) << c.what;
      EXPECT_TRUE(rawBody(raw) == c.request.body) << c.what;
    } else {
      EXPECT_FALSE(hasHeader(raw, "Content-Length")) << c.what;
    }
  }
}

TEST_F(HttpClientTest, CallerHeadersAreSentInOrder) {
  RawServer server({{rawAnswer(200, "", ""), 0ms, ""}});
  HttpRequest request = get(server.url("/"));
  request.headers = {{"X-First", "1"}, {"X-Empty", ""}, {"X-Second", "2"}};
  ASSERT_TRUE(HttpClient().send(request));
  const std::string raw = server.requests().at(0);
  EXPECT_THAT(raw, HasSubstr("X-First: 1\r\nX-Empty:\r\nX-Second: 2\r\n"));
}

TEST_F(HttpClientTest, UndoesGzipButNoOtherEncoding) {
  const std::string text(100000, 'z');
  const std::string gz = gzipped(text);
  struct Case {
    const char* what;
    std::string answer;
    std::string expectedBody;
    const char* reportedEncoding;
    bool decoded;
  } cases[] = {
      {"gzip", rawAnswer(200, "Content-Encoding: gzip\r\nX-Kept: yes\r\n", gz), text, "", true},
      {"gzip in capitals", rawAnswer(200, "Content-Encoding: GZIP\r\n", gz), text, "", true},
      {"br passes through", rawAnswer(200, "Content-Encoding: br\r\n", "\x0b\x02\x80raw"),
       "\x0b\x02\x80raw", "br", false},
      {"deflate passes through", rawAnswer(200, "Content-Encoding: deflate\r\n", "xyz"), "xyz",
       "deflate", false},
      {"empty gzip answer", rawAnswer(204, "Content-Encoding: gzip\r\n", ""), "", "", true},
  };
  HttpClient client;
  for (const Case& c : cases) {
    RawServer server({{c.answer, 0ms, ""}});
    Result<HttpResponse> response = client.send(get(server.url("/")));
    ASSERT_TRUE(response) << c.what << ": " << response.error().message;
    EXPECT_TRUE(response->body == c.expectedBody) << c.what;
    EXPECT_EQ(response->header("Content-Encoding"), c.reportedEncoding) << c.what;
    // A sink sees the same head, and whether the client decoded the body.
    RecordingSink sink;
    ASSERT_TRUE(client.stream(get(server.url("/")), sink)) << c.what;
    EXPECT_EQ(sink.decoded, std::vector<bool>{c.decoded}) << c.what;
    EXPECT_EQ(sink.contentEncoding, c.reportedEncoding) << c.what;
  }
}

TEST_F(HttpClientTest, BrokenGzipBodyFails) {
  const std::string gz = gzipped(std::string(5000, 'q'));
  RawServer server(
      {{rawAnswer(200, "Content-Encoding: gzip\r\n", gz.substr(0, gz.size() - 6)), 0ms, ""}});
  Result<HttpResponse> response = HttpClient().send(get(server.url("/")));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message, HasSubstr("gzip"));
}

TEST_F(HttpClientTest, CookiesStayWithTheirClientAcrossRequestsAndRedirects) {
  std::mutex mutex;
  std::vector<std::string> seenCookies;
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=abc123; Path=/");
      res.set_redirect("/echo", 302);
    });
    s.Get("/echo", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      seenCookies.push_back(req.get_header_value("Cookie"));
      res.set_content("ok", "application/octet-stream");
    });
  });
  HttpClient first;
  ASSERT_TRUE(first.send(get(server.url("/login"))));  // the cookie rides the redirect
  ASSERT_TRUE(first.send(get(server.url("/echo"))));   // and the next request
  HttpClient second;
  ASSERT_TRUE(second.send(get(server.url("/echo"))));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seenCookies, (std::vector<std::string>{"session=abc123", "session=abc123", ""}));
}

// A server whose /start answers with the given status and Location "/end".
struct RedirectServer {
  explicit RedirectServer(int status, bool withLocation = true)
      : server([this, status, withLocation](httplib::Server& s) {
          auto start = [status, withLocation](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            if (withLocation) res.set_header("Location", "/end");
            res.set_header("X-Hop", "start");
            res.set_content("redirect body", "application/octet-stream");
          };
          s.Post("/start", start);
          s.Get("/start", start);
          auto end = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            endMethod = req.method;
            endBody = req.body;
            endContentType = req.get_header_value("Content-Type");
            endHits++;
            res.set_header("X-Hop", "end");
            res.set_content("final body", "application/octet-stream");
          };
          s.Post("/end", end);
          s.Get("/end", end);
        }) {}

  std::mutex mutex;
  std::string endMethod, endBody, endContentType;
  int endHits = 0;
  LoopbackServer server;
};

TEST_F(HttpClientTest, FollowsRedirectsByKind) {
  struct Case {
    int status;
    const char* method;
    const char* body;
    const char* contentType;
  } cases[] = {
      {301, "GET", "", ""},
      {302, "GET", "", ""},
      {303, "GET", "", ""},
      {307, "POST", "payload", "application/json"},
      {308, "POST", "payload", "application/json"},
  };
  HttpClient client;
  for (const Case& c : cases) {
    RedirectServer redirect(c.status);
    RecordingSink sink;
    Result<long> status = client.stream(
        post(redirect.server.url("/start"), "payload", {{"Content-Type", "application/json"}}),
        sink);
    ASSERT_TRUE(status) << c.status << ": " << status.error().message;
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(sink.statuses, std::vector<long>{200}) << c.status;
    EXPECT_EQ(sink.body, "final body") << c.status;  // the redirect's body never arrives
    std::lock_guard lock(redirect.mutex);
    EXPECT_EQ(redirect.endMethod, c.method) << c.status;
    EXPECT_EQ(redirect.endBody, c.body) << c.status;
    EXPECT_EQ(redirect.endContentType, c.contentType) << c.status;
  }
}

TEST_F(HttpClientTest, ReportsTheHeadersOfTheFinalAnswer) {
  RedirectServer redirect(302);
  Result<HttpResponse> response = HttpClient().send(get(redirect.server.url("/start")));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->header("X-Hop"), "end");
  EXPECT_EQ(response->body, "final body");
}

TEST_F(HttpClientTest, OtherAnswersAreFinal) {
  struct Case {
    int status;
    bool withLocation;
  } cases[] = {{300, true}, {304, true}, {305, true}, {302, false}, {201, true}};
  HttpClient client;
  for (const Case& c : cases) {
    RedirectServer redirect(c.status, c.withLocation);
    RecordingSink sink;
    Result<long> status = client.stream(get(redirect.server.url("/start")), sink);
    ASSERT_TRUE(status) << c.status << ": " << status.error().message;
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(sink.statuses, std::vector<long>{c.status});
    std::lock_guard lock(redirect.mutex);
    EXPECT_EQ(redirect.endHits, 0) << c.status;
  }
}

// /hop/N redirects to /hop/N+1 while N < redirects; the last one answers 200.
struct ChainServer {
  explicit ChainServer(int redirects)
      : server([this, redirects](httplib::Server& s) {
          s.Get(R"(/hop/(\d+))",
                [this, redirects](const httplib::Request& req, httplib::Response& res) {
                  int number = std::stoi(req.matches[1]);
                  hits.fetch_add(1);
                  if (number < redirects) {
                    res.set_redirect("/hop/" + std::to_string(number + 1), 302);
                  } else {
                    res.set_content("arrived", "application/octet-stream");
                  }
                });
        }) {}
  std::atomic<int> hits{0};
  LoopbackServer server;
};

TEST_F(HttpClientTest, AChainHasAtMostTenRequests) {
  {
    ChainServer chain(9);
    Result<HttpResponse> response = HttpClient().send(get(chain.server.url("/hop/0")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "arrived");
    EXPECT_EQ(chain.hits.load(), 10);
  }
  {
    ChainServer chain(10);
    RecordingSink sink;
    Result<long> status = HttpClient().stream(get(chain.server.url("/hop/0")), sink);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message, HasSubstr("stopped after 10 redirects"));
    EXPECT_EQ(chain.hits.load(), 10);
    EXPECT_TRUE(sink.statuses.empty());
  }
}

TEST_F(HttpClientTest, RedirectsOnlyToHttpOrHttps) {
  for (const char* location : {"file:///etc/passwd", "ftp://127.0.0.1/pkg", "gopher://x/"}) {
    RawServer server(
        {{rawAnswer(302, std::string("Location: ") + location + "\r\n", ""), 0ms, ""}});
    RecordingSink sink;
    Result<long> status = HttpClient().stream(get(server.url("/")), sink);
    ASSERT_FALSE(status) << location;
    EXPECT_THAT(status.error().message, HasSubstr("unsupported protocol scheme")) << location;
    EXPECT_TRUE(sink.statuses.empty()) << location;
    EXPECT_EQ(server.connections(), 1) << location;
  }
}

TEST_F(HttpClientTest, UnusableAddressesFailBeforeAnyConnection) {
  RawServer server({{rawAnswer(200, "", "should not be reached"), 0ms, ""}});
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  const std::string addresses[] = {
      "",
      "/api/v1/ota/latestVersion",
      "pkg/main",
      hostPort + "/pkg",
      "http:///" + hostPort + "/pkg",
      "http:/" + hostPort + "/pkg",
      "http://",
      "file:///etc/passwd",
      "ftp://" + hostPort + "/pkg",
      "gopher://" + hostPort + "/",
  };
  HttpClient client;
  for (const std::string& address : addresses) {
    RecordingSink sink;
    Result<long> status = client.stream(get(address), sink);
    ASSERT_FALSE(status) << address;
    EXPECT_TRUE(status.error().message.starts_with("GET \"" + address + "\": "))
        << status.error().message;
    EXPECT_TRUE(sink.statuses.empty()) << address;
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClientTest, GoesThroughTheProxyFromTheEnvironment) {
  RawServer proxy({{rawAnswer(200, "", "via proxy"), 0ms, ""}});
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());  // no scheme
  ScopedEnv httpProxy("HTTP_PROXY", proxyAddress.c_str());
  ScopedEnv noProxy("NO_PROXY", "other.invalid");
  ScopedEnv allProxy("ALL_PROXY", "http://127.0.0.1:1");

  Result<HttpResponse> response =
      HttpClient(kNamedClient).send(get("http://update.invalid/pkg/main"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "via proxy");
  const std::string raw = proxy.requests().at(0);
  EXPECT_TRUE(raw.starts_with("GET http://update.invalid/pkg/main HTTP/1.1\r\n")) << raw;
  EXPECT_EQ(rawHeader(raw, "User-Agent"), kNamedClient.userAgent);
  EXPECT_FALSE(hasHeader(raw, "Proxy-Connection")) << raw;
  EXPECT_FALSE(hasHeader(raw, "Accept")) << raw;

  // Loopback targets never take the proxy, whatever libcurl would read itself.
  ScopedEnv lowerProxy("http_proxy", proxyAddress.c_str());
  RawServer target({{rawAnswer(200, "", "direct"), 0ms, ""}});
  response = HttpClient().send(get(target.url("/")));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "direct");
  EXPECT_EQ(proxy.connections(), 1);
}

TEST_F(HttpClientTest, TotalLimitEndsTheChain) {
  RawServer server({{"", 5s, rawAnswer(200, "", "late")}});
  const auto start = SteadyClock::now();
  Result<HttpResponse> response = HttpClient().send(get(server.url("/")), {.total = 300ms});
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message, HasSubstr("timed out"));
  EXPECT_GE(elapsedMs(start), 280);
  EXPECT_LT(elapsedMs(start), 1500);
}

TEST_F(HttpClientTest, StallLimitEndsAQuietTransfer) {
  RawServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", 5s, "efghij"}});
  RecordingSink sink;
  const auto start = SteadyClock::now();
  Result<long> status = HttpClient().stream(get(server.url("/")), sink, {.stall = 300ms});
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message, HasSubstr("no data received for"));
  EXPECT_EQ(sink.body, "abcd");
  EXPECT_GE(elapsedMs(start), 290);
  EXPECT_LT(elapsedMs(start), 1000);
}

// "HTTP/1.1 <status>" with the body in one chunk: no length announced.
std::string chunkedAnswer(int status, std::string_view body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "HTTP/1.1 " + std::to_string(status) +
         " Status\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size + "\r\n" +
         std::string(body) + "\r\n0\r\n\r\n";
}

TEST_F(HttpClientTest, BodyBoundEndsALongerAnswer) {
  constexpr size_t kBound = 1000;
  const std::string exact(kBound, 'a');
  const std::string longer(kBound + 1, 'b');
  const std::string gzip = "Content-Encoding: gzip\r\n";
  struct Case {
    const char* what;
    RawAnswer answer;
    bool fits;
  } cases[] = {
      {"exactly the bound", {rawAnswer(200, "", exact), 0ms, ""}, true},
      // Refused at once, before a byte of it arrives.
      {"a longer length announced",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n", 5s, ""},
       false},
      {"a longer chunked body", {chunkedAnswer(200, longer), 0ms, ""}, false},
      {"gzip decoding to the bound", {rawAnswer(200, gzip, gzipped(exact)), 0ms, ""}, true},
      {"gzip decoding beyond it", {rawAnswer(200, gzip, gzipped(longer)), 0ms, ""}, false},
      {"an error answer", {rawAnswer(500, "", longer), 0ms, ""}, false},
      {"a redirect's own body does not count",
       {rawAnswer(302, "Location: /next\r\n", longer), 0ms, ""},
       true},
  };
  for (const Case& c : cases) {
    RawServer server({c.answer, {rawAnswer(200, "", exact), 0ms, ""}});
    const auto start = SteadyClock::now();
    Result<HttpResponse> response =
        HttpClient().send(get(server.url("/")), {.total = 3s, .bodyBytes = kBound});
    EXPECT_LT(elapsedMs(start), 1000) << c.what;
    if (c.fits) {
      ASSERT_TRUE(response) << c.what << ": " << response.error().message;
      EXPECT_TRUE(response->body == exact) << c.what;
    } else {
      ASSERT_FALSE(response) << c.what;
      EXPECT_EQ(response.error().message,
                "GET \"" + server.url("/") + "\": answer body longer than 1000 bytes")
          << c.what;
    }
  }
}

// Serves /endless: a body of up to 4 GiB in 64 KiB pieces, plain or as gzip
// members of zeros, and counts what it manages to send.
struct EndlessServer {
  EndlessServer()
      : member(gzipped(std::string(16 << 20, '\0'))), server([this](httplib::Server& s) {
          s.Get("/endless", [this](const httplib::Request& req, httplib::Response& res) {
            const bool bomb = req.has_param("gzip");
            if (bomb) res.set_header("Content-Encoding", "gzip");
            res.set_chunked_content_provider(
                "application/octet-stream", [this, bomb](size_t, httplib::DataSink& sink) {
                  const std::string piece = bomb ? member : std::string(64 * 1024, 'x');
                  if (sent.load() >= (4ull << 30) || !sink.write(piece.data(), piece.size())) {
                    return false;
                  }
                  sent.fetch_add(piece.size());
                  return true;
                });
          });
        }) {}
  const std::string member;  // 16 MiB of zeros in about 16 KiB
  std::atomic<unsigned long long> sent{0};
  LoopbackServer server;
};

TEST_F(HttpClientTest, BodyBoundStopsReadingAnEndlessBody) {
  for (const char* path : {"/endless", "/endless?gzip=1"}) {
    EndlessServer endless;
    const auto start = SteadyClock::now();
    Result<HttpResponse> response =
        HttpClient().send(get(endless.server.url(path)), {.total = 30s, .bodyBytes = 1 << 20});
    ASSERT_FALSE(response) << path;
    EXPECT_THAT(response.error().message,
                HasSubstr("answer body longer than 1048576 bytes (1 MiB)"))
        << path;
    EXPECT_LT(elapsedMs(start), 5000) << path;
    // What the server got out before the connection closed: the bound, a piece
    // and the socket buffers, never the gigabytes it offered.
    EXPECT_LT(endless.sent.load(), 64ull << 20) << path;
  }
}

TEST_F(HttpClientTest, RateBoundEndsATrickleButNotASlowLink) {
  // At least 1000 bytes in every second, and never a second of silence.
  const RequestLimits limits{.stall = 1s, .slowest = {.bytes = 1000, .window = 1s}};
  struct Case {
    const char* what;
    size_t piece;
    int pieces;  // one every 100 ms
    bool completes;
  } cases[] = {
      {"a trickle of 100 bytes a second", 10, 40, false},
      {"a slow link of 2500 bytes a second", 250, 25, true},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](httplib::Server& s) {
      s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [&, sent = 0](size_t, httplib::DataSink& sink) mutable {
              if (sent == c.pieces) {
                sink.done();
                return true;
              }
              if (sent > 0 && !server.pause(100ms)) return false;
              ++sent;
              return sink.write(std::string(c.piece, 's').data(), c.piece);
            });
      });
    });
    RecordingSink sink;
    const auto start = SteadyClock::now();
    Result<long> status = HttpClient().stream(get(server.url("/slow")), sink, limits);
    if (c.completes) {
      ASSERT_TRUE(status) << c.what << ": " << status.error().message;
      EXPECT_EQ(sink.body.size(), c.piece * c.pieces) << c.what;
    } else {
      ASSERT_FALSE(status) << c.what;
      EXPECT_THAT(status.error().message, HasSubstr(": fewer than 1000 bytes received in 1000 ms"))
          << c.what;
      EXPECT_GE(elapsedMs(start), 990) << c.what;
      EXPECT_LT(elapsedMs(start), 2000) << c.what;
    }
  }
}

TEST_F(HttpClientTest, TlsHandshakeLimit) {
  RawServer silent({{"", 0ms, ""}});  // takes the connection, never answers the handshake
  HttpClient client({.connection = {.connect = 30s, .tlsHandshake = 300ms}});
  const auto start = SteadyClock::now();
  Result<HttpResponse> response =
      client.send(get("https://127.0.0.1:" + std::to_string(silent.port()) + "/"));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message, HasSubstr("TLS handshake timed out"));
  EXPECT_LT(elapsedMs(start), 1500);
}

TEST_F(HttpClientTest, RefusedConnectionNamesAddressAndReasonWithoutUserInfo) {
  const std::string port = std::to_string(closedPort());
  Result<HttpResponse> response =
      HttpClient().send(post("http://user:secret@127.0.0.1:" + port + "/q", "{}"));
  ASSERT_FALSE(response);
  const std::string& message = response.error().message;
  EXPECT_TRUE(message.starts_with("POST \"http://127.0.0.1:" + port + "/q\": ")) << message;
  EXPECT_THAT(message, HasSubstr("Connection refused"));
  EXPECT_THAT(message, Not(HasSubstr("secret")));
  EXPECT_EQ(response.error().code, ECONNREFUSED);
}

TEST_F(HttpClientTest, SinkGetsOneBeginAndItsFailuresComeBackUnchanged) {
  RawServer server({{rawAnswer(404, "", ""), 0ms, ""}});
  RecordingSink emptyBody;
  Result<long> status = HttpClient().stream(get(server.url("/")), emptyBody);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 404);
  EXPECT_EQ(emptyBody.statuses, std::vector<long>{404});
  EXPECT_EQ(emptyBody.writes, 0);

  server.setAnswers({{rawAnswer(200, "", "body"), 0ms, ""}});
  RecordingSink refusing;
  refusing.failBegin = true;
  status = HttpClient().stream(get(server.url("/")), refusing);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "sink refused the answer");
  EXPECT_EQ(refusing.writes, 0);

  for (const char* encoding : {"", "Content-Encoding: gzip\r\n"}) {
    const std::string body = *encoding != '\0' ? gzipped("body") : "body";
    server.setAnswers({{rawAnswer(200, encoding, body), 0ms, ""}});
    RecordingSink full;
    full.failWrite = true;
    status = HttpClient().stream(get(server.url("/")), full);
    ASSERT_FALSE(status) << encoding;
    EXPECT_EQ(status.error().message, "write /pkg: No space left on device") << encoding;
    EXPECT_EQ(status.error().code, 28);
  }
}

TEST_F(HttpClientTest, ShortBodyFails) {
  RawServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", 0ms, ""}});
  Result<HttpResponse> response = HttpClient().send(get(server.url("/")));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message.starts_with("GET \"" + server.url("/") + "\": "))
      << response.error().message;
}

// Servers on loopback with certificates issued while the test runs.
class HttpClientTlsTest : public HttpClientTest {
 protected:
  // A loopback server of `identity` whose /x answers "over tls".
  static std::unique_ptr<LoopbackServer> serverWith(const TlsIdentity& identity) {
    return std::make_unique<LoopbackServer>(identity, [](httplib::Server& s) {
      s.Get("/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("over tls", "application/octet-stream");
      });
    });
  }

  TestAuthority authority_;
};

TEST_F(HttpClientTlsTest, TrustsOnlyAValidChainForTheHostName) {
  TestAuthority stranger;
  const CertificateRequest loopback{.ipAddresses = {"127.0.0.1"}};
  struct Case {
    const char* what;
    TlsIdentity identity;
    std::string trusted;  // empty: the system's store
    const char* failure;  // nullptr: the answer arrives
  } cases[] = {
      {"a valid chain", authority_.issue(loopback), authority_.certificatePem(), nullptr},
      {"a valid chain, among other trusted authorities", authority_.issue(loopback),
       stranger.certificatePem() + authority_.certificatePem(), nullptr},
      {"an unknown authority", stranger.issue(loopback), authority_.certificatePem(),
       "SSL certificate problem: unable to get local issuer certificate"},
      {"an authority only the test knows, against the system's store", authority_.issue(loopback),
       "", "SSL certificate problem: unable to get local issuer certificate"},
      {"a certificate for another host name", authority_.issue({.dnsNames = {"update.invalid"}}),
       authority_.certificatePem(),
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"an expired certificate",
       authority_.issue({.ipAddresses = {"127.0.0.1"}, .validFrom = -48h, .validUntil = -24h}),
       authority_.certificatePem(), "SSL certificate problem: certificate has expired"},
      {"a certificate not valid yet",
       authority_.issue({.ipAddresses = {"127.0.0.1"}, .validFrom = 24h, .validUntil = 48h}),
       authority_.certificatePem(), "SSL certificate problem: certificate is not yet valid"},
  };
  for (const Case& c : cases) {
    auto server = serverWith(c.identity);
    HttpClient client({.trustedAuthorities = c.trusted});
    Result<HttpResponse> sent = client.send(get(server->url("/x")), {.total = 5s});
    RecordingSink sink;
    Result<long> streamed = client.stream(get(server->url("/x")), sink, {.stall = 5s});
    if (c.failure == nullptr) {
      ASSERT_TRUE(sent) << c.what << ": " << sent.error().message;
      EXPECT_EQ(sent->body, "over tls") << c.what;
      ASSERT_TRUE(streamed) << c.what << ": " << streamed.error().message;
      EXPECT_EQ(sink.body, "over tls") << c.what;
      continue;
    }
    ASSERT_FALSE(sent) << c.what;
    ASSERT_FALSE(streamed) << c.what;
    for (const std::string& message : {sent.error().message, streamed.error().message}) {
      EXPECT_TRUE(message.starts_with("GET \"" + server->url("/x") + "\": ")) << message;
      EXPECT_THAT(message, HasSubstr(c.failure)) << c.what;
    }
    EXPECT_TRUE(sink.statuses.empty()) << c.what;
  }
}

TEST_F(HttpClientTlsTest, GoesThroughAConnectProxy) {
  auto server = serverWith(authority_.issue({.dnsNames = {"update.test"}}));
  ConnectProxy proxy(server->port());
  ScopedEnv httpsProxy("HTTPS_PROXY", proxy.address().c_str());
  // Only the proxy knows the name; the certificate must still match it.
  const std::string url = "https://update.test:" + std::to_string(server->port()) + "/x";
  HttpClient client({.trustedAuthorities = authority_.certificatePem()});
  Result<HttpResponse> response = client.send(get(url), {.total = 5s});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "over tls");
  const std::string connect = "CONNECT update.test:" + std::to_string(server->port()) + " HTTP/1.1";
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{connect});

  // The proxy is no way around the certificate check.
  auto impostor = serverWith(TestAuthority().issue({.dnsNames = {"update.test"}}));
  ConnectProxy impostorProxy(impostor->port());
  ScopedEnv toImpostor("HTTPS_PROXY", impostorProxy.address().c_str());
  response = client.send(get("https://update.test:" + std::to_string(impostor->port()) + "/x"),
                         {.total = 5s});
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message, HasSubstr("unable to get local issuer certificate"));
}

// Through a proxy the handshake bound starts once the tunnel stands: the proxy's
// connection and its CONNECT count against the set-up bound only.
TEST_F(HttpClientTlsTest, ThroughAProxyTheHandshakeBoundStartsWithTheTunnel) {
  auto server = serverWith(authority_.issue({.dnsNames = {"update.test"}}));
  RawServer silent({{"", 0ms, ""}});  // takes the connection, never answers the handshake
  const ConnectionLimits limits{.connect = 1500ms, .tlsHandshake = 300ms};
  struct Case {
    const char* what;
    int targetPort;
    std::chrono::milliseconds upstreamDelay;
    const char* failure;  // nullptr: the answer arrives
    long fromMs;
    long belowMs;
  } cases[] = {
      {"an upstream slower than the handshake bound", server->port(), 800ms, nullptr, 800, 1500},
      {"an upstream slower than the set-up bound", server->port(), 3000ms,
       "Proxy CONNECT aborted due to timeout", 1450, 2500},
      {"a tunnel to a server that never answers the handshake", silent.port(), 0ms,
       "TLS handshake timed out after 3", 290, 1000},
  };
  HttpClient client({.trustedAuthorities = authority_.certificatePem(), .connection = limits});
  for (const Case& c : cases) {
    ConnectProxy proxy(c.targetPort, c.upstreamDelay);
    ScopedEnv httpsProxy("HTTPS_PROXY", proxy.address().c_str());
    const auto start = SteadyClock::now();
    Result<HttpResponse> response =
        client.send(get("https://update.test:" + std::to_string(c.targetPort) + "/x"));
    const long tookMs = elapsedMs(start);
    if (c.failure == nullptr) {
      ASSERT_TRUE(response) << c.what << ": " << response.error().message;
      EXPECT_EQ(response->body, "over tls") << c.what;
    } else {
      ASSERT_FALSE(response) << c.what;
      EXPECT_THAT(response.error().message, HasSubstr(c.failure)) << c.what;
    }
    EXPECT_GE(tookMs, c.fromMs) << c.what;
    EXPECT_LT(tookMs, c.belowMs) << c.what;
  }
}

// Records the protocols each TLS client offers (ALPN) and picks h2 when offered,
// as a server that prefers HTTP/2 does.
struct PrefersHttp2 {
  static int select(SSL*, const unsigned char** out, unsigned char* outLength,
                    const unsigned char* in, unsigned int inLength, void* self) {
    auto& server = *static_cast<PrefersHttp2*>(self);
    std::string offered;
    const unsigned char* chosen = nullptr;
    for (unsigned int at = 0; at < inLength && at + 1 + in[at] <= inLength; at += 1 + in[at]) {
      const std::string_view name(reinterpret_cast<const char*>(in + at + 1), in[at]);
      offered += (offered.empty() ? "" : ",") + std::string(name);
      if (name == "h2" || (name == "http/1.1" && chosen == nullptr)) chosen = in + at;
    }
    std::lock_guard lock(server.mutex);
    server.offers.push_back(offered);
    if (chosen == nullptr) return SSL_TLSEXT_ERR_NOACK;
    *out = chosen + 1;
    *outLength = *chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  std::mutex mutex;
  std::vector<std::string> offers;    // one per handshake, "h2,http/1.1"
  std::vector<std::string> versions;  // of each request the server read
};

TEST_F(HttpClientTlsTest, SpeaksOnlyHttp11EvenToAServerThatPrefersHttp2) {
  PrefersHttp2 seen;
  LoopbackServer server(authority_.issue({.ipAddresses = {"127.0.0.1"}}), [&](httplib::Server& s) {
    SSL_CTX_set_alpn_select_cb(dynamic_cast<httplib::SSLServer&>(s).ssl_context(),
                               PrefersHttp2::select, &seen);
    auto answer = [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(seen.mutex);
      seen.versions.push_back(req.version);
      res.set_content("over tls", "application/octet-stream");
    };
    s.Post("/query", answer);
    s.Get("/package", answer);
  });
  HttpClient client({.trustedAuthorities = authority_.certificatePem()});
  Result<HttpResponse> query = client.send(post(server.url("/query"), "{}"), {.total = 5s});
  ASSERT_TRUE(query) << query.error().message;
  EXPECT_EQ(query->body, "over tls");
  RecordingSink sink;
  Result<long> download = client.stream(get(server.url("/package")), sink, {.stall = 5s});
  ASSERT_TRUE(download) << download.error().message;
  EXPECT_EQ(sink.body, "over tls");
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.offers, (std::vector<std::string>{"http/1.1", "http/1.1"}));
  EXPECT_EQ(seen.versions, (std::vector<std::string>{"HTTP/1.1", "HTTP/1.1"}));
}

TEST_F(HttpClientTlsTest, AChainThatWentOverHttpsStaysThereUnlessAllowed) {
  std::atomic<int> plainHits{0};
  std::string tlsBase;  // set before the first request
  LoopbackServer plain([&](httplib::Server& s) {
    s.Get("/end", [&](const httplib::Request&, httplib::Response& res) {
      plainHits.fetch_add(1);
      res.set_content("plain end", "application/octet-stream");
    });
    s.Get("/to-tls", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(tlsBase + "/to-plain", 302);
    });
  });
  LoopbackServer tls(authority_.issue({.ipAddresses = {"127.0.0.1"}}), [&](httplib::Server& s) {
    s.Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain.url("/end"), 302);
    });
  });
  tlsBase = tls.url("");
  struct Case {
    const char* what;
    std::string url;
    bool mayLeaveHttps;
    bool arrives;
  } cases[] = {
      {"https to http", tls.url("/to-plain"), false, false},
      {"http to https to http", plain.url("/to-tls"), false, false},
      {"https to http, allowed", tls.url("/to-plain"), true, true},
      {"http to https to http, allowed", plain.url("/to-tls"), true, true},
  };
  HttpClient client({.trustedAuthorities = authority_.certificatePem()});
  for (const Case& c : cases) {
    plainHits = 0;
    HttpRequest request = get(c.url);
    request.mayLeaveHttps = c.mayLeaveHttps;
    Result<HttpResponse> response = client.send(request, {.total = 5s});
    if (c.arrives) {
      ASSERT_TRUE(response) << c.what << ": " << response.error().message;
      EXPECT_EQ(response->body, "plain end") << c.what;
      EXPECT_EQ(plainHits.load(), 1) << c.what;
    } else {
      ASSERT_FALSE(response) << c.what;
      EXPECT_EQ(response.error().message, "GET \"" + tls.url("/to-plain") +
                                              "\": refusing the redirect from https to plain "
                                              "http \"" +
                                              plain.url("/end") + "\"")
          << c.what;
      EXPECT_EQ(plainHits.load(), 0) << c.what;
    }
  }
}

}  // namespace
}  // namespace ota
