// Reading a unit back as systemd does, without systemd running as PID 1: two of its
// programs still read a unit as it would. `systemd-analyze verify` checks it (and that
// the programs it starts exist), and `systemd --test`, run as an ordinary user, prints
// each command's argument list and the environment as it parsed them; these helpers
// read that dump.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

// systemd's own program, where Debian puts it; none when systemd is not installed.
std::optional<std::string> systemdProgram();

// One word of a "Command Line:" of systemd's dump: bare, or in double quotes with
// backslash escapes (C escapes, three-digit octal, and \" \\ \$ \`).
std::string unquoteDumpWord(std::string_view word);
// A "Command Line:" split into its words, unquoted.
std::vector<std::string> splitDumpCommand(std::string_view line);
// What systemd does to the arguments (not the program) when it starts a command: the
// unit has no variables of its own to substitute, so only "$$" becomes "$".
std::vector<std::string> asStarted(std::vector<std::string> argv);

struct ParsedUnit {
  std::vector<std::string> startPre, start;  // as started
  std::map<std::string, std::string> environment;
};

// The dump's part for `unitName`: its two commands and its environment. Adds a test
// failure when the dump has no such unit.
ParsedUnit parseDump(const std::string& dump, const std::string& unitName);

}  // namespace quorvane::testing
