#pragma once
// Our peer connection: ICE on libnice, DTLS on OpenSSL, data channels on
// usrsctp, joined on one transport thread per connection.
//
// Threads: libnice's loop hands packets to the transport thread, which
// decrypts them and runs SCTP; every callback to the host (connection state,
// new channels, channel events) runs there, in order. close() must not be
// called while holding a lock that a callback takes.

#include <memory>

#include "base/error.h"
#include "rtc/peer_connection.h"

namespace quillmar::rtc {

base::Result<std::shared_ptr<PeerConnection>> newPeerConnection(const Settings& settings);

}  // namespace quillmar::rtc
