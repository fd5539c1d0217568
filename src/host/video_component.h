#pragma once
// The video component as the product installs it: from the built-in address
// with the built-in digest, downloaded by the relay client's HTTPS.

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "host/relay.h"
#include "video/component_installer.h"

namespace quillmar::host {

// https://<built-in host>/ffmpeg/builds/packages/ffmpeg-9.0.2-essentials_build.zip
std::string videoComponentAddress();
// The archive's SHA-256 in lower-case hex; empty when the build names none,
// and then nothing is downloaded.
std::string videoComponentDigest();

// Downloads with the relay client's TLS settings on the calling thread's
// handles (see releaseRelayHandles): 180 seconds in all, at most 5
// redirects, each to https only.
class VideoDownloadClient : public video::DownloadClient {
 public:
  explicit VideoDownloadClient(DownloadLimits limits = {}) : limits_(limits) {}
  base::Result<void> get(const base::ContextPtr& ctx, const std::string& url,
                         const std::function<bool(const video::DownloadResponse&)>& response,
                         const std::function<bool(std::span<const std::uint8_t>)>& body) override;

 private:
  DownloadLimits limits_;
};

// Makes sure an FFmpeg executable is available, installing the component
// into dataDirectory when needed (Windows only: the archive is a Windows
// build). No error means video::encoderPath(dataDirectory) now finds one.
base::Result<void> InstallVideoComponent(const base::ContextPtr& ctx, const std::string& dataDirectory);

}  // namespace quillmar::host
