/*
 * Turns each HTTP request into a Response. handle cuts the query, sends non-/api paths to
 * staticFile, and splits the rest into parts for pairings (in-memory rooms), account sign-in,
 * grants, saved PCs and worldwide leases. Handlers parse their own JSON bodies and authorize with
 * the bearer token: by its SHA-256 against room, saved-PC or lease hashes, or through
 * Accounts::accountFor. They then map the Rooms, SavedPCs and Leases status enums to HTTP codes
 * with JSON error texts. Where a body is malformed, access is checked first. Busy and rate-limit
 * answers carry Retry-After.
 */
#include "relay/api.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "relay/crypto.h"

namespace quillmar::relay {

namespace {

using nlohmann::json;

// jsonContentType compares the lower-cased media type against this, so it must itself be lower
// case.
constexpr std::string_view jsonType = "application/json";
constexpr std::size_t ivLimit = 64;
// A sealed message is at most 45,000 bytes, which is 60,000 base64url characters.
constexpr std::size_t dataLimit = 60000;
// A saved PC's command is a few hundred characters; its mailbox is kept on
// disk, so it holds no more than this.
constexpr std::size_t commandDataLimit = 2048;
constexpr std::size_t savedNameLimit = 256;

Response answer(int status, std::string contentType, std::string body) {
  Response r;
  r.status = status;
  r.contentType = std::move(contentType);
  r.body = std::move(body);
  return r;
}

Response jsonAnswer(int status, const json& body) { return answer(status, std::string(jsonType), body.dump()); }

Response errorAnswer(int status, std::string_view text) { return jsonAnswer(status, json{{"error", text}}); }

Response noContent() { return answer(204, {}, {}); }

Response notFound() { return errorAnswer(404, "Not found."); }

// Adds WWW-Authenticate: Bearer, the scheme HTTP expects a 401 to name.
Response unauthorized() {
  auto r = errorAnswer(401, "A valid bearer token is required.");
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

// A 405 lists the allowed methods in Allow, for example "GET, PUT".
Response methodNotAllowed(std::string_view allow) {
  auto r = errorAnswer(405, "This method is not allowed here.");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

// The cause goes only to stderr. The client always receives the same fixed text, so file paths and
// error details stay out of the body.
Response internalError(std::string_view what) {
  std::fprintf(stderr, "quillmar-relay: %.*s\n", static_cast<int>(what.size()), what.data());
  return errorAnswer(500, "The service could not complete the request.");
}

Response badJson() { return errorAnswer(400, "The request body is not valid JSON."); }

// A zero or negative wait is raised to 1 second, so Retry-After: 0 is never sent.
Response withRetry(Response r, std::chrono::seconds after) {
  r.headers.emplace_back("Retry-After", std::to_string(std::max<std::int64_t>(after.count(), 1)));
  return r;
}

// full and ownerFull leave the switch and end in a 503 with retry as Retry-After. Callers without
// a better estimate get the 1-second default.
Response fromStatus(RoomStatus s, std::chrono::seconds retry = std::chrono::seconds(1)) {
  switch (s) {
    case RoomStatus::ok:
      return noContent();
    case RoomStatus::notFound:
      return notFound();
    case RoomStatus::unauthorized:
      return unauthorized();
    case RoomStatus::conflict:
      return errorAnswer(409, "This room already has that message.");
    case RoomStatus::full:
    case RoomStatus::ownerFull:
      break;
  }
  return withRetry(errorAnswer(503, "The service is busy. Try again later."), retry);
}

// Lower-case ASCII, for header values compared without regard to case.
std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "application/json", with any parameters and in any case. A page on another
// site can send a body without asking first only as a form or plain text,
// so a JSON type proves the browser asked the service before sending.
bool jsonContentType(std::string_view value) {
  // Parameters after ';' are dropped and spaces and tabs trimmed, so " Application/JSON ;
  // charset=utf-8" is accepted.
  auto type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return lowerASCII(type) == jsonType;
}

// The token of an "Authorization: Bearer <token>" header, or empty.
std::string_view bearerToken(std::string_view header) {
  // The scheme matches in any case and must be followed by more text. "BEARER abc" gives "abc".
  // "Bearer" or "Bearer " alone gives empty, because the header must be longer than "bearer ".
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return {};
  }
  auto token = header.substr(scheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  return token;
}

// Hash of the bearer token; an absent token gets a value no stored hash equals.
std::string bearerHash(const Request& r) {
  auto token = bearerToken(r.authorization);
  return token.empty() ? std::string() : sha256Hex(token);
}

// Non-JSON and JSON that is not an object, such as an array or a string, both yield nullopt.
std::optional<json> parseObject(std::string_view body) {
  auto v = json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

bool base64urlText(const json& v, std::size_t maxLength) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // Empty strings and strings longer than maxLength fail before isBase64url is consulted.
  return !s.empty() && s.size() <= maxLength && isBase64url(s, s.size());
}

// The default limit serves room offers and answers; commandSaved passes the smaller
// commandDataLimit.
std::optional<Envelope> parseEnvelope(const json& v, std::size_t limit = dataLimit) {
  if (!v.is_object() || !v.contains("iv") || !v.contains("data") || !base64urlText(v["iv"], ivLimit) ||
      !base64urlText(v["data"], limit))
    return std::nullopt;
  return Envelope{v["iv"].get<std::string>(), v["data"].get<std::string>()};
}

// A missing envelope is sent as {"envelope": null}, so "nothing waiting" still gets a 200 with a
// JSON object.
json envelopeJson(const std::optional<Envelope>& e) {
  if (!e) return json{{"envelope", nullptr}};
  return json{{"envelope", {{"iv", e->iv}, {"data", e->data}}}};
}

// Every answer but the successes, which differ by route.
Response fromSaved(const SavedAnswer& a) {
  switch (a.status) {
    case SavedStatus::notFound:
      return notFound();
    case SavedStatus::deleted:
      return jsonAnswer(404, json{{"code", "saved_pc_missing"}, {"error", "This saved PC was removed."}});
    case SavedStatus::unauthorized:
      return unauthorized();
    case SavedStatus::idTaken:
      return errorAnswer(409, "A saved PC with this id already exists.");
    case SavedStatus::accountFull:
      return errorAnswer(409, "This account has as many saved PCs as it may have. Forget one before saving another.");
    case SavedStatus::otherAccount:
      return errorAnswer(400, "The grant is for another account than this saved PC.");
    case SavedStatus::hostHashFixed:
      return errorAnswer(400, "The host hash of a saved PC cannot change.");
    case SavedStatus::full:
      return withRetry(errorAnswer(503, "The service holds too many saved PCs. Try again later."), a.retryAfter);
    case SavedStatus::tooOften:
      return withRetry(errorAnswer(429, "This saved PC is asked too often. Wait a moment and try again."),
                       a.retryAfter);
    // A loaded status is answered as busy, with the wait carried in the saved answer.
    case SavedStatus::loaded:
      return withRetry(errorAnswer(503, "The service is busy. Try again later."), a.retryAfter);
    // Callers handle ok and created before calling this, so reaching here is logged and answered
    // as a 500.
    case SavedStatus::ok:
    case SavedStatus::created:
      break;
  }
  return internalError("unexpected saved-pc status");
}

// A name fit to show in a list: UTF-8 text without control characters.
bool usableName(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // Same rules as Accounts::checkName, but with a 256-byte bound. Length is checked before UTF-8
  // validation, so oversized text is not scanned.
  if (s.empty() || s.size() > savedNameLimit || !base::validUTF8(s)) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool idText(const json& o, const char* key, std::size_t length) {
  return o.contains(key) && o[key].is_string() && isBase64url(o[key].get_ref<const std::string&>(), length);
}

// All five fields must be present and well formed. Any failure yields nullopt without naming the
// field. The signature is only checked later, by checkComputerProof.
std::optional<ComputerProof> parseProof(const json& v) {
  if (!v.is_object() || !idText(v, "id", 22) || !idText(v, "public_key", 43) || !idText(v, "controller", 22) ||
      !idText(v, "signature", 86) || !v.contains("name") || !usableName(v["name"]))
    return std::nullopt;
  return ComputerProof{v["id"].get<std::string>(), v["public_key"].get<std::string>(),
                       v["controller"].get<std::string>(), v["name"].get<std::string>(),
                       v["signature"].get<std::string>()};
}

// Splits at every '/' and keeps empty parts. "a//b" gives {a, "", b} and "a/" gives {a, ""}, both
// of which handle answers with 404. An empty path gives one empty part.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

Api::Api(Rooms& rooms, Accounts& accounts, const GrantKey& key, const WebRoot* web, Clock clock, SavedPCs* saved,
         Leases* leases, Throttles* throttles)
    : rooms_(rooms),
      accounts_(accounts),
      key_(key),
      web_(web),
      clock_(std::move(clock)),
      saved_(saved),
      leases_(leases),
      throttles_(throttles) {}

// The query is cut first, so "/api/pairings?x=1" counts as memory-only while "/api/pairingsX"
// counts as touching files.
bool Api::touchesFiles(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  // Rooms live in memory only; every other route reads or writes a file.
  return !(path == "/api/pairings" || path.starts_with("/api/pairings/"));
}

// Checks run in a fixed order: static files, body size (413), content type (415), then routing. An
// unknown /api path with an oversized body therefore gets 413, not 404.
Response Api::handle(const Request& r) const {
  std::string_view path = r.target.substr(0, r.target.find('?'));
  if (path != "/api" && !path.starts_with("/api/")) return staticFile(r.method, path);
  if (r.body.size() > bodyLimit) return errorAnswer(413, "The request body is too large.");
  // POST and PUT need a JSON type even with an empty body; any other method needs one only when it
  // sends a body.
  if ((r.method == "POST" || r.method == "PUT" || !r.body.empty()) && !jsonContentType(r.contentType))
    return errorAnswer(415, "The request body must be JSON, sent with Content-Type: application/json.");

  if (path == "/api") return notFound();
  const auto now = clock_();
  // "/api/" alone leaves one empty part and so gets 404.
  auto parts = splitPath(path.substr(std::string_view("/api/").size()));
  for (auto part : parts)
    if (part.empty()) return notFound();
  if (!parts.empty() && parts[0] == "pairings") return pairings(r.method, parts, r, now);
  // Saved-PC routes exist only when saved_ was given; otherwise "saved" falls through to 404.
  if (!parts.empty() && parts[0] == "saved" && saved_) return saved(r.method, parts, r, now);
  if (parts.size() == 2 && parts[0] == "accounts" && parts[1] == "signin")
    return r.method == "POST" ? signIn(r, now) : methodNotAllowed("POST");
  if (parts.size() == 1 && parts[0] == "grants") return r.method == "POST" ? grant(r, now) : methodNotAllowed("POST");
  if (parts.size() == 2 && parts[0] == "worldwide") return worldwide(r.method, parts[1], r, now);
  return notFound();
}

// parts[0] is "pairings". One part creates a room, two parts delete it, and three get or put its
// offer or answer.
Response Api::pairings(std::string_view method, const std::vector<std::string_view>& parts, const Request& r,
                       TimePoint now) const {
  if (parts.size() == 1) {
    if (method != "POST") return methodNotAllowed("POST");
    auto v = parseObject(r.body);
    if (!v) return badJson();
    const json& o = *v;
    bool ok = o.contains("id") && o["id"].is_string() && isBase64url(o["id"].get_ref<const std::string&>(), 22) &&
              o.contains("host_hash") && o["host_hash"].is_string() &&
              isLowerHex(o["host_hash"].get_ref<const std::string&>(), 64) && o.contains("viewer_hash") &&
              o["viewer_hash"].is_string() && isLowerHex(o["viewer_hash"].get_ref<const std::string&>(), 64) &&
              o.contains("worldwide") && o["worldwide"].is_boolean();
    if (!ok)
      return errorAnswer(400,
                         "The registration needs an id of 22 base64url characters, two hashes of 64 lower-case "
                         "hexadecimal digits and a worldwide flag.");
    Registration reg{o["id"].get<std::string>(), o["host_hash"].get<std::string>(),
                     o["viewer_hash"].get<std::string>(), o["worldwide"].get<bool>()};
    // With equal hashes the controller's token would also open the host's side.
    if (reg.hostHash == reg.viewerHash) return errorAnswer(400, "The host and viewer hashes must differ.");
    // Requests without a peer address share the empty owner key for both the throttle and the
    // per-owner room limit.
    const std::string owner = r.peer.empty() ? std::string() : addressKey(r.peer);
    if (throttles_)
      if (auto wait = throttles_->registrations.take(owner, now); wait.count() > 0)
        return withRetry(errorAnswer(429, "Rooms are opened too often from this address. Wait a moment and try again."),
                         wait);
    // When the service is full, the wait comes from rooms_.retryAfter(now). When this owner is at
    // its limit, it comes from retryAfter(owner, now).
    switch (rooms_.create(reg, now, owner)) {
      case RoomStatus::ok:
        return jsonAnswer(201, json::object());
      case RoomStatus::conflict:
        return errorAnswer(409, "A room with this id already exists.");
      case RoomStatus::full: {
        auto resp = errorAnswer(503, "The service has too many open rooms. Try again shortly.");
        resp.headers.emplace_back("Retry-After", std::to_string(rooms_.retryAfter(now).count()));
        return resp;
      }
      case RoomStatus::ownerFull:
        return withRetry(errorAnswer(429, "This address has as many open rooms as it may have. Close one or wait "
                                          "until one ends, then try again."),
                         rooms_.retryAfter(owner, now));
      default:
        return internalError("unexpected room status");
    }
  }

  const std::string_view id = parts[1];
  if (parts.size() == 2) {
    if (method != "DELETE") return methodNotAllowed("DELETE");
    // The room is deleted only if it accepts the token's hash; fromStatus maps the outcome.
    return fromStatus(rooms_.remove(id, bearerHash(r), now));
  }
  if (parts.size() != 3 || (parts[2] != "offer" && parts[2] != "answer")) return notFound();

  // The offer travels controller to host, the answer host to controller;
  // each side writes one and reads the other.
  const bool offer = parts[2] == "offer";
  if (method == "GET") {
    RoomFetch f = offer ? rooms_.offer(id, bearerHash(r), now) : rooms_.answer(id, bearerHash(r), now);
    if (f.status != RoomStatus::ok) return fromStatus(f.status);
    return jsonAnswer(200, envelopeJson(f.envelope));
  }
  if (method == "PUT") {
    auto v = parseObject(r.body);
    // A non-object body and a missing or malformed iv or data both leave e empty.
    std::optional<Envelope> e = v ? parseEnvelope(*v) : std::nullopt;
    if (!e) {
      // Authorization comes first, so a stranger learns nothing from the body checks.
      if (auto s = rooms_.access(id, offer ? RoomRole::viewer : RoomRole::host, bearerHash(r), now);
          s != RoomStatus::ok)
        return fromStatus(s);
      if (!v) return badJson();
      return errorAnswer(400, "The envelope must have the base64url strings \"iv\" and \"data\".");
    }
    // A busy room answers 503, with rooms_.retryAfter(now) as the wait.
    return fromStatus(offer ? rooms_.putOffer(id, bearerHash(r), std::move(*e), now)
                            : rooms_.putAnswer(id, bearerHash(r), std::move(*e), now),
                      rooms_.retryAfter(now));
  }
  return methodNotAllowed("GET, PUT");
}

// Throttled per peer address before the body is parsed, which bounds code guesses per address. A
// failure inside Accounts is logged and hidden as a 500. Unknown, used and expired codes all get
// the same 401.
Response Api::signIn(const Request& r, TimePoint now) const {
  if (throttles_)
    if (auto wait = throttles_->signIns.take(addressKey(r.peer), now); wait.count() > 0)
      return withRetry(errorAnswer(429, "Too many sign-in attempts from this address. Wait a moment and try again."),
                       wait);
  auto v = parseObject(r.body);
  if (!v) return badJson();
  if (!v->contains("code") || !(*v)["code"].is_string())
    return errorAnswer(400, "The sign-in request needs a \"code\" string.");
  auto result = accounts_.signIn((*v)["code"].get_ref<const std::string&>(), now);
  if (!result) return internalError(result.error().text());
  if (!*result) return errorAnswer(401, "This sign-in link is not valid. Ask for a new one.");
  return jsonAnswer(200, json{{"credential", (*result)->credential}, {"account", (*result)->account}});
}

Response Api::grant(const Request& r, TimePoint now) const {
  auto account = accounts_.accountFor(bearerToken(r.authorization), now);
  // A failing accountFor, such as an unreadable or damaged accounts file, is a 500, distinct from
  // an unknown credential's 401.
  if (!account) return internalError(account.error().text());
  if (!*account) return unauthorized();
  auto v = parseObject(r.body);
  if (!v) return badJson();
  if (!v->contains("room") || !(*v)["room"].is_string() || !isBase64url((*v)["room"].get_ref<const std::string&>(), 22))
    return errorAnswer(400, "The grant request needs a \"room\" id of 22 base64url characters.");
  const auto& room = (*v)["room"].get_ref<const std::string&>();
  // A grant is signed only for a room that exists now, and it expires grantLifetime after now.
  if (!rooms_.contains(room, now)) return notFound();
  // The first * unwraps the Result, the second the optional account id.
  auto g = signGrant(key_, **account, room, toMs(now + grantLifetime));
  if (!g) return internalError(g.error().text());
  return jsonAnswer(200, json{{"payload", g->payload}, {"signature", g->signature}});
}

Response Api::saved(std::string_view method, const std::vector<std::string_view>& parts, const Request& r,
                    TimePoint now) const {
  if (parts.size() == 1) {
    if (method == "GET") return listSaved(r, now);
    if (method == "POST") return registerSaved(r, now);
    return methodNotAllowed("GET, POST");
  }
  const std::string_view id = parts[1];
  if (parts.size() == 2) {
    if (method != "DELETE") return methodNotAllowed("DELETE");
    auto a = saved_->remove(id, bearerHash(r), now);
    if (!a) return internalError(a.error().text());
    return a->status == SavedStatus::ok ? noContent() : fromSaved(*a);
  }
  if (parts.size() != 3) return notFound();
  if (parts[2] == "take") return method == "POST" ? takeSaved(id, r, now) : methodNotAllowed("POST");
  if (parts[2] == "command") return method == "PUT" ? commandSaved(id, r, now) : methodNotAllowed("PUT");
  return notFound();
}

// The grant, checked against key_ at now, names the registering account. Without an Authorization
// header a new saved PC is created (201). With one, the registration is renewed through
// reregister, using the bearer hash.
Response Api::registerSaved(const Request& r, TimePoint now) const {
  auto v = parseObject(r.body);
  if (!v) return badJson();
  const json& o = *v;
  const bool shaped = idText(o, "id", 22) && o.contains("host_hash") && o["host_hash"].is_string() &&
                      isLowerHex(o["host_hash"].get_ref<const std::string&>(), 64) && o.contains("grant") &&
                      o["grant"].is_object() && o["grant"].contains("payload") && o["grant"]["payload"].is_string() &&
                      o["grant"].contains("signature") && o["grant"]["signature"].is_string();
  if (!shaped)
    return errorAnswer(400,
                       "The registration needs an id of 22 base64url characters, a host hash of 64 lower-case "
                       "hexadecimal digits and a grant.");
  auto grant = checkGrant(key_, o["grant"]["payload"].get_ref<const std::string&>(),
                          o["grant"]["signature"].get_ref<const std::string&>(), toMs(now));
  if (!grant) return errorAnswer(400, "The grant is not valid or has expired. Connect again and retry.");

  // controller, name and computerID start empty and are filled only from a proof that verified.
  SavedRegistration reg{o["id"].get<std::string>(), grant->account, o["host_hash"].get<std::string>(), {}, {}, {}};
  // The computer proof is optional; a null value counts as absent.
  if (o.contains("computer") && !o["computer"].is_null()) {
    auto proof = parseProof(o["computer"]);
    if (!proof)
      return errorAnswer(400,
                         "The computer proof needs an id, a public key, a controller id, a name and a signature "
                         "in their usual forms.");
    // Never stored unverified: a name and computer id shown to the account
    // must come from the key that signed them.
    if (!checkComputerProof(*proof, grant->account, reg.id, grant->room))
      return errorAnswer(400, "The computer proof does not verify for this PC, account and grant.");
    reg.controller = std::move(proof->controller);
    reg.name = std::move(proof->name);
    reg.computerID = std::move(proof->id);
  }

  if (r.authorization.empty()) {
    auto a = saved_->create(reg, now);
    if (!a) return internalError(a.error().text());
    return a->status == SavedStatus::created ? jsonAnswer(201, json::object()) : fromSaved(*a);
  }
  auto a = saved_->reregister(reg, bearerHash(r));
  if (!a) return internalError(a.error().text());
  return a->status == SavedStatus::ok ? jsonAnswer(200, json::object()) : fromSaved(*a);
}

// Host poll: reports whether the host is busy and receives the waiting command, or null when there
// is none.
Response Api::takeSaved(std::string_view id, const Request& r, TimePoint now) const {
  auto v = parseObject(r.body);
  if (!v || !v->contains("busy") || !(*v)["busy"].is_boolean()) {
    // Authorization comes first, so a stranger learns nothing from the body checks.
    if (auto s = saved_->hostAccess(id, bearerHash(r)); s != SavedStatus::ok) return fromSaved({s});
    if (!v) return badJson();
    return errorAnswer(400, "The poll needs a \"busy\" flag of true or false.");
  }
  auto a = saved_->take(id, bearerHash(r), (*v)["busy"].get<bool>(), now);
  if (!a) return internalError(a.error().text());
  return a->status == SavedStatus::ok ? jsonAnswer(200, envelopeJson(a->command)) : fromSaved(*a);
}

// Lists only the saved PCs that saved_->list returns for the signed-in account.
Response Api::listSaved(const Request& r, TimePoint now) const {
  auto account = accounts_.accountFor(bearerToken(r.authorization), now);
  if (!account) return internalError(account.error().text());
  if (!*account) return unauthorized();
  json pcs = json::array();
  for (const auto& pc : saved_->list(**account, now))
    pcs.push_back({{"id", pc.id},
                   {"name", pc.name},
                   {"computer_id", pc.computerID},
                   {"online", pc.online},
                   {"busy", pc.busy},
                   {"last_seen", pc.lastSeen}});
  return jsonAnswer(200, json{{"pcs", std::move(pcs)}});
}

// The account must be signed in before the body is looked at. An envelope whose data exceeds
// commandDataLimit is answered with 400 only after access to this PC is confirmed.
Response Api::commandSaved(std::string_view id, const Request& r, TimePoint now) const {
  auto account = accounts_.accountFor(bearerToken(r.authorization), now);
  if (!account) return internalError(account.error().text());
  if (!*account) return unauthorized();
  auto v = parseObject(r.body);
  std::optional<Envelope> e = v && v->contains("envelope") ? parseEnvelope((*v)["envelope"], commandDataLimit)
                                                           : std::nullopt;
  if (!e) {
    if (auto s = saved_->accountAccess(**account, id); s != SavedStatus::ok) return fromSaved({s});
    if (!v) return badJson();
    return errorAnswer(400,
                       "The command needs an \"envelope\" with the base64url strings \"iv\" and \"data\", at "
                       "most 2048 characters of data.");
  }
  auto a = saved_->putCommand(**account, id, std::move(*e), now);
  if (!a) return internalError(a.error().text());
  return a->status == SavedStatus::ok ? noContent() : fromSaved(*a);
}

// POST goes to lendLease even without leases_, which then answers 503. Every other method needs
// leases_ or gets 404.
Response Api::worldwide(std::string_view method, std::string_view room, const Request& r, TimePoint now) const {
  if (method == "POST") return lendLease(room, r, now);
  if (!leases_) return notFound();
  if (method == "GET") {
    // GET is for the room's host, identified by its bearer hash. A live lease comes back with the
    // ICE servers leases_ gives for it.
    auto got = leases_->forHost(room, bearerHash(r), now);
    switch (got.status) {
      case LeaseStatus::ok:
        return jsonAnswer(200, json{{"account", got.lease->account},
                                    {"saved_id", got.lease->savedID},
                                    {"expires_at", got.lease->expiresAt},
                                    {"ice_servers", leases_->iceServers(*got.lease)}});
      case LeaseStatus::unauthorized:
        return unauthorized();
      case LeaseStatus::forbidden:
        return errorAnswer(403, "Worldwide access for this room has ended.");
      default:
        return notFound();
    }
  }
  if (method == "DELETE") {
    // The room's host gives the lease back; the account it was lent to may
    // withdraw it, which ends the session at the host's next check.
    if (leases_->releaseByHost(room, bearerHash(r), now) == LeaseStatus::ok) return noContent();
    // If the host release fails, the same token is tried as an account credential. An unknown
    // token ends in 401, and an account without this room's lease in 404.
    auto account = accounts_.accountFor(bearerToken(r.authorization), now);
    if (!account) return internalError(account.error().text());
    if (!*account) return unauthorized();
    return leases_->releaseByAccount(room, **account, now) == LeaseStatus::ok ? noContent() : notFound();
  }
  return methodNotAllowed("GET, POST, DELETE");
}

Response Api::lendLease(std::string_view room, const Request& r, TimePoint now) const {
  if (!leases_ || !leases_->offered())
    return errorAnswer(503, "Worldwide access is not set up on this connection service.");
  auto account = accounts_.accountFor(bearerToken(r.authorization), now);
  if (!account) return internalError(account.error().text());
  if (!*account) return unauthorized();
  // An empty body counts as {}, so a lease can be asked for without naming a saved PC.
  auto v = parseObject(r.body.empty() ? std::string_view("{}") : r.body);
  if (!v) return badJson();
  std::string savedID;
  if (v->contains("saved_id") && !(*v)["saved_id"].is_null()) {
    if (!idText(*v, "saved_id", 22))
      return errorAnswer(400, "The \"saved_id\" must be a saved PC's id of 22 base64url characters.");
    savedID = (*v)["saved_id"].get<std::string>();
    // Only a saved PC of this account can be named.
    if (!saved_ || saved_->accountAccess(**account, savedID) != SavedStatus::ok) return notFound();
  }
  // The room must still be open. Its registration's worldwide flag chooses the 403 text below.
  auto reg = rooms_.registration(room, now);
  if (!reg) return notFound();
  // lend decides conflicts with another account and whether the room allows worldwide access; each
  // status maps to one answer.
  auto lent = leases_->lend(*reg, **account, std::move(savedID), now);
  switch (lent.status) {
    case LeaseStatus::ok:
      return jsonAnswer(200, json{{"expires_at", lent.lease->expiresAt}, {"ice_servers", leases_->iceServers(*lent.lease)}});
    case LeaseStatus::conflict:
      return errorAnswer(409, "Another account already uses this room.");
    case LeaseStatus::full: {
      auto resp = errorAnswer(503, "The service is lending too many relays. Try again shortly.");
      resp.headers.emplace_back("Retry-After", "60");
      return resp;
    }
    case LeaseStatus::forbidden:
      return errorAnswer(403, reg->worldwide ? "Worldwide access for this room has ended."
                                             : "This pairing code is not a worldwide code.");
    default:
      return internalError("unexpected lease status");
  }
}

// "/", "/app" and "/app/" serve "/index.html". "/app/x" maps to "/x". Other paths are looked up
// unchanged. Only GET and HEAD are allowed, and without web_ every page is a 404.
Response Api::staticFile(std::string_view method, std::string_view path) const {
  if (method != "GET" && method != "HEAD") return methodNotAllowed("GET, HEAD");
  if (!web_) return notFound();
  std::string file;
  if (path == "/" || path == "/app" || path == "/app/")
    file = "/index.html";
  else if (path.starts_with("/app/"))
    file = path.substr(4);  // the app's relative links from /app/ land here
  else
    file = path;
  auto found = web_->find(file);
  if (!found) return notFound();
  return answer(200, std::move(found->contentType), std::move(found->body));
}

}  // namespace quillmar::relay
