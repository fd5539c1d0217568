/*
 * Receives the controller's files one transfer at a time. A file_start opens an exclusively
 * created temporary file under a random name, and binary messages append to it within the declared
 * size. A file_end syncs and closes it, then moves it to a randomly prefixed final name. Failures
 * discard the temporary file and send a file_error, and received_ sums the declared sizes against
 * the per-session limit.
 */
#include "host/file_receiver.h"

#include <utility>

#include "base/base64url.h"
#include "base/random.h"

namespace quillmar::host {


namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* refusedFile = "Choose a PDF, photo, or video up to 10 MB. The session limit is 50 MB.";

}  // namespace

fileReceiver::fileReceiver(std::filesystem::path folder, Send send, Clock::duration timeout)
    : folder_(std::move(folder)), send_(std::move(send)), timeout_(timeout) {}

fileReceiver::~fileReceiver() { discardIncoming(); }

std::optional<Clock::time_point> fileReceiver::deadline() const {
  if (!incoming_) return std::nullopt;
  return incoming_->deadline;
}

void fileReceiver::discardIncoming() {
  if (!incoming_) return;
  incoming_->file.close();
  std::error_code ec;
  // Removal errors go to ec and are ignored.
  std::filesystem::remove(incoming_->temp, ec);
  incoming_.reset();
}

void fileReceiver::fail(const std::string& message) {
  discardIncoming();
  auto m = fileMessage("file_error");
  m["message"] = message;
  send_(m);
}

void fileReceiver::receive(const rtc::Message& m) {
  if (m.binary) {
    // Binary data with no transfer open is dropped without a reply.
    if (!incoming_) return;
    append(m.data);
    return;
  }
  // Oversized or undecodable text ends any transfer in progress.
  if (m.data.size() > maxFileTextBytes) {
    fail("Invalid file transfer.");
    return;
  }
  auto decoded = protocol::decodeFileMessage(m.data);
  if (!decoded) {
    fail("Invalid file transfer.");
    return;
  }
  // Unknown types are ignored, and file_cancel discards the transfer without any reply.
  const std::string type = (*decoded)["type"];
  if (type == "file_start") {
    start(*decoded);
  } else if (type == "file_cancel") {
    discardIncoming();
  } else if (type == "file_end") {
    finish();
  }
}

void fileReceiver::start(const json& m) {
  if (incoming_) {
    fail("Finish the current transfer first.");
    return;
  }
  const std::string name = m.value("name", "");
  const std::int64_t size = m.value("size", std::int64_t{0});
  if (!safeTransferName(name) || size < 1 || size > maxTransferFileBytes ||
      received_ + size > maxReceivedSessionBytes) {
    fail(refusedFile);
    return;
  }
  if (!base::makeOwnerOnlyFolder(folder_)) {
    fail("The PC could not create its received files folder.");
    return;
  }
  // A name already taken (however unlikely) just means another draw.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto temp = folder_ / (std::string(incomingPrefix) + base::base64urlEncode(base::randomBytes(12)));
    auto file = base::createExclusive(temp);
    if (file) {
      incoming_ = receivingFile{std::move(*file), std::move(temp), name, size, Clock::now() + timeout_};
      received_ += size;
      return;
    }
    // Only a name collision earns another draw; any other error, or eight collisions, ends in
    // failure.
    if (file.error() != std::errc::file_exists) break;
  }
  fail("The PC could not receive this file.");
}

void fileReceiver::append(std::string_view bytes) {
  // Each chunk must be non-empty, at most fileChunkBytes, and fit in what remains of the declared
  // size.
  if (bytes.empty() || bytes.size() > fileChunkBytes || static_cast<std::int64_t>(bytes.size()) > incoming_->remaining) {
    fail("The incoming file exceeded its declared size.");
    return;
  }
  if (!incoming_->file.writeAll(bytes)) {
    fail("The PC could not save the incoming file.");
    return;
  }
  incoming_->remaining -= static_cast<std::int64_t>(bytes.size());
}

void fileReceiver::finish() {
  if (!incoming_ || incoming_->remaining != 0) {
    fail("The transfer ended before the whole file arrived.");
    return;
  }
  // On the disk before it gets its final name: a crash then leaves either a
  // temporary file, swept at the next start, or the whole file.
  const bool synced = incoming_->file.sync();
  // Close runs even when sync failed, and either failure prevents the move.
  const bool closed = incoming_->file.close() && synced;
  // The final name never replaces a file that is already there: a name
  // taken in the meantime costs another prefix, not someone's file.
  for (int attempt = 0; closed && attempt < 8; ++attempt) {
    const auto prefix = base::base64urlEncode(base::randomBytes(16)).substr(0, 8);
    const auto final = folder_ / base::pathFromUTF8(prefix + "-" + incoming_->name);
    const auto moved = base::moveWithoutReplacing(incoming_->temp, final);
    if (!moved) {
      auto m = fileMessage("file_saved");
      m["name"] = incoming_->name;
      // Reset before replying, so the moved file is no longer the transfer in progress and
      // discardIncoming cannot remove it.
      incoming_.reset();
      send_(m);
      return;
    }
    // Anything but an existing final name stops retrying, and fail then removes the temporary
    // file.
    if (moved != std::errc::file_exists) break;
  }
  fail("The PC could not finish saving the file.");
}

}  // namespace quillmar::host
