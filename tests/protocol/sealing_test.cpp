/*
 * Tests the sealing of signalling messages and the checking of session grants. seal, sealWithNonce
 * and sealPlaintext encrypt under a key that signalKey derives from a room's secret. The
 * associated data, from signalAssociatedData, binds the room id and a message kind. The result is
 * an envelope of base64url iv and data, which open turns back into JSON, with separate errors for
 * a bad nonce, oversized data and failed authentication. Shared vectors in a JSON file pin the
 * key, associated data, ciphertext, tokens, digests and grant cases. A fresh Ed25519 key per test
 * signs grants to probe verifySessionGrant.
 */
#include "protocol/sealing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base64url.h"
#include "support/paths.h"

namespace quillmar::protocol {
namespace {

using json = nlohmann::json;

// The vectors are parsed once into a function-local static. If the file cannot be opened, the
// check records a failure, and parsing the unopened stream then fails as well.
const json& vectors() {
  static const json v = [] {
    std::ifstream in(testing::vectorsFile());
    EXPECT_TRUE(in) << "cannot read " << testing::vectorsFile();
    return json::parse(in);
  }();
  return v;
}

// Writes lower-case hex, high nibble first, so the byte 0xA5 becomes "a5".
std::string hexOf(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

// Decodes a base64url nonce into the fixed-size array. Text that does not decode, or that decodes
// to the wrong length, records a failure and returns the zero-filled array, so the test goes on
// and fails at its comparisons.
std::array<std::uint8_t, negotiationNonceSize> nonceOf(std::string_view iv) {
  auto bytes = base::base64urlDecode(iv);
  std::array<std::uint8_t, negotiationNonceSize> nonce{};
  EXPECT_TRUE(bytes && bytes->size() == nonce.size());
  if (bytes && bytes->size() == nonce.size()) std::copy(bytes->begin(), bytes->end(), nonce.begin());
  return nonce;
}

// Flips the low bit of one decoded byte and re-encodes it. value() and at() throw if the text does
// not decode or the index is past the end.
std::string flipByte(std::string_view b64, std::size_t index) {
  auto bytes = base::base64urlDecode(b64).value();
  bytes.at(index) ^= 0x01;
  return base::base64urlEncode(bytes);
}

// ---- vectors ---------------------------------------------------------------

TEST(SealingVectors, SealAndOpenReproduceEveryKind) {
  for (const auto& v : vectors().at("sealing")) {
    const std::string kind = v.at("kind");
    SCOPED_TRACE(kind);
    // A roomKey is built as {room id, secret}; the id goes into the associated data and the secret
    // into the key.
    const roomKey key{v.at("room"), v.at("secret")};
    const std::string plaintext = v.at("plaintext");

    EXPECT_EQ(hexOf(signalKey(key.secret)), v.at("key_hex").get<std::string>());
    EXPECT_EQ(signalAssociatedData(key.id, kind), v.at("aad").get<std::string>());

    // Our JSON encoding of the parsed value must give back the same bytes.
    auto sealed = sealWithNonce(key, kind, json::parse(plaintext), nonceOf(v.at("iv").get<std::string>()));
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(sealed->iv, v.at("iv").get<std::string>());
    EXPECT_EQ(sealed->data, v.at("data").get<std::string>());

    // Opens the vector's own iv and data rather than the re-sealed result, so open is checked
    // independently of seal.
    auto opened = open(key, kind, v.at("iv").get<std::string>(), v.at("data").get<std::string>());
    ASSERT_TRUE(opened) << opened.error().text();
    // The exact text must come back, so each vector plaintext must already be in nlohmann's
    // compact dump form.
    EXPECT_EQ(opened->dump(), plaintext);
  }
}

// viewerToken is derived from the room secret, and digest is applied to both the host token and
// the derived viewer token.
TEST(SealingVectors, Tokens) {
  const auto& t = vectors().at("tokens");
  const std::string token = viewerToken(t.at("secret").get<std::string>());
  EXPECT_EQ(token, t.at("viewer_token").get<std::string>());
  EXPECT_EQ(digest(t.at("host_token").get<std::string>()), t.at("digest_host_token").get<std::string>());
  EXPECT_EQ(digest(token), t.at("digest_viewer_token").get<std::string>());
}

// now_ms comes from the vectors, so expiry is judged at a fixed moment. Every invalid case gives
// the same invalidGrantText, so the reason for a refusal cannot be told from the error.
TEST(SealingVectors, Grants) {
  const auto& g = vectors().at("grants");
  const std::string key = g.at("grant_key");
  const std::string room = g.at("room");
  const int64_t now = g.at("now_ms");
  for (const auto& c : g.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const std::string payload = c.at("grant").at("payload");
    const std::string signature = c.at("grant").at("signature");
    auto result = verifySessionGrant(payload, signature, key, room, now);
    if (c.at("valid").get<bool>()) {
      ASSERT_TRUE(result) << result.error().text();
      // The signed payload is decoded and parsed here to learn the expected account and expiry;
      // Room must equal the room the caller passed.
      const auto bytes = base::base64urlDecode(payload).value();
      const auto body = json::parse(bytes.begin(), bytes.end());
      EXPECT_EQ(result->Scope, "quillmar-session-v1");
      EXPECT_EQ(result->Account, body.at("account").get<std::string>());
      EXPECT_EQ(result->Room, room);
      EXPECT_EQ(result->Expires, body.at("expires_at").get<int64_t>());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), invalidGrantText);
    }
  }
}

// ---- open ------------------------------------------------------------------

class OpenTest : public ::testing::Test {
 protected:
  // The fixture is rebuilt for each test, so sealed gets a fresh nonce each time while the key and
  // value stay fixed.
  const roomKey key{"AARBQzMONluMUJxQMD0THd", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8"};
  const json value{{"sdp", {{"type", "answer"}, {"sdp", "v=0\r\n"}}}};
  envelope sealed = seal(key, "answer", value).value();
};

TEST_F(OpenTest, RefusesWhatDoesNotBelong) {
  // The limit is counted in decoded bytes. 45,000 zero bytes pass the size check and then fail
  // authentication, while 45,001 are refused for size before any decryption.
  const std::string zeros45000 = base::base64urlEncode(std::vector<std::uint8_t>(45000));
  const std::string zeros45001 = base::base64urlEncode(std::vector<std::uint8_t>(45001));
  const std::string otherNonce = flipByte(sealed.iv, 0);
  const std::string data = sealed.data;
  const auto rawData = base::base64urlDecode(data).value();
  // The tag follows the ciphertext, since Seal's test finds the data equal to the plaintext length
  // plus the tag. Flipping the last byte therefore alters the tag, and flipping the first byte
  // alters the ciphertext.
  const std::string lastByteFlipped = flipByte(data, rawData.size() - 1);
  const std::string firstByteFlipped = flipByte(data, 0);
  // Drops the final negotiationTagSize bytes, leaving the ciphertext without its tag.
  const std::string tagCut =
      base::base64urlEncode(std::span(rawData).first(rawData.size() - negotiationTagSize));

  struct Case {
    const char* name;
    roomKey key;
    std::string kind;
    std::string iv;
    std::string data;
    std::string_view error;  // empty: opens
  };
  // The table fixes the order of checks: the nonce is checked before the data. Padding or
  // standard-alphabet characters are refused as malformed in either field. Data too short to hold
  // a tag, even empty data, fails authentication rather than size. Moving "|answer" into the room
  // id must not yield the same associated data, so the encoding keeps room and kind apart.
  const Case cases[] = {
      {"as sealed", key, "answer", sealed.iv, data, ""},
      {"answer opened as offer", key, "offer", sealed.iv, data, authenticationFailedText},
      {"other room, same secret", {"ZZAMBmEXMgcFBQsAWO2BIs", key.secret}, "answer", sealed.iv, data,
       authenticationFailedText},
      {"other secret", {key.id, "ZZIyWbIiCwwkIRtaSU6rKtOzDmP3UKG6STa3Dze4Dg3"}, "answer", sealed.iv, data,
       authenticationFailedText},
      {"kind with the room's separator moved", {key.id + "|answer", key.secret}, "", sealed.iv, data,
       authenticationFailedText},
      {"iv with padding", key, "answer", sealed.iv + "==", data, invalidNonceText},
      {"iv of 16 bytes", key, "answer", base::base64urlEncode(std::vector<std::uint8_t>(16)), data, invalidNonceText},
      {"iv of 11 bytes", key, "answer", base::base64urlEncode(std::vector<std::uint8_t>(11)), data, invalidNonceText},
      {"empty iv", key, "answer", "", data, invalidNonceText},
      {"iv in the standard alphabet", key, "answer", "+/+/+/+/+/+/+/+/", data, invalidNonceText},
      {"bad iv reported before bad data", key, "answer", "", zeros45001, invalidNonceText},
      {"altered iv", key, "answer", otherNonce, data, authenticationFailedText},
      {"data of exactly 45,000 bytes", key, "answer", sealed.iv, zeros45000, authenticationFailedText},
      {"data of 45,001 bytes", key, "answer", sealed.iv, zeros45001, invalidSizeText},
      {"data with padding", key, "answer", sealed.iv, data + "=", invalidSizeText},
      {"data in the standard alphabet", key, "answer", sealed.iv, "AAAA+/+/", invalidSizeText},
      {"empty data", key, "answer", sealed.iv, "", authenticationFailedText},
      {"data shorter than a tag", key, "answer", sealed.iv, base::base64urlEncode(std::vector<std::uint8_t>(15)),
       authenticationFailedText},
      {"tag cut off", key, "answer", sealed.iv, tagCut, authenticationFailedText},
      {"tampered tag", key, "answer", sealed.iv, lastByteFlipped, authenticationFailedText},
      {"tampered ciphertext", key, "answer", sealed.iv, firstByteFlipped, authenticationFailedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = open(c.key, c.kind, c.iv, c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().text();
      // A successful open must give back exactly the JSON that the fixture sealed.
      EXPECT_EQ(*result, value);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

// A 3×3 grid of seal and open kinds, in which only the diagonal may open, so each kind rejects the
// other two.
TEST_F(OpenTest, EveryKindIsBound) {
  for (std::string_view kind : {"offer", "answer", "saved-command"}) {
    auto e = seal(key, kind, value).value();
    for (std::string_view other : {"offer", "answer", "saved-command"}) {
      auto result = open(key, other, e.iv, e.data);
      EXPECT_EQ(result.has_value(), kind == other) << kind << " opened as " << other;
    }
  }
}

// sealPlaintext seals raw text that is not valid JSON. The open then fails at parsing, and the
// error must be a text of its own: not empty, none of the three sealing errors, and not nlohmann's
// raw exception message. The cases include a byte-order mark and trailing data.
TEST_F(OpenTest, PlaintextThatIsNotJsonIsTheReadersError) {
  const std::array<std::uint8_t, negotiationNonceSize> nonce{};
  for (std::string_view text : {"", "not json", "{\"a\":1} trailing", "{\"a\":", "\xef\xbb\xbf{}"}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    auto e = sealPlaintext(key, "offer", text, nonce).value();
    auto result = open(key, "offer", e.iv, e.data);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text(),
                ::testing::AllOf(::testing::Not(::testing::IsEmpty()), ::testing::Ne(std::string(invalidNonceText)),
                                 ::testing::Ne(std::string(invalidSizeText)),
                                 ::testing::Ne(std::string(authenticationFailedText)),
                                 ::testing::Not(::testing::StartsWith("[json.exception"))));
  }
}

TEST_F(OpenTest, BadBytesInStringsBecomeReplacementCharacters) {
  const std::array<std::uint8_t, negotiationNonceSize> nonce{};
  // The literal is split after \xff so that 'b' is not read as part of the hex escape.
  auto e = sealPlaintext(key, "offer", "{\"name\":\"a\xff" "b\"}", nonce).value();
  auto result = open(key, "offer", e.iv, e.data);
  ASSERT_TRUE(result) << result.error().text();
  // An invalid byte inside a string opens as U+FFFD (EF BF BD) instead of failing the parse.
  EXPECT_EQ(result->at("name"), "a\xef\xbf\xbd" "b");
}

// ---- seal ------------------------------------------------------------------

TEST(Seal, UsesAFreshNonceEachTime) {
  const roomKey key{"AARBQzMONluMUJxQMD0THd", "secret"};
  const json value{{"error", "x"}};
  auto a = seal(key, "answer", value).value();
  auto b = seal(key, "answer", value).value();
  // Both the nonce and the ciphertext must differ between two seals of the same value.
  EXPECT_NE(a.iv, b.iv);
  EXPECT_NE(a.data, b.data);
  EXPECT_EQ(base::base64urlDecode(a.iv)->size(), negotiationNonceSize);
  // The data is the compact dump plus the tag: {"error":"x"} is 13 bytes, so 13 +
  // negotiationTagSize.
  EXPECT_EQ(base::base64urlDecode(a.data)->size(), value.dump().size() + negotiationTagSize);
  EXPECT_EQ(open(key, "answer", a.iv, a.data).value(), value);
  EXPECT_EQ(open(key, "answer", b.iv, b.data).value(), value);
}

TEST(Seal, RoundTripsValuesOfEveryShape) {
  const roomKey key{"AARBQzMONluMUJxQMD0THd", "secret"};
  // Covers every JSON type, the largest unsigned 64-bit number, and string escapes, each of which
  // must round-trip unchanged.
  const json values[] = {
      nullptr, true, 0, -1, 18446744073709551615u, 1.5, "", "text with \"quotes\" and \\ and \u00e9",
      json::array(), json::object(), json::parse(R"({"a":[1,{"b":null}],"c":"d"})"),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.dump());
    auto e = seal(key, "offer", v);
    ASSERT_TRUE(e) << e.error().text();
    auto opened = open(key, "offer", e->iv, e->data);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, v);
  }
}

TEST(Seal, StringsWithBadBytesAreSealedRepaired) {
  const roomKey key{"AARBQzMONluMUJxQMD0THd", "secret"};
  // seal itself replaces the bad byte with U+FFFD instead of refusing the value.
  auto e = seal(key, "answer", json{{"name", "a\xff"}});
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(open(key, "answer", e->iv, e->data).value().at("name"), "a\xef\xbf\xbd");
}

// ---- wire records ----------------------------------------------------------

TEST(WireRecords, EnvelopeAndSignedGrantKeys) {
  // An envelope writes as iv/data, and a signedGrant writes as payload/signature.
  EXPECT_EQ(json(envelope{"n", "d"}), json::parse(R"({"iv":"n","data":"d"})"));
  EXPECT_EQ(json(signedGrant{"p", "s"}), json::parse(R"({"payload":"p","signature":"s"})"));

  // When read back, unknown members are ignored and missing or null members become empty strings.
  // A top-level null reads as an empty record. A non-string member, a bare string or an array
  // throws type_error.
  auto e = json::parse(R"({"data":"d","extra":1,"iv":null})").get<envelope>();
  EXPECT_EQ(e.iv, "");
  EXPECT_EQ(e.data, "d");
  auto g = json::parse(R"({"signature":"s"})").get<signedGrant>();
  EXPECT_EQ(g.payload, "");
  EXPECT_EQ(g.signature, "s");

  EXPECT_EQ(json(nullptr).get<envelope>().iv, "");
  EXPECT_THROW(json::parse(R"({"iv":1})").get<envelope>(), json::type_error);
  EXPECT_THROW(json::parse(R"("iv")").get<envelope>(), json::type_error);
  EXPECT_THROW(json::parse(R"([{"payload":"p"}])").get<signedGrant>(), json::type_error);
  EXPECT_THROW(json::parse(R"({"payload":["p"]})").get<signedGrant>(), json::type_error);
}

// ---- grants ----------------------------------------------------------------

struct PkeyFree {
  // These deleters let unique_ptr release each OpenSSL object with its own free function.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Stands in for the connection service: a fresh Ed25519 key per test.
class GrantSigner {
 public:
  // If key generation fails at any step, key_ stays null and ok() returns false, which
  // GrantTest::SetUp asserts against.
  GrantSigner() {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &raw) == 1) key_.reset(raw);
  }

  bool ok() const { return key_ != nullptr; }

  // The raw Ed25519 public key is 32 bytes, which is 43 base64url characters. An empty string is
  // returned if it cannot be read.
  std::string publicKey() const {
    std::array<std::uint8_t, 32> raw{};
    std::size_t n = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &n) != 1) return {};
    return base::base64urlEncode(raw);
  }

  // Ed25519 signs in one shot with no separate digest, so the message type is left null. The
  // 64-byte signature encodes to 86 characters, which the 88- and 85-character cases move away
  // from. An empty string is returned on failure.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    std::array<std::uint8_t, 64> sig{};
    std::size_t n = sig.size();
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      return {};
    }
    return base::base64urlEncode(sig);
  }

 private:
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

constexpr std::string_view grantRoom = "AARBQzMONluMUJxQMD0THd";
constexpr int64_t grantNow = 1765000000000;
const std::string grantAccount = "07e998012c1137decdf3efbbb1c3ee6d79b015638cbc197bdbcce1875de4faad";

class GrantTest : public ::testing::Test {
 protected:
  // Holds the body together with everything verifySessionGrant takes, so a case can alter any
  // single input.
  struct Grant {
    json body;
    std::string payload;
    std::string signature;
    std::string key;
    std::string room;
    int64_t now;
  };

  // An ASSERT in SetUp stops the test before any case runs if no key could be made.
  void SetUp() override { ASSERT_TRUE(signer.ok()); }

  // The grant is signed over the body's compact dump, with the signer's public key, grantRoom and
  // grantNow as the verifier's inputs.
  Grant issue(json body) const {
    Grant g{std::move(body), {}, {}, signer.publicKey(), std::string(grantRoom), grantNow};
    resign(g, g.body.dump());
    return g;
  }
  // The signature covers the base64url payload characters, not the decoded JSON.
  void resign(Grant& g, std::string_view jsonText) const {
    g.payload = base::base64urlEncode(jsonText);
    g.signature = signer.sign(g.payload);
  }
  // Pads the JSON with an unknown member until the payload has exactly n characters.
  void padPayloadTo(Grant& g, std::size_t n) const {
    // n unpadded characters carry n*3/4 bytes: 1024 gives 768, and 1026 gives 769, which encodes
    // back to 1026. The body is measured with an empty pad first, so the 'x' run fills exactly the
    // remaining bytes; n must leave room beyond that bare size.
    const std::size_t bytes = n * 3 / 4;
    g.body["pad"] = "";
    const std::size_t bare = g.body.dump().size();
    g.body["pad"] = std::string(bytes - bare, 'x');
    resign(g, g.body.dump());
  }

  // Takes the body by value and returns the changed copy, so a case's g.body is left untouched.
  static json with(json body, const char* name, json value) {
    body[name] = std::move(value);
    return body;
  }

  // The grant expires 60,000 ms after grantNow.
  static json standardBody() {
    return {{"scope", "quillmar-session-v1"},
            {"account", grantAccount},
            {"room", grantRoom},
            {"expires_at", grantNow + 60000}};
  }

  GrantSigner signer;
};

TEST_F(GrantTest, Rules) {
  struct Case {
    const char* name;
    std::function<void(Grant&)> change;
    bool valid;
  };
  // Expiry must be strictly after now, and the payload is capped at 1,024 characters. expires_at
  // must be an integer JSON number that fits a signed 64-bit value; a whole-valued float is
  // refused.
  const Case cases[] = {
      {"as issued", [](Grant&) {}, true},
      {"expires one ms after now", [&](Grant& g) { g = issue(with(g.body, "expires_at", grantNow + 1)); },
       true},
      {"expires exactly now", [&](Grant& g) { g = issue(with(g.body, "expires_at", grantNow)); }, false},
      {"expired", [&](Grant& g) { g = issue(with(g.body, "expires_at", grantNow - 1)); }, false},
      {"unknown members ignored",
       [&](Grant& g) { g = issue(with(with(g.body, "extra", {1, 2}), "Scope", 7)); }, true},
      {"payload of 1,024 characters", [&](Grant& g) { padPayloadTo(g, 1024); }, true},
      {"payload of 1,025 characters, signed",
       [&](Grant& g) {
         // Re-signed after appending, so the signature stays valid and only the payload's length
         // is wrong.
         padPayloadTo(g, 1024);
         g.payload += "A";
         g.signature = signer.sign(g.payload);
       },
       false},
      {"payload of 1,026 characters, signed", [&](Grant& g) { padPayloadTo(g, 1026); }, false},
      {"signature padded to 88 characters", [](Grant& g) { g.signature += "=="; }, false},
      {"signature of 85 characters", [](Grant& g) { g.signature.pop_back(); }, false},
      {"signature in the standard alphabet", [](Grant& g) { g.signature[0] = '+'; }, false},
      {"signature over the decoded JSON", [&](Grant& g) { g.signature = signer.sign(g.body.dump()); }, false},
      {"signature by another key", [](Grant& g) { g.signature = GrantSigner().sign(g.payload); }, false},
      {"payload altered after signing", [](Grant& g) { g.payload[10] = g.payload[10] == 'A' ? 'B' : 'A'; }, false},
      {"empty grant key", [](Grant& g) { g.key = ""; }, false},
      {"grant key with padding", [](Grant& g) { g.key += "="; }, false},
      {"grant key of 31 bytes",
       [](Grant& g) {
         // Removes one byte so the key decodes to 31 bytes instead of 32.
         auto raw = base::base64urlDecode(g.key).value();
         raw.pop_back();
         g.key = base::base64urlEncode(raw);
       },
       false},
      {"grant for another room",
       [&](Grant& g) { g = issue(with(g.body, "room", "ZZAMBmEXMgcFBQsAWO2BIs")); }, false},
      {"room that is not a short id, matching the grant",
       [&](Grant& g) {
         // Grant and caller agree on "room", yet it is refused because it does not have the
         // short-id shape.
         g = issue(with(g.body, "room", "room"));
         g.room = "room";
       },
       false},
      {"other scope", [&](Grant& g) { g = issue(with(g.body, "scope", "quillmar-session-v2")); }, false},
      {"upper-case account",
       [&](Grant& g) {
         std::string upper = grantAccount;
         // Passes through unsigned char, since std::toupper requires a value representable as
         // unsigned char.
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         g = issue(with(g.body, "account", upper));
       },
       false},
      {"account of 63 digits",
       [&](Grant& g) { g = issue(with(g.body, "account", grantAccount.substr(1))); }, false},
      {"payload in padded base64",
       [&](Grant& g) {
         g.payload = base::base64urlEncode(g.body.dump() + "x") + "=";
         g.signature = signer.sign(g.payload);
       },
       false},
      {"payload not JSON", [&](Grant& g) { resign(g, "scope=quillmar-session-v1"); }, false},
      {"payload a JSON array", [&](Grant& g) { resign(g, json::array({g.body}).dump()); }, false},
      {"payload with trailing data", [&](Grant& g) { resign(g, g.body.dump() + "{}"); }, false},
      {"scope not a string", [&](Grant& g) { g = issue(with(g.body, "scope", {"quillmar-session-v1"})); },
       false},
      {"expires_at as a string",
       [&](Grant& g) { g = issue(with(g.body, "expires_at", std::to_string(grantNow + 60000))); }, false},
      {"expires_at with a fraction",
       [&](Grant& g) { g = issue(with(g.body, "expires_at", 1765000060000.5)); }, false},
      {"expires_at as a whole float",
       [&](Grant& g) { g = issue(with(g.body, "expires_at", 1765000060000.0)); }, false},
      {"expires_at beyond 64 bits signed",
       [&](Grant& g) { g = issue(with(g.body, "expires_at", 9223372036854775808u)); }, false},
      {"expires_at missing",
       [&](Grant& g) {
         // Re-signed directly so that the missing member is the only fault in the grant.
         g.body.erase("expires_at");
         resign(g, g.body.dump());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly issued standard grant, so changes never carry over between
    // cases.
    Grant g = issue(standardBody());
    c.change(g);
    auto result = verifySessionGrant(g.payload, g.signature, g.key, g.room, g.now);
    if (c.valid) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(result->Scope, "quillmar-session-v1");
      EXPECT_EQ(result->Account, grantAccount);
      EXPECT_EQ(result->Room, grantRoom);
      // The expected expiry is read from the body as the case left it, covering the one-ms case.
      EXPECT_EQ(result->Expires, g.body.at("expires_at").get<int64_t>());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), invalidGrantText);
    }
  }
}

// The overload without a now argument reads the system clock in milliseconds since the epoch. The
// hour of margin on either side keeps the result stable.
TEST_F(GrantTest, SystemClockOverload) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto body = standardBody();
  Grant later = issue(with(body, "expires_at", now + 3600000));
  Grant earlier = issue(with(body, "expires_at", now - 3600000));
  EXPECT_TRUE(verifySessionGrant(later.payload, later.signature, later.key, later.room));
  EXPECT_FALSE(verifySessionGrant(earlier.payload, earlier.signature, earlier.key, earlier.room));
}

}  // namespace
}  // namespace quillmar::protocol
