// For tests: one ordered record of the operations a component calls, the lines
// it prints and the waits it takes, so their interleaving can be checked.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "clock.h"
#include "console.h"
#include "line_priorities.h"
#include "stop_request.h"

namespace ota::testing {

class CallLog {
 public:
  void add(std::string entry) {
    entries_.push_back(std::move(entry));
    if (onEntry) onEntry(entries_.back());
  }
  const std::vector<std::string>& entries() const { return entries_; }

  // Runs after each entry is added (a test's stop request at a chosen step, say).
  std::function<void(const std::string&)> onEntry;

 private:
  std::vector<std::string> entries_;
};

// Makes a SIGTERM stop request once the log gets the entry at (a prefix of it).
inline void requestStopAt(CallLog& log, StopRequest& stop, std::string at) {
  log.onEntry = [&stop, at = std::move(at)](const std::string& entry) {
    if (entry.starts_with(at)) stop.request(SIGTERM);
  };
}

// Logs "sleep <seconds>" instead of sleeping, for both kinds of wait; the time
// stands at now. A wait that may be given up is, once stop is requested.
class LoggingClock : public Clock {
 public:
  explicit LoggingClock(CallLog& log, std::int64_t now = 0, const StopRequest* stop = nullptr)
      : log_(log), now_(now), stop_(stop) {}
  void sleepSeconds(std::int64_t seconds) override { log_.add("sleep " + std::to_string(seconds)); }
  bool waitSeconds(std::int64_t seconds) override {
    sleepSeconds(seconds);
    return !stopRequested(stop_);
  }
  std::int64_t nowNanos() override { return now_; }

 private:
  CallLog& log_;
  std::int64_t now_;
  const StopRequest* stop_;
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
