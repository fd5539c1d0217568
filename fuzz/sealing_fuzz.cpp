// Envelopes and grants come from the network. The input is split at newlines
// into: kind, iv, data, plaintext, grant JSON, signature, grant key, room,
// now (decimal milliseconds); missing fields are empty.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "require.h"
#include "base/base64url.h"
#include "protocol/identifiers.h"
#include "protocol/sealing.h"

namespace {

using quillmar::protocol::roomKey;
namespace protocol = quillmar::protocol;
namespace base = quillmar::base;
using quillmar::fuzzing::require;
using json = nlohmann::json;

const roomKey fuzzKey{"AAECAwQFBgcICQoLDA0ODw", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8"};


// Stands in for the connection service so that fuzzed payloads get past the
// signature and reach the grant's JSON rules.
struct Service {
  EVP_PKEY* key = nullptr;
  std::string publicKey;

  Service() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    require(ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1, "keygen");
    EVP_PKEY_CTX_free(ctx);
    std::array<std::uint8_t, 32> raw{};
    std::size_t n = raw.size();
    require(EVP_PKEY_get_raw_public_key(key, raw.data(), &n) == 1, "public key");
    publicKey = base::base64urlEncode(raw);
  }

  std::string sign(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::array<std::uint8_t, 64> sig{};
    std::size_t n = sig.size();
    require(md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(md, sig.data(), &n, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1,
          "sign");
    EVP_MD_CTX_free(md);
    return base::base64urlEncode(sig);
  }
};

const Service& service() {
  static const Service s;  // lives for the process; the leak checker ignores statics
  return s;
}

std::vector<std::string_view> split(std::string_view in, std::size_t count) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    auto nl = in.find('\n');
    if (nl == in.npos) break;
    fields.push_back(in.substr(0, nl));
    in.remove_prefix(nl + 1);
  }
  fields.push_back(in);
  fields.resize(count);
  return fields;
}

int64_t parseNow(std::string_view text) {
  int64_t v = 0;
  for (char c : text.substr(0, 18)) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
  }
  return v;
}

void checkGrant(const base::Result<protocol::sessionGrant>& g, std::string_view payload, std::string_view room,
                int64_t now) {
  if (!g) {
    require(g.error().text() == protocol::invalidGrantText, "one grant error");
    return;
  }
  require(payload.size() <= protocol::grantPayloadLimit, "payload limit");
  require(g->Scope == protocol::sessionGrantScope, "scope");
  require(g->Room == room && protocol::shortIDPattern.matches(room), "room");
  require(protocol::accountPattern.matches(g->Account), "account");
  require(now < g->Expires, "expiry");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = split(std::string_view(reinterpret_cast<const char*>(data), size), 9);
  const std::string_view kind = f[0], iv = f[1], sealed = f[2], plaintext = f[3], grantJson = f[4],
                         signature = f[5], grantKey = f[6], room = f[7];
  const int64_t now = parseNow(f[8]);

  // Whatever arrives from the network.
  if (auto opened = protocol::open(fuzzKey, kind, iv, sealed); opened) require(!opened->is_discarded(), "opened value");

  // Any plaintext behind a valid tag: opens exactly when it is JSON.
  std::array<std::uint8_t, protocol::negotiationNonceSize> nonce{};
  for (std::size_t i = 0; i < nonce.size() && i < iv.size(); ++i) nonce[i] = static_cast<std::uint8_t>(iv[i]);
  if (plaintext.size() <= protocol::negotiationDataLimit - protocol::negotiationTagSize) {
    auto e = protocol::sealPlaintext(fuzzKey, kind, plaintext, nonce);
    require(e.has_value(), "seal plaintext");
    auto opened = protocol::open(fuzzKey, kind, e->iv, e->data);
    const json direct = json::parse(plaintext, nullptr, false);
    if (!direct.is_discarded() && !plaintext.starts_with("\xEF\xBB\xBF")) {
      require(opened && *opened == direct, "plaintext opens as its JSON");
      // And the value sealed anew comes back the same.
      auto again = protocol::seal(fuzzKey, kind, direct);
      require(again.has_value(), "seal");
      auto reopened = protocol::open(fuzzKey, kind, again->iv, again->data);
      require(reopened && *reopened == direct, "seal then open");
      require(!protocol::open(fuzzKey, std::string(kind) + "x", again->iv, again->data), "kind bound");
    }
  }

  // Raw grant fields as a controller sends them.
  checkGrant(protocol::verifySessionGrant(grantJson, signature, grantKey, room, now), grantJson, room, now);

  // A grant the service really signed, to reach the payload's rules.
  const std::string payload = base::base64urlEncode(grantJson);
  const std::string sig = service().sign(payload);
  checkGrant(protocol::verifySessionGrant(payload, sig, service().publicKey, room, now), payload, room, now);
  return 0;
}
