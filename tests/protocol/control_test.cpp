#include "protocol/control.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmar::protocol {
namespace {

// Marks a case that must fail with the JSON reader's own error rather than
// one of the decoder's fixed texts.
const std::string readerError = "<reader error>";

const std::set<std::string> fixedTexts = {
    "control message too large",
    "expected object",
    "unsupported control",
    "missing movement",
    "missing position",
    "unsupported button",
    "missing button state",
    "missing scroll",
    "unsupported key",
    "text must be 1\u20132000 characters",
    "unsupported control character",
    "unsupported shortcut",
    "unsupported quality",
    "invalid frame acknowledgment",
    "invalid clipboard text",
    "invalid display ID",
    "invalid display generation",
    "invalid video display acknowledgment",
};

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A ping padded with spaces to exactly size bytes.
std::string pingOfSize(std::size_t size) {
  std::string m = R"({"type":"ping")";
  m += std::string(size - m.size() - 1, ' ');
  m += '}';
  return m;
}

std::string withText(std::string_view type, std::string_view jsonText) {
  return R"({"type":")" + std::string(type) + R"(","text":")" + std::string(jsonText) + "\"}";
}

const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
const std::string displayID43(43, 'A');

struct Case {
  std::string name;
  std::string input;
  std::string error;  // empty: must decode to want
  Control want{};
};

std::vector<Case> cases() {
  return {
      // Size limit.
      {"exactly 10000 bytes is read", pingOfSize(10000), "", {.Type = "ping"}},
      {"10001 bytes is too large", pingOfSize(10001), "control message too large"},
      {"10001 bytes of garbage is too large unread", std::string(10001, '{'), "control message too large"},

      // Top level.
      {"null", "null", "expected object"},
      {"null with whitespace", " null\n", "expected object"},
      {"empty array", "[]", readerError},
      {"bare number", "5", readerError},
      {"bare string", R"("ping")", readerError},
      {"bare bool", "true", readerError},
      {"empty message", "", readerError},
      {"trailing garbage", R"({"type":"ping"} x)", readerError},
      {"second object", R"({"type":"ping"}{})", readerError},
      {"trailing comma", R"({"type":"ping",})", readerError},
      {"unterminated", R"({"type":"ping")", readerError},
      {"byte order mark", "\xEF\xBB\xBF{\"type\":\"ping\"}", readerError},
      {"trailing whitespace", "{\"type\":\"ping\"} \r\n\t", "", {.Type = "ping"}},
      {"empty object", "{}", "unsupported control"},

      // Type vocabulary, matched exactly.
      {"ping", R"({"type":"ping"})", "", {.Type = "ping"}},
      {"ping keeps other members unclamped", R"({"type":"ping","dx":5000})", "", {.Type = "ping", .DX = 5000}},
      {"disconnect", R"({"type":"disconnect"})", "", {.Type = "disconnect"}},
      {"input_held", R"({"type":"input_held"})", "", {.Type = "input_held"}},
      {"clipboard_get", R"({"type":"clipboard_get"})", "", {.Type = "clipboard_get"}},
      {"jpeg_fallback", R"({"type":"jpeg_fallback"})", "", {.Type = "jpeg_fallback"}},
      {"display_inventory", R"({"type":"display_inventory"})", "", {.Type = "display_inventory"}},
      {"type in other case", R"({"type":"Ping"})", "unsupported control"},
      {"empty type", R"({"type":""})", "unsupported control"},
      {"missing type", R"({"dx":1})", "unsupported control"},
      {"unknown type", R"({"type":"reboot"})", "unsupported control"},

      // Member names fold case; the last of several spellings wins.
      {"member spelled Type", R"({"Type":"ping"})", "", {.Type = "ping"}},
      {"member spelled tYPE", R"({"tYPE":"ping"})", "", {.Type = "ping"}},
      {"later TYPE wins", R"({"type":"reboot","TYPE":"ping"})", "", {.Type = "ping"}},
      {"later type wins", R"({"TYPE":"ping","type":"reboot"})", "unsupported control"},
      {"DX after dx wins", R"({"type":"move","dx":1,"DX":2,"dy":3})", "", {.Type = "move", .DX = 2, .DY = 3}},
      {"dx after DX wins", R"({"type":"move","DX":2,"dx":1,"dy":3})", "", {.Type = "move", .DX = 1, .DY = 3}},
      {"kelvin sign folds to k", "{\"type\":\"key\",\"\xE2\x84\xAA" "ey\":\"enter\"}", "", {.Type = "key", .Key = "enter"}},
      {"escaped kelvin sign folds to k", R"({"type":"key","\u212Aey":"tab"})", "", {.Type = "key", .Key = "tab"}},
      {"long s folds to s",
       "{\"type\":\"shortcut\",\"key\xC5\xBF\":[\"mod\",\"a\"]}",
       "",
       {.Type = "shortcut", .Keys = {"mod", "a"}}},
      {"other non-ASCII letters do not fold", "{\"type\":\"key\",\"k\xC3\xA9y\":\"enter\"}", "unsupported key"},

      // Presence needs the exact lower-case name with a non-null value.
      {"DX alone is not dx present", R"({"type":"move","DX":1,"dy":1})", "missing movement"},
      {"last exact dx null hides earlier dx", R"({"type":"move","dx":1,"dy":1,"dx":null})", "missing movement"},
      {"exact dx decides over later DX null",
       R"({"type":"move","dx":4,"dy":1,"DX":null})",
       "",
       {.Type = "move", .DX = 4, .DY = 1}},
      {"FRAME_ID alone is not frame_id present", R"({"type":"frame_ack","FRAME_ID":5})", "invalid frame acknowledgment"},

      // Unknown members are skipped whatever they hold.
      {"unknown nested members skipped",
       R"({"type":"ping","extra":{"type":"move","dx":[{"dx":5},[[],{}]]},"z":[[[null]]],"dy":2})",
       "",
       {.Type = "ping", .DY = 2}},
      {"unknown members of every kind",
       R"({"a":true,"b":null,"c":-1.5e3,"d":"s","type":"ping","e":18446744073709551616})",
       "",
       {.Type = "ping"}},
      {"overflowing number in unknown member", R"({"type":"ping","big":1e400,"dx":3})", "", {.Type = "ping", .DX = 3}},
      {"overflowing numbers nested in unknown member",
       R"({"o":{"a":[-1e999,{"b":1e309}]},"type":"ping","n":)" + std::string(400, '9') + "}",
       "",
       {.Type = "ping"}},
      {"overflowing number in dx", R"({"type":"ping","dx":1e400})", readerError},
      {"overflowing number in dx after one ignored", R"({"type":"ping","big":1e400,"dx":1e400})", readerError},
      {"overflowing number in keys", R"({"type":"ping","big":1e400,"keys":[1e400]})", readerError},
      {"malformed after ignored overflow", R"({"type":"ping","big":1e400,})", readerError},

      // null: clears optional and list fields, changes nothing elsewhere.
      {"null resets down", R"({"type":"button","button":"left","down":true,"DOWN":null})", "missing button state"},
      {"null leaves text", R"({"type":"text","text":"hi","TEXT":null})", "", {.Type = "text", .Text = "hi"}},
      {"null leaves dx", R"({"type":"ping","dx":7,"dx":null})", "", {.Type = "ping", .DX = 7}},
      {"null leaves lease and click",
       R"({"type":"ping","lease":true,"lease":null,"click":true,"click":null})",
       "",
       {.Type = "ping", .Click = true, .Lease = true}},
      {"null leaves frame_id", R"({"type":"ping","frame_id":9,"frame_id":null})", "", {.FrameID = 9, .Type = "ping"}},
      {"null leaves type", R"({"type":"ping","type":null})", "", {.Type = "ping"}},
      {"null clears keys", R"({"type":"ping","keys":["a"],"keys":null})", "", {.Type = "ping"}},
      {"null key element is empty", R"({"type":"ping","keys":[null,"a"]})", "", {.Type = "ping", .Keys = {"", "a"}}},
      {"later keys replace earlier", R"({"type":"shortcut","keys":["x","y","z"],"KEYS":["mod","v"]})", "",
       {.Type = "shortcut", .Keys = {"mod", "v"}}},

      // Wrong JSON types.
      {"number type", R"({"type":1})", readerError},
      {"string dx", R"({"type":"move","dx":"1","dy":1})", readerError},
      {"object dx", R"({"type":"move","dx":{},"dy":1})", readerError},
      {"array text", R"({"type":"text","text":["a"]})", readerError},
      {"number click", R"({"type":"pointer","x":0,"y":0,"click":1})", readerError},
      {"string down", R"({"type":"button","button":"left","down":"true"})", readerError},
      {"string keys", R"({"type":"shortcut","keys":"mod"})", readerError},
      {"number in keys", R"({"type":"shortcut","keys":["mod",1]})", readerError},
      {"bool in keys", R"({"type":"shortcut","keys":[true]})", readerError},
      {"nested array in keys", R"({"type":"shortcut","keys":[["mod"]]})", readerError},
      {"object in keys", R"({"type":"shortcut","keys":[{}]})", readerError},
      {"string frame_id", R"({"type":"frame_ack","frame_id":"7"})", readerError},
      {"bool display_generation", R"({"type":"display_frame_ack","display_generation":true})", readerError},

      // Unsigned fields take plain non-negative integers that fit.
      {"frame_id max", R"({"type":"frame_ack","frame_id":4294967295})", "", {.FrameID = 4294967295u, .Type = "frame_ack"}},
      {"frame_id 4294967296", R"({"type":"frame_ack","frame_id":4294967296})", readerError},
      {"frame_id beyond 64 bits", R"({"type":"frame_ack","frame_id":99999999999999999999})", readerError},
      {"frame_id -0", R"({"type":"frame_ack","frame_id":-0})", readerError},
      {"frame_id -1", R"({"type":"frame_ack","frame_id":-1})", readerError},
      {"frame_id 1.0", R"({"type":"frame_ack","frame_id":1.0})", readerError},
      {"frame_id 1e3", R"({"type":"frame_ack","frame_id":1e3})", readerError},
      {"rtp_timestamp -1", R"({"type":"display_video_ack","display_generation":1,"rtp_timestamp":-1})", readerError},

      // Float fields take any JSON number.
      {"float forms",
       R"({"type":"ping","dx":-3,"dy":1e2,"x":0.25,"y":12345678901234567890123})",
       "",
       {.Type = "ping", .DX = -3, .DY = 100, .X = 0.25, .Y = 12345678901234567890123.0}},

      // move
      {"move", R"({"type":"move","dx":3.5,"dy":-2})", "", {.Type = "move", .DX = 3.5, .DY = -2}},
      {"move clamps", R"({"type":"move","dx":5000,"dy":-5000})", "", {.Type = "move", .DX = 1000, .DY = -1000}},
      {"move without dy", R"({"type":"move","dx":5})", "missing movement"},
      {"move with null dy", R"({"type":"move","dx":5,"dy":null})", "missing movement"},
      {"move without dx", R"({"type":"move","dy":5})", "missing movement"},

      // pointer
      {"pointer clamps", R"({"type":"pointer","x":1.5,"y":-0.2})", "", {.Type = "pointer", .X = 1, .Y = 0}},
      {"pointer with click",
       R"({"type":"pointer","x":0.5,"y":0.25,"click":true,"display_generation":2})",
       "",
       {.DisplayGeneration = 2, .Type = "pointer", .X = 0.5, .Y = 0.25, .Click = true}},
      {"pointer without y", R"({"type":"pointer","x":0.5})", "missing position"},
      {"pointer without x", R"({"type":"pointer","y":0.5})", "missing position"},

      // click and button
      {"click right without down", R"({"type":"click","button":"right"})", "", {.Type = "click", .Button = "right"}},
      {"click middle", R"({"type":"click","button":"middle"})", "unsupported button"},
      {"click without button", R"({"type":"click"})", "unsupported button"},
      {"button press with lease",
       R"({"type":"button","button":"left","down":true,"lease":true})",
       "",
       {.Type = "button", .Button = "left", .Down = true, .Lease = true}},
      {"button release", R"({"type":"button","button":"right","down":false})", "",
       {.Type = "button", .Button = "right", .Down = false}},
      {"button without down", R"({"type":"button","button":"left"})", "missing button state"},
      {"button with null down", R"({"type":"button","button":"left","down":null})", "missing button state"},
      {"button Left", R"({"type":"button","button":"Left","down":true})", "unsupported button"},
      {"button checked before down", R"({"type":"button","button":"middle"})", "unsupported button"},

      // scroll
      {"scroll clamps", R"({"type":"scroll","dy":-25})", "", {.Type = "scroll", .DY = -10}},
      {"scroll within range", R"({"type":"scroll","dy":2.5})", "", {.Type = "scroll", .DY = 2.5}},
      {"scroll without dy", R"({"type":"scroll","dx":3})", "missing scroll"},

      // key
      {"key enter", R"({"type":"key","key":"enter"})", "", {.Type = "key", .Key = "enter"}},
      {"key media", R"({"type":"key","key":"media_volume_mute"})", "", {.Type = "key", .Key = "media_volume_mute"}},
      {"key Enter", R"({"type":"key","key":"Enter"})", "unsupported key"},
      {"key f13", R"({"type":"key","key":"f13"})", "unsupported key"},
      {"key missing", R"({"type":"key"})", "unsupported key"},

      // text
      {"text empty", withText("text", ""), "text must be 1\u20132000 characters"},
      {"text missing", R"({"type":"text"})", "text must be 1\u20132000 characters"},
      {"text 2000 four-byte characters", withText("text", repeat(emoji, 2000)), "",
       {.Type = "text", .Text = repeat(emoji, 2000)}},
      {"text 2001 characters", withText("text", std::string(2001, 'a')), "text must be 1\u20132000 characters"},
      {"text tab line feed carriage return", withText("text", R"(a\tb\nc\rd)"), "",
       {.Type = "text", .Text = "a\tb\nc\rd"}},
      {"text bell", withText("text", R"(a\u0007)"), "unsupported control character"},
      {"text nul", withText("text", R"(a\u0000)"), "unsupported control character"},
      {"text delete passes", withText("text", R"(a\u007f)"), "", {.Type = "text", .Text = "a\x7f"}},
      {"text length checked before control", withText("text", std::string(2001, 'a').append("\\u0007")),
       "text must be 1\u20132000 characters"},

      // Invalid UTF-8 and unpaired surrogates in strings become U+FFFD.
      {"invalid byte in text", withText("text", "a\xFF" "b"), "", {.Type = "text", .Text = "a" + replacement + "b"}},
      {"truncated sequence in text", withText("text", "a\xE2\x82" "b"), "",
       {.Type = "text", .Text = "a" + replacement + "b"}},
      {"invalid byte outside strings", "{\"type\":\"ping\"\xFF}", readerError},
      {"lone high surrogate", withText("text", R"(a\ud83d)"), "", {.Type = "text", .Text = "a" + replacement}},
      {"lone high surrogate before text", withText("text", R"(\uD83Dx)"), "", {.Type = "text", .Text = replacement + "x"}},
      {"lone low surrogate", withText("text", R"(\ude00a)"), "", {.Type = "text", .Text = replacement + "a"}},
      {"surrogate pair", withText("text", R"(\ud83d\ude00)"), "", {.Type = "text", .Text = emoji}},
      {"high surrogate then pair", withText("text", R"(\ud83d\ud83d\ude00)"), "",
       {.Type = "text", .Text = replacement + emoji}},
      {"high surrogate then non-surrogate escape", withText("text", R"(\ud800\u0041)"), "",
       {.Type = "text", .Text = replacement + "A"}},
      {"escaped backslash before u", withText("text", R"(\\ud800)"), "", {.Type = "text", .Text = "\\ud800"}},
      {"escaped quote before surrogate", withText("text", R"(\"\udc00)"), "", {.Type = "text", .Text = "\"" + replacement}},
      {"lone surrogate in unknown member name", R"({"\udc00":1,"type":"ping"})", "", {.Type = "ping"}},
      {"surrogate-like text outside strings stays malformed", R"({"type":"ping"}\ud800)", readerError},

      // shortcut
      {"shortcut mod c", R"({"type":"shortcut","keys":["mod","c"]})", "", {.Type = "shortcut", .Keys = {"mod", "c"}}},
      {"shortcut mod z", R"({"type":"shortcut","keys":["mod","z"]})", "", {.Type = "shortcut", .Keys = {"mod", "z"}}},
      {"shortcut alt tab", R"({"type":"shortcut","keys":["alt","tab"]})", "", {.Type = "shortcut", .Keys = {"alt", "tab"}}},
      {"shortcut mod x", R"({"type":"shortcut","keys":["mod","x"]})", "unsupported shortcut"},
      {"shortcut mod C", R"({"type":"shortcut","keys":["mod","C"]})", "unsupported shortcut"},
      {"shortcut ctrl c", R"({"type":"shortcut","keys":["ctrl","c"]})", "unsupported shortcut"},
      {"shortcut three keys", R"({"type":"shortcut","keys":["mod","c","v"]})", "unsupported shortcut"},
      {"shortcut reversed", R"({"type":"shortcut","keys":["c","mod"]})", "unsupported shortcut"},
      {"shortcut alt c", R"({"type":"shortcut","keys":["alt","c"]})", "unsupported shortcut"},
      {"shortcut without keys", R"({"type":"shortcut"})", "unsupported shortcut"},

      // quality
      {"quality sharp", R"({"type":"quality","preset":"sharp"})", "", {.Type = "quality", .Preset = "saver"}},
      {"quality balanced", R"({"type":"quality","preset":"balanced"})", "", {.Type = "quality", .Preset = "saver"}},
      {"quality smooth", R"({"type":"quality","preset":"smooth"})", "", {.Type = "quality", .Preset = "smooth"}},
      {"quality fast", R"({"type":"quality","preset":"fast"})", "", {.Type = "quality", .Preset = "fast"}},
      {"quality Saver", R"({"type":"quality","preset":"Saver"})", "unsupported quality"},
      {"quality ultra", R"({"type":"quality","preset":"ultra"})", "unsupported quality"},
      {"quality without preset", R"({"type":"quality"})", "unsupported quality"},

      // frame_ack
      {"frame_ack", R"({"type":"frame_ack","frame_id":7})", "", {.FrameID = 7, .Type = "frame_ack"}},
      {"frame_ack zero", R"({"type":"frame_ack","frame_id":0})", "invalid frame acknowledgment"},
      {"frame_ack missing", R"({"type":"frame_ack"})", "invalid frame acknowledgment"},
      {"frame_ack null", R"({"type":"frame_ack","frame_id":null})", "invalid frame acknowledgment"},

      // clipboard_set
      {"clipboard_set empty", withText("clipboard_set", ""), "", {.Type = "clipboard_set"}},
      {"clipboard_set 4096 bytes", withText("clipboard_set", std::string(4096, 'x')), "",
       {.Type = "clipboard_set", .Text = std::string(4096, 'x')}},
      {"clipboard_set 4097 bytes", withText("clipboard_set", std::string(4097, 'x')), "invalid clipboard text"},
      {"clipboard_set control characters pass", withText("clipboard_set", R"(a\u0007)"), "",
       {.Type = "clipboard_set", .Text = "a\x07"}},
      {"clipboard_set nul", withText("clipboard_set", R"(a\u0000b)"), "invalid clipboard text"},
      {"clipboard_set without text", R"({"type":"clipboard_set"})", "invalid clipboard text"},
      {"clipboard_set null text", R"({"type":"clipboard_set","text":null})", "invalid clipboard text"},
      {"clipboard_set only TEXT", R"({"type":"clipboard_set","TEXT":"a"})", "invalid clipboard text"},

      // display messages
      {"display_select 43 bytes", R"({"type":"display_select","display_id":")" + displayID43 + "\"}", "",
       {.DisplayID = displayID43, .Type = "display_select"}},
      {"display_select 42 bytes", R"({"type":"display_select","display_id":")" + std::string(42, 'A') + "\"}",
       "invalid display ID"},
      {"display_select 44 bytes", R"({"type":"display_select","display_id":")" + std::string(44, 'A') + "\"}",
       "invalid display ID"},
      {"display_select without id", R"({"type":"display_select"})", "invalid display ID"},
      {"display_frame_ack", R"({"type":"display_frame_ack","display_generation":3})", "",
       {.DisplayGeneration = 3, .Type = "display_frame_ack"}},
      {"display_frame_ack zero", R"({"type":"display_frame_ack","display_generation":0})", "invalid display generation"},
      {"display_frame_ack missing", R"({"type":"display_frame_ack"})", "invalid display generation"},
      {"display_video_ack without rtp_timestamp", R"({"type":"display_video_ack","display_generation":3})",
       "invalid video display acknowledgment"},
      {"display_video_ack rtp_timestamp 0", R"({"type":"display_video_ack","display_generation":3,"rtp_timestamp":0})",
       "", {.DisplayGeneration = 3, .RTPTimestamp = 0, .Type = "display_video_ack"}},
      {"display_video_ack generation 0", R"({"type":"display_video_ack","display_generation":0,"rtp_timestamp":5})",
       "invalid video display acknowledgment"},
      {"display_video_ack null rtp_timestamp",
       R"({"type":"display_video_ack","display_generation":3,"rtp_timestamp":null})",
       "invalid video display acknowledgment"},
      {"display_video_ack rtp_timestamp reset by null",
       R"({"type":"display_video_ack","display_generation":3,"rtp_timestamp":5,"RTP_TIMESTAMP":null})",
       "invalid video display acknowledgment"},
  };
}

TEST(DecodeControlTest, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const DecodeResult got = DecodeControl(c.input);
    if (c.error.empty()) {
      ASSERT_FALSE(got.error) << got.error->text();
      EXPECT_TRUE(got.ok());
      EXPECT_EQ(got.control, c.want);
    } else if (c.error == readerError) {
      ASSERT_TRUE(got.error);
      EXPECT_FALSE(got.error->text().empty());
      EXPECT_FALSE(fixedTexts.contains(got.error->text())) << got.error->text();
      EXPECT_FALSE(got.error->text().starts_with("[json.exception")) << got.error->text();
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_FALSE(got.ok());
      EXPECT_EQ(got.error->text(), c.error);
    }
  }
}

// The session loop switches on the kind, so every accepted message must
// carry the kind of its own type, and nothing unknown may pass as a known one.
TEST(DecodeControlTest, EveryAcceptedMessageCarriesTheKindOfItsType) {
  const std::map<std::string, ControlKind> kinds = {
      {"ping", ControlKind::ping},
      {"move", ControlKind::move},
      {"pointer", ControlKind::pointer},
      {"click", ControlKind::click},
      {"button", ControlKind::button},
      {"scroll", ControlKind::scroll},
      {"key", ControlKind::key},
      {"text", ControlKind::text},
      {"shortcut", ControlKind::shortcut},
      {"quality", ControlKind::quality},
      {"frame_ack", ControlKind::frameAck},
      {"disconnect", ControlKind::disconnect},
      {"input_held", ControlKind::inputHeld},
      {"clipboard_get", ControlKind::clipboardGet},
      {"clipboard_set", ControlKind::clipboardSet},
      {"jpeg_fallback", ControlKind::jpegFallback},
      {"display_select", ControlKind::displaySelect},
      {"display_frame_ack", ControlKind::displayFrameAck},
      {"display_inventory", ControlKind::displayInventory},
      {"display_video_ack", ControlKind::displayVideoAck},
  };
  std::set<std::string> seen;
  for (const Case& c : cases()) {
    const DecodeResult got = DecodeControl(c.input);
    if (!got.ok()) continue;
    SCOPED_TRACE(c.name);
    auto it = kinds.find(got.control.Type);
    ASSERT_NE(it, kinds.end()) << got.control.Type;
    EXPECT_EQ(got.kind, it->second);
    seen.insert(got.control.Type);
  }
  EXPECT_EQ(seen.size(), kinds.size()) << "a type without an accepted case";
  for (const char* unknown : {R"({"type":"PING"})", R"({"type":"ping "})", R"({"type":""})", R"({})"}) {
    const DecodeResult got = DecodeControl(unknown);
    EXPECT_FALSE(got.ok()) << unknown;
    EXPECT_EQ(got.kind, ControlKind::none) << unknown;
  }
}

TEST(DecodeControlTest, NegativeZeroKeepsItsSign) {
  const DecodeResult got = DecodeControl(R"({"type":"move","dx":-0,"dy":-0.0})");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(std::signbit(got.control.DX));
  EXPECT_TRUE(std::signbit(got.control.DY));
}

TEST(DecodeControlTest, RecordAsFarAsDecodedOnError) {
  const DecodeResult got = DecodeControl(R"({"type":"move","dx":5,"dy":"x","text":"later"})");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.control.Type, "move");
  EXPECT_EQ(got.control.DX, 5);
  EXPECT_EQ(got.control.Text, "");
}

TEST(ClampTest, Values) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double maxFinite = std::numeric_limits<double>::max();
  struct {
    double value, low, high, want;
  } const rows[] = {
      {std::nan(""), -1, 1, 0},
      {inf, -1, 1, 0},
      {-inf, -1, 1, 0},
      {maxFinite, -10, 10, 10},
      {-maxFinite, -10, 10, -10},
      {0.5, 0, 1, 0.5},
      {1.5, 0, 1, 1},
      {-0.2, 0, 1, 0},
      {-1000, -1000, 1000, -1000},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(clamp(r.value, r.low, r.high), r.want) << r.value;
  }
}

TEST(KeyCodesTest, Table) {
  std::set<std::string_view> names;
  std::set<int> codes;
  for (const auto& k : keyCodes) {
    names.insert(k.name);
    codes.insert(k.code);
    EXPECT_EQ(keyCode(k.name), k.code) << k.name;
  }
  EXPECT_EQ(names.size(), 36u);
  EXPECT_EQ(codes.size(), 36u);  // every name stands for a different key

  struct {
    std::string_view name;
    std::optional<int> code;
  } const rows[] = {
      {"enter", 0x0D}, {"backspace", 0x08}, {"page_down", 0x22}, {"cmd", 0x5B},
      {"f1", 0x70},    {"f12", 0x7B},       {"media_play_pause", 0xB3}, {"media_volume_mute", 0xAD},
      {"Enter", std::nullopt}, {"", std::nullopt}, {"mod", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(keyCode(r.name), r.code) << r.name;
}

TEST(QualityNamesTest, OnlyTheThreePresets) {
  for (auto name : {"saver", "smooth", "fast"}) EXPECT_TRUE(isQualityName(name)) << name;
  for (auto name : {"balanced", "sharp", "Saver", ""}) EXPECT_FALSE(isQualityName(name)) << name;
}

}  // namespace
}  // namespace quillmar::protocol
