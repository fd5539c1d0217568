/*
 * Maps the connection and data-channel state enums to lowercase names.
 */
#include "rtc/peer_connection.h"

namespace quillmar::rtc {

const char* toString(ConnectionState s) {
  switch (s) {
    case ConnectionState::new_: return "new";
    case ConnectionState::checking: return "checking";
    case ConnectionState::connected: return "connected";
    case ConnectionState::disconnected: return "disconnected";
    case ConnectionState::failed: return "failed";
    case ConnectionState::closed: return "closed";
  }
  // Reached only for a value outside the enumerators, since every listed case returns.
  return "?";
}

const char* toString(ReadyState s) {
  switch (s) {
    case ReadyState::connecting: return "connecting";
    case ReadyState::open: return "open";
    case ReadyState::closing: return "closing";
    case ReadyState::closed: return "closed";
  }
  return "?";
}

}  // namespace quillmar::rtc
