#include "line_priorities.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ota {
namespace {

struct MatchCase {
  const char* pattern;
  const char* message;
  bool matches;
};

TEST(LinePrioritiesTest, PlaceholdersMatchAnyTextAndTheFixedTextMustBeThere) {
  const MatchCase cases[] = {
      {"下载成功", "下载成功", true},
      {"下载成功", "下载成功了", false},
      {"下载成功", "下载", false},
      {"发送请求失败: <why>", "发送请求失败: connect: refused", true},
      {"发送请求失败: <why>", "发送请求失败: ", true},  // an empty message
      {"发送请求失败: <why>", "发送请求失败: two\nlines", true},
      {"发送请求失败: <why>", "请求失败: x", false},
      {"读取文件时出错: <why>，等待1分钟后重试...",
       "读取文件时出错: read x: EIO，等待1分钟后重试...", true},
      {"读取文件时出错: <why>，等待1分钟后重试...", "读取文件时出错: read x: EIO", false},
      {"MD5 检验失败，期望的 MD5 值: <md5>，实际的 MD5 值: <md5>",
       "MD5 检验失败，期望的 MD5 值: a，实际的 MD5 值: b", true},
      {"MD5 检验失败，期望的 MD5 值: <md5>，实际的 MD5 值: <md5>", "MD5 检验失败，期望的 MD5 值: a",
       false},
      // The last fixed text may not reuse what an earlier one took.
      {"ab<x>ba", "aba", false},
      {"ab<x>ba", "abba", true},
      {"<time> WARN ota-agent: Cannot unmarshal response body: <why>",
       "2024/05/01 09:30:00.123456 WARN ota-agent: Cannot unmarshal response body: EOF", true},
      {"<time> WARN ota-agent: Cannot unmarshal response body: <why>", "ota-agent: bad_alloc",
       false},
      // "<" alone, or "<>", is text, not a placeholder.
      {"a < b", "a < b", true},
      {"a <> b", "a x b", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(matchesLine(c.pattern, c.message), c.matches)
        << "pattern \"" << c.pattern << "\", message \"" << c.message << "\"";
  }
}

TEST(LinePrioritiesTest, ALineTakesTheFirstRowItMatches) {
  // Both rows begin with "文件 <main> 不存在，"; a failure text cannot move
  // a line to a looser row.
  const LinePriority* line = lineOf("文件 /d/main 不存在，无法从备份恢复: 文件 x 不存在，跳过备份");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->priority, Priority::kError);
  line = lineOf("文件 /d/main 不存在，跳过备份");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->priority, Priority::kWarning);
  EXPECT_EQ(lineOf("a line nobody wrote into the table"), nullptr);
}

TEST(LinePrioritiesTest, OnlyDownloadFailuresChangeWhenTheDownloadComesFirst) {
  const LinePriority* failed = lineOf("下载文件失败: 下载文件失败，状态码: 404");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->in(false), Priority::kError);
  EXPECT_EQ(failed->in(true), Priority::kWarning);
  const LinePriority* restart = lineOf("启动 carstart.service 失败: exit status 1");
  ASSERT_NE(restart, nullptr);
  EXPECT_EQ(restart->in(false), Priority::kError);
  EXPECT_EQ(restart->in(true), Priority::kError);
}

// A row of a table of lines in docs/behaviour.md.
struct DocumentedLine {
  std::string text;
  std::string priority;  // as written: "err", "warning (ON: info)", ...
  int lineNumber = 0;
};

// The cells of a Markdown table row; "\|" is a bar inside a cell.
std::vector<std::string> cellsOf(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (row[i] == '|') {
      cells.push_back(cell.size() >= 2 ? cell.substr(1, cell.size() - 2) : "");
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return cells;
}

// Every line of the tables whose header begins "| Line |": its text (the
// first cell, one code span) and its Priority cell.
std::vector<DocumentedLine> documentedLines() {
  std::ifstream file(std::string(OTA_SOURCE_DIR) + "/docs/behaviour.md");
  std::vector<DocumentedLine> lines;
  // The Priority column of the table being read; npos outside a table of lines.
  constexpr std::size_t kNoTable = std::string::npos;
  std::size_t priorityColumn = kNoTable;
  int number = 0;
  for (std::string row; std::getline(file, row);) {
    ++number;
    if (!row.starts_with('|')) {
      priorityColumn = kNoTable;
      continue;
    }
    std::vector<std::string> cells = cellsOf(row);
    if (row.starts_with("| Line |")) {
      priorityColumn = cells.size();  // none: fails below
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i] == "Priority") priorityColumn = i;
      }
      continue;
    }
    const std::string& first = cells.empty() ? row : cells[0];
    if (priorityColumn == kNoTable || first.size() < 2 || !first.starts_with('`') ||
        !first.ends_with('`')) {
      continue;
    }
    lines.push_back({first.substr(1, first.size() - 2),
                     priorityColumn < cells.size() ? cells[priorityColumn] : "(no cell)", number});
  }
  return lines;
}

std::string nameOf(Priority priority) {
  switch (priority) {
    case Priority::kError:
      return "err";
    case Priority::kWarning:
      return "warning";
    case Priority::kInfo:
      return "info";
  }
  return "?";
}

// How docs/behaviour.md writes a row's priorities.
std::string documented(const LinePriority& line) {
  std::string text = nameOf(line.in(false));
  if (line.in(true) != line.in(false)) text += " (ON: " + nameOf(line.in(true)) + ")";
  return text;
}

// The reference and the code give every line the same priority: a line added
// to one and not the other, or given another priority, fails here.
TEST(LinePrioritiesTest, TheBehaviourReferenceGivesEveryLineTheSamePriority) {
  const std::vector<DocumentedLine> lines = documentedLines();
  ASSERT_GT(lines.size(), 40u) << "the tables of lines were not found in docs/behaviour.md";
  std::map<const LinePriority*, int> reached;
  for (const DocumentedLine& line : lines) {
    const LinePriority* row = lineOf(line.text);
    if (row == nullptr) {
      ADD_FAILURE() << "docs/behaviour.md:" << line.lineNumber << ": \"" << line.text
                    << "\" has no row in src/line_priorities.cc";
      continue;
    }
    ++reached[row];
    EXPECT_EQ(line.priority, documented(*row))
        << "docs/behaviour.md:" << line.lineNumber << ": \"" << line.text << "\" (row \""
        << row->line << "\" of src/line_priorities.cc)";
  }
  for (const LinePriority& row : agentLines()) {
    EXPECT_TRUE(reached.contains(&row))
        << "src/line_priorities.cc: \"" << row.line
        << "\" is no line of docs/behaviour.md (or an earlier row takes all of them)";
  }
}

}  // namespace
}  // namespace ota
