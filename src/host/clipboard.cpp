// Clipboard text between the controller and this PC, at most 4 KB either way.
#include <nlohmann/json.hpp>

#include "host/service.h"

namespace quillmar::host {

namespace {
constexpr const char* clipboardFailed = "Clipboard text is unavailable or exceeds 4 KB.";
}  // namespace

void Service::clipboard(const std::shared_ptr<session>& s, const Control& c) {
  // Clipboard sharing is optional. A desktop without clipboardDesktop gets an error reply, sent
  // before the input lock is taken.
  auto* board = dynamic_cast<clipboardDesktop*>(cfg.Desktop.get());
  if (!board) {
    (void)send(*s, textMessage, {{"type", "error"}, {"message", "Clipboard sharing is not available on this PC."}});
    return;
  }
  std::lock_guard lock(input);
  // Under the input lock, an inactive session gets no reply at all, for reads and for writes.
  if (!isActive(*s)) return;
  if (c.Type == "clipboard_get") {
    auto text = board->ClipboardText();
    if (!text || text->size() > protocol::maxClipboardBytes) {
      (void)send(*s, textMessage, {{"type", "error"}, {"message", clipboardFailed}});
      return;
    }
    (void)send(*s, textMessage, {{"type", "clipboard_text"}, {"text", *text}});
    return;
  }
  // Any type other than clipboard_get is handled as a write of c.Text. A failed write gets the
  // same error text as a failed or oversized read.
  if (!board->SetClipboardText(c.Text)) {
    (void)send(*s, textMessage, {{"type", "error"}, {"message", clipboardFailed}});
    return;
  }
  (void)send(*s, textMessage, {{"type", "clipboard_saved"}});
}

}  // namespace quillmar::host
