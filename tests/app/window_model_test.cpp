// The desktop window's behaviour against a scripted host and a shell whose
// clock and background queue the test moves by hand.
#include <gtest/gtest.h>

#include <deque>

#include "app/window_model.h"

namespace quillmar::app {
namespace {

using namespace std::chrono_literals;

// Stands in for the running host: each call is recorded in a counter or list, the results it
// returns are fields a test may set beforehand, and Snapshot returns whatever status the test last
// wrote.
class FakeHost : public Host {
 public:
  host::Status Snapshot() override { return status; }
  base::Result<std::string> newEasyPair(const base::ContextPtr&, bool worldwide) override {
    ++pairingRequests;
    lastWorldwide = worldwide;
    return link;
  }
  base::Result<void> Decide(const std::string& id, bool allow) override {
    decisions.push_back(id + (allow ? " allow" : " decline"));
    return decideResult;
  }
  base::Result<void> DecideTrusted(const std::string& id) override {
    decisions.push_back(id + " trust");
    return decideResult;
  }
  void End() override { ++ends; }
  base::Result<void> SendFile(const std::filesystem::path& path) override {
    sent.push_back(path);
    return sendResult;
  }
  std::filesystem::path ReceivedFolder() override { return "/data/Received files"; }
  base::Result<void> ForgetSaved() override {
    ++forgets;
    return {};
  }
  void Close() override { closed = true; }

  host::Status status;
  // Succeeds by default; a test assigns base::fail(...) to make code requests fail.
  base::Result<std::string> link = std::string("https://relay.test/app#connect=abc");
  base::Result<void> decideResult;
  base::Result<void> sendResult;
  int pairingRequests = 0;
  bool lastWorldwide = false;
  std::vector<std::string> decisions;
  std::vector<std::filesystem::path> sent;
  int ends = 0;
  int forgets = 0;
  bool closed = false;
};

// Stands in for the platform: time moves only when a test adds to clock, background work waits in
// a queue until runBackground, and each startHost call records the address and, unless startError
// is set, makes a new FakeHost.
class FakeShell : public Shell {
 public:
  std::chrono::system_clock::time_point now() override { return clock; }
  std::vector<std::string> networkAddresses() override { return addresses; }
  base::Result<std::shared_ptr<Host>> startHost(const std::string& ip) override {
    startedWith.push_back(ip);
    if (startError) return base::fail(*startError);
    hosts.push_back(std::make_shared<FakeHost>());
    return hosts.back();
  }
  // Only queued here; nothing runs until the test calls runBackground, which lets a test act
  // between starting work and its completion.
  void background(std::function<std::function<void()>()> work) override { queued.push_back(std::move(work)); }
  void showError(const std::string& text) override { errors.push_back(text); }
  void showInfo(const std::string& text) override { infos.push_back(text); }
  bool askYesNo(const std::string& title, const std::string&) override {
    questions.push_back(title);
    return answer;
  }
  base::Result<std::optional<std::filesystem::path>> chooseFile() override { return chosen; }
  base::Result<void> copyText(const std::string& text) override {
    clipboard = text;
    return {};
  }
  base::Result<void> openFolder(const std::filesystem::path& folder) override {
    opened = folder;
    return {};
  }
  bool hasIcon() override { return icon; }
  bool trayAttached() override { return tray; }
  base::Result<void> attachTray() override {
    ++trayAttempts;
    if (!trayWorks) return base::fail("tray unavailable");
    tray = true;
    return {};
  }
  bool windowVisible() override { return visible; }
  void notify(const std::string& title, const std::string& text) override { notes.push_back(title + ": " + text); }
  void quit() override { ++quits; }
  bool videoPresent() override { return video; }
  base::Result<void> installVideo(const base::ContextPtr&) override { return base::fail("The video component is not available yet."); }

  // Runs the queued background work, then what it posts back.
  void runBackground() {
    while (!queued.empty()) {
      auto work = std::move(queued.front());
      queued.pop_front();
      // Each item runs the background part and returns a function for the window's thread; an
      // empty one is skipped. Work queued while posting back runs in the same call, since the loop
      // rechecks the queue.
      if (auto post = work()) post();
    }
  }
  // The most recently started host, which is the one the model currently uses; it requires at
  // least one successful start.
  FakeHost& host() { return *hosts.back(); }

  // A fixed point well after the epoch, so test times do not depend on the real clock.
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::time_point{} + 1000h;
  std::vector<std::string> addresses{"192.168.1.20", "10.0.0.4"};
  std::optional<base::Error> startError;
  std::vector<std::string> startedWith;
  std::vector<std::shared_ptr<FakeHost>> hosts;
  std::deque<std::function<std::function<void()>()>> queued;
  std::vector<std::string> errors, infos, questions, notes;
  bool answer = true;
  // An empty optional means the file dialog was cancelled.
  base::Result<std::optional<std::filesystem::path>> chosen = std::optional<std::filesystem::path>{};
  std::string clipboard;
  std::filesystem::path opened;
  // By default an icon exists, the tray is not yet attached but attaching works, the window is
  // visible and the video component is absent.
  bool icon = true, tray = false, trayWorks = true, visible = true, video = false;
  int trayAttempts = 0, quits = 0;
};

// SetUp starts the model, which starts the first host; tick moves the clock and refreshes, half a
// second by default.
class Window : public ::testing::Test {
 protected:
  void SetUp() override { model.start(); }
  const View& view() const { return model.view(); }
  void tick(std::chrono::milliseconds d = 500ms) {
    shell.clock += d;
    model.refresh();
  }
  // Puts a pending screen-sharing request from "Ann's phone" into the current host's status;
  // canTrust decides whether the trust choice is offered.
  void pending(std::string id, bool canTrust = false) {
    auto& s = shell.host().status;
    s.RequestID = std::move(id);
    s.RequestName = "Ann's phone";
    s.RequestSharesScreen = true;
    s.RequestCanTrust = canTrust;
  }
  // Sets the code to expire five minutes from now, asks for it and runs the background request so
  // the link is on display.
  void showLink() {
    shell.host().status.Expires = shell.clock + 5min;
    model.showPairingQR();
    shell.runBackground();
  }

  FakeShell shell;
  WindowModel model{shell};
};

// The previous address stays chosen while it is still listed, whatever its position; otherwise the
// first one is taken, and an empty list gives an empty choice.
TEST(PickAddress, KeepsTheSelectionWhileItIsOffered) {
  struct Case {
    std::vector<std::string> list;
    std::string previous, want;
  } cases[] = {
      {{"192.168.2.5", "192.168.2.6"}, "", "192.168.2.5"},
      {{"192.168.2.6", "192.168.2.5"}, "192.168.2.5", "192.168.2.5"},
      {{"192.168.3.7"}, "192.168.2.5", "192.168.3.7"},
      {{}, "192.168.2.5", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pickAddress(c.list, c.previous), c.want) << c.previous;
}

// The host starts on the first listed address, and the video line offers the component because
// videoPresent is false.
TEST_F(Window, StartsTheHostOnTheFirstAddressAndIsReadyToPair) {
  EXPECT_EQ(shell.startedWith, std::vector<std::string>{"192.168.1.20"});
  EXPECT_EQ(view().status, "Ready to pair");
  EXPECT_EQ(view().address, "192.168.1.20");
  EXPECT_EQ(view().video, "For smoother Full HD video, enable the video component (109 MB download).");
  EXPECT_TRUE(view().enableVideo);
  EXPECT_EQ(view().pairingNote, idleNote);
  EXPECT_TRUE(view().showQR);
  EXPECT_FALSE(view().copyLink);
  EXPECT_FALSE(view().allow);
  EXPECT_EQ(view().keepOpen, "Click X to keep Quillmar running by the clock. Choose Quit Quillmar to stop it.");
}

// The no-Wi-Fi advice is kept across refreshes and yields only to a request, a session or an
// error, coming back once they clear.
TEST_F(Window, NoWifiAdviceHoldsThroughRefreshesUntilSomethingMorePressing) {
  // Only a loopback address is left, which the model reports with noWifiText.
  shell.addresses = {"127.0.0.1"};
  model.restartHost();
  EXPECT_EQ(view().status, noWifiText);
  tick();
  tick();
  EXPECT_EQ(view().status, noWifiText);
  pending("r1");
  tick();
  EXPECT_EQ(view().status, "A device is requesting access · Your approval is required");
  shell.host().status = {};
  shell.host().status.ActiveName = "Ann";
  tick();
  EXPECT_EQ(view().status, "Connected to Ann · Mouse and keyboard shared");
  shell.host().status = {};
  tick();
  EXPECT_EQ(view().status, noWifiText);  // not the ended session's line
  shell.host().status.LastError = "Pairing service unreachable. Check your internet connection and generate a new code.";
  tick();
  EXPECT_EQ(view().status, shell.host().status.LastError);
}

TEST_F(Window, AFailedStartLeavesNoServiceAndButtonsDoNothing) {
  // startError makes the next startHost fail; restartHost closes the old host before trying, so
  // hosts keeps only the first one.
  shell.startError = base::Error("Could not start the local server.");
  model.restartHost();
  EXPECT_EQ(view().status, "Host could not start");
  EXPECT_EQ(shell.errors, std::vector<std::string>{"Could not start the local server."});
  EXPECT_TRUE(shell.hosts.front()->closed);  // the old one went first
  model.showPairingQR();
  model.allow();
  model.openReceivedFiles();
  // With no host, the buttons queue no work and open nothing, and refreshes keep the failure line.
  EXPECT_TRUE(shell.queued.empty());
  EXPECT_TRUE(shell.opened.empty());
  tick();
  EXPECT_EQ(view().status, "Host could not start");
}

TEST_F(Window, TwoQuickClicksStartOneRequest) {
  model.showPairingQR();
  // The second click comes while the first request is still queued and adds nothing; until it
  // completes, both the QR and restart buttons stay disabled.
  model.showPairingQR();
  EXPECT_EQ(shell.queued.size(), 1u);
  EXPECT_EQ(view().pairingNote, "Generating your private QR…");
  EXPECT_FALSE(view().showQR);
  tick();
  EXPECT_FALSE(view().showQR);
  EXPECT_FALSE(view().restart);
  shell.runBackground();
  EXPECT_EQ(shell.host().pairingRequests, 1);
  EXPECT_FALSE(shell.host().lastWorldwide);
  EXPECT_EQ(view().qrLink, "https://relay.test/app#connect=abc");
  EXPECT_TRUE(view().copyLink);
  model.copyPairingLink();
  EXPECT_EQ(shell.clipboard, view().qrLink);
}

TEST_F(Window, TheModeBoxChoosesWorldwideForTheNextCode) {
  // Index 1 of the mode box is Worldwide; the choice applies to the next code requested.
  model.modeChanged(1, "Worldwide");
  EXPECT_EQ(view().nextQR, "Next QR: Worldwide");
  showLink();
  EXPECT_TRUE(shell.host().lastWorldwide);
}

// Traced with showLink's five minutes: after 0.5 s, 4:59.5 remains and shows as 4:59; after
// another 4:58, 1.5 s remains and shows 0:01; one more second leaves 0.5 s, and the code is
// already gone with the note back to idleNote.
TEST_F(Window, CountdownStartsAt459AndTheCodeGoesAtTheFirstRefreshAfterExpiry) {
  showLink();
  tick();
  EXPECT_EQ(view().pairingNote, "Private code expires in 4:59");
  tick(4min + 58s);
  EXPECT_EQ(view().pairingNote, "Private code expires in 0:01");
  EXPECT_FALSE(view().qrLink.empty());
  tick(1s);
  EXPECT_TRUE(view().qrLink.empty());
  EXPECT_FALSE(view().copyLink);
  EXPECT_EQ(view().pairingNote, idleNote);
}

TEST_F(Window, AFailedCodeRequestSaysSoAndLeavesTheDisplayIdle) {
  // The host's error is shown once in a dialog while the note gives the window's own wording; the
  // QR button is usable again after the next refresh.
  shell.host().link = base::fail("Pairing service unreachable. Check your internet connection and generate a new code.");
  model.showPairingQR();
  shell.runBackground();
  EXPECT_EQ(view().pairingNote, "Could not generate a code. Check your internet connection and try again.");
  EXPECT_EQ(shell.errors.size(), 1u);
  EXPECT_TRUE(view().qrLink.empty());
  tick();
  EXPECT_TRUE(view().showQR);
}

TEST_F(Window, ACodeForARestartedOrClosedHostIsDropped) {
  model.showPairingQR();
  // The restart happens while the request is queued, so its result arrives for a host that is no
  // longer current and is discarded without an error.
  model.restartHost();
  shell.runBackground();
  EXPECT_TRUE(view().qrLink.empty());
  EXPECT_TRUE(shell.errors.empty());
  tick();
  EXPECT_TRUE(view().showQR);  // generating ended all the same

  model.showPairingQR();
  // onQuit while a request is queued: the result is likewise discarded and the host is closed.
  model.onQuit();
  shell.runBackground();
  EXPECT_TRUE(view().qrLink.empty());
  EXPECT_TRUE(shell.hosts.back()->closed);
}

TEST_F(Window, ARequestHidesTheCodeAndEnablesTheDecisionWithinOneRefresh) {
  showLink();
  model.modeChanged(1, "Worldwide");
  pending("r1");
  // A pending request clears the shown link, disables the QR button and switches to the first tab
  // within one refresh.
  tick();
  EXPECT_TRUE(view().qrLink.empty());
  EXPECT_FALSE(view().copyLink);
  EXPECT_FALSE(view().showQR);
  EXPECT_EQ(view().tab, 0);
  EXPECT_EQ(view().connection, "Allow “Ann's phone” to see your screen and control your mouse and keyboard?");
  EXPECT_TRUE(view().allow);
  EXPECT_TRUE(view().decline);
  EXPECT_FALSE(view().allowTrust);

  // The trust choice is enabled only when the request says it can be trusted.
  pending("r1", true);
  tick();
  EXPECT_TRUE(view().allowTrust);
  model.allowAndTrust();
  model.decline();
  // Each click reaches the host in order; the model sends both without waiting for the host to
  // mark the request decided.
  EXPECT_EQ(shell.host().decisions, (std::vector<std::string>{"r1 trust", "r1 decline"}));

  // Once the host marks the request decided, all three decision buttons turn off and the question
  // becomes the completing line.
  shell.host().status.RequestDecided = true;
  tick();
  EXPECT_EQ(view().connection, "Completing the request… End access cancels it.");
  EXPECT_FALSE(view().allow);
  EXPECT_FALSE(view().allowTrust);
  EXPECT_FALSE(view().decline);
}

TEST_F(Window, AnActiveSessionReadsAsConnectedUntilItEnds) {
  auto& s = shell.host().status;
  s.ActiveName = "Ann's phone";
  s.ActiveSharesScreen = true;
  s.FilesReady = true;
  tick();
  EXPECT_EQ(view().connection, "Connected: Ann's phone · Select End access to disconnect.");
  EXPECT_EQ(view().status, "Connected to Ann's phone · Screen and controls shared");
  EXPECT_FALSE(view().showQR);
  EXPECT_TRUE(view().sendFile);
  // End access only calls the host; the view changes back only when a later snapshot shows no
  // session.
  model.endAccess();
  EXPECT_EQ(shell.host().ends, 1);
  s = {};
  tick();
  EXPECT_EQ(view().connection, "No device is connected.");
  EXPECT_EQ(view().status, "Ready to pair");
  EXPECT_TRUE(view().showQR);
}

TEST_F(Window, OneNotificationPerRequestWhileTheWindowIsHidden) {
  // Notifications are keyed on the request id and sent only while the window is hidden; repeated
  // refreshes of the same request add none.
  shell.visible = false;
  pending("r1");
  tick();
  tick();
  tick();
  ASSERT_EQ(shell.notes.size(), 1u);
  EXPECT_EQ(shell.notes[0],
            "Quillmar connection request: Open Quillmar to review and approve or decline the request.");
  pending("r2");
  tick();
  EXPECT_EQ(shell.notes.size(), 2u);
  // A request that went and came back with the same id is new again.
  shell.host().status = {};
  tick();
  pending("r2");
  tick();
  EXPECT_EQ(shell.notes.size(), 3u);
  shell.visible = true;
  // With the window visible, a new request raises no notification.
  pending("r3");
  tick();
  EXPECT_EQ(shell.notes.size(), 3u);
}

// Traced: the first attach fails at start; three 500 ms refreshes (1.5 s) make no new attempt, and
// the fourth, at 2 s, does. Once attaching succeeds the text changes and later refreshes stop
// trying. A shell without an icon never tries.
TEST(WindowTray, AFailedAttachIsRetriedEveryTwoSeconds) {
  FakeShell shell;
  shell.trayWorks = false;
  WindowModel model(shell);
  model.start();
  EXPECT_EQ(shell.trayAttempts, 1);
  EXPECT_EQ(model.view().keepOpen, "Keep Quillmar open while using your phone.");
  for (int i = 0; i < 3; ++i) {
    shell.clock += 500ms;
    model.refresh();
  }
  EXPECT_EQ(shell.trayAttempts, 1);
  shell.clock += 500ms;
  model.refresh();
  EXPECT_EQ(shell.trayAttempts, 2);
  shell.trayWorks = true;
  shell.clock += 2s;
  model.refresh();
  EXPECT_EQ(shell.trayAttempts, 3);
  EXPECT_EQ(model.view().keepOpen, "Click X to keep Quillmar running by the clock. Choose Quit Quillmar to stop it.");
  shell.clock += 10s;
  model.refresh();
  EXPECT_EQ(shell.trayAttempts, 3);

  FakeShell iconless;
  iconless.icon = false;
  WindowModel without(iconless);
  without.start();
  EXPECT_EQ(iconless.trayAttempts, 0);
}

TEST_F(Window, RestartAsksOnlyWhenSomethingIsActiveAndNoKeepsEverything) {
  // Nothing is active, so the restart goes ahead without asking and a second host starts.
  model.restartHost();
  EXPECT_TRUE(shell.questions.empty());
  EXPECT_EQ(shell.hosts.size(), 2u);

  shell.host().status.ActiveName = "Ann";
  shell.answer = false;
  // An active session makes the model ask; answering no keeps the current host open and starts
  // none.
  model.restartHost();
  EXPECT_EQ(shell.questions, std::vector<std::string>{"Restart Quillmar"});
  EXPECT_EQ(shell.hosts.size(), 2u);
  EXPECT_FALSE(shell.host().closed);

  shell.answer = true;
  shell.addresses = {"10.0.0.4", "192.168.1.20"};
  // The addresses are reordered, but the previous choice is still listed and is used again.
  model.restartHost();
  EXPECT_EQ(shell.hosts.size(), 3u);
  EXPECT_TRUE(shell.hosts[1]->closed);
  EXPECT_EQ(shell.startedWith.back(), "192.168.1.20");  // the selection is kept
}

TEST_F(Window, SendingAFileReportsItsResultUnlessTheWindowClosed) {
  model.sendFile();
  EXPECT_TRUE(shell.queued.empty());  // the dialog was cancelled

  shell.chosen = std::optional<std::filesystem::path>("/home/ann/photo.jpg");
  shell.visible = false;  // hidden to the tray: not closing
  model.sendFile();
  shell.runBackground();
  EXPECT_EQ(shell.infos, std::vector<std::string>{"File sent to the controller. Save it there to keep a copy."});

  shell.host().sendResult = base::fail("No controller is connected.");
  model.sendFile();
  shell.runBackground();
  EXPECT_EQ(shell.errors, std::vector<std::string>{"No controller is connected."});

  model.sendFile();
  // onQuit after the send is queued: the file is still sent, but neither an info nor an error is
  // shown.
  model.onQuit();
  shell.runBackground();
  EXPECT_EQ(shell.host().sent.size(), 3u);
  EXPECT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.infos.size(), 1u);
}

TEST_F(Window, ForgetAsksFirstAndClearsTheCode) {
  showLink();
  shell.answer = false;
  model.forgetSaved();
  EXPECT_EQ(shell.host().forgets, 0);
  EXPECT_FALSE(view().qrLink.empty());
  shell.answer = true;
  model.forgetSaved();
  EXPECT_EQ(shell.host().forgets, 1);
  EXPECT_TRUE(view().qrLink.empty());
}

TEST_F(Window, AFailedVideoSetupCanBeTriedAgain) {
  // FakeShell's installVideo always fails, so this traces the failure path: the button is disabled
  // while the work is queued and enabled again after it fails, with one error dialog.
  model.enableVideo();
  EXPECT_FALSE(view().enableVideo);
  EXPECT_EQ(view().video, "Downloading and verifying the video component…");
  shell.runBackground();
  EXPECT_EQ(view().video, "Video setup did not finish. Check your internet connection and try again.");
  EXPECT_TRUE(view().enableVideo);
  EXPECT_EQ(shell.errors.size(), 1u);
}

TEST_F(Window, QuitGoesThroughTheBackgroundHost) {
  // quitClicked only asks the shell to quit; the model counts as closing, and the host is closed,
  // only once onQuit is delivered.
  model.quitClicked();
  EXPECT_EQ(shell.quits, 1);
  EXPECT_FALSE(model.closing());
  model.onQuit();
  EXPECT_TRUE(model.closing());
  EXPECT_TRUE(shell.host().closed);
}

}  // namespace
}  // namespace quillmar::app
