// For tests: one ordered record of the operations a component calls, the lines
// it prints and the waits it takes, so their interleaving can be checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "clock.h"
#include "console.h"
#include "line_priorities.h"

namespace ota::testing {

class CallLog {
 public:
  void add(std::string entry) { entries_.push_back(std::move(entry)); }
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// Logs "sleep <seconds>" instead of sleeping; the time stands at now.
class LoggingClock : public Clock {
 public:
  explicit LoggingClock(CallLog& log, std::int64_t now = 0) : log_(log), now_(now) {}
  void sleepSeconds(std::int64_t seconds) override { log_.add("sleep " + std::to_string(seconds)); }
  std::int64_t nowNanos() override { return now_; }

 private:
  CallLog& log_;
  std::int64_t now_;
};

// Logs "print <text>" for every write, the text exactly as written; fails the
// test on a line that has no priority (src/line_priorities.cc).
class LoggingConsole : public Console {
 public:
  explicit LoggingConsole(CallLog& log) : log_(log) {}
  void write(std::string_view text) override {
    log_.add("print " + std::string(text));
    const std::string_view line = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
    EXPECT_NE(lineOf(line), nullptr)
        << "\"" << line << "\" has no priority: give it a row in src/line_priorities.cc";
  }

 private:
  CallLog& log_;
};

}  // namespace ota::testing
