/*
 * Shows a WindowModel in a Win32 window: the model computes a View, and apply() writes into the
 * controls only the fields that differ from the last View it showed. Clicks and selections arrive
 * as WM_COMMAND, go through command() to a model method and then to apply(); a 500 ms timer calls
 * the model's refresh and then apply(). Work given to background() runs on its own thread, and the
 * continuation it returns is queued under a mutex and announced with a posted message, so it runs
 * on the UI thread and is followed by apply(). A BackgroundHost sees every message first, so
 * closing can hide the window in the tray. run() lets only one instance start and keeps the icons
 * alive until the window is gone.
 */
#include "app/windows/desktop_window.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/qr_image.h"
#include "app/service_host.h"
#include "app/window_model.h"
#include "app/windows/background_host.h"
#include "app/windows/network_picker.h"
#include "base/file.h"
#include "host/relay.h"
#include "host/video_component.h"
#include "platform/windows/desktop.h"
#include "platform/windows/system.h"
#include "rtc/peer.h"
#include "video/encoder_path.h"

namespace quillmar::app::windows {

namespace {

using platform::narrow;
using platform::widen;

// Ids start at 100 and count up by one; command() and WM_DRAWITEM match on them, and controls that
// never send commands get 0.
enum ControlID : int {
  idEnableVideo = 100,
  idTab,
  idQrView,
  idShowQR,
  idCopyLink,
  idMode,
  idAddress,
  idRestart,
  idSendFile,
  idOpenReceived,
  idForget,
  idAllow,
  idAllowTrust,
  idDecline,
  idEndAccess,
  idQuit,
};

// Posted once per queued item; runPosted drains the whole queue, so later messages may find it
// empty and only apply.
constexpr UINT runQueued = WM_APP + 1;
constexpr UINT_PTR refreshTimer = 1;
constexpr const wchar_t* windowClass = L"QuillmarDesktopWindow";
constexpr const wchar_t* pageClass = L"QuillmarTabPage";

constexpr COLORREF backgroundColour = RGB(252, 246, 236);
constexpr COLORREF titleColour = RGB(52, 39, 32);
constexpr COLORREF statusColour = RGB(131, 72, 33);
constexpr COLORREF filesColour = RGB(110, 128, 110);

// Pairs of NUL-terminated strings (description, then pattern); the literal's own terminator after
// the last \0 ends the list.
constexpr const wchar_t* fileFilter =
    L"Supported files (*.pdf;*.png;*.jpg;*.jpeg;*.gif;*.webp;*.heic;*.mp4;*.mov;*.webm)\0"
    L"*.pdf;*.png;*.jpg;*.jpeg;*.gif;*.webp;*.heic;*.mp4;*.mov;*.webm\0";

// The connection service this build talks to. The environment may name
// another (a self-hosted one, or the tests'), with a CA to trust for it.
std::string setting(const char* name, const char* built) {
  // An unset or empty variable falls back to the value built in.
  const char* v = std::getenv(name);
  return v && *v ? v : built;
}

// The QR image as a 32-bit bitmap for the QR view; null when GDI has none.
HBITMAP qrBitmap(const QrImage& image) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = image.size;
  bi.bmiHeader.biHeight = -image.size;  // top down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap || !bits) return bitmap;
  auto* px = static_cast<std::uint32_t*>(bits);
  // One 32-bit pixel per gray byte in row order: nonzero becomes white, zero black; the top byte
  // is unused with BI_RGB.
  for (std::size_t i = 0; i < image.gray.size(); ++i) px[i] = image.gray[i] ? 0x00FFFFFFu : 0u;
  return bitmap;
}

// The window's outer size for a client area given in 96-DPI units.
SIZE outerSize(int width, int height, UINT dpi) {
  // MulDiv scales 96-DPI units to pixels, e.g. 790 at 144 DPI gives 1185; AdjustWindowRectExForDpi
  // then adds the frame and caption at that DPI.
  RECT r{0, 0, MulDiv(width, static_cast<int>(dpi), 96), MulDiv(height, static_cast<int>(dpi), 96)};
  AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

struct Fonts {
  HFONT normal = nullptr, bold = nullptr, title = nullptr;
  // Releases the old fonts first, so a DPI change can call this again without leaking them.
  void make(UINT dpi) {
    release();
    auto font = [dpi](int points, int weight) {
      // A negative height asks for the character height in pixels: points*dpi/72, e.g. 10 points
      // at 96 DPI is 13.33, which MulDiv rounds to 13.
      return CreateFontW(-MulDiv(points, static_cast<int>(dpi), 72), 0, 0, 0, weight, FALSE, FALSE, FALSE,
                         DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                         L"Segoe UI");
    };
    normal = font(10, FW_NORMAL);
    bold = font(10, FW_BOLD);
    title = font(24, FW_BOLD);
  }
  void release() {
    // exchange nulls each member as it is deleted, so a later release or the destructor skips it.
    for (HFONT* f : {&normal, &bold, &title})
      if (*f) DeleteObject(std::exchange(*f, nullptr));
  }
  ~Fonts() { release(); }
};

class DesktopWindow final : public Shell {
 public:
  DesktopWindow() = default;
  ~DesktopWindow() override;

  bool create(HICON bigIcon, HICON smallIcon);
  void loop();

  // Shell
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::vector<std::string> networkAddresses() override { return platform::NetworkAddresses(); }
  base::Result<std::shared_ptr<Host>> startHost(const std::string& ip) override;
  void background(std::function<std::function<void()>()> work) override;
  void showError(const std::string& text) override;
  void showInfo(const std::string& text) override;
  bool askYesNo(const std::string& title, const std::string& question) override;
  base::Result<std::optional<std::filesystem::path>> chooseFile() override;
  base::Result<void> copyText(const std::string& text) override;
  base::Result<void> openFolder(const std::filesystem::path& folder) override;
  bool hasIcon() override { return smallIcon_ != nullptr; }
  bool trayAttached() override { return host_ && host_->tray(); }
  base::Result<void> attachTray() override { return host_->attachTray(); }
  bool windowVisible() override { return IsWindowVisible(hwnd_); }
  void notify(const std::string& title, const std::string& text) override;
  void quit() override;
  // The optional video component counts as present when an encoder path is found under the data
  // directory.
  bool videoPresent() override { return !video::encoderPath(platform::DataDirectory()).empty(); }
  base::Result<void> installVideo(const base::ContextPtr& ctx) override {
    return host::InstallVideoComponent(ctx, platform::DataDirectory());
  }

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM w, LPARAM l);
  LRESULT handle(UINT message, WPARAM w, LPARAM l);
  HWND control(const wchar_t* cls, const wchar_t* text, DWORD style, int id = 0, HWND parent = nullptr);
  static LRESULT CALLBACK pageProcedure(HWND page, UINT message, WPARAM w, LPARAM l);
  void build();
  void setFonts();
  void layout();
  void place(HWND h, int x, int y, int w, int height) const;
  void command(int id, int code);
  void apply();
  void showTab(int tab);
  void drawQr(const DRAWITEMSTRUCT& d);
  void post(std::function<void()> f);
  void runPosted();

  HWND hwnd_ = nullptr;
  UINT dpi_ = 96;
  Fonts fonts_;
  // Made with the object and deleted in the destructor; it is also the class background and the
  // brush returned for static and button colours.
  HBRUSH background_ = CreateSolidBrush(backgroundColour);
  HICON smallIcon_ = nullptr;
  std::unique_ptr<BackgroundHost> host_;
  std::unique_ptr<WindowModel> model_;
  platform::WindowsClipboard clipboard_;

  // Controls.
  HWND title_{}, keepOpen_{}, video_{}, enableVideo_{}, status_{}, tab_{};
  HWND scanGroup_{}, qrView_{}, scanText_{}, nextQR_{}, showQR_{}, copyLink_{}, note_{};
  HWND settingsGroup_{}, modeLabel_{}, mode_{}, addressLabel_{}, address_{}, restart_{};
  HWND filesGroup_{}, filesText_{}, sendFile_{}, openReceived_{}, forget_{};
  HWND connectionGroup_{}, connection_{}, trustHint_{}, allow_{}, allowTrust_{}, decline_{}, endAccess_{}, quit_{};
  HWND connectPage_{}, optionsPage_{};  // the tabs' pages, over the tab control

  // Empty until the first apply, which therefore sets every control.
  std::optional<View> shown_;  // what the controls show now
  HBITMAP qr_ = nullptr;

  std::mutex queueMu_;
  std::deque<std::function<void()>> queue_;  // under queueMu_
  // Closed in the destructor, after which post() drops new work from the worker threads.
  bool queueOpen_ = true;                    // under queueMu_
  // One thread per background() call; they are joined only in the destructor.
  std::vector<std::thread> tasks_;
};

DesktopWindow::~DesktopWindow() {
  {
    // Closing the queue first means tasks still finishing can no longer post to the window being
    // torn down.
    std::lock_guard lock(queueMu_);
    queueOpen_ = false;
    queue_.clear();
  }
  // The model's quit hook runs before the join, and the model and host are released before the
  // window is destroyed.
  if (model_) model_->onQuit();
  for (auto& t : tasks_) t.join();
  model_.reset();
  host_.reset();
  // The window may already be gone through the tray host's closing path, hence the IsWindow check.
  if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
  if (qr_) DeleteObject(qr_);
  DeleteObject(background_);
}

bool DesktopWindow::create(HICON bigIcon, HICON smallIcon) {
  smallIcon_ = smallIcon;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = background_;
  wc.lpszClassName = windowClass;
  wc.hIcon = bigIcon;
  wc.hIconSm = smallIcon;
  RegisterClassExW(&wc);

  // The page class keeps the main class's instance, cursor and background brush but has its own
  // procedure and no icons.
  WNDCLASSEXW page = wc;
  page.lpfnWndProc = pageProcedure;
  page.lpszClassName = pageClass;
  page.hIcon = page.hIconSm = nullptr;
  RegisterClassExW(&page);

  // this travels as the create parameter; procedure stores it at WM_NCCREATE.
  hwnd_ = CreateWindowExW(0, windowClass, hostWindowTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                          CW_USEDEFAULT, 790, 600, nullptr, nullptr, wc.hInstance, this);
  if (!hwnd_) return false;
  dpi_ = GetDpiForWindow(hwnd_);
  // A zero DPI falls back to 96 so the scaling below still yields sizes.
  if (dpi_ == 0) dpi_ = 96;
  // The sizes are the client area's, in 96-DPI units.
  const SIZE initial = outerSize(790, 600, dpi_);
  SetWindowPos(hwnd_, nullptr, 0, 0, initial.cx, initial.cy, SWP_NOMOVE | SWP_NOZORDER);
  if (bigIcon) SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon));
  if (smallIcon) SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon));
  clipboard_.setOwner(hwnd_);
  // build runs before host_ and model_ exist; handle and command check both for null, so messages
  // sent during build are safe to receive.
  build();

  // The callback runs on the closing path, before DestroyWindow, so the model hears of the quit
  // while the window still exists.
  host_ = std::make_unique<BackgroundHost>(hwnd_, smallIcon, [this] {
    if (model_) model_->onQuit();
  });
  model_ = std::make_unique<WindowModel>(*this);
  // start and then apply fill the controls before the window is shown.
  model_->start();
  apply();
  ShowWindow(hwnd_, SW_SHOW);
  SetTimer(hwnd_, refreshTimer, 500, nullptr);
  return true;
}

void DesktopWindow::loop() {
  MSG m;
  // GetMessageW returns -1 on error and 0 after the PostQuitMessage in WM_DESTROY; > 0 stops the
  // loop on both.
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    // Gives Tab and arrow navigation among WS_TABSTOP controls, reaching into the pages because
    // they are marked WS_EX_CONTROLPARENT.
    if (IsDialogMessageW(hwnd_, &m)) continue;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

// A page's controls talk to the window as if they were its own.
LRESULT CALLBACK DesktopWindow::pageProcedure(HWND page, UINT message, WPARAM w, LPARAM l) {
  // Pages are the parents of their controls, so notifications land here; forwarding them lets the
  // main window's handle match them by control id and colour them.
  switch (message) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_DRAWITEM:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      return SendMessageW(GetParent(page), message, w, l);
    default:
      return DefWindowProcW(page, message, w, l);
  }
}

HWND DesktopWindow::control(const wchar_t* cls, const wchar_t* text, DWORD style, int id, HWND parent) {
  // Every control starts at 10x10 and visible; layout() gives the real positions.
  return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, parent ? parent : hwnd_,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
}

// Every control in the normal font, the title and the status line in theirs.
void DesktopWindow::setFonts() {
  // EnumChildWindows visits all descendants, so controls inside the pages get the normal font too.
  EnumChildWindows(
      hwnd_,
      [](HWND child, LPARAM font) {
        SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), FALSE);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(fonts_.normal));
  // Set after the enumeration so these two keep their own fonts.
  SendMessageW(title_, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.title), FALSE);
  SendMessageW(status_, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.bold), FALSE);
}

void DesktopWindow::build() {
  fonts_.make(dpi_);
  // The texts are literal: "&" is not a mnemonic.
  const DWORD label = SS_LEFT | SS_NOPREFIX, wrap = SS_LEFT | SS_EDITCONTROL | SS_NOPREFIX, button = WS_TABSTOP | BS_PUSHBUTTON;
  const DWORD group = BS_GROUPBOX, combo = WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL;
  title_ = control(L"STATIC", L"Quillmar.", label);
  keepOpen_ = control(L"STATIC", L"", label);
  video_ = control(L"STATIC", L"", wrap);
  enableVideo_ = control(L"BUTTON", L"Enable smoother video", button, idEnableVideo);
  status_ = control(L"STATIC", L"Starting your local host\u2026", label);
  // WS_CLIPSIBLINGS keeps the tab control from painting over the pages, which are its siblings and
  // sit above it.
  tab_ = control(WC_TABCONTROLW, L"", WS_TABSTOP | WS_CLIPSIBLINGS, idTab);
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = const_cast<wchar_t*>(L"Connect phone");
  TabCtrl_InsertItem(tab_, 0, &item);
  item.pszText = const_cast<wchar_t*>(L"More options");
  TabCtrl_InsertItem(tab_, 1, &item);
  for (HWND* page : {&connectPage_, &optionsPage_}) {
    *page = CreateWindowExW(WS_EX_CONTROLPARENT, pageClass, L"", WS_CHILD, 0, 0, 10, 10, hwnd_, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    SetWindowPos(*page, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }

  scanGroup_ = control(L"BUTTON", L"Scan once, then approve", group, 0, connectPage_);
  qrView_ = control(L"STATIC", L"", SS_OWNERDRAW, idQrView, connectPage_);
  scanText_ = control(L"STATIC",
                      L"Show the QR, scan it with your phone camera, then click Allow here. You can also copy the "
                      L"link to connect from another PC.",
                      wrap, 0, connectPage_);
  nextQR_ = control(L"STATIC", L"", label, 0, connectPage_);
  showQR_ = control(L"BUTTON", L"Show pairing QR", button, idShowQR, connectPage_);
  // Buttons created disabled stay so until apply() enables them from the View.
  copyLink_ = control(L"BUTTON", L"Copy pairing link", button | WS_DISABLED, idCopyLink, connectPage_);
  note_ = control(L"STATIC", L"", label, 0, connectPage_);

  settingsGroup_ = control(L"BUTTON", L"Connection settings", group, 0, optionsPage_);
  modeLabel_ = control(L"STATIC", L"Pairing mode", label, 0, optionsPage_);
  mode_ = control(L"COMBOBOX", L"", combo, idMode, optionsPage_);
  SendMessageW(mode_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"Same network"));
  SendMessageW(mode_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"Worldwide"));
  // Index 0 is selected at start; command() passes the selected index to modeChanged.
  SendMessageW(mode_, CB_SETCURSEL, 0, 0);
  addressLabel_ = control(L"STATIC", L"Wi-Fi address:", label, 0, optionsPage_);
  address_ = control(L"COMBOBOX", L"", combo, idAddress, optionsPage_);
  restart_ = control(L"BUTTON", L"Restart host", button, idRestart, optionsPage_);
  filesGroup_ = control(L"BUTTON", L"Files and saved devices", group, 0, optionsPage_);
  filesText_ = control(L"STATIC",
                       L"One controller can connect at a time. Allow & trust lets the requesting browser, signed in "
                       L"to its account, rejoin later; approving and trusting a worldwide request also permits "
                       L"worldwide rejoining.",
                       wrap, 0, optionsPage_);
  sendFile_ = control(L"BUTTON", L"Send a file\u2026", button | WS_DISABLED, idSendFile, optionsPage_);
  openReceived_ = control(L"BUTTON", L"Open received files", button, idOpenReceived, optionsPage_);
  forget_ = control(L"BUTTON", L"Forget saved PCs", button, idForget, optionsPage_);

  connectionGroup_ = control(L"BUTTON", L"Connection", group);
  connection_ = control(L"STATIC", L"", wrap);
  trustHint_ = control(L"STATIC", L"Allow & trust needs the requesting phone or PC to be signed in to its account.",
                       wrap);
  allow_ = control(L"BUTTON", L"Allow", button | WS_DISABLED, idAllow);
  // These buttons have no SS_NOPREFIX, so "&&" is needed to show one "&".
  allowTrust_ = control(L"BUTTON", L"Allow && trust", button | WS_DISABLED, idAllowTrust);
  decline_ = control(L"BUTTON", L"Decline", button | WS_DISABLED, idDecline);
  endAccess_ = control(L"BUTTON", L"End access", button, idEndAccess);
  quit_ = control(L"BUTTON", L"Quit Quillmar", button, idQuit);

  setFonts();
  showTab(0);
  layout();
}

void DesktopWindow::place(HWND h, int x, int y, int w, int height) const {
  // Scales 96-DPI units to pixels, e.g. 24 at 120 DPI is 30.
  auto s = [this](int v) { return MulDiv(v, static_cast<int>(dpi_), 96); };
  MoveWindow(h, s(x), s(y), s(w), s(height), TRUE);
}

// A fixed layout in 96-DPI units: the rows above the tabs and the connection
// box keep their heights, the tabs take what is left.
void DesktopWindow::layout() {
  RECT client;
  GetClientRect(hwnd_, &client);
  // The client size goes back to 96-DPI units, so all arithmetic below is in those units and
  // place() scales it up again.
  const int width = MulDiv(client.right, 96, static_cast<int>(dpi_));
  const int height = MulDiv(client.bottom, 96, static_cast<int>(dpi_));
  const int left = 24, inner = width - 48;
  int y = 18;
  place(title_, left, y, inner, 40);
  y += 50;
  place(keepOpen_, left, y, inner, 20);
  y += 30;
  place(video_, left, y, inner - 190, 34);
  place(enableVideo_, left + inner - 180, y, 180, 30);
  y += 42;
  place(status_, left, y, inner, 20);
  y += 30;

  // At a height of 600 units the connection box starts at 600-16-118 = 466.
  const int connectionHeight = 118, connectionTop = height - 16 - connectionHeight;
  place(connectionGroup_, left, connectionTop, inner, connectionHeight);
  place(connection_, left + 12, connectionTop + 20, inner - 24, 34);
  place(trustHint_, left + 12, connectionTop + 58, inner - 24, 20);
  int x = left + 12;
  const int by = connectionTop + 82;
  // The five buttons sit left to right, 10 units apart.
  for (auto [h, w] : {std::pair{allow_, 90}, {allowTrust_, 120}, {decline_, 90}, {endAccess_, 110}, {quit_, 120}}) {
    place(h, x, by, w, 28);
    x += w + 10;
  }

  // After the top rows y is 170, so at 600 units high the tabs get 466-10-170 = 286 units, never
  // less than 100.
  place(tab_, left, y, inner, std::max(100, connectionTop - 10 - y));
  RECT page;
  GetClientRect(tab_, &page);
  // AdjustRect(FALSE) shrinks the rect to the display area under the tab strip; MapWindowPoints
  // turns it from tab coordinates into main-window coordinates, where the pages live.
  TabCtrl_AdjustRect(tab_, FALSE, &page);
  MapWindowPoints(tab_, hwnd_, reinterpret_cast<POINT*>(&page), 2);
  for (HWND p : {connectPage_, optionsPage_})
    MoveWindow(p, page.left, page.top, page.right - page.left, page.bottom - page.top, TRUE);
  // Inside a page, in its own coordinates.
  const int px = 6, py = 6;
  // The page size in 96-DPI units, less a 6-unit margin on each side.
  const int pw = MulDiv(page.right - page.left, 96, static_cast<int>(dpi_)) - 12;
  const int ph = MulDiv(page.bottom - page.top, 96, static_cast<int>(dpi_)) - 12;

  // Both pages use these coordinates, each relative to its own page, and only the shown page is
  // visible.
  place(scanGroup_, px, py, pw, ph);
  place(qrView_, px + 12, py + 20, 224, 224);
  // The text column starts right of the 224-unit QR (at 260 with px 6) and is at least 300 wide
  // even when the page is narrower.
  const int cx = px + 12 + 224 + 18, cw = std::max(300, pw - (cx - px) - 12);
  int cy = py + 20;
  place(scanText_, cx, cy, cw, 54);
  cy += 64;
  place(nextQR_, cx, cy, cw, 20);
  cy += 30;
  place(showQR_, cx, cy, 170, 30);
  cy += 40;
  place(copyLink_, cx, cy, 170, 30);
  cy += 40;
  place(note_, cx, cy, cw, 20);

  place(settingsGroup_, px, py, pw, 92);
  place(modeLabel_, px + 12, py + 26, 110, 20);
  // A combo's height includes its drop-down list, hence 200.
  place(mode_, px + 130, py + 22, 220, 200);
  place(addressLabel_, px + 12, py + 60, 110, 20);
  place(address_, px + 130, py + 56, 220, 200);
  place(restart_, px + 360, py + 54, 130, 28);
  const int fy = py + 102;
  place(filesGroup_, px, fy, pw, 122);
  place(filesText_, px + 12, fy + 20, pw - 24, 54);
  place(sendFile_, px + 12, fy + 82, 130, 28);
  place(openReceived_, px + 152, fy + 82, 160, 28);
  place(forget_, px + 322, fy + 82, 150, 28);
}

void DesktopWindow::showTab(int tab) {
  TabCtrl_SetCurSel(tab_, tab);
  ShowWindow(connectPage_, tab == 0 ? SW_SHOW : SW_HIDE);
  ShowWindow(optionsPage_, tab == 1 ? SW_SHOW : SW_HIDE);
}

// Sets only what changed, so the refresh does not flicker.
void DesktopWindow::apply() {
  if (!model_ || !IsWindow(hwnd_)) return;
  const View& v = model_->view();
  const bool all = !shown_;
  // The member pointer reads the same field of the last shown View for the comparison.
  auto text = [&](HWND h, const std::string& now, const std::string View::*field) {
    if (all || (*shown_).*field != now) SetWindowTextW(h, widen(now).c_str());
  };
  text(keepOpen_, v.keepOpen, &View::keepOpen);
  text(video_, v.video, &View::video);
  text(status_, v.status, &View::status);
  text(nextQR_, v.nextQR, &View::nextQR);
  text(note_, v.pairingNote, &View::pairingNote);
  text(connection_, v.connection, &View::connection);
  for (auto [h, on] : {std::pair{enableVideo_, v.enableVideo}, {showQR_, v.showQR}, {copyLink_, v.copyLink},
                       {restart_, v.restart}, {sendFile_, v.sendFile}, {allow_, v.allow}, {allowTrust_, v.allowTrust},
                       {decline_, v.decline}})
    if (!IsWindowEnabled(h) != !on) EnableWindow(h, on);
  if (all || shown_->tab != v.tab) showTab(v.tab);
  if (all || shown_->addresses != v.addresses) {
    if (auto r = refreshNetworkPicker(address_, v.addresses); !r) showError(r.error().text());
  }
  // On the first apply the old link counts as empty, so an empty link needs no bitmap work;
  // otherwise a changed link replaces the bitmap.
  if ((all ? std::string() : shown_->qrLink) != v.qrLink) {
    if (qr_) DeleteObject(std::exchange(qr_, nullptr));
    if (!v.qrLink.empty()) {
      // 224 matches the QR view's size and the source rectangle drawQr stretches from.
      if (auto image = qrImage(v.qrLink, 224))
        qr_ = qrBitmap(*image);
      else
        showError(image.error().text());
    }
    InvalidateRect(qrView_, nullptr, TRUE);
  }
  // The whole View becomes the baseline for the next comparison.
  shown_ = v;
}

void DesktopWindow::drawQr(const DRAWITEMSTRUCT& d) {
  // The white fill comes first, so the view is blank white while there is no bitmap.
  FillRect(d.hDC, &d.rcItem, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  if (!qr_) return;
  HDC source = CreateCompatibleDC(d.hDC);
  HGDIOBJ old = SelectObject(source, qr_);
  // COLORONCOLOR drops pixels instead of blending, so module edges stay sharp when scaled.
  SetStretchBltMode(d.hDC, COLORONCOLOR);
  StretchBlt(d.hDC, d.rcItem.left, d.rcItem.top, d.rcItem.right - d.rcItem.left, d.rcItem.bottom - d.rcItem.top,
             source, 0, 0, 224, 224, SRCCOPY);
  SelectObject(source, old);
  DeleteDC(source);
}

void DesktopWindow::command(int id, int code) {
  if (!model_) return;
  auto& m = *model_;
  // Combo notifications other than CBN_SELCHANGE fall through to the BN_CLICKED test and, failing
  // it, still reach apply.
  if (id == idMode && code == CBN_SELCHANGE) {
    m.modeChanged(static_cast<int>(SendMessageW(mode_, CB_GETCURSEL, 0, 0)), pickerText(mode_));
  } else if (id == idAddress && code == CBN_SELCHANGE) {
    m.addressChosen(pickerText(address_));
  } else if (code == BN_CLICKED) {
    switch (id) {
      case idEnableVideo: m.enableVideo(); break;
      case idShowQR: m.showPairingQR(); break;
      case idCopyLink: m.copyPairingLink(); break;
      case idRestart: m.restartHost(); break;
      case idSendFile: m.sendFile(); break;
      case idOpenReceived: m.openReceivedFiles(); break;
      case idForget: m.forgetSaved(); break;
      case idAllow: m.allow(); break;
      case idAllowTrust: m.allowAndTrust(); break;
      case idDecline: m.decline(); break;
      case idEndAccess: m.endAccess(); break;
      case idQuit: m.quitClicked(); break;
      // An unknown button id returns without apply.
      default: return;
    }
  }
  // Runs after every model call, so its effect shows at once.
  apply();
}

void DesktopWindow::post(std::function<void()> f) {
  std::lock_guard lock(queueMu_);
  // After the destructor closes the queue, work is dropped without posting.
  if (!queueOpen_) return;
  queue_.push_back(std::move(f));
  // Posted under the lock, so the message is never sent for an item that was not queued.
  PostMessageW(hwnd_, runQueued, 0, 0);
}

void DesktopWindow::runPosted() {
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard lock(queueMu_);
      // The lock covers only the pop; f runs unlocked, so it may post more work, which this loop
      // then also runs.
      if (queue_.empty()) break;
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    f();
  }
  apply();
}

LRESULT CALLBACK DesktopWindow::procedure(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  // Before WM_NCCREATE, GWLP_USERDATA is zero (WM_GETMINMAXINFO comes earlier), so those messages
  // go to DefWindowProcW.
  if (message == WM_NCCREATE) {
    auto* self = static_cast<DesktopWindow*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
    // hwnd_ is set here, before CreateWindowExW returns, so handle can use it during creation.
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<DesktopWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, message, w, l);
  return self->handle(message, w, l);
}

LRESULT DesktopWindow::handle(UINT message, WPARAM w, LPARAM l) {
  // The tray host sees every message first; close and tray messages it handles return here.
  if (host_)
    if (auto handled = host_->filter(message, w, l)) return *handled;
  switch (message) {
    case WM_COMMAND:
      command(LOWORD(w), HIWORD(w));
      return 0;
    case WM_NOTIFY:
      if (reinterpret_cast<NMHDR*>(l)->idFrom == idTab && reinterpret_cast<NMHDR*>(l)->code == TCN_SELCHANGE)
        showTab(TabCtrl_GetCurSel(tab_));
      return 0;
    case WM_TIMER:
      if (w == refreshTimer && model_) {
        model_->refresh();
        apply();
      }
      return 0;
    case runQueued:
      runPosted();
      return 0;
    case WM_SIZE:
      // WM_SIZE arrives during create's SetWindowPos, before build has made the controls.
      if (tab_) layout();
      return 0;
    case WM_GETMINMAXINFO: {
      // The smallest client area is 740x560 in 96-DPI units, turned into an outer size at the
      // current DPI.
      const SIZE least = outerSize(740, 560, dpi_);
      reinterpret_cast<MINMAXINFO*>(l)->ptMinTrackSize = {least.cx, least.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      // The high word carries the new Y DPI, which Windows keeps equal to the X DPI.
      dpi_ = HIWORD(w);
      fonts_.make(dpi_);
      setFonts();
      const RECT* r = reinterpret_cast<RECT*>(l);
      // Moves to the rectangle Windows suggests for the new DPI; layout then places the controls
      // with the new fonts.
      SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER);
      layout();
      return 0;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      HDC dc = reinterpret_cast<HDC>(w);
      HWND h = reinterpret_cast<HWND>(l);
      SetBkColor(dc, backgroundColour);
      SetTextColor(dc, h == title_ ? titleColour : h == status_ ? statusColour : h == filesText_ ? filesColour : GetSysColor(COLOR_WINDOWTEXT));
      // Returning the window brush paints the control backgrounds in the window's colour.
      return reinterpret_cast<LRESULT>(background_);
    }
    case WM_DRAWITEM:
      if (w == idQrView) drawQr(*reinterpret_cast<DRAWITEMSTRUCT*>(l));
      return TRUE;
    case WM_DESTROY:
      KillTimer(hwnd_, refreshTimer);
      // Makes GetMessageW return 0, ending loop().
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd_, message, w, l);
  }
}

base::Result<std::shared_ptr<Host>> DesktopWindow::startHost(const std::string& ip) {
  auto desktop = std::make_shared<platform::WindowsDesktop>();
  desktop->SetClipboardOwner(hwnd_);
  host::Config cfg;
  cfg.IP = ip;
  cfg.RelayURL = setting("QUILLMAR_RELAY_URL", QUILLMAR_RELAY_URL);
  cfg.GrantKey = setting("QUILLMAR_GRANT_KEY", QUILLMAR_GRANT_KEY);
  cfg.Directory = base::pathFromUTF8(platform::DataDirectory());
  cfg.Desktop = desktop;
  // Pairing without the connection service is turned off for this window's hosts.
  cfg.DisableOfflinePairing = true;
  cfg.rtcNetwork = rtc::newPeerConnection;
  return startService(std::move(cfg));
}

void DesktopWindow::background(std::function<std::function<void()>()> work) {
  tasks_.emplace_back([this, work = std::move(work)] {
    auto then = work();
    host::releaseRelayHandles();  // a pairing request used this thread's
    // A null continuation posts nothing.
    if (then) post(std::move(then));
  });
}

void DesktopWindow::showError(const std::string& text) {
  // An empty text shows no box.
  if (text.empty()) return;
  MessageBoxW(hwnd_, widen(text).c_str(), L"Quillmar", MB_OK | MB_ICONWARNING);
}

void DesktopWindow::showInfo(const std::string& text) {
  MessageBoxW(hwnd_, widen(text).c_str(), L"Quillmar", MB_OK | MB_ICONINFORMATION);
}

bool DesktopWindow::askYesNo(const std::string& title, const std::string& question) {
  return MessageBoxW(hwnd_, widen(question).c_str(), widen(title).c_str(), MB_YESNO | MB_ICONQUESTION) == IDYES;
}

base::Result<std::optional<std::filesystem::path>> DesktopWindow::chooseFile() {
  // 32768 characters, so long paths fit; without OFN_ALLOWMULTISELECT the buffer holds one path.
  wchar_t file[32768] = {};
  OPENFILENAMEW o{};
  o.lStructSize = sizeof o;
  o.hwndOwner = hwnd_;
  o.lpstrFilter = fileFilter;
  o.lpstrFile = file;
  o.nMaxFile = static_cast<DWORD>(std::size(file));
  o.lpstrTitle = L"Send a PDF, photo, or video";
  o.Flags = OFN_NOCHANGEDIR | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_EXPLORER;
  if (GetOpenFileNameW(&o)) return std::optional<std::filesystem::path>(std::filesystem::path(file));
  // Zero here means the user cancelled, which yields an empty optional rather than an error.
  if (const DWORD e = CommDlgExtendedError(); e != 0)
    return base::fail("The file dialog could not open (error " + std::to_string(e) + ").");
  return std::optional<std::filesystem::path>{};
}

// Another program may hold the clipboard for a moment: try a few times.
base::Result<void> DesktopWindow::copyText(const std::string& text) {
  auto r = clipboard_.setText(text);
  // Up to 11 tries in all, 20 ms apart, about 200 ms of waiting before giving up.
  for (int attempt = 0; !r && attempt < 10; ++attempt) {
    Sleep(20);
    r = clipboard_.setText(text);
  }
  return r;
}

base::Result<void> DesktopWindow::openFolder(const std::filesystem::path& folder) {
  // The folder is created with owner-only access before it is opened.
  if (!base::makeOwnerOnlyFolder(folder)) return base::fail("The received files folder could not be created.");
  const auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(hwnd_, L"open", folder.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32.
  if (r <= 32) return base::fail("The received files folder could not be opened.");
  return {};
}

void DesktopWindow::notify(const std::string& title, const std::string& text) {
  // A failed balloon is only logged to stderr.
  if (auto r = host_->notify(title, text); !r) std::fprintf(stderr, "tray notification: %s\n", r.error().text().c_str());
}

void DesktopWindow::quit() {
  // host_->quit sends WM_CLOSE with its quitting flag set, so the window really closes even with a
  // tray icon; without a host a plain close is posted.
  if (host_)
    host_->quit();
  else
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

}  // namespace

void run() {
  auto instance = platform::SingleInstance();
  // When the check fails or another instance runs, this process does not start; it brings the
  // other window forward if one exists, else explains in a message.
  if (!instance || instance->alreadyRunning()) {
    if (instance && instance->alreadyRunning() && reopenRunningHost()) return;
    MessageBoxW(nullptr, L"Quillmar is already running. Open its desktop window to manage your connection.",
                L"Quillmar", MB_OK | MB_ICONINFORMATION);
    return;
  }
  if (const char* ca = std::getenv("QUILLMAR_RELAY_CA"); ca && *ca)
    host::setRelayOptions({.extraCAFile = base::pathFromUTF8(ca)});

  INITCOMMONCONTROLSEX cc{sizeof cc, ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&cc);
  HICON big = loadAppIcon(GetSystemMetrics(SM_CXICON));
  HICON small = loadAppIcon(GetSystemMetrics(SM_CXSMICON));
  // Missing icons are only logged; the window is still made and hasIcon reports a missing small
  // icon.
  if (!big || !small) std::fprintf(stderr, "application icon could not be loaded\n");
  {
    // Scoped so the window's destructor (joining threads, destroying the window and tray) runs
    // before the icons it uses are destroyed.
    DesktopWindow window;
    if (!window.create(big, small)) {
      MessageBoxW(nullptr, L"The Quillmar window could not be created.", L"Quillmar", MB_OK | MB_ICONERROR);
    } else {
      window.loop();
    }
  }
  if (big) DestroyIcon(big);
  if (small) DestroyIcon(small);
}

}  // namespace quillmar::app::windows
