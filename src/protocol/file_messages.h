#pragma once
// The files channel's messages: their limits, their JSON shape and the rule
// for the names a transfer may carry.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmar::protocol {

inline constexpr std::int64_t maxTransferFileBytes = 10'000'000;
inline constexpr std::int64_t maxReceivedSessionBytes = 50'000'000;
inline constexpr std::size_t maxFileTextBytes = 1024;
inline constexpr std::size_t fileChunkBytes = 16384;
inline constexpr std::size_t sendFilePauseBytes = 131072;
inline constexpr std::chrono::seconds transferTimeout{120};

// One text message of the files channel: {"type": type}, further keys in
// the order name, size, message.
nlohmann::ordered_json fileMessage(std::string_view type);

// The controller's object, with the types the protocol gives its keys;
// unknown keys are ignored. nullopt when it is not such an object.
std::optional<nlohmann::json> decodeFileMessage(std::string_view text);

// A PDF, photo or video name that is safe to put in a folder as it is, on
// Windows too: no device names, no streams, nothing Windows would shorten.
bool safeTransferName(std::string_view name);

}  // namespace quillmar::protocol
