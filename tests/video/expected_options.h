#pragma once
// The encoder arguments exactly as they must reach FFmpeg, written out by
// hand so that the backends' own lists are checked against them.

#include <string>
#include <vector>

namespace quillmar::video::expected {

using Args = std::vector<std::string>;

inline const Args nvidia = {"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ull", "-rc", "vbr", "-cq", "18",
                            "-profile:v", "baseline", "-level:v", "4.2", "-rc-lookahead", "0", "-zerolatency", "1",
                            "-delay", "0"};
inline const Args windows = {"-c:v", "h264_mf", "-hw_encoding", "1", "-profile:v", "256", "-level:v", "42",
                             "-scenario", "display_remoting", "-rate_control", "ld_vbr"};
inline const Args software = {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
                              "-profile:v", "baseline", "-level:v", "4.2"};

}  // namespace quillmar::video::expected
