#pragma once
// The offer a controller seals into a pairing room: its session description,
// its name and what it asks for.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "protocol/sealing.h"

namespace quillmar::protocol {

struct rtcOffer {
  struct {
    std::string type;
    std::string sdp;
  } SDP;
  std::string Name;
  bool Video = false;
  bool InputOnly = false;
  bool DisplaySwitch = false;
  bool VideoSwitch = false;
  std::string Quality;
  std::optional<protocol::signedGrant> AccountGrant;
  std::string Controller;
};

// Members of the wrong JSON type make the offer unreadable; unknown ones are
// ignored.
base::Result<rtcOffer> decodeOffer(const nlohmann::json& v);

}  // namespace quillmar::protocol
