// Diagnostics reach standard error only at the level asked for, one whole
// line each, with text from elsewhere unable to forge or hide a line.
#include "base/log.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>

#include <cstdio>
#include <string>

namespace quillmar::base {
namespace {

// What the calls in f wrote to standard error.
template <typename F>
std::string stderrOf(F f) {
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(capture), 2);
  f();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::rewind(capture);
  std::string out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, capture)) > 0;) out.append(buf, n);
  std::fclose(capture);
  return out;
}

// Lines without their time stamps.
std::string withoutTimes(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const auto line = text.substr(at, end - at);
    out += line.substr(line.find(' ') + 1) + "\n";
    at = end + 1;
  }
  return out;
}

TEST(Log, OnlyTheLevelAskedForAndEveryLineWhole) {
  struct Case {
    LogLevel level;
    std::string shown;
  } cases[] = {
      {LogLevel::off, ""},
      {LogLevel::error, "error transport: ice failed\n"},
      {LogLevel::info, "error transport: ice failed\ninfo session: declined by \\u{202E}Ann\\u{000A}info x: y\n"},
      {LogLevel::debug,
       "error transport: ice failed\ninfo session: declined by \\u{202E}Ann\\u{000A}info x: y\ndebug session: detail\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    setLogLevel(c.level);
    const auto text = stderrOf([] {
      logError("transport", "ice failed");
      logInfo("session", "declined by \xe2\x80\xae" "Ann\ninfo x: y");
      logDebug("session", "detail");
    });
    EXPECT_EQ(withoutTimes(text), c.shown);
  }
  setLogLevel(LogLevel::off);
}

}  // namespace
}  // namespace quillmar::base
#endif
