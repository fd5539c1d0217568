#pragma once
// Diagnostics on standard error, off unless asked for (quillmar-host -v).
// A line names where it comes from and says what happened in a short
// lower-case phrase. Nothing secret ever goes in: no keys, tokens, pairing
// secrets, sealed envelopes or clipboard text.

#include <string_view>

namespace quillmar::base {

enum class LogLevel { off, error, info, debug };

void setLogLevel(LogLevel level);
bool logging(LogLevel level);
// One line, whole: text from elsewhere in it is escaped like any controller's.
void logLine(LogLevel level, std::string_view where, std::string_view what);

inline void logError(std::string_view where, std::string_view what) {
  if (logging(LogLevel::error)) logLine(LogLevel::error, where, what);
}
inline void logInfo(std::string_view where, std::string_view what) {
  if (logging(LogLevel::info)) logLine(LogLevel::info, where, what);
}
inline void logDebug(std::string_view where, std::string_view what) {
  if (logging(LogLevel::debug)) logLine(LogLevel::debug, where, what);
}

}  // namespace quillmar::base
