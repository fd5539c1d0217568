/*
 * Decodes one JSON control message into a Control and checks it against its type. DecodeControl
 * limits the size, repairs bad UTF-8 and lone surrogate escapes, and rejects a byte order mark. It
 * then runs the library's SAX parser with a ControlReader, which fills fields as values arrive and
 * records which members appeared under their exact lower-case names. If the only failure was a
 * number too big for a double in a member nobody reads, those literals are blanked and the text is
 * read a second time. Last, the "type" string picks a ControlKind, and checkType validates and
 * clamps the fields for that kind.
 */
#include "protocol/control.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "protocol/identifiers.h"

namespace quillmar::protocol {
namespace {

using json = nlohmann::json;

// The enum position is the bit used in the presence mask. All 18 values fit in a uint32_t, and
// unknown's bit is never set.
enum class Field : uint8_t {
  unknown,
  displayId,
  displayGeneration,
  rtpTimestamp,
  frameId,
  type,
  dx,
  dy,
  x,
  y,
  click,
  button,
  down,
  lease,
  text,
  key,
  keys,
  preset,
};

struct FieldName {
  std::string_view name;
  Field field;
};

// Searched linearly by matchField, and by fieldName for error text.
constexpr std::array<FieldName, 17> fieldNames{{
    {"display_id", Field::displayId},
    {"display_generation", Field::displayGeneration},
    {"rtp_timestamp", Field::rtpTimestamp},
    {"frame_id", Field::frameId},
    {"type", Field::type},
    {"dx", Field::dx},
    {"dy", Field::dy},
    {"x", Field::x},
    {"y", Field::y},
    {"click", Field::click},
    {"button", Field::button},
    {"down", Field::down},
    {"lease", Field::lease},
    {"text", Field::text},
    {"key", Field::key},
    {"keys", Field::keys},
    {"preset", Field::preset},
}};

// Used as the size of matchField's folding buffer. Any longer key cannot match.
constexpr std::size_t longestFieldName = 18;  // "display_generation"

std::string_view fieldName(Field f) {
  for (const auto& n : fieldNames) {
    if (n.field == f) return n.name;
  }
  // Only Field::unknown reaches this line. The text appears in mismatch errors.
  return "unknown member";
}

// For example, bit(Field::x) is 1 << 8, which is 256.
constexpr uint32_t bit(Field f) { return uint32_t{1} << static_cast<unsigned>(f); }

// Member names match without regard to case: ASCII letters fold, and so do
// the two non-ASCII letters whose simple case folding is ASCII (KELVIN SIGN
// to 'k', LATIN SMALL LETTER LONG S to 's'). Nothing else can match.
// exact tells whether the name was already the lower-case spelling.
Field matchField(std::string_view key, bool& exact) {
  // exact stays false on every path that returns unknown.
  exact = false;
  char folded[longestFieldName];
  std::size_t n = 0;
  bool changed = false;
  for (std::size_t i = 0; i < key.size();) {
    // Checked before writing, so an over-long key stops here instead of overrunning folded.
    if (n == longestFieldName) return Field::unknown;
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<unsigned char>(c - 'A' + 'a');
        changed = true;
      }
      folded[n++] = static_cast<char>(c);
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded[n++] = 'k';
      i += 3;
      changed = true;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      folded[n++] = 's';
      i += 2;
      changed = true;
    } else {
      return Field::unknown;
    }
  }
  const std::string_view name(folded, n);
  for (const auto& f : fieldNames) {
    if (f.name == name) {
      // "DX" still fills DX but does not mark dx present. A "move" that spells it that way
      // therefore fails with "missing movement".
      exact = !changed;
      return f.field;
    }
  }
  return Field::unknown;
}

// These three fields are stored as uint32_t. Each of them refuses negatives and values above
// 4294967295.
bool isUintField(Field f) {
  return f == Field::displayGeneration || f == Field::frameId || f == Field::rtpTimestamp;
}

// Returns null for fields that are not doubles. Callers then fall back to the other field kinds or
// to a mismatch.
double* floatSlot(Control& c, Field f) {
  switch (f) {
    case Field::dx: return &c.DX;
    case Field::dy: return &c.DY;
    case Field::x: return &c.X;
    case Field::y: return &c.Y;
    default: return nullptr;
  }
}

std::string* stringSlot(Control& c, Field f) {
  switch (f) {
    case Field::displayId: return &c.DisplayID;
    case Field::type: return &c.Type;
    case Field::button: return &c.Button;
    case Field::text: return &c.Text;
    case Field::key: return &c.Key;
    case Field::preset: return &c.Preset;
    default: return nullptr;
  }
}

// A number token that a double cannot hold, found before the second reading.
struct OverflowNumber {
  // Must match ControlReader's count of number callbacks, which is how the second reading finds
  // each blanked token.
  std::size_t ordinal;  // among all number tokens, in document order
  std::string_view text;
};

// Fills a Control while the reader walks the message once, and records which
// members are present under their exact lower-case names.
class ControlReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // overflow is empty on the first reading. On the second it holds the tokens that
  // blankOverflowNumbers replaced.
  ControlReader(Control& out, std::span<const OverflowNumber> overflow)
      : out_(out), overflow_(overflow) {}

  // Inside "keys", null adds an empty string. A top-level null parses successfully, so it is only
  // flagged here, and DecodeControl rejects it afterwards.
  bool null() {
    if (skipDepth_ > 0) return true;
    if (inKeys_) {
      out_.Keys.emplace_back();
      return true;
    }
    if (depth_ == 0) {
      topNull_ = true;
      return true;
    }
    // A null member counts as absent. {"type":"move","dx":null,"dy":1} therefore fails with
    // "missing movement".
    notePresence(false);
    // null clears only optional and list fields; elsewhere it changes nothing
    switch (current_) {
      case Field::down: out_.Down.reset(); break;
      case Field::rtpTimestamp: out_.RTPTimestamp.reset(); break;
      case Field::keys: out_.Keys.clear(); break;
      default: break;
    }
    return true;
  }

  // A bool under an unknown member is ignored. Under a known non-bool field it is a mismatch.
  bool boolean(bool value) {
    if (skipDepth_ > 0) return true;
    if (!startScalar([] { return std::string("bool"); })) return false;
    switch (current_) {
      case Field::click: out_.Click = value; return true;
      case Field::down: out_.Down = value; return true;
      case Field::lease: out_.Lease = value; return true;
      case Field::unknown: return true;
      default: return mismatch("bool");
    }
  }

  bool number_unsigned(number_unsigned_t value) {
    // Checked before the skip test so that every number token, even one inside a skipped member,
    // advances the ordinal count.
    if (auto r = overflowed(); r >= 0) return r != 0;
    if (skipDepth_ > 0) return true;
    auto describe = [value] { return "number " + std::to_string(value); };
    if (!startScalar(describe)) return false;
    if (double* slot = floatSlot(out_, current_)) {
      *slot = static_cast<double>(value);
      return true;
    }
    if (current_ == Field::unknown) return true;
    // A value above the uint32_t range is rejected. For example, 4294967296 for frame_id gives
    // "cannot decode number 4294967296 into frame_id".
    if (!isUintField(current_) || value > std::numeric_limits<uint32_t>::max()) return mismatch(describe());
    const auto v = static_cast<uint32_t>(value);
    switch (current_) {
      case Field::displayGeneration: out_.DisplayGeneration = v; break;
      case Field::frameId: out_.FrameID = v; break;
      // Only rtp_timestamp is left at this point.
      default: out_.RTPTimestamp = v; break;
    }
    return true;
  }

  // The reader hands only negative literals (and "-0") here, which no
  // unsigned field takes.
  bool number_integer(number_integer_t value) {
    if (auto r = overflowed(); r >= 0) return r != 0;
    if (skipDepth_ > 0) return true;
    auto describe = [value] { return value == 0 ? std::string("number -0") : "number " + std::to_string(value); };
    if (!startScalar(describe)) return false;
    if (double* slot = floatSlot(out_, current_)) {
      *slot = value == 0 ? -0.0 : static_cast<double>(value);
      return true;
    }
    return current_ == Field::unknown || mismatch(describe());
  }

  // text is the literal as it was written, so error messages echo the sender's spelling.
  bool number_float(number_float_t value, const string_t& text) {
    if (auto r = overflowed(); r >= 0) return r != 0;
    if (skipDepth_ > 0) return true;
    auto describe = [&text] { return "number " + text; };
    if (!startScalar(describe)) return false;
    if (double* slot = floatSlot(out_, current_)) {
      *slot = value;
      return true;
    }
    return current_ == Field::unknown || mismatch(describe());
  }

  bool string(string_t& value) {
    if (skipDepth_ > 0) return true;
    if (inKeys_) {
      out_.Keys.push_back(std::move(value));
      return true;
    }
    if (!startScalar([] { return std::string("string"); })) return false;
    if (std::string* slot = stringSlot(out_, current_)) {
      *slot = std::move(value);
      return true;
    }
    return current_ == Field::unknown || mismatch("string");
  }

  // JSON text never produces binary values. Any that appear are refused.
  bool binary(binary_t&) { return fail("unexpected binary value"); }

  // The first object is the message itself and moves depth_ to 1. A nested object is accepted only
  // under an unknown member, where everything up to its matching end is skipped.
  bool start_object(std::size_t) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (inKeys_) return mismatch("object");
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    notePresence(true);
    if (current_ != Field::unknown) return mismatch("object");
    skipDepth_ = 1;
    return true;
  }

  // A close that is not part of a skipped object can only end the top-level object, so depth_
  // becomes 2.
  bool end_object() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      depth_ = 2;
    }
    return true;
  }

  // A top-level array is rejected. Arrays are accepted only as "keys", and skipped under unknown
  // members.
  bool start_array(std::size_t) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (inKeys_) return mismatch("array");
    if (depth_ == 0) return fail("cannot decode array into control message");
    notePresence(true);
    if (current_ == Field::keys) {
      // a later "keys" replaces the whole list
      out_.Keys.clear();
      inKeys_ = true;
      return true;
    }
    if (current_ != Field::unknown) return mismatch("array");
    skipDepth_ = 1;
    return true;
  }

  // A close that is not part of a skipped array ends "keys".
  bool end_array() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      inKeys_ = false;
    }
    return true;
  }

  // Keys inside skipped containers are ignored, so current_ keeps naming the member being skipped.
  // Presence is tracked only for exact names.
  bool key(string_t& name) {
    if (skipDepth_ > 0) return true;
    bool exact = false;
    current_ = matchField(name, exact);
    presenceField_ = exact ? current_ : Field::unknown;
    return true;
  }

  // Error 406 is the library's number-overflow error. The "[json.exception....] " prefix is
  // stripped, so callers see only the message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // A number too large for a double is legal JSON; in a member nobody reads
    // it must not fail the message, so the caller blanks it and reads again.
    if (ex.id == 406 && ignoringValue()) overflowIgnored_ = true;
    std::string_view text = ex.what();
    if (auto end = text.find("] "); text.starts_with("[json.exception.") && end != text.npos) {
      text.remove_prefix(end + 2);
    }
    return fail(std::string(text));
  }

  bool topNull() const { return topNull_; }
  bool overflowIgnored() const { return overflowIgnored_; }
  uint32_t present() const { return present_; }
  std::optional<base::Error>& error() { return error_; }

 private:
  // The value being read belongs to no field.
  bool ignoringValue() const {
    // True inside a skipped container, or for a scalar directly under an unmatched top-level
    // member.
    return skipDepth_ > 0 || (depth_ == 1 && !inKeys_ && current_ == Field::unknown);
  }

  // -1 when the current number token is an ordinary one; otherwise the
  // callback's result (1 to go on, 0 to stop).
  int overflowed() {
    // Overflow entries are in ascending ordinal order, so a single cursor is enough. A blanked
    // token that lands in a member that is read fails with the original literal.
    const std::size_t ordinal = numbers_++;
    if (nextOverflow_ >= overflow_.size() || overflow_[nextOverflow_].ordinal != ordinal) return -1;
    const auto text = overflow_[nextOverflow_++].text;
    if (ignoringValue()) return 1;
    fail("number overflow parsing '" + std::string(text) + "'");
    return 0;
  }

  // Common checks for a scalar outside skipped members; describe names the
  // value for an error and runs only on failure.
  template <class Describe>
  bool startScalar(Describe describe) {
    // A non-string entry in "keys" is a mismatch, and a bare top-level scalar is not a control
    // message.
    if (inKeys_) return mismatch(describe());
    if (depth_ == 0) return fail("cannot decode " + describe() + " into control message");
    notePresence(true);
    return true;
  }

  // Inexact or unknown names never touch present_.
  void notePresence(bool present) {
    if (presenceField_ == Field::unknown) return;
    if (present) {
      present_ |= bit(presenceField_);
    } else {
      present_ &= ~bit(presenceField_);
    }
  }

  bool mismatch(const std::string& what) {
    return fail("cannot decode " + what + " into " + std::string(fieldName(current_)));
  }

  // The first error wins. Later failures while the parse unwinds keep it.
  bool fail(std::string text) {
    if (!error_) error_.emplace(std::move(text));
    return false;
  }

  Control& out_;
  std::span<const OverflowNumber> overflow_;
  std::size_t nextOverflow_ = 0;
  std::size_t numbers_ = 0;
  std::optional<base::Error> error_;
  uint32_t present_ = 0;
  // Once at 2, no further values are expected.
  int depth_ = 0;  // 0 before the top-level value, 1 inside the object, 2 after it
  // Nesting depth of the containers currently being ignored. 0 means values are read.
  std::size_t skipDepth_ = 0;
  Field current_ = Field::unknown;
  Field presenceField_ = Field::unknown;
  bool inKeys_ = false;
  bool topNull_ = false;
  bool overflowIgnored_ = false;
};

// Reads the four hex digits at at, for example "d83d" to 0xD83D. Returns false when the text is
// too short or a character is not hex.
bool readHex4(std::string_view s, std::size_t at, unsigned& value) {
  if (at + 4 > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * 16 + d;
  }
  return true;
}

// Browsers serialise a broken emoji as a lone "\ud83d"; the reader rejects
// unpaired surrogate escapes, so each becomes "\ufffd" (same length, so
// reader positions stay put). Returns false when nothing needed replacing.
bool replaceLoneSurrogates(std::string_view in, std::string& out) {
  if (in.find("\\u") == std::string_view::npos) return false;
  bool replaced = false;
  // The input is copied on the first replacement only. Later replacements overwrite the four hex
  // digits in place.
  auto replaceAt = [&](std::size_t hexAt) {
    if (!replaced) {
      out.assign(in);
      replaced = true;
    }
    out.replace(hexAt, 4, "fffd");
  };
  bool inString = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    // Escapes are looked for only inside strings. Leaving a string resets the state.
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\' || i + 1 >= in.size()) continue;
    if (in[i + 1] != 'u') {
      ++i;  // skips the escaped character, which may be a quote or backslash
      continue;
    }
    unsigned unit = 0;
    if (!readHex4(in, i + 2, unit)) {
      ++i;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      unsigned low = 0;
      if (in.substr(i + 6, 2) == "\\u" && readHex4(in, i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
      replaceAt(i + 2);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      replaceAt(i + 2);
    }
    i += 5;
  }
  return replaced;
}

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether t is exactly one JSON number literal.
bool isJsonNumber(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (i >= t.size() || t[i] < '1' || t[i] > '9' || !digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Lists the number literals outside strings that overflow a double and
// blanks each to "0" padded with spaces, so positions stay put.
std::vector<OverflowNumber> blankOverflowNumbers(std::string_view in, std::string& out) {
  std::vector<OverflowNumber> found;
  out.assign(in);
  std::size_t ordinal = 0;
  bool inString = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (inString) {
      // Skips the escaped character, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i;
    while (end < in.size() && isNumberChar(in[end])) ++end;
    const std::string_view token = in.substr(i, end - i);
    if (isJsonNumber(token)) {
      const std::string copy(token);
      if (std::isinf(std::strtod(copy.c_str(), nullptr))) {
        found.push_back({ordinal, token});
        out.replace(i, token.size(), token.size(), ' ');
        out[i] = '0';
      }
    }
    ++ordinal;
    i = end - 1;
  }
  return found;
}

using Kind = ControlKind;

struct KindName {
  std::string_view name;
  Kind kind;
};

// The "type" string must match exactly, case included. Anything else becomes Kind::none.
constexpr std::array<KindName, 20> kinds{{
    {"ping", Kind::ping},
    {"move", Kind::move},
    {"pointer", Kind::pointer},
    {"click", Kind::click},
    {"button", Kind::button},
    {"scroll", Kind::scroll},
    {"key", Kind::key},
    {"text", Kind::text},
    {"shortcut", Kind::shortcut},
    {"quality", Kind::quality},
    {"frame_ack", Kind::frameAck},
    {"disconnect", Kind::disconnect},
    {"input_held", Kind::inputHeld},
    {"clipboard_get", Kind::clipboardGet},
    {"clipboard_set", Kind::clipboardSet},
    {"jpeg_fallback", Kind::jpegFallback},
    {"display_select", Kind::displaySelect},
    {"display_frame_ack", Kind::displayFrameAck},
    {"display_inventory", Kind::displayInventory},
    {"display_video_ack", Kind::displayVideoAck},
}};

Kind kindOf(std::string_view type) {
  for (const auto& k : kinds) {
    if (k.name == type) return k.kind;
  }
  return Kind::none;
}

bool knownButton(const std::string& b) { return b == "left" || b == "right"; }

// Tab, line feed and carriage return are the only control characters allowed.
bool hasUnsupportedControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
  });
}

// Exactly two lower-case keys: ["mod","c"] passes, while ["Mod","c"] and ["mod","c","x"] fail.
bool allowedShortcut(const std::vector<std::string>& keys) {
  if (keys.size() != 2) return false;
  if (keys[0] == "mod") {
    return keys[1] == "c" || keys[1] == "v" || keys[1] == "a" || keys[1] == "z";
  }
  return keys[0] == "alt" && keys[1] == "tab";
}

// The per-type checks; normalises c in place. Empty when the message passes.
std::optional<std::string_view> checkType(Control& c, Kind kind, uint32_t present) {
  auto has = [present](Field f) { return (present & bit(f)) != 0; };
  switch (kind) {
    case Kind::ping:
    case Kind::disconnect:
    case Kind::inputHeld:
    case Kind::clipboardGet:
    case Kind::jpegFallback:
    case Kind::displayInventory:
      return std::nullopt;
    case Kind::move:
      if (!has(Field::dx) || !has(Field::dy)) return "missing movement";
      // For example, a dx of 5000 becomes 1000.
      c.DX = clamp(c.DX, -1000, 1000);
      c.DY = clamp(c.DY, -1000, 1000);
      return std::nullopt;
    case Kind::pointer:
      if (!has(Field::x) || !has(Field::y)) return "missing position";
      c.X = clamp(c.X, 0, 1);
      c.Y = clamp(c.Y, 0, 1);
      return std::nullopt;
    case Kind::click:
      // click does not look at Down. button requires it to be set and not cleared by null.
      if (!knownButton(c.Button)) return "unsupported button";
      return std::nullopt;
    case Kind::button:
      if (!knownButton(c.Button)) return "unsupported button";
      if (!c.Down) return "missing button state";
      return std::nullopt;
    case Kind::scroll:
      if (!has(Field::dy)) return "missing scroll";
      c.DY = clamp(c.DY, -10, 10);
      return std::nullopt;
    case Kind::key:
      if (!keyCode(c.Key)) return "unsupported key";
      return std::nullopt;
    case Kind::text: {
      if (!base::validUTF8(c.Text)) return "text must be 1–2000 characters";
      const std::size_t n = base::countCodePoints(c.Text);
      // Counts code points, not bytes: 2000 emoji are allowed even though they take 8000 bytes.
      if (n < 1 || n > 2000) return "text must be 1–2000 characters";
      if (hasUnsupportedControl(c.Text)) return "unsupported control character";
      return std::nullopt;
    }
    case Kind::shortcut:
      if (!allowedShortcut(c.Keys)) return "unsupported shortcut";
      return std::nullopt;
    case Kind::quality:
      // "balanced" and "sharp" are renamed to "saver" before the name is checked.
      if (c.Preset == "balanced" || c.Preset == "sharp") c.Preset = "saver";
      if (!isQualityName(c.Preset)) return "unsupported quality";
      return std::nullopt;
    case Kind::frameAck:
      if (!has(Field::frameId) || c.FrameID == 0) return "invalid frame acknowledgment";
      return std::nullopt;
    case Kind::clipboardSet:
      if (!has(Field::text) || c.Text.size() > maxClipboardBytes || !base::validUTF8(c.Text) ||
          c.Text.find('\0') != std::string::npos) {
        return "invalid clipboard text";
      }
      return std::nullopt;
    case Kind::displaySelect:
      // The length is counted in bytes of the string as sent.
      if (c.DisplayID.size() != 43) return "invalid display ID";
      return std::nullopt;
    case Kind::displayFrameAck:
      if (c.DisplayGeneration == 0) return "invalid display generation";
      return std::nullopt;
    case Kind::displayVideoAck:
      // RTPTimestamp must be set. A null value clears it and fails here.
      if (c.DisplayGeneration == 0 || !c.RTPTimestamp) return "invalid video display acknowledgment";
      return std::nullopt;
    case Kind::none:
      break;
  }
  return "unsupported control";
}

}  // namespace

double clamp(double value, double low, double high) {
  // Non-finite input gives 0, not a bound. clamp(1500, -1000, 1000) gives 1000.
  if (!std::isfinite(value)) return 0;
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

// An exact, case-sensitive linear search of keyCodes.
std::optional<int> keyCode(std::string_view name) {
  for (const auto& k : keyCodes) {
    if (k.name == name) return k.code;
  }
  return std::nullopt;
}

bool isQualityName(std::string_view name) {
  return qualityPreset(name).has_value();
}

DecodeResult DecodeControl(std::string_view message) {
  DecodeResult result;
  // The limit applies to the bytes as received, before any repair.
  if (message.size() > maxControlMessageBytes) {
    result.error.emplace("control message too large");
    return result;
  }

  // Bad UTF-8 inside strings becomes U+FFFD rather than an error; outside
  // strings the message is malformed either way.
  std::string repaired;
  if (!base::validUTF8(message)) {
    repaired = base::repairUTF8(message);
    // message now views repaired, which lives until the function returns.
    message = repaired;
  }
  std::string unpaired;
  if (replaceLoneSurrogates(message, unpaired)) message = unpaired;

  // The reader would skip a byte order mark; JSON text has none.
  if (message.starts_with("\xEF\xBB\xBF")) {
    result.error.emplace("unexpected byte order mark");
    return result;
  }

  // One reading fills the record and notes presence at the same time.
  struct Reading {
    bool ok;
    bool overflowIgnored;
    bool topNull;
    uint32_t present;
  };
  // Each reading starts from a fresh Control, so nothing from a failed first pass leaks into the
  // second. A parse failure without a recorded error gets a generic one.
  auto read = [&result](std::string_view text, std::span<const OverflowNumber> overflow) {
    result.control = Control{};
    ControlReader reader(result.control, overflow);
    const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &reader);
    if (!ok && !reader.error()) reader.error().emplace("malformed control message");
    result.error = ok ? std::nullopt : std::move(reader.error());
    return Reading{ok, reader.overflowIgnored(), reader.topNull(), reader.present()};
  };

  Reading reading = read(message, {});
  std::string blanked;
  std::vector<OverflowNumber> overflow;
  // Read again only when the failure was an overflow in an ignored member. Any other failure is
  // final.
  if (!reading.ok && reading.overflowIgnored) {
    overflow = blankOverflowNumbers(message, blanked);
    reading = read(blanked, overflow);
  }
  // On failure, kind keeps its default and the reader's error is returned.
  if (!reading.ok) return result;
  if (reading.topNull) {
    result.error.emplace("expected object");
    return result;
  }
  // The kind is chosen after reading, so a "type" that appears more than once uses its last value.
  result.kind = kindOf(result.control.Type);
  if (auto err = checkType(result.control, result.kind, reading.present)) result.error.emplace(std::string(*err));
  return result;
}

}  // namespace quillmar::protocol
