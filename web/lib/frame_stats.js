// Where a JPEG frame's time goes in this page, for the benchmark harness
// (window.quillmarFrameStats). Times are milliseconds on one clock the
// caller passes in; each list keeps only its newest `capacity` entries.
//   receiveMs  first chunk to last chunk
//   decodeMs   last chunk to the decoded picture
//   drawMs     decoded picture to drawn on the canvas
//   ackRttMs   "frame_ack" sent to the first chunk of the next, newer frame
// `frames` counts frames drawn since the last reset, however many that is.

export const statsCapacity = 2000;

// A fixed-size list that forgets its oldest entry when full.
export class Ring {
  constructor(capacity) {
    this.capacity = capacity;
    this.items = new Array(capacity);
    this.next = 0;
    this.size = 0;
  }

  push(value) {
    this.items[this.next] = value;
    this.next = (this.next + 1) % this.capacity;
    this.size = Math.min(this.size + 1, this.capacity);
  }

  // Oldest first.
  toArray() {
    const start = (this.next - this.size + this.capacity) % this.capacity;
    return Array.from({ length: this.size }, (_, i) => this.items[(start + i) % this.capacity]);
  }
}

export class FrameStats {
  constructor({ capacity = statsCapacity } = {}) {
    this.capacity = capacity;
    this.reset();
  }

  reset() {
    this.frames = 0;
    this.receiveMs = new Ring(this.capacity);
    this.decodeMs = new Ring(this.capacity);
    this.drawMs = new Ring(this.capacity);
    this.ackRttMs = new Ring(this.capacity);
    this.started = new Map();    // frame id -> first chunk time, until complete
    this.completed = new Map();  // frame id -> last chunk time, until decoded
    this.decoded = new Map();    // frame id -> decode done, until drawn
    this.lastAck = null;         // {frame, at} until a newer frame starts
  }

  // Frame numbers start again with each session; nothing half-measured
  // carries over.
  newSession() {
    this.started.clear();
    this.completed.clear();
    this.decoded.clear();
    this.lastAck = null;
  }

  firstChunk(frame, at) {
    if (this.lastAck && frame > this.lastAck.frame) {
      this.ackRttMs.push(at - this.lastAck.at);
      this.lastAck = null;
    }
    // A frame given up leaves no entry; only the newest start is kept.
    this.started.clear();
    this.started.set(frame, at);
  }

  lastChunk(frame, at) {
    if (this.#step(this.started, this.receiveMs, frame, at)) keepNewest(this.completed, frame, at);
  }

  decodeDone(frame, at) {
    if (this.#step(this.completed, this.decodeMs, frame, at)) keepNewest(this.decoded, frame, at);
  }

  drawn(frame, at) {
    if (this.#step(this.decoded, this.drawMs, frame, at)) this.frames++;
  }

  // A frame leaves one stage for the next: the time it spent, when it was
  // there at all.
  #step(stage, times, frame, at) {
    const since = stage.get(frame);
    stage.delete(frame);
    if (since === undefined) return false;
    times.push(at - since);
    return true;
  }

  acknowledged(frame, at) {
    this.lastAck = { frame, at };
  }

  snapshot() {
    return {
      frames: this.frames,
      receiveMs: this.receiveMs.toArray(),
      decodeMs: this.decodeMs.toArray(),
      drawMs: this.drawMs.toArray(),
      ackRttMs: this.ackRttMs.toArray(),
    };
  }
}

// Frames skipped for a newer one never come back; a few are enough to
// cover the one being decoded and the one waiting behind it.
const pendingLimit = 4;

function keepNewest(map, frame, at) {
  map.set(frame, at);
  if (map.size > pendingLimit) map.delete(map.keys().next().value);
}
