#pragma once
// What the host reads from the connection service's refusals: how long to
// wait, and whether a saved PC's record is gone there.

#include <chrono>
#include <string_view>

namespace quillmar::protocol {

// Retry-After as seconds or an HTTP-date, limited to 0..3600 seconds.
std::chrono::seconds relayRetryAfter(std::string_view header, std::chrono::system_clock::time_point now);

// A 404 body that says the saved PC is no longer known to the service.
bool forgottenAnswer(std::string_view body);

}  // namespace quillmar::protocol
