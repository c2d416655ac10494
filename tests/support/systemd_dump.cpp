#include "support/systemd_dump.h"

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quorvane::testing {

std::optional<std::string> systemdProgram() {
  for (const char* path : {"/lib/systemd/systemd", "/usr/lib/systemd/systemd"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return std::nullopt;
}

// One word of a "Command Line:" of systemd's dump: bare, or in double quotes with
// backslash escapes (C escapes, three-digit octal, and \" \\ \$ \`).
std::string unquoteDumpWord(std::string_view word) {
  if (word.empty() || word.front() != '"') return std::string(word);
  word = word.substr(1, word.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\' || i + 1 == word.size()) {
      out += word[i];
      continue;
    }
    char c = word[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'x':
        out += static_cast<char>(std::stoi(std::string(word.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default:
        if (c >= '0' && c <= '7') {
          out += static_cast<char>(std::stoi(std::string(word.substr(i, 3)), nullptr, 8));
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::vector<std::string> splitDumpCommand(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t end = i;
    if (line[i] == '"') {
      for (++end; end < line.size() && line[end] != '"'; ++end) {
        if (line[end] == '\\') ++end;
      }
      ++end;
    } else {
      end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
    }
    words.push_back(unquoteDumpWord(line.substr(i, end - i)));
    i = end + 1;
  }
  return words;
}

// What systemd does to the arguments (not the program) when it starts a command: the
// unit has no variables of its own to substitute, so only "$$" becomes "$".
std::vector<std::string> asStarted(std::vector<std::string> argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string out;
    for (std::size_t j = 0; j < argv[i].size(); ++j) {
      out += argv[i][j];
      if (argv[i][j] == '$' && j + 1 < argv[i].size() && argv[i][j + 1] == '$') ++j;
    }
    argv[i] = out;
  }
  return argv;
}


// The dump's part for one unit. An
// environment value with a line break goes on over lines that do not start with a tab.
ParsedUnit parseDump(const std::string& dump, const std::string& unitName) {
  ParsedUnit unit;
  std::vector<std::string> lines = testing::splitLines(dump);
  auto begin = std::find(lines.begin(), lines.end(), "\t-> Unit " + unitName + ":");
  if (begin == lines.end()) {
    ADD_FAILURE() << "no " << unitName << " in:\n" << dump;
    return unit;
  }
  std::string* command = nullptr;
  std::vector<std::string>* target = nullptr;
  std::string environment, *lastValue = nullptr;
  for (auto it = begin + 1; it != lines.end() && !it->starts_with("\t-> Unit "); ++it) {
    const std::string& line = *it;
    if (!line.starts_with("\t")) {
      if (lastValue != nullptr) *lastValue += "\n" + line;
      continue;
    }
    lastValue = nullptr;
    if (line == "\t\t-> ExecStartPre:") target = &unit.startPre;
    if (line == "\t\t-> ExecStart:") target = &unit.start;
    if (line.starts_with("\t\t\tCommand Line: ") && target != nullptr) {
      *target = asStarted(splitDumpCommand(std::string_view(line).substr(17)));
      target = nullptr;
    }
    if (line.starts_with("\t\tEnvironment: ")) {
      std::string assignment = line.substr(15);
      auto eq = assignment.find('=');
      lastValue = &unit.environment[assignment.substr(0, eq)];
      *lastValue = assignment.substr(eq + 1);
    }
  }
  (void)command;
  return unit;
}

}  // namespace quorvane::testing
