// Decodes the PC's JPEG frames away from the page's main thread, so chunks
// keep arriving and input keeps flowing while a picture decodes. The
// chunks' buffers are handed over as they arrive (transferred, not
// copied), and the picture goes back the same way.
//
// In:  {hello: true}                          -> {ready: whether it can decode}
//      {id, begin: true}                      a frame starts
//      {id, chunks: [{bytes: ArrayBuffer, offset, length}]}   its next payloads
//      {id, end: true}                        -> {id, picture} | {id, error}
//      {id, abort: true}                      the frame was given up

import { startPicture } from './jpeg_picture.js';

const frames = new Map();  // id -> what startPicture() gave

self.onmessage = (ev) => {
  const m = ev.data;
  if (m?.hello) {
    self.postMessage({ ready: typeof ImageDecoder === 'function' || typeof createImageBitmap === 'function' });
    return;
  }
  if (m.begin) {
    frames.set(m.id, startPicture());
    return;
  }
  const frame = frames.get(m.id);
  if (!frame) return;
  if (m.chunks) {
    for (const c of m.chunks) frame.add(new Uint8Array(c.bytes, c.offset, c.length));
  } else if (m.abort) {
    frames.delete(m.id);
    frame.abort();
  } else if (m.end) {
    frames.delete(m.id);
    frame.end().then(
      (picture) => self.postMessage({ id: m.id, picture }, [picture]),
      () => self.postMessage({ id: m.id, error: 'decode failed' }),
    );
  }
};
