/*
 * Keeps one session's monitor selection consistent between the desktop, the controller and the
 * picture streams. Monitors get session ids here, and every change or pause of the selection
 * releases pressed input and resets what counts as shown. After a change or pause, only a picture
 * of the new generation, acknowledged by the controller, counts again. Video streams take a
 * selection with a change signal and later check, under the session's write lock, that it is still
 * current and its monitor unmoved.
 */
#include "host/displays.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "host/input.h"
#include "host/service.h"
#include "protocol/identifiers.h"

namespace quillmar::host {

namespace {

// A selection change or pause: whatever the controller saw or was told of
// the old one no longer counts, and the video restarts for the new one.
void forgetShown(localDisplayStream& d) {
  // Cleared so that no acknowledgement counts until a picture of the new selection has gone out
  // and been answered.
  d.frameSent = false;
  d.frameAcknowledged = false;
  d.videoTimestamps.clear();
  // Closing wakes any video stream waiting on the signal. The next h264Selection makes a fresh
  // channel, so each one is closed only once.
  if (d.selectionChanged) {
    d.selectionChanged->close();
    d.selectionChanged.reset();
  }
}

// False once the monitor was dropped from a list and came back, because it then carries a fresh
// id.
bool idStillMaps(const session& s, const localDisplaySelection& sel) {
  auto it = s.displayIDs.find(sel.handle);
  return it != s.displayIDs.end() && it->second == sel.id;
}

}  // namespace

std::vector<Display> replaceDisplays(session& s, const std::vector<Display>& displays) {
  std::map<uintptr_t, std::string> ids;
  std::vector<Display> out;
  out.reserve(displays.size());
  for (const auto& d : displays) {
    Display copy = d;
    copy.ID.clear();
    // Native handles never leave the host. Monitors without a handle keep an empty id and are not
    // entered in displayIDs, so no selection can find them.
    copy.NativeHandle = 0;
    if (d.NativeHandle != 0) {
      // A handle listed twice keeps only its first entry.
      if (ids.contains(d.NativeHandle)) continue;
      auto old = s.displayIDs.find(d.NativeHandle);
      // A handle from the previous list keeps its old id, and a new handle draws a fresh token.
      // Handles missing from this list lose theirs when displayIDs is replaced below.
      copy.ID = old != s.displayIDs.end() ? old->second : protocol::token();
      ids.emplace(d.NativeHandle, copy.ID);
    }
    out.push_back(std::move(copy));
  }
  s.displayIDs = std::move(ids);
  return out;
}

base::Result<void> refreshDisplays(Service& svc, session& s) {
  auto* inventory = dynamic_cast<displayInventoryProvider*>(&svc.desktop());
  if (!s.sharesScreen || !inventory || !svc.isActive(s)) return {};
  // Listing may talk to the display server: not under the write lock.
  auto list = inventory->DisplayInventory();
  std::lock_guard lock(s.write);
  // Checked again under the lock, since the session may have ended while the desktop was listing.
  if (!svc.isActive(s)) return {};
  return svc.sendLocked(s, textMessage, {{"type", "display_inventory"}, {"displays", replaceDisplays(s, list)}});
}

base::Result<void> selectLocalDisplay(Service& svc, session& s, localDisplayStream& display, const std::string& id) {
  std::lock_guard input(svc.input);
  std::lock_guard lock(s.write);
  if (!svc.isActive(s)) return base::fail(base::canceledError());

  auto entry = std::find_if(s.displayIDs.begin(), s.displayIDs.end(), [&](const auto& e) { return e.second == id; });
  std::optional<Rect> bounds;
  // An unknown id and a handle whose monitor is gone both leave bounds empty. Either way the
  // controller hears the display is unavailable, and the selection stays as it was.
  if (entry != s.displayIDs.end()) bounds = display.desktop.DisplayBounds(entry->first);
  if (!bounds || bounds->empty()) {
    return svc.sendLocked(s, textMessage, {{"type", "display_unavailable"}, {"display_id", id}});
  }
  // Refusing at the maximum keeps generation + 1 from wrapping to 0, which means the whole primary
  // screen.
  if (display.selection.generation == std::numeric_limits<std::uint32_t>::max()) {
    return base::fail("display generation exhausted");
  }

  // Nothing pressed on the old monitor may stay down on the new one.
  releaseInput(svc, s);
  display.selection = {id, entry->first, *bounds, display.selection.generation + 1};
  forgetShown(display);
  return svc.sendLocked(s, textMessage,
                        {{"type", "display_selected"},
                         {"display_id", id},
                         {"display_generation", display.selection.generation}});
}

base::Result<void> pauseLocalDisplay(Service& svc, session& s, localDisplayStream& display,
                                     const localDisplaySelection& selection) {
  std::lock_guard input(svc.input);
  return pauseLocalDisplayWithInput(svc, s, display, selection);
}

base::Result<void> pauseLocalDisplayWithInput(Service& svc, session& s, localDisplayStream& display,
                                              const localDisplaySelection& selection) {
  std::lock_guard lock(s.write);
  if (!svc.isActive(s)) return base::fail(base::canceledError());
  // Someone else already changed or paused it.
  if (display.selection != selection) return {};
  releaseInput(svc, s);
  // Id, handle and generation stay while the bounds empty, which marks the selection paused;
  // h264SelectionAvailable then refuses it.
  display.selection.bounds = {};
  forgetShown(display);
  return svc.sendLocked(s, textMessage,
                        {{"type", "display_unavailable"},
                         {"display_id", selection.id},
                         {"display_generation", selection.generation}});
}

bool selectionCurrent(const localDisplayStream* display, const session& s, const localDisplaySelection& selection) {
  if (!display) return true;
  // Generation 0, the primary screen before any selection, has no id to check.
  return display->selection == selection && (selection.generation == 0 || idStillMaps(s, selection));
}

bool monitorInPlace(localDisplayStream& display, const localDisplaySelection& selection) {
  auto bounds = display.desktop.DisplayBounds(selection.handle);
  return bounds && *bounds == selection.bounds;
}

void acknowledge(localDisplayStream& display, session& s, std::uint32_t generation) {
  std::lock_guard lock(s.write);
  // Counts only after a JPEG of this generation was sent; a late answer for an older generation is
  // ignored.
  if (display.frameSent && generation == display.selection.generation) display.frameAcknowledged = true;
}

base::Result<void> announceVideoFrame(Service& svc, localDisplayStream& display, session& s,
                                      std::uint32_t generation, std::uint32_t timestamp) {
  if (auto r = svc.sendLocked(s, textMessage,
                              {{"type", "display_video_frame"},
                               {"display_generation", generation},
                               {"rtp_timestamp", timestamp}});
      !r) {
    return r;
  }
  // Only the latest announcedPictures timestamps stay: the 65th announcement drops the first, so
  // an acknowledgement of that picture no longer matches.
  if (display.videoTimestamps.size() >= announcedPictures) display.videoTimestamps.pop_front();
  display.videoTimestamps.push_back(timestamp);
  return {};
}

void acknowledgeVideo(localDisplayStream& display, session& s, std::uint32_t generation, std::uint32_t timestamp) {
  std::lock_guard lock(s.write);
  // Ignored unless this stream sends video, the generation is current and the selection still
  // available.
  if (!display.videoSwitch || generation != display.selection.generation ||
      !h264SelectionAvailable(&display, s, display.selection)) {
    return;
  }
  auto& announced = display.videoTimestamps;
  if (std::find(announced.begin(), announced.end(), timestamp) == announced.end()) return;
  display.frameAcknowledged = true;
  // Once one picture is confirmed, the earlier announcements no longer matter.
  announced.clear();
}

videoSelection h264Selection(localDisplayStream* display, session& s) {
  // Worldwide sessions and sessions without a display stream get the default: generation 0 and no
  // change signal.
  if (!display || s.worldwide) return {};
  std::lock_guard lock(s.write);
  // Made lazily with room for one value; the caller keeps it and waits for it to close.
  if (!display->selectionChanged) display->selectionChanged = std::make_shared<base::Chan<bool>>(1);
  return {display->selection, display->selectionChanged};
}

bool h264SelectionAvailable(localDisplayStream* display, session& s, const localDisplaySelection& selection) {
  if (!selectionCurrent(display, s, selection)) return false;
  // The primary screen always counts; a paused selection never does; otherwise the monitor must
  // keep its recorded rectangle.
  if (selection.generation == 0) return true;
  if (selection.bounds.empty()) return false;
  return monitorInPlace(*display, selection);
}

}  // namespace quillmar::host
