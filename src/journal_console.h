// The agent's lines on a journal stream, each led by its syslog priority.
#pragma once

#include <string_view>

#include "console.h"

namespace ota {

// Writes each line as "<N>" and the line unchanged, N being the priority the
// line has in agentLines() (line_priorities.h), so that the journal files it
// under that priority; every line of a message that spans several gets the
// message's own, so a line inside a failure's text cannot choose its priority.
// Each message reaches the descriptor in one write, at once, like FdConsole's.
class JournalConsole : public Console {
 public:
  // downloadFirst: the agent downloads before it stops the service.
  JournalConsole(int fd, bool downloadFirst) : fd_(fd), downloadFirst_(downloadFirst) {}
  void write(std::string_view text) override;

 private:
  int fd_;
  bool downloadFirst_;
  bool atLineStart_ = true;
};

// Whether fd is the stream that journalStream, the value of JOURNAL_STREAM
// ("<device>:<inode>" in decimal, as systemd sets it), names; false for a
// missing or malformed value, so that anywhere else the lines stay as they are.
bool isJournalStream(const char* journalStream, int fd);

}  // namespace ota
