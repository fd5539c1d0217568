/*
 * Plays the controller side of a pairing over a real WebRTC peer connection. sendOffer parses the
 * link, builds a loopback-only peer with the configured data channels, waits for gathering to
 * finish and seals the offer into the room; takeAnswer then polls for the answer and applies it.
 * Channel callbacks record control messages, reassembled frames and protocol errors into a shared
 * State under its mutex, and the wait helpers block on its condition variable for up to hangGuard.
 * FrameAssembler checks each chunk on the frames channel and yields a whole frame on its last
 * chunk.
 */
#include "support/test_controller.h"

#include <algorithm>

#include "base/context.h"
#include "rtc/candidate_filter.h"
#include "rtc/peer.h"
#include "support/eventually.h"

namespace quillmar::testing {

namespace {

using nlohmann::json;

// Every chunk of a frame except its last must be exactly this size, and no chunk may be larger.
constexpr std::size_t maxChunk = 16384;
constexpr std::size_t headerSize = 16;
// MBF1 has four 4-byte fields (magic, id, total, offset); MBF2 adds a 4-byte generation, giving
// 20.
constexpr std::size_t generationHeaderSize = 20;
// A stable browser id, as the web app keeps one per browser.
constexpr const char* controllerID = "quillmarTestController";

// Bytes 00 00 01 02 at `at` give 258; the unsigned char cast stops high bytes from sign-extending.
std::uint32_t bigEndian32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

bool isEnd(rtc::ConnectionState s) { return s == rtc::ConnectionState::closed || s == rtc::ConnectionState::failed; }

}  // namespace

// Returns nullopt while a frame is incomplete, the finished frame on its last chunk, or an error.
// Any error drops the partial frame and sets resync_, so the next frame may take any id above
// lastId_ rather than exactly lastId_ + 1.
base::Result<std::optional<ReceivedFrame>> FrameAssembler::add(std::string_view chunk) {
  auto reject = [this](const std::string& why) {
    partial_.reset();
    resync_ = true;
    return base::fail(why);
  };
  if (chunk.size() > maxChunk) return reject("chunk of " + std::to_string(chunk.size()) + " bytes");
  if (chunk.size() < headerSize) return reject("chunk shorter than its header");
  const auto magic = chunk.substr(0, 4);
  std::size_t header = 0;
  if (magic == "MBF1") {
    header = headerSize;
  } else if (magic == "MBF2") {
    header = generationHeaderSize;
  } else {
    return reject("unknown chunk magic");
  }
  // A header-only chunk is refused, so every accepted chunk adds at least one byte.
  if (chunk.size() <= header) return reject("chunk without payload");
  const std::uint32_t id = bigEndian32(chunk, 4);
  const std::uint32_t total = bigEndian32(chunk, 8);
  const std::uint32_t offset = bigEndian32(chunk, 12);
  const std::uint32_t generation = header == generationHeaderSize ? bigEndian32(chunk, 16) : 0;
  const auto payload = chunk.substr(header);
  const std::string frame = "frame " + std::to_string(id);

  if (header == generationHeaderSize && generation == 0) return reject(frame + ": MBF2 without a generation");
  // A continuing chunk must repeat the first chunk's id, total and generation, and its offset must
  // equal the bytes gathered so far.
  if (partial_) {
    if (id != partial_->id) return reject(frame + " inside frame " + std::to_string(partial_->id));
    if (total != total_) {
      return reject(frame + ": length changed from " + std::to_string(total_) + " to " + std::to_string(total));
    }
    if (generation != partial_->generation) return reject(frame + ": generation changed");
    if (offset != partial_->jpeg.size()) {
      return reject(frame + ": offset " + std::to_string(offset) + ", expected " +
                    std::to_string(partial_->jpeg.size()));
    }
  } else {
    if (offset != 0) return reject(frame + " starts at offset " + std::to_string(offset));
    // Numbers are only used by frames that were sent, so they never skip.
    if (resync_ ? id <= lastId_ : id != lastId_ + 1) {
      return reject(frame + " follows frame " + std::to_string(lastId_));
    }
    partial_.emplace();
    partial_->id = id;
    partial_->generation = generation;
    partial_->firstChunk = std::chrono::steady_clock::now();
    total_ = total;
  }
  // With total 20000, the first chunk carries 16368 bytes, so the second, at offset 16368, may
  // carry at most 3632.
  if (payload.size() > total_ - offset) return reject(frame + ": payload runs past its length");
  partial_->jpeg.append(payload);
  if (partial_->jpeg.size() < total_) {
    // Only the chunk that completes a frame may be shorter than maxChunk.
    if (chunk.size() != maxChunk) return reject(frame + ": short chunk before its end");
    return std::nullopt;
  }
  // lastId_ moves only on a completed frame, so ids of rejected frames do not count.
  lastId_ = id;
  resync_ = false;
  partial_->size = partial_->jpeg.size();
  partial_->lastChunk = std::chrono::steady_clock::now();
  auto done = std::move(*partial_);
  partial_.reset();
  return done;
}

// Shared with the channel callbacks through weak pointers; mu guards every field and cv wakes the
// waiters after each update.
struct TestController::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<json> messages;
  std::vector<ReceivedFrame> frames;
  std::vector<std::string> errors;
  FrameAssembler assembler;
  rtc::ConnectionState connection = rtc::ConnectionState::new_;
  bool controlClosed = false;
  bool ack = true;
  bool keepJpegs = true;
  // The first control channel created; the frames callback copies it under the lock to send
  // frame_ack.
  std::shared_ptr<rtc::DataChannel> control;

  // Records under the lock and wakes the waiters; never blocks otherwise.
  template <class F>
  void update(F f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
};

// Callbacks read ack and keepJpegs from State, so the options are copied there.
TestController::TestController(TestControllerOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  state_->ack = options_.ackFrames;
  state_->keepJpegs = options_.keepJpegs;
}

TestController::~TestController() { close(); }

void TestController::close() {
  // close() waits for callbacks already running, so none outlives this.
  if (pc_) pc_->close();
}

// Only the control and frames labels get callbacks; a channel with any other label is opened but
// not listened to.
void TestController::attach(const std::shared_ptr<rtc::DataChannel>& ch) {
  std::weak_ptr<State> weak = state_;
  const auto label = ch->label();
  if (label == controlLabel) {
    ch->onMessage([weak](rtc::Message m) {
      auto st = weak.lock();
      if (!st) return;
      if (m.binary) {
        st->update([&] { st->errors.push_back("binary message on the control channel"); });
        return;
      }
      // Bad JSON yields a discarded value that is still recorded; waitType passes over it because
      // it is not an object.
      auto parsed = json::parse(m.data, nullptr, false);
      st->update([&] { st->messages.push_back(std::move(parsed)); });
    });
    ch->onClose([weak] {
      if (auto st = weak.lock()) st->update([&] { st->controlClosed = true; });
    });
  } else if (label == framesLabel) {
    ch->onMessage([weak](rtc::Message m) {
      auto st = weak.lock();
      if (!st) return;
      std::optional<std::uint32_t> ackId;
      std::shared_ptr<rtc::DataChannel> control;
      st->update([&] {
        if (!m.binary) {
          st->errors.push_back("text message on the frames channel");
          return;
        }
        auto got = st->assembler.add(m.data);
        if (!got) {
          st->errors.push_back(got.error().text());
        } else if (*got) {
          if (st->ack) ackId = (*got)->id;
          // Swapping with an empty string frees the bytes while the frame keeps its size.
          if (!st->keepJpegs) std::string().swap((*got)->jpeg);
          st->frames.push_back(std::move(**got));
          control = st->control;
        }
      });
      // Outside our lock; the send only queues, so the callback does not wait.
      if (ackId && control) {
        (void)control->sendText(json{{"type", "frame_ack"}, {"frame_id", *ackId}}.dump());
      }
    });
  }
}

// A set pc_ marks the offer as sent, so a second call fails before touching the room.
base::Result<void> TestController::sendOffer(const std::string& link) {
  if (pc_) return base::fail("offer already sent");
  room_ = ScriptedController::fromLink(link);
  if (!room_) return base::fail("not a pairing link");

  rtc::Settings settings;
  settings.localAddress = *base::parseIP("127.0.0.1");
  settings.loopbackCandidates = true;
  // Only remote candidates on the same network as loopback are accepted.
  settings.acceptRemote = rtc::sameNetworkFilter(settings.localAddress);
  auto made = rtc::newPeerConnection(settings);
  if (!made) return base::fail(made.error());
  pc_ = *made;
  std::weak_ptr<State> weak = state_;
  pc_->onConnectionStateChange([weak](rtc::ConnectionState s) {
    if (auto st = weak.lock()) st->update([&] { st->connection = s; });
  });
  // The host opens no channels of its own; one that came would be a fault.
  pc_->onDataChannel([weak](std::shared_ptr<rtc::DataChannel> ch) {
    if (auto st = weak.lock()) st->update([&] { st->errors.push_back("host opened channel " + ch->label()); });
  });

  for (const auto& label : options_.channels) {
    // Ordered and fully reliable, as the web app opens all three.
    auto ch = pc_->createDataChannel(label, rtc::DataChannelInit{});
    if (!ch) return base::fail(ch.error());
    attach(*ch);
    channels_.push_back(*ch);
    if (label == controlLabel) {
      state_->update([&] {
        // If the control label appears twice, acks go on the first such channel.
        if (!state_->control) state_->control = *ch;
      });
    }
  }

  if (auto r = pc_->createOffer(); !r) return r;
  // Gathering is bounded by hangGuard; a timeout comes back as the failed result.
  auto [ctx, cancel] = base::withTimeout(base::background(), hangGuard);
  auto gathered = pc_->waitGatheringComplete(ctx);
  cancel();
  if (!gathered) return gathered;
  auto sdp = pc_->localDescription();
  if (!sdp) return base::fail("no local description");

  json offer = {
      {"sdp", {{"type", "offer"}, {"sdp", *sdp}}},
      {"name", options_.name},
      {"h264", false},
      {"input_only", false},
      {"display_switch", false},
      {"h264_display_switch", false},
      {"quality", options_.quality},
      {"controller", controllerID},
  };
  // Keys in offerFields replace the defaults above and add any new ones.
  offer.update(options_.offerFields);
  auto sent = room_->sendOffer(offer);
  if (!sent) return base::fail(sent.error());
  return {};
}

// Fails when no answer arrives within limit; an answer without sdp is returned untouched, and a
// well-formed one is applied to the peer before being returned.
base::Result<json> TestController::takeAnswer(std::chrono::milliseconds limit) {
  if (!room_ || !pc_) return base::fail("no offer sent");
  auto answer = room_->waitAnswer(limit);
  if (!answer) return answer;
  if (answer->is_null()) return base::fail("no answer in the room");
  if (!answer->contains("sdp")) return answer;  // a refusal, for the test to read
  const auto& sdp = (*answer)["sdp"];
  if (!sdp.is_object() || sdp.value("type", "") != "answer" || !sdp.contains("sdp") || !sdp["sdp"].is_string()) {
    return base::fail("malformed answer: " + answer->dump());
  }
  if (auto r = pc_->setRemoteDescription(rtc::SdpType::answer, sdp["sdp"].get<std::string>()); !r) {
    return base::fail(r.error());
  }
  return answer;
}

base::Result<void> TestController::say(const json& message) { return sayText(message.dump()); }

base::Result<void> TestController::sayText(std::string_view text) {
  auto control = channel(controlLabel);
  if (!control) return base::fail("no control channel");
  return control->sendText(text);
}

void TestController::ackFrames(bool on) {
  state_->update([&] { state_->ack = on; });
}

std::vector<json> TestController::messages() const {
  std::lock_guard lock(state_->mu);
  return state_->messages;
}

// True once pred holds, false if hangGuard runs out first; pred is evaluated with mu held.
template <class Pred>
bool TestController::waitUntil(Pred pred) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, hangGuard, [&] { return pred(*state_); });
}

// Finds the first message of that type at index from or later, so a test can skip ones it has
// already seen; nullopt after hangGuard.
std::optional<json> TestController::waitType(const std::string& type, std::size_t from) {
  std::optional<json> found;
  waitUntil([&](const State& st) {
    for (std::size_t i = from; i < st.messages.size(); ++i) {
      const auto& m = st.messages[i];
      if (m.is_object() && m.value("type", "") == type) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<ReceivedFrame> TestController::frames() const {
  std::lock_guard lock(state_->mu);
  return state_->frames;
}

bool TestController::waitFrames(std::size_t count) {
  return waitUntil([count](const State& st) { return st.frames.size() >= count; });
}

std::vector<std::string> TestController::protocolErrors() const {
  std::lock_guard lock(state_->mu);
  return state_->errors;
}

rtc::ConnectionState TestController::state() const {
  std::lock_guard lock(state_->mu);
  return state_->connection;
}

// Ends when the peer connection is closed or failed, or the control channel has closed.
bool TestController::waitClosed() {
  return waitUntil([](const State& st) { return isEnd(st.connection) || st.controlClosed; });
}

// nullptr when no channel has the label, including before sendOffer has created any.
std::shared_ptr<rtc::DataChannel> TestController::channel(const std::string& label) const {
  auto it = std::find_if(channels_.begin(), channels_.end(), [&](const auto& ch) { return ch->label() == label; });
  return it == channels_.end() ? nullptr : *it;
}

}  // namespace quillmar::testing
