#pragma once
// The incoming direction of file transfer, without threads: the files
// channel's messages one at a time, saved into the received-files folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "protocol/file_messages.h"
#include "rtc/data_channel.h"

namespace quillmar::host {

using protocol::fileChunkBytes;
using protocol::fileMessage;
using protocol::maxFileTextBytes;
using protocol::maxReceivedSessionBytes;
using protocol::maxTransferFileBytes;
using protocol::safeTransferName;
using protocol::sendFilePauseBytes;
using protocol::transferTimeout;

// What a file is called while it arrives; leftovers of a crash are swept at start.
inline constexpr std::string_view incomingPrefix = "incoming-";

// The incoming direction without threads: messages are handed in one at a
// time, by one thread; replies go to `send`.
class fileReceiver {
 public:
  using Send = std::function<void(const nlohmann::ordered_json&)>;

  fileReceiver(std::filesystem::path folder, Send send,
               std::chrono::steady_clock::duration timeout = transferTimeout);
  ~fileReceiver();  // discards a transfer in progress
  fileReceiver(const fileReceiver&) = delete;
  fileReceiver& operator=(const fileReceiver&) = delete;

  void receive(const rtc::Message& m);
  // When the transfer in progress runs out of time; nullopt when idle.
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  // The deadline passed.
  void expire() { fail("The transfer timed out."); }
  // Discards any transfer in progress and tells the controller why.
  void fail(const std::string& message);
  // Closes and deletes the temporary file of a transfer in progress.
  void discardIncoming();

  std::int64_t received() const { return received_; }

 private:
  struct receivingFile {
    base::File file;
    std::filesystem::path temp;
    std::string name;
    std::int64_t remaining = 0;
    std::chrono::steady_clock::time_point deadline;
  };

  void start(const nlohmann::json& m);
  void finish();
  void append(std::string_view bytes);

  const std::filesystem::path folder_;
  const Send send_;
  const std::chrono::steady_clock::duration timeout_;
  std::optional<receivingFile> incoming_;
  std::int64_t received_ = 0;  // declared sizes of every transfer started, failed ones included
};

}  // namespace quillmar::host
