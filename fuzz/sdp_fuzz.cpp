// Offers come from the controller through the room, answers from a peer we
// offered to. Besides crashes and sanitizer findings, this checks what the
// transport relies on in an accepted description, and that our answer to any
// accepted offer reads back with the m-lines matched.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "require.h"
#include "rtc/sdp.h"

namespace {

using namespace quillmar::rtc::sdp;

using quillmar::fuzzing::require;

// Aborts on the first property an accepted description lacks. dataMedia is checked as an index
// into media before dataChannelMedia is called, so that call never reaches past the m-lines.
void checkAccepted(const SessionDescription& d) {
  require(d.dataMedia < d.media.size(), "data m-line exists");
  require(d.media.size() <= maxMedia, "m-line bound");
  const auto& app = d.dataChannelMedia();
  require(app.isDataChannel() && !app.rejected(), "data m-line usable");
  const auto& t = d.transport;
  require(t.iceUfrag.size() >= 4 && t.iceUfrag.size() <= 256, "ufrag length");
  require(t.icePwd.size() >= 22 && t.icePwd.size() <= 256, "pwd length");
  require(!t.fingerprints.empty(), "fingerprint present");
  for (const auto& f : t.fingerprints)
    require(f.digest.size() == 32 || f.digest.size() == 48 || f.digest.size() == 64, "digest length");
  require(t.sctpPort != 0, "sctp port");
  // The candidate bound grows with the m-line count. With 3 m-lines, at most 3 ×
  // maxCandidatesPerMedia candidates may be accepted.
  require(t.candidates.size() <= maxCandidatesPerMedia * d.media.size(), "candidate bound");
  for (const auto& c : t.candidates) {
    require(c.component >= 1 && c.component <= 256, "candidate component");
    require(!c.address.empty(), "candidate address");
  }
  (void)hasH264Offer(d);
}

// Local transport that every written answer carries. Its 9-character ufrag, 24-character password
// and 32-byte digest fall inside the ranges checkAccepted demands when an answer is read back.
LocalTransport ours() {
  LocalTransport t;
  t.iceUfrag = "fuzzUfrag";
  t.icePwd = "fuzzPasswordFuzzPassword";
  t.fingerprint.algorithm = "sha-256";
  t.fingerprint.digest.assign(32, 0x5A);
  Candidate c;
  c.foundation = "1";
  c.priority = 2130706431;
  c.ip = quillmar::base::parseIP("10.0.0.1");
  c.address = "10.0.0.1";
  c.port = 50000;
  t.candidates.push_back(c);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The same bytes are tried first as an answer and then as an offer, so one input exercises both
  // parsers. An accepted answer must have settled its role rather than left it as actpass.
  if (auto answer = parseAnswer(text)) {
    checkAccepted(*answer);
    require(answer->transport.setup != Setup::actpass, "answer role");
  } else {
    // Even a rejected input must come back with a non-empty error text.
    require(!answer.error().text().empty(), "error has a text");
  }

  auto offer = parseOffer(text);
  if (!offer) {
    require(!offer.error().text().empty(), "error has a text");
    return 0;
  }
  checkAccepted(*offer);

  // Our answer to an accepted offer is parsed back. It must keep one m-line per offered m-line, in
  // order, with the same mids.
  const auto reply = writeAnswer(*offer, ours());
  auto back = parseAnswer(reply);
  require(back.has_value(), "our answer parses");
  require(back->media.size() == offer->media.size(), "answer keeps every m-line");
  require(back->dataMedia == offer->dataMedia, "answer accepts the data m-line");
  for (std::size_t i = 0; i < offer->media.size(); ++i) {
    require(back->media[i].mid == offer->media[i].mid, "answer keeps mids in order");
    require(back->media[i].rejected() == (i != offer->dataMedia), "answer rejects the rest");
  }
  // The answer's setup role must never equal the offer's, so the two sides do not both claim the
  // same role.
  require(back->transport.setup != offer->transport.setup, "answer role differs");
  return 0;
}
