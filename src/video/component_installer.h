#pragma once
// Installing the FFmpeg video component: one fixed archive over HTTPS,
// checked against a built-in SHA-256 digest before anything in it is read,
// three files taken from it into a private working folder, and one rename
// that makes the component appear whole. The product's download client and
// built-in address live in host/video_component.h.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

struct zip;  // libzip's archive; its header stays in the .cpp

namespace quillmar::video {

inline constexpr std::uint64_t componentArchiveLimit = 167'772'160;  // announced and read
inline constexpr std::uint64_t componentFileLimit = 268'435'456;     // per file, uncompressed
inline constexpr std::string_view componentArchivePath = "/ffmpeg/builds/packages/ffmpeg-9.0.2-essentials_build.zip";
inline constexpr std::string_view componentArchiveFolder = "ffmpeg-9.0.2-essentials_build/";

inline constexpr std::string_view customEncoderInvalidText =
    "the custom QUILLMAR_FFMPEG_PATH is invalid; remove it or select a trusted FFmpeg executable before enabling "
    "video";
inline constexpr std::string_view downloadFailedPrefix = "video download failed: ";
inline constexpr std::string_view redirectRejectedText = "video download redirect was rejected";
inline constexpr std::string_view downloadUnavailableText = "video download is unavailable or too large";
inline constexpr std::string_view checksumMismatchText =
    "video component checksum did not match; nothing was installed";
inline constexpr std::string_view invalidFileText = "invalid video component file";
inline constexpr std::string_view incompleteText = "video component is incomplete";
inline constexpr std::string_view fileSizeMismatchText = "video component file size did not match";

// The final answer to a GET, after redirects.
struct DownloadResponse {
  int status = 0;
  std::optional<std::uint64_t> length;  // as announced; nullopt without one
};

// The HTTPS client the installer downloads with.
class DownloadClient {
 public:
  virtual ~DownloadClient() = default;
  // GETs url, bound to ctx. `response` sees the final answer before any of
  // its body and returns false to read none of it; `body` gets the body in
  // order and returns false to stop. Stopping is not an error. Once ctx ends
  // the transfer stops and its error is the result.
  virtual base::Result<void> get(const base::ContextPtr& ctx, const std::string& url,
                                 const std::function<bool(const DownloadResponse&)>& response,
                                 const std::function<bool(std::span<const std::uint8_t>)>& body) = 0;
};

// One entry of an open component archive.
struct ArchiveEntry {
  ::zip* archive = nullptr;
  std::uint64_t index = 0;
  std::uint64_t size = 0;  // uncompressed, as the archive states it
};

// Writes the entry, decompressed and CRC-checked, to destination, a file
// that must not exist yet (created owner-only).
base::Result<void> extractVideoFile(const ArchiveEntry& entry, const std::filesystem::path& destination);

// Downloads address, checks it against expectedDigest (64 lower-case hex
// digits), and moves its ffmpeg.exe, LICENSE and README.txt into target,
// which appears only at the very end and only whole. Its working folder, in
// target's parent, is gone afterwards whatever the outcome.
base::Result<void> installVideoComponent(const base::ContextPtr& ctx, const std::filesystem::path& target,
                                         const std::string& address, const std::string& expectedDigest,
                                         DownloadClient& client);

// Where the component comes from; none where no component is built for this
// system.
struct ComponentDownload {
  std::string address;
  std::string digest;
  DownloadClient* client = nullptr;
};

// Makes sure encoderPath(dataDirectory) finds an FFmpeg: nothing to do when
// it already does; a refused QUILLMAR_FFMPEG_PATH is never replaced by a
// download; otherwise the component is installed from `download`.
base::Result<void> InstallVideoComponent(const base::ContextPtr& ctx, const std::string& dataDirectory,
                                         const ComponentDownload* download);

}  // namespace quillmar::video
