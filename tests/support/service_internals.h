/*
 * Lets a test run the Service's internal steps one at a time, each call forwarded unchanged to the
 * same-named member of the Service it wraps. The steps cover activating a pending request,
 * cleaning up a session, opening and clearing a room, and publishing and clearing a request. It
 * holds only a reference, so the Service must outlive it.
 */
#pragma once
// The runner's own steps, for tests that drive them one at a time rather
// than through a whole pairing.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/service.h"

namespace quillmar::host {

struct ServiceInternals {
  // Bound by reference at construction; every forwarder acts on this same Service.
  Service& svc;

  bool activate(const std::shared_ptr<pending>& request, const std::shared_ptr<session>& s, bool approved) {
    return svc.activate(request, s, approved);
  }
  void cleanup(const std::shared_ptr<session>& s) { svc.cleanup(s); }
  void recordServerError(const std::optional<base::Error>& err) { svc.recordServerError(err); }
  base::Result<void> sendApproval(session& s, nlohmann::json fields, Device device) {
    return svc.sendApproval(s, std::move(fields), std::move(device));
  }
  void closeTransport(session& s) { svc.closeTransport(s); }
  void easyError(const easyPair* room, const std::string& text) { svc.easyError(room, text); }
  bool openRoom(const std::shared_ptr<easyPair>& room) { return svc.openRoom(room); }
  void clearRoom(const easyPair* room) { svc.clearRoom(room); }
  bool publishRequest(const easyPair* room, const std::shared_ptr<pending>& request) {
    return svc.publishRequest(room, request);
  }
  void clearRequest(const std::shared_ptr<pending>& request) { svc.clearRequest(request); }
};

// Builds the wrapper by value around the given Service, which keeps owning its own state.
inline ServiceInternals internals(Service& svc) { return ServiceInternals{svc}; }

}  // namespace quillmar::host
