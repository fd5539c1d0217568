// Identifier shapes, tokens, quality presets and the device record's JSON.
#include "protocol/identifiers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace quillmar::protocol {
namespace {

// Each pattern must match the whole text. One character too many or too few, a trailing newline,
// or a character outside the alphabet makes it fail. The cases show shortIDPattern taking 22
// characters, tokenPattern 43, and accountPattern 64 lower-case hex digits, so a single 'F' or 'g'
// is refused.
TEST(Identifiers, PatternsMatchWholeText) {
  // b43 mixes lower- and upper-case letters, digits, '_' and '-', so the accepted token covers
  // each kind of character the alphabet allows.
  const std::string b22(22, 'a'), b43 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-Z", hex64(64, 'f');
  struct Case {
    const IDPattern* pattern;
    std::string text;
    bool ok;
  } cases[] = {
      {&shortIDPattern, b22, true},          {&shortIDPattern, b22 + "a", false},
      {&shortIDPattern, b22.substr(1), false}, {&shortIDPattern, std::string(21, 'a') + "=", false},
      {&shortIDPattern, std::string(21, 'a') + "+", false},
      {&tokenPattern, b43, true},            {&tokenPattern, b43 + "\n", false},
      {&tokenPattern, std::string(42, '-') + "/", false},
      {&accountPattern, hex64, true},        {&accountPattern, std::string(63, 'f') + "F", false},
      {&accountPattern, std::string(63, 'f') + "g", false}, {&accountPattern, hex64 + "0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pattern->matches(c.text), c.ok) << c.text;
}

// Two calls must differ and both must have the token shape; this checks freshness, not the quality
// of the randomness.
TEST(Identifiers, TokensAreFreshAndWellFormed) {
  auto a = token(), b = token();
  EXPECT_TRUE(tokenPattern.matches(a)) << a;
  EXPECT_TRUE(tokenPattern.matches(b)) << b;
  EXPECT_NE(a, b);
}

// Names are matched case-sensitively, so "Fast" is as unknown as "sharp". The three presets differ
// only in their first field: 10, 30 and 60.
TEST(Identifiers, QualityPresets) {
  EXPECT_EQ(qualityPreset("saver"), (Preset{10, 1920, 92}));
  EXPECT_EQ(qualityPreset("smooth"), (Preset{30, 1920, 92}));
  EXPECT_EQ(qualityPreset("fast"), (Preset{60, 1920, 92}));
  EXPECT_EQ(qualityPreset("sharp"), std::nullopt);
  EXPECT_EQ(qualityPreset("Fast"), std::nullopt);
}

// A bare record with no displays and the three flags unset dumps only name, platform and
// resolution, compared as exact text. A display's empty id is left out, but a false primary is
// kept.
TEST(DeviceJSON, LeavesOutEmptyMembers) {
  Device bare{.Name = "pc", .Platform = "Linux", .Resolution = "1920 × 1080"};
  EXPECT_EQ(nlohmann::json(bare).dump(), R"({"name":"pc","platform":"Linux","resolution":"1920 × 1080"})");

  Device full = bare;
  full.Displays = {{.Width = 1920, .Height = 1080, .Primary = true, .ID = "", .NativeHandle = 7},
                   {.Width = 800, .Height = 600, .Primary = false, .ID = "abc", .NativeHandle = 9}};
  full.DisplayRefresh = full.PresentationStart = full.KeyboardFunctionKeys = true;
  // This is compared as parsed JSON, so member order does not matter here. NativeHandle never
  // appears, even when it is set to 7 or 9.
  EXPECT_EQ(nlohmann::json(full),
            nlohmann::json::parse(R"({"name":"pc","platform":"Linux","resolution":"1920 × 1080",
              "displays":[{"width":1920,"height":1080,"primary":true},
                          {"width":800,"height":600,"primary":false,"id":"abc"}],
              "display_refresh":true,"presentation_start":true,"keyboard_function_keys":true})"));
}

}  // namespace
}  // namespace quillmar::protocol
