// UTF-8 and UTF-16 conversions, the form Windows' text calls take.
#include "base/utf16.h"

#include <gtest/gtest.h>

namespace quillmar::base {
namespace {

TEST(UTF16, ConvertsBothWays) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"Quillmar", u"Quillmar"},
      {"\u00e9\u4e16\u754c", u"\u00e9\u4e16\u754c"},
      {"\U0001F600", u"\U0001F600"},  // a surrogate pair
      {"\U0010FFFF", u"\U0010FFFF"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    // Each case is checked in both directions, including the embedded NUL that the explicit
    // lengths of 3 keep in the strings.
    EXPECT_EQ(toUTF16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(fromUTF16(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(UTF16, IllFormedInputBecomesReplacementCharacters) {
  const struct {
    std::string utf8;
    std::u16string want;
  } cases[] = {
      {"\xff", u"\uFFFD"},
      {"a\xc3", u"a\uFFFD"},                  // truncated
      {"\xc0\xaf", u"\uFFFD\uFFFD"},          // overlong
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xe4\xb8x", u"\uFFFDx"},              // one maximal subpart, then the next character
  };
  // The expected output follows the maximal-subpart rule: a truncated but otherwise valid prefix
  // gives one U+FFFD, while each byte that cannot begin or continue a valid sequence gives its
  // own.
  for (const auto& c : cases) EXPECT_EQ(toUTF16(c.utf8), c.want);
  // Unpaired surrogates become U+FFFD. In the last case the first high surrogate has no partner,
  // and the second pairs with the low one.
  EXPECT_EQ(fromUTF16(std::u16string{0xD83D}), "\uFFFD");
  EXPECT_EQ(fromUTF16(std::u16string{0xDE00, u'a'}), "\uFFFDa");
  EXPECT_EQ(fromUTF16(std::u16string{0xD83D, 0xD83D, 0xDE00}), "\uFFFD\U0001F600");
}

TEST(UTF16, CodePointsAndUnits) {
  std::string s = "a\u00e9\U0001F600";
  size_t pos = 0;
  // nextCodePoint decodes at pos and moves pos past the bytes it read: 1, then 2, then 4, giving
  // 1, 3 and 7.
  EXPECT_EQ(nextCodePoint(s, pos), U'a');
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(nextCodePoint(s, pos), U'\u00e9');
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(nextCodePoint(s, pos), U'\U0001F600');
  EXPECT_EQ(pos, 7u);
  char16_t units[2];
  // utf16Units fills units and returns how many it used: two for a character beyond U+FFFF, one
  // for U+FFFF, the last value that fits in one unit.
  ASSERT_EQ(utf16Units(U'\U0001F600', units), 2);
  EXPECT_EQ(units[0], 0xD83D);
  EXPECT_EQ(units[1], 0xDE00);
  ASSERT_EQ(utf16Units(U'\uFFFF', units), 1);
  EXPECT_EQ(units[0], 0xFFFF);
}

}  // namespace
}  // namespace quillmar::base
