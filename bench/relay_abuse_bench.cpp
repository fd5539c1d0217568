// Abuse against quillmar-relay on loopback, from one client address and from
// many (127.0.x.y), and what a real host sees meanwhile. Prints figures:
// rooms one address can hold, the relay's memory at its room, envelope and
// connection caps and after the load, host registration times with and
// without an abusive client, and sign-in attempts against 8,000 accounts.
//
//   relay_abuse_bench [--relay PATH]   PATH: another build of quillmar-relay to compare
//
// Every count and wait is bounded, so an older relay without shares finishes too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc_status.h"
#include "relay/crypto.h"
#include "relay_process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillmar::bench::BenchRelay;
using quillmar::bench::loopbackAddress;
using quillmar::bench::procStatusKB;
using quillmar::bench::TlsClient;
namespace relay = quillmar::relay;

namespace {

struct Keys {
  std::string id, host, viewer;
};

Keys newKeys() {
  return {relay::newToken().substr(0, 22), relay::newToken(), relay::newToken()};
}

std::string registration(const Keys& k) {
  return nlohmann::json{{"id", k.id},
                        {"host_hash", relay::sha256Hex(k.host)},
                        {"viewer_hash", relay::sha256Hex(k.viewer)},
                        {"worldwide", false}}
      .dump();
}

// The largest envelope the relay takes: 60,000 characters of data.
const std::string fullEnvelope =
    nlohmann::json{{"iv", "AAAAAAAAAAAAAAAA"}, {"data", std::string(60000, 'A')}}.dump();

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double mb(long kb) { return kb / 1024.0; }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Registers a room and fills both envelopes; whether all three were taken.
bool fullRoom(TlsClient& c, int* lastStatus) {
  const Keys k = newKeys();
  *lastStatus = c.request("POST", "/api/pairings", {}, registration(k));
  if (*lastStatus != 201) return false;
  const std::string room = "/api/pairings/" + k.id;
  *lastStatus = c.request("PUT", room + "/offer", k.viewer, fullEnvelope);
  if (*lastStatus != 204) return false;
  *lastStatus = c.request("PUT", room + "/answer", k.host, fullEnvelope);
  return *lastStatus == 204;
}

void oneAddress(const std::vector<std::string>& options) {
  BenchRelay r(options);
  if (!r.ready()) return void(std::fprintf(stderr, "The relay did not start.\n"));
  const long idle = procStatusKB(r.pid(), "VmRSS");
  auto c = std::make_unique<TlsClient>(r.port, r.ca, "127.0.0.1");
  const auto start = Clock::now();
  int held = 0, status = 0, refused = 0;
  double firstRefusal = -1;
  // Bounded: 1,500 full rooms are about 180 MB in a relay without shares.
  while (held < 1500 && Clock::now() - start < 15s) {
    if (!c->ok()) c = std::make_unique<TlsClient>(r.port, r.ca, "127.0.0.1");
    if (fullRoom(*c, &status)) {
      ++held;
    } else {
      ++refused;
      if (firstRefusal < 0) firstRefusal = ms(Clock::now() - start) / 1000;
      if (refused > 2000) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  std::printf("one address: %d full rooms held after %.1f s (first refusal %s, last answer %d); relay RSS %.1f MB -> %.1f MB\n",
              held, ms(Clock::now() - start) / 1000,
              firstRefusal < 0 ? "none" : (std::to_string(firstRefusal).substr(0, 4) + " s").c_str(), status, mb(idle),
              mb(procStatusKB(r.pid(), "VmRSS")));
}

void caps(const std::vector<std::string>& options) {
  BenchRelay r(options);
  if (!r.ready()) return void(std::fprintf(stderr, "The relay did not start.\n"));
  const long idle = procStatusKB(r.pid(), "VmRSS");

  // Full rooms from many addresses until the service says no (bounded).
  int full = 0, status = 0;
  const auto start = Clock::now();
  for (std::size_t a = 0; a < 400 && full < 1500 && Clock::now() - start < 60s; ++a) {
    TlsClient c(r.port, r.ca, loopbackAddress(a));
    int fromHere = 0;
    while (fromHere < 50 && fullRoom(c, &status)) ++fromHere;
    full += fromHere;
    if (status == 503) break;
  }
  const long atBudget = procStatusKB(r.pid(), "VmRSS");
  std::printf("full rooms from many addresses: %d held (last answer %d); relay RSS %.1f MB -> %.1f MB\n", full, status,
              mb(idle), mb(atBudget));

  // Then empty rooms up to the room table's size.
  int empty = 0;
  for (std::size_t a = 400; a < 800 && full + empty < 10000 && Clock::now() - start < 120s; ++a) {
    TlsClient c(r.port, r.ca, loopbackAddress(a));
    for (int i = 0; i < 50 && (status = c.request("POST", "/api/pairings", {}, registration(newKeys()))) == 201; ++i)
      ++empty;
    if (status == 503) break;
  }
  std::printf("rooms in all: %d (last answer %d); relay RSS %.1f MB\n", full + empty, status,
              mb(procStatusKB(r.pid(), "VmRSS")));
}

void connections(const std::vector<std::string>& options) {
  BenchRelay r(options);
  if (!r.ready()) return void(std::fprintf(stderr, "The relay did not start.\n"));
  const long idle = procStatusKB(r.pid(), "VmRSS");
  std::vector<std::unique_ptr<TlsClient>> open;
  // One address asks for 200.
  int single = 0;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<TlsClient>(r.port, r.ca, "127.0.0.1");
    if (c->ok() && c->request("GET", "/api/nothing") == 404) {
      ++single;
      open.push_back(std::move(c));
    }
  }
  // 2,000 from 32 addresses, each with a request answered.
  int many = 0;
  for (int i = 0; i < 2000; ++i) {
    auto c = std::make_unique<TlsClient>(r.port, r.ca, loopbackAddress(static_cast<std::size_t>(i % 32)));
    if (c->ok() && c->request("GET", "/api/nothing") == 404) {
      ++many;
      open.push_back(std::move(c));
    }
  }
  const long held = procStatusKB(r.pid(), "VmRSS");
  open.clear();
  std::this_thread::sleep_for(1s);
  const long closed = procStatusKB(r.pid(), "VmRSS");
  std::this_thread::sleep_for(14s);
  std::printf(
      "connections: one address got %d of 200, 32 addresses got %d of 2000; relay RSS idle %.1f MB, holding them "
      "%.1f MB (%.0f KB each), 1 s after closing %.1f MB, 15 s after %.1f MB\n",
      single, many, mb(idle), mb(held), double(held - idle) / std::max(single + many, 1), mb(closed),
      mb(procStatusKB(r.pid(), "VmRSS")));
}

// A host registering on a fresh connection each time, as after a new code.
std::vector<double> hostRegistrations(const BenchRelay& r, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    TlsClient c(r.port, r.ca, "127.0.0.2");
    const Keys k = newKeys();
    const int status = c.request("POST", "/api/pairings", {}, registration(k));
    out.push_back(status == 201 ? ms(Clock::now() - t0) : 1e9);
    c.request("DELETE", "/api/pairings/" + k.id, k.host);
    std::this_thread::sleep_for(100ms);
  }
  return out;
}

void hostDuringAbuse(const std::vector<std::string>& options) {
  BenchRelay r(options);
  if (!r.ready()) return void(std::fprintf(stderr, "The relay did not start.\n"));
  auto quiet = hostRegistrations(r, 20);

  std::atomic<bool> stop{false};
  std::atomic<long> abusive{0};
  std::vector<std::thread> abusers;
  // Registrations as fast as answers come, sign-in guesses, and connection churn, all from one address.
  abusers.emplace_back([&] {
    while (!stop) {
      TlsClient c(r.port, r.ca, "127.0.0.1");
      int status = 0;
      while (!stop && c.ok() && (fullRoom(c, &status) || status != 0)) ++abusive;
    }
  });
  abusers.emplace_back([&] {
    while (!stop) {
      TlsClient c(r.port, r.ca, "127.0.0.1");
      while (!stop && c.ok()) {
        c.request("POST", "/api/accounts/signin", {}, nlohmann::json{{"code", relay::newToken()}}.dump());
        ++abusive;
      }
    }
  });
  abusers.emplace_back([&] {
    std::vector<std::unique_ptr<TlsClient>> held;
    while (!stop) {
      held.push_back(std::make_unique<TlsClient>(r.port, r.ca, "127.0.0.1"));
      ++abusive;
      if (held.size() > 300) held.erase(held.begin());
    }
  });
  std::this_thread::sleep_for(2s);
  auto busy = hostRegistrations(r, 20);
  stop = true;
  for (auto& t : abusers) t.join();
  std::printf(
      "host registration (new connection + POST): quiet p50 %.1f ms, max %.1f ms; with one abusive address "
      "(%ld requests and connections) p50 %.1f ms, max %.1f ms, failed %ld of 20\n",
      percentile(quiet, 0.5), percentile(quiet, 1), abusive.load(), percentile(busy, 0.5),
      std::min(percentile(busy, 1), 1e6), static_cast<long>(std::count(busy.begin(), busy.end(), 1e9)));
}

// 8,000 accounts, each with a sign-in code and a credential (hashes only),
// in the first file format, which every relay reads.
void writeAccounts(const std::filesystem::path& data) {
  nlohmann::json list = nlohmann::json::array();
  const std::int64_t later = 4'000'000'000'000;
  for (int i = 0; i < 8000; ++i)
    list.push_back({{"id", relay::newHexID(32)},
                    {"name", "account " + std::to_string(i)},
                    {"created_at", 1'750'000'000'000},
                    {"signin_codes", {{{"hash", relay::sha256Hex(relay::newToken())}, {"expires_at", later}}}},
                    {"credentials", {relay::sha256Hex(relay::newToken())}}});
  std::ofstream(data / "accounts.json") << nlohmann::json{{"version", 1}, {"accounts", list}}.dump(2);
}

void signInsAgainstManyAccounts(const std::vector<std::string>& options) {
  BenchRelay r(options, writeAccounts);
  if (!r.ready()) return void(std::fprintf(stderr, "The relay did not start.\n"));
  TlsClient host(r.port, r.ca, "127.0.0.2");
  const Keys k = newKeys();
  host.request("POST", "/api/pairings", {}, registration(k));
  auto poll = [&] {
    const auto t0 = Clock::now();
    host.request("GET", "/api/pairings/" + k.id + "/offer", k.host);
    return ms(Clock::now() - t0);
  };
  std::vector<double> quiet;
  for (int i = 0; i < 20; ++i) quiet.push_back(poll());

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> attempts, polls;
  std::vector<std::thread> guessers;
  for (int t = 0; t < 2; ++t)
    guessers.emplace_back([&, t] {
      // 20 addresses per thread, each within its share.
      for (int a = 0; a < 20 && !stop; ++a) {
        TlsClient c(r.port, r.ca, loopbackAddress(static_cast<std::size_t>(100 + t * 20 + a)));
        for (int i = 0; i < 20 && !stop; ++i) {
          const auto t0 = Clock::now();
          c.request("POST", "/api/accounts/signin", {}, nlohmann::json{{"code", relay::newToken()}}.dump());
          std::lock_guard lock(mu);
          attempts.push_back(ms(Clock::now() - t0));
        }
      }
    });
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    {
      std::lock_guard lock(mu);
      if (attempts.size() >= 800) break;
    }
    polls.push_back(poll());
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  for (auto& t : guessers) t.join();
  std::printf(
      "8,000 accounts: %zu wrong sign-in attempts, p50 %.2f ms, max %.1f ms; an unrelated poll quiet p50 %.2f ms, "
      "during them p50 %.2f ms, max %.1f ms\n",
      attempts.size(), percentile(attempts, 0.5), percentile(attempts, 1), percentile(quiet, 0.5),
      percentile(polls, 0.5), percentile(polls, 1));
}

}  // namespace

int main(int argc, char** argv) {
  // Connections over their share are closed under the client's feet.
  std::signal(SIGPIPE, SIG_IGN);
  // A relay given with --relay is started without options it may not know.
  std::vector<std::string> options;
  if (argc > 2 && std::string(argv[1]) == "--relay") BenchRelay::binary = argv[2];
  oneAddress(options);
  caps(options);
  connections(options);
  hostDuringAbuse(options);
  signInsAgainstManyAccounts(options);
  return 0;
}
