#pragma once
// Monitor selection for one session: the monitors' session ids, the selected
// monitor and its display generation, and the handshake that keeps pictures
// and pointer input of one selection apart from the next.
//
// Lock order everywhere: the service's input lock, then the session's write
// lock, then the service's mu (inside isActive). The capture lock is never
// held together with the write lock.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "host/desktop.h"
#include "host/session.h"

namespace quillmar::host {

class Service;

// The monitor a picture shows. Generation 0 is the whole primary screen,
// before any selection; an empty rectangle with a generation is a paused
// selection.
struct localDisplaySelection {
  std::string id;
  uintptr_t handle = 0;
  Rect bounds{};
  std::uint32_t generation = 0;
  bool operator==(const localDisplaySelection&) const = default;
};

// The session's display stream, present only when switching was offered.
// Everything but desktop and videoSwitch is guarded by the session's write
// lock.
struct localDisplayStream {
  localDisplayStream(displaySwitchDesktop& d, bool video) : desktop(d), videoSwitch(video) {}

  displaySwitchDesktop& desktop;
  const bool videoSwitch;  // the selected monitor comes as H.264 video

  localDisplaySelection selection;
  // Made on demand for the video; closed once and dropped at every change.
  std::shared_ptr<base::Chan<bool>> selectionChanged;
  bool frameSent = false;          // a JPEG of this generation went out
  bool frameAcknowledged = false;  // the controller showed this generation
  std::deque<std::uint32_t> videoTimestamps;  // announced, oldest first
};

// How many announced video pictures the controller may acknowledge.
inline constexpr std::size_t announcedPictures = 64;

// Gives each monitor its session id (a handle keeps its id while it stays in
// every list), strips native handles and replaces the session's displayIDs.
// The caller holds the session's write lock.
std::vector<Display> replaceDisplays(session& s, const std::vector<Display>& displays);

// The answer to "display_inventory". Nothing is sent, and nothing fails,
// when the session does not share the screen or the desktop lists nothing.
base::Result<void> refreshDisplays(Service& svc, session& s);

// "display_select": a new generation for the monitor, or "display_unavailable"
// when it is gone. Fails only when the session should end.
base::Result<void> selectLocalDisplay(Service& svc, session& s, localDisplayStream& display, const std::string& id);

// Pauses selection, found out of place, if it is still the current one.
// The second form is for callers that hold the service's input lock.
base::Result<void> pauseLocalDisplay(Service& svc, session& s, localDisplayStream& display,
                                     const localDisplaySelection& selection);
base::Result<void> pauseLocalDisplayWithInput(Service& svc, session& s, localDisplayStream& display,
                                              const localDisplaySelection& selection);

// With the write lock held: selection is the stream's current one and its id
// still names its monitor (always true without a display stream).
bool selectionCurrent(const localDisplayStream* display, const session& s, const localDisplaySelection& selection);
// The monitor still has the rectangle the selection was made with.
bool monitorInPlace(localDisplayStream& display, const localDisplaySelection& selection);

// "display_frame_ack".
void acknowledge(localDisplayStream& display, session& s, std::uint32_t generation);

// A whole video picture of the current generation went out; the caller holds
// the write lock.
base::Result<void> announceVideoFrame(Service& svc, localDisplayStream& display, session& s,
                                      std::uint32_t generation, std::uint32_t timestamp);

// "display_video_ack".
void acknowledgeVideo(localDisplayStream& display, session& s, std::uint32_t generation, std::uint32_t timestamp);

// What the video shows now, and a signal closed when that changes (none
// without a display stream: the whole primary screen, for good).
struct videoSelection {
  localDisplaySelection selection;
  std::shared_ptr<base::Chan<bool>> changed;
};
videoSelection h264Selection(localDisplayStream* display, session& s);

// With the write lock held: a selection taken earlier is still current, not
// paused, and its monitor still in place.
bool h264SelectionAvailable(localDisplayStream* display, session& s, const localDisplaySelection& selection);

}  // namespace quillmar::host
