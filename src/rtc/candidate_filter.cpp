/*
 * Decides which remote ICE candidates get paired: usableRemoteCandidate checks transport,
 * component and IPv4 form, then defers to a filter such as the one sameNetworkFilter builds.
 */
#include "rtc/candidate_filter.h"

namespace quillmar::rtc {

bool sameNetworkPeer(const base::IPAddress& remote, const base::IPAddress& local) {
  if (remote.isIPv4() && remote.isPrivate()) return true;
  return local.isLoopback() && remote.isLoopback();
}

CandidateFilter sameNetworkFilter(base::IPAddress local) {
  // Captures local by value, so the filter outlives the caller's address.
  return [local](const base::IPAddress& remote) { return sameNetworkPeer(remote, local); };
}

bool usableRemoteCandidate(const sdp::Candidate& c, const CandidateFilter& accept) {
  if (c.transport != "udp" || c.component != 1 || !c.ip || !c.ip->isIPv4()) return false;
  // An empty filter rejects every candidate.
  return accept && accept(*c.ip);
}

}  // namespace quillmar::rtc
