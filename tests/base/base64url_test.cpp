/*
 * Checks base64url encoding and decoding without padding. Every length from 0 to 40 must
 * round-trip and produce the unpadded length, fixed vectors pin the alphabet and output, and a
 * table of malformed inputs must each fail with the same error text.
 */
#include "base/base64url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::base {
namespace {

// Copies the characters of s as bytes, so an expected decode can be compared against plain text.
std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64url, RoundTripsEveryLengthAndByte) {
  for (std::size_t len = 0; len <= 40; ++len) {
    std::vector<std::uint8_t> data(len);
    // Mixing index and length gives varied byte values, wrapping modulo 256, so each length
    // exercises different bit patterns.
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i * 97 + len * 31 + 0xF0);
    std::string text = base64urlEncode(data);
    // Unpadded output is ceil(8*len/6) characters: 1 byte gives 6/3 = 2, 2 bytes give 10/3 = 3,
    // and 3 bytes give 14/3 = 4.
    EXPECT_EQ(text.size(), (len * 4 + 2) / 3) << "length " << len;
    auto back = base64urlDecode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, data);
  }
}

TEST(Base64url, UsesTheUrlSafeAlphabet) {
  // These bytes make the six-bit groups 62 and 63, the two values where the URL-safe alphabet uses
  // '-' and '_'. The last byte leaves group 32 with zero fill bits, hence the final 'g'.
  std::vector<std::uint8_t> all = {0xFB, 0xFF, 0xBF, 0xFE};
  EXPECT_EQ(base64urlEncode(all), "-_-__g");
  EXPECT_EQ(base64urlDecode("-_-__g"), all);
}

// RFC 4648 section 10, with the padding left off.
TEST(Base64url, RfcVectors) {
  struct Vector {
    const char* plain;
    const char* encoded;
  };
  for (auto [plain, encoded] : std::initializer_list<Vector>{{"", ""},
                                                             {"f", "Zg"},
                                                             {"fo", "Zm8"},
                                                             {"foo", "Zm9v"},
                                                             {"foob", "Zm9vYg"},
                                                             {"fooba", "Zm9vYmE"},
                                                             {"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64urlEncode(std::string_view(plain)), encoded);
    EXPECT_EQ(base64urlDecode(encoded), bytesOf(plain)) << encoded;
  }
}

TEST(Base64url, StrictDecoding) {
  struct Case {
    std::string text;
    const char* why;
  };
  // Each entry must be rejected: padding, whitespace anywhere, the standard alphabet's '+' and
  // '/', lengths leaving one character in the last group, and last characters whose unused low
  // bits are not zero. For example, 'Zh' leaves bits 0001 after the byte 'f'.
  const std::vector<Case> bad = {
      {"Zg==", "padding"},
      {"Zm8=", "padding"},
      {"Zg=", "padding"},
      {"+w", "standard alphabet plus"},
      {"/w", "standard alphabet slash"},
      {"Zm9v Yg", "space"},
      {"Zm9v\nYg", "newline"},
      {" Zg", "leading space"},
      {"Zg ", "trailing space"},
      {"Zm9vY", "impossible length 5"},
      {"Z", "impossible length 1"},
      {"Zh", "non-zero trailing bits (one byte)"},
      {"Zm9", "non-zero trailing bits (two bytes)"},
      {"Zm.v", "dot"},
      {std::string("Zm\0v", 4), "NUL"},
      {"Zm\xC3\xA9v", "non-ASCII"},
  };
  for (const auto& [text, why] : bad) {
    auto r = base64urlDecode(text);
    ASSERT_FALSE(r.has_value()) << why;
    // Every rejection reports one fixed message, whatever the cause.
    EXPECT_EQ(r.error().text(), "invalid base64url") << why;
  }
}

}  // namespace
}  // namespace quillmar::base
