#include "console.h"

#include "fd.h"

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
  (void)writeAll(fd_, text);  // Nowhere left to report a failing console.
}

}  // namespace ota
