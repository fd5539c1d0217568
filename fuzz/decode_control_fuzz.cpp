// Control messages come straight from the controller. Besides crashes and
// sanitizer findings, this checks what every accepted message must satisfy,
// since the code acting on a message relies on it and checks nothing again.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "require.h"
#include "base/utf8.h"
#include "protocol/control.h"

namespace {

using quillmar::protocol::Control;

using quillmar::fuzzing::require;

// Bounds are inclusive; NaN and infinities never pass.
bool within(double v, double low, double high) { return std::isfinite(v) && v >= low && v <= high; }

bool validText(std::string_view s) { return quillmar::base::validUTF8(s); }

// Asserts, type by type, the limits the decoder must have enforced on an accepted message; any
// type not listed here fails.
void checkAccepted(const Control& c) {
  using quillmar::base::countCodePoints;
  // Applied to every type before the type-specific rules, including fields that type does not use.
  require(validText(c.Type) && validText(c.DisplayID) && validText(c.Button) && validText(c.Text) &&
              validText(c.Key) && validText(c.Preset),
          "text fields are valid UTF-8");
  for (const auto& k : c.Keys) require(validText(k), "keys are valid UTF-8");

  const std::string_view t = c.Type;
  // These types carry nothing beyond their type, so only the UTF-8 rule applies to them.
  if (t == "ping" || t == "disconnect" || t == "input_held" || t == "clipboard_get" || t == "jpeg_fallback" ||
      t == "display_inventory") {
    return;
  }
  if (t == "move") {
    require(within(c.DX, -1000, 1000) && within(c.DY, -1000, 1000), "move within clamps");
  } else if (t == "pointer") {
    require(within(c.X, 0, 1) && within(c.Y, 0, 1), "pointer within clamps");
  } else if (t == "scroll") {
    require(within(c.DY, -10, 10), "scroll within clamps");
  } else if (t == "click") {
    require(c.Button == "left" || c.Button == "right", "click button");
  } else if (t == "button") {
    require(c.Button == "left" || c.Button == "right", "button button");
    require(c.Down.has_value(), "button state");
  } else if (t == "key") {
    require(quillmar::protocol::keyCode(c.Key).has_value(), "key known");
  } else if (t == "text") {
    // The length counts code points, not bytes: 2000 three-byte characters, 6000 bytes, still
    // pass.
    const auto n = countCodePoints(c.Text);
    require(n >= 1 && n <= 2000, "text length");
    // Checked byte by byte: every byte of a multi-byte sequence is 0x80 or above and passes, so
    // only C0 controls other than tab, newline and carriage return fail.
    for (unsigned char ch : c.Text) require(ch >= 0x20 || ch == '\t' || ch == '\n' || ch == '\r', "text control");
  } else if (t == "shortcut") {
    require(c.Keys.size() == 2, "shortcut size");
    // Exactly two keys: "mod" with a single byte from c, v, a or z, or "alt" followed by "tab".
    require((c.Keys[0] == "mod" && c.Keys[1].size() == 1 && std::string_view("cvaz").find(c.Keys[1][0]) != std::string_view::npos) ||
                (c.Keys[0] == "alt" && c.Keys[1] == "tab"),
            "shortcut combination");
  } else if (t == "quality") {
    require(c.Preset == "saver" || c.Preset == "smooth" || c.Preset == "fast", "quality preset");
  } else if (t == "frame_ack") {
    require(c.FrameID != 0, "frame id");
  } else if (t == "clipboard_set") {
    // Unlike text, this limit is in bytes, and control characters are allowed except NUL.
    require(c.Text.size() <= 4096 && c.Text.find('\0') == std::string::npos, "clipboard text");
  } else if (t == "display_select") {
    // The length is in bytes; the content is not checked here.
    require(c.DisplayID.size() == 43, "display id");
  } else if (t == "display_frame_ack") {
    require(c.DisplayGeneration != 0, "display generation");
  } else if (t == "display_video_ack") {
    require(c.DisplayGeneration != 0 && c.RTPTimestamp.has_value(), "video acknowledgment");
  } else {
    require(false, "type in the vocabulary");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto result = quillmar::protocol::DecodeControl(message);
  // Any input over the limit must be refused with exactly this text, whatever it contains.
  if (size > quillmar::protocol::maxControlMessageBytes) {
    require(result.error && result.error->text() == "control message too large", "size limit");
    return 0;
  }
  if (result.error) {
    require(!result.error->text().empty(), "error has a text");
    return 0;
  }
  // Reached only for accepted messages.
  checkAccepted(result.control);
  // Pure: the same bytes decode the same way again.
  const auto again = quillmar::protocol::DecodeControl(message);
  // Compares the whole decoded Control, so any field that differs between two decodes of the same
  // bytes fails.
  require(!again.error && again.control == result.control, "decoding is repeatable");
  return 0;
}
