// Touch on the picture, as a pure function from pointer events to what to
// send. One finger taps, drags or long-presses; two fingers scroll or
// right-click. In touchpad mode one finger moves the pointer instead and a
// tap is a left click.
//
// touchStep(state, event, {touchpad}) -> {state, effects}
//   event   {type: 'down' | 'move' | 'up' | 'cancel' | 'tick', id, x, y,
//            time, picture}: client position, a timestamp in ms, and the
//            picture under the finger as shownPicture() describes it;
//            'tick' is the clock alone, due at state.wakeAt.
//   effects in order, each one of
//            {send: message}
//            {queue: message}   a pointer position, sent with the next
//                               display frame; a newer one replaces it
//            {flush: message}   drops a queued position, then sends this
//                               one (null: nothing)
//            {press: button}, {release: button}   held under the input lease
// Nothing here keeps a timer: a long press is noticed by the first event
// (a 'tick' from the caller, or any other) at or after its time.

import { clickMessage, moveStep, picturePoint, pointerMessage, scrollStep } from './input.js';

// A finger held this long without moving is a right click.
export const longPressMs = 550;
// A finger that strays less than this from where it landed still taps.
export const tapSlopPx = 10;
// Two fingers scroll a notch for each this many pixels.
export const swipePixelsPerNotch = 30;
// Touchpad mode moves the PC's pointer this many pixels per pixel swiped.
export const touchpadSpeed = 2;

export const idleTouch = Object.freeze({
  touches: [],        // [[pointerId, {x, y, startX, startY}]], first finger first
  gesture: null,      // {fingers, moved, dragging, done, longPressAt}
  moveRest: { x: 0, y: 0 },
  swipeRest: 0,
  wakeAt: null,       // when a 'tick' is due, or null
});

const position = (picture, x, y, clampToEdge = false) => (picture ? picturePoint(x, y, picture, { clampToEdge }) : null);

export function touchStep(state, event, { touchpad = false } = {}) {
  const s = {
    ...state,
    touches: state.touches.map(([id, t]) => [id, { ...t }]),
    gesture: state.gesture && { ...state.gesture },
  };
  const effects = [];
  const g = s.gesture;
  if (typeof g?.longPressAt === 'number' && event.time >= g.longPressAt) {
    longPress(s, event, effects);
  }
  switch (event.type) {
    case 'down':
      down(s, event, effects, touchpad);
      break;
    case 'move':
      move(s, event, effects, touchpad);
      break;
    case 'up':
    case 'cancel':
      up(s, event, effects, touchpad);
      break;
    default:
      break;
  }
  s.wakeAt = s.gesture?.longPressAt ?? null;
  return { state: s, effects };
}

// A whole sequence of events at once, from no finger down.
export function touchEffects(events, options) {
  let state = idleTouch;
  const out = [];
  for (const ev of events) {
    const step = touchStep(state, ev, options);
    state = step.state;
    out.push(...step.effects);
  }
  return { state, effects: out };
}

function longPress(s, event, effects) {
  const g = s.gesture;
  g.longPressAt = null;
  if (g.moved || g.fingers !== 1) return;
  const [, first] = s.touches[0];
  const pos = position(event.picture, first.startX, first.startY);
  if (pos) effects.push({ flush: pointerMessage(pos) }, { send: clickMessage('right') });
  g.done = true;
}

function down(s, ev, effects, touchpad) {
  s.touches = s.touches.filter(([id]) => id !== ev.id);
  s.touches.push([ev.id, { x: ev.x, y: ev.y, startX: ev.x, startY: ev.y }]);
  if (s.touches.length === 1) {
    s.gesture = {
      fingers: 1, moved: false, dragging: false, done: false, longPressAt: touchpad ? null : ev.time + longPressMs,
    };
    s.moveRest = { x: 0, y: 0 };
    return;
  }
  const g = s.gesture;
  if (!g) return;
  g.fingers = Math.max(g.fingers, s.touches.length);
  g.longPressAt = null;
  if (g.dragging) {
    effects.push({ release: 'left' });
    g.dragging = false;
  }
  s.swipeRest = 0;
}

function move(s, ev, effects, touchpad) {
  const entry = s.touches.find(([id]) => id === ev.id);
  const g = s.gesture;
  if (!entry || !g) return;
  const t = entry[1];
  const dx = ev.x - t.x;
  const dy = ev.y - t.y;
  t.x = ev.x;
  t.y = ev.y;
  if (!g.moved && Math.hypot(t.x - t.startX, t.y - t.startY) > tapSlopPx) {
    g.moved = true;
    g.longPressAt = null;
  }
  if (!g.moved || g.done) return;
  if (s.touches.length >= 2) {
    // Both fingers move alike; following the first is enough. Fingers
    // moving up scroll the page down.
    if (ev.id === s.touches[0][0]) {
      const { message, rest } = scrollStep(s.swipeRest, -dy, swipePixelsPerNotch);
      s.swipeRest = rest;
      if (message) effects.push({ send: message });
    }
    return;
  }
  if (g.fingers > 1) return;  // the rest of a two-finger gesture
  if (touchpad) {
    const { message, rest } = moveStep(s.moveRest, dx, dy, touchpadSpeed);
    s.moveRest = rest;
    if (message) effects.push({ send: message });
    return;
  }
  if (!g.dragging) {
    const from = position(ev.picture, t.startX, t.startY);
    if (!from) return;
    effects.push({ flush: pointerMessage(from) }, { press: 'left' });
    g.dragging = true;
  }
  const to = position(ev.picture, ev.x, ev.y, true);
  if (to) effects.push({ queue: pointerMessage(to) });
}

function up(s, ev, effects, touchpad) {
  const entry = s.touches.find(([id]) => id === ev.id);
  s.touches = s.touches.filter(([id]) => id !== ev.id);
  const g = s.gesture;
  if (!entry || !g || s.touches.length > 0) return;
  s.gesture = null;
  const t = entry[1];
  if (g.dragging) {
    const end = position(ev.picture, ev.x, ev.y, true);
    effects.push({ flush: end && pointerMessage(end) }, { release: 'left' });
    return;
  }
  if (g.moved || g.done || ev.type === 'cancel') return;
  if (g.fingers >= 2) {
    if (!touchpad) {
      const pos = position(ev.picture, t.startX, t.startY);
      if (!pos) return;
      effects.push({ flush: pointerMessage(pos) });
    }
    effects.push({ send: clickMessage('right') });
  } else if (touchpad) {
    effects.push({ send: clickMessage('left') });
  } else {
    const pos = position(ev.picture, t.startX, t.startY);
    if (pos) effects.push({ send: pointerMessage(pos, true) });
  }
}
