#pragma once
// When each saved record's mailbox is taken: a first pass spread over the
// first seconds, then every 8 to 9 seconds, backing off after failures, and
// one hold-off for all when the service says it is loaded. No I/O here; the
// poller in the Service does the calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "host/saved.h"

namespace quillmar::host {

using PollClock = std::chrono::steady_clock;

struct scheduledSavedPoll {
  rememberedPC entry;
  PollClock::time_point due;
  unsigned failures = 0;
};

// Uniform in [0, 1); the delays only spread the load.
using Jitter = std::function<double()>;
Jitter defaultJitter();

// The delay after the failures-th failure in a row with this status (0 for
// none) and Retry-After.
PollClock::duration savedPollRetry(unsigned failures, int code, std::chrono::seconds retryAfter, double jitter);

class SavedPollPlan {
 public:
  explicit SavedPollPlan(Jitter jitter) : jitter_(std::move(jitter)) {}

  // A plan for each record in order: kept while the record is unchanged,
  // else due i seconds (plus jitter) from now for the record at position i.
  void replan(const std::vector<rememberedPC>& records, PollClock::time_point now);
  // The earliest due plan (the earlier record on a tie), or null.
  scheduledSavedPoll* next();
  // When the next plan may run: its due time, or the hold-off if later.
  PollClock::time_point wakeAt(const scheduledSavedPoll& p) const;

  void succeeded(scheduledSavedPoll& p, PollClock::time_point now);
  void failed(scheduledSavedPoll& p, int code, std::chrono::seconds retryAfter, PollClock::time_point now);

  const std::vector<scheduledSavedPoll>& plans() const { return plans_; }
  std::optional<PollClock::time_point> holdOff() const { return holdOff_; }

 private:
  Jitter jitter_;
  std::vector<scheduledSavedPoll> plans_;
  std::optional<PollClock::time_point> holdOff_;
};

// A command is carried out only before it expires and when it expires at
// most a minute ahead.
bool savedCommandFresh(std::int64_t expiresAtMs, std::int64_t nowMs);

}  // namespace quillmar::host
