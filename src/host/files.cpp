/*
 * Runs a session's files channel. The data-channel callbacks hold only weak pointers. One numbers
 * each message into a bounded queue, one cancels the channel's context, and one flags that the
 * send buffer drained. A worker thread drains the queue in order into a fileReceiver, which
 * replies over the same channel. sendFile runs on the caller's thread, one transfer at a time,
 * writing chunks only while the buffered amount is at or below sendFilePauseBytes.
 */
#include "host/files.h"

#include <array>
#include <vector>

#include "base/file.h"

#include "base/select.h"
#include "host/service.h"
#include "host/session.h"

namespace quillmar::host {

namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

}  // namespace

std::shared_ptr<fileChannel> fileChannel::start(Service& svc, const std::shared_ptr<session>& s,
                                                std::shared_ptr<rtc::DataChannel> channel,
                                                Clock::duration timeout) {
  // Built with new because the constructor is private.
  std::shared_ptr<fileChannel> f(new fileChannel(svc, s, channel, timeout));
  std::weak_ptr<fileChannel> weak = f;
  channel->onMessage([weak](rtc::Message m) {
    // The sequence number is taken even when trySend fails on a full queue, so the worker sees the
    // gap.
    if (auto self = weak.lock()) (void)self->queue_.trySend(item{self->nextSeq_++, std::move(m)});
  });
  channel->onClose([weak] {
    if (auto self = weak.lock()) self->close();
  });
  channel->setBufferedAmountLowThreshold(sendFilePauseBytes);
  channel->onBufferedAmountLow([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->lowMu_);
      self->low_ = true;
      self->lowCv_.notify_all();
    }
  });
  // The worker holds a raw pointer, so it does not keep the channel alive; the destructor cancels
  // and joins it first.
  f->worker_ = std::thread([raw = f.get()] { raw->run(); });
  return f;
}

fileChannel::fileChannel(Service& svc, std::shared_ptr<session> s, std::shared_ptr<rtc::DataChannel> channel,
                         Clock::duration timeout)
    : svc_(svc),
      session_(*s),
      channel_(std::move(channel)),
      receiver_(svc.ReceivedFolder(),
                [ch = channel_](const ordered_json& m) { (void)ch->sendText(m.dump()); }, timeout) {
  // Derived from the session's context, so the session ending also stops the worker.
  std::tie(ctx_, cancel_) = base::withCancel(s->ctx);
}

fileChannel::~fileChannel() {
  close();
  join();
}

bool fileChannel::open() const { return channel_->readyState() == rtc::ReadyState::open; }

void fileChannel::close() { cancel_(); }

void fileChannel::join() {
  // Keeps two callers from joining the same thread at once.
  std::lock_guard lock(joinMu_);
  if (worker_.joinable()) worker_.join();
}

void fileChannel::run() {
  std::uint64_t expected = 0;
  for (;;) {
    std::optional<item> next;
    std::vector<base::SelectCase> cases;
    // Case indexes: 0 is cancellation, 1 a queued message, 2 the deadline of a transfer in
    // progress.
    cases.push_back(base::doneCase(ctx_));
    cases.push_back(base::recvCase(queue_, next));
    const auto deadline = receiver_.deadline();
    if (deadline) cases.push_back(base::deadlineCase(*deadline));
    const auto which = base::select(std::move(cases));
    if (which == 0) break;
    if (which == 2) {
      receiver_.expire();
      continue;
    }
    // A receive that produced no item also ends the worker.
    if (!next) break;
    // Skipped messages still count, or the first one after approval would
    // look like a loss.
    if (!svc_.isActive(session_)) {
      expected = next->seq + 1;
      continue;
    }
    if (next->seq != expected) {
      // The queue was full and lost a message: the transfer cannot be whole.
      receiver_.fail("The PC could not save the incoming file.");
    }
    expected = next->seq + 1;
    // The message after a gap is still delivered. After the failure its binary data is dropped,
    // but a new file_start can begin.
    receiver_.receive(next->message);
  }
  // Leaving the loop removes any unfinished temporary file.
  receiver_.discardIncoming();
}

base::Result<void> fileChannel::sendFile(const std::filesystem::path& path, const base::ContextPtr& sessionCtx) {
  // A second concurrent sendFile fails at once instead of waiting.
  std::unique_lock sending(sending_, std::try_to_lock);
  if (!sending.owns_lock()) return base::fail("a file is already being sent");

  auto file = base::openForReading(path);
  std::error_code ec;
  // Windows does not open a folder as a file at all: refuse it as POSIX does below.
  if (!file && std::filesystem::is_directory(path, ec)) return base::fail("choose a PDF, photo, or video up to 10 MB");
  if (!file) return base::fail("could not open the selected file");
  const auto size = file->regularFileSize();
  const std::string name = base::pathToUTF8(path.filename());
  // Empty files are refused here, as the receiver also requires a size of at least 1.
  if (!size || !safeTransferName(name) || *size <= 0 || *size > maxTransferFileBytes) {
    return base::fail("choose a PDF, photo, or video up to 10 MB");
  }
  auto sendText = [this](const ordered_json& m) { return channel_->sendText(m.dump()); };
  auto startMessage = fileMessage("file_start");
  startMessage["name"] = name;
  startMessage["size"] = *size;
  if (auto r = sendText(startMessage); !r) return r;

  // The bytes are bounded by transferTimeout as well as by the session; stop cancels the derived
  // context afterwards.
  auto [ctx, stop] = base::withTimeout(sessionCtx, transferTimeout);
  auto sent = sendBytes(*file, *size, ctx);
  stop();
  if (sent) sent = sendText(fileMessage("file_end"));
  // Whatever ended it early, the controller hears that the file is not coming.
  if (!sent) (void)sendText(fileMessage("file_cancel"));
  return sent;
}

base::Result<void> fileChannel::sendBytes(base::File& file, std::int64_t size, const base::ContextPtr& ctx) {
  std::array<std::uint8_t, fileChunkBytes> chunk;
  for (std::int64_t remaining = size; remaining > 0;) {
    if (auto r = waitForRoom(ctx); !r) return r;
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, fileChunkBytes));
    std::size_t got = 0;
    while (got < want) {
      // A short read loops until the chunk is full, and end of file before that is an error.
      const auto n = file.read(std::span(chunk.data() + got, want - got));
      if (!n) return base::fail("could not read the selected file");
      if (*n == 0) return base::fail("the selected file ended early");
      got += *n;
    }
    if (auto r = channel_->sendBinary(std::span(chunk.data(), want)); !r) return r;
    remaining -= static_cast<std::int64_t>(want);
  }
  return {};
}

base::Result<void> fileChannel::waitForRoom(const base::ContextPtr& ctx) {
  for (;;) {
    if (auto e = ctx->err()) return base::fail(*e);
    {
      std::lock_guard lock(lowMu_);
      // Cleared before the buffered amount is read, so a drain signal arriving after the read is
      // not lost; the wait still rechecks every 10 ms.
      low_ = false;
    }
    if (channel_->bufferedAmount() <= sendFilePauseBytes) return {};
    std::unique_lock lock(lowMu_);
    lowCv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return low_; });
  }
}

}  // namespace quillmar::host
