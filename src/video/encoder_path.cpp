/*
 * Looks for the encoder executable in a fixed order: a configured path, then the environment
 * variable, then the executable inside the versioned component folder, then on POSIX each absolute
 * PATH folder. Every candidate goes through usableEncoder. A configured or environment choice that
 * fails ends the search with empty text instead of falling through to the others.
 */
#include "video/encoder_path.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/environment.h"
#include "base/file.h"

#ifdef _WIN32
#include "base/utf16.h"
#else
#include <unistd.h>
#endif

namespace quillmar::video {

namespace {

#ifdef _WIN32
constexpr const char* executableName = "ffmpeg.exe";
#else
constexpr const char* executableName = "ffmpeg";
#endif


#ifdef _WIN32
// Requires the last dot to come after the last separator and to start a four-character extension
// equal to ".exe" in ASCII case-insensitive form. "C:\tools\ffmpeg.EXE" passes; "C:\my.dir\ffmpeg"
// fails because its dot comes before the final backslash.
bool hasExeExtension(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = path.substr(dot);
  if (ext.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
    if (c != ".exe"[i]) return false;
  }
  return true;
}
#endif

}  // namespace

std::string videoComponentDirectory(const std::string& dataDirectory) {
  return base::pathToUTF8(base::pathFromUTF8(dataDirectory) / "video" / std::string(videoComponentVersion));
}

bool usableEncoder(const std::string& path) {
  if (path.empty()) return false;
  const std::filesystem::path p = base::pathFromUTF8(path);
  if (!p.is_absolute()) return false;
#ifdef _WIN32
  if (!hasExeExtension(path)) return false;
#endif
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return false;
#ifndef _WIN32
  if (access(p.c_str(), X_OK) != 0) return false;
#endif
  return true;
}

std::string encoderPath(const std::string& dataDirectory, std::string_view configured) {
  std::string chosen(configured);
  if (chosen.empty()) chosen = base::environmentVariable(ffmpegPathVariable);
  if (!chosen.empty()) return usableEncoder(chosen) ? chosen : std::string();

  if (!dataDirectory.empty()) {
    const std::string installed =
        base::pathToUTF8(base::pathFromUTF8(videoComponentDirectory(dataDirectory)) / executableName);
    if (usableEncoder(installed)) return installed;
  }
#ifndef _WIN32
  // Linux distributions package FFmpeg; no component is installed there.
  const std::string path = base::environmentVariable("PATH");
  // Walks the colon-separated entries, including a trailing empty one. For "/usr/bin::bin" it
  // tries /usr/bin/ffmpeg and skips the empty and relative entries; an empty PATH gives one empty
  // entry and no candidate.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(start, end - start);
    // Relative entries would depend on the current folder; skip them.
    if (!folder.empty() && folder.front() == '/') {
      const std::string candidate = (std::filesystem::path(folder) / executableName).string();
      if (usableEncoder(candidate)) return candidate;
    }
    start = end + 1;
  }
#endif
  return {};
}

}  // namespace quillmar::video
