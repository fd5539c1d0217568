#pragma once
// The first message of an offline session, on the PC's own WebSocket:
// {"type": "pair", "token": the code shown on the PC, "name": the controller's}.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/control.h"

namespace quillmar::protocol {

struct pairMessage {
  std::string type;
  std::string token;
  std::string name;  // as sent; the host trims and checks it
};

// Keys are matched without regard to letter case, a later match replacing an
// earlier one; other keys are ignored. Text that is no JSON object, or one of
// the three of another JSON type, cannot be read.
base::Result<pairMessage> readPairMessage(std::string_view text);

// Whether `given` is the code, taking a time that does not tell where they
// differ. An empty code matches nothing.
bool pairCodeMatches(std::string_view code, std::string_view given);

// The trimmed display name of a controller, or nothing when it may not be
// shown: empty, over 50 characters, or with a control character.
std::optional<std::string> acceptableName(std::string_view raw);

// What an offline session does with one later message from its controller.
// Such a session carries input only: the screen's messages are answered
// with a refusal, and everything that is not the session's own goes to input.
enum class offlineAction { pong, ignore, end, screenRefused, unsupported, input };

struct offlineStep {
  offlineAction action = offlineAction::unsupported;
  Control control{};  // for input
};

offlineStep offlineControl(std::string_view text);

}  // namespace quillmar::protocol
