// Quillmar.exe as the person at the PC uses it: its window found by title,
// read and clicked through Win32, paired with a controller on our transport
// through the real relay. scripts/windows-tests runs this in a network of its
// own, with the Linux helper (relay, zbarimg) beside it.
#include <gtest/gtest.h>

#include "platform/windows/win32.h"

#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include "base/base64url.h"
#include "support/eventually.h"
#include "support/relay_fixture.h"
#include "support/scripted_controller.h"
#include "support/tcp_lines.h"
#include "support/temp_dir.h"
#include "support/test_controller.h"

namespace quillmar::app {
namespace {

using namespace std::chrono_literals;
using platform::narrow;
using platform::widen;
using testing::eventually;

const std::wstring title = L"Quillmar \u2014 Desktop";
constexpr const char* noWifi =
    "No Wi-Fi address found. Connect to Wi-Fi, then choose Restart host under More options.";

std::filesystem::path programPath() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path() / "Quillmar.exe";
}

// One run of Quillmar.exe, its standard error kept.
class Program {
 public:
  // Builds one command line with the program path and each argument in double quotes, so an
  // argument with spaces stays whole. Standard output and standard error share one pipe, and the
  // test keeps only its read end.
  explicit Program(const std::vector<std::wstring>& args = {}) {
    std::wstring line = L"\"" + programPath().wstring() + L"\"";
    for (const auto& a : args) line += L" \"" + a + L"\"";
    // The pipe is made inheritable so that its write end reaches the child when CreateProcessW is
    // called with bInheritHandles TRUE.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &inherit, 0);
    // Only the write end is meant for the child. The read end is taken back out of inheritance
    // before the process starts.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    errors_ = platform::UniqueHandle(readEnd);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = writeEnd;
    si.hStdOutput = writeEnd;
    PROCESS_INFORMATION pi{};
    // If the start fails, process_ stays empty. Then started() is false, running() is false and
    // exitCode() returns nullopt at once.
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      process_ = platform::UniqueHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
    // The test's copy of the write end is closed whether or not the child started. Once the child
    // exits no writer is left, so ReadFile in errors() stops at the end of the pipe instead of
    // waiting for more.
    CloseHandle(writeEnd);
  }
  // A copy still running is asked to quit through its Quit button, as a user would, and is killed
  // with code 99 after 15 seconds. This keeps a copy from one test from meeting the next test's
  // copy, which would otherwise only bring the first forward and exit.
  ~Program() {
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      if (HWND w = FindWindowW(nullptr, title.c_str())) PostMessageW(quitButton(w), BM_CLICK, 0, 0);
      if (WaitForSingleObject(process_.get(), 15000) != WAIT_OBJECT_0) TerminateProcess(process_.get(), 99);
    }
  }

  bool started() const { return static_cast<bool>(process_); }
  // A zero timeout turns the wait into a poll: WAIT_TIMEOUT means the process has not ended yet.
  bool running() const { return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

  // The exit code, or nullopt while it still runs after `limit`.
  std::optional<DWORD> exitCode(std::chrono::milliseconds limit = 30s) const {
    // The default 30s becomes a 30000 ms wait. Any result but WAIT_OBJECT_0, including a failed
    // wait, gives nullopt.
    if (!process_ || WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
  }

  // What it wrote to standard error; call after it ended.
  std::string errors() const {
    std::string out;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(errors_.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
    return out;
  }

  // The button is found by its class and exact caption among the window's direct children.
  // BM_CLICK on it ends the program, while WM_CLOSE on the window only hides it.
  static HWND quitButton(HWND window) { return FindWindowExW(window, nullptr, L"Button", L"Quit Quillmar"); }

 private:
  platform::UniqueHandle process_;
  platform::UniqueHandle errors_;
};

// The window once it is on show: it exists a moment before its controls,
// and they before the host has started and set them.
HWND waitForWindow() {
  // The window counts as shown only when it exists, has its Quit button and is visible. If
  // eventually gives up, found holds what the last try saw, which may be null or a hidden window.
  HWND found = nullptr;
  eventually([&] {
    found = FindWindowW(nullptr, title.c_str());
    return found && Program::quitButton(found) && IsWindowVisible(found);
  });
  return found;
}

std::string textOf(HWND h) {
  wchar_t text[1024] = {};
  // Text past 1023 characters is cut off. narrow gives the std::string that the tests compare with
  // their literals.
  GetWindowTextW(h, text, 1024);
  return narrow(text);
}

// A control of the window by its exact text.
HWND control(HWND window, const std::string& text) {
  // The search state reaches the non-capturing callback through the LPARAM, since EnumChildWindows
  // takes a plain function pointer. Returning FALSE stops the walk at the first exact match, and
  // grandchildren are visited too.
  struct Search {
    std::wstring text;
    HWND found = nullptr;
  } search{widen(text)};
  EnumChildWindows(
      window,
      [](HWND child, LPARAM l) {
        auto* s = reinterpret_cast<Search*>(l);
        wchar_t t[1024] = {};
        GetWindowTextW(child, t, 1024);
        if (s->text != t) return TRUE;
        s->found = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The window's controls in the order they were made.
std::vector<HWND> children(HWND window) {
  // after() relies on this order, which is the order in which EnumChildWindows reports the
  // descendants.
  std::vector<HWND> all;
  EnumChildWindows(
      window,
      [](HWND child, LPARAM l) {
        reinterpret_cast<std::vector<HWND>*>(l)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

// The control made right after the one with this text.
HWND after(HWND window, const std::string& text) {
  // Takes the first control whose text matches and returns the one after it. For example, the
  // label after the "Connection" heading reports the device. A match in the last place, or no
  // match, gives nullptr.
  auto all = children(window);
  for (std::size_t i = 0; i + 1 < all.size(); ++i)
    if (textOf(all[i]) == text) return all[i + 1];
  return nullptr;
}
// These three labels are found by position only: each is the control next after a fixed caption or
// check box.
HWND keepOpenLabel(HWND window) { return after(window, "Quillmar."); }
HWND statusLine(HWND window) { return after(window, "Enable smoother video"); }
HWND connectionLabel(HWND window) { return after(window, "Connection"); }
// The QR view is taken as the first Static control whose style type field equals SS_OWNERDRAW. The
// mask is needed because SS_OWNERDRAW is a value within that field, not a single bit.
HWND qrView(HWND window) {
  for (HWND h : children(window)) {
    wchar_t cls[32] = {};
    GetClassNameW(h, cls, 32);
    if (std::wstring_view(cls) == L"Static" && (GetWindowLongW(h, GWL_STYLE) & SS_TYPEMASK) == SS_OWNERDRAW) return h;
  }
  return nullptr;
}

// A missing button counts as disabled, so eventually(enabled(...)) keeps waiting while the control
// does not yet exist.
bool enabled(HWND window, const std::string& button) {
  HWND h = control(window, button);
  return h && IsWindowEnabled(h);
}

// The click is posted to the program's queue and this returns at once, so every effect must be
// awaited with eventually. ASSERT_TRUE in a void helper returns from the helper only, not from the
// test.
void click(HWND window, const std::string& button) {
  HWND h = control(window, button);
  ASSERT_TRUE(h) << button;
  PostMessageW(h, BM_CLICK, 0, 0);
}

// True once the label's whole text equals want, false if eventually gives up first.
bool reads(HWND label, const std::string& want) {
  return eventually([&] { return textOf(label) == want; });
}

std::string clipboardText() {
  std::string text;
  // Returns an empty string while another process holds the clipboard or when it holds no Unicode
  // text. showLink treats that as a reason to try again.
  if (!OpenClipboard(nullptr)) return text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = narrow(p);
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

// A window's pixels on screen, top down, 32 bits each (blue, green, red, x).
std::vector<std::uint8_t> pixels(HWND h, int& w, int& height) {
  RECT r;
  // The rectangle is in screen coordinates and the pixels come from the screen itself, so anything
  // covering the window ends up in the image.
  GetWindowRect(h, &r);
  w = r.right - r.left;
  height = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  // A negative height makes a top-down DIB, with row 0 at the window's top as PGM and PNG expect.
  // At 32 bits per pixel the rows need no padding.
  bi.bmiHeader = {sizeof bi.bmiHeader, w, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, w, height, screen, r.left, r.top, SRCCOPY);
  const auto* p = static_cast<const std::uint8_t*>(bits);
  // The pixels are copied out before DeleteObject, because bits belongs to the DIB section. A 200
  // by 100 window gives 200*100*4 = 80000 bytes.
  std::vector<std::uint8_t> out(p, p + static_cast<std::size_t>(w) * height * 4);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return out;
}

// The window as a PNG where QUILLMAR_SCREENSHOT names one (the README's picture).
void saveScreenshot(HWND window) {
  const char* path = std::getenv("QUILLMAR_SCREENSHOT");
  // An unset or empty variable means no picture is wanted.
  if (!path || !*path) return;
  int w = 0, height = 0;
  auto bgrx = pixels(window, w, height);
  std::vector<std::uint8_t> rgb;
  rgb.reserve(static_cast<std::size_t>(w) * height * 3);
  // Drops the fourth byte and swaps blue and red: the bytes B, G, R, X at i become R, G, B. The
  // condition i + 3 < size keeps every read in range.
  for (std::size_t i = 0; i + 3 < bgrx.size(); i += 4) rgb.insert(rgb.end(), {bgrx[i + 2], bgrx[i + 1], bgrx[i]});
  // The row stride is w*3 because rgb is packed with no padding.
  EXPECT_TRUE(stbi_write_png(path, w, height, 3, rgb.data(), w * 3)) << path;
}

// The control's pixels on screen as a grey PGM image.
std::string screenshot(HWND h) {
  int w = 0, height = 0;
  const auto px = pixels(h, w, height);
  // Binary PGM header: the magic P5, then width and height, then the maximum grey value 255,
  // followed by one byte per pixel.
  std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(height) + "\n255\n";
  for (int i = 0; i < w * height; ++i)
    pgm.push_back(static_cast<char>((px[i * 4] + px[i * 4 + 1] + px[i * 4 + 2]) / 3));
  return pgm;
}

std::string decodeQr(const std::string& image) {
  const char* helper = std::getenv("QUILLMAR_LINUX_HELPER");
  // Without the helper's address nothing is decoded, and the empty result fails the equality check
  // in the pairing test.
  if (!helper) return {};
  testing::TcpLines link(helper);
  // base64url lets the binary image travel on one text line, and the decoded QR text comes back as
  // one line.
  if (!link.write("decode-qr " + base::base64urlEncode(image) + "\n")) return {};
  return link.readLine();
}

// The text of a message box the program shows, if any.
std::string dialogText() {
  // "#32770" is the dialog class that message boxes use. The result reads as the caption, a colon,
  // then each control's text in brackets, and it is used only in failure messages.
  HWND box = FindWindowW(L"#32770", nullptr);
  if (!box) return {};
  std::string all = textOf(box) + ":";
  for (HWND h : children(box)) all += " [" + textOf(h) + "]";
  return all;
}

class DesktopApp : public ::testing::Test {
 protected:
  // Runs once for the suite, before any program starts. Every Program inherits these environment
  // variables, because CreateProcessW is given a null environment.
  static void SetUpTestSuite() {
    relay = new testing::RunningRelay("");
    ASSERT_TRUE(relay->ready()) << "set QUILLMAR_LINUX_HELPER (scripts/windows-tests does)";
    // Kept on the heap through a static pointer so that it outlives each test, and freed in
    // TearDownTestSuite. The credential belongs to a test account and later signs a grant.
    credential = new std::string(relay->accountCredential("ann"));
    SetEnvironmentVariableW(L"QUILLMAR_RELAY_URL", widen(relay->url).c_str());
    SetEnvironmentVariableW(L"QUILLMAR_GRANT_KEY", widen(relay->grantKey).c_str());
    // Points the program at dev-ca.pem in the relay's data directory.
    SetEnvironmentVariableW(L"QUILLMAR_RELAY_CA", (relay->data / "dev-ca.pem").wstring().c_str());
  }
  static void TearDownTestSuite() {
    delete credential;
    delete relay;
  }

  // A started program and its window.
  HWND open(Program& p) {
    EXPECT_TRUE(p.started());
    HWND w = waitForWindow();
    EXPECT_TRUE(w) << "no window titled Quillmar — Desktop";
    // The host has started once the status line leaves its first text.
    if (w) {
      // On a timeout the test goes on and fails later, with the expectation recorded here.
      EXPECT_TRUE(eventually([&] { return textOf(statusLine(w)) != "Starting your local host…"; }));
    }
    return w;
  }

  // "Show pairing QR" until the link is on show; the link from the clipboard.
  std::string showLink(HWND w) {
    // Copy pairing link is disabled until a link exists, so the test waits for it before copying.
    click(w, "Show pairing QR");
    EXPECT_TRUE(eventually([&] { return enabled(w, "Copy pairing link"); }));
    click(w, "Copy pairing link");
    std::string link;
    // Not too often: while the test holds the clipboard the program cannot.
    EXPECT_TRUE(eventually([&] {
      std::this_thread::sleep_for(50ms);
      return (link = clipboardText()).starts_with(relay->url);
    })) << "clipboard: " << link << " box: " << dialogText();
    return link;
  }

  static inline testing::RunningRelay* relay = nullptr;
  static inline std::string* credential = nullptr;
};

TEST_F(DesktopApp, TheWindowShowsWhatTheModelSays) {
  Program p;
  HWND w = open(p);
  ASSERT_TRUE(w);
  EXPECT_TRUE(control(w, "Quillmar."));
  // A network of loopback only: the no-Wi-Fi advice.
  EXPECT_TRUE(reads(statusLine(w), noWifi));
  EXPECT_TRUE(reads(keepOpenLabel(w), "Click X to keep Quillmar running by the clock. Choose Quit Quillmar to stop it."));
  EXPECT_EQ(textOf(connectionLabel(w)), "No device is connected.");
  EXPECT_TRUE(control(w, "Pairing links expire after 5 minutes and work once."));
  EXPECT_TRUE(control(w, "Next QR: Same network"));
  // Each button with whether it should be enabled before any device asks. "&&" in a caption is how
  // a Win32 button shows one literal ampersand, so it must be written that way for the exact match
  // in control().
  struct {
    const char* button;
    bool on;
  } const buttons[] = {{"Show pairing QR", true}, {"Copy pairing link", false}, {"Allow", false},
                       {"Allow && trust", false}, {"Decline", false},         {"End access", true},
                       {"Quit Quillmar", true},   {"Send a file…", false},    {"Restart host", true},
                       {"Open received files", true}};
  for (const auto& b : buttons) {
    HWND h = control(w, b.button);
    ASSERT_TRUE(h) << b.button;
    EXPECT_EQ(IsWindowEnabled(h) != FALSE, b.on) << b.button;
  }
}

TEST_F(DesktopApp, PairingAllowAndEndThroughTheWindow) {
  Program p;
  HWND w = open(p);
  ASSERT_TRUE(w);
  const std::string link = showLink(w);
  // The QR drawn on screen is read back and must equal the link from the clipboard.
  EXPECT_EQ(decodeQr(screenshot(qrView(w))), link) << "the QR view shows the copied link";
  // The link expires after 5 minutes, so just after it is shown the countdown reads 4 and some
  // seconds.
  EXPECT_TRUE(eventually([&] { return textOf(after(w, "Copy pairing link")).starts_with("Private code expires in 4:"); }));
  saveScreenshot(w);

  testing::TestController controller;
  auto offered = controller.sendOffer(link);
  ASSERT_TRUE(offered) << offered.error().text();
  EXPECT_TRUE(reads(connectionLabel(w),
                    "Allow \u201cAnn's phone\u201d to see your screen and control your mouse and keyboard?"));
  EXPECT_TRUE(eventually([&] { return enabled(w, "Allow") && !enabled(w, "Copy pairing link"); }));
  EXPECT_FALSE(enabled(w, "Allow && trust")) << "no account grant came with the offer";
  EXPECT_TRUE(reads(statusLine(w), "A device is requesting access · Your approval is required"));

  click(w, "Allow");
  auto answer = controller.takeAnswer();
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(controller.waitType("approved"));
  EXPECT_TRUE(reads(statusLine(w), "Connected to Ann's phone · Screen and controls shared"));
  EXPECT_TRUE(reads(connectionLabel(w), "Connected: Ann's phone · Select End access to disconnect."));

  // Closed to the tray, the window hides and the session goes on.
  PostMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(w); }));
  std::this_thread::sleep_for(1200ms);  // a few refreshes while hidden
  EXPECT_EQ(textOf(statusLine(w)), "Connected to Ann's phone · Screen and controls shared");
  EXPECT_EQ(controller.state(), rtc::ConnectionState::connected);
  // Input from the controller still goes through while the window is hidden.
  EXPECT_TRUE(controller.say({{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}}));

  // The click works on the hidden window because it is a posted message, not a mouse event.
  click(w, "End access");
  EXPECT_TRUE(controller.waitClosed());
  EXPECT_TRUE(reads(connectionLabel(w), "No device is connected."));
  EXPECT_TRUE(reads(statusLine(w), noWifi));
}

TEST_F(DesktopApp, DeclineReachesTheControllerAndTrustNeedsAGrant) {
  Program p;
  HWND w = open(p);
  ASSERT_TRUE(w);
  auto c = testing::ScriptedController::fromLink(showLink(w));
  ASSERT_TRUE(c);
  // The grant comes from the suite's account credential. With it in the offer, Allow && trust
  // becomes enabled here, unlike in the plain offer of the pairing test.
  auto grant = c->grant(*credential);
  ASSERT_TRUE(grant) << grant.error().text();
  auto offer = testing::ScriptedController::offer("Ann");
  offer["account_grant"] = *grant;
  offer["controller"] = "AAAAAAAAAAAAAAAAAAAAAA";
  ASSERT_TRUE(c->sendOffer(offer));
  EXPECT_TRUE(eventually([&] { return enabled(w, "Allow && trust") && enabled(w, "Decline"); }));

  click(w, "Decline");
  auto answer = c->waitAnswer();
  ASSERT_TRUE(answer) << answer.error().text();
  // Declining reaches the controller as an answer that carries this exact error text.
  EXPECT_EQ(answer->value("error", ""), "Connection declined or approval timed out. Generate a new code.");
  EXPECT_TRUE(reads(connectionLabel(w), "No device is connected."));
}

TEST_F(DesktopApp, CloseHidesToTheTrayAndQuitEndsTheProgram) {
  Program p;
  HWND w = open(p);
  ASSERT_TRUE(w);
  ASSERT_TRUE(reads(keepOpenLabel(w), "Click X to keep Quillmar running by the clock. Choose Quit Quillmar to stop it."));
  const std::string link = showLink(w);
  PostMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(w); }));
  // Closing only hid the window: the process runs on and the window handle is still valid.
  EXPECT_TRUE(p.running());
  EXPECT_TRUE(IsWindow(w));
  // The host went on: the link still pairs.
  auto c = testing::ScriptedController::fromLink(link);
  ASSERT_TRUE(c && c->sendOffer(testing::ScriptedController::offer("Ann")));
  EXPECT_TRUE(eventually([&] { return enabled(w, "Allow"); }));

  click(w, "Quit Quillmar");
  // Quit ends the program with code 0 within the default 30 seconds, and its window is destroyed.
  EXPECT_EQ(p.exitCode(), DWORD{0});
  EXPECT_FALSE(IsWindow(w));
}

// The tray icon's menu, opened as a right click on the icon opens it. Its
// items are chosen with the keyboard: the keys go to the program's thread,
// whose menu loop takes them. (Wine lets no other process read the menu's
// items, and asking ends the menu.)
class TrayMenu {
 public:
  explicit TrayMenu(HWND window) : window_(window) {
    // Posts the message as the tray icon would send it, with WM_CONTEXTMENU in the low word of
    // lParam.
    PostMessageW(window, WM_APP + 40, 0, MAKELPARAM(WM_CONTEXTMENU, 0));
    eventually([&] {
      // "#32768" is the window class of popup menus, so the menu is found without reading its
      // items.
      menu_ = FindWindowW(L"#32768", nullptr);
      return menu_ && IsWindowVisible(menu_);
    });
  }

  // The item at `index`, as Down Down… Enter.
  void choose(int index) const {
    // Down is pressed index+1 times. From no selection the first Down lands on item 0, so
    // choose(1) sends two Downs and then Enter.
    for (int i = 0; i <= index; ++i) PostMessageW(window_, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(window_, WM_KEYDOWN, VK_RETURN, 0);
  }

  bool open() const { return menu_ && IsWindowVisible(menu_); }

 private:
  HWND window_ = nullptr;
  HWND menu_ = nullptr;
};

TEST_F(DesktopApp, TheTrayMenuOpensTheWindowAndItsQuitEndsTheSession) {
  Program p;
  HWND w = open(p);
  ASSERT_TRUE(w);
  testing::TestController controller;
  ASSERT_TRUE(controller.sendOffer(showLink(w)));
  ASSERT_TRUE(eventually([&] { return enabled(w, "Allow"); }));
  click(w, "Allow");
  ASSERT_TRUE(controller.takeAnswer());
  ASSERT_TRUE(controller.waitType("approved"));
  PostMessageW(w, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return !IsWindowVisible(w); }));

  {
    TrayMenu menu(w);
    ASSERT_TRUE(menu.open());
    // Item 0 shows the window again, and the session stays connected through it.
    menu.choose(0);
  }
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(w) != FALSE; }));
  EXPECT_EQ(controller.state(), rtc::ConnectionState::connected);

  PostMessageW(w, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return !IsWindowVisible(w); }));
  {
    TrayMenu menu(w);
    ASSERT_TRUE(menu.open());
    // Item 1 quits the whole program, which also ends the controller's session.
    menu.choose(1);
  }
  EXPECT_EQ(p.exitCode(), DWORD{0});
  EXPECT_TRUE(controller.waitClosed()) << "quitting ends the session";
  EXPECT_FALSE(IsWindow(w));
}

TEST_F(DesktopApp, ASecondCopyBringsTheFirstForwardAndExits) {
  Program first;
  HWND w = open(first);
  ASSERT_TRUE(w);
  // Minimizing first lets the test see the window being brought forward, as IsIconic turning
  // false.
  ShowWindow(w, SW_MINIMIZE);
  ASSERT_TRUE(eventually([&] { return IsIconic(w) != FALSE; }));
  Program second;
  // The second copy exits with code 0 by itself rather than opening a window of its own.
  EXPECT_EQ(second.exitCode(), DWORD{0});
  EXPECT_TRUE(eventually([&] { return !IsIconic(w); }));
  EXPECT_TRUE(first.running());
}

// --register-shortcut against the Start-menu shortcut that an installer makes.
TEST(DesktopAppModes, RegisterShortcutNeedsTheShortcut) {
  PWSTR folder = nullptr;
  // This is the current user's Start-menu Programs folder.
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Programs, 0, nullptr, &folder)));
  const std::filesystem::path shortcut = std::filesystem::path(folder) / L"Quillmar.lnk";
  CoTaskMemFree(folder);
  // Removed first so the first run finds no shortcut. remove on a missing file just returns false.
  std::filesystem::remove(shortcut);

  Program without({L"--register-shortcut"});
  // 0x80070002 is the HRESULT form of ERROR_FILE_NOT_FOUND, and the run must end with code 1.
  EXPECT_EQ(without.exitCode(), DWORD{1});
  EXPECT_NE(without.errors().find("Load Quillmar shortcut: Windows error 0x80070002"), std::string::npos)
      << without.errors();

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  {
    platform::ComPtr<IShellLinkW> link;
    ASSERT_TRUE(SUCCEEDED(
        CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.putVoid())));
    link->SetPath(programPath().wstring().c_str());
    platform::ComPtr<IPersistFile> file;
    ASSERT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, file.putVoid())));
    ASSERT_TRUE(SUCCEEDED(file->Save(shortcut.wstring().c_str(), TRUE)));
  }
  CoUninitialize();
  Program with({L"--register-shortcut"});
  EXPECT_EQ(with.exitCode(), DWORD{0}) << with.errors();
  std::filesystem::remove(shortcut);
}

TEST(DesktopAppModes, SelfTestsWriteTheirReports) {
  testing::TempDir dir;
  const auto full = dir / "report.json", branding = dir / "branding.json";
  Program selfTest({L"--self-test", full.wstring()});
  // The full self-test gets up to 120 seconds.
  ASSERT_EQ(selfTest.exitCode(120s), DWORD{0}) << selfTest.errors();
  std::ifstream in(full);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto report = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(report.is_object()) << text;
  EXPECT_EQ(report["ok"], true) << text;
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so the list compared is alphabetical, not the order
  // in the file.
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"background_host", "capture_modes", "display", "network_picker_refresh",
                                            "ok", "platform", "pointer_click", "unicode_input", "version"}));
  // The file's own text is checked for layout, because the parsed object cannot show it.
  EXPECT_TRUE(text.starts_with("{\n  \"background_host\": true,")) << "two-space indentation";
  EXPECT_EQ(report["capture_modes"].size(), 3u);

  Program brandingTest({L"--self-test-branding", branding.wstring()});
  EXPECT_EQ(brandingTest.exitCode(60s), DWORD{0});
  std::ifstream b(branding);
  const std::string brandingText((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
  // The branding report is compared byte for byte: compact, with no spaces.
  EXPECT_EQ(brandingText, R"({"ok":true,"window_icons":true,"hide_restore":true})");

  // A branding report that cannot be written fails the mode.
  Program unwritable({L"--self-test-branding", (dir / "missing" / "b.json").wstring()});
  EXPECT_EQ(unwritable.exitCode(60s), DWORD{1});
}

// An argument that does not complete a mode leaves the desktop window.
TEST(DesktopAppModes, IncompleteModesOpenTheWindow) {
  // One list gives --register-shortcut an extra argument, the other gives --self-test-branding no
  // path. Each must open the window and end with code 0 when Quit is clicked.
  for (const auto& args : {std::vector<std::wstring>{L"--register-shortcut", L"extra"},
                           std::vector<std::wstring>{L"--self-test-branding"}}) {
    Program p(args);
    HWND w = waitForWindow();
    ASSERT_TRUE(w) << narrow(args[0]);
    PostMessageW(Program::quitButton(w), BM_CLICK, 0, 0);
    EXPECT_EQ(p.exitCode(), DWORD{0}) << narrow(args[0]);
  }
}

// The installer as a user's silent install runs it: the program, its
// shortcut and its uninstaller, and nothing left after uninstalling.
TEST(DesktopAppInstaller, InstallsStartsAndUninstallsSilently) {
  // The installer is expected one directory above the program.
  const auto setup = programPath().parent_path().parent_path() / "Quillmar-setup.exe";
  ASSERT_TRUE(std::filesystem::exists(setup)) << "build the installer target";
  PWSTR found = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Programs, 0, nullptr, &found)));
  const std::filesystem::path shortcut = std::filesystem::path(found) / L"Quillmar.lnk";
  CoTaskMemFree(found);
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &found)));
  // This is the per-user install location, LocalAppData\Programs\Quillmar.
  const std::filesystem::path installed = std::filesystem::path(found) / L"Programs" / L"Quillmar";
  CoTaskMemFree(found);

  // Runs without pipes or inherited handles and waits up to 120 seconds. A failed start adds a
  // test failure and gives nullopt, and so does a timeout.
  auto run = [](const std::filesystem::path& exe, const std::wstring& args) -> std::optional<DWORD> {
    std::wstring line = L"\"" + exe.wstring() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      ADD_FAILURE() << narrow(line) << " did not start: Windows error " << GetLastError();
      return std::nullopt;
    }
    CloseHandle(pi.hThread);
    platform::UniqueHandle process(pi.hProcess);
    if (WaitForSingleObject(process.get(), 120000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return code;
  };

  ASSERT_EQ(run(setup, L"/S"), DWORD{0});
  EXPECT_TRUE(std::filesystem::exists(installed / "Quillmar.exe"));
  EXPECT_TRUE(std::filesystem::exists(installed / "libnice-10.dll"));
  ASSERT_TRUE(std::filesystem::exists(shortcut));

  // Started from its shortcut, as the Start menu starts it.
  ShellExecuteW(nullptr, L"open", shortcut.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  HWND w = waitForWindow();
  ASSERT_TRUE(w) << "the program did not start from its shortcut";
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  // SYNCHRONIZE allows the wait for its exit below, and the limited query right allows reading its
  // image path.
  platform::UniqueHandle started(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  wchar_t image[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  QueryFullProcessImageNameW(started.get(), 0, image, &size);
  // equivalent compares the files themselves, so a difference in how the path is spelled does not
  // matter.
  EXPECT_TRUE(std::filesystem::equivalent(image, installed / "Quillmar.exe")) << narrow(image);
  PostMessageW(Program::quitButton(w), BM_CLICK, 0, 0);
  EXPECT_EQ(WaitForSingleObject(started.get(), 30000), WAIT_OBJECT_0);

  // The uninstaller runs on from a copy of itself: wait for what it removes.
  ASSERT_TRUE(run(installed / "Uninstall Quillmar.exe", L"/S"));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(installed); }));
  EXPECT_FALSE(std::filesystem::exists(shortcut));
  EXPECT_TRUE(eventually([] {
    HKEY key = nullptr;
    // The per-user uninstall entry must be gone. A failed open, for any reason, counts as gone.
    const auto opened = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmar",
                                      0, KEY_READ, &key);
    if (key) RegCloseKey(key);
    return opened != ERROR_SUCCESS;
  })) << "the uninstall entry is left";
}

}  // namespace
}  // namespace quillmar::app
