#pragma once
// Where the FFmpeg executable is: a path the program was given, the user's
// own choice in QUILLMAR_FFMPEG_PATH, the installed video component, and on
// Linux the system's ffmpeg. Keeps no state; any thread.

#include <string>
#include <string_view>

namespace quillmar::video {

inline constexpr const char* ffmpegPathVariable = "QUILLMAR_FFMPEG_PATH";
inline constexpr std::string_view videoComponentVersion = "ffmpeg-9.0.2";

// dataDirectory/video/ffmpeg-9.0.2, in UTF-8.
std::string videoComponentDirectory(const std::string& dataDirectory);

// True for an absolute path to an existing regular file (links followed)
// that can run here: named ".exe" in any case on Windows, executable by us
// on POSIX.
bool usableEncoder(const std::string& path);

// The FFmpeg executable to use, or empty text when there is none. The first
// of `configured` and QUILLMAR_FFMPEG_PATH that is set is the only candidate,
// so a refused choice is never quietly replaced by another FFmpeg; without
// either, the component in the data folder, then (Linux) ffmpeg on PATH.
std::string encoderPath(const std::string& dataDirectory, std::string_view configured = {});

}  // namespace quillmar::video
