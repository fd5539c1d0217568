#pragma once
// Pairing rooms at the connection service: short-lived mailboxes for the
// sealed offer and answer.

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::host {

struct easyPair {
  std::string id;         // 22 characters
  std::string secret;     // 43 characters; never sent to the service
  std::string hostToken;  // 43 characters
  std::string origin;     // the connection service's base URL
  base::ContextPtr ctx;
  base::CancelFn cancel;
  std::chrono::system_clock::time_point expires{};
  // Set for a room a saved controller asked for.
  std::string requiredAccount;
  std::string savedID;
  std::string controllerID;
  bool trusted = false;
  bool worldwide = false;

  // A call to origin + "/api/pairings" + suffix; the host token is the
  // bearer except for the registration itself (empty suffix).
  base::Result<nlohmann::json> request(const base::ContextPtr& callCtx, std::string_view method,
                                       const std::string& suffix, const std::optional<nlohmann::json>& body,
                                       bool decode) const;
  // Seals value as the room's answer and puts it into the room.
  base::Result<void> publish(const nlohmann::json& value) const;
  // Deletes the room at the service within 3 seconds, whatever the room's
  // own context says; errors are ignored.
  void remove() const;
};

// 16 random bytes as 22 characters of base64url.
std::string newRoomID();

// An https origin: scheme "https", a host, an optional port, nothing else.
bool isHTTPSOrigin(std::string_view url);

// What the pairing QR code carries.
std::string pairingLink(const easyPair& room);

}  // namespace quillmar::host
