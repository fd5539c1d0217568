/*
 * Checks readPairMessage and pairCodeMatches. The reader accepts any JSON object and finds type,
 * token and name whatever the case of their keys. A member that is absent or null reads as an
 * empty string. Anything that is not an object, is malformed, or gives one of these members a
 * value other than a string or null cannot be read. A pairing code matches only on exact equality,
 * and an empty code never matches.
 */
#include "protocol/pair_message.h"

#include <gtest/gtest.h>

namespace quillmar::protocol {
namespace {

// When two keys differ only in case, the later one wins, so "type" then "Type" reads "other". Null
// and unknown members are ignored, and the spaces in " x " are kept.
TEST(PairMessage, ReadsTheThreeMembersWhateverTheirCase) {
  struct Case {
    const char* text;
    const char* type;
    const char* token;
    const char* name;
  };
  for (const auto& c : {
           Case{R"({"type":"pair","token":"483920","name":"Ann's phone"})", "pair", "483920", "Ann's phone"},
           Case{R"({"TYPE":"pair","Token":"1","NaMe":" x "})", "pair", "1", " x "},
           Case{R"({"type":"pair","Type":"other"})", "other", "", ""},
           Case{R"({"type":"pair","token":null,"extra":[1,2]})", "pair", "", ""},
           Case{R"({})", "", "", ""},
       }) {
    SCOPED_TRACE(c.text);
    auto m = readPairMessage(c.text);
    // gtest evaluates the streamed message only when the assertion fails, so error() is reached
    // only when m holds an error.
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->token, c.token);
    EXPECT_EQ(m->name, c.name);
  }
}

// A number or an object in a known member fails the whole read, and so does truncated JSON or a
// top-level array or string.
TEST(PairMessage, WhatIsNoObjectOrHasAMemberOfAnotherTypeCannotBeRead) {
  for (const char* text : {"", "pair", "[\"pair\"]", "\"pair\"", R"({"type":5})", R"({"token":483920})",
                           R"({"Name":{"first":"Ann"}})", R"({"type":"pair")"}) {
    EXPECT_FALSE(readPairMessage(text)) << text;
  }
}

// A code that is one digit shorter or longer fails, and two empty strings do not match.
TEST(PairMessage, TheCodeMustMatchExactly) {
  for (const auto& [code, given, ok] : std::initializer_list<std::tuple<const char*, const char*, bool>>{
           {"483920", "483920", true},
           {"483920", "483921", false},
           {"483920", "48392", false},
           {"483920", "4839200", false},
           {"", "", false},
       }) {
    EXPECT_EQ(pairCodeMatches(code, given), ok) << code << " / " << given;
  }
}

}  // namespace
}  // namespace quillmar::protocol
