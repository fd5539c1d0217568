#pragma once
// The one-letter commands typed into a running quillmar-host.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmar::cli {

enum class CommandKind {
  none,        // an empty line
  unknown,     // anything else: the list of commands is shown
  quit,        // q
  newCode,     // n
  newWorldwideCode,  // w
  allow,       // a
  trust,       // t
  decline,     // d
  end,         // e
  sendFile,    // f PATH
  openFolder,  // o
  savedList,   // s
  forget,      // forget
};

struct InputCommand {
  CommandKind kind = CommandKind::none;
  // For sendFile; empty when "f" came without one.
  std::filesystem::path path;
};

// One typed line, without its line ending. A path may be quoted, as a file
// dropped on a terminal is pasted, and may start with "~/" for `home`.
InputCommand parseInputLine(std::string_view line, std::string_view home = {});

// The list of commands, as one line.
std::string_view commandsHelp();

#ifndef _WIN32
// The executable file `name` in the first directory of `searchPath` (a
// colon-separated list, as $PATH) that has one, or an empty path.
std::filesystem::path findExecutable(std::string_view name, std::string_view searchPath);
#endif

}  // namespace quillmar::cli
