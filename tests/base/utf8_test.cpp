/*
 * Checks validUTF8, needsRepair, repairUTF8 and countCodePoints against one table of byte
 * sequences and against a long text with one bad byte deep inside. It also checks escapeMisleading
 * on text meant for a terminal. No case states its validity directly: a case is valid exactly when
 * its repaired form equals its input. Repaired output uses U+FFFD, spelled out as its three UTF-8
 * bytes in fffd.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::base {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

// Each row is one test case. The lambda at the end of INSTANTIATE_TEST_SUITE_P turns name into the
// test's suffix, so names must be unique and made only of letters, digits and underscores.
struct Case {
  const char* name;
  std::string input;
  std::string repaired;  // equals input when valid
  // Counted on the raw input, not on the repair. In the expected counts each byte of an ill-formed
  // sequence counts as one, so truncated_at_end counts 4 though it repairs to three characters,
  // and mixed counts 16.
  std::size_t codePoints;
};

class UTF8 : public ::testing::TestWithParam<Case> {};

TEST_P(UTF8, ValidatesRepairsAndCounts) {
  const Case& c = GetParam();
  bool valid = c.repaired == c.input;
  EXPECT_EQ(validUTF8(c.input), valid);
  EXPECT_EQ(needsRepair(c.input), !valid);
  std::string repaired = repairUTF8(c.input);
  EXPECT_EQ(repaired, c.repaired);
  // Whatever the input, the repaired output must itself validate.
  EXPECT_TRUE(validUTF8(repaired));
  EXPECT_EQ(countCodePoints(c.input), c.codePoints);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, UTF8,
    ::testing::Values(
        Case{"empty", "", "", 0},
        Case{"ascii", "hello, world", "hello, world", 12},
        Case{"long_ascii", std::string(100, 'a'), std::string(100, 'a'), 100},
        Case{"two_byte", "caf\xC3\xA9", "caf\xC3\xA9", 4},
        Case{"three_byte", "\xE2\x82\xAC", "\xE2\x82\xAC", 1},
        Case{"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},
        Case{"largest", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 1},
        Case{"last_before_surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF", 1},
        Case{"first_after_surrogates", "\xEE\x80\x80", "\xEE\x80\x80", 1},
        Case{"ascii_then_multibyte_after_8", "abcdefghij\xC3\xA9", "abcdefghij\xC3\xA9", 11},
        Case{"nul_is_valid", std::string("a\0b", 3), std::string("a\0b", 3), 3},
        // Overlongs: the lead byte can never start a valid sequence, so each byte is replaced.
        Case{"overlong_c0", "\xC0\x80", fffd + fffd, 2},
        Case{"overlong_c1", "\xC1\xBF", fffd + fffd, 2},
        Case{"overlong_e0", "\xE0\x80\x80", fffd + fffd + fffd, 3},
        Case{"overlong_f0", "\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd, 4},
        Case{"surrogate", "\xED\xA0\x80", fffd + fffd + fffd, 3},
        Case{"low_surrogate", "\xED\xBF\xBF", fffd + fffd + fffd, 3},
        Case{"above_max", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, 4},
        Case{"f5_lead", "\xF5\x80\x80\x80", fffd + fffd + fffd + fffd, 4},
        // A truncated sequence is one maximal subpart: one replacement.
        Case{"truncated_at_end", "ab\xE2\x82", "ab" + fffd, 4},
        Case{"truncated_in_middle", "a\xE2\x82z", "a" + fffd + "z", 4},
        Case{"truncated_four_then_ascii", "\xF0\x9F\x98!", fffd + "!", 4},
        Case{"truncated_before_new_lead", "\xE2\x82\xC3\xA9", fffd + "\xC3\xA9", 3},
        Case{"lone_continuation", "\x80", fffd, 1},
        Case{"continuations", "a\x80\xBF" "b", "a" + fffd + fffd + "b", 4},
        Case{"ff", "\xFF", fffd, 1},
        Case{"fe_ff", "\xFE\xFF", fffd + fffd, 2},
        Case{"mixed", "ok \xC3\xA9 \xFF \xE2\x82\xAC \xED\xA0\x80 \xF0\x9F\x98\x80\xE2\x82",
             "ok \xC3\xA9 " + fffd + " \xE2\x82\xAC " + fffd + fffd + fffd + " \xF0\x9F\x98\x80" + fffd, 16}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UTF8Long, InvalidByteDeepInsideLongText) {
  // 5000 x's, one two-byte character and 3000 y's make 8002 bytes and 8001 code points.
  std::string text(5000, 'x');
  text += "\xC3\xA9";
  text += std::string(3000, 'y');
  EXPECT_TRUE(validUTF8(text));
  EXPECT_EQ(countCodePoints(text), 8001u);
  // Index 7000 lies among the y's, which start at 5002. The lone byte becomes the three bytes of
  // U+FFFD, so the repair is 2 bytes longer and everything before index 7000 is unchanged.
  text[7000] = '\xFF';
  EXPECT_FALSE(validUTF8(text));
  std::string repaired = repairUTF8(text);
  EXPECT_EQ(repaired.size(), text.size() + 2);
  EXPECT_EQ(repaired.substr(7000, 3), fffd);
  EXPECT_EQ(repaired.substr(0, 7000), text.substr(0, 7000));
}

// Text from a controller that reaches a terminal or the question at the PC:
// every character that could change how the line reads shows as its code.
TEST(Misleading, EscapedForTheTerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Ann's phone é €", "Ann's phone é €"},
      {"a\x1b[2Jb", "a\\u{001B}[2Jb"},
      {"line\r\nnext\t", "line\\u{000D}\\u{000A}next\\u{0009}"},
      {"del\x7f", "del\\u{007F}"},
      {"c1\xc2\x9b" "31m", "c1\\u{009B}31m"},
      {"\xe2\x80\xae" "txt.exe", "\\u{202E}txt.exe"},                      // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u{2066}x\\u{2069}"},                  // isolates
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u{2028}b\\u{2029}"},            // separators
      {"\xe2\x80\x8f\xe2\x80\xab", "\xe2\x80\x8f\\u{202B}"},                // a mark stays, an embedding does not
      {"bad\xff", "bad" + fffd},
      {std::string("nul\0", 4), "nul\\u{0000}"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeMisleading(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillmar::base
