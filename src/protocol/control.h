#pragma once
// Controller-to-host control messages: the decoded record and the one decoder
// that checks, normalises and clamps a message before anything acts on it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmar::protocol {

// One decoded controller message. Every field starts empty and only the
// members present in the message fill it. Every member has an initialiser, so
// designated initialisers may name only the fields they need under -Wextra.
struct Control {
  std::string DisplayID{};               // "display_id"
  uint32_t DisplayGeneration = 0;        // "display_generation"
  std::optional<uint32_t> RTPTimestamp{}; // "rtp_timestamp"
  uint32_t FrameID = 0;                  // "frame_id"
  std::string Type{};                    // "type"
  double DX = 0;                         // "dx"
  double DY = 0;                         // "dy"
  double X = 0;                          // "x"
  double Y = 0;                          // "y"
  bool Click = false;                    // "click"
  std::string Button{};                  // "button"
  std::optional<bool> Down{};            // "down"
  bool Lease = false;                    // "lease"
  std::string Text{};                    // "text"
  std::string Key{};                     // "key"
  std::vector<std::string> Keys{};       // "keys"
  std::string Preset{};                  // "preset"

  friend bool operator==(const Control&, const Control&) = default;
};

// The message types the decoder knows; none for any other "type".
enum class ControlKind : uint8_t {
  none,
  ping,
  move,
  pointer,
  click,
  button,
  scroll,
  key,
  text,
  shortcut,
  quality,
  frameAck,
  disconnect,
  inputHeld,
  clipboardGet,
  clipboardSet,
  jpegFallback,
  displaySelect,
  displayFrameAck,
  displayInventory,
  displayVideoAck,
};

// On error, control holds the record as far as it was decoded; callers must
// not act on it.
struct DecodeResult {
  Control control{};
  ControlKind kind = ControlKind::none;  // from control.Type
  std::optional<base::Error> error{};

  bool ok() const { return !error.has_value(); }
};

// Longest message the decoder reads, in bytes.
inline constexpr std::size_t maxControlMessageBytes = 10000;
// Clipboard text either way, in UTF-8 bytes: what a message may carry and
// what each desktop reads or writes.
inline constexpr std::size_t maxClipboardBytes = 4096;

// Pure and stateless; safe from any thread.
DecodeResult DecodeControl(std::string_view message);

// NaN and infinities become 0; anything else is limited to low..high.
double clamp(double value, double low, double high);

struct KeyCodeEntry {
  std::string_view name;
  int code;  // Windows virtual-key code
};

// The key names a "key" message may use, matched exactly.
inline constexpr std::array<KeyCodeEntry, 36> keyCodes{{
    {"enter", 0x0D},
    {"tab", 0x09},
    {"esc", 0x1B},
    {"space", 0x20},
    {"backspace", 0x08},
    {"delete", 0x2E},
    {"left", 0x25},
    {"right", 0x27},
    {"up", 0x26},
    {"down", 0x28},
    {"home", 0x24},
    {"end", 0x23},
    {"page_up", 0x21},
    {"page_down", 0x22},
    {"ctrl", 0x11},
    {"alt", 0x12},
    {"shift", 0x10},
    {"cmd", 0x5B},  // left Windows key
    {"f1", 0x70},
    {"f2", 0x71},
    {"f3", 0x72},
    {"f4", 0x73},
    {"f5", 0x74},
    {"f6", 0x75},
    {"f7", 0x76},
    {"f8", 0x77},
    {"f9", 0x78},
    {"f10", 0x79},
    {"f11", 0x7A},
    {"f12", 0x7B},
    {"media_play_pause", 0xB3},
    {"media_next", 0xB0},
    {"media_previous", 0xB1},
    {"media_volume_up", 0xAF},
    {"media_volume_down", 0xAE},
    {"media_volume_mute", 0xAD},
}};

std::optional<int> keyCode(std::string_view name);

// A quality name the preset table knows ("balanced" and "sharp" are mapped
// to "saver" before this check).
bool isQualityName(std::string_view name);

}  // namespace quillmar::protocol
