#pragma once
// The host service: one per running host. It owns at most one pairing room,
// one pending request and one active session at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wait_group.h"
#include "host/desktop.h"
#include "host/local_identity.h"
#include "host/offline_web.h"
#include "host/saved.h"
#include "host/session.h"
#include "protocol/control.h"
#include "rtc/peer_connection.h"

namespace quillmar::protocol {
struct rtcOffer;
}

namespace quillmar::host {
struct easyPair;
struct scheduledSavedPoll;
class SavedPollPlan;
struct LAN;
class OfflineServers;
class offlineSocket;
}

namespace quillmar::host {

struct Config {
  std::string IP;
  std::string RelayURL;
  std::string GrantKey;
  int SecurePort = 0;
  int CertificatePort = 0;
  std::filesystem::path Directory;
  std::filesystem::path Assets;  // the controller web app for offline pairing; empty when none
  std::shared_ptr<host::Desktop> Desktop;
  bool DisableOfflinePairing = false;
  // The WebRTC stack: the program's own transport, or in-memory peers in
  // tests. Without it every session fails to start.
  rtc::PeerConnectionFactory rtcNetwork;

  // How long the pairing steps wait. Only tests change these.
  struct Timings {
    std::chrono::steady_clock::duration roomLifetime = std::chrono::minutes(5);
    std::chrono::steady_clock::duration offerPoll = std::chrono::milliseconds(700);
    std::chrono::steady_clock::duration decision = std::chrono::seconds(60);
    // A refusal stays in the room this long so the controller can read it.
    std::chrono::steady_clock::duration refusalLinger = std::chrono::seconds(2);
    // The WebRTC session: our candidates, the controller's channels, the
    // idle check and how long a silent controller may stay.
    std::chrono::steady_clock::duration gathering = std::chrono::seconds(8);
    std::chrono::steady_clock::duration channels = std::chrono::seconds(25);
    std::chrono::steady_clock::duration tick = std::chrono::seconds(5);
    std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
    // How long an offline controller has for its first message.
    std::chrono::steady_clock::duration firstMessage = std::chrono::seconds(10);
    // A room a saved controller asked for through its mailbox.
    std::chrono::steady_clock::duration savedRoom = std::chrono::minutes(2);
  } timings;
};

struct Status {
  bool Running = false;
  bool RequestDecided = false;
  bool RequestCanTrust = false;
  bool FilesReady = false;
  bool RequestSharesScreen = false;
  bool ActiveSharesScreen = false;
  // The active session is a saved, trusted controller's, let in without asking.
  bool ActiveTrustedRejoin = false;
  std::string RequestID;
  std::string RequestName;
  std::string ActiveName;
  std::string LastError;
  std::string URL;
  std::string CertificateURL;
  std::string Fingerprint;
  std::chrono::system_clock::time_point Expires{};
};

// What a local server returns once Close has shut it down.
base::Error serverClosedError();

class Service : public std::enable_shared_from_this<Service> {
 public:
  static base::Result<std::shared_ptr<Service>> New(Config cfg);
  ~Service();

  base::Result<void> Start();
  void Close();
  Status Snapshot();
  std::filesystem::path ReceivedFolder() const;
  // Sends one file to the active session's controller; returns once the
  // last byte is handed to the channel.
  base::Result<void> SendFile(const std::filesystem::path& path);

  // The window's decisions, passing the RequestID of its latest Status.
  base::Result<void> Decide(const std::string& requestID, bool allow);
  base::Result<void> DecideTrusted(const std::string& requestID);
  void End();
  // Opens a pairing room at the connection service and returns its link.
  base::Result<std::string> newEasyPair(const base::ContextPtr& ctx, bool worldwide);
  // Offline pairing: a new code for the PC's own WebSocket, good once and
  // for a few minutes. It replaces an open pairing room, as a room replaces it.
  base::Result<std::string> newOfflineCode();

  // Saved PCs: the trusted controllers this PC remembers, and forgetting
  // them all (at the service too). Ends the current session.
  std::vector<rememberedPC> SavedControllers();
  // saved-pcs.json was there but could not be read: nothing was loaded, and
  // the file is kept aside before the first rewrite.
  bool SavedFileUnreadable();
  base::Result<void> ForgetSaved();
  // One mailbox command, sealed by the record's controller.
  void runRememberedCommand(const std::string& iv, const std::string& data, const rememberedPC& record);
  // The Wake-on-LAN packet for mac, sent on this PC's LAN when it is network.
  base::Result<void> wakePC(const std::string& ip, const std::string& network, const std::string& mac);

  // Used by the streaming task and the session services.
  bool isActive(const session& s);
  base::Result<void> send(session& s, int kind, const nlohmann::json& value);
  base::Result<void> sendLocked(session& s, int kind, const nlohmann::json& value);
  // Clipboard messages of an approved session.
  void clipboard(const std::shared_ptr<session>& s, const Control& c);

  const Config& config() const { return cfg; }
  host::Desktop& desktop() const { return *cfg.Desktop; }

  // Locks other parts of the host take in the documented order:
  // rememberedMu, input, a session's write, mu.
  std::mutex input;
  std::mutex capture;

 private:
  // One WebRTC session's steps (rtc_session.cpp) use the service's own state;
  // tests drive the runner's steps one at a time (tests/support/service_internals.h).
  friend class rtcSessionRun;
  friend struct ServiceInternals;

  // The runner's own steps (runner.cpp, requests.cpp, rtc_session.cpp).
  bool activate(const std::shared_ptr<host::pending>& request, const std::shared_ptr<session>& s, bool approved);
  void cleanup(const std::shared_ptr<session>& s);
  void recordServerError(const std::optional<base::Error>& err);
  base::Result<void> decide(const std::string& requestID, bool allow, bool trust);
  base::Result<void> sendApproval(session& s, nlohmann::json fields, Device device);
  void closeTransport(session& s);
  void easyError(const easyPair* room, const std::string& text);
  // The pairing room whose link the window shows. Opening one replaces and
  // cancels the older room; false once the service is closed.
  bool openRoom(const std::shared_ptr<easyPair>& room);
  // The room's runner finished with it: forget it if it is still current.
  void clearRoom(const easyPair* room);
  // Publishes a request for the user when nothing else is going on; room is
  // null for offline pairing. False when the request may not be shown.
  bool publishRequest(const easyPair* room, const std::shared_ptr<host::pending>& request);
  // The request's runner finished: forget the request if it is still current.
  void clearRequest(const std::shared_ptr<host::pending>& request);
  // The request may still become a session: it is pending, not revoked, its
  // room is still current and the service is open.
  bool requestStillCurrent(const easyPair* room, const std::shared_ptr<host::pending>& request);
  // Runs one room to its end (the session runner); see runner.cpp.
  void runEasyPair(const std::shared_ptr<easyPair>& room);
  // Saves the controller of an "Allow & trust" session; the runner's task.
  void remember(const std::shared_ptr<session>& s, const std::string& payload, const std::string& signature,
                const std::string& name, const std::string& controller, const std::string& replaces);
  // Drops a record the service no longer has, ending what it opened.
  void removeRemembered(const rememberedPC& record);


  explicit Service(Config cfg);

  // The last step of every tracked background task.
  static void finishTask(std::shared_ptr<Service>&& self);

  // Runs an installed room (its wait-group slot already taken) to its end,
  // then deletes it at the service.
  void startRoomTask(const std::shared_ptr<easyPair>& room);

  // The WebRTC half of runEasyPair, after the user allowed the request.
  void runRTCSession(const std::shared_ptr<easyPair>& room, const std::shared_ptr<host::pending>& request,
                     const protocol::rtcOffer& offer, const std::string& account);

  // Offline pairing (offline_session.cpp): the PC's own servers, and one
  // session on their WebSocket, run on a task of its own.
  base::Result<void> startOfflineServers();
  void closeOfflineServers();
  void serveOfflineSocket(const std::shared_ptr<offlineSocket>& conn);

  // The saved-PC store (remember.cpp) and its mailbox poller (saved_commands.cpp).
  void loadSavedPCs();
  base::Result<void> persistSaved(const std::optional<std::vector<rememberedPC>>& list);
  base::Result<nlohmann::json> computerProof(const std::string& payload, const std::string& signature,
                                             const std::string& name, const rememberedPC& record);
  std::optional<LAN> lan();
  void runSavedPoller(base::ContextPtr ctx);
  void pollSavedMailbox(const base::ContextPtr& ctx, scheduledSavedPoll& p, SavedPollPlan& plan);

  const Config cfg;
  std::optional<Identity> identity;

  std::mutex mu;
  std::shared_ptr<easyPair> easy;
  std::string pair;
  std::chrono::system_clock::time_point expires{};
  std::shared_ptr<host::pending> pending;
  std::shared_ptr<session> active;
  bool ending = false;
  bool closed = false;
  bool running = false;
  std::string lastError;
  base::CancelFn rememberedCancel;
  std::unique_ptr<OfflineServers> servers;
  AttemptWindow attempts;

  // Shared so a task can drop its reference to the service before it reports
  // done: once Close has waited for every task, the owner holds the last one.
  std::shared_ptr<base::WaitGroup> wg = std::make_shared<base::WaitGroup>();
  std::mutex rememberedMu;
  // Guarded by rememberedMu.
  std::vector<rememberedPC> remembered;
  bool savedFileUnreadable = false;
  base::Chan<bool> rememberedChanged{1};
};

}  // namespace quillmar::host
