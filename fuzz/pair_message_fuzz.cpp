// What an offline session reads from its WebSocket comes from anyone on the
// PC's network. The input's first line is the first message (the code and
// the name), every further line one later message. Besides crashes and
// sanitizer findings: what is read is valid UTF-8, an accepted name keeps
// the name rules, and only input ever reaches the desktop.

#include <cstdint>
#include <string_view>

#include "base/utf16.h"
#include "base/utf8.h"
#include "protocol/pair_message.h"
#include "require.h"

namespace {

using namespace quillmar;
using fuzzing::require;

void firstMessage(std::string_view text) {
  auto m = protocol::readPairMessage(text);
  if (!m) return;
  require(base::validUTF8(m->type) && base::validUTF8(m->token) && base::validUTF8(m->name),
          "members are valid UTF-8");
  (void)protocol::pairCodeMatches(m->token, m->name);
  if (auto name = protocol::acceptableName(m->name)) {
    require(!name->empty() && base::countCodePoints(*name) <= 50, "a name has 1 to 50 characters");
    for (std::size_t pos = 0; pos < name->size();)
      require(!base::misleadingCodePoint(base::nextCodePoint(*name, pos)), "a name has nothing misleading");
    require(name->front() != ' ' && name->back() != ' ', "a name is trimmed");
  }
}

void laterMessage(std::string_view text) {
  auto step = protocol::offlineControl(text);
  if (step.action != protocol::offlineAction::input) return;
  const std::string& type = step.control.Type;
  require(!type.empty(), "input has a type");
  for (std::string_view own : {"ping", "disconnect", "quality", "jpeg_fallback", "display_select",
                               "display_frame_ack", "display_inventory", "display_video_ack"})
    require(type != own, "the session's own messages never reach the desktop");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  bool first = true;
  while (true) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    if (first) firstMessage(line);
    else laterMessage(line);
    first = false;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
