/*
 * Turns a controller's JSON offer into an rtcOffer. Any known member of the wrong JSON type fails
 * the whole offer with one message; missing or null members keep the struct's defaults.
 */
#include "protocol/offer.h"

#include <type_traits>

namespace quillmar::protocol {

namespace {

template <class T>
bool readOfferMember(const nlohmann::json& o, const char* key, T& out) {
  auto it = o.find(key);
  // Absent or null counts as success and leaves out untouched, so false and empty strings stay as
  // defaults.
  if (it == o.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  // The type was checked just above, so this read matches the JSON value's type.
  out = it->get<T>();
  return true;
}

}  // namespace

base::Result<rtcOffer> decodeOffer(const nlohmann::json& v) {
  const auto bad = [] { return base::fail("offer is not a valid object"); };
  if (!v.is_object()) return bad();
  rtcOffer o;
  if (auto sdp = v.find("sdp"); sdp != v.end() && !sdp->is_null()) {
    if (!sdp->is_object() || !readOfferMember(*sdp, "type", o.SDP.type) ||
        !readOfferMember(*sdp, "sdp", o.SDP.sdp))
      return bad();
  }
  if (!readOfferMember(v, "name", o.Name) || !readOfferMember(v, "h264", o.Video) ||
      !readOfferMember(v, "input_only", o.InputOnly) || !readOfferMember(v, "display_switch", o.DisplaySwitch) ||
      !readOfferMember(v, "h264_display_switch", o.VideoSwitch) || !readOfferMember(v, "quality", o.Quality) ||
      !readOfferMember(v, "controller", o.Controller))
    return bad();
  // AccountGrant is set only after both grant members read correctly; an empty object still gives
  // a grant, with empty payload and signature.
  if (auto g = v.find("account_grant"); g != v.end() && !g->is_null()) {
    if (!g->is_object()) return bad();
    signedGrant grant;
    if (!readOfferMember(*g, "payload", grant.payload) || !readOfferMember(*g, "signature", grant.signature))
      return bad();
    o.AccountGrant = grant;
  }
  return o;
}

}  // namespace quillmar::protocol
