/*
 * Parses SDP offers and answers for a connection whose data channel m-line is required, and writes
 * the matching answer or a data-only offer. parse walks the text line by line and checks each
 * line's form against the size limits. Attributes before the first m-line go to the session level,
 * later ones to the latest m-line. After the last line it resolves one transport for the data
 * channel from the application m-line, then the first BUNDLE tag's m-line, then the session level.
 * chooseVideo picks an H264 payload type from the offer. writeAnswer echoes every offered m-line
 * in order, accepting only the data m-line and the chosen video.
 */
#include "rtc/sdp.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace quillmar::rtc::sdp {

namespace {

using base::fail;
using base::Result;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 8839 ice-char.
bool isIceChar(char c) { return isAlnum(c) || c == '+' || c == '/'; }

// RFC 4566 token-char.
bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u <= 0x27) || u == 0x2A || u == 0x2B || u == 0x2D || u == 0x2E ||
         (u >= 0x30 && u <= 0x39) || (u >= 0x41 && u <= 0x5A) || (u >= 0x5E && u <= 0x7E);
}

bool allOf(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

// Non-empty, at most maxLen token-chars; the default of 64 applies unless a caller passes a
// tighter bound, as fingerprint hash names (16) and mids (32) do.
bool isToken(std::string_view s, std::size_t maxLen = 64) {
  return !s.empty() && s.size() <= maxLen && allOf(s, isTokenChar);
}

// "UDP/TLS/RTP/SAVPF": tokens joined by '/'.
bool isProtocol(std::string_view s) {
  // Each '/'-separated part must be non-empty, so "UDP//TLS" and a leading or trailing slash fail;
  // the loop returns true once no slash follows start.
  if (s.empty() || s.size() > 64) return false;
  std::size_t start = 0;
  while (true) {
    auto slash = s.find('/', start);
    auto part = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || !allOf(part, [](char c) { return isTokenChar(c) && c != '/'; })) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Checks only the character set and total length, not the dot-separated structure.
bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  return allOf(s, [](char c) { return isAlnum(c) || c == '-' || c == '.'; });
}

// Digits only, so signs, spaces and hex are refused before from_chars runs; more than 20 digits
// cannot fit 64 bits, and from_chars reports overflow for 20-digit values past UINT64_MAX. Leading
// zeros pass: "007" gives 7, while "65536" with max 65535 gives nullopt.
std::optional<std::uint64_t> parseUint(std::string_view s, std::uint64_t max) {
  if (s.empty() || s.size() > 20 || !allOf(s, isDigit)) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// ASCII-only and locale-free; bytes outside A-Z are copied unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Comparing sizes first avoids building two lowercase copies when the lengths already differ.
bool equalsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// Splits on runs of spaces.
std::vector<std::string_view> fields(std::string_view s) {
  // Tabs are not separators, and empty or all-space input yields no fields.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::pair<std::string_view, std::string_view> splitFirst(std::string_view s, char sep) {
  // Without sep the whole input is the first half and the second is empty, so
  // "a=end-of-candidates" reads as a name with an empty value.
  auto p = s.find(sep);
  if (p == std::string_view::npos) return {s, {}};
  return {s.substr(0, p), s.substr(p + 1)};
}

int hexValue(char c) {
  // -1 marks a non-hex character so the fingerprint parser can refuse the line.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t digestSize(std::string_view algorithm) {
  // Digest length in bytes for the hashes accepted; 0 tells parseFingerprint the hash is
  // unsupported. The caller passes the name already lowercased.
  if (algorithm == "sha-256") return 32;
  if (algorithm == "sha-384") return 48;
  if (algorithm == "sha-512") return 64;
  return 0;
}

// "sha-256 AB:CD:..."; hashes we do not support come back with an empty digest.
Result<Fingerprint> parseFingerprint(std::string_view value) {
  // The digest is hex pairs joined by ':', so n bytes take 3n-1 characters and the length mod 3
  // must be 2. The loop reads the pair at i and checks the ':' before it. Example: "AB:CD" has
  // size 5, reads 0xAB at 0, checks ':' at 2, reads 0xCD at 3. The 64*3 bound caps the digest at
  // 64 bytes.
  auto f = fields(value);
  if (f.size() != 2 || !isToken(f[0], 16)) return fail("malformed fingerprint");
  Fingerprint out;
  out.algorithm = lower(f[0]);
  const auto hex = f[1];
  if (hex.size() % 3 != 2 || hex.size() > 64 * 3) return fail("malformed fingerprint");
  for (std::size_t i = 0; i < hex.size(); i += 3) {
    if (i > 0 && hex[i - 1] != ':') return fail("malformed fingerprint");
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("malformed fingerprint");
    out.digest.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  const auto want = digestSize(out.algorithm);
  // An unsupported hash is kept with an empty digest, so parse still sees that a fingerprint line
  // was present and can report "unsupported fingerprint hash" rather than "missing fingerprint".
  if (want == 0) {
    out.digest.clear();
  } else if (out.digest.size() != want) {
    return fail("malformed fingerprint");
  }
  return out;
}

Result<Setup> parseSetup(std::string_view v) {
  // Only these three roles are accepted; any other value fails the whole parse.
  if (v == "actpass") return Setup::actpass;
  if (v == "active") return Setup::active;
  if (v == "passive") return Setup::passive;
  return fail("unsupported setup role");
}

std::optional<Direction> parseDirection(std::string_view name) {
  if (name == "sendrecv") return Direction::sendrecv;
  if (name == "sendonly") return Direction::sendonly;
  if (name == "recvonly") return Direction::recvonly;
  if (name == "inactive") return Direction::inactive;
  return std::nullopt;
}

// Transport attributes that may stand at session or media level.
struct TransportAttrs {
  // An empty string means not seen yet, which is how duplicates are detected; that is also why an
  // empty value is refused rather than stored.
  std::string iceUfrag, icePwd;
  std::vector<std::string> iceOptions;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  bool endOfCandidates = false;
};

// Handles the attributes both levels share; false when the name is not one.
Result<bool> transportAttribute(std::string_view name, std::string_view value, TransportAttrs& t) {
  // The result is an error for a malformed or repeated value, true when the attribute was
  // consumed, and false when the name is none of these so the caller goes on to its own
  // attributes.
  if (name == "ice-ufrag") {
    if (!t.iceUfrag.empty()) return fail("duplicate ice-ufrag");
    if (value.empty()) return fail("invalid ice credentials");
    t.iceUfrag = value;
    return true;
  }
  if (name == "ice-pwd") {
    if (!t.icePwd.empty()) return fail("duplicate ice-pwd");
    if (value.empty()) return fail("invalid ice credentials");
    t.icePwd = value;
    return true;
  }
  if (name == "ice-options") {
    // Repeated ice-options lines append; options past the 16th are dropped without failing.
    for (auto o : fields(value))
      if (t.iceOptions.size() < 16) t.iceOptions.emplace_back(o);
    return true;
  }
  if (name == "fingerprint") {
    // A malformed fingerprint fails the parse; up to 8 are kept per level and a 9th fails.
    auto f = parseFingerprint(value);
    if (!f) return fail(f.error());
    if (t.fingerprints.size() >= 8) return fail("too many fingerprints");
    t.fingerprints.push_back(std::move(*f));
    return true;
  }
  if (name == "setup") {
    if (t.setup) return fail("duplicate setup");
    auto s = parseSetup(value);
    if (!s) return fail(s.error());
    t.setup = *s;
    return true;
  }
  if (name == "end-of-candidates") {
    // The flag is set whatever the value holds.
    t.endOfCandidates = true;
    return true;
  }
  return false;
}

// One m-line plus what parse holds back until all lines are read: its own transport attributes and
// its explicit direction, which are resolved against the session level afterwards.
struct ParsedMedia {
  Media media;
  TransportAttrs transport;
  std::optional<Direction> direction;
};

// Only codecs created from the m= line's numeric formats are found; an attribute naming another
// payload type, or one over 127, matches nothing and is ignored.
Codec* codecFor(Media& m, std::string_view ptText) {
  auto pt = parseUint(ptText, 127);
  if (!pt) return nullptr;
  for (auto& c : m.codecs)
    if (c.payloadType == *pt) return &c;
  return nullptr;
}

// Codec attributes never fail the parse: malformed or unknown ones are dropped. first is the
// payload type (for extmap the id and direction, for ssrc the source) and rest is what follows the
// first space.
void mediaCodecAttribute(std::string_view name, std::string_view value, Media& m) {
  auto [first, rest] = splitFirst(value, ' ');
  if (name == "rtpmap") {
    Codec* c = codecFor(m, first);
    if (!c) return;
    auto parts = fields(rest);
    if (parts.size() != 1) return;
    // "H264/90000" gives name H264, clock 90000 and no channel count; "opus/48000/2" also sets
    // channels to 2, and a count that does not parse is stored as 0.
    auto [codecName, clockAndChannels] = splitFirst(parts[0], '/');
    auto [clock, channels] = splitFirst(clockAndChannels, '/');
    auto rate = parseUint(clock, 0xFFFFFFFF);
    if (!isToken(codecName) || !rate) return;
    c->name = codecName;
    c->clockRate = static_cast<std::uint32_t>(*rate);
    if (!channels.empty()) c->channels = static_cast<std::uint32_t>(parseUint(channels, 255).value_or(0));
  } else if (name == "fmtp") {
    if (Codec* c = codecFor(m, first)) c->fmtp = rest;
  } else if (name == "rtcp-fb") {
    if (rest.empty()) return;
    // "*" applies the feedback line to every codec of this m-line, each capped at 16 entries.
    if (first == "*") {
      for (auto& c : m.codecs)
        if (c.feedback.size() < 16) c.feedback.emplace_back(rest);
    } else if (Codec* c = codecFor(m, first)) {
      if (c->feedback.size() < 16) c->feedback.emplace_back(rest);
    }
  } else if (name == "extmap") {
    auto parts = fields(rest);
    // "3/sendonly uri" yields id 3 and direction "sendonly"; id 0 or above 255 is dropped, as is
    // every extmap past the 32nd.
    auto [idText, direction] = splitFirst(first, '/');
    auto id = parseUint(idText, 255);
    if (!id || *id == 0 || parts.empty() || m.extmaps.size() >= 32) return;
    m.extmaps.push_back(Extmap{static_cast<std::uint16_t>(*id), std::string(direction), std::string(parts[0])});
  } else if (name == "ssrc") {
    auto ssrc = parseUint(first, 0xFFFFFFFF);
    if (!ssrc) return;
    auto v = static_cast<std::uint32_t>(*ssrc);
    // Repeated a=ssrc lines for one source record it once; sources past the 32nd are dropped.
    if (std::find(m.ssrcs.begin(), m.ssrcs.end(), v) == m.ssrcs.end() && m.ssrcs.size() < 32) m.ssrcs.push_back(v);
  } else if (name == "msid") {
    // The whole value is stored, and a later msid line replaces an earlier one.
    m.msid = value;
  }
}

// Needs kind, port, protocol and at least one format. More formats than maxCodecsPerMedia fail
// rather than being cut.
Result<Media> parseMediaLine(std::string_view value) {
  auto f = fields(value);
  if (f.size() < 4) return fail("malformed media line");
  Media m;
  if (!isToken(f[0], 32)) return fail("malformed media line");
  m.kind = f[0];
  auto port = parseUint(f[1], 65535);
  if (!port) return fail("malformed media line");
  m.port = static_cast<std::uint16_t>(*port);
  if (!isProtocol(f[2])) return fail("malformed media line");
  m.protocol = f[2];
  if (f.size() - 3 > maxCodecsPerMedia) return fail("too many media formats");
  for (std::size_t i = 3; i < f.size(); ++i) {
    if (!isToken(f[i])) return fail("malformed media line");
    m.formats.emplace_back(f[i]);
  }
  // Only protocols containing "RTP" get codecs, one per numeric format; a UDP/DTLS/SCTP line with
  // webrtc-datachannel gets none.
  if (m.protocol.find("RTP") != std::string::npos) {
    for (const auto& fmt : m.formats)
      if (auto pt = parseUint(fmt, 127)) {
        Codec c;
        c.payloadType = static_cast<std::uint8_t>(*pt);
        m.codecs.push_back(std::move(c));
      }
  }
  return m;
}

// Presence is checked by the caller; this checks the ice-char set and lengths: ufrag 4 to 256, pwd
// 22 to 256.
bool validIceCredentials(std::string_view ufrag, std::string_view pwd) {
  return ufrag.size() >= 4 && ufrag.size() <= 256 && allOf(ufrag, isIceChar) && pwd.size() >= 22 &&
         pwd.size() <= 256 && allOf(pwd, isIceChar);
}

// Priority and type are not compared, so the same candidate listed again with another priority
// counts as a duplicate and the first copy is kept.
bool sameCandidate(const Candidate& a, const Candidate& b) {
  return a.foundation == b.foundation && a.component == b.component && a.transport == b.transport &&
         a.address == b.address && a.port == b.port;
}

// The only difference between the kinds is that an answer may not carry actpass.
enum class Kind { offer, answer };

Result<SessionDescription> parse(std::string_view text, Kind kind) {
  // Bounds the whole text before any scanning; per-line limits follow inside the loop.
  if (text.size() > maxSdpBytes) return fail("sdp too large");

  SessionDescription out;
  TransportAttrs session;
  std::optional<Direction> sessionDirection;
  std::vector<ParsedMedia> media;
  std::size_t lineCount = 0;
  bool sawVersion = false;

  std::size_t pos = 0;
  // Lines end at LF with an optional CR before it; blank lines are skipped and do not count toward
  // maxLines.
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (++lineCount > maxLines) return fail("too many sdp lines");
    if (line.size() > maxLineBytes) return fail("sdp line too long");
    // Each line must be a lowercase letter, '=', then a value; any control character other than
    // tab fails the whole parse.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return fail("malformed sdp line");
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) return fail("malformed sdp line");
    }
    const char type = line[0];
    const auto value = line.substr(2);

    // The first non-empty line must be exactly "v=0"; nothing else is read before it.
    if (!sawVersion) {
      if (type != 'v' || value != "0") return fail("missing version line");
      sawVersion = true;
      continue;
    }

    // An m= line opens a new section; every attribute after it belongs to that section until the
    // next m= line.
    if (type == 'm') {
      if (media.size() >= maxMedia) return fail("too many m-lines");
      auto m = parseMediaLine(value);
      if (!m) return fail(m.error());
      media.push_back(ParsedMedia{.media = std::move(*m), .transport = {}, .direction = {}});
      continue;
    }
    // Only the origin line before the first m-line is read, and one with fewer than two fields is
    // ignored; s=, t=, c=, b= and other line types are skipped.
    if (type == 'o' && media.empty()) {
      auto f = fields(value);
      if (f.size() >= 2) {
        out.originUsername = f[0];
        out.sessionId = f[1];
      }
      continue;
    }
    if (type != 'a') continue;

    auto [name, attrValue] = splitFirst(value, ':');

    // Before any m-line: session-level transport attributes, the BUNDLE group and a session
    // direction.
    if (media.empty()) {
      auto handled = transportAttribute(name, attrValue, session);
      if (!handled) return fail(handled.error());
      if (*handled) continue;
      if (name == "group") {
        auto f = fields(attrValue);
        // Only the first BUNDLE group is kept; later groups and other group semantics are ignored.
        if (!f.empty() && f[0] == "BUNDLE" && out.bundle.empty()) {
          if (f.size() - 1 > maxMedia) return fail("malformed bundle group");
          for (std::size_t i = 1; i < f.size(); ++i) out.bundle.emplace_back(f[i]);
        }
      } else if (auto d = parseDirection(name)) {
        // A later direction attribute replaces an earlier one.
        sessionDirection = d;
      }
      continue;
    }

    // Media level: transport attributes first, then the attributes only an m-line may carry.
    auto& pm = media.back();
    auto& m = pm.media;
    auto handled = transportAttribute(name, attrValue, pm.transport);
    if (!handled) return fail(handled.error());
    if (*handled) continue;
    if (name == "candidate") {
      if (m.candidates.size() >= maxCandidatesPerMedia) return fail("too many candidates");
      auto c = parseCandidate(attrValue);
      if (!c) return fail(c.error());
      m.candidates.push_back(std::move(*c));
    } else if (name == "mid") {
      // A repeated mid within one m-line fails here; repeats across m-lines are checked after the
      // loop.
      if (!m.mid.empty()) return fail("duplicate mid");
      if (!isToken(attrValue, 32)) return fail("invalid mid");
      m.mid = attrValue;
    } else if (name == "rtcp-mux") {
      m.rtcpMux = true;
    } else if (name == "bundle-only") {
      m.bundleOnly = true;
    } else if (name == "sctp-port") {
      if (m.sctpPort) return fail("duplicate sctp-port");
      auto p = parseUint(attrValue, 65535);
      // Port 0 is refused, as is anything over 65535.
      if (!p || *p == 0) return fail("invalid sctp-port");
      m.sctpPort = static_cast<std::uint16_t>(*p);
    } else if (name == "max-message-size") {
      if (m.maxMessageSize) return fail("duplicate max-message-size");
      // Any 64-bit value is accepted, 0 included; absence is handled by the default further down.
      auto s = parseUint(attrValue, UINT64_MAX);
      if (!s) return fail("invalid max-message-size");
      m.maxMessageSize = *s;
    } else if (auto d = parseDirection(name)) {
      pm.direction = d;
    } else {
      // Everything unrecognised so far is tried as a codec attribute, which never fails.
      mediaCodecAttribute(name, attrValue, m);
    }
  }
  // Reached when the text was empty or held only blank lines.
  if (!sawVersion) return fail("missing version line");

  // Mids must tell the m-lines apart.
  for (std::size_t i = 0; i < media.size(); ++i)
    for (std::size_t j = i + 1; j < media.size(); ++j)
      if (!media[i].media.mid.empty() && media[i].media.mid == media[j].media.mid) return fail("duplicate mid");

  for (auto& pm : media) {
    // Direction precedence: the m-line's own, then the session's, then sendrecv. Each m-line's
    // transport copy is its own level only; inheritance applies only to the data transport below.
    pm.media.direction = pm.direction.value_or(sessionDirection.value_or(Direction::sendrecv));
    pm.media.iceUfrag = pm.transport.iceUfrag;
    pm.media.icePwd = pm.transport.icePwd;
    pm.media.fingerprints = pm.transport.fingerprints;
    pm.media.setup = pm.transport.setup;
    pm.media.endOfCandidates = pm.transport.endOfCandidates;
  }

  // The data channel's m-line.
  std::optional<std::size_t> data;
  // The first application m-line that is not rejected and is a data channel wins; an application
  // m-line of another shape before it only changes the error message.
  bool unsupportedApplication = false;
  for (std::size_t i = 0; i < media.size(); ++i) {
    const auto& m = media[i].media;
    if (m.kind != "application" || m.rejected()) continue;
    if (m.isDataChannel()) {
      data = i;
      break;
    }
    unsupportedApplication = true;
  }
  if (!data) return fail(unsupportedApplication ? "unsupported data channel transport" : "no application m-line");
  out.dataMedia = *data;

  // Transport attributes: the application m-line, then the BUNDLE tag, then
  // the session level.
  const auto& app = media[*data];
  // The data m-line is bundled when its mid appears in the group; the group's first mid names the
  // tag m-line whose transport is the second level.
  const bool bundled = !app.media.mid.empty() &&
                       std::find(out.bundle.begin(), out.bundle.end(), app.media.mid) != out.bundle.end();
  const TransportAttrs* tag = nullptr;
  if (bundled) {
    // If no m-line carries the tag's mid, tag stays null and that level is skipped.
    for (const auto& pm : media)
      if (pm.media.mid == out.bundle.front()) tag = &pm.transport;
  }
  std::vector<const TransportAttrs*> levels{&app.transport};
  if (tag) levels.push_back(tag);
  levels.push_back(&session);

  auto& t = out.transport;
  // ufrag and pwd come together from the first level that has either, so a level with only a ufrag
  // makes the parse fail instead of borrowing a pwd from a lower level.
  for (const auto* l : levels)
    if (!l->iceUfrag.empty() || !l->icePwd.empty()) {
      t.iceUfrag = l->iceUfrag;
      t.icePwd = l->icePwd;
      break;
    }
  if (t.iceUfrag.empty() || t.icePwd.empty()) return fail("missing ice credentials");
  if (!validIceCredentials(t.iceUfrag, t.icePwd)) return fail("invalid ice credentials");

  for (const auto* l : levels)
    if (!l->iceOptions.empty()) {
      t.iceOptions = l->iceOptions;
      break;
    }

  const std::vector<Fingerprint>* fps = nullptr;
  // Fingerprints are taken from the first level that has any, never merged across levels; entries
  // with unsupported hashes are then filtered out.
  for (const auto* l : levels)
    if (!l->fingerprints.empty()) {
      fps = &l->fingerprints;
      break;
    }
  if (!fps) return fail("missing fingerprint");
  for (const auto& f : *fps)
    if (!f.digest.empty()) t.fingerprints.push_back(f);
  if (t.fingerprints.empty()) return fail("unsupported fingerprint hash");

  std::optional<Setup> setup;
  for (const auto* l : levels)
    if (l->setup) {
      setup = l->setup;
      break;
    }
  if (!setup) return fail("missing setup role");
  // An offer may leave the role open; an answer must fix it.
  if (kind == Kind::answer && *setup == Setup::actpass) return fail("answer setup must be active or passive");
  t.setup = *setup;

  // end-of-candidates holds if the session level or any m-line carrying the transport says so.
  t.endOfCandidates = session.endOfCandidates;
  // Carrying m-lines are the data m-line plus, when bundled, every non-rejected m-line in the
  // group. Their candidates are merged, keeping the first copy, so a candidate listed on both the
  // audio and data m-lines appears once.
  for (const auto& pm : media) {
    const bool carries = &pm == &app || (bundled && !pm.media.rejected() &&
                                         std::find(out.bundle.begin(), out.bundle.end(), pm.media.mid) != out.bundle.end());
    if (!carries) continue;
    t.endOfCandidates = t.endOfCandidates || pm.transport.endOfCandidates;
    for (const auto& c : pm.media.candidates) {
      if (std::none_of(t.candidates.begin(), t.candidates.end(), [&](const Candidate& x) { return sameCandidate(x, c); }))
        t.candidates.push_back(c);
    }
  }
  // Defaults apply only when the data m-line omits the attribute.
  t.sctpPort = app.media.sctpPort.value_or(defaultSctpPort);
  t.maxMessageSize = app.media.maxMessageSize.value_or(defaultMaxMessageSize);

  // Media keep offer order, so dataMedia and the indexes chooseVideo returns stay valid.
  out.media.reserve(media.size());
  for (auto& pm : media) out.media.push_back(std::move(pm.media));
  return out;
}

// actpass and passive offers both get active; only an active offer gets passive.
std::string setupAnswerFor(Setup offered) { return offered == Setup::active ? "passive" : "active"; }

// Candidates go on the port and address of the m= and c= lines.
void writeMediaLine(std::string& s, const LocalTransport& local, std::string_view rest) {
  // The first IPv4 candidate supplies the m= port and c= address; without one the line carries
  // port 9 and 0.0.0.0.
  std::string addr = "0.0.0.0";
  std::uint16_t port = 9;
  for (const auto& c : local.candidates)
    if (c.ip && c.ip->isIPv4()) {
      addr = c.ip->toString();
      port = c.port;
      break;
    }
  // rest is "<kind> <protocol> <formats>", and the port is spliced in after the first word, e.g.
  // "application 9 UDP/DTLS/SCTP webrtc-datachannel".
  s += "m=" + std::string(rest.substr(0, rest.find(' '))) + " " + std::to_string(port) + " " +
       std::string(rest.substr(rest.find(' ') + 1)) + "\r\n";
  s += "c=IN IP4 " + addr + "\r\n";
}

// ICE and DTLS, the same on every bundled m-line.
void writeIceAndDtls(std::string& s, const LocalTransport& local, std::string_view setup) {
  // The same credentials, fingerprint and role go on each accepted m-line.
  s += "a=ice-ufrag:" + local.iceUfrag + "\r\n";
  s += "a=ice-pwd:" + local.icePwd + "\r\n";
  s += "a=fingerprint:" + local.fingerprint.algorithm + " " + formatFingerprint(local.fingerprint) + "\r\n";
  s += "a=setup:" + std::string(setup) + "\r\n";
}

void writeCandidates(std::string& s, const LocalTransport& local) {
  // Candidates are written in the order held in local.
  for (const auto& c : local.candidates) s += "a=" + formatCandidate(c) + "\r\n";
  if (local.endOfCandidates) s += "a=end-of-candidates\r\n";
}

// The data m-line of both offers and answers; a=mid is written only when the offer gave one.
void writeTransport(std::string& s, const LocalTransport& local, std::string_view setup, std::string_view mid) {
  writeMediaLine(s, local, "application UDP/DTLS/SCTP webrtc-datachannel");
  if (!mid.empty()) s += "a=mid:" + std::string(mid) + "\r\n";
  writeIceAndDtls(s, local, setup);
  s += "a=sctp-port:" + std::to_string(local.sctpPort) + "\r\n";
  s += "a=max-message-size:" + std::to_string(local.maxMessageSize) + "\r\n";
  writeCandidates(s, local);
}

void writeVideo(std::string& s, const LocalTransport& local, std::string_view setup, const Media& offered,
                const VideoAnswer& v) {
  // The answered video is always sendonly with one H264 payload type and one source, and carries
  // the transport-cc extmap only when an id was chosen.
  const std::string pt = std::to_string(v.payloadType);
  writeMediaLine(s, local, "video " + offered.protocol + " " + pt);
  if (!offered.mid.empty()) s += "a=mid:" + offered.mid + "\r\n";
  writeIceAndDtls(s, local, setup);
  if (v.transportWideCc) s += "a=extmap:" + std::to_string(v.transportWideCc) + " " + std::string(transportWideCcUri) + "\r\n";
  s += "a=sendonly\r\n";
  s += "a=msid:" + v.streamId + " " + v.trackId + "\r\n";
  s += "a=rtcp-mux\r\n";
  s += "a=rtpmap:" + pt + " H264/90000\r\n";
  for (const auto& f : v.feedback) s += "a=rtcp-fb:" + pt + " " + f + "\r\n";
  s += "a=fmtp:" + pt + " " + v.fmtp + "\r\n";
  s += "a=ssrc:" + std::to_string(v.ssrc) + " cname:" + v.cname + "\r\n";
  s += "a=ssrc:" + std::to_string(v.ssrc) + " msid:" + v.streamId + " " + v.trackId + "\r\n";
  writeCandidates(s, local);
}

// A format parameter's value in "a=b;c=d", or empty.
std::string_view fmtpValue(std::string_view fmtp, std::string_view name) {
  // Items split on ';' with leading spaces trimmed; the name matches ignoring case and must be
  // followed by '='; the first match wins. Example:
  // "level-asymmetry-allowed=1;packetization-mode=1" with "packetization-mode" gives "1".
  while (!fmtp.empty()) {
    const auto end = std::min(fmtp.find(';'), fmtp.size());
    auto item = fmtp.substr(0, end);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item[name.size()] == '=' && equalsNoCase(item.substr(0, name.size()), name))
      return item.substr(name.size() + 1);
    // Drops the item and its ';'; the min keeps the index in range when the last item has no ';'.
    fmtp.remove_prefix(std::min(end + 1, fmtp.size()));
  }
  return {};
}

// 0 constrained baseline, 1 baseline, 2 any other profile.
int profileRank(std::string_view fmtp) {
  // The first two hex digits are read as the profile and the next two as its constraint bits; an
  // id that is not six characters ranks 2. Example: "42e01f" gives profile 0x42, constraints 0xe0
  // with 0x40 set, rank 0; "42001f" gives constraints 0x00 and rank 1.
  const auto id = fmtpValue(fmtp, "profile-level-id");
  if (id.size() != 6) return 2;
  const auto hex = [](char c) { return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0'; };
  const int profile = hex(id[0]) * 16 + hex(id[1]);
  const int constraints = hex(id[2]) * 16 + hex(id[3]);
  // RFC 6184's table of profile-iop bits that make a stream constrained baseline.
  if ((profile == 0x42 && (constraints & 0x40)) || (profile == 0x4d && (constraints & 0x80)) ||
      (profile == 0x58 && (constraints & 0xc0) == 0xc0))
    return 0;
  return profile == 0x42 ? 1 : 2;
}

std::string sessionHeader(const LocalTransport& local) {
  // The session id comes from local; the origin version stays 2 and the origin address is fixed.
  return "v=0\r\no=- " + std::to_string(local.sessionId) + " 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
}

}  // namespace

const char* toString(Setup s) {
  switch (s) {
    case Setup::actpass: return "actpass";
    case Setup::active: return "active";
    case Setup::passive: return "passive";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

const char* toString(Direction d) {
  switch (d) {
    case Direction::sendrecv: return "sendrecv";
    case Direction::sendonly: return "sendonly";
    case Direction::recvonly: return "recvonly";
    case Direction::inactive: return "inactive";
  }
  return "?";
}

const char* toString(CandidateType t) {
  switch (t) {
    case CandidateType::host: return "host";
    case CandidateType::srflx: return "srflx";
    case CandidateType::prflx: return "prflx";
    case CandidateType::relay: return "relay";
  }
  return "?";
}

bool Media::isDataChannel() const {
  // Exact, case-sensitive match with exactly one format; anything else is an unsupported
  // application m-line to parse.
  return kind == "application" && protocol == "UDP/DTLS/SCTP" && formats.size() == 1 &&
         formats[0] == "webrtc-datachannel";
}

Result<Candidate> parseCandidate(std::string_view text) {
  // Accepts the bare form, the "candidate:" form and the full "a=candidate:" line. Fields:
  // foundation, component, transport, priority, address, port, "typ", type, then name-value pairs;
  // 8 to 32 fields in all.
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  auto f = fields(text);
  if (f.size() < 8 || f.size() > 32 || f[6] != "typ") return fail("malformed candidate");
  Candidate c;
  if (f[0].size() > 32 || f[0].empty() || !allOf(f[0], isIceChar)) return fail("malformed candidate");
  c.foundation = f[0];
  auto component = parseUint(f[1], 256);
  // Component must be 1 to 256.
  if (!component || *component == 0) return fail("malformed candidate");
  c.component = static_cast<std::uint32_t>(*component);
  if (f[2].size() > 16 || !allOf(f[2], isAlnum)) return fail("malformed candidate");
  // Stored lowercase, so "UDP" becomes "udp" and compares equal in sameCandidate.
  c.transport = lower(f[2]);
  auto priority = parseUint(f[3], 0xFFFFFFFF);
  if (!priority) return fail("malformed candidate");
  c.priority = static_cast<std::uint32_t>(*priority);
  // ip is set only for address literals; a host name passes the check with ip empty, and address
  // keeps the text as written.
  c.ip = base::parseIP(f[4]);
  if (!c.ip && !isHostName(f[4])) return fail("malformed candidate");
  c.address = f[4];
  auto port = parseUint(f[5], 65535);
  if (!port) return fail("malformed candidate");
  c.port = static_cast<std::uint16_t>(*port);
  if (f[7] == "host") {
    c.type = CandidateType::host;
  } else if (f[7] == "srflx") {
    c.type = CandidateType::srflx;
  } else if (f[7] == "prflx") {
    c.type = CandidateType::prflx;
  } else if (f[7] == "relay") {
    c.type = CandidateType::relay;
  } else {
    return fail("malformed candidate");
  }
  // Extensions come in name-value pairs; we read raddr and rport.
  if ((f.size() - 8) % 2 != 0) return fail("malformed candidate");
  for (std::size_t i = 8; i < f.size(); i += 2) {
    if (f[i] == "raddr") {
      if (!base::parseIP(f[i + 1]) && !isHostName(f[i + 1])) return fail("malformed candidate");
      c.relatedAddress = f[i + 1];
    } else if (f[i] == "rport") {
      auto rp = parseUint(f[i + 1], 65535);
      if (!rp) return fail("malformed candidate");
      c.relatedPort = static_cast<std::uint16_t>(*rp);
    }
  }
  return c;
}

// Writes the fields back in parse order; only raddr and rport survive as extensions, since parse
// keeps no others.
std::string formatCandidate(const Candidate& c) {
  std::string s = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " + c.transport + " " +
                  std::to_string(c.priority) + " " + c.address + " " + std::to_string(c.port) + " typ " +
                  toString(c.type);
  if (!c.relatedAddress.empty()) s += " raddr " + c.relatedAddress;
  if (c.relatedPort) s += " rport " + std::to_string(*c.relatedPort);
  return s;
}

std::string formatFingerprint(const Fingerprint& f) {
  // Uppercase hex pairs joined by ':'; an empty digest gives an empty string.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < f.digest.size(); ++i) {
    if (i > 0) s += ':';
    s += hex[f.digest[i] >> 4];
    s += hex[f.digest[i] & 0xF];
  }
  return s;
}

Result<SessionDescription> parseOffer(std::string_view text) { return parse(text, Kind::offer); }
Result<SessionDescription> parseAnswer(std::string_view text) { return parse(text, Kind::answer); }

// Looser than chooseVideo: packetization mode is not checked and sendonly video counts, so true
// here does not mean chooseVideo finds a codec.
bool hasH264Offer(const SessionDescription& offer) {
  for (const auto& m : offer.media) {
    if (m.kind != "video" || m.rejected() || m.direction == Direction::inactive) continue;
    for (const auto& c : m.codecs)
      if (equalsNoCase(c.name, "H264") && c.clockRate == 90000) return true;
  }
  return false;
}

// The first eligible video m-line with a usable codec decides; an m-line offered sendonly is
// skipped because the answer only sends. Within it the lowest profileRank wins, and ties keep the
// earlier codec.
std::optional<VideoAnswer> chooseVideo(const SessionDescription& offer) {
  static constexpr std::string_view wanted[] = {"nack", "nack pli", "ccm fir", "transport-cc"};
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    if (m.kind != "video" || m.rejected() || m.direction == Direction::inactive || m.direction == Direction::sendonly)
      continue;
    const Codec* best = nullptr;
    for (const auto& c : m.codecs) {
      if (!equalsNoCase(c.name, "H264") || c.clockRate != 90000 || fmtpValue(c.fmtp, "packetization-mode") != "1")
        continue;
      if (!best || profileRank(c.fmtp) < profileRank(best->fmtp)) best = &c;
    }
    if (!best) continue;
    VideoAnswer v;
    v.media = i;
    v.payloadType = best->payloadType;
    // Feedback kept is the fixed list in list order, limited to what the chosen codec offered,
    // matched ignoring case and written back in this spelling.
    for (auto w : wanted)
      if (std::any_of(best->feedback.begin(), best->feedback.end(), [&](const auto& f) { return equalsNoCase(f, w); }))
        v.feedback.emplace_back(w);
    // Only ids 1 to 14 are taken for transport-cc; if several extmaps match, the last wins.
    for (const auto& e : m.extmaps)
      if (e.uri == transportWideCcUri && e.id >= 1 && e.id <= 14) v.transportWideCc = static_cast<std::uint8_t>(e.id);
    return v;
  }
  return std::nullopt;
}

std::string writeAnswer(const SessionDescription& offer, const LocalTransport& local,
                        const std::optional<VideoAnswer>& video) {
  std::string s = sessionHeader(local);
  // Only the data m-line and the chosen video are accepted; every other m-line is answered
  // rejected.
  const auto accepted = [&](std::size_t i) { return i == offer.dataMedia || (video && video->media == i); };
  std::string group;
  // The group lists offered tags in offer order, keeping only those of accepted m-lines; with
  // none, no group line is written.
  for (const auto& mid : offer.bundle)
    for (std::size_t i = 0; i < offer.media.size(); ++i)
      if (accepted(i) && !mid.empty() && offer.media[i].mid == mid) group += " " + mid;
  if (!group.empty()) s += "a=group:BUNDLE" + group + "\r\n";
  // One role for every accepted m-line, derived from the role resolved for the data transport.
  const std::string setup = setupAnswerFor(offer.transport.setup);
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    if (i == offer.dataMedia) {
      writeTransport(s, local, setup, m.mid);
      continue;
    }
    if (video && video->media == i) {
      writeVideo(s, local, setup, m, *video);
      continue;
    }
    // Rejected: port 0, the offer's first format, the mid kept so the browser
    // can match the m-line.
    s += "m=" + m.kind + " 0 " + m.protocol + " " + (m.formats.empty() ? std::string("0") : m.formats[0]) + "\r\n";
    s += "c=IN IP4 0.0.0.0\r\n";
    if (!m.mid.empty()) s += "a=mid:" + m.mid + "\r\n";
  }
  return s;
}

std::string writeOffer(const LocalTransport& local) {
  // Offers only the data channel, bundled under mid "0" and leaving the DTLS role to the answerer.
  std::string s = sessionHeader(local);
  s += "a=group:BUNDLE 0\r\n";
  writeTransport(s, local, "actpass", "0");
  return s;
}

}  // namespace quillmar::rtc::sdp
