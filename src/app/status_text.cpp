/*
 * Turns a host::Status snapshot into the sentences the window and terminal show. requestQuestion
 * and statusLine depend only on the Status, while expiryNote also takes the current time.
 */
#include "app/status_text.h"

#include <cstdio>

namespace quillmar::app {

std::string requestQuestion(const host::Status& s) {
  if (s.RequestDecided) return "Completing the request… End access cancels it.";
  std::string what = "control your mouse and keyboard";
  // Screen sharing extends the phrase to "see your screen and control your mouse and keyboard".
  if (s.RequestSharesScreen) what = "see your screen and " + what;
  return "Allow \u201c" + s.RequestName + "\u201d to " + what + "?";
}

std::string statusLine(const host::Status& s) {
  // Precedence runs in this order: an error, then an active session, then a pending request, then
  // idle.
  if (!s.LastError.empty()) return s.LastError;
  if (!s.ActiveName.empty())
    return "Connected to " + s.ActiveName +
           (s.ActiveSharesScreen ? " · Screen and controls shared" : " · Mouse and keyboard shared");
  if (!s.RequestID.empty()) return "A device is requesting access · Your approval is required";
  return "Ready to pair";
}

std::string expiryNote(const host::Status& s, std::chrono::system_clock::time_point now) {
  // A default time point means no private code is pending.
  if (s.Expires == std::chrono::system_clock::time_point{}) return {};
  auto left = std::chrono::duration_cast<std::chrono::seconds>(s.Expires - now).count();
  // duration_cast truncates, so 0.9 s left counts as 0 and gives no note. 245 s gives "4:05".
  if (left <= 0) return {};
  char text[64];
  std::snprintf(text, sizeof text, "Private code expires in %lld:%02lld", static_cast<long long>(left / 60),
                static_cast<long long>(left % 60));
  return text;
}

}  // namespace quillmar::app
