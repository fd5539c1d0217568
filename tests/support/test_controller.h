#pragma once
// The controller's side of a session on our real WebRTC transport, as the web
// app plays it: a loopback peer connection with the three channels, a sealed
// offer into the pairing room, the answer back. Afterwards it records what
// the host sends, puts the JPEG stream back together and acknowledges every
// whole frame.
//
// Threading: sendOffer and takeAnswer come first, from one thread; after
// them every method may be called from any thread. The transport's callbacks
// only take a short lock, record and notify; waits are bounded by the hang
// guard only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "support/scripted_controller.h"

namespace quillmar::testing {

inline constexpr const char* controlLabel = "marshbeacon-control-v1";
inline constexpr const char* framesLabel = "marshbeacon-frames-v1";
inline constexpr const char* filesLabel = "quillmar-files-v1";

// One whole JPEG from the frames channel.
struct ReceivedFrame {
  std::uint32_t id = 0;
  std::uint32_t generation = 0;  // 0 for "MBF1"
  std::string jpeg;              // empty when the controller does not keep them
  std::size_t size = 0;
  std::chrono::steady_clock::time_point firstChunk, lastChunk;
};

// Puts frame chunks back together, checking every header against the frame
// it continues: frames arrive whole, in order of offset, numbered 1, 2, 3...
// A chunk that does not fit drops the frame in progress.
class FrameAssembler {
 public:
  // A whole frame once its last chunk is in; nullopt while it is incomplete.
  base::Result<std::optional<ReceivedFrame>> add(std::string_view chunk);

 private:
  std::optional<ReceivedFrame> partial_;
  std::uint32_t total_ = 0;
  std::uint32_t lastId_ = 0;
  bool resync_ = false;  // after a bad chunk, numbering restarts at the next frame
};

struct TestControllerOptions {
  std::vector<std::string> channels = {controlLabel, framesLabel, filesLabel};
  std::string name = "Ann's phone";
  std::string quality = "smooth";
  nlohmann::json offerFields = nlohmann::json::object();  // merged over the offer's own members
  bool ackFrames = true;
  bool keepJpegs = true;  // off for long runs: only sizes and times are kept
};

class TestController {
 public:
  explicit TestController(TestControllerOptions options = {});
  ~TestController();
  TestController(const TestController&) = delete;
  TestController& operator=(const TestController&) = delete;

  // Builds the peer connection and its channels, gathers, and seals the offer
  // into the room of the pairing link.
  base::Result<void> sendOffer(const std::string& link);
  // Polls the room for the answer (decide the request first) and applies it;
  // returns the opened answer, also when it is a refusal ({"error": ...}).
  base::Result<nlohmann::json> takeAnswer(std::chrono::milliseconds limit = std::chrono::seconds(20));

  base::Result<void> say(const nlohmann::json& message);
  base::Result<void> sayText(std::string_view text);
  void ackFrames(bool on);

  // Control messages in arrival order, parsed (a message that is not JSON
  // is recorded as a discarded value).
  std::vector<nlohmann::json> messages() const;
  // The first message of this type at index `from` or later, waiting for it.
  std::optional<nlohmann::json> waitType(const std::string& type, std::size_t from = 0);

  std::vector<ReceivedFrame> frames() const;
  bool waitFrames(std::size_t count);
  // Everything that broke the chunk format or the control protocol.
  std::vector<std::string> protocolErrors() const;

  rtc::ConnectionState state() const;
  // The connection reached closed or failed, or the control channel closed.
  bool waitClosed();
  std::shared_ptr<rtc::DataChannel> channel(const std::string& label) const;
  // Closes the peer connection; no callback runs after it returns.
  void close();

 private:
  struct State;
  void attach(const std::shared_ptr<rtc::DataChannel>& ch);
  template <class Pred>
  bool waitUntil(Pred pred);

  const TestControllerOptions options_;
  std::shared_ptr<State> state_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels_;  // set before the offer, then read-only
  std::optional<ScriptedController> room_;
};

}  // namespace quillmar::testing
