// Turns each frame's JPEG into a picture the canvas can draw, decoding as
// the chunks arrive: in frame_worker.js where this browser runs it, here
// on the main thread otherwise (lib/jpeg_picture.js either way), so the
// screen never stays blank for want of a worker. Frames go to the worker
// only once it has said it can decode them; until then, and for good
// after it fails, they are decoded here.
// A picture is an ImageBitmap or a VideoFrame: both have close(), and
// pictureSize() gives their size.

import { startPicture } from './jpeg_picture.js';

export const workerURL = new URL('./frame_worker.js', import.meta.url);

// Chunks go to the worker a few at a time: each message between threads
// costs the page's main thread about as much as decoding the chunk would,
// and the decoder hardly falls behind for waiting a moment.
export const chunksPerPost = 4;

export function pictureSize(picture) {
  return { width: picture.displayWidth ?? picture.width, height: picture.displayHeight ?? picture.height };
}

export class FrameDecoder {
  constructor({ Worker = globalThis.Worker, url = workerURL, here = startPicture } = {}) {
    this.here = here;
    this.state = 'here';  // 'starting' | 'worker' | 'here'
    this.worker = null;
    this.nextId = 1;
    this.waiting = new Map();  // id -> {resolve, reject}, from end() until the picture comes
    if (typeof Worker !== 'function') return;
    try {
      this.worker = new Worker(url, { type: 'module' });
    } catch {
      return;
    }
    this.state = 'starting';
    // A browser that cannot run a module worker says so here.
    this.worker.onerror = () => this.#giveUp();
    this.worker.onmessageerror = () => this.#giveUp();
    this.worker.onmessage = (ev) => this.#answer(ev.data);
    this.worker.postMessage({ hello: true });
  }

  // A frame begins: {add(bytes), end() -> Promise<picture>, abort()}, as
  // FrameAssembler's sinks are. The buffer of each chunk added is handed
  // over, so nothing else may use it afterwards.
  begin() {
    if (this.state !== 'worker') return this.here();
    const id = this.nextId++;
    const worker = this.worker;
    worker.postMessage({ id, begin: true });
    let waiting = [];   // chunks not posted yet
    let given = false;  // complete: the worker ends the frame itself
    const post = (message, transfer) => {
      if (this.worker === worker) worker.postMessage(message, transfer);
    };
    const flush = () => {
      if (waiting.length === 0) return;
      const chunks = waiting.map((b) => ({ bytes: b.buffer, offset: b.byteOffset, length: b.byteLength }));
      post({ id, chunks }, chunks.map((c) => c.bytes));
      waiting = [];
    };
    return {
      add: (bytes) => {
        waiting.push(bytes);
        if (waiting.length >= chunksPerPost) flush();
      },
      end: () => {
        given = true;
        flush();
        if (this.worker !== worker) return Promise.reject(new Error('decoder gone'));
        const picture = new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject }));
        post({ id, end: true });
        return picture;
      },
      abort: () => {
        waiting = [];
        if (!given) post({ id, abort: true });
      },
    };
  }

  #answer(m) {
    if (m && typeof m.ready === 'boolean') {
      if (this.state !== 'starting') return;
      if (m.ready) this.state = 'worker';
      else this.#giveUp();
      return;
    }
    const w = this.waiting.get(m?.id);
    if (!w) {
      m?.picture?.close?.();
      return;
    }
    this.waiting.delete(m.id);
    if (m.picture) w.resolve(m.picture);
    else w.reject(new Error(m.error ?? 'decode failed'));
  }

  // The frames it held are lost (their bytes went with them); the PC
  // hears no acknowledgement for them and goes on with the next.
  #giveUp() {
    this.state = 'here';
    for (const w of this.waiting.values()) w.reject(new Error('decoder gone'));
    this.waiting.clear();
    try {
      this.worker?.terminate();
    } catch {
      // already gone
    }
    this.worker = null;
  }
}
