/*
 * Parses lines typed at the host's console into commands, and outside Windows finds an executable
 * on a colon-separated search path. parseInputLine trims the line and maps single letters to
 * command kinds. It accepts "forget" only as a whole word. "f", a blank and a path form a file
 * send, with matching quotes stripped and a leading ~/ expanded against home.
 */
#include "cli/commands.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/file.h"

namespace quillmar::cli {
namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

InputCommand parseInputLine(std::string_view line, std::string_view home) {
  line = trim(line);
  // An empty or all-blank line gives a default-constructed InputCommand.
  if (line.empty()) return {};
  if (line.size() == 1) {
    switch (line.front()) {
      case 'q': return {CommandKind::quit, {}};
      case 'n': return {CommandKind::newCode, {}};
      case 'w': return {CommandKind::newWorldwideCode, {}};
      case 'a': return {CommandKind::allow, {}};
      case 't': return {CommandKind::trust, {}};
      case 'd': return {CommandKind::decline, {}};
      case 'e': return {CommandKind::end, {}};
      case 'o': return {CommandKind::openFolder, {}};
      case 's': return {CommandKind::savedList, {}};
      case 'f': return {CommandKind::sendFile, {}};
      default: return {CommandKind::unknown, {}};
    }
  }
  // A whole word, so that it is not typed by accident.
  if (line == "forget") return {CommandKind::forget, {}};
  // Only lines of two or more characters get here, so line[1] is in range. "file" or "fx" is
  // unknown.
  if (line[0] != 'f' || (line[1] != ' ' && line[1] != '\t')) return {CommandKind::unknown, {}};
  std::string_view path = trim(line.substr(2));
  // Terminals paste a dropped file as '/path/with spaces.pdf'.
  if (path.size() >= 2 && (path.front() == '\'' || path.front() == '"') && path.back() == path.front()) {
    path = path.substr(1, path.size() - 2);
  }
  if (path.starts_with("~/") && !home.empty()) {
    // Example: home "/home/u" and "~/doc.pdf" give /home/u/doc.pdf. With home empty, the tilde
    // stays in the path.
    return {CommandKind::sendFile, base::pathFromUTF8(home) / base::pathFromUTF8(path.substr(2))};
  }
  return {CommandKind::sendFile, base::pathFromUTF8(path)};
}

std::string_view commandsHelp() {
  return "Commands: n (new pairing code), w (new worldwide code), a / t / d (allow, allow and trust, decline), e (end access), "
         "f PATH (send a file to the connected device), o (show received files), s (saved devices), "
         "forget (forget all saved devices), q (quit).";
}

#ifndef _WIN32
std::filesystem::path findExecutable(std::string_view name, std::string_view searchPath) {
  // A name containing a slash is refused, so only bare names are searched.
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  while (true) {
    const auto colon = searchPath.find(':');
    std::string_view dir = searchPath.substr(0, colon);
    // An empty entry is the current directory; we never run from there.
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
      std::error_code ec;
      // A candidate counts only if it is a regular file this process may execute. A filesystem
      // error counts as not found.
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    // Example: "/usr/bin:/bin" tries /usr/bin, then /bin, then returns an empty path.
    searchPath.remove_prefix(colon + 1);
  }
}

#endif

}  // namespace quillmar::cli
