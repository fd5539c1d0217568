/*
 * Interprets two answers from the relay service. relayRetryAfter reads a Retry-After header,
 * either in seconds or as an HTTP date, as a wait kept between zero and one hour. forgottenAnswer
 * tells whether an error body reports the saved PC as missing. Unreadable input gives zero or
 * false.
 */
#include "protocol/relay_answers.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace quillmar::protocol {

namespace {
constexpr auto retryCap = std::chrono::seconds(3600);
// Longer bodies are not the service's short answer.
constexpr std::size_t forgottenLimit = 4096;
}  // namespace

std::chrono::seconds relayRetryAfter(std::string_view header, std::chrono::system_clock::time_point now) {
  if (header.empty()) return std::chrono::seconds(0);
  bool digits = true;
  // Stays true only when every character is an ASCII digit; "120" takes the seconds path and gives
  // 120 s.
  for (char c : header) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // Anything longer than the cap's digits is over the cap.
    if (header.size() > 6) return retryCap;
    return std::min(retryCap, std::chrono::seconds(std::stol(std::string(header))));
  }
  static constexpr const char* forms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  const std::string text(header);
  for (const char* form : forms) {
    std::tm tm{};
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> std::get_time(&tm, form);
    // The whole header must be consumed; trailing text makes this form fail, and the next one is
    // tried.
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) continue;
    // The fields are UTC; no time zone of this PC takes part.
    const auto day = std::chrono::year(tm.tm_year + 1900) / std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)) /
                     std::chrono::day(static_cast<unsigned>(tm.tm_mday));
    // get_time reads the fields one by one, so this rejects a date such as 31 February.
    if (!day.ok()) continue;
    const auto when = std::chrono::sys_days(day) + std::chrono::hours(tm.tm_hour) +
                      std::chrono::minutes(tm.tm_min) + std::chrono::seconds(tm.tm_sec);
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(when - now);
    // A date one minute in the past gives -60 s, clamped to 0; a date a day ahead gives 3600 s.
    return std::clamp(wait, std::chrono::seconds(0), retryCap);
  }
  return std::chrono::seconds(0);
}

bool forgottenAnswer(std::string_view body) {
  // Bodies over 4096 bytes are refused without being parsed.
  if (body.size() > forgottenLimit) return false;
  auto v = nlohmann::json::parse(body, nullptr, false);
  // A code that is not a string compares unequal, so the result is just false.
  return v.is_object() && v.contains("code") && v["code"] == "saved_pc_missing";
}

}  // namespace quillmar::protocol
