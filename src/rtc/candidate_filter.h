#pragma once
// Which remote candidates the host lets ICE use.

#include "base/ip.h"
#include "rtc/peer_connection.h"
#include "rtc/sdp.h"

namespace quillmar::rtc {

// Same-network sessions: a remote address is usable when it is private IPv4,
// or when both it and our configured address are loopback.
bool sameNetworkPeer(const base::IPAddress& remote, const base::IPAddress& local);
CandidateFilter sameNetworkFilter(base::IPAddress local);

// A candidate from a remote description we may pair with: UDP, component 1,
// a literal IPv4 address (mDNS ".local" names are never resolved) that the
// filter accepts.
bool usableRemoteCandidate(const sdp::Candidate& c, const CandidateFilter& accept);

}  // namespace quillmar::rtc
