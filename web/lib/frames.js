// Reassembles the PC's JPEG frames from "MBF1"/"MBF2" chunks on the frames
// channel. The PC never resends a chunk, so any gap loses the whole frame;
// the next frame starts clean at offset 0.

export const chunkLimit = 16384;
export const maxFrameBytes = 2 * 1024 * 1024;  // the PC drops anything larger before sending

const MBF1 = 0x4d424631;
const MBF2 = 0x4d424632;

// Binary messages only: a text message such as "-1" would otherwise be
// taken as a length to allocate, and throw or claim memory.
function bytesOf(message) {
  if (message instanceof Uint8Array) return message;
  if (message instanceof ArrayBuffer) return new Uint8Array(message);
  if (ArrayBuffer.isView(message)) return new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
  return null;
}

// The header and payload of one chunk, or null if it is not a chunk.
export function parseChunk(message) {
  const bytes = bytesOf(message);
  if (!bytes || bytes.length < 16 || bytes.length > chunkLimit) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const magic = view.getUint32(0);
  let headerSize;
  let generation = 0;
  if (magic === MBF1) {
    headerSize = 16;
  } else if (magic === MBF2) {
    if (bytes.length < 20) return null;
    headerSize = 20;
    generation = view.getUint32(16);
    if (generation === 0) return null;
  } else {
    return null;
  }
  return {
    frame: view.getUint32(4),
    total: view.getUint32(8),
    offset: view.getUint32(12),
    generation,
    headerSize,
    payload: bytes.subarray(headerSize),
  };
}

// Where a frame's bytes go while it arrives: begin({frame, total,
// generation}) gives a sink per frame with add(payload, offset), end()
// (its result is merged into what push() returns) and abort() for a frame
// given up. The default copies the chunks into one buffer: {jpeg}.
export function bufferSink({ total }) {
  const jpeg = new Uint8Array(total);
  return {
    add(payload, offset) {
      jpeg.set(payload, offset);
    },
    end: () => ({ jpeg }),
    abort() {},
  };
}

export class FrameAssembler {
  constructor({ maxBytes = maxFrameBytes, begin = bufferSink } = {}) {
    this.maxBytes = maxBytes;
    this.begin = begin;
    this.current = null;
    this.dropped = 0;  // frames given up; shown in diagnostics only
  }

  // Feeds one binary message; returns {frame, generation, ...the sink's
  // end()} when it completes a frame, otherwise null. A payload handed to
  // a sink is a view of the message itself.
  push(message) {
    const c = parseChunk(message);
    if (!c) {
      this.#drop();
      return null;
    }
    if (c.offset === 0) {
      this.#drop();
      if (c.total === 0 || c.total > this.maxBytes) {
        this.dropped++;
        return null;
      }
      this.current = {
        frame: c.frame,
        total: c.total,
        generation: c.generation,
        limit: chunkLimit - c.headerSize,
        next: 0,
        sink: null,
      };
    }
    const f = this.current;
    if (!f) return null;  // the rest of a frame we never saw begin
    const remaining = f.total - f.next;
    const expectedLength = Math.min(f.limit, remaining);
    if (
      c.frame !== f.frame ||
      c.total !== f.total ||
      c.generation !== f.generation ||
      c.offset !== f.next ||
      c.payload.length !== expectedLength
    ) {
      this.#drop();
      return null;
    }
    // Only a frame that begins well gets a sink.
    f.sink ??= this.begin({ frame: f.frame, total: f.total, generation: f.generation });
    // The sink may hand the chunk's buffer on, which empties the view.
    const length = c.payload.length;
    f.sink.add(c.payload, f.next);
    f.next += length;
    if (f.next < f.total) return null;
    this.current = null;
    return { frame: f.frame, generation: f.generation, ...f.sink.end() };
  }

  // The session is over: the frame under way is given up.
  abandon() {
    this.#drop();
  }

  #drop() {
    if (this.current) {
      this.current.sink?.abort();
      this.current = null;
      this.dropped++;
    }
  }
}
