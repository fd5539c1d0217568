#pragma once
// What the controller seals into a pairing room, and the checks on it, as
// the session runner takes them.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "protocol/offer.h"
#include "protocol/pair_message.h"
#include "protocol/sealing.h"

namespace quillmar::host {

using protocol::decodeOffer;
using protocol::rtcOffer;
using protocol::acceptableName;

}  // namespace quillmar::host
