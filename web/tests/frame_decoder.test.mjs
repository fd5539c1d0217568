import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { FrameDecoder, chunksPerPost, pictureSize, workerURL } from '../lib/frame_decoder.js';
import { startPicture } from '../lib/jpeg_picture.js';

// A worker as the page sees it: what was posted (with its transfer list),
// and answers the test gives.
function fakeWorker({ throws = false } = {}) {
  const made = [];
  class Worker {
    constructor(url, options) {
      if (throws) throw new Error('refused');
      this.url = String(url);
      this.options = options;
      this.posted = [];
      this.terminated = false;
      made.push(this);
    }

    postMessage(message, transfer = []) {
      this.posted.push({ message, transfer });
    }

    terminate() {
      this.terminated = true;
    }

    answer(data) {
      this.onmessage?.({ data });
    }
  }
  return { Worker, made };
}

// Decodes "here", recording what each frame was given.
function here() {
  const frames = [];
  const start = () => {
    const f = { chunks: [], aborted: false };
    frames.push(f);
    return {
      add: (bytes) => f.chunks.push(bytes),
      end: async () => ({ here: f.chunks.reduce((n, p) => n + p.length, 0) }),
      abort: () => { f.aborted = true; },
    };
  };
  return { start, frames };
}

// A chunk as it comes off the channel: a payload behind a 16-byte header.
const chunk = (n) => new Uint8Array(new ArrayBuffer(16 + n), 16).fill(7);

function ready() {
  const { Worker, made } = fakeWorker();
  const h = here();
  const d = new FrameDecoder({ Worker, here: h.start });
  made[0].answer({ ready: true });
  return { d, w: made[0], h };
}

describe('where frames are decoded', () => {
  test('in a module worker once it says it can, the chunks\' own buffers handed over a few at a time', async () => {
    const { d, w, h } = ready();
    assert.equal(w.url, workerURL.href);
    assert.deepEqual(w.options, { type: 'module' });
    assert.deepEqual(w.posted[0].message, { hello: true });
    const frame = d.begin();
    const chunks = Array.from({ length: chunksPerPost + 1 }, (_, i) => chunk(100 + i));
    for (const c of chunks.slice(0, -1)) frame.add(c);
    const [begin, batch] = w.posted.slice(1);
    const id = begin.message.id;
    assert.deepEqual(begin.message, { id, begin: true });
    assert.equal(w.posted.length, 3, 'one message for a full batch');
    assert.deepEqual(batch.message.chunks.map((c) => [c.offset, c.length]), chunks.slice(0, -1).map((c) => [16, c.length]));
    assert.ok(batch.message.chunks.every((c, i) => c.bytes === chunks[i].buffer), 'not copies');
    assert.deepEqual(batch.transfer, chunks.slice(0, -1).map((c) => c.buffer));
    frame.add(chunks.at(-1));
    assert.equal(w.posted.length, 3, 'a short batch waits');
    const decoding = frame.end();
    const [rest, end] = w.posted.slice(3);
    assert.equal(rest.message.chunks[0].bytes, chunks.at(-1).buffer, 'the end sends what waited first');
    assert.deepEqual(end.message, { id, end: true });
    w.answer({ id, picture: 'bitmap' });
    assert.equal(await decoding, 'bitmap');
    assert.deepEqual(h.frames, []);
  });

  test('here while the worker has not answered yet', async () => {
    const { Worker, made } = fakeWorker();
    const h = here();
    const d = new FrameDecoder({ Worker, here: h.start });
    const frame = d.begin();
    frame.add(chunk(5));
    assert.deepEqual(await frame.end(), { here: 5 });
    assert.equal(made[0].posted.length, 1, 'only the greeting went to the worker');
  });

  const without = [
    { what: 'there are no workers', options: () => ({ Worker: undefined }) },
    { what: 'the worker cannot be made', options: () => ({ Worker: fakeWorker({ throws: true }).Worker }) },
    { what: 'the worker cannot decode', options: () => {
      const f = fakeWorker();
      return { Worker: f.Worker, after: () => f.made[0].answer({ ready: false }) };
    } },
    { what: 'the worker failed to load (no module workers here)', options: () => {
      const f = fakeWorker();
      return { Worker: f.Worker, after: () => f.made[0].onerror() };
    } },
  ];
  for (const c of without) {
    test(`here when ${c.what}`, async () => {
      const h = here();
      const { Worker, after } = c.options();
      const d = new FrameDecoder({ Worker, here: h.start });
      after?.();
      const frame = d.begin();
      frame.add(chunk(3));
      assert.deepEqual(await frame.end(), { here: 3 });
    });
  }

  test('a worker that fails loses the frames it held, and the next ones are decoded here', async () => {
    const { d, w } = ready();
    const ended = d.begin();
    const lost = ended.end();
    const midway = d.begin();
    for (let i = 0; i < chunksPerPost; i++) midway.add(chunk(10));
    w.onerror();
    const sentBefore = w.posted.length;
    for (let i = 0; i < chunksPerPost; i++) midway.add(chunk(10));
    await assert.rejects(lost);
    await assert.rejects(midway.end());
    assert.equal(w.posted.length, sentBefore, 'nothing more went to the failed worker');
    assert.equal(w.terminated, true);
    const next = d.begin();
    next.add(chunk(4));
    assert.deepEqual(await next.end(), { here: 4 });
  });

  test('answers find their frames in any order; a failed decode rejects; a picture nobody waits for is closed', async () => {
    const { d, w } = ready();
    const first = d.begin().end();
    const second = d.begin().end();
    const [a, b] = w.posted.filter((p) => p.message.end).map((p) => p.message.id);
    let closed = false;
    w.answer({ id: b, picture: 'second' });
    w.answer({ id: a, error: 'decode failed' });
    w.answer({ id: 999, picture: { close: () => { closed = true; } } });
    assert.equal(await second, 'second');
    await assert.rejects(first, /decode failed/);
    assert.equal(closed, true);
  });

  test('a frame given up is aborted in the worker, unless it was already complete', () => {
    const { d, w } = ready();
    const given = d.begin();
    given.add(chunk(1));
    given.abort();
    const done = d.begin();
    done.end();
    done.abort();
    const kinds = w.posted.slice(1).map(({ message: m }) => Object.keys(m).filter((k) => k !== 'id').join());
    assert.deepEqual(kinds, ['begin', 'abort', 'begin', 'end'], 'chunks of a frame given up are not sent');
  });

  test('a second "ready" does not undo a failure', async () => {
    const { Worker, made } = fakeWorker();
    const h = here();
    const d = new FrameDecoder({ Worker, here: h.start });
    made[0].onerror();
    made[0].answer({ ready: true });
    assert.deepEqual(await d.begin().end(), { here: 0 });
  });
});

describe('a picture from its chunks', () => {
  // Reads the stream it is given as a browser's ImageDecoder would, keeping
  // every chunk; decode() resolves once the stream ends.
  function streamingDecoder() {
    const made = [];
    class ImageDecoder {
      constructor({ data, type }) {
        this.type = type;
        this.chunks = [];
        this.closed = false;
        this.asked = false;
        made.push(this);
        this.done = (async () => {
          const reader = data.getReader();
          for (;;) {
            const { value, done } = await reader.read();
            if (done) return;
            if (this.closed) throw new Error('closed');
            this.chunks.push(value);
          }
        })();
      }

      async decode() {
        this.asked = true;
        await this.done;
        if (this.closed) throw new Error('closed');
        const image = { bytes: this.chunks.reduce((n, c) => n + c.length, 0), closed: false };
        image.close = () => { image.closed = true; };
        this.image = image;
        return { image };
      }

      close() {
        this.closed = true;
      }
    }
    return { ImageDecoder, made };
  }

  // The bitmap of a decoded frame, with what it was made from.
  const createImageBitmap = async (source) => ({ bitmapOf: source.bytes });

  test('with ImageDecoder: decoding is asked for at once, reads each chunk itself, uncopied, and ends as a bitmap', async () => {
    const { ImageDecoder, made } = streamingDecoder();
    const p = startPicture({ ImageDecoder, ReadableStream, createImageBitmap });
    const a = chunk(30);
    const b = chunk(12);
    p.add(a);
    assert.equal(made[0].asked, true, 'before the last chunk');
    p.add(b);
    assert.deepEqual(await p.end(), { bitmapOf: 42 });
    assert.equal(made[0].type, 'image/jpeg');
    assert.equal(made[0].chunks[0], a);
    assert.equal(made[0].chunks[1], b);
    assert.equal(made[0].image.closed, true, 'the decoded frame is let go once it is a bitmap');
    assert.equal(made[0].closed, true, 'and so is the decoder');
  });

  test('with ImageDecoder: a frame whose bitmap cannot be made is still let go', async () => {
    const { ImageDecoder, made } = streamingDecoder();
    const p = startPicture({ ImageDecoder, ReadableStream, createImageBitmap: async () => { throw new Error('no'); } });
    p.add(chunk(3));
    await assert.rejects(p.end());
    assert.equal(made[0].image.closed, true);
  });

  test('with ImageDecoder: an aborted frame closes its decoder', async () => {
    const { ImageDecoder, made } = streamingDecoder();
    const p = startPicture({ ImageDecoder, ReadableStream, createImageBitmap });
    p.add(chunk(5));
    p.abort();
    assert.equal(made[0].closed, true);
  });

  test('without it, or when it refuses a stream: one Blob of the chunks for createImageBitmap', async () => {
    class Refusing {
      constructor() {
        throw new Error('no streams');
      }
    }
    for (const ImageDecoder of [undefined, Refusing]) {
      const blobs = [];
      const p = startPicture({
        ImageDecoder, ReadableStream, Blob,
        createImageBitmap: async (blob) => {
          blobs.push(blob);
          return { width: 1 };
        },
      });
      p.add(new Uint8Array([1, 2]));
      p.add(new Uint8Array([3]));
      assert.deepEqual(await p.end(), { width: 1 });
      assert.equal(blobs.length, 1);
      assert.equal(blobs[0].type, 'image/jpeg');
      assert.deepEqual([...new Uint8Array(await blobs[0].arrayBuffer())], [1, 2, 3]);
    }
  });
});

describe('picture size', () => {
  test('of an ImageBitmap and of a VideoFrame', () => {
    assert.deepEqual(pictureSize({ width: 1920, height: 1080 }), { width: 1920, height: 1080 });
    assert.deepEqual(pictureSize({ displayWidth: 1280, displayHeight: 720, codedWidth: 1280, codedHeight: 736 }),
      { width: 1280, height: 720 });
  });
});
