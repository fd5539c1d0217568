// Finding the FFmpeg executable: the configured path, QUILLMAR_FFMPEG_PATH,
// the installed component, and on Linux ffmpeg on PATH.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/file.h"
#include "support/temp_dir.h"
#include "video/encoder_path.h"
#include "video/video_test_util.h"

namespace quillmar::video {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

#ifdef _WIN32
// The name used for the component and the chosen-executable cases; the Windows test below shows
// that a file is accepted only when its own extension is .exe, in any letter case.
constexpr const char* installedName = "ffmpeg.exe";
#else
constexpr const char* installedName = "ffmpeg";
#endif

std::string utf8(const fs::path& p) { return base::pathToUTF8(p); }

// A data folder, and an empty PATH folder so the machine's own FFmpeg stays out.
class EncoderPath : public ::testing::Test {
 protected:
  // dir_ is declared before env_ and path_, so it exists when path_ is built from it and is
  // removed only after both variables are restored; reordering the fields would break that. Every
  // test starts with the encoder variable unset.
  EncoderPath() : env_(ffmpegPathVariable, std::nullopt), path_("PATH", utf8(dir_ / "bin")) {
    fs::create_directories(dir_ / "bin");
  }

  // An executable file (on POSIX, with its x bits).
  fs::path program(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    // owner_all sets the owner's read, write and execute bits; the POSIX test below shows that a
    // file lacking the execute bit is refused.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string data() const { return utf8(dir_ / "data"); }
  // The version folder must match videoComponentDirectory, which the first test checks against
  // this same path.
  fs::path installed() const { return dir_ / "data" / "video" / "ffmpeg-9.0.2" / installedName; }

  testing::TempDir dir_;
  ScopedEnv env_;
  ScopedEnv path_;
};

TEST_F(EncoderPath, ComponentFolderIsInTheDataFolder) {
  EXPECT_EQ(fs::path(base::pathFromUTF8(videoComponentDirectory(data()))), dir_ / "data" / "video" / "ffmpeg-9.0.2");
}

TEST_F(EncoderPath, InstalledComponentWhenNothingIsChosen) {
  // With no component, no variable and an empty PATH folder, no candidate exists and the result is
  // the empty string.
  EXPECT_EQ(encoderPath(data()), "");
  program(installed());
  EXPECT_EQ(fs::path(base::pathFromUTF8(encoderPath(data()))), installed());
}

TEST_F(EncoderPath, ChosenExecutableIsTheOnlyCandidate) {
  program(installed());
  const fs::path own = program(dir_ / "own" / installedName);
  fs::create_directories(dir_ / "folder.EXE");
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::string configured;
    std::string expected;
  };
  // Example: in the last case the variable names a usable program, yet the relative configured
  // path is refused and the result is empty, so the configured path outranks the variable even
  // when it is refused.
  const Case cases[] = {
      {"variable", utf8(own), "", utf8(own)},
      {"empty variable is unset", "", "", utf8(installed())},
      // A refused choice means no video, not some other FFmpeg.
      {"relative", std::string("own/") + installedName, "", ""},
      {"missing", utf8(dir_ / "own" / "missing.exe"), "", ""},
      {"folder", utf8(dir_ / "folder.EXE"), "", ""},
      {"configured before the variable", utf8(installed()), utf8(own), utf8(own)},
      {"refused configured path", utf8(own), "own/ffmpeg", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scoped to one iteration, so each case starts with the variable as the fixture left it,
    // unset.
    ScopedEnv variable(ffmpegPathVariable, c.variable);
    EXPECT_EQ(encoderPath(data(), c.configured), c.expected);
  }
}

#ifdef _WIN32
TEST_F(EncoderPath, WindowsNeedsAnExeInAnyCase) {
  const fs::path mixed = program(dir_ / "own" / "ffmpeg.Exe");
  const fs::path text = program(dir_ / "own" / "ffmpeg.exe.txt");
  const fs::path bare = program(dir_ / "own" / "ffmpeg");
  // A .exe on a parent folder does not count; only the file's own extension is accepted.
  const fs::path dotted = program(dir_ / "own.exe" / "ffmpeg");
  EXPECT_TRUE(usableEncoder(utf8(mixed)));
  EXPECT_FALSE(usableEncoder(utf8(text)));
  EXPECT_FALSE(usableEncoder(utf8(bare)));
  EXPECT_FALSE(usableEncoder(utf8(dotted)));
}
#else
TEST_F(EncoderPath, PosixNeedsAnExecutableFileLinksFollowed) {
  const fs::path own = program(dir_ / "own" / "ffmpeg");
  const fs::path plain = dir_ / "own" / "plain";
  std::ofstream(plain) << "data\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(own, dir_ / "link");
  fs::create_directory_symlink(dir_ / "own", dir_ / "folder-link");
  EXPECT_TRUE(usableEncoder(utf8(own)));
  EXPECT_TRUE(usableEncoder(utf8(dir_ / "link")));
  EXPECT_FALSE(usableEncoder(utf8(plain)));
  EXPECT_FALSE(usableEncoder(utf8(dir_ / "folder-link")));
  // /dev/null exists but is a device, not a regular file.
  EXPECT_FALSE(usableEncoder("/dev/null"));
}

TEST_F(EncoderPath, LinuxFallsBackToFFmpegOnPath) {
  const fs::path system = program(dir_ / "bin" / "ffmpeg");
  {
    // The relative entry, the missing folder and the empty entry between the colons come first,
    // yet the search still reaches dir_/bin and returns the absolute path found there.
    ScopedEnv path("PATH", "relative/bin:" + utf8(dir_ / "empty") + "::" + utf8(dir_ / "bin"));
    EXPECT_EQ(encoderPath(data()), utf8(system));
    // The component comes first; a chosen executable that is refused has no fallback.
    program(installed());
    EXPECT_EQ(encoderPath(data()), utf8(installed()));
    ScopedEnv variable(ffmpegPathVariable, "ffmpeg");
    EXPECT_EQ(encoderPath(data()), "");
  }
  // Leaving the block restored PATH to dir_/bin, which still holds a program, so PATH is unset
  // here to show that nothing is found without PATH and without the component.
  ScopedEnv unset("PATH", std::nullopt);
  fs::remove(installed());
  EXPECT_EQ(encoderPath(data()), "");
}
#endif

}  // namespace
}  // namespace quillmar::video
