// FFmpeg runs and the backend plan, driven by a fake FFmpeg whose behaviour
// each backend scripts through its input arguments.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "video/stream.h"
#include "video/video_test_util.h"

namespace quillmar::video {
namespace {

using testing::besideThisProgram;
using testing::childProcesses;
using testing::openDescriptors;
using testing::processAlive;
using testing::readPid;
using testing::TempDir;

// Shared by every run; its FPS and Kbps also build the expected arguments in the record test.
const VideoPreset preset{320, 240, 30, 1000};

h264Backend fake(const std::string& script, const std::string& name = "fake") {
  // The script rides in the input arguments as -fake SCRIPT, so input[1] is the script, which the
  // no-video test reads; no filter and no encoder options are added.
  return h264Backend{VideoSource{name, "test", 320, 240}, {"-fake", script}, "", {}};
}

// The fake is built beside this test program; SetUp fails every test when it is missing.
std::string fakeFFmpeg() { return base::pathToUTF8(besideThisProgram("quillmar-fake-ffmpeg")); }

// What reached the callback. It stops the run (error "enough") at the first
// marker bit or a given packet, so the fake's later steps never race the end
// of the run.
struct Received {
  std::vector<rtc::RtpPacket> packets;
  // Sequence numbers in arrival order; the fake numbers accepted packets from 1 and ignored ones
  // from 1000, so a value in the 1000 range here means a bad packet got through.
  std::vector<int> numbers() const {
    std::vector<int> out;
    for (const auto& p : packets) out.push_back(p.sequenceNumber());
    return out;
  }
  // Keeps each packet, then fails the run at the first packet with the marker bit, after storing
  // that packet.
  PacketFn untilMarker() {
    return [this](rtc::RtpPacket p) -> base::Result<void> {
      const bool marker = p.marker();
      packets.push_back(std::move(p));
      if (marker) return base::fail("enough");
      return {};
    };
  }
  // Like untilMarker, but stops at the packet whose sequence number equals last, whether or not it
  // has the marker.
  PacketFn untilNumber(int last) {
    return [this, last](rtc::RtpPacket p) -> base::Result<void> {
      const int number = p.sequenceNumber();
      packets.push_back(std::move(p));
      if (number == last) return base::fail("enough");
      return {};
    };
  }
};

std::string path(const TempDir& dir, const std::string& name) { return base::pathToUTF8(dir / name); }

class H264Run : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::is_regular_file(base::pathFromUTF8(fakeFFmpeg()))) << fakeFFmpeg();
    descriptors_ = openDescriptors();
  }
  // Every way out of a run ends FFmpeg and closes the socket. A context's
  // hook that ended the run shares the socket and may let go of it on the
  // cancelling thread a moment after the run returned.
  void TearDown() override {
    EXPECT_EQ(childProcesses(), std::vector<long>{});
    EXPECT_TRUE(testing::eventually([&] { return openDescriptors() == descriptors_; }))
        << openDescriptors() << " descriptors open, " << descriptors_ << " before";
  }

  TempDir dir_;
  int descriptors_ = -1;
};

TEST_F(H264Run, OnlyGoodPacketsFromTheFirstSenderReachTheCallback) {
  struct Case {
    const char* bad;
  };
  // Trace for one case: good:1 sends packet 1, the bad step sends 1000, max sends packet 2 at
  // 1,200 bytes and untilNumber(2) ends the run; hang keeps the fake alive until the run kills it.
  const Case cases[] = {{"over"}, {"big"}, {"huge"}, {"pt97"}, {"v1"}, {"empty"}, {"runt"}, {"other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad);
    Received got;
    // The source is fixed by the first accepted packet, so "other" comes after one.
    auto r = runH264(base::background(), fake(std::string("good:1,") + c.bad + ",max,hang"), fakeFFmpeg(), preset,
                     got.untilNumber(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "enough");
    // 2 is the 1,200-byte packet: the largest that is accepted.
    EXPECT_EQ(got.numbers(), (std::vector<int>{1, 2}));
    ASSERT_EQ(got.packets.size(), 2u);
    // A 1,200-byte packet passes whole, while the over case's 1,201 bytes is dropped.
    EXPECT_EQ(got.packets[1].bytes().size(), 1200u);
  }
}

TEST_F(H264Run, CallbackErrorKillsFFmpegAndIsReturned) {
  Received got;
  // The pid is written first so the test can check afterwards that the fake was killed; good:3
  // puts the marker on packet 3.
  auto r = runH264(base::background(), fake("pid:" + path(dir_, "pid") + ",good:3,hang"), fakeFFmpeg(), preset,
                   got.untilMarker());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "enough");
  EXPECT_EQ(got.numbers(), (std::vector<int>{1, 2, 3}));
  auto pid = readPid(dir_ / "pid");
  ASSERT_TRUE(pid);
  EXPECT_FALSE(processAlive(*pid));
}

TEST_F(H264Run, EndingTheContextEndsTheRunWithItsError) {
  auto [ctx, cancel] = base::withCancel(base::background());
  std::vector<int> numbers;
  // good:2 would send packets 1 and 2, but the callback cancels on packet 1 and only 1 is
  // delivered.
  auto r = runH264(ctx, fake("pid:" + path(dir_, "pid") + ",good:2,hang"), fakeFFmpeg(), preset,
                   [&, cancel = cancel](rtc::RtpPacket p) -> base::Result<void> {
                     numbers.push_back(p.sequenceNumber());
                     cancel();
                     return {};
                   });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::canceled)) << r.error().text();
  EXPECT_EQ(numbers, std::vector<int>{1});
  auto pid = readPid(dir_ / "pid");
  ASSERT_TRUE(pid);
  EXPECT_FALSE(processAlive(*pid));

  // Already ended before the run: FFmpeg is killed at once.
  auto r2 = runH264(ctx, fake("hang"), fakeFFmpeg(), preset, [](rtc::RtpPacket) -> base::Result<void> { return {}; });
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is(base::ErrorKind::canceled));
}

TEST_F(H264Run, ExitStatusIsTheResult) {
  const auto ignore = [](rtc::RtpPacket) -> base::Result<void> { return {}; };
  // exit:3 maps to this text; the empty script exits 0, which counts as success even with no
  // packets.
  auto failed = runH264(base::background(), fake("exit:3"), fakeFFmpeg(), preset, ignore);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "ffmpeg exited with status 3");
  EXPECT_TRUE(runH264(base::background(), fake(""), fakeFFmpeg(), preset, ignore));

  auto missing = runH264(base::background(), fake(""), path(dir_, "no-such-ffmpeg"), preset, ignore);
  ASSERT_FALSE(missing);
  // rfind at position 0 is a prefix test: the text starts with this phrase and may carry more
  // detail.
  EXPECT_EQ(missing.error().text().rfind("ffmpeg could not be started", 0), 0u) << missing.error().text();
}

TEST_F(H264Run, FFmpegGetsTheArgumentsVerbatimInItsOwnFolderWithoutInput) {
  h264Backend backend = fake("record:" + path(dir_, "record"));
  // Blanks, quotes and backslashes survive the Windows command line.
  backend.input.insert(backend.input.end(), {"-metadata", "title=a \"quoted\" title\\", "C:\\dir with space\\", ""});
  backend.filter = "scale=2:2";
  backend.options = {"-c:v", "libx264"};
  ASSERT_TRUE(runH264(base::background(), backend, fakeFFmpeg(), preset,
                      [](rtc::RtpPacket) -> base::Result<void> { return {}; }));

  std::ifstream in(dir_ / "record", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The record holds the working folder, then the stdin state, then one argument per line.
  ASSERT_GE(lines.size(), 3u);
  const auto folder = besideThisProgram("quillmar-fake-ffmpeg").parent_path();
  // FFmpeg runs with the folder holding its executable as its working folder.
  EXPECT_EQ(std::filesystem::path(base::pathFromUTF8(lines[0])), folder);
  // stdin eof shows that FFmpeg got an input already at its end, not one left open.
  EXPECT_EQ(lines[1], "stdin eof");
  const std::vector<std::string> args(lines.begin() + 2, lines.end());
  // Every argument but the last is compared to h264Arguments; the last, the RTP address, must
  // carry a nonzero loopback port and pkt_size=1200.
  auto expected = h264Arguments(backend, preset.FPS, preset.Kbps, 0);
  ASSERT_EQ(args.size(), expected.size());
  for (std::size_t i = 0; i + 1 < args.size(); ++i) EXPECT_EQ(args[i], expected[i]) << i;
  EXPECT_TRUE(std::regex_match(args.back(), std::regex(R"(rtp://127\.0\.0\.1:[1-9][0-9]*\?pkt_size=1200)")))
      << args.back();
}

class H264Backends : public H264Run {
 protected:
  RememberedVideoSource remembered_;
};

TEST_F(H264Backends, BackendThatExitsIsSkippedAndTheNextOneStreams) {
  Received got;
  // A exits with status 3 before sending, so it is skipped; B sends packets 1 and 2, the second
  // with the marker, and is remembered.
  const std::vector<h264Backend> plan = {fake("exit:3", "A"), fake("good:2,hang", "B")};
  auto r = streamWithH264Backends(base::background(), plan, fakeFFmpeg(), preset, remembered_, got.untilMarker());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "enough");
  EXPECT_EQ(got.numbers(), (std::vector<int>{1, 2}));
  EXPECT_EQ(remembered_.load().Encoder, "B");
}

TEST_F(H264Backends, SilentBackendIsKilledAtTheStartLimitAndTheNextOneStreams) {
  Received got;
  // A writes its pid and stays silent, so only h264StartLimit ends it; then B streams.
  const std::vector<h264Backend> plan = {fake("pid:" + path(dir_, "silent") + ",hang", "A"),
                                         fake("good:1,hang", "B")};
  const auto start = std::chrono::steady_clock::now();
  auto r = streamWithH264Backends(base::background(), plan, fakeFFmpeg(), preset, remembered_, got.untilMarker());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "enough");
  // The run took at least one start limit, spent waiting on A.
  EXPECT_GE(std::chrono::steady_clock::now() - start, h264StartLimit);
  EXPECT_EQ(remembered_.load().Encoder, "B");
  auto pid = readPid(dir_ / "silent");
  ASSERT_TRUE(pid);
  EXPECT_FALSE(processAlive(*pid));
}

TEST_F(H264Backends, WhenNoBackendProducesVideo) {
  struct Case {
    const char* name;
    std::vector<h264Backend> plan;
    std::string text;  // empty: the deadline error
  };
  // Example: a hang followed by exit:4 still ends in the deadline error, so a backend that timed
  // out outweighs a later exit error.
  const Case cases[] = {
      // An exit is seen at once: no start limit runs out, so no deadline error.
      {"last error", {fake("exit:3"), fake("exit:4")}, "ffmpeg exited with status 4"},
      {"last exited cleanly", {fake("exit:3"), fake("")}, "H.264 encoders did not produce video"},
      {"ignored packets do not count", {fake("big,pt97,v1,empty")}, "H.264 encoders did not produce video"},
      {"empty plan", {}, "H.264 encoders did not produce video"},
      {"one timed out", {fake("hang"), fake("exit:4")}, ""},
      {"all silent", {fake("hang"), fake("hang")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto r = streamWithH264Backends(base::background(), c.plan, fakeFFmpeg(), preset, remembered_,
                                    [](rtc::RtpPacket) -> base::Result<void> { return {}; });
    ASSERT_FALSE(r);
    if (c.text.empty()) {
      EXPECT_EQ(r.error(), base::deadlineError());
      int silent = 0;
      // input[1] is the script; counting the hang scripts gives the start limits that must have
      // passed, two for all silent.
      for (const auto& b : c.plan) silent += b.input[1] == "hang" ? 1 : 0;
      // Each silent backend had its whole start-up limit.
      EXPECT_GE(std::chrono::steady_clock::now() - start, silent * h264StartLimit);
    } else {
      EXPECT_EQ(r.error().text(), c.text);
      EXPECT_FALSE(r.error().is(base::ErrorKind::deadline_exceeded));
    }
    // No backend started, so nothing was remembered; remembered_ is shared by all the cases here.
    EXPECT_EQ(remembered_.load().Encoder, "");
  }
}

TEST_F(H264Backends, StartedBackendsExitEndsTheStream) {
  for (int status : {5, 0}) {
    SCOPED_TRACE(status);
    // The fake exits once the first packet has been seen; the next backend
    // would leave a record if it ran.
    const std::string seen = path(dir_, "seen" + std::to_string(status));
    const std::string next = path(dir_, "next" + std::to_string(status));
    // A sends one packet, waits for the file the callback writes, then exits, so its exit comes
    // after it has counted as started.
    const std::vector<h264Backend> plan = {fake("good:1,await:" + seen + ",exit:" + std::to_string(status), "A"),
                                           fake("record:" + next, "B")};
    int packets = 0;
    auto r = streamWithH264Backends(base::background(), plan, fakeFFmpeg(), preset, remembered_,
                                    [&](rtc::RtpPacket) -> base::Result<void> {
                                      ++packets;
                                      std::ofstream(base::pathFromUTF8(seen)) << "x";
                                      return {};
                                    });
    if (status == 0) {
      // After a backend has started, exit 0 ends the stream with success and a nonzero status ends
      // it with its error; no later backend is tried.
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "ffmpeg exited with status 5");
    }
    EXPECT_EQ(packets, 1);
    EXPECT_EQ(remembered_.load().Encoder, "A");
    EXPECT_FALSE(std::filesystem::exists(base::pathFromUTF8(next)));
  }
}

TEST_F(H264Backends, EndedContextStopsThePlan) {
  auto [ctx, cancel] = base::withCancel(base::background());
  // The first backend stays silent until the context ends; the second must never run.
  const std::vector<h264Backend> plan = {fake("hang", "A"), fake("record:" + path(dir_, "next"), "B")};
  // The timer cancels ctx after 100 ms, while A is still silent.
  auto timer = base::afterFunc(std::chrono::milliseconds(100), cancel);
  auto r = streamWithH264Backends(ctx, plan, fakeFFmpeg(), preset, remembered_,
                                  [](rtc::RtpPacket) -> base::Result<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::canceled)) << r.error().text();
  // No record file, so B never started after the cancel.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "next"));
}

TEST_F(H264Backends, StreamH264PlansWithTheEncoderThatWorkedLastTime) {
  std::vector<std::string> preferred;
  // Each call records the preferred encoder it was given; preferH264Encoder applies that
  // preference to the list before it is returned.
  const video::H264Plan plan = [&](const VideoPreset& p, std::string_view encoder)
      -> base::Result<std::vector<h264Backend>> {
    EXPECT_EQ(p.Kbps, preset.Kbps);
    preferred.emplace_back(encoder);
    std::vector<h264Backend> backends = {fake("exit:3", "A"), fake("good:1,hang", "B")};
    preferH264Encoder(backends, encoder);
    return backends;
  };
  for (int run = 0; run < 2; ++run) {
    Received got;
    auto r = streamH264(base::background(), fakeFFmpeg(), plan, preset, remembered_, got.untilMarker());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "enough");
  }
  // The first run had nothing remembered; the second was offered B, the encoder that streamed in
  // the first.
  EXPECT_EQ(preferred, (std::vector<std::string>{"", "B"}));

  bool planned = false;
  // An empty FFmpeg path fails with unavailable before the plan is ever called.
  auto none = streamH264(base::background(), "", [&](const VideoPreset&, std::string_view)
      -> base::Result<std::vector<h264Backend>> {
    planned = true;
    return std::vector<h264Backend>{};
  }, preset, remembered_, [](rtc::RtpPacket) -> base::Result<void> { return {}; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "H.264 encoder is unavailable");
  EXPECT_FALSE(planned);

  // A planning error comes back unchanged as the stream's error.
  auto bad = streamH264(base::background(), fakeFFmpeg(), [](const VideoPreset&, std::string_view)
      -> base::Result<std::vector<h264Backend>> { return base::fail("invalid Windows capture bounds"); },
      preset, remembered_, [](rtc::RtpPacket) -> base::Result<void> { return {}; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid Windows capture bounds");
}

}  // namespace
}  // namespace quillmar::video
