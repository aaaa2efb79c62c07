/*
 * Runs a configurable update server on a loopback port in a thread of its own, and gives each test
 * an emptied device directory and a way to start the agent against both. Tests set the answers
 * through setters, and the server's handlers read them when a request comes; one mutex guards that
 * shared state and the request records the getters copy out. The query and package hooks are taken
 * out under the lock but run without it, so they may call the setters. The port must be bound
 * before the listening thread starts, and that thread must end before the members go.
 */
#include "e2e/e2e_fixture.h"

#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include "support/loopback_server.h"
#include "support/minisign_keys.h"

namespace ota::testing {

std::string md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0xAF gives "a", then "f", so the 16 bytes of an MD5
    // make 32 lower-case digits.
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

std::string jsonEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      // Other control characters, such as a tab, pass unchanged, so callers must not hand them in.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out;
}

namespace {

// The answer's signature member, after a comma; none without a signature.
std::string signatureMember(const std::string& signature) {
  // The comma leads because the member is appended after the last fixed one; without a signature
  // nothing is added and the JSON stays valid.
  return signature.empty() ? "" : ",\"signature\":\"" + jsonEscaped(signature) + "\"";
}

}  // namespace

std::string randomPackage(size_t bytes, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string package(bytes, '\0');
  // Only whole 8-byte words are filled: 2000 bytes take 250 words, while 20 bytes take two and
  // leave the last four zero.
  for (size_t at = 0; at + 8 <= package.size(); at += 8) {
    const std::uint64_t word = random();
    std::memcpy(&package[at], &word, 8);
  }
  return package;
}

long msBetween(std::chrono::steady_clock::time_point from,
               std::chrono::steady_clock::time_point to) {
  // The cast cuts towards zero: 1.9 ms gives 1. The result is negative when to lies before from.
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::string e2eAgent(bool downloadFirst, bool signedReleases) {
  if (signedReleases) {
    return downloadFirst ? OTA_E2E_SIGNED_DOWNLOAD_FIRST_AGENT : OTA_E2E_SIGNED_AGENT;
  }
  return downloadFirst ? OTA_E2E_DOWNLOAD_FIRST_AGENT : OTA_E2E_AGENT;
}

std::vector<std::string> wholeUpdateLines(bool downloadFirst) {
  const std::string dir = OTA_E2E_DEVICE_DIR;
  std::vector<std::string> fetched = {"下载成功", "MD5 检验通过"};
  std::vector<std::string> lines = {"成功停止 carstart.service"};
  // Inserted at the front, the two download lines precede the stop; at the end, they follow it.
  // The promotion and restart lines come after both either way.
  lines.insert(downloadFirst ? lines.begin() : lines.end(), fetched.begin(), fetched.end());
  lines.insert(lines.end(),
               {"已将临时文件 " + dir + "/main.tmp 转为正式文件 " + dir + "/main", "命令执行成功",
                "成功启动 carstart.service", "准备重启系统...", "重启命令已执行"});
  return lines;
}

E2eUpdateServer::E2eUpdateServer(const TlsIdentity* tls)
    : server_(tls != nullptr ? makeTlsServer(*tls) : std::make_unique<httplib::Server>()),
      scheme_(tls != nullptr ? "https" : "http"),
      port_(tls != nullptr ? OTA_E2E_HTTPS_PORT : OTA_E2E_PORT) {
  server_->Post("/api/v1/ota/latestVersion", [this](const httplib::Request& req,
                                                    httplib::Response& res) {
    std::function<void(int)> atQuery;
    int number = 0;
    {
      std::lock_guard lock(mutex_);
      atQuery = atQuery_;
      // Counts the queries already recorded, plus this one, so the numbers are distinct as long as
      // queries come one after another.
      number = static_cast<int>(queryBodies_.size()) + 1;
    }
    if (atQuery) atQuery(number);
    std::lock_guard lock(mutex_);
    // Recorded after the hook has returned, so a hook that waits also delays this time and the
    // moment queries() counts the query.
    queryTimes_.push_back(std::chrono::steady_clock::now());
    queryBodies_.push_back(req.body);
    queryCookies_.push_back(req.get_header_value("Cookie"));
    queryUserAgents_.push_back(req.get_header_value("User-Agent"));
    for (const auto& [name, value] : queryHeaders_) res.set_header(name, value);
    // The order of precedence is respond_, then a fixed status, then the assigned version.
    // respond_ runs with the mutex held, so it must not call a method of this class that locks it.
    if (respond_) {
      respond_(res);
      return;
    }
    if (queryStatus_ != 0) {
      res.status = queryStatus_;
      res.set_content(queryBody_, queryContentType_);
      return;
    }
    // Worked out anew for each query, so it follows the current package; a digest given to
    // assign() may differ from the real one.
    std::string md5 = md5_.empty() ? md5Hex(package_) : md5_;
    std::string url = answeredUrl_.empty() ? packageUrl() : answeredUrl_;
    res.set_content("{\"data\":{\"version\":\"" + version_ + "\",\"url\":\"" + url +
                        "\",\"md5\":\"" + md5 + "\",\"description\":\"e2e\",\"is_assigned\":true" +
                        signatureMember(signature_) + "},\"errCode\":0,\"errMsg\":\"\"}",
                    "application/json");
  });
  server_->Get("/pkg/main", [this](const httplib::Request&, httplib::Response& res) {
    std::function<void()> atRequest;
    std::function<void()> atHalf;
    {
      std::lock_guard lock(mutex_);
      // Noted before the redirect check, so a redirected request counts as a download too.
      downloadTimes_.push_back(std::chrono::steady_clock::now());
      if (!packageRedirect_.empty()) {
        res.set_redirect(packageRedirect_, 302);
        return;
      }
      // A 200 package answers a range request with 206 (cpp-httplib's choice when
      // the status is left to it).
      if (packageStatus_ != 200) res.status = packageStatus_;
      // The exchange empties the hook, which makes it run once. A redirected request has returned
      // by now and leaves both hooks in place.
      atRequest = std::exchange(atPackageRequest_, nullptr);
      atHalf = std::exchange(atPackageHalf_, nullptr);
    }
    if (atRequest) atRequest();
    std::string package;
    {
      // The package is read again after the hook, which may have assigned another; the status was
      // already taken before it.
      std::lock_guard lock(mutex_);
      package = package_;
    }
    // A strong validator, as the reference server gives: a break is resumed.
    res.set_header("ETag", "\"" + md5Hex(package) + "\"");
    if (!atHalf) {
      res.set_content(package, "application/octet-stream");
      return;
    }
    // The whole length is announced, only the first half is sent.
    res.set_content_provider(package.size(), "application/octet-stream",
                             [package, atHalf](size_t, size_t, httplib::DataSink& sink) {
                               // This runs after the handler has returned, hence the captured
                               // copies. Half is rounded down: 7 bytes send 3.
                               sink.write(package.data(), package.size() / 2);
                               atHalf();
                               // False breaks the transfer off, so the client sees fewer bytes
                               // than the announced length.
                               return false;
                             });
  });
  if (!server_->bind_to_port("127.0.0.1", port_)) {
    ADD_FAILURE() << "port " << port_ << " on 127.0.0.1 is taken";
    // No thread has been started here, which is why the destructor checks joinable().
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits at most about a second (500 times 2 ms) for the server to run, so that the test starts
  // with it accepting requests.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

E2eUpdateServer::~E2eUpdateServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void E2eUpdateServer::assign(std::string version, std::string package, int packageStatus,
                             std::string md5) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
  package_ = std::move(package);
  packageStatus_ = packageStatus;
  md5_ = std::move(md5);
  // Zero means no fixed answer, so this ends an earlier answerQueries(); a function set by
  // answerQueriesWith() still goes first.
  queryStatus_ = 0;
}

void E2eUpdateServer::answerQueries(int status, std::string body, std::string contentType) {
  std::lock_guard lock(mutex_);
  queryStatus_ = status;
  queryBody_ = std::move(body);
  queryContentType_ = std::move(contentType);
}

void E2eUpdateServer::onQuery(std::function<void(int)> hook) {
  std::lock_guard lock(mutex_);
  atQuery_ = std::move(hook);
}

void E2eUpdateServer::addQueryHeader(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  queryHeaders_.emplace_back(std::move(name), std::move(value));
}

void E2eUpdateServer::answerQueriesWith(std::function<void(httplib::Response&)> respond) {
  std::lock_guard lock(mutex_);
  respond_ = std::move(respond);
}

void E2eUpdateServer::redirectPackages(std::string location) {
  std::lock_guard lock(mutex_);
  packageRedirect_ = std::move(location);
}

void E2eUpdateServer::signAnswers(std::string signature) {
  std::lock_guard lock(mutex_);
  signature_ = std::move(signature);
}

void E2eUpdateServer::setPackageUrl(std::string url) {
  std::lock_guard lock(mutex_);
  answeredUrl_ = std::move(url);
}

void E2eUpdateServer::onPackageRequest(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  atPackageRequest_ = std::move(hook);
}

void E2eUpdateServer::onPackageHalfSent(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  atPackageHalf_ = std::move(hook);
}

std::string E2eUpdateServer::packageUrl() const {
  // Takes no lock: the query handler calls this with the mutex held, and both members keep their
  // values from construction.
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/pkg/main";
}

int E2eUpdateServer::queries() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(queryBodies_.size());
}

std::vector<std::string> E2eUpdateServer::queryCookies() {
  std::lock_guard lock(mutex_);
  return queryCookies_;
}

std::vector<std::string> E2eUpdateServer::queryUserAgents() {
  std::lock_guard lock(mutex_);
  return queryUserAgents_;
}

std::vector<std::string> E2eUpdateServer::queryBodies() {
  std::lock_guard lock(mutex_);
  return queryBodies_;
}

int E2eUpdateServer::downloads() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(downloadTimes_.size());
}

std::chrono::steady_clock::time_point E2eUpdateServer::firstQueryAt() {
  std::lock_guard lock(mutex_);
  // Without a query this is the clock's epoch, not a real time, so check queries() first.
  return queryTimes_.empty() ? std::chrono::steady_clock::time_point{} : queryTimes_.front();
}

std::vector<std::chrono::steady_clock::time_point> E2eUpdateServer::queryTimes() {
  std::lock_guard lock(mutex_);
  return queryTimes_;
}

std::vector<std::chrono::steady_clock::time_point> E2eUpdateServer::downloadTimes() {
  std::lock_guard lock(mutex_);
  return downloadTimes_;
}

E2eTest::E2eTest() : sudo_(scratch_.path()) {
  // The directory is fixed at build time, so files of an earlier test would still be there. Tests
  // sharing it must not run at the same time.
  std::filesystem::remove_all(OTA_E2E_DEVICE_DIR);
  std::filesystem::create_directories(OTA_E2E_DEVICE_DIR);
}

std::string E2eTest::device(std::string_view name) const {
  return std::string(OTA_E2E_DEVICE_DIR) + "/" + std::string(name);
}

void E2eTest::installDevice(const char* version, const char* executable) {
  writeFile(device("Deviceld.txt"), "e2e-device\n");
  // A nullptr skips the file but does not remove one already there; an empty string still writes
  // it.
  if (version != nullptr) writeFile(device("version.conf"), version);
  if (executable != nullptr) {
    writeFile(device("main"), executable);
    std::filesystem::permissions(device("main"), std::filesystem::perms(0755));
  }
}

std::unique_ptr<AgentProcess> E2eTest::startAgent() {
  // The binary is read at each call, so a test sets agentBinary_ before starting the agent.
  return std::make_unique<AgentProcess>(agentBinary_,
                                        std::vector<std::string>{sudo_.pathVariable()});
}

std::string E2eTest::releaseSignature(const std::string& content, const std::string& comment) {
  const std::string file = scratch_ / "signed";
  writeFile(file, content);
  return MinisignKeyPair::existing(std::string(OTA_E2E_RELEASE_KEYS_DIR) + "/first")
      .sign(file, comment);
}

bool E2eTest::waitForQueries(AgentProcess& agent, int count,
                             std::chrono::steady_clock::time_point deadline) {
  while (server_.queries() < count && std::chrono::steady_clock::now() < deadline &&
         agent.running()) {
    // Reading in short slices keeps the agent's output drained while the count, the deadline and
    // the agent's end are checked between them.
    agent.readFor(std::chrono::milliseconds(20));
  }
  // Asked once more, since the last query may have come just as the deadline passed or the agent
  // ended.
  return server_.queries() >= count;
}

}  // namespace ota::testing
