#pragma once
// The one routine through which the host calls the connection service.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::host {

// Carried by the error of any non-2xx answer.
struct relayStatusError : base::ErrorDetail {
  int code = 0;
  std::chrono::seconds retryAfter{0};  // mailbox calls only
  bool forgotten = false;              // mailbox calls only
};

inline constexpr std::string_view relayUnreachableText =
    "Cannot reach the connection service. Check your internet connection.";

struct RelayOptions {
  // Trusted in addition to the platform's certificate authorities (a
  // self-hosted relay, tests). Verification itself is never switched off.
  std::filesystem::path extraCAFile;
  std::chrono::milliseconds timeout{8000};
};

// Settings of the process-wide client; call before the first request.
void setRelayOptions(RelayOptions options);

// Frees this thread's transfer handles (and its kept-alive connections). A
// task that a WaitGroup tracks calls it before reporting done, so none of its
// TLS state is freed after the wait (say, while the process exits). On
// Windows a thread's handles go only this way: every worker that sends
// requests calls it when its work is done.
void releaseRelayHandles();

// Sends one request to base + path. With decode, a 2xx answer other than 204
// is decoded as one JSON value; otherwise (and for 204) the result is null.
base::Result<nlohmann::json> relayRequest(const base::ContextPtr& ctx, std::string_view base, std::string_view method,
                                          std::string_view path, std::string_view bearer,
                                          const std::optional<nlohmann::json>& body, bool decode);

// Retry-After as seconds or an HTTP-date, limited to 0..3600 seconds.
std::chrono::seconds relayRetryAfter(std::string_view header, std::chrono::system_clock::time_point now);

}  // namespace quillmar::host
