// A load run against quillmar-relay on loopback: many hosts open rooms and
// poll them like the host does, controllers put offers and read answers, the
// rooms are deleted. Prints requests per second, latency percentiles and the
// relay's memory; with --wait-expiry also the memory after the sweep. All of
// it comes from one loopback address, so the per-address shares are lifted.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "host/relay.h"
#include "host/rooms.h"
#include "proc_status.h"
#include "protocol/identifiers.h"
#include "protocol/sealing.h"
#include "relay_process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillmar::base::background;
namespace host = quillmar::host;
namespace protocol = quillmar::protocol;

namespace {

// Each room is touched only by the worker whose index t matches its position modulo threads, in
// both phases, so its fields need no lock.
struct Room {
  std::string id, hostToken, viewer;
  Clock::time_point nextPoll, offerAt;
  bool offered = false, answered = false, done = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Rooms are split by stride: 1,000 = 16 × 62 + 8, so workers 0 to 7 get 63 rooms each and
  // workers 8 to 15 get 62.
  const int rooms = 1000, threads = 16;
  const bool waitExpiry = argc > 1 && std::string(argv[1]) == "--wait-expiry";
  quillmar::bench::BenchRelay relay({"--rooms-per-address", "1000000", "--registrations-per-minute", "1000000",
                                     "--connections-per-address", "8192"});
  if (!relay.ready()) {
    std::fprintf(stderr, "The relay did not start.\n");
    return 1;
  }
  // Points host relay requests at dev-ca.pem in the relay's data folder, the authority of its
  // certificate.
  host::setRelayOptions({.extraCAFile = relay.ca});
  const long baseline = quillmar::bench::procStatusKB(relay.pid(), "VmRSS");

  std::vector<Room> all(rooms);
  // A fixed seed gives the same offer times on every run.
  std::mt19937 rng(7);
  auto start = Clock::now();
  for (auto& r : all) {
    r.id = host::newRoomID();
    r.hostToken = protocol::token();
    r.viewer = protocol::token();
    r.nextPoll = start;
    // Offers are spread over 0 to 4,999 ms after start, so controllers do not all arrive at once.
    r.offerAt = start + std::chrono::milliseconds(rng() % 5000);
  }

  std::mutex latMu;
  std::vector<double> latencies;
  std::atomic<long> failures{0};
  // Every request goes through timed, so latencies.size() is the request count printed later. A
  // falsy result counts as a failure, and the result is returned so the caller can inspect the
  // offer.
  auto timed = [&](auto&& call) {
    auto t0 = Clock::now();
    auto r = call();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r) ++failures;
    std::lock_guard lock(latMu);
    latencies.push_back(ms);
    return r;
  };
  // Each offer and answer carries 3,000 characters of data, well under the 60,000 the relay takes.
  const nlohmann::json env = {{"iv", "AAAAAAAAAAAAAAAA"}, {"data", std::string(3000, 'A')}};

  // Registration.
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = t; i < rooms; i += threads) {
        auto& r = all[i];
        timed([&] {
          return host::relayRequest(background(), relay.url, "POST", "/api/pairings", "",
                                    nlohmann::json{{"id", r.id},
                                                   {"host_hash", protocol::digest(r.hostToken)},
                                                   {"viewer_hash", protocol::digest(r.viewer)},
                                                   {"worldwide", false}},
                                    false);
        });
      }
    });
  // Joining before the next reading makes that memory figure hold all 1,000 live rooms.
  for (auto& w : workers) w.join();
  workers.clear();
  const long peakRooms = quillmar::bench::procStatusKB(relay.pid(), "VmRSS");

  // Polling every 700 ms until the offer comes, then the answer and delete.
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (;;) {
        bool left = false;
        auto now = Clock::now();
        // The sleep is at most 700 ms, the poll interval.
        Clock::time_point next = now + 700ms;
        for (int i = t; i < rooms; i += threads) {
          auto& r = all[i];
          if (r.done) continue;
          left = true;
          const std::string base = "/api/pairings/" + r.id;
          // The offer is put once, on the first pass after its time; polling of that room goes on
          // unchanged.
          if (!r.offered && now >= r.offerAt) {
            timed([&] { return host::relayRequest(background(), relay.url, "PUT", base + "/offer", r.viewer, env, false); });
            r.offered = true;
          }
          if (now >= r.nextPoll) {
            auto offer = timed([&] { return host::relayRequest(background(), relay.url, "GET", base + "/offer", r.hostToken, std::nullopt, true); });
            r.nextPoll = now + 700ms;
            // Until the offer is put, the envelope is null. Once it is set, the steps run in
            // order: answer, read it back as the viewer, then delete. Only then does done end the
            // room.
            if (offer && offer->is_object() && !(*offer)["envelope"].is_null()) {
              timed([&] { return host::relayRequest(background(), relay.url, "PUT", base + "/answer", r.hostToken, env, false); });
              timed([&] { return host::relayRequest(background(), relay.url, "GET", base + "/answer", r.viewer, std::nullopt, true); });
              timed([&] { return host::relayRequest(background(), relay.url, "DELETE", base, r.hostToken, std::nullopt, false); });
              r.done = true;
            }
          }
          // The wake time is the earliest pending poll or unsent offer. For example, with now at
          // 0, offerAt at 300 ms and nextPoll at 700 ms, the worker sleeps until 300 ms.
          next = std::min({next, r.nextPoll, r.offered ? next : r.offerAt});
        }
        // A worker returns only when every room in its stride is done.
        if (!left) return;
        std::this_thread::sleep_until(next);
      }
    });
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // VmHWM is the highest resident size the relay has reached, so it covers the busiest moment of
  // polling.
  const long peak = quillmar::bench::procStatusKB(relay.pid(), "VmHWM");
  const long afterDelete = quillmar::bench::procStatusKB(relay.pid(), "VmRSS");

  std::sort(latencies.begin(), latencies.end());
  // The index is min(n − 1, p × n). With 4,000 latencies, p99 reads index 3,960.
  auto pct = [&](double p) { return latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))]; };
  std::printf("rooms: %d, requests: %zu in %.1f s = %.0f requests/s, failures: %ld\n", rooms, latencies.size(),
              seconds, latencies.size() / seconds, failures.load());
  std::printf("latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(0.50), pct(0.99), latencies.back());
  std::printf("relay memory: idle %ld KiB, %d live rooms %ld KiB, peak %ld KiB, after deletes %ld KiB\n", baseline,
              rooms, peakRooms, peak, afterDelete);
  if (waitExpiry) {
    // Deleted rooms keep their answers for 30 s; the sweep runs every 30 s.
    std::this_thread::sleep_for(65s);
    std::printf("relay memory after the sweep: %ld KiB\n", quillmar::bench::procStatusKB(relay.pid(), "VmRSS"));
  }
  // The exit code is nonzero if any request failed.
  return failures.load() == 0 ? 0 : 1;
}
