#pragma once
// The service's HTTP API as a plain function from request to response, so
// every rule can be exercised without sockets. The network layer only moves
// bytes in and out.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/accounts.h"
#include "relay/grants.h"
#include "relay/limits.h"
#include "relay/rooms.h"
#include "relay/saved.h"
#include "relay/web_root.h"
#include "relay/worldwide.h"

namespace quillmar::relay {

struct Request {
  std::string_view method;
  std::string_view target;         // path and optional query, as sent
  std::string_view authorization;  // the raw Authorization header, or empty
  std::string_view body;
  std::string_view contentType;  // the raw Content-Type header, or empty
  std::string_view peer;         // the client's IP address; empty when there is none to count
};

struct Response {
  int status = 200;
  std::string contentType;  // empty when there is no body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Allow, Retry-After, ...
};

class Api {
 public:
  static constexpr std::size_t bodyLimit = 64 * 1024;
  using Clock = std::function<TimePoint()>;

  // web may be null (no web app is served); without saved, /api/saved is not
  // served; without leases, /api/worldwide refuses every loan; without
  // throttles, no address is held to a request rate.
  Api(Rooms& rooms, Accounts& accounts, const GrantKey& key, const WebRoot* web, Clock clock,
      SavedPCs* saved = nullptr, Leases* leases = nullptr, Throttles* throttles = nullptr);

  Response handle(const Request& r) const;

  // Whether answering target may wait on files (the accounts, saved PCs, the
  // web app): such requests belong off the threads that move bytes.
  static bool touchesFiles(std::string_view target);

 private:
  Response pairings(std::string_view method, const std::vector<std::string_view>& parts, const Request& r,
                    TimePoint now) const;
  Response signIn(const Request& r, TimePoint now) const;
  Response grant(const Request& r, TimePoint now) const;
  Response staticFile(std::string_view method, std::string_view path) const;
  Response saved(std::string_view method, const std::vector<std::string_view>& parts, const Request& r,
                 TimePoint now) const;
  Response registerSaved(const Request& r, TimePoint now) const;
  Response takeSaved(std::string_view id, const Request& r, TimePoint now) const;
  Response listSaved(const Request& r, TimePoint now) const;
  Response commandSaved(std::string_view id, const Request& r, TimePoint now) const;
  Response worldwide(std::string_view method, std::string_view room, const Request& r, TimePoint now) const;
  Response lendLease(std::string_view room, const Request& r, TimePoint now) const;

  Rooms& rooms_;
  Accounts& accounts_;
  const GrantKey& key_;
  const WebRoot* web_;
  Clock clock_;
  SavedPCs* saved_;
  Leases* leases_;
  Throttles* throttles_;
};

}  // namespace quillmar::relay
