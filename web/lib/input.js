// Turns pointer, wheel, touch and keyboard events into control messages.
// Nothing here touches the DOM: callers pass plain numbers and event- or
// element-like objects, and timers are injectable so the lease can be driven in tests.

export const keyNames = [
  'enter', 'tab', 'esc', 'space', 'backspace', 'delete', 'left', 'right', 'up', 'down',
  'home', 'end', 'page_up', 'page_down', 'ctrl', 'alt', 'shift', 'cmd',
  'f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7', 'f8', 'f9', 'f10', 'f11', 'f12',
  'media_play_pause', 'media_next', 'media_previous',
  'media_volume_up', 'media_volume_down', 'media_volume_mute',
];

const keyByEventKey = new Map([
  ['Enter', 'enter'], ['Tab', 'tab'], ['Escape', 'esc'], ['Esc', 'esc'], [' ', 'space'],
  ['Backspace', 'backspace'], ['Delete', 'delete'], ['Del', 'delete'],
  ['ArrowLeft', 'left'], ['ArrowRight', 'right'], ['ArrowUp', 'up'], ['ArrowDown', 'down'],
  ['Left', 'left'], ['Right', 'right'], ['Up', 'up'], ['Down', 'down'],
  ['Home', 'home'], ['End', 'end'], ['PageUp', 'page_up'], ['PageDown', 'page_down'],
  ['Control', 'ctrl'], ['Alt', 'alt'], ['Shift', 'shift'], ['Meta', 'cmd'], ['OS', 'cmd'],
  ...Array.from({ length: 12 }, (_, i) => [`F${i + 1}`, `f${i + 1}`]),
  ['MediaPlayPause', 'media_play_pause'], ['MediaTrackNext', 'media_next'],
  ['MediaTrackPrevious', 'media_previous'], ['AudioVolumeUp', 'media_volume_up'],
  ['AudioVolumeDown', 'media_volume_down'], ['AudioVolumeMute', 'media_volume_mute'],
]);

const modifierNames = new Set(['ctrl', 'alt', 'shift', 'cmd']);

export const shortcuts = {
  copy: ['mod', 'c'],
  paste: ['mod', 'v'],
  select_all: ['mod', 'a'],
  undo: ['mod', 'z'],
  switch_window: ['alt', 'tab'],
};

export function clamp(v, low, high) {
  if (!Number.isFinite(v)) return 0;
  return Math.min(high, Math.max(low, v));
}

// Where a letterboxed picture (object-fit: contain) sits inside its box.
export function contentRect(box, mediaWidth, mediaHeight) {
  if (!(mediaWidth > 0 && mediaHeight > 0 && box.width > 0 && box.height > 0)) return null;
  const scale = Math.min(box.width / mediaWidth, box.height / mediaHeight);
  const width = mediaWidth * scale;
  const height = mediaHeight * scale;
  return {
    left: box.left + (box.width - width) / 2,
    top: box.top + (box.height - height) / 2,
    width,
    height,
  };
}

// A client position as 0..1 over the drawn picture. Outside the picture
// gives null, unless clampToEdge (a drag that leaves it keeps going at the edge).
export function normalisePointer(clientX, clientY, box, mediaWidth, mediaHeight, { clampToEdge = false } = {}) {
  const r = contentRect(box, mediaWidth, mediaHeight);
  if (!r) return null;
  const x = (clientX - r.left) / r.width;
  const y = (clientY - r.top) / r.height;
  if (!clampToEdge && (x < 0 || x > 1 || y < 0 || y > 1)) return null;
  return { x: clamp(x, 0, 1), y: clamp(y, 0, 1) };
}

// What a pointer maps over: the element that shows the screen, its box on
// the page, and the size of the picture it letterboxes (a video's decoded
// size, a canvas's pixel size). A video with no frame yet is 0 x 0.
export function shownPicture(media, { canvas, video }) {
  const el = media === 'video' ? video : canvas;
  const r = el.getBoundingClientRect();
  return {
    box: { left: r.left, top: r.top, width: r.width, height: r.height },
    width: media === 'video' ? el.videoWidth : el.width,
    height: media === 'video' ? el.videoHeight : el.height,
  };
}

// A client position as 0..1 over the picture an element shows.
export function picturePoint(clientX, clientY, picture, options) {
  return normalisePointer(clientX, clientY, picture.box, picture.width, picture.height, options);
}

export function pointerMessage(pos, click = false) {
  const m = { type: 'pointer', x: pos.x, y: pos.y };
  if (click) m.click = true;
  return m;
}

export function clickMessage(button = 'left') {
  return { type: 'click', button };
}

export function keyMessage(name) {
  return keyNames.includes(name) ? { type: 'key', key: name } : null;
}

export function shortcutMessage(name) {
  const keys = shortcuts[name];
  return keys ? { type: 'shortcut', keys: [...keys] } : null;
}

// Typed text as messages the PC accepts: control characters other than tab
// and line breaks are left out, CR LF counts as one line break, and long
// text is split at 2000 characters without breaking a character.
export function textMessages(text) {
  const clean = String(text)
    .replace(/\r\n/g, '\n')
    .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f]/g, '');
  const chars = Array.from(clean);
  const out = [];
  for (let i = 0; i < chars.length; i += 2000) out.push({ type: 'text', text: chars.slice(i, i + 2000).join('') });
  return out;
}

// Relative pointer movement from a touchpad drag. The PC rounds to whole
// pixels, so fractions are kept until they add up: rest {x, y} in, the
// message (or null) and the new rest out.
export function moveStep(rest, dx, dy, speed) {
  const x = rest.x + dx * speed;
  const y = rest.y + dy * speed;
  const wholeX = Math.trunc(x);
  const wholeY = Math.trunc(y);
  const next = { x: x - wholeX, y: y - wholeY };
  if (wholeX === 0 && wholeY === 0) return { message: null, rest: next };
  return { message: { type: 'move', dx: clamp(wholeX, -1000, 1000), dy: clamp(wholeY, -1000, 1000) }, rest: next };
}

export class MoveAccumulator {
  constructor({ speed = 2 } = {}) {
    this.speed = speed;
    this.restX = 0;
    this.restY = 0;
  }

  add(dx, dy) {
    const { message, rest } = moveStep({ x: this.restX, y: this.restY }, dx, dy, this.speed);
    this.restX = rest.x;
    this.restY = rest.y;
    return message;
  }

  reset() {
    this.restX = 0;
    this.restY = 0;
  }
}

// Scrolling in whole notches. Input is "how far down the user scrolled" (a
// wheel's deltaY) in units of which perNotch make a notch; a notch down is
// a negative wheel amount on the PC.
export function scrollStep(rest, delta, perNotch) {
  const total = rest + delta / perNotch;
  const whole = Math.trunc(total);
  if (whole === 0) return { message: null, rest: total };
  return { message: { type: 'scroll', dy: clamp(-whole, -10, 10) }, rest: total - whole };
}

// Wheel and two-finger scrolling.
export class ScrollAccumulator {
  constructor({ pixelsPerNotch = 100, linesPerNotch = 3 } = {}) {
    this.pixelsPerNotch = pixelsPerNotch;
    this.linesPerNotch = linesPerNotch;
    this.rest = 0;
  }

  // deltaMode as in WheelEvent: 0 pixels, 1 lines, 2 pages.
  add(deltaY, deltaMode = 0) {
    const perNotch = deltaMode === 1 ? this.linesPerNotch : deltaMode === 2 ? 1 : this.pixelsPerNotch;
    const { message, rest } = scrollStep(this.rest, deltaY, perNotch);
    this.rest = rest;
    return message;
  }

  reset() {
    this.rest = 0;
  }
}

// Mouse buttons held on the PC. The PC lets go of a leased button unless
// we say "input_held" at least every 4 seconds; we say it every 2 while
// anything is held, so a dead page can never leave a button stuck down.
export class InputLease {
  constructor(send, { setInterval = globalThis.setInterval, clearInterval = globalThis.clearInterval, renewMs = 2000 } = {}) {
    this.send = send;
    // Called unbound: a browser's timers refuse any other `this`.
    this.setInterval = (fn, ms) => setInterval(fn, ms);
    this.clearInterval = (id) => clearInterval(id);
    this.renewMs = renewMs;
    this.held = new Set();
    this.timer = null;
  }

  press(button) {
    if (this.held.has(button)) return;
    this.held.add(button);
    this.send({ type: 'button', button, down: true, lease: true });
    if (this.timer === null) this.timer = this.setInterval(() => this.send({ type: 'input_held' }), this.renewMs);
  }

  release(button) {
    if (!this.held.delete(button)) return;
    this.send({ type: 'button', button, down: false });
    if (this.held.size === 0) this.#stop();
  }

  releaseAll() {
    for (const b of [...this.held]) this.release(b);
  }

  // The PC already let go ("input_released"): forget without sending.
  hostReleased() {
    this.held.clear();
    this.#stop();
  }

  #stop() {
    if (this.timer !== null) {
      this.clearInterval(this.timer);
      this.timer = null;
    }
  }
}

function eventKeyName(ev) {
  return keyByEventKey.get(ev.key) ?? null;
}

function isPrintable(key) {
  return typeof key === 'string' && Array.from(key).length === 1 && key >= ' ' && key !== '\u007f';
}

// Physical keyboard to messages. keydown returns a message (or null when
// the key is left to the browser); a modifier pressed and released alone
// is sent on keyup, so Win opens the Start menu but Ctrl+C stays a shortcut.
export class KeyboardMapper {
  constructor() {
    this.lone = null;
  }

  keydown(ev) {
    if (ev.isComposing) return null;
    const name = eventKeyName(ev);
    if (name && modifierNames.has(name)) {
      this.lone = ev.repeat ? this.lone : name;
      return null;
    }
    this.lone = null;
    const altGraph = ev.ctrlKey && ev.altKey;  // AltGr arrives as Ctrl+Alt on Windows keyboards
    if ((ev.ctrlKey || ev.metaKey) && !altGraph) {
      const letter = typeof ev.key === 'string' ? ev.key.toLowerCase() : '';
      if (['c', 'v', 'a', 'z'].includes(letter) && !ev.altKey && !ev.shiftKey) return shortcutMessage(
        { c: 'copy', v: 'paste', a: 'select_all', z: 'undo' }[letter]);
      return name ? keyMessage(name) : null;
    }
    if (ev.altKey && !altGraph && name === 'tab') return shortcutMessage('switch_window');
    if (name) return keyMessage(name);
    if (ev.altKey && !altGraph) return null;
    if (isPrintable(ev.key)) return { type: 'text', text: ev.key };
    return null;
  }

  keyup(ev) {
    const name = eventKeyName(ev);
    const lone = this.lone;
    this.lone = null;
    if (name && name === lone) return keyMessage(name);
    return null;
  }
}
