/*
 * Writes timestamped diagnostic lines to standard error, filtered by one process-wide level.
 * setLogLevel stores the threshold atomically, and logging compares a requested level against it.
 * logLine builds the whole line before writing it: the UTC time of day with milliseconds, the
 * level name, then the escaped source and message.
 */
#include "base/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/utf8.h"

namespace quillmar::base {

namespace {

// Starts at off, so logging rejects every level until setLogLevel raises it.
std::atomic<LogLevel> level{LogLevel::off};

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::error: return "error";
    case LogLevel::info: return "info";
    case LogLevel::debug: return "debug";
    case LogLevel::off: break;
  }
  return "?";
}

}  // namespace

void setLogLevel(LogLevel l) { level.store(l, std::memory_order_relaxed); }

// Relies on the enum order off < error < info < debug: with the threshold at info, error and info
// pass and debug does not.
bool logging(LogLevel l) { return l != LogLevel::off && l <= level.load(std::memory_order_relaxed); }

void logLine(LogLevel l, std::string_view where, std::string_view what) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  const std::string line = std::string(stamp) + " " + levelName(l) + " " + escapeMisleading(where) + ": " +
                           escapeMisleading(what) + "\n";
  // One write per line, so lines from several threads never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quillmar::base
