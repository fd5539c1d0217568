import { chunkLimit } from '../lib/frames.js';

// Chunks of one frame the way the PC cuts them: "MBF1" without a
// generation, "MBF2" with one.
export function makeChunks(frame, jpeg, generation = 0) {
  const h = generation ? 20 : 16;
  const out = [];
  for (let off = 0; off < jpeg.length; off += chunkLimit - h) {
    const payload = jpeg.subarray(off, off + chunkLimit - h);
    const b = new Uint8Array(h + payload.length);
    const v = new DataView(b.buffer);
    b.set(new TextEncoder().encode(generation ? 'MBF2' : 'MBF1'));
    v.setUint32(4, frame);
    v.setUint32(8, jpeg.length);
    v.setUint32(12, off);
    if (generation) v.setUint32(16, generation);
    b.set(payload, h);
    out.push(b);
  }
  return out;
}
