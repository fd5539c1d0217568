/*
 * Turns poll outcomes into due times for each saved record; the caller does the polling. replan
 * keeps or creates one schedule entry per record, and next picks the earliest entry. wakeAt delays
 * that entry past any shared hold-off, and succeeded or failed set its next due time. Jitter comes
 * from the function given at construction, and savedPollRetry holds the back-off table.
 */
#include "host/mailbox.h"

#include <algorithm>
#include <random>

namespace quillmar::host {

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

PollClock::duration fromSeconds(double s) { return std::chrono::duration_cast<PollClock::duration>(Seconds(s)); }

}  // namespace

Jitter defaultJitter() {
  // The engine sits behind a shared_ptr so the returned function can be copied, with every copy
  // drawing from one engine.
  auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

PollClock::duration savedPollRetry(unsigned failures, int code, std::chrono::seconds retryAfter, double jitter) {
  // Failures 1 to 5 map to 0 to 4 doublings; 0 and anything above 5 use the cap of 4.
  const unsigned n = failures >= 1 && failures <= 5 ? failures - 1 : 4;
  double base;
  if (code == 401 || code == 403 || code == 404) {
    // Auth and not-found answers wait longer: 60, 120, 240 and 480 s, then a 900 s cap. Other
    // failures wait 8, 16, 32 and 64 s, then a 120 s cap, and a 429 waits at least 30 s.
    base = std::min(60.0 * (1u << n), 900.0);
  } else {
    base = std::min(8.0 * (1u << n), 120.0);
    if (code == 429) base = std::max(base, 30.0);
  }
  base = std::max(base, static_cast<double>(retryAfter.count()));
  // Jitter adds up to a quarter of the delay, at most 5 s. For example, a third failure with
  // status 500 and jitter 0.5 gives 32 + 0.5 × 5 = 34.5 s.
  return fromSeconds(base + jitter * std::min(base / 4, 5.0));
}

void SavedPollPlan::replan(const std::vector<rememberedPC>& records, PollClock::time_point now) {
  std::vector<scheduledSavedPoll> fresh;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // A plan is kept only for a record equal to its own. A changed or new record starts over with
    // zero failures, and plans for records no longer listed are dropped.
    auto kept = std::find_if(plans_.begin(), plans_.end(), [&](const scheduledSavedPoll& p) {
      return p.entry.ID == records[i].ID && p.entry == records[i];
    });
    if (kept != plans_.end()) {
      fresh.push_back(*kept);
    } else {
      // The record at position i first comes due i seconds plus jitter from now, so a list of
      // records is spread about one per second.
      fresh.push_back({records[i], now + fromSeconds(static_cast<double>(i) + jitter_()), 0});
    }
  }
  plans_ = std::move(fresh);
}

scheduledSavedPoll* SavedPollPlan::next() {
  scheduledSavedPoll* best = nullptr;
  for (auto& p : plans_)
    if (!best || p.due < best->due) best = &p;
  return best;
}

PollClock::time_point SavedPollPlan::wakeAt(const scheduledSavedPoll& p) const {
  return holdOff_ ? std::max(p.due, *holdOff_) : p.due;
}

void SavedPollPlan::succeeded(scheduledSavedPoll& p, PollClock::time_point now) {
  p.failures = 0;
  p.due = now + 8s + fromSeconds(jitter_());
}

void SavedPollPlan::failed(scheduledSavedPoll& p, int code, std::chrono::seconds retryAfter,
                           PollClock::time_point now) {
  ++p.failures;
  p.due = now + savedPollRetry(p.failures, code, retryAfter, jitter_());
  // A 429, or a 503 with Retry-After, sets one hold-off shared by all plans, so wakeAt holds every
  // record until at least this record's retry time.
  if (code == 429 || (code == 503 && retryAfter > 0s)) holdOff_ = p.due;
}

bool savedCommandFresh(std::int64_t expiresAtMs, std::int64_t nowMs) {
  // Rejects commands already expired and commands expiring more than 60 000 ms ahead. For example,
  // at now 1000 an expiry of 61 000 passes and 61 001 does not.
  return nowMs < expiresAtMs && expiresAtMs <= nowMs + 60000;
}

}  // namespace quillmar::host
