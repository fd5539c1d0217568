#pragma once
// The one routine through which the host calls the connection service.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "protocol/relay_answers.h"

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
RelayOptions relayOptions();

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

// A large download with the relay client's TLS settings (extra CA included)
// and this thread's handles.
struct DownloadLimits {
  std::chrono::milliseconds timeout{180000};  // the whole transfer, redirects included
  long maxRedirects = 5;                       // each to https only
};

// Carried by the error of a download whose redirect was refused: not to
// https, or one more than DownloadLimits allows.
struct downloadRedirectRefused : base::ErrorDetail {};

// The final answer's status and announced length (nullopt without one), told
// before any of its body; false reads none of the body.
using DownloadHead = std::function<bool(int status, std::optional<std::uint64_t> length)>;
// The body in order; false stops reading.
using DownloadBody = std::function<bool(std::span<const std::uint8_t> bytes)>;

// GETs url and streams the answer to head and body. Stopping from a callback
// is not an error. Fails with libcurl's text, or with the context's error
// once ctx ends (at once, without waiting for the server).
base::Result<void> streamDownload(const base::ContextPtr& ctx, const std::string& url, const DownloadLimits& limits,
                                  const DownloadHead& head, const DownloadBody& body);

using protocol::relayRetryAfter;

}  // namespace quillmar::host
