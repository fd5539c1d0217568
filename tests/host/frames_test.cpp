// The JPEG frame stream: chunk layout, the in-flight limits, quality
// penalties and recovery, congestion and failures, against a scripted frames
// channel (and once against in-memory peers playing a slow browser).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/frames.h"
#include "host/service.h"
#include "protocol/identifiers.h"
#include "support/active_session.h"
#include "support/service_internals.h"
#include "support/eventually.h"
#include "support/fake_monitors.h"
#include "support/fake_rtc.h"
#include "support/frames_channel.h"
#include "support/paths.h"

namespace quillmar::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using testing::eventually;

constexpr const char* captureUnavailable = "Screen capture unavailable. Unlock your desktop or restart Quillmar.";

// Gives a faulty stream time to do what it must not (capture early, send too
// much); the assertions after it are about what happened, never how fast.
void settle() { std::this_thread::sleep_for(250ms); }

// Deterministic picture bytes, different for every capture.
Bytes pictureBytes(std::size_t capture, std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + capture * 7);
  return b;
}

std::uint32_t readUint32(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

std::string toHex(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Chunk {
  std::string magic;
  std::uint32_t frame = 0, total = 0, offset = 0, generation = 0;
  std::string header, payload;
  std::size_t wireSize = 0;
};

Chunk parseChunk(std::string_view m) {
  Chunk c;
  c.wireSize = m.size();
  c.magic = std::string(m.substr(0, 4));
  c.frame = readUint32(m, 4);
  c.total = readUint32(m, 8);
  c.offset = readUint32(m, 12);
  std::size_t h = 16;
  if (c.magic == "MBF2") {
    c.generation = readUint32(m, 16);
    h = 20;
  }
  c.header = std::string(m.substr(0, h));
  c.payload = std::string(m.substr(h));
  return c;
}

struct SeenFrame {
  std::uint32_t id = 0;
  std::uint32_t size = 0;
  bool operator==(const SeenFrame&) const = default;
};

void PrintTo(const SeenFrame& f, std::ostream* os) { *os << "{frame " << f.id << ", " << f.size << " bytes}"; }

// The frames channel as the stream sees it, with the controller's end built
// in: it checks the chunk rules, reassembles frames and can acknowledge each
// frame the moment its last chunk is out.
class ScriptedChannel final : public testing::OpenFramesChannel {
 public:
  std::size_t bufferedAmount() const override { return buffered_.load(); }

  base::Result<void> sendBinary(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (refuseFrom_ && attempts_++ >= *refuseFrom_) return base::fail("data channel closed");
    Chunk c = parseChunk(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (c.wireSize > maxChunkSize || (c.magic != "MBF1" && c.magic != "MBF2")) broken_ = true;
    // Chunks of one frame come in order of offset with nothing in between.
    if (c.offset != 0 && (c.frame != current_.id || c.offset != assembled_)) broken_ = true;
    if (c.offset == 0) {
      current_ = {c.frame, c.total};
      assembled_ = 0;
    }
    assembled_ += static_cast<std::uint32_t>(c.payload.size());
    const bool last = assembled_ >= c.total;
    // Every chunk but the last is full.
    if (!last && c.wireSize != maxChunkSize) broken_ = true;
    chunks_.push_back(std::move(c));
    if (last) {
      frames_.push_back(current_);
      if (acks_) (void)acks_->trySend(current_.id);
    }
    return {};
  }

  void setBuffered(std::size_t n) { buffered_ = n; }
  // Sends from the n-th on (0-based) are refused.
  void refuseFrom(std::size_t n) {
    std::lock_guard lock(mu_);
    refuseFrom_ = n;
  }
  // Acknowledge every frame as soon as its last chunk is sent.
  void acknowledgeInto(base::Chan<std::uint32_t>* acks) {
    std::lock_guard lock(mu_);
    acks_ = acks;
  }
  std::vector<Chunk> chunks() const {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  std::vector<SeenFrame> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::size_t frameCount() const {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  std::size_t attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  bool broken() const {
    std::lock_guard lock(mu_);
    return broken_;
  }

 private:
  mutable std::mutex mu_;
  std::atomic<std::size_t> buffered_{0};
  std::optional<std::size_t> refuseFrom_;
  std::size_t attempts_ = 0;
  base::Chan<std::uint32_t>* acks_ = nullptr;
  std::vector<Chunk> chunks_;
  std::vector<SeenFrame> frames_;
  SeenFrame current_;
  std::uint32_t assembled_ = 0;
  bool broken_ = false;
};

// True when another thread cannot take m right now.
bool heldElsewhere(std::mutex& m) {
  return !std::async(std::launch::async, [&m] {
            if (!m.try_lock()) return false;
            m.unlock();
            return true;
          }).get();
}

// A desktop whose pictures follow a script: a size per capture (0: nothing
// this time), or a failure. It records the preset of every capture and which
// locks were held meanwhile. Captures of one monitor follow the same script.
class ScriptedDesktop : public testing::MonitorDesktop {
 public:
  struct Shot {
    std::size_t size = 0;
    std::optional<std::string> error;
  };
  struct Capture {
    Preset preset;
    bool captureLockHeld = false;
    bool writeLockHeld = false;
  };

  base::Result<Bytes> Frame(const base::ContextPtr&, const Preset& preset) override {
    Capture record{preset};
    if (svc_) {
      record.captureLockHeld = heldElsewhere(svc_->capture);
      record.writeLockHeld = heldElsewhere(s_->write);
    }
    Shot shot;
    std::size_t index;
    std::function<void(std::size_t)> hook;
    {
      std::lock_guard lock(mu_);
      captures_.push_back(record);
      index = captures_.size();
      hook = onCapture_;
      if (!script_.empty()) {
        shot = script_.front();
        script_.pop_front();
      } else {
        shot.size = afterScript_;
      }
    }
    if (hook) hook(index);
    if (shot.error) return base::fail(*shot.error);
    return pictureBytes(index, shot.size);
  }

  void script(std::vector<Shot> shots, std::size_t afterwards = 1000) {
    std::lock_guard lock(mu_);
    script_.assign(shots.begin(), shots.end());
    afterScript_ = afterwards;
  }
  // Runs inside the n-th capture (1-based), on the streaming thread.
  void onCapture(std::function<void(std::size_t)> f) {
    std::lock_guard lock(mu_);
    onCapture_ = std::move(f);
  }
  void watchLocks(Service* svc, session* s) {
    svc_ = svc;
    s_ = s;
  }
  std::vector<Capture> captures() const {
    std::lock_guard lock(mu_);
    return captures_;
  }
  std::size_t captureCount() const {
    std::lock_guard lock(mu_);
    return captures_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<Shot> script_;
  std::size_t afterScript_ = 1000;
  std::vector<Capture> captures_;
  std::function<void(std::size_t)> onCapture_;
  Service* svc_ = nullptr;
  session* s_ = nullptr;
};

ScriptedDesktop::Shot picture(std::size_t size) { return {size, std::nullopt}; }
ScriptedDesktop::Shot failure(std::string text) { return {0, std::move(text)}; }

// ---- chunks -----------------------------------------------------------------

TEST(FrameChunks, MatchTheSharedVectors) {
  std::ifstream in(testing::vectorsFile());
  ASSERT_TRUE(in) << "cannot read " << testing::vectorsFile();
  const json cases = json::parse(in).at("frame_chunks").at("cases");
  ASSERT_FALSE(cases.empty());
  for (const auto& v : cases) {
    SCOPED_TRACE(v.dump());
    ScriptedChannel ch;
    const Bytes jpeg = pictureBytes(1, v.at("jpeg_len").get<std::size_t>());
    ASSERT_TRUE(sendFrameChunks(ch, v.at("frame").get<std::uint32_t>(), v.at("generation").get<std::uint32_t>(), jpeg));
    const auto chunks = ch.chunks();
    ASSERT_EQ(chunks.size(), v.at("chunks").size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto& want = v.at("chunks")[i];
      const auto offset = want.at("offset").get<std::size_t>();
      EXPECT_EQ(toHex(chunks[i].header), want.at("header_hex").get<std::string>());
      EXPECT_EQ(chunks[i].payload,
                std::string(jpeg.begin() + static_cast<std::ptrdiff_t>(offset),
                            jpeg.begin() + static_cast<std::ptrdiff_t>(offset + want.at("payload_len").get<std::size_t>())));
    }
  }
}

TEST(FrameChunks, SizesAtTheChunkLimit) {
  struct Case {
    std::size_t jpeg;
    std::uint32_t generation;
    std::vector<std::size_t> wireSizes;
  } cases[] = {
      {0, 0, {}},
      {0, 4, {}},
      {1, 0, {17}},
      {16368, 0, {16384}},
      {16369, 0, {16384, 17}},
      {16364, 4, {16384}},
      {16365, 4, {16384, 21}},
      {16368, 4, {16384, 24}},
      {100000, 0, {16384, 16384, 16384, 16384, 16384, 16384, 1808}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.jpeg << " bytes, generation " << c.generation);
    ScriptedChannel ch;
    const Bytes jpeg = pictureBytes(2, c.jpeg);
    ASSERT_TRUE(sendFrameChunks(ch, 42, c.generation, jpeg));
    EXPECT_FALSE(ch.broken());
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& chunk : ch.chunks()) {
      sizes.push_back(chunk.wireSize);
      EXPECT_EQ(chunk.magic, c.generation == 0 ? "MBF1" : "MBF2");
      EXPECT_EQ(chunk.frame, 42u);
      EXPECT_EQ(chunk.total, c.jpeg);
      EXPECT_EQ(chunk.generation, c.generation);
      EXPECT_EQ(chunk.offset, joined.size());
      joined += chunk.payload;
    }
    EXPECT_EQ(sizes, c.wireSizes);
    EXPECT_EQ(joined, std::string(jpeg.begin(), jpeg.end()));
  }
}

TEST(FrameChunks, StopAtTheFirstRefusedChunk) {
  ScriptedChannel ch;
  ch.refuseFrom(1);
  auto r = sendFrameChunks(ch, 1, 0, pictureBytes(1, 40000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "data channel closed");
  EXPECT_EQ(ch.chunks().size(), 1u);
  EXPECT_EQ(ch.attempts(), 2u);
}

// ---- counters and the quality cell ---------------------------------------------

TEST(StreamCounters, ReportNamesEveryCounter) {
  streamCounters c;
  c.h264EncodedFrames = 11;
  c.h264RTPFrames = 10;
  c.jpegFrames = 7;
  c.jpegCaptures = 9;
  c.jpegCaptureTime = 2'999'999;  // whole milliseconds, rounded down
  c.jpegAckWait = 1'000'000;
  c.h264TargetKbps = 2500;
  c.h264Restarts = 1;
  EXPECT_EQ(c.report("smooth"), json({
                                    {"mode", "smooth"},
                                    {"h264_frames", 10},
                                    {"jpeg_frames", 7},
                                    {"h264_encoded_frames", 11},
                                    {"h264_rtp_frames", 10},
                                    {"jpeg_captures", 9},
                                    {"jpeg_capture_ms", 2},
                                    {"jpeg_ack_wait_ms", 1},
                                    {"h264_target_kbps", 2500},
                                    {"h264_restarts", 1},
                                }));
  EXPECT_TRUE(c.report("saver").at("jpeg_frames").is_number_unsigned());
}

// Run under TSan: the control loop writes while the streams read.
TEST(StreamCounters, CountersAndQualityCellTakeConcurrentUse) {
  streamCounters c;
  qualityCell q;
  q.store("saver");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto r = c.report(q.load());
      const auto mode = r.at("mode").get<std::string>();
      EXPECT_TRUE(mode == "saver" || mode == "fast") << mode;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        c.jpegFrames.fetch_add(1);
        c.jpegAckWait.fetch_add(1000);
        if (i % 100 == 0) q.store(t % 2 ? "fast" : "saver");
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(c.report("fast").at("jpeg_frames"), 40000);
  EXPECT_EQ(c.report("fast").at("jpeg_ack_wait_ms"), 40);
}

// ---- the stream -------------------------------------------------------------------

// Deadlines no test run reaches: frames are lost only where a test wants it.
FrameTimings patient() {
  FrameTimings t;
  t.saverAckDeadline = 1h;
  t.ackDeadline = 1h;
  return t;
}

class FrameStream : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::openSharingSession(desktop, svc, s, [this](const json& v) {
      std::lock_guard lock(mu);
      messages.push_back(v);
    });
    if (HasFatalFailure()) return;
    desktop->watchLocks(svc.get(), s.get());
    quality.store("fast");
  }

  void TearDown() override {
    stop();
    svc->Close();
    EXPECT_FALSE(channel->broken()) << "a frame's chunks broke the layout";
  }

  void start(FrameTimings timings = patient()) {
    stream = std::thread([this, timings] {
      rtcFrames(*svc, s, framesChannel, quality, acks, counters, nullptr, timings);
      finished = true;
    });
  }
  void stop() {
    s->cancel();
    if (stream.joinable()) stream.join();
  }
  std::vector<json> sentMessages() {
    std::lock_guard lock(mu);
    return messages;
  }
  std::vector<int64_t> jpegQualities() {
    std::vector<int64_t> q;
    for (const auto& c : desktop->captures()) q.push_back(c.preset.Quality);
    return q;
  }

  std::shared_ptr<ScriptedDesktop> desktop = std::make_shared<ScriptedDesktop>();
  std::shared_ptr<Service> svc;
  std::shared_ptr<session> s;
  std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>();
  std::shared_ptr<rtc::DataChannel> framesChannel = channel;
  qualityCell quality;
  base::Chan<std::uint32_t> acks{4};
  streamCounters counters;
  std::thread stream;
  std::atomic<bool> finished{false};

  std::mutex mu;
  std::vector<json> messages;
};

struct InFlightCase {
  const char* quality;
  std::size_t allowed;
};

class FramesInFlight : public FrameStream, public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(FramesInFlight, NoCaptureBeyondTheLimitUntilAnAcknowledgement) {
  const auto& c = GetParam();
  quality.store(c.quality);
  start();
  ASSERT_TRUE(eventually([&] { return channel->frameCount() >= c.allowed; }));
  settle();
  EXPECT_EQ(desktop->captureCount(), c.allowed);
  EXPECT_EQ(channel->frameCount(), c.allowed);

  // The oldest frame answered: room for exactly one more.
  ASSERT_TRUE(acks.trySend(1));
  ASSERT_TRUE(eventually([&] { return channel->frameCount() >= c.allowed + 1; }));
  settle();
  EXPECT_EQ(desktop->captureCount(), c.allowed + 1);
  std::vector<SeenFrame> want;
  for (std::uint32_t id = 1; id <= c.allowed + 1; ++id) want.push_back({id, 1000});
  EXPECT_EQ(channel->frames(), want);
}

INSTANTIATE_TEST_SUITE_P(Qualities, FramesInFlight,
                         ::testing::Values(InFlightCase{"saver", 1}, InFlightCase{"smooth", 2},
                                           InFlightCase{"fast", 2}, InFlightCase{"unknown", 2}),
                         [](const auto& info) { return std::string(info.param.quality); });

TEST_F(FrameStream, AcknowledgementsCoverEarlierFramesAndStrayOnesAreIgnored) {
  start();
  ASSERT_TRUE(eventually([&] { return channel->frameCount() >= 2; }));
  // Not sent yet, and never sent: both ignored, frames 1 and 2 stay in flight.
  ASSERT_TRUE(acks.trySend(3));
  ASSERT_TRUE(acks.trySend(0));
  settle();
  EXPECT_EQ(desktop->captureCount(), 2u);

  // Frame 2's acknowledgement answers frame 1 as well: two new frames.
  ASSERT_TRUE(acks.trySend(2));
  ASSERT_TRUE(eventually([&] { return channel->frameCount() >= 4; }));
  // Frame 1 is no longer in flight: a late answer for it frees nothing.
  ASSERT_TRUE(acks.trySend(1));
  settle();
  EXPECT_EQ(channel->frameCount(), 4u);
  EXPECT_EQ(desktop->captureCount(), 4u);
}

TEST_F(FrameStream, LossLowersQualityAndTimelyAcknowledgementsRaiseItAgain) {
  // "saver" frames are lost at once; "fast" ones never are.
  FrameTimings t = patient();
  t.saverAckDeadline = 1ms;
  quality.store("saver");
  // Four frames go unanswered; from the fifth on the controller answers
  // every frame and asks for "fast".
  desktop->onCapture([this](std::size_t n) {
    if (n == 5) {
      quality.store("fast");
      channel->acknowledgeInto(&acks);
    }
  });
  start(t);
  ASSERT_TRUE(eventually([&] { return desktop->captureCount() >= 67; }));
  stop();

  const auto captures = desktop->captures();
  const auto q = jpegQualities();
  // Three losses: 92 → 83; the fourth keeps it there.
  EXPECT_THAT(std::vector<int64_t>(q.begin(), q.begin() + 5), ElementsAre(92, 89, 86, 83, 83));
  // Frames 5 to 64 are answered in time: sixty acknowledgements, one step up.
  EXPECT_THAT(std::vector<int64_t>(q.begin() + 5, q.begin() + 65), ::testing::Each(83));
  EXPECT_EQ(q[65], 86);
  // The frame rate follows the quality cell from the next cycle on.
  EXPECT_EQ(captures[4].preset.FPS, 10);
  EXPECT_EQ(captures[5].preset.FPS, 60);
  // Lost frames used their numbers up.
  const auto frames = channel->frames();
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].id, i + 1);
}

struct OversizedCase {
  std::size_t size;
  bool sent;
  int64_t nextQuality;
};

class OversizedPicture : public FrameStream, public ::testing::WithParamInterface<OversizedCase> {};

TEST_P(OversizedPicture, IsDroppedAndTheNextCaptureUsesLowerQuality) {
  const auto& c = GetParam();
  channel->acknowledgeInto(&acks);
  desktop->script({picture(c.size), picture(1000)}, /*afterwards=*/0);
  start();
  ASSERT_TRUE(eventually([&] { return desktop->captureCount() >= 3; }));
  stop();
  const auto q = jpegQualities();
  EXPECT_THAT(std::vector<int64_t>(q.begin(), q.begin() + 2), ElementsAre(92, c.nextQuality));
  if (c.sent) {
    EXPECT_THAT(channel->frames(), ElementsAre(SeenFrame{1, static_cast<std::uint32_t>(c.size)}, SeenFrame{2, 1000}));
  } else {
    // Not retried, and it did not use up a frame number.
    EXPECT_THAT(channel->frames(), ElementsAre(SeenFrame{1, 1000}));
  }
  EXPECT_EQ(counters.jpegCaptures, 2u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OversizedPicture,
                         ::testing::Values(OversizedCase{2'097'152, true, 92}, OversizedCase{2'097'153, false, 89},
                                           OversizedCase{3'000'000, false, 89}));

struct InFlightBytesCase {
  std::size_t first, second;
  std::size_t capturesBeforeAck, sentBeforeAck;
};

class InFlightBytes : public FrameStream, public ::testing::WithParamInterface<InFlightBytesCase> {};

// Even under "fast", which allows two frames, the two together stay within
// 524,288 bytes; a frame that large on its own holds back the next capture.
TEST_P(InFlightBytes, LargeFramesWaitForTheOldestAcknowledgement) {
  const auto& c = GetParam();
  desktop->script({picture(c.first), picture(c.second)});
  start();
  ASSERT_TRUE(eventually([&] {
    return desktop->captureCount() >= c.capturesBeforeAck && channel->frameCount() >= c.sentBeforeAck;
  }));
  settle();
  EXPECT_EQ(desktop->captureCount(), c.capturesBeforeAck);
  EXPECT_EQ(channel->frameCount(), c.sentBeforeAck);

  ASSERT_TRUE(acks.trySend(1));
  ASSERT_TRUE(eventually([&] { return channel->frameCount() >= 2; }));
  EXPECT_EQ(channel->frames()[1], (SeenFrame{2, static_cast<std::uint32_t>(c.second)}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, InFlightBytes,
                         ::testing::Values(InFlightBytesCase{300'000, 300'000, 2, 1},
                                           InFlightBytesCase{524'287, 2, 2, 1},
                                           InFlightBytesCase{524'287, 1, 2, 2},
                                           InFlightBytesCase{524'288, 1000, 1, 1}));

TEST_F(FrameStream, CongestedChannelDelaysTheCapture) {
  channel->setBuffered(131'073);
  start();
  settle();
  EXPECT_EQ(desktop->captureCount(), 0u);
  channel->setBuffered(131'072);
  EXPECT_TRUE(eventually([&] { return channel->frameCount() >= 1; }));
}

TEST_F(FrameStream, EmptyAndDroppedCapturesKeepTheFrameNumber) {
  channel->acknowledgeInto(&acks);
  desktop->script({picture(1000), picture(0), picture(3'000'000), picture(0), picture(500)}, /*afterwards=*/0);
  start();
  ASSERT_TRUE(eventually([&] { return desktop->captureCount() >= 7; }));
  stop();
  EXPECT_THAT(channel->frames(), ElementsAre(SeenFrame{1, 1000}, SeenFrame{2, 500}));
  // Only pictures and errors count as captures.
  EXPECT_EQ(counters.jpegCaptures, 3u);
  EXPECT_EQ(counters.jpegFrames, 2u);
}

TEST_F(FrameStream, CaptureErrorEndsTheSessionAndTellsTheController) {
  channel->acknowledgeInto(&acks);
  desktop->script({picture(1000), failure("screen locked")});
  start();
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_TRUE(s->ctx->done());
  EXPECT_THAT(sentMessages(), ElementsAre(json({{"type", "error"}, {"message", captureUnavailable}})));
  EXPECT_EQ(desktop->captureCount(), 2u);
  // What a "ping" then reports: no video in this session.
  auto r = counters.report(quality.load());
  EXPECT_EQ(r.at("mode"), "fast");
  EXPECT_EQ(r.at("h264_frames"), 0);
  EXPECT_EQ(r.at("jpeg_frames"), 1);
  EXPECT_EQ(r.at("jpeg_captures"), 2);
}

TEST_F(FrameStream, RefusedChunkEndsTheSession) {
  channel->refuseFrom(1);  // the second chunk of the first frame
  desktop->script({picture(20000)});
  start();
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_TRUE(s->ctx->done());
  EXPECT_EQ(channel->chunks().size(), 1u);
  EXPECT_EQ(counters.jpegFrames, 0u);
  EXPECT_EQ(desktop->captureCount(), 1u);
  EXPECT_TRUE(sentMessages().empty());
}

TEST_F(FrameStream, StopsOnceTheSessionIsNoLongerActive) {
  channel->acknowledgeInto(&acks);
  start();
  ASSERT_TRUE(eventually([&] { return channel->frameCount() >= 2; }));
  internals(*svc).cleanup(s);
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  // Not a failure: the stream leaves ending the session to its owner.
  EXPECT_FALSE(s->ctx->done());
}

TEST_F(FrameStream, CapturesHoldTheCaptureLockButNotTheWriteLock) {
  channel->acknowledgeInto(&acks);
  start();
  ASSERT_TRUE(eventually([&] { return desktop->captureCount() >= 3; }));
  stop();
  for (const auto& c : desktop->captures()) {
    EXPECT_TRUE(c.captureLockHeld);
    EXPECT_FALSE(c.writeLockHeld);
  }
}

TEST_F(FrameStream, CaptureFailureTellsOnlyAnActiveSession) {
  struct Case {
    bool active;
    std::string error;
    std::vector<json> told;
  } cases[] = {
      {true, "screen locked", {{{"type", "error"}, {"message", captureUnavailable}}}},
      {false, "context canceled", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active ? "active" : "ended");
    desktop->script({failure("screen locked")});
    if (!c.active) s->cancel();
    auto r = captureLocalFrame(*svc, *s, nullptr, {60, 1920, 92});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(sentMessages(), c.told);
    std::lock_guard lock(mu);
    messages.clear();
  }
}

TEST_F(FrameStream, SendRTCJPEGOnlyForTheActiveSession) {
  const Bytes jpeg = pictureBytes(1, 1000);
  auto sent = sendRTCJPEG(*svc, *s, *channel, nullptr, 7, jpeg, {});
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  EXPECT_THAT(channel->frames(), ElementsAre(SeenFrame{7, 1000}));
  EXPECT_EQ(channel->chunks()[0].magic, "MBF1");

  s->cancel();
  auto refused = sendRTCJPEG(*svc, *s, *channel, nullptr, 8, jpeg, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ErrorKind::canceled));
  EXPECT_EQ(channel->frameCount(), 1u);
}

// The host's real data-channel path: the browser takes its chunks only when
// the test delivers them, so the send buffer stays full meanwhile.
TEST_F(FrameStream, SlowBrowserHoldsBackTheNextCapture) {
  auto [browser, host] = testing::makeFakePeers();
  std::shared_ptr<rtc::DataChannel> hostSide;
  host->onDataChannel([&](std::shared_ptr<rtc::DataChannel> ch) { hostSide = std::move(ch); });
  auto browserSide = browser->createDataChannel("marshbeacon-frames-v1");
  ASSERT_TRUE(browserSide);

  // The browser reassembles frames and acknowledges each complete one.
  std::mutex seenMu;
  std::vector<std::string> received;
  std::string partial;
  (*browserSide)->onMessage([&](rtc::Message m) {
    Chunk c = parseChunk(m.data);
    std::lock_guard lock(seenMu);
    if (c.offset == 0) partial.clear();
    partial += c.payload;
    if (partial.size() == c.total) {
      received.push_back(partial);
      (void)acks.trySend(c.frame);
    }
  });
  browser->connect();
  ASSERT_TRUE(hostSide);
  host->setManualDelivery(true);
  framesChannel = hostSide;

  desktop->script({picture(200'000), picture(200'000), picture(200'000)}, /*afterwards=*/0);
  start();
  // 200,000 bytes wait in the buffer: more than 131,072, so no capture.
  ASSERT_TRUE(eventually([&] { return host->pendingMessages() == 13; }));
  settle();
  EXPECT_EQ(desktop->captureCount(), 1u);

  auto receivedCount = [&] {
    std::lock_guard lock(seenMu);
    return received.size();
  };
  ASSERT_TRUE(eventually([&] {
    host->deliver();
    return receivedCount() >= 3;
  }));
  stop();
  std::lock_guard lock(seenMu);
  for (std::size_t i = 0; i < 3; ++i) {
    const Bytes want = pictureBytes(i + 1, 200'000);
    EXPECT_EQ(received[i], std::string(want.begin(), want.end())) << "frame " << i + 1;
  }
  browser->close();
  host->close();
}

// ---- with a selected monitor ---------------------------------------------------

class SelectedMonitorStream : public FrameStream {
 protected:
  void SetUp() override {
    desktop->setMonitors({{1, {0, 0, 1920, 1080}, true}, {2, {1920, 0, 3840, 1080}, false}});
    FrameStream::SetUp();
    if (HasFatalFailure()) return;
    display = std::make_unique<localDisplayStream>(*desktop, false);
    ASSERT_TRUE(refreshDisplays(*svc, *s));
    ids = testing::displayIDs(sentMessages().back());
  }
  void startWithDisplay() {
    stream = std::thread([this] {
      rtcFrames(*svc, s, framesChannel, quality, acks, counters, display.get(), patient());
      finished = true;
    });
  }
  void select(int monitor) { ASSERT_TRUE(selectLocalDisplay(*svc, *s, *display, ids[monitor])); }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> framesWithGenerations() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& c : channel->chunks()) {
      if (c.offset == 0) out.emplace_back(c.frame, c.generation);
    }
    return out;
  }

  std::unique_ptr<localDisplayStream> display;
  std::vector<std::string> ids;
};

TEST_F(SelectedMonitorStream, FrameCapturedBeforeASwitchIsDroppedAndItsNumberReused) {
  select(1);
  channel->acknowledgeInto(&acks);
  // The switch lands while the second picture is being taken.
  desktop->onCapture([this](std::size_t n) {
    if (n == 2) select(0);
  });
  startWithDisplay();
  ASSERT_TRUE(eventually([&] { return channel->frameCount() >= 3; }));
  stop();
  const auto frames = framesWithGenerations();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0], std::make_pair(1u, 1u));
  EXPECT_EQ(frames[1], std::make_pair(2u, 2u)) << "frame 2 is the next one sent, of the new generation";
  EXPECT_EQ(frames[2], std::make_pair(3u, 2u));
  EXPECT_EQ(channel->chunks()[0].magic, "MBF2");
  const auto bounds = desktop->capturedBounds();
  EXPECT_EQ(bounds[0], (Rect{1920, 0, 3840, 1080}));
  EXPECT_EQ(bounds.back(), (Rect{0, 0, 1920, 1080}));
}

TEST_F(SelectedMonitorStream, SwitchForgetsFramesAwaitingAcknowledgement) {
  // "fast" lets two frames be in flight, and nothing is ever acknowledged:
  // frame 1 of the old monitor would hold a place for good if it were kept.
  select(1);
  desktop->onCapture([this](std::size_t n) {
    if (n == 2) select(0);
  });
  startWithDisplay();
  ASSERT_TRUE(eventually([&] { return channel->frameCount() == 3; }));
  settle();
  EXPECT_EQ(framesWithGenerations(),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {2, 2}, {3, 2}}));
}

TEST_F(SelectedMonitorStream, VanishedMonitorPausesTheStream) {
  select(1);
  channel->acknowledgeInto(&acks);
  startWithDisplay();
  ASSERT_TRUE(eventually([&] { return channel->frameCount() >= 2; }));
  desktop->unplug(2);
  ASSERT_TRUE(eventually([&] {
    auto m = sentMessages();
    return !m.empty() && m.back().at("type") == "display_unavailable";
  }));
  const auto sentBefore = channel->frameCount();
  const auto capturesBefore = desktop->captureCount();
  settle();
  EXPECT_EQ(sentMessages().back(),
            (json{{"type", "display_unavailable"}, {"display_id", ids[1]}, {"display_generation", 1}}));
  EXPECT_EQ(channel->frameCount(), sentBefore);
  EXPECT_EQ(desktop->captureCount(), capturesBefore) << "a paused selection takes no pictures";
  EXPECT_FALSE(finished) << "the session goes on";

  select(0);
  ASSERT_TRUE(eventually([&] { return channel->frameCount() > sentBefore; }));
  EXPECT_EQ(framesWithGenerations().back().second, 2u);
}

// ---- a still screen -----------------------------------------------------------

// A desktop that can tell changes: its stamp moves only when the test says
// the screen changed, and an unchanged picture is neither captured nor encoded.
class StampedDesktop final : public ScriptedDesktop, public changeAwareDesktop {
 public:
  base::Result<stampedFrame> FrameIfChanged(const base::ContextPtr& ctx, const Preset& preset,
                                            const std::optional<Rect>&, std::optional<std::uint64_t> since) override {
    const std::uint64_t now = stamp_;
    if (since == now) {
      ++skips_;
      return stampedFrame{{}, now};
    }
    auto jpeg = Frame(ctx, preset);
    if (!jpeg) return base::fail(jpeg.error());
    return stampedFrame{std::move(*jpeg), now};
  }
  void change() { ++stamp_; }
  int skips() const { return skips_; }

 private:
  std::atomic<std::uint64_t> stamp_{1};
  std::atomic<int> skips_{0};
};

class StillScreen : public FrameStream {
 protected:
  StillScreen() { desktop = stamped; }
  // Sent frames stay put for a while although the stream keeps looking.
  void expectQuiet(std::size_t frames) {
    const int looksBefore = stamped->skips();
    settle();
    EXPECT_EQ(channel->frameCount(), frames);
    EXPECT_EQ(desktop->captureCount(), frames);
    EXPECT_GT(stamped->skips(), looksBefore) << "the stream stopped looking at the screen";
  }

  std::shared_ptr<StampedDesktop> stamped = std::make_shared<StampedDesktop>();
};

TEST_F(StillScreen, NothingIsCapturedOrSentUntilTheScreenChanges) {
  channel->acknowledgeInto(&acks);
  start();
  ASSERT_TRUE(eventually([&] { return channel->frameCount() >= 1; }));
  expectQuiet(1);

  stamped->change();
  ASSERT_TRUE(eventually([&] { return channel->frameCount() >= 2; }));
  expectQuiet(2);
  // Skipped cycles are neither captures nor frames.
  EXPECT_EQ(counters.jpegCaptures, 2u);
  EXPECT_EQ(counters.jpegFrames, 2u);
  EXPECT_THAT(channel->frames(), ElementsAre(SeenFrame{1, 1000}, SeenFrame{2, 1000}));
}

TEST_F(StillScreen, AFrameThatWasNeverAcknowledgedIsSentAgain) {
  // The controller never answers: each frame counts as lost at its deadline,
  // so the unchanged picture goes out again (at the lower quality).
  FrameTimings t = patient();
  t.ackDeadline = 30ms;
  start(t);
  ASSERT_TRUE(eventually([&] { return channel->frameCount() >= 3; }));
  const auto q = jpegQualities();
  EXPECT_THAT(std::vector<int64_t>(q.begin(), q.begin() + 3), ElementsAre(q[0], q[0] - 3, q[0] - 6));
}

TEST_F(StillScreen, AQualityLoweredByALossRisesAgainWhileTheScreenIsStill) {
  // The first frame is never answered and counts as lost; from the second on
  // the controller answers. With nothing moving, the picture is still sent
  // again a step higher each second until the quality is back.
  FrameTimings t = patient();
  t.ackDeadline = 30ms;
  desktop->onCapture([this](std::size_t n) {
    if (n == 2) channel->acknowledgeInto(&acks);
  });
  start(t);
  ASSERT_TRUE(eventually([&] { return channel->frameCount() >= 3; }));
  expectQuiet(3);
  EXPECT_THAT(jpegQualities(), ElementsAre(92, 89, 92));
  // Another frame rate with the same size and quality sends nothing new.
  quality.store("saver");
  expectQuiet(3);
}

TEST_F(StillScreen, AnAcknowledgementThatArrivesLateStillCountsOnAStillScreen) {
  // The only frame in flight is answered after its deadline passed but
  // before the stream looked: the answer wins, nothing is lost or resent.
  FrameTimings t = patient();
  t.ackDeadline = 30ms;
  desktop->onCapture([this](std::size_t n) {
    if (n == 1) {
      ASSERT_TRUE(acks.trySend(1));
    }
  });
  start(t);
  ASSERT_TRUE(eventually([&] { return channel->frameCount() >= 1; }));
  expectQuiet(1);
}

}  // namespace
}  // namespace quillmar::host
