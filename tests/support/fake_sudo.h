// A stand-in `sudo` for tests. It never runs the command it is given: it
// appends its arguments to a log, prints what the test asked for and exits with
// the status the test asked for.
//
//   ota::testing::TempDir dir;
//   ota::testing::FakeSudo sudo(dir.path());          // PATH now starts with sudo.binDir()
//   sudo.on("systemctl stop carstart.service", {.errorOutput = "denied\n", .exitStatus = 1});
//   ... code under test runs "sudo" from PATH ...
//   EXPECT_EQ(sudo.commands(), std::vector<std::string>{"systemctl stop carstart.service"});
//
// Files, all under <dir>/fake-sudo:
//   bin/sudo        the script (a /bin/sh script, mode 0755)
//   commands.log    one line per call: the arguments joined by single spaces
//   rules/NNNN/     one directory per rule given with on() (with a "used" file
//                   counting its calls when they are limited)
//   default/        the answer when no rule matches (see otherwise())
//
// A call is matched against the rules by its command line (the arguments joined
// by single spaces, without "sudo" itself); the rule given last wins (among those
// with calls left, see FakeSudoAnswer::times). Without a matching rule the fake
// prints nothing and exits 0.
//
// The constructor puts binDir() first on this process's PATH; the destructor puts
// the PATH back as it was (unset again when it was unset). End-to-end tests that
// start the real agent pass pathVariable() in the child's environment instead.
#pragma once

#include <string>
#include <vector>

namespace ota::testing {

struct FakeSudoAnswer {
  std::string output{};       // written to standard output
  std::string errorOutput{};  // written to standard error, after output
  int exitStatus = 0;
  // When non-zero the fake kills itself with this signal after printing, so it
  // ends by the signal instead of exiting.
  int signal = 0;
  // Writes `ls -l /proc/self/fd` first: the descriptors a child of the fake
  // inherits, which are the ones the fake itself was given beyond 0, 1 and 2.
  bool listDescriptors = false;
  // When non-zero a rule answers only its first `times` calls; later ones are
  // answered as if it were not there.
  int times = 0;
  // After printing, does not end by itself (a command that hangs): a SIGTERM ends
  // it, and so does the end of its caller (checked every second, at most 300 s).
  bool hang = false;
};

class FakeSudo {
 public:
  // Creates the fake under dir (which must exist) and puts it first on PATH.
  explicit FakeSudo(const std::string& dir);
  // Restores PATH.
  ~FakeSudo();
  FakeSudo(const FakeSudo&) = delete;
  FakeSudo& operator=(const FakeSudo&) = delete;

  // Answer calls whose arguments, joined by single spaces, equal commandLine.
  void on(const std::string& commandLine, const FakeSudoAnswer& answer);
  // Answer every call that matches no rule this way (default: silent, status 0).
  void otherwise(const FakeSudoAnswer& answer);

  // Every call so far, oldest first, as "arg1 arg2 ...".
  std::vector<std::string> commands() const;
  // Forgets the calls recorded so far.
  void clearCommands();

  // The directory holding the script "sudo".
  const std::string& binDir() const { return binDir_; }
  // "PATH=<binDir>:<PATH this process had before the fake>", for a child's environment.
  std::string pathVariable() const;

 private:
  void writeAnswer(const std::string& ruleDir, const FakeSudoAnswer& answer);

  std::string stateDir_;
  std::string binDir_;
  std::string logPath_;
  int rules_ = 0;
  bool hadPath_ = false;
  std::string oldPath_;
};

}  // namespace ota::testing
