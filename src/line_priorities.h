// The syslog priority of every line the agent writes, for a build that marks
// them in the journal (OTA_JOURNAL_PRIORITIES). The table in line_priorities.cc
// is the one place a line's priority is decided; docs/behaviour.md gives each
// line with the same priority, and a test holds the two together.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace ota {

// The journal's numbers: journalctl -p err shows 3, -p warning 3 and 4.
enum class Priority : int {
  kError = 3,    // a failure that leaves the device worse, or an update rolled back
  kWarning = 4,  // a refusal, an update held back, a failure that touched nothing
  kInfo = 6,     // the rest: the steps of an update, the identity, an up-to-date answer
};

struct LinePriority {
  // The line as docs/behaviour.md lists it; each <placeholder> stands for any text.
  std::string_view line;
  Priority priority;
  // In a build that downloads before the stop, when that differs: a failure
  // of the download then comes before anything is touched.
  std::optional<Priority> downloadFirst = std::nullopt;

  Priority in(bool downloadsFirst) const {
    return downloadsFirst && downloadFirst ? *downloadFirst : priority;
  }
};

// Every line of the agent, standard output's and standard error's.
std::span<const LinePriority> agentLines();

// Whether message (one line or several, without its last line break) is the
// line pattern, each <placeholder> matching any text, line breaks included.
bool matchesLine(std::string_view pattern, std::string_view message);

// The first entry of agentLines() that message matches; nullptr when none does.
const LinePriority* lineOf(std::string_view message);

}  // namespace ota
