// Where the agent's lines go. Every write reaches its file descriptor at once.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ota {

class Console {
 public:
  virtual ~Console() = default;
  // Writes a formatted message exactly as given (it carries its own "\n").
  virtual void write(std::string_view text) = 0;

  // A plain line: the operands joined by one space, then a line break.
  void printLine(std::initializer_list<std::string_view> operands);
};

// Writes straight to a file descriptor, with no buffer in between.
class FdConsole : public Console {
 public:
  explicit FdConsole(int fd) : fd_(fd) {}
  void write(std::string_view text) override;

 private:
  int fd_;
};

// Keeps everything written, for tests.
class RecordingConsole : public Console {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace ota
