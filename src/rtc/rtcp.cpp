/*
 * Parses an RTCP compound into what a media sender needs, and writes a sender report with a CNAME
 * chunk. parseRtcp walks the packets by their length words and dispatches on the packet type and
 * the five-bit count field to the local readers. The readers append into one RtcpSummary:
 * reception reports about our SSRC, NACKed sequence numbers, picture-loss and full-intra requests,
 * transport-wide feedback and a REMB value. Any malformed packet fails the whole compound.
 */
#include "rtc/rtcp.h"

#include "rtc/big_endian.h"

#include <algorithm>
#include <cstring>

namespace quillmar::rtc {

namespace {

constexpr std::uint8_t senderReportType = 200;
constexpr std::uint8_t receiverReportType = 201;
constexpr std::uint8_t sdesType = 202;
constexpr std::uint8_t transportFeedbackType = 205;  // RTPFB
constexpr std::uint8_t payloadFeedbackType = 206;    // PSFB

// Reads one 24-byte report block; the caller has already checked that the bytes exist.
ReceptionReport readReport(const std::uint8_t* p) {
  ReceptionReport r;
  r.ssrc = be::load32(p);
  r.fractionLost = p[4];
  // 24-bit two's complement.
  const std::uint32_t lost = be::load24(p + 5);
  // Sign-extends bit 23: 0xFFFFFF becomes -1, while 0x000005 stays 5.
  r.cumulativeLost = static_cast<std::int32_t>(lost & 0x800000 ? lost | 0xff000000u : lost);
  r.highestSequence = be::load32(p + 8);
  r.jitter = be::load32(p + 12);
  r.lastSenderReport = be::load32(p + 16);
  r.delaySinceLastSenderReport = be::load32(p + 20);
  return r;
}

base::Result<void> readReports(std::span<const std::uint8_t> blocks, unsigned count, std::uint32_t ssrc,
                               RtcpSummary& out) {
  // All count blocks are checked before any is read; count is at most 31, so 24 * count cannot
  // overflow. Blocks about other SSRCs are skipped.
  if (blocks.size() < 24u * count) return base::fail("rtcp report blocks truncated");
  for (unsigned i = 0; i < count; ++i) {
    auto r = readReport(blocks.data() + 24 * i);
    if (r.ssrc == ssrc) out.reports.push_back(r);
  }
  return {};
}

base::Result<void> readNacks(std::span<const std::uint8_t> fci, RtcpSummary& out) {
  // Each 4-byte entry is a packet id and a mask of the 16 ids after it. For example, id 100 with
  // mask 0x0005 yields 100, 101 and 103.
  if (fci.size() % 4 != 0) return base::fail("rtcp nack truncated");
  for (std::size_t at = 0; at < fci.size(); at += 4) {
    const std::uint16_t id = be::load16(&fci[at]);
    const std::uint16_t mask = be::load16(&fci[at + 2]);
    // Room for the id plus all 16 masked ids is checked first, so nacks never exceeds
    // maxRtcpNacks.
    if (out.nacks.size() + 17 > maxRtcpNacks) return base::fail("rtcp nack too long");
    out.nacks.push_back(id);
    for (int bit = 0; bit < 16; ++bit)
      if (mask & (1u << bit)) out.nacks.push_back(static_cast<std::uint16_t>(id + bit + 1));
  }
  return {};
}

base::Result<TransportFeedback> readTransportFeedback(std::span<const std::uint8_t> fci) {
  if (fci.size() < 8) return base::fail("transport feedback too short");
  TransportFeedback f;
  f.base = be::load16(&fci[0]);
  const std::size_t count = be::load16(&fci[2]);
  if (count > maxFeedbackPackets) return base::fail("transport feedback too long");
  const std::uint32_t ref = be::load24(&fci[4]);
  // The 24-bit signed reference time counts 64 ms units; for example, 2 becomes 128000 µs.
  f.referenceUs = static_cast<std::int64_t>(ref & 0x800000 ? static_cast<std::int32_t>(ref | 0xff000000u)
                                                           : static_cast<std::int32_t>(ref)) *
                  64000;
  f.feedbackCount = fci[7];

  // Status symbols: 0 not received, 1 small delta, 2 large or negative delta.
  std::vector<std::uint8_t> symbols;
  symbols.reserve(count);
  std::size_t at = 8;
  while (symbols.size() < count) {
    if (at + 2 > fci.size()) return base::fail("transport feedback chunks truncated");
    const std::uint16_t chunk = be::load16(&fci[at]);
    at += 2;
    const std::size_t left = count - symbols.size();
    // Run-length chunk: two bits of symbol, then a 13-bit run. For example, 0x2005 is symbol 1
    // repeated 5 times.
    if ((chunk & 0x8000) == 0) {
      const std::uint8_t symbol = (chunk >> 13) & 0x3;
      const std::size_t run = chunk & 0x1fff;
      if (symbol == 3) return base::fail("transport feedback reserved status");
      if (run == 0 || run > left) return base::fail("transport feedback run out of range");
      symbols.insert(symbols.end(), run, symbol);
    } else if ((chunk & 0x4000) == 0) {
      // One-bit vector chunk: fourteen symbols of 0 or 1. Bits past the status count are ignored.
      for (int i = 13; i >= 0 && symbols.size() < count; --i) symbols.push_back((chunk >> i) & 0x1);
    } else {
      // Two-bit vector chunk: seven symbols, read from bit 12 down to bit 0.
      for (int i = 12; i >= 0 && symbols.size() < count; i -= 2) {
        const std::uint8_t symbol = (chunk >> i) & 0x3;
        if (symbol == 3) return base::fail("transport feedback reserved status");
        symbols.push_back(symbol);
      }
    }
  }
  // Deltas follow the chunks, one per received packet, in 250 µs units: one unsigned byte for
  // symbol 1, two signed bytes for symbol 2. Deltas 4 then 8 after 128000 give 129000 and 131000.
  // A lost packet keeps the previous arrival and is marked not received.
  std::int64_t arrival = f.referenceUs;
  f.packets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    TransportFeedback::Packet p{static_cast<std::uint16_t>(f.base + i), symbols[i] != 0, 0};
    if (symbols[i] == 1) {
      if (at + 1 > fci.size()) return base::fail("transport feedback deltas truncated");
      arrival += 250 * static_cast<std::int64_t>(fci[at]);
      at += 1;
    } else if (symbols[i] == 2) {
      if (at + 2 > fci.size()) return base::fail("transport feedback deltas truncated");
      arrival += 250 * static_cast<std::int64_t>(static_cast<std::int16_t>(be::load16(&fci[at])));
      at += 2;
    }
    p.arrivalUs = arrival;
    f.packets.push_back(p);
  }
  // What is left can only be padding to the word.
  if (fci.size() - at > 3) return base::fail("transport feedback has trailing bytes");
  return f;
}

base::Result<void> readRemb(std::span<const std::uint8_t> fci, RtcpSummary& out) {
  // Application feedback without the "REMB" tag is ignored, not refused.
  if (fci.size() < 8 || std::memcmp(fci.data(), "REMB", 4) != 0) return {};  // another application feedback
  const unsigned exponent = fci[5] >> 2;
  const std::uint64_t mantissa = (static_cast<std::uint64_t>(fci[5] & 0x3) << 16) | be::load16(&fci[6]);
  // The mantissa is 18 bits, so exponents up to 46 fit in 64 bits; larger ones saturate. For
  // example, mantissa 1000 with exponent 10 gives 1024000.
  out.remb = exponent > 46 ? UINT64_MAX : mantissa << exponent;
  return {};
}

}  // namespace

base::Result<RtcpSummary> parseRtcp(std::span<const std::uint8_t> compound, std::uint32_t mediaSsrc) {
  RtcpSummary out;
  if (compound.size() < 4) return base::fail("rtcp packet too short");
  std::size_t at = 0;
  while (at < compound.size()) {
    if (compound.size() - at < 4) return base::fail("rtcp header truncated");
    const std::uint8_t* h = &compound[at];
    if ((h[0] >> 6) != 2) return base::fail("rtcp version is not 2");
    // The length field is words minus one: a value of 6 means 28 bytes including the header.
    const std::size_t length = 4 * (static_cast<std::size_t>(be::load16(h + 2)) + 1);
    if (length > compound.size() - at) return base::fail("rtcp length too long");
    std::span<const std::uint8_t> body = compound.subspan(at + 4, length - 4);
    if (h[0] & 0x20) {
      // Only the last packet of a compound may be padded.
      if (at + length != compound.size()) return base::fail("rtcp padding before the end");
      // The last byte counts the padding bytes, itself included.
      const std::size_t padding = compound[at + length - 1];
      if (padding == 0 || padding > body.size()) return base::fail("rtcp padding too long");
      body = body.first(body.size() - padding);
    }
    // The low five bits are the report count for SR and RR, and the feedback message type for
    // RTPFB and PSFB.
    const unsigned count = h[0] & 0x1f;
    switch (h[1]) {
      case senderReportType:
        // Report blocks follow the 24 bytes of sender SSRC and sender info; in an RR they follow
        // only the reporter's SSRC.
        if (body.size() < 24) return base::fail("rtcp sender report too short");
        if (auto r = readReports(body.subspan(24), count, mediaSsrc, out); !r) return base::fail(r.error());
        break;
      case receiverReportType:
        if (body.size() < 4) return base::fail("rtcp receiver report too short");
        if (auto r = readReports(body.subspan(4), count, mediaSsrc, out); !r) return base::fail(r.error());
        break;
      case transportFeedbackType:
      case payloadFeedbackType: {
        if (body.size() < 8) return base::fail("rtcp feedback too short");
        // Offset 4 holds the media source SSRC, after the feedback sender's SSRC.
        const std::uint32_t media = be::load32(&body[4]);
        const auto fci = body.subspan(8);
        // Message types: RTPFB 1 is generic NACK and 15 is transport-wide; PSFB 1 is PLI, 4 is FIR
        // and 15 is application feedback.
        if (h[1] == transportFeedbackType && count == 1) {
          if (media != mediaSsrc) break;
          if (auto r = readNacks(fci, out); !r) return base::fail(r.error());
        } else if (h[1] == transportFeedbackType && count == 15) {
          // Transport-wide: about every source on the transport.
          if (out.transportFeedback.size() >= 64) return base::fail("too many transport feedback packets");
          auto f = readTransportFeedback(fci);
          if (!f) return base::fail(f.error());
          out.transportFeedback.push_back(std::move(*f));
        } else if (h[1] == payloadFeedbackType && count == 1) {
          if (media == mediaSsrc) out.pictureLoss = true;
        } else if (h[1] == payloadFeedbackType && count == 4) {
          // FIR entries are 8 bytes, each starting with the SSRC it asks for; any entry naming
          // ours sets fullIntra.
          if (fci.size() % 8 != 0) return base::fail("rtcp fir truncated");
          for (std::size_t i = 0; i < fci.size(); i += 8)
            if (be::load32(&fci[i]) == mediaSsrc) out.fullIntra = true;
        } else if (h[1] == payloadFeedbackType && count == 15) {
          if (auto r = readRemb(fci, out); !r) return base::fail(r.error());
        }
        break;
      }
      default:
        break;  // SDES, BYE, APP and the rest say nothing to a sender
    }
    at += length;
  }
  return out;
}

std::vector<std::uint8_t> writeSenderReport(const SenderReport& sr, std::string_view cname) {
  std::vector<std::uint8_t> out;
  out.reserve(28 + 12 + cname.size() + 4);
  // Version 2, no padding, zero report blocks; the length word 6 gives 28 bytes.
  out.push_back(0x80);
  out.push_back(senderReportType);
  be::append16(out, 6);
  be::append32(out, sr.ssrc);
  // The 64-bit NTP time is written as its high 32 bits and then its low 32 bits.
  be::append32(out, static_cast<std::uint32_t>(sr.ntp >> 32));
  be::append32(out, static_cast<std::uint32_t>(sr.ntp));
  be::append32(out, sr.rtpTimestamp);
  be::append32(out, sr.packetCount);
  be::append32(out, sr.octetCount);

  // SDES: one chunk, CNAME item, then at least one zero byte to the word.
  const std::size_t name = std::min<std::size_t>(cname.size(), 255);
  const std::size_t chunk = 4 + 2 + name;
  // The +1 guarantees at least one terminating zero before rounding up to the word. With an 8-byte
  // CNAME, chunk 14 pads to 16, and the length word 4 equals the total words minus one.
  const std::size_t padded = (chunk + 1 + 3) / 4 * 4;
  // Version 2 with a source count of one chunk.
  out.push_back(0x81);
  out.push_back(sdesType);
  be::append16(out, static_cast<std::uint16_t>(padded / 4));
  be::append32(out, sr.ssrc);
  out.push_back(1);  // CNAME
  out.push_back(static_cast<std::uint8_t>(name));
  out.insert(out.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(name));
  out.insert(out.end(), padded - chunk, 0);
  return out;
}

}  // namespace quillmar::rtc
