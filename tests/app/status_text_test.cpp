// The words shown for a Status, in the window and in the terminal.
#include <gtest/gtest.h>

#include "app/status_text.h"

namespace quillmar::app {
namespace {

using namespace std::chrono_literals;

// A default Status reads as ready to pair; a pending request outranks that, an active session
// replaces it, and LastError outranks a session.
TEST(StatusText, ReadsTheSameInTheWindowAndTheTerminal) {
  host::Status s;
  EXPECT_EQ(statusLine(s), "Ready to pair");
  s.RequestID = "r";
  s.RequestName = "Ann's phone";
  s.RequestSharesScreen = true;
  EXPECT_EQ(requestQuestion(s), "Allow “Ann's phone” to see your screen and control your mouse and keyboard?");
  EXPECT_EQ(statusLine(s), "A device is requesting access · Your approval is required");
  s.RequestSharesScreen = false;
  EXPECT_EQ(requestQuestion(s), "Allow “Ann's phone” to control your mouse and keyboard?");
  s.RequestDecided = true;
  EXPECT_EQ(requestQuestion(s), "Completing the request… End access cancels it.");
  // Clearing the status drops the request, so the active-session lines are tested alone.
  s = {};
  s.ActiveName = "Ann (worldwide)";
  EXPECT_EQ(statusLine(s), "Connected to Ann (worldwide) · Mouse and keyboard shared");
  s.ActiveSharesScreen = true;
  EXPECT_EQ(statusLine(s), "Connected to Ann (worldwide) · Screen and controls shared");
  s.LastError = "Pairing service unreachable. Check your internet connection and generate a new code.";
  EXPECT_EQ(statusLine(s), s.LastError);

  const auto now = std::chrono::system_clock::now();
  // 245.5 seconds left shows as 4:05, the half second dropped; an expiry already past gives no
  // note at all.
  s.Expires = now + 245s + 500ms;
  EXPECT_EQ(expiryNote(s, now), "Private code expires in 4:05");
  s.Expires = now - 1s;
  EXPECT_EQ(expiryNote(s, now), "");
}

}  // namespace
}  // namespace quillmar::app
