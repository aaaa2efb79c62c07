#include "console.h"

#include <cerrno>
#include <unistd.h>

namespace ota {

void Console::printLine(std::initializer_list<std::string_view> operands) {
  std::string line;
  bool first = true;
  for (std::string_view operand : operands) {
    if (!first) line += ' ';
    line.append(operand);
    first = false;
  }
  line += '\n';
  write(line);
}

void FdConsole::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd_, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing console.
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace ota
