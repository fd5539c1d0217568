// Our offerer against our answerer over loopback: ICE, DTLS, SCTP and data
// channels together, as a session uses them.

#include "rtc/peer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "rtc/candidate_filter.h"
#include "support/eventually.h"
#include "transport_test_util.h"

namespace quillmar::rtc {
namespace {

using testing::Recorder;

// The same loopback settings as the ICE tests, here for whole peer connections.
Settings loopbackSettings() {
  Settings s;
  s.localAddress = *base::parseIP("127.0.0.1");
  s.loopbackCandidates = true;
  s.acceptRemote = sameNetworkFilter(s.localAddress);
  return s;
}

// Builds pseudo-random bytes, so the same n and seed always give the same string and a receiver's
// data can be compared with a fresh copy. The cast keeps the low 8 bits of each 32-bit output.
std::string bytesOf(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Views the string's bytes without copying; the string must outlive the span.
std::span<const std::uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Everything one channel reports.
struct Probe {
  // Holds the channel, so it stays alive as long as the probe does.
  std::shared_ptr<DataChannel> channel;
  Recorder<std::string> events;  // "open", "close", "low"
  Recorder<Message> messages;

  // Replaces each handler with nullptr before the recorders are destroyed, so the channel is not
  // left holding handlers that point into this probe.
  ~Probe() {
    if (!channel) return;
    channel->onOpen(nullptr);
    channel->onClose(nullptr);
    channel->onMessage(nullptr);
    channel->onBufferedAmountLow(nullptr);
  }

  // Handlers are set as soon as the probe takes the channel; each event is recorded as one of the
  // strings listed beside events.
  void attach(std::shared_ptr<DataChannel> ch) {
    channel = std::move(ch);
    channel->onOpen([this] { events.add("open"); });
    channel->onClose([this] { events.add("close"); });
    channel->onMessage([this](Message m) { messages.add(std::move(m)); });
    channel->onBufferedAmountLow([this] { events.add("low"); });
  }
  bool waitOpen() { return events.waitFor("open"); }
  bool waitClose() { return events.waitFor("close"); }
  bool waitMessages(std::size_t n) {
    return messages.waitUntil([n](const std::vector<Message>& xs) { return xs.size() >= n; });
  }
};

// One PeerConnection and probes for its channels. mu guards remote and mine, which both the
// onDataChannel callback and the test thread change.
struct Endpoint {
  std::shared_ptr<PeerConnection> pc;
  Recorder<ConnectionState> states;
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Probe>> remote;  // channels the other side opened, by label
  std::vector<std::unique_ptr<Probe>> mine;
  Recorder<std::string> remoteLabels;

  explicit Endpoint(Settings s = loopbackSettings()) {
    auto made = newPeerConnection(s);
    // Fatal assertions cannot be used in a constructor, so a failure here is only recorded.
    EXPECT_TRUE(made.has_value()) << made.error().text();
    pc = *made;
    pc->onConnectionStateChange([this](ConnectionState st) { states.add(st); });
    pc->onDataChannel([this](std::shared_ptr<DataChannel> ch) {
      auto probe = std::make_unique<Probe>();
      probe->attach(ch);  // before the open event, as the interface promises
      const auto label = ch->label();
      {
        std::lock_guard lock(mu);
        // A later channel with the same label replaces the earlier probe and destroys it.
        remote[label] = std::move(probe);
      }
      // The label is recorded only after the probe is stored, so when remoteChannel's wait
      // succeeds, at() finds the label.
      remoteLabels.add(label);
    });
  }
  // Closing first means no callback can reach members while they are destroyed after this body.
  ~Endpoint() { pc->close(); }

  Probe& remoteChannel(const std::string& label) {
    // If the wait fails, the label is absent and at() throws std::out_of_range.
    EXPECT_TRUE(remoteLabels.waitFor(label)) << label;
    std::lock_guard lock(mu);
    return *remote.at(label);
  }

  // The endpoint keeps the probe: callbacks may run until the connection is
  // closed, which the destructor does first.
  Probe* open(const std::string& label, DataChannelInit init = {}) {
    auto ch = pc->createDataChannel(label, init);
    EXPECT_TRUE(ch.has_value()) << ch.error().text();
    auto p = std::make_unique<Probe>();
    p->attach(*ch);
    std::lock_guard lock(mu);
    return mine.emplace_back(std::move(p)).get();
  }

  bool reached(ConnectionState s) { return states.waitFor(s); }
  // Waits for connected, failed or closed; returns which came first.
  ConnectionState settle() {
    // Waits until any of the three states has been recorded, then returns whichever was recorded
    // first. new_ is returned only if the wait ended without any of them.
    states.waitUntil([](const std::vector<ConnectionState>& xs) {
      return std::any_of(xs.begin(), xs.end(), [](ConnectionState s) {
        return s == ConnectionState::connected || s == ConnectionState::failed || s == ConnectionState::closed;
      });
    });
    for (auto s : states.items()) {
      if (s == ConnectionState::connected || s == ConnectionState::failed || s == ConnectionState::closed) return s;
    }
    return ConnectionState::new_;
  }
};

// Offer, answer, and the answer back, with a hook to tamper with the answer.
void negotiate(Endpoint& offerer, Endpoint& answerer, const std::function<void(std::string&)>& editAnswer = {}) {
  // The background context puts no deadline on the gathering waits.
  auto ctx = base::background();
  ASSERT_TRUE(offerer.pc->createOffer().has_value());
  // The offer is read only after gathering ends, so it carries every candidate.
  ASSERT_TRUE(offerer.pc->waitGatheringComplete(ctx).has_value());
  auto offer = offerer.pc->localDescription();
  ASSERT_TRUE(offer.has_value());
  auto set = answerer.pc->setRemoteDescription(SdpType::offer, *offer);
  ASSERT_TRUE(set.has_value()) << set.error().text() << "\n" << *offer;
  ASSERT_TRUE(answerer.pc->createAnswer().has_value());
  ASSERT_TRUE(answerer.pc->waitGatheringComplete(ctx).has_value());
  auto answer = answerer.pc->localDescription();
  ASSERT_TRUE(answer.has_value());
  // The hook edits the answer text before the offerer applies it, so a tampered answer still
  // reaches setRemoteDescription.
  if (editAnswer) editAnswer(*answer);
  auto back = offerer.pc->setRemoteDescription(SdpType::answer, *answer);
  ASSERT_TRUE(back.has_value()) << back.error().text() << "\n" << *answer;
}

// Counts the entries of /proc/self/task, one per thread, skipping "." and "..". If the directory
// cannot be opened, the count is 0.
std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(Peer, ChannelsOpenBothWaysAndCarryMessagesInOrder) {
  Endpoint offerer, answerer;
  auto control = offerer.open("control");
  negotiate(offerer, answerer);
  ASSERT_TRUE(offerer.reached(ConnectionState::connected));
  ASSERT_TRUE(answerer.reached(ConnectionState::connected));
  ASSERT_TRUE(control->waitOpen());
  auto& seen = answerer.remoteChannel("control");
  ASSERT_TRUE(seen.waitOpen());
  EXPECT_EQ(seen.channel->readyState(), ReadyState::open);
  // The offerer ends up DTLS server: odd ids; the answerer's are even.
  EXPECT_EQ(control->channel->id().value() % 2, 1);
  // A channel has the same stream id on both ends.
  EXPECT_EQ(seen.channel->id(), control->channel->id());

  // Built with an explicit length, because a C string would stop at the leading NUL byte.
  const std::string binary("\x00\x01\xfe\xff", 4);
  // The messages include empty text, empty binary and non-ASCII text. The 200 that follow
  // alternate text (even i) and binary (odd i).
  std::vector<Message> sent = {{false, "hello"}, {true, binary}, {false, ""}, {true, ""}, {false, "Quillmar 世界"}};
  for (int i = 0; i < 200; ++i) sent.push_back({i % 2 == 1, "message " + std::to_string(i)});
  for (const auto& m : sent) {
    auto r = m.binary ? control->channel->sendBinary(span(m.data)) : control->channel->sendText(m.data);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  ASSERT_TRUE(seen.waitMessages(sent.size()));
  // Equality of the whole list checks order, type and contents together.
  EXPECT_EQ(seen.messages.items(), sent);

  // A channel the answerer (the host's side) opens after connecting.
  auto hostMade = answerer.open("host-made");
  auto& mirrored = offerer.remoteChannel("host-made");
  ASSERT_TRUE(hostMade->waitOpen());
  ASSERT_TRUE(mirrored.waitOpen());
  // The answerer's own channel gets an even id.
  EXPECT_EQ(hostMade->channel->id().value() % 2, 0);
  ASSERT_TRUE(hostMade->channel->sendText("from the host").has_value());
  ASSERT_TRUE(seen.channel->sendText("reply on control").has_value());
  ASSERT_TRUE(mirrored.waitMessages(1));
  ASSERT_TRUE(control->waitMessages(1));
  EXPECT_EQ(mirrored.messages.items()[0], (Message{false, "from the host"}));
  EXPECT_EQ(control->messages.items()[0], (Message{false, "reply on control"}));
}

TEST(Peer, RemoteSideSeesTheChannelSettingsAsAsked) {
  using namespace std::chrono_literals;
  // Builds a DataChannelInit from its four settings, so each case below reads as one line.
  auto init = [](bool ordered, std::optional<std::uint32_t> rexmit, std::optional<std::chrono::milliseconds> life,
                 std::string protocol = {}) {
    DataChannelInit i;
    i.ordered = ordered;
    i.maxRetransmits = rexmit;
    i.maxPacketLifeTime = life;
    i.protocol = std::move(protocol);
    return i;
  };
  const std::vector<std::pair<std::string, DataChannelInit>> cases = {
      {"reliable", init(true, {}, {})},
      {"unordered-rexmit-0", init(false, 0u, {})},
      {"ordered-rexmit-5", init(true, 5u, {})},
      {"unordered-lifetime", init(false, {}, 3000ms)},
      {"with-protocol", init(true, {}, {}, "quillmar-files")},
  };
  Endpoint offerer, answerer;
  std::vector<Probe*> mine;
  // All channels are created before negotiation, so they are announced as part of it.
  for (const auto& [label, init] : cases) mine.push_back(offerer.open(label, init));
  negotiate(offerer, answerer);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [label, init] = cases[i];
    auto& theirs = answerer.remoteChannel(label);
    ASSERT_TRUE(theirs.waitOpen()) << label;
    // Both the creator and the remote end report exactly the settings that were asked for.
    EXPECT_EQ(theirs.channel->init(), init) << label;
    EXPECT_EQ(mine[i]->channel->init(), init) << label;
    // Partially reliable channels still deliver on a loss-free path.
    ASSERT_TRUE(mine[i]->waitOpen()) << label;
    ASSERT_TRUE(mine[i]->channel->sendText(label).has_value());
    ASSERT_TRUE(theirs.waitMessages(1)) << label;
    EXPECT_EQ(theirs.messages.items()[0].data, label);
  }
}

TEST(Peer, MessagesUpToThePeersLimitArriveWhole) {
  Endpoint offerer, answerer;
  auto ch = offerer.open("files");
  negotiate(offerer, answerer);
  ASSERT_TRUE(ch->waitOpen());
  auto& seen = answerer.remoteChannel("files");
  // Our descriptions announce 262,144 bytes.
  const auto largest = bytesOf(262144, 1);
  ASSERT_TRUE(ch->channel->sendBinary(span(largest)).has_value());
  auto tooLarge = ch->channel->sendBinary(span(bytesOf(262145, 2)));
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_EQ(tooLarge.error().text(), "message is larger than the peer accepts");
  const auto frame = bytesOf(16384, 3);
  // Sent after the largest message and expected second, which shows the large one was neither
  // split nor reordered.
  ASSERT_TRUE(ch->channel->sendBinary(span(frame)).has_value());
  ASSERT_TRUE(seen.waitMessages(2));
  auto got = seen.messages.items();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].binary);
  // The comparison is written as a bool, so a failure prints only the size instead of 256 KiB of
  // data.
  EXPECT_TRUE(got[0].data == largest) << "sizes " << got[0].data.size();
  EXPECT_TRUE(got[1].data == frame);
}

TEST(Peer, BufferedAmountDrainsAndSignalsLow) {
  Endpoint offerer, answerer;
  negotiate(offerer, answerer);
  ASSERT_TRUE(answerer.reached(ConnectionState::connected));
  // The host's direction, with the frame stream's threshold.
  auto frames = answerer.open("frames");
  ASSERT_TRUE(frames->waitOpen());
  auto& seen = offerer.remoteChannel("frames");
  // The threshold is 131072 bytes; low should be signalled when the buffered amount falls from
  // above it to at or below it.
  frames->channel->setBufferedAmountLowThreshold(131072);
  const auto chunk = bytesOf(16384, 4);
  // 512 chunks of 16384 bytes make 8 MiB.
  const std::size_t count = 512;  // 8 MiB: more than the SCTP send buffer holds
  std::size_t peak = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(frames->channel->sendBinary(span(chunk)).has_value());
    peak = std::max(peak, frames->channel->bufferedAmount());
  }
  // A peak above the threshold shows the data really queued, so the low event marks a real
  // crossing.
  EXPECT_GT(peak, 131072u);
  ASSERT_TRUE(frames->events.waitFor("low"));
  ASSERT_TRUE(seen.waitMessages(count));
  // Once everything is delivered, the buffered amount returns to zero, though possibly a little
  // after the last message arrives.
  EXPECT_TRUE(quillmar::testing::eventually([&] { return frames->channel->bufferedAmount() == 0; }));
  for (const auto& m : seen.messages.items()) ASSERT_TRUE(m.data == chunk);
}

TEST(Peer, ClosingAChannelFromEitherSideClosesBothEnds) {
  Endpoint offerer, answerer;
  auto fromOfferer = offerer.open("a");
  auto fromOffererToo = offerer.open("b");
  negotiate(offerer, answerer);
  auto& a = answerer.remoteChannel("a");
  auto& b = answerer.remoteChannel("b");
  ASSERT_TRUE(fromOfferer->waitOpen());
  ASSERT_TRUE(fromOffererToo->waitOpen());

  // Messages queued before the close still arrive, then the close.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fromOfferer->channel->sendText("last " + std::to_string(i)).has_value());
  // Three messages are queued before close. Once close has been called, send is refused.
  fromOfferer->channel->close();
  EXPECT_FALSE(fromOfferer->channel->sendText("too late").has_value());
  ASSERT_TRUE(a.waitClose());
  ASSERT_TRUE(fromOfferer->waitClose());
  // Exactly the three queued messages arrived before the close.
  EXPECT_EQ(a.messages.items().size(), 3u);
  EXPECT_EQ(a.channel->readyState(), ReadyState::closed);
  EXPECT_EQ(fromOfferer->channel->readyState(), ReadyState::closed);

  // The side that did not open it closes it.
  b.channel->close();
  ASSERT_TRUE(fromOffererToo->waitClose());
  ASSERT_TRUE(b.waitClose());

  // The connection itself carries on.
  auto c = offerer.open("c");
  ASSERT_TRUE(c->waitOpen());
  EXPECT_EQ(offerer.pc->connectionState(), ConnectionState::connected);
  // Each close is reported once.
  const auto events = a.events.items();
  // Exactly one close event, though both ends took part in closing.
  EXPECT_EQ(std::count(events.begin(), events.end(), "close"), 1);
}

// A channel we create can open, and close, before its creator sets the
// handlers: they are called all the same, once.
TEST(Peer, HandlersSetAfterTheirEventAreStillCalled) {
  Endpoint offerer, answerer;
  // Created directly rather than through open(), so no handler is set before it opens.
  auto made = offerer.pc->createDataChannel("late", {});
  ASSERT_TRUE(made.has_value());
  auto ch = *made;
  negotiate(offerer, answerer);
  // Polls readyState until the channel is open; only then is onOpen set, and it must still be
  // called.
  ASSERT_TRUE(quillmar::testing::eventually([&] { return ch->readyState() == ReadyState::open; }));
  Recorder<std::string> events;
  ch->onOpen([&] { events.add("open"); });
  ASSERT_TRUE(events.waitFor("open"));

  answerer.remoteChannel("late").channel->close();
  ASSERT_TRUE(quillmar::testing::eventually([&] { return ch->readyState() == ReadyState::closed; }));
  ch->onClose([&] { events.add("close"); });
  ASSERT_TRUE(events.waitFor("close"));
  offerer.pc->close();  // no callback runs after this returns
  // Each event is reported exactly once, in order.
  EXPECT_EQ(events.items(), (std::vector<std::string>{"open", "close"}));
}

TEST(Peer, ClosingEitherPeerConnectionClosesEverythingAndEndsItsThreads) {
  {  // process-wide threads (the SCTP stack's, the timer service) start once; count after them
    Endpoint offerer, answerer;
    auto ch = offerer.open("warm-up");
    negotiate(offerer, answerer);
    ASSERT_TRUE(ch->waitOpen());
  }
  // Counted after the warm-up endpoints are destroyed, so threads started once per process are
  // already included.
  const auto before = threadCount();
  {
    Endpoint offerer, answerer;
    auto ch = offerer.open("control");
    negotiate(offerer, answerer);
    auto& seen = answerer.remoteChannel("control");
    ASSERT_TRUE(seen.waitOpen());
    ASSERT_TRUE(ch->waitOpen());

    // Closing the answerer must close its channels, tell the offerer, and end the connection's
    // threads.
    answerer.pc->close();
    // Our side's channels are closed by the time close() returns.
    EXPECT_TRUE(seen.events.contains("close"));
    EXPECT_EQ(seen.channel->readyState(), ReadyState::closed);
    EXPECT_FALSE(seen.channel->sendText("after close").has_value());
    // The peer hears of it at once, not after a timeout.
    ASSERT_TRUE(ch->waitClose());
    ASSERT_TRUE(offerer.reached(ConnectionState::closed));
    answerer.pc->close();  // idempotent
  }
  // Threads may end a little after close returns, so the count is polled until it is back to at
  // most the earlier count.
  EXPECT_TRUE(quillmar::testing::eventually([&] { return threadCount() <= before; }))
      << threadCount() << " threads, " << before << " before";
}

#ifdef __linux__
// The socket inodes this process holds that the kernel lists in `table`
// (/proc/self/net/raw, raw6): the whole namespace's, so only ours count.
std::vector<std::string> ownSocketsIn(const std::string& table) {
  // Collects the inode of each socket this process has open. A descriptor's link reads like
  // socket:[12345]; substr(8, 14 - 9) strips the 8-character prefix and the closing bracket,
  // leaving 12345.
  std::set<std::string> mine;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) mine.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> found;
  std::ifstream in(table);
  std::string line;
  // The first line holds column headings, not a socket.
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string field;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    for (int i = 0; i < 10 && fields >> field; ++i) {
    }
    if (mine.contains(field)) found.push_back(table + " " + field);
  }
  return found;
}

// Run as root, a stack with threads of its own would open raw SCTP sockets
// and parse every SCTP packet reaching the machine, past ICE and DTLS.
TEST(Peer, NoRawSocketIsOpenedDuringOrAfterASession) {
  {
    Endpoint offerer, answerer;
    auto ch = offerer.open("control");
    negotiate(offerer, answerer);
    ASSERT_TRUE(ch->waitOpen());
    ASSERT_TRUE(ch->channel->sendText("hello").has_value());
    ASSERT_TRUE(answerer.remoteChannel("control").waitMessages(1));
    // Checked both while the session is live and after both endpoints are gone.
    EXPECT_TRUE(ownSocketsIn("/proc/self/net/raw").empty());
    EXPECT_TRUE(ownSocketsIn("/proc/self/net/raw6").empty());
  }
  EXPECT_TRUE(ownSocketsIn("/proc/self/net/raw").empty());
  EXPECT_TRUE(ownSocketsIn("/proc/self/net/raw6").empty());
}
#endif

TEST(Peer, CloseFromInsideACallbackReturns) {
  Endpoint offerer, answerer;
  auto ch = offerer.open("control");
  negotiate(offerer, answerer);
  auto& seen = answerer.remoteChannel("control");
  ASSERT_TRUE(seen.waitOpen());
  ASSERT_TRUE(ch->waitOpen());
  Recorder<int> closedInside;
  // Replaces the probe's message handler, so the first message closes the whole connection from
  // inside the callback.
  seen.channel->onMessage([&](Message) {
    answerer.pc->close();
    closedInside.add(1);
  });
  ASSERT_TRUE(ch->channel->sendText("hang up").has_value());
  ASSERT_TRUE(closedInside.waitFor(1));
  // The offerer's channel still hears that the answerer closed.
  ASSERT_TRUE(ch->waitClose());
}

// libnice keeps its own keep-alives to itself, so an idle connection stays
// "connected" only because SCTP heartbeats keep packets coming.
TEST(Peer, AnIdleConnectionStaysConnected) {
  Endpoint offerer, answerer;
  auto ch = offerer.open("control");
  negotiate(offerer, answerer);
  ASSERT_TRUE(ch->waitOpen());
  ASSERT_TRUE(answerer.reached(ConnectionState::connected));
  const auto settings = loopbackSettings();
  // Sleeps past the disconnected timeout plus one keep-alive interval, so a silent path would have
  // been reported as disconnected by now.
  std::this_thread::sleep_for(settings.disconnectedTimeout + settings.keepAliveInterval);
  EXPECT_EQ(answerer.states.items().back(), ConnectionState::connected);
  EXPECT_FALSE(answerer.states.contains(ConnectionState::disconnected));
  EXPECT_FALSE(offerer.states.contains(ConnectionState::disconnected));
  ASSERT_TRUE(ch->channel->sendText("still here").has_value());
  ASSERT_TRUE(answerer.remoteChannel("control").waitMessages(1));
}

TEST(Peer, WrongFingerprintFailsTheConnection) {
  Endpoint offerer, answerer;
  auto ch = offerer.open("control");
  negotiate(offerer, answerer, [](std::string& answer) {
    // Change one hex digit of the answerer's certificate hash.
    auto at = answer.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos);
    auto& c = answer[at + 22];
    c = c == 'A' ? 'B' : 'A';
  });
  // The offerer fails, neither side ever connects, and the channel never opens.
  EXPECT_EQ(offerer.settle(), ConnectionState::failed);
  EXPECT_FALSE(offerer.states.contains(ConnectionState::connected));
  EXPECT_FALSE(answerer.states.contains(ConnectionState::connected));
  EXPECT_FALSE(ch->events.contains("open"));
}

TEST(Peer, RefusedRemoteAddressNeverConnects) {
  using namespace std::chrono_literals;
  auto refusing = loopbackSettings();
  // The answerer refuses every address. Both sides use a 2 s failed timeout so the test ends
  // quickly.
  refusing.acceptRemote = [](const base::IPAddress&) { return false; };
  refusing.failedTimeout = 2s;
  auto patient = loopbackSettings();
  patient.failedTimeout = 2s;
  Endpoint offerer(patient), answerer(refusing);
  auto ch = offerer.open("control");
  negotiate(offerer, answerer);
  EXPECT_EQ(answerer.settle(), ConnectionState::failed);
  EXPECT_EQ(offerer.settle(), ConnectionState::failed);
  EXPECT_FALSE(answerer.states.contains(ConnectionState::connected));
  EXPECT_FALSE(ch->events.contains("open"));
}

TEST(Peer, DescriptionsOutOfOrderAreRefused) {
  Endpoint a;
  // Refused: an answer with no offer, a remote answer with no offer of ours, and text that is not
  // a description. There is no local description before createOffer.
  EXPECT_FALSE(a.pc->createAnswer().has_value());
  EXPECT_FALSE(a.pc->setRemoteDescription(SdpType::answer, "v=0\r\n").has_value());
  EXPECT_FALSE(a.pc->setRemoteDescription(SdpType::offer, "not a description").has_value());
  EXPECT_FALSE(a.pc->localDescription().has_value());
  ASSERT_TRUE(a.pc->createOffer().has_value());
  // A second offer is refused. After close, neither a channel nor a track can be added.
  EXPECT_FALSE(a.pc->createOffer().has_value());
  a.pc->close();
  EXPECT_FALSE(a.pc->createDataChannel("after close", {}).has_value());
  EXPECT_FALSE(a.pc->addH264Track({}).has_value());
}

}  // namespace
}  // namespace quillmar::rtc
