/*
 * Connects the video component installer to the product's build. The download address and the
 * expected archive digest come from build definitions that default to empty, and downloads go
 * through the relay client's streaming download. InstallVideoComponent passes a download
 * description only on Windows and only when a digest was built in; in every other case the
 * installer gets none.
 */
#include "host/video_component.h"

#include <utility>

// Build settings (QUILLMAR_VIDEO_DOWNLOAD_HOST, QUILLMAR_VIDEO_DIGEST).
#ifndef QUILLMAR_VIDEO_DOWNLOAD_HOST
#define QUILLMAR_VIDEO_DOWNLOAD_HOST ""
#endif
#ifndef QUILLMAR_VIDEO_DIGEST
#define QUILLMAR_VIDEO_DIGEST ""
#endif

namespace quillmar::host {

// Joins the build's host with the installer's archive path under https.
std::string videoComponentAddress() {
  return "https://" + std::string(QUILLMAR_VIDEO_DOWNLOAD_HOST) + std::string(video::componentArchivePath);
}

std::string videoComponentDigest() { return QUILLMAR_VIDEO_DIGEST; }

// Adapts streamDownload's status-and-length callback to the installer's response type. A refused
// redirect is reported with the installer's own redirect text and keeps the original error as its
// cause.
base::Result<void> VideoDownloadClient::get(const base::ContextPtr& ctx, const std::string& url,
                                            const std::function<bool(const video::DownloadResponse&)>& response,
                                            const std::function<bool(std::span<const std::uint8_t>)>& body) {
  auto head = [&](int status, std::optional<std::uint64_t> length) {
    return response(video::DownloadResponse{.status = status, .length = length});
  };
  auto got = streamDownload(ctx, url, limits_, head, body);
  if (!got && got.error().detail<downloadRedirectRefused>())
    return base::fail(base::Error(std::string(video::redirectRejectedText)).withCause(got.error()));
  return got;
}

base::Result<void> InstallVideoComponent(const base::ContextPtr& ctx, const std::string& dataDirectory) {
#ifdef _WIN32
  // A build without a digest has nothing it could check, so it downloads nothing.
  VideoDownloadClient client;
  // client lives on this stack frame and download points at it, so both last only until the
  // install call returns.
  const video::ComponentDownload download{
      .address = videoComponentAddress(), .digest = videoComponentDigest(), .client = &client};
  return video::InstallVideoComponent(ctx, dataDirectory, videoComponentDigest().empty() ? nullptr : &download);
#else
  return video::InstallVideoComponent(ctx, dataDirectory, nullptr);
#endif
}

}  // namespace quillmar::host
