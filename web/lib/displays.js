// Which of the PC's monitors this page shows. Every selection gets a new
// generation from the PC; a picture of another generation is never drawn,
// and the PC ignores pointer input for a selection until this page says it
// has shown a picture of it ("display_frame_ack", or "display_video_ack" for
// video, matched by RTP timestamp). Generation 0 is the whole primary screen
// before any selection and needs no acknowledgement.
// Nothing here touches the DOM. Events return what to do:
// {send: message, toast: sentence, askPictures: true}, any of them absent.

import { tokenPattern } from './base64url.js';

export const displayTexts = {
  paused: 'This display was disconnected or moved. Choose a display.',
  gone: 'That display is no longer available. Choose another display.',
  unselectable: 'This display cannot be shown on its own.',
};

// The kinds that act at a place on the screen; keys and text do not.
export const pointerKinds = new Set(['move', 'pointer', 'click', 'button', 'scroll', 'input_held']);

// The PC remembers this many announced video pictures; so does this page,
// and as many presented ones.
export const timestampWindow = 64;

const maxDisplays = 32;  // more than any desk has; the picker stays one row or two

const isUint32 = (v) => Number.isInteger(v) && v >= 0 && v <= 0xffffffff;
const size = (v) => (Number.isInteger(v) && v > 0 ? v : 0);

// True when this browser can say which video picture it presented.
export function canAcknowledgeVideo(Video = globalThis.HTMLVideoElement) {
  return typeof Video?.prototype?.requestVideoFrameCallback === 'function';
}

// The monitors as the PC lists them, or null when it is not a list. A
// monitor without a well-formed id stays in the list (its number is the
// PC's order) but cannot be chosen.
export function parseDisplays(list) {
  if (!Array.isArray(list)) return null;
  return list
    .filter((d) => d !== null && typeof d === 'object' && !Array.isArray(d))
    .slice(0, maxDisplays)
    .map((d) => ({
      id: typeof d.id === 'string' && tokenPattern.test(d.id) ? d.id : null,
      width: size(d.width),
      height: size(d.height),
      primary: d.primary === true,
    }));
}

export function displayLabel(d, index) {
  const parts = [`Display ${index + 1}`];
  if (d.width && d.height) parts.push(`${d.width} × ${d.height}`);
  if (d.primary) parts.push('main');
  return parts.join(' · ');
}

function keepLast(list, value) {
  if (list.includes(value)) return;
  list.push(value);
  if (list.length > timestampWindow) list.shift();
}

export class DisplaySwitch {
  constructor() {
    this.switching = false;     // "approved" offered switching
    this.video = false;         // video pictures are acknowledged by timestamp
    this.list = [];
    this.shownId = null;        // the selected monitor; null while generation 0
    this.generation = 0;
    this.paused = false;        // the selected monitor vanished or moved
    this.acknowledged = false;  // the PC was told this page shows the current generation
    this.jpegShown = false;     // a JPEG of the current generation was drawn
    this.announced = [];        // video timestamps of the current generation, oldest first
    this.presented = [];        // timestamps of video pictures shown here, oldest first
  }

  // ---- what the picker shows

  // With one monitor there is nothing to choose, unless a selection was
  // made: then the picker stays, so a paused one can be chosen again.
  get pickerShown() {
    return this.switching && (this.generation > 0 || this.list.filter((d) => d.id).length >= 2);
  }

  get note() {
    return this.paused ? displayTexts.paused : null;
  }

  // [{id (null: cannot be chosen), label, current}] in the PC's order.
  entries() {
    const shown = this.paused ? -1 : this.#shownIndex();
    return this.list.map((d, i) => ({ id: d.id, label: displayLabel(d, i), current: i === shown }));
  }

  #shownIndex() {
    if (this.generation === 0) return this.list.findIndex((d) => d.primary);
    return this.list.findIndex((d) => d.id === this.shownId);
  }

  // ---- control messages

  approved(m) {
    this.switching = m?.display_switch === true || m?.h264_display_switch === true;
    this.video = m?.h264_display_switch === true;
    this.list = parseDisplays(m?.device?.displays) ?? [];
    return {};
  }

  // Ids stay the same for a monitor that stays connected, so the shown
  // entry is found again by its id.
  inventory(m) {
    const list = parseDisplays(m?.displays);
    if (list) this.list = list;
    return {};
  }

  refresh() {
    return this.switching ? { send: { type: 'display_inventory' } } : {};
  }

  // The entry already shown is not asked for again: that would only stop
  // input until the next picture.
  select(id) {
    if (!this.switching || id === null || !this.list.some((d) => d.id === id)) return {};
    if (!this.paused && this.#shownIndex() === this.list.findIndex((d) => d.id === id)) return {};
    return { send: { type: 'display_select', display_id: id } };
  }

  selected(m) {
    const g = m?.display_generation;
    const id = m?.display_id;
    if (!this.switching || !isUint32(g) || g <= this.generation || typeof id !== 'string' || !tokenPattern.test(id)) {
      return {};
    }
    this.shownId = id;
    this.generation = g;
    this.paused = false;
    this.#forgetShown();
    return {};
  }

  // With the current generation: the shown monitor is gone and nothing is
  // shown until another is chosen. Without one: a selection failed and the
  // shown monitor stays. Either way the list is out of date.
  unavailable(m) {
    if (!this.switching) return {};
    if (m !== null && typeof m === 'object' && Object.hasOwn(m, 'display_generation')) {
      if (m.display_generation !== this.generation || this.paused) return {};
      this.paused = true;
      this.#forgetShown();
      return this.refresh();
    }
    return { toast: displayTexts.gone, ...this.refresh() };
  }

  // The PC announced a whole video picture of generation g.
  videoFrame(m) {
    const g = m?.display_generation;
    const ts = m?.rtp_timestamp;
    if (!this.video || this.paused || g === 0 || g !== this.generation || !isUint32(ts)) return {};
    keepLast(this.announced, ts);
    return this.presented.includes(ts) ? this.#videoAck(ts) : {};
  }

  // "video_fallback": JPEG pictures of the same generation follow, and one
  // of them must be acknowledged again. One drawn before this message came
  // is enough, as the PC sends pictures only after it.
  fallback() {
    this.video = false;
    this.acknowledged = false;
    if (this.jpegShown) return this.#acknowledge({ type: 'display_frame_ack', display_generation: this.generation });
    return {};
  }

  // ---- pictures and input

  // What to do with a complete JPEG frame of generation g: 'draw', 'drop',
  // or 'later' for a selection whose "display_selected" has not come yet
  // (the frames channel may overtake the control channel).
  frame(g) {
    if (g === this.generation) return this.paused ? 'drop' : 'draw';
    return this.switching && g > this.generation ? 'later' : 'drop';
  }

  // A JPEG of generation g is on the screen now.
  drawn(g) {
    if (g !== this.generation || g === 0 || this.paused) return {};
    this.jpegShown = true;
    return this.#acknowledge({ type: 'display_frame_ack', display_generation: g });
  }

  // The video element presented a picture with this RTP timestamp. A
  // browser that gives none can never acknowledge video, so pictures are
  // asked for instead, once, when an acknowledgement is due.
  videoPresented(ts) {
    if (!this.video) return {};
    if (!isUint32(ts)) {
      if (this.generation === 0 || this.acknowledged || this.paused) return {};
      this.video = false;
      return { askPictures: true };
    }
    keepLast(this.presented, ts);
    return this.announced.includes(ts) ? this.#videoAck(ts) : {};
  }

  // Pointer-kind messages say which selection they were aimed at.
  stamp(m) {
    if (!this.switching || !pointerKinds.has(m?.type)) return m;
    return { ...m, display_generation: this.generation };
  }

  #videoAck(ts) {
    return this.#acknowledge({ type: 'display_video_ack', display_generation: this.generation, rtp_timestamp: ts });
  }

  #acknowledge(message) {
    if (this.acknowledged || this.generation === 0 || this.paused) return {};
    this.acknowledged = true;
    return { send: message };
  }

  #forgetShown() {
    this.acknowledged = false;
    this.jpegShown = false;
    this.announced = [];
  }
}
