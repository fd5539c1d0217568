#pragma once
// A controller's mouse and keyboard on the way to the desktop, and the input
// lease: a button pressed with "lease" stays down only while the controller
// keeps renewing it, so a vanished controller cannot leave it stuck.
//
// Everything here except doWokenWork expects the caller to hold the
// service's input lock.

#include <chrono>
#include <memory>

#include "base/error.h"
#include "protocol/control.h"

namespace quillmar::host {

class Service;
struct session;
struct localDisplayStream;
using protocol::Control;

// How long a leased press lasts without "input_held".
inline constexpr std::chrono::steady_clock::duration inputLeaseDuration = std::chrono::seconds(4);

// The entry point for every input message of an active session. With a
// selected monitor, pointer input passes only for its generation once the
// controller has shown it, and "pointer" lands inside that monitor; keys and
// button releases always pass. display may be null (no switching).
base::Result<void> controlLocalInput(Service& svc, const std::shared_ptr<session>& s, localDisplayStream* display,
                                     const Control& c,
                                     std::chrono::steady_clock::duration lease = inputLeaseDuration);

// A "button" message that lets go; never held back, so nothing stays down.
bool isButtonRelease(const Control& c);

// Performs the message on the desktop and keeps the lease. When the desktop
// refuses, everything held is released and the desktop's error returned.
base::Result<void> controlInput(Service& svc, const std::shared_ptr<session>& s, const Control& c,
                                std::chrono::steady_clock::duration lease = inputLeaseDuration);

// Releases every held button and ends the lease; tells the controller nothing.
void releaseInput(Service& svc, session& s);

// Starts the lease, or restarts it from now. When it runs out, the timer
// only wakes the session; its loop then calls doWokenWork.
void renewInputLease(const std::shared_ptr<session>& s,
                     std::chrono::steady_clock::duration lease = inputLeaseDuration);

// What the session's timer and transport callbacks left for it: a lease that
// ran out releases every held button and tells the controller once; a
// dropped connection releases everything. From the session's own loop,
// without the input lock.
void doWokenWork(Service& svc, const std::shared_ptr<session>& s);

}  // namespace quillmar::host
