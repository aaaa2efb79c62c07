// Runs the ota-server program itself.
#include "test_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <regex>
#include <vector>

extern char** environ;

namespace ota_server {
namespace {

// The program with standard output and error on one pipe.
class ServerProcess {
 public:
  // Takes the arguments by value because posix_spawn() wants mutable char pointers; they point
  // into these strings, which live until the call is over.
  explicit ServerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), OTA_SERVER_BINARY);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both original pipe ends out of the child. The copies made by dup2 below
    // lack the flag, so its descriptors 1 and 2 stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // With the parent's write end closed, read() reports the end of the output once the child is
    // gone, instead of waiting for a writer.
    out_ = fds[0];
  }
  // pid_ is positive only while the child has not been reaped. Without the test, kill(-1) would
  // signal every process the user may signal.
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Reads until the output matches pattern or the time is up.
  std::smatch waitFor(const std::regex& pattern, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::smatch match;
    // Searches all output so far, so text split over two reads or read by an earlier call still
    // matches. The match holds iterators into output_: use it before anything more is read.
    while (!std::regex_search(output_, match, pattern)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) break;
    }
    return match;
  }

  // Waits for the exit, reading the rest of the output; -1 when it does not end in time.
  int exitCode(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads between the checks for the exit, as a child facing a full pipe would block in its
    // write and not end.
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // What the child wrote just before its exit can still be in the pipe; read on until its
        // end or 100 ms of silence.
        while (readSome(100)) {
        }
        // A death by signal maps as in a shell: SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      readSome(20);
    }
    return -1;
  }

  // Call this before exitCode() has reaped the child, for pid_ is -1 afterwards.
  void signal(int sig) { ::kill(pid_, sig); }
  const std::string& output() const { return output_; }

 private:
  // One poll and one read of up to 4096 bytes. A timeout, the end of the output and an error all
  // give false.
  bool readSome(int timeoutMs) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// An upper limit, not a pause: the waits return as soon as their condition holds.
constexpr std::chrono::seconds kWait(10);

TEST(ServerProgram, ExplainsItselfAndRefusesBadStarts) {
  testing::TestDir dir;
  std::filesystem::create_directories(dir / "empty");
  // One valid release, so that the --default and --assignments cases get past the catalogue and
  // fail at the step they are about.
  dir.write("rel/1.0/main", "x");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string outputPart;
  };
  // Status 2 is a command line that does not parse, 1 a start that fails later on.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: ota-server --releases DIR"},
      {{"--help"}, 0, "goes whole\n                      into the answer's \"signature\""},
      {{}, 2, "--releases DIR is required"},
      {{"--releases", dir / "missing"}, 1, "releases directory"},
      {{"--releases", dir / "empty"}, 1, "no releases in"},
      {{"--releases", dir / "rel", "--default", "2.0"}, 1, "default version 2.0 is not among"},
      {{"--releases", dir / "rel", "--assignments", dir / "none"}, 1, "none: not a readable file"},
  };
  for (const Case& c : cases) {
    ServerProcess server(c.args);
    EXPECT_EQ(server.exitCode(kWait), c.exitCode) << server.output();
    EXPECT_NE(server.output().find(c.outputPart), std::string::npos) << server.output();
  }
}

TEST(ServerProgram, ServesUntilTerminated) {
  testing::TestDir dir;
  dir.write("rel/1.0/main", "old");
  // Compared as plain strings 1.9 would be the highest; compared by digit runs it is 1.10, which
  // must become the default.
  dir.write("rel/1.10/main", "new");
  dir.write("rel/1.9/main", "mid");
  // This signature was made for other content and names 1.1, not 1.9. The server still takes it,
  // since it checks just the layout.
  dir.write("rel/1.9/main.minisig", testing::kMinisignSignature);
  dir.write("fleet", "dev-1 1.0\n");
  ServerProcess server(
      {"--releases", dir / "rel", "--listen", "127.0.0.1:0", "--assignments", dir / "fleet"});
  // The release lines are printed before this one, so once it matches they are in output() too.
  std::smatch listening =
      server.waitFor(std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)"), kWait);
  ASSERT_FALSE(listening.empty()) << server.output();
  int port = std::stoi(listening[1]);
  EXPECT_NE(server.output().find(
                "release 1.10: 3 bytes, md5 22af645d1859cb5ca6da0c484f1f37ea (default)\n"),
            std::string::npos)
      << server.output();
  // A signed release says so, with the version its signature names.
  EXPECT_NE(server.output().find(", signed \"ota-agent release 1.1\"\n"), std::string::npos)
      << server.output();

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(5));
  // dev-2 has no assignment and so gets the default version. The \n inside the JSON string becomes
  // a real line break in the identity, which the log must show as \x0a.
  auto answer =
      client.Post("/api/v1/ota/latestVersion", "{\"device_id\":\"dev-2\\n\"}", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body.find("\"version\":\"1.10\""), std::string::npos) << answer->body;
  // The log line is flushed at once, while the server keeps running.
  EXPECT_FALSE(
      server
          .waitFor(std::regex("POST /api/v1/ota/latestVersion 200 device_id=\"dev-2\\\\x0a\""),
                   kWait)
          .empty())
      << server.output();

  // Status 0 shows that the signal went through the orderly stop; a plain death by SIGTERM would
  // give 143.
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(kWait), 0) << server.output();
  EXPECT_TRUE(server.output().ends_with("stopped\n")) << server.output();
}

}  // namespace
}  // namespace ota_server
