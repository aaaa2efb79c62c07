/*
 * Puts a shell script named sudo first on PATH and steers it through small files. The C++ side
 * writes each answer as a directory of files, the script picks one anew on every call and appends
 * its arguments to the log, and commands() reads that log back. Since the two sides share nothing
 * but these files, answers can be changed between calls while the script stays the same.
 */
#include "support/fake_sudo.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <string_view>

namespace ota::testing {

namespace {

// A directory that already exists is no error; a real failure marks the running test as failed but
// does not stop it.
void makeDirectory(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "fake sudo: mkdir " << path << ": " << ec.message();
}

// The rule loop runs to its end and each match overwrites answer, which is how the last rule wins.
// A limited rule gains one empty line in "used" per call: with times 2 and two lines there, 2 -lt
// 2 is false, so an earlier match or the default stands.
std::string script(const std::string& stateDir) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Stand-in sudo for tests: records its arguments and answers as told; runs nothing.\n";
  s += "state=" + shellQuoted(stateDir) + "\n";
  s += R"(printf '%s\n' "$*" >> "$state/commands.log"
answer="$state/default"
for rule in "$state"/rules/*; do
  [ -f "$rule/command" ] || continue
  IFS= read -r key < "$rule/command"
  [ "$key" = "$*" ] || continue
  if [ -s "$rule/times" ]; then
    IFS= read -r times < "$rule/times"
    used=0
    if [ -f "$rule/used" ]; then
      while IFS= read -r _; do used=$((used + 1)); done < "$rule/used"
    fi
    [ "$used" -lt "$times" ] || continue
  fi
  answer=$rule
done
if [ -s "$answer/times" ]; then echo >> "$answer/used"; fi
if [ -f "$answer/fds" ]; then /bin/ls -l /proc/self/fd; fi
/bin/cat "$answer/stdout"
/bin/cat "$answer/stderr" >&2
if [ -f "$answer/hang" ]; then
  # Until ended, or its caller is gone (an agent the test killed), at most 300 s.
  waited=0
  while [ "$waited" -lt 300 ] && kill -0 "$PPID" 2>/dev/null; do
    /bin/sleep 1
    waited=$((waited + 1))
  done
fi
if [ -s "$answer/signal" ]; then
  IFS= read -r sig < "$answer/signal"
  kill -"$sig" $$
fi
IFS= read -r status < "$answer/status"
exit "$status"
)";
  return s;
}

}  // namespace

FakeSudo::FakeSudo(const std::string& dir)
    : stateDir_(dir + "/fake-sudo"),
      binDir_(stateDir_ + "/bin"),
      logPath_(stateDir_ + "/commands.log") {
  makeDirectory(binDir_);
  makeDirectory(stateDir_ + "/rules");
  makeDirectory(stateDir_ + "/default");
  // The script reads the default's files whenever no rule matches, so they must exist before the
  // first call.
  writeAnswer(stateDir_ + "/default", FakeSudoAnswer{});
  writeScript(logPath_, "", 0644);
  writeScript(binDir_ + "/sudo", script(stateDir_), 0755);

  const char* path = std::getenv("PATH");
  hadPath_ = path != nullptr;
  if (hadPath_) oldPath_ = path;
  // An empty old PATH is not appended, since a trailing colon would add the current directory to
  // the search.
  std::string newPath = binDir_;
  if (hadPath_ && !oldPath_.empty()) newPath += ":" + oldPath_;
  ::setenv("PATH", newPath.c_str(), 1);
}

FakeSudo::~FakeSudo() {
  if (hadPath_) {
    ::setenv("PATH", oldPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void FakeSudo::writeAnswer(const std::string& ruleDir, const FakeSudoAnswer& answer) {
  writeScript(ruleDir + "/stdout", answer.output, 0644);
  writeScript(ruleDir + "/stderr", answer.errorOutput, 0644);
  writeScript(ruleDir + "/status", std::to_string(answer.exitStatus) + "\n", 0644);
  writeScript(ruleDir + "/signal", answer.signal ? std::to_string(answer.signal) + "\n" : "", 0644);
  writeScript(ruleDir + "/times", answer.times ? std::to_string(answer.times) + "\n" : "", 0644);
  std::error_code ec;
  // The script tests "fds" and "hang" by existence alone, so a flag that is off needs its file
  // gone. This matters when otherwise() writes into the default directory again.
  std::filesystem::remove(ruleDir + "/fds", ec);
  if (answer.listDescriptors) writeScript(ruleDir + "/fds", "", 0644);
  std::filesystem::remove(ruleDir + "/hang", ec);
  if (answer.hang) writeScript(ruleDir + "/hang", "", 0644);
}

// commandLine must be a single line, because the script compares only the first line of "command".
void FakeSudo::on(const std::string& commandLine, const FakeSudoAnswer& answer) {
  char name[16];
  // Zero padding makes the script's sorted glob follow the order of the on() calls: "0010" comes
  // after "0002", while "10" would come before "2". This holds up to 9999 rules.
  std::snprintf(name, sizeof name, "%04d", ++rules_);
  std::string ruleDir = stateDir_ + "/rules/" + name;
  makeDirectory(ruleDir);
  writeAnswer(ruleDir, answer);
  // Written last: the script only looks at rules that have a command.
  writeScript(ruleDir + "/command", commandLine + "\n", 0644);
}

void FakeSudo::otherwise(const FakeSudoAnswer& answer) {
  writeAnswer(stateDir_ + "/default", answer);
}

std::vector<std::string> FakeSudo::commands() const {
  std::vector<std::string> lines;
  FILE* log = std::fopen(logPath_.c_str(), "re");
  if (log == nullptr) {
    ADD_FAILURE() << "fake sudo: cannot read " << logPath_;
    return lines;
  }
  std::string line;
  for (int c = std::fgetc(log); c != EOF; c = std::fgetc(log)) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  std::fclose(log);
  return lines;
}

// Only the log is emptied; the "used" counts stay, so limited rules do not get their calls back.
void FakeSudo::clearCommands() { writeScript(logPath_, "", 0644); }

std::string FakeSudo::pathVariable() const {
  std::string value = "PATH=" + binDir_;
  if (hadPath_ && !oldPath_.empty()) value += ":" + oldPath_;
  return value;
}

}  // namespace ota::testing
