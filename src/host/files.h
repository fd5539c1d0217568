#pragma once
// A session's files channel: the controller's files are saved in "Received
// files", and the PC sends one file at a time the other way. JSON text
// messages steer a transfer; binary messages carry its bytes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "host/file_receiver.h"
#include "rtc/data_channel.h"

namespace quillmar::host {

class Service;
struct session;

// One session's files channel. Data-channel callbacks only queue; a worker
// thread of the channel does the file work in arrival order.
class fileChannel {
 public:
  // Takes over the channel's message and close callbacks. The channel ends
  // with the session's context, with its data channel, or with close().
  static std::shared_ptr<fileChannel> start(Service& svc, const std::shared_ptr<session>& s,
                                            std::shared_ptr<rtc::DataChannel> channel,
                                            std::chrono::steady_clock::duration timeout = transferTimeout);
  ~fileChannel();
  fileChannel(const fileChannel&) = delete;
  fileChannel& operator=(const fileChannel&) = delete;

  // The data channel is open.
  bool open() const;
  // Stops the incoming side; never waits, so callbacks may call it.
  void close();
  // Waits until the incoming side has stopped; not from a callback.
  void join();

  // Sends one file to the controller (steps after the session checks);
  // blocks until the last byte is handed to the channel.
  base::Result<void> sendFile(const std::filesystem::path& path, const base::ContextPtr& sessionCtx);

 private:
  struct item {
    std::uint64_t seq = 0;
    rtc::Message message;
  };

  fileChannel(Service& svc, std::shared_ptr<session> s, std::shared_ptr<rtc::DataChannel> channel,
              std::chrono::steady_clock::duration timeout);
  void run();
  // The file's bytes in chunks, pausing while the channel holds too much.
  base::Result<void> sendBytes(base::File& file, std::int64_t size, const base::ContextPtr& ctx);
  base::Result<void> waitForRoom(const base::ContextPtr& ctx);

  Service& svc_;
  // The session owns this channel and drops it, joining the worker, before
  // its other members: the worker never keeps the session alive itself.
  session& session_;
  const std::shared_ptr<rtc::DataChannel> channel_;
  fileReceiver receiver_;
  base::ContextPtr ctx_;
  base::CancelFn cancel_;
  // Filled by the channel's delivery thread only; a full queue loses the
  // message, which the worker notices by the gap in numbers.
  base::Chan<item> queue_{256};
  std::uint64_t nextSeq_ = 0;
  std::mutex sending_;  // held for the whole of one outgoing transfer
  // Set when the buffered amount falls to the pause threshold, so a paused
  // send resumes at once rather than at its next 10 ms look.
  std::mutex lowMu_;
  std::condition_variable lowCv_;
  bool low_ = false;
  std::mutex joinMu_;
  std::thread worker_;
};

}  // namespace quillmar::host
