/*
 * Runs tables of inputs through pure pairing helpers. They decide which relay URLs count as an
 * HTTPS origin, how a pairing link carries the room id and secret, which controller names may be
 * shown, and how an offer object is decoded. No test shares state with another.
 */
#include <gtest/gtest.h>

#include "host/rooms.h"
#include "host/runner.h"
#include "protocol/identifiers.h"

namespace quillmar::host {
namespace {

TEST(Rooms, RelayURLMustBeAnHTTPSOrigin) {
  // Only an exact lowercase https scheme followed by a host and an optional all-digit port passes.
  // Any path (even "/"), query, fragment or user info fails, as does an empty host or an empty
  // port.
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://relay.example", true},  {"https://relay.example:8443", true}, {"https://127.0.0.1:1", true},
      {"https://[::1]:443", true},      {"https://relay.example/", false},    {"http://relay.example", false},
      {"HTTPS://relay.example", false}, {"https://relay.example?x=1", false}, {"https://relay.example#f", false},
      {"https://user@relay.example", false}, {"https://", false},             {"https://:443", false},
      {"https://relay.example:", false}, {"https://relay.example:44a", false}, {"https://relay.example/app", false},
      {"relay.example", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHTTPSOrigin(c.url), c.ok) << c.url;
}

TEST(Rooms, LinkCarriesRoomAndSecretInTheFragment) {
  // The id and secret are joined by a dot after "#connect=", so both stay in the fragment;
  // worldwide adds "&worldwide=1".
  easyPair room;
  room.origin = "https://relay.example";
  room.id = newRoomID();
  room.secret = protocol::token();
  EXPECT_TRUE(protocol::shortIDPattern.matches(room.id)) << room.id;
  EXPECT_EQ(pairingLink(room), "https://relay.example/app#connect=" + room.id + "." + room.secret);
  room.worldwide = true;
  EXPECT_EQ(pairingLink(room), "https://relay.example/app#connect=" + room.id + "." + room.secret + "&worldwide=1");
}

TEST(Offer, NamesThatMayBeShown) {
  // Surrounding whitespace is trimmed. What remains must be valid UTF-8 of 1 to 50 code points,
  // with no embedded tab, NUL, DEL, C1, bidirectional formatting or line-separator character. The
  // fifty case shows that the limit counts code points, not bytes.
  const std::string fifty = std::string(49, 'a') + "é";  // 50 code points, 51 bytes
  struct Case {
    std::string raw;
    std::optional<std::string> shown;
  } cases[] = {
      {"Ann's phone", "Ann's phone"},
      {"  Ann \r\n", "Ann"},
      {fifty, fifty},
      {fifty + "b", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"Ann\tphone", std::nullopt},
      {std::string("A\0B", 3), std::nullopt},
      {"\xff", std::nullopt},
      // Anything that could make the question at the PC read otherwise.
      {"Ann\x7f", std::nullopt},
      {"Ann\xc2\x85phone", std::nullopt},                      // C1 next line
      {"Ann \xe2\x80\xae" "enohp", std::nullopt},              // right-to-left override
      {"\xe2\x80\xaa" "Ann", std::nullopt},                    // left-to-right embedding
      {"Ann\xe2\x81\xa7", std::nullopt},                       // right-to-left isolate
      {"Ann\xe2\x80\xa8phone", std::nullopt},                  // line separator
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},  // right-to-left script itself is fine
      {"Zo\xc3\xab \xf0\x9f\x93\xb1", "Zo\xc3\xab \xf0\x9f\x93\xb1"},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptableName(c.raw), c.shown) << c.raw;
}

TEST(Offer, DecodesTheControllersObject) {
  // h264 maps to Video and display_switch to DisplaySwitch. The unknown key extra is ignored.
  auto full = decodeOffer(nlohmann::json::parse(R"({
    "sdp": {"type": "offer", "sdp": "v=0\r\n"}, "name": "Ann", "h264": true, "input_only": true,
    "display_switch": true, "h264_display_switch": false, "quality": "fast",
    "account_grant": {"payload": "p", "signature": "s"}, "controller": "c", "extra": [1, 2]})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->SDP.type, "offer");
  EXPECT_EQ(full->SDP.sdp, "v=0\r\n");
  EXPECT_EQ(full->Name, "Ann");
  EXPECT_TRUE(full->Video);
  EXPECT_TRUE(full->InputOnly);
  EXPECT_TRUE(full->DisplaySwitch);
  EXPECT_EQ(full->Quality, "fast");
  ASSERT_TRUE(full->AccountGrant);
  EXPECT_EQ(full->AccountGrant->signature, "s");
  EXPECT_EQ(full->Controller, "c");

  // A null account_grant decodes to an empty AccountGrant rather than an error.
  auto bare = decodeOffer(nlohmann::json::parse(R"({"name": "Ann", "account_grant": null})"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->AccountGrant);

  // A non-object top level, or a known key holding the wrong JSON type, makes decoding fail.
  for (const char* bad : {R"([])", R"({"name": 5})", R"({"sdp": "offer"})", R"({"input_only": "yes"})",
                          R"({"account_grant": "token"})", R"({"sdp": {"type": 1}})"})
    EXPECT_FALSE(decodeOffer(nlohmann::json::parse(bad))) << bad;
}

}  // namespace
}  // namespace quillmar::host
