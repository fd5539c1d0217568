#pragma once
// The controller's side of pairing, as the web app plays it: read the link,
// derive the viewer token, get an account grant, protocol::seal the offer into the
// room and read the sealed answer.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "host/relay.h"
#include "protocol/sealing.h"

namespace quillmar::testing {

class ScriptedController {
 public:
  static std::optional<ScriptedController> fromLink(const std::string& link) {
    const std::string marker = "/app#connect=";
    auto at = link.find(marker);
    if (at == std::string::npos) return std::nullopt;
    ScriptedController c;
    c.origin = link.substr(0, at);
    std::string rest = link.substr(at + marker.size());
    if (rest.ends_with("&worldwide=1")) {
      c.worldwide = true;
      rest.resize(rest.size() - 12);
    }
    auto dot = rest.find('.');
    if (dot == std::string::npos) return std::nullopt;
    c.room = rest.substr(0, dot);
    c.secret = rest.substr(dot + 1);
    return c;
  }

  base::Result<protocol::signedGrant> grant(const std::string& credential) const {
    auto r = host::relayRequest(base::background(), origin, "POST", "/api/grants", credential,
                                nlohmann::json{{"room", room}}, true);
    if (!r) return base::fail(r.error());
    return r->get<protocol::signedGrant>();
  }

  base::Result<nlohmann::json> sendOffer(const nlohmann::json& offer) const {
    auto sealed = protocol::seal(key(), "offer", offer);
    if (!sealed) return base::fail(sealed.error());
    return host::relayRequest(base::background(), origin, "PUT", "/api/pairings/" + room + "/offer",
                              protocol::viewerToken(secret), nlohmann::json(*sealed), false);
  }

  // The opened answer, or null while there is none yet.
  base::Result<nlohmann::json> answer() const {
    auto r = host::relayRequest(base::background(), origin, "GET", "/api/pairings/" + room + "/answer",
                                protocol::viewerToken(secret), std::nullopt, true);
    if (!r) return base::fail(r.error());
    if (!r->is_object() || !r->contains("envelope") || (*r)["envelope"].is_null()) return nlohmann::json();
    auto env = (*r)["envelope"].get<protocol::envelope>();
    return protocol::open(key(), "answer", env.iv, env.data);
  }

  // Polls for the answer; null when none came within the limit.
  base::Result<nlohmann::json> waitAnswer(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto a = answer();
      if (!a || !a->is_null() || std::chrono::steady_clock::now() > until) return a;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static nlohmann::json offer(const std::string& name) {
    return {{"sdp", {{"type", "offer"}, {"sdp", "v=0\r\n"}}}, {"name", name}, {"quality", "smooth"}};
  }

  std::string origin, room, secret;
  bool worldwide = false;

 private:
  protocol::roomKey key() const { return {room, secret}; }
};

}  // namespace quillmar::testing
