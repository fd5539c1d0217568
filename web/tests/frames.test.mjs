import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { vectors, hex, fromHex } from './vectors.mjs';
import { FrameAssembler, parseChunk, chunkLimit, maxFrameBytes } from '../lib/frames.js';
import { makeChunks } from './frame_chunks.mjs';

function jpegOf(length, seed = 1) {
  return Uint8Array.from({ length }, (_, i) => (i * 31 + seed) & 0xff);
}

// Chunks the way the PC cuts them, from a vector's header bytes.
function chunksOf(c, jpeg) {
  return c.chunks.map((k) => {
    const header = fromHex(k.header_hex);
    const out = new Uint8Array(header.length + k.payload_len);
    out.set(header);
    out.set(jpeg.subarray(k.offset, k.offset + k.payload_len), header.length);
    return out;
  });
}

describe('frame_chunks vectors', () => {
  for (const c of vectors.frame_chunks.cases) {
    test(`frame ${c.frame}, ${c.jpeg_len} bytes, generation ${c.generation}`, () => {
      const jpeg = jpegOf(c.jpeg_len, c.frame);
      const chunks = chunksOf(c, jpeg);
      // The tests' chunker agrees with the vector's headers and payload lengths.
      const ours = makeChunks(c.frame, jpeg, c.generation);
      assert.deepEqual(ours.map((b) => hex(b.subarray(0, c.generation ? 20 : 16))), c.chunks.map((k) => k.header_hex));
      c.chunks.forEach((k, i) => {
        const p = parseChunk(chunks[i]);
        assert.deepEqual(
          { frame: p.frame, total: p.total, offset: p.offset, generation: p.generation, payload: p.payload.length },
          { frame: c.frame, total: c.jpeg_len, offset: k.offset, generation: c.generation, payload: k.payload_len });
      });
      const a = new FrameAssembler();
      const results = chunks.map((b) => a.push(b.buffer));
      assert.ok(results.slice(0, -1).every((r) => r === null));
      const done = results.at(-1);
      assert.equal(done.frame, c.frame);
      assert.equal(done.generation, c.generation);
      assert.deepEqual(done.jpeg, jpeg);
    });
  }
});

describe('reassembly', () => {
  const big = jpegOf(40000);  // three chunks
  const next = jpegOf(500, 9);

  const cases = [
    { name: 'in order', feed: (a) => makeChunks(1, big), frames: [1] },
    { name: 'a lost middle chunk drops the frame, the next frame arrives', feed: () => {
      const c = makeChunks(1, big);
      return [c[0], c[2], ...makeChunks(2, next)];
    }, frames: [2] },
    { name: 'a lost last chunk drops the frame when the next begins', feed: () => {
      const c = makeChunks(1, big);
      return [c[0], c[1], ...makeChunks(2, next)];
    }, frames: [2] },
    { name: 'a chunk of another frame in between drops the frame', feed: () => {
      const c = makeChunks(1, big);
      const foreign = makeChunks(5, big)[1];
      return [c[0], foreign, c[1], c[2]];
    }, frames: [] },
    { name: 'a chunk of another generation drops the frame', feed: () => {
      const c = makeChunks(1, big, 3);
      return [c[0], makeChunks(1, big, 4)[1], c[1], c[2]];
    }, frames: [] },
    { name: 'a repeated chunk drops the frame', feed: () => {
      const c = makeChunks(1, big);
      return [c[0], c[1], c[1], c[2]];
    }, frames: [] },
    { name: 'the tail of a frame whose start was missed is ignored', feed: () => {
      const c = makeChunks(1, big);
      return [c[1], c[2], ...makeChunks(2, next)];
    }, frames: [2] },
    { name: 'a short chunk before the end is refused', feed: () => {
      const c = makeChunks(1, big);
      return [c[0].subarray(0, 1000), c[1], c[2]];
    }, frames: [] },
    { name: 'garbage drops the frame in progress', feed: () => {
      const c = makeChunks(1, big);
      return [c[0], new Uint8Array(40), c[1], c[2]];
    }, frames: [] },
    { name: 'MBF2 with generation 0 is refused', feed: () => {
      const c = makeChunks(1, next, 7);
      new DataView(c[0].buffer).setUint32(16, 0);
      return c;
    }, frames: [] },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const a = new FrameAssembler();
      const got = c.feed().map((b) => a.push(b)).filter(Boolean).map((f) => f.frame);
      assert.deepEqual(got, c.frames);
    });
  }

  test('a frame larger than the limit is refused without allocating it', () => {
    const a = new FrameAssembler();
    const header = makeChunks(1, jpegOf(100))[0];
    new DataView(header.buffer).setUint32(8, maxFrameBytes + 1);
    assert.equal(a.push(header), null);
    assert.equal(a.current, null);
    // A frame of exactly the limit is accepted.
    const atLimit = jpegOf(maxFrameBytes);
    const done = makeChunks(2, atLimit).map((b) => a.push(b)).at(-1);
    assert.equal(done.jpeg.length, maxFrameBytes);
  });

  test('a sink is begun only for a frame that begins well, fed views of the chunks, and ended or aborted', () => {
    const log = [];
    const a = new FrameAssembler({ maxBytes: 50000, begin: ({ frame, total }) => {
      log.push(`begin ${frame} ${total}`);
      return {
        add: (payload, offset) => log.push(`add ${frame} @${offset} ${payload.length}`),
        end: () => ({ ended: frame }),
        abort: () => log.push(`abort ${frame}`),
      };
    } });
    const tooBig = makeChunks(3, jpegOf(100))[0];
    new DataView(tooBig.buffer).setUint32(8, 50001);
    const shortFirst = makeChunks(4, big)[0].subarray(0, 1000);
    const broken = makeChunks(5, big);
    const chunks = makeChunks(1, big);
    const results = [...chunks, tooBig, shortFirst, broken[0], broken[2], ...makeChunks(2, next)].map((b) => a.push(b));
    assert.deepEqual(results.filter(Boolean), [{ frame: 1, generation: 0, ended: 1 }, { frame: 2, generation: 0, ended: 2 }]);
    assert.deepEqual(log, [
      'begin 1 40000', 'add 1 @0 16368', 'add 1 @16368 16368', 'add 1 @32736 7264',
      'begin 5 40000', 'add 5 @0 16368', 'abort 5',
      'begin 2 500', 'add 2 @0 500',
    ]);
  });

  test('a payload handed to a sink is the chunk\'s own bytes, not a copy', () => {
    const seen = [];
    const a = new FrameAssembler({ begin: () => ({ add: (p) => seen.push(p), end: () => ({}), abort() {} }) });
    const chunk = makeChunks(1, jpegOf(100))[0];
    a.push(chunk.buffer);
    assert.equal(seen[0].buffer, chunk.buffer);
    assert.equal(seen[0].byteOffset, 16);
  });

  test('a sink that hands each chunk\'s buffer on still gets the whole frame', () => {
    let received = 0;
    const a = new FrameAssembler({ begin: () => ({
      add: (p) => {
        received += p.length;
        structuredClone(p.buffer, { transfer: [p.buffer] });  // as a transfer to a worker does
      },
      end: () => ({ received }),
      abort() {},
    }) });
    const done = makeChunks(1, big).map((b) => a.push(b.buffer)).at(-1);
    assert.deepEqual(done, { frame: 1, generation: 0, received: big.length });
  });

  test('abandoning a session aborts the frame under way', () => {
    const aborted = [];
    const a = new FrameAssembler({ begin: ({ frame }) => ({ add() {}, end: () => ({}), abort: () => aborted.push(frame) }) });
    a.push(makeChunks(7, big)[0]);
    a.abandon();
    a.abandon();
    assert.deepEqual(aborted, [7]);
  });

  test('a chunk over 16,384 bytes is refused', () => {
    const c = makeChunks(1, jpegOf(100))[0];
    const over = new Uint8Array(chunkLimit + 1);
    over.set(c);
    assert.equal(parseChunk(over), null);
  });
});
