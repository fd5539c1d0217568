// Properties of the parsers that take outside input: frame chunks, files
// and control messages from the PC, links, the service's answers and the
// sealed envelopes in them, and the messages of a PC that serves this page.
// Each property runs a bounded number of generated cases;
// QUILLMAR_PROPERTY_RUNS=N runs every one N times instead, and
// QUILLMAR_PROPERTY_SEED=S replays a run (with the same N) whose report
// named seed S.
//
// fast-check comes from this folder's package.json: (cd web/tests && npm ci)

import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { decode, encode, shortIdPattern, tokenPattern } from '../lib/base64url.js';
import { FrameAssembler, bufferSink, chunkLimit, maxFrameBytes, parseChunk } from '../lib/frames.js';
import {
  IncomingFile, chunkBytes, fileTexts, maxNameBytes, mimeTypeOf, safeTransferName, sendFile,
  transferName, utf8Length,
} from '../lib/files.js';
import { parseMessage } from '../lib/messages.js';
import { badLinkText, badSignInText, parseFragment } from '../lib/link.js';
import { SealError, open, seal, sealText } from '../lib/sealing.js';
import { RelayError, createRelay } from '../lib/relay.js';
import { PairingError, unverifiedAnswerText, waitForAnswer } from '../lib/pairing.js';
import { LocalLink, codeAlphabet, isLocalHost, normaliseCode, pairMessage } from '../lib/local.js';
import { ClipboardRequests } from '../lib/clipboard.js';
import { DisplaySwitch } from '../lib/displays.js';
import { VideoPlayback } from '../lib/video.js';
import { makeChunks } from './frame_chunks.mjs';

const fc = await import('fast-check').catch((e) => {
  throw new Error(`fast-check is not installed; run (cd web/tests && npm ci). ${e.message}`);
});

// ---- running properties ----------------------------------------------------------

function fromEnv(name, min) {
  const text = process.env[name];
  if (text === undefined || text === '') return undefined;
  const n = Number(text);
  if (!Number.isSafeInteger(n) || n < min) throw new Error(`${name} must be a whole number from ${min}, not ${JSON.stringify(text)}`);
  return n;
}
const runsOverride = fromEnv('QUILLMAR_PROPERTY_RUNS', 1);
// fast-check's seeds are 32-bit and may be negative.
const seed = fromEnv('QUILLMAR_PROPERTY_SEED', -(2 ** 31));
const tally = { runs: 0, properties: 0 };

// Checks a property; its report names the seed and the shrunk case.
async function holds(t, property, numRuns) {
  const details = await fc.check(property, { numRuns: runsOverride ?? numRuns, seed });
  tally.runs += details.numRuns;
  tally.properties++;
  if (details.failed) assert.fail(fc.defaultReportMessage(details));
  t.diagnostic(`${details.numRuns} runs, seed ${details.seed}`);
}

after(() => {
  const asked = runsOverride ? ` (QUILLMAR_PROPERTY_RUNS=${runsOverride})` : '';
  console.log(`property runs: ${tally.runs} in ${tally.properties} properties${asked}`);
});

// ---- shared arbitraries ----------------------------------------------------------

const alphabet64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const b64Text = (min, max = min) => fc.string({ unit: fc.constantFrom(...alphabet64), minLength: min, maxLength: max });
const anyText = fc.string({ unit: 'binary', maxLength: 40 });
const u32 = fc.oneof(fc.constantFrom(0, 1, 0x7fffffff, 0xffffffff), fc.integer({ min: 0, max: 0xffffffff }));
// Bytes of a given length made from a seed, quicker than generating each
// byte: a run of 251 (prime, so no chunk size is a multiple) repeated.
function bytesOf(length, s) {
  const out = new Uint8Array(length);
  for (let i = 0; i < Math.min(length, 251); i++) out[i] = (i * 131 + s * 7) & 0xff;
  for (let filled = 251; filled < length; filled *= 2) out.copyWithin(filled, 0, filled);
  return out;
}
// What a channel, a socket or a JSON body could carry, and worse.
const anyValue = fc.oneof(
  fc.anything(),
  anyText,
  fc.integer().map(String),
  fc.constantFrom('-1', '1e9', '4294967296', 'NaN', '16', null, undefined, 0, -1, Number.NaN, Infinity),
  fc.uint8Array({ maxLength: 40 }),
  fc.uint8Array({ maxLength: 40 }).map((b) => b.buffer),
);

// ---- base64url: the encoding of every token, key and envelope --------------------

describe('base64url', () => {
  test('bytes come back from their text', (t) => holds(t, fc.property(fc.uint8Array({ maxLength: 300 }), (b) => {
    const text = encode(b);
    assert.match(text, /^[A-Za-z0-9_-]*$/);
    assert.deepEqual(decode(text), b);
  }), 2000));

  test('decode never throws, and takes only the one text that encodes its bytes', (t) => holds(t, fc.property(
    fc.oneof(
      b64Text(0, 60),
      fc.string({ unit: fc.constantFrom(...alphabet64, '=', '+', '/', ' ', '\u00e9', '\ud83d'), maxLength: 60 }),
      anyText, anyValue,
    ),
    (text) => {
      const bytes = decode(text);
      if (bytes === null) return;
      assert.equal(typeof text, 'string');
      assert.equal(encode(bytes), text);
      assert.equal(bytes.length, Math.floor((text.length * 3) / 4));
    }), 3000));
});

// ---- frame chunks ------------------------------------------------------------------

const MBF1 = 0x4d424631;
const MBF2 = 0x4d424632;

// A message of `length` bytes whose header words are as given, as far as they fit.
function headerMessage({ magic, frame, total, offset, generation, length, s }) {
  const b = bytesOf(length, s);
  const v = new DataView(b.buffer);
  [magic, frame, total, offset, generation].forEach((w, i) => {
    if (4 * i + 4 <= length) v.setUint32(4 * i, w);
  });
  return b;
}

// The same bytes as a data channel or a caller might hand them over.
function wrapped(bytes, how) {
  switch (how) {
    case 'buffer':
      return bytes.slice().buffer;
    case 'offset': {
      const big = new Uint8Array(bytes.length + 7);
      big.set(bytes, 5);
      return big.subarray(5, 5 + bytes.length);
    }
    case 'dataview': {
      const big = new Uint8Array(bytes.length + 3);
      big.set(bytes, 3);
      return new DataView(big.buffer, 3, bytes.length);
    }
    default:
      return bytes;
  }
}

const chunkLength = fc.oneof(
  fc.integer({ min: 0, max: 40 }),
  fc.integer({ min: chunkLimit - 24, max: chunkLimit + 24 }),
  fc.integer({ min: 0, max: chunkLimit + 64 }),
);
const headerLike = fc.record({
  magic: fc.oneof(fc.constantFrom(MBF1, MBF2, MBF2 + 1, 0), u32),
  frame: u32, total: u32, offset: u32, generation: u32, length: chunkLength, s: fc.nat(255),
  how: fc.constantFrom('bytes', 'buffer', 'offset', 'dataview'),
});

describe('frame chunks', () => {
  test('parseChunk never throws, and a chunk it takes reads as its header says', (t) => holds(t, fc.property(
    fc.oneof(headerLike, anyValue.map((value) => ({ value }))),
    (c) => {
      const input = 'value' in c ? c.value : wrapped(headerMessage(c), c.how);
      const got = parseChunk(input);
      if (got === null) return;
      assert.ok(!('value' in c) || ArrayBuffer.isView(c.value) || c.value instanceof ArrayBuffer, 'only binary is a chunk');
      const { value } = c;
      const bytes = !('value' in c) ? headerMessage(c)
        : ArrayBuffer.isView(value) ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength) : new Uint8Array(value);
      const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      assert.ok(bytes.length >= 16 && bytes.length <= chunkLimit, `${bytes.length} bytes`);
      const magic = v.getUint32(0);
      assert.ok(magic === MBF1 || magic === MBF2);
      assert.equal(got.headerSize, magic === MBF1 ? 16 : 20);
      assert.equal(got.generation, magic === MBF1 ? 0 : v.getUint32(16));
      if (magic === MBF2) assert.notEqual(got.generation, 0);
      assert.deepEqual([got.frame, got.total, got.offset], [v.getUint32(4), v.getUint32(8), v.getUint32(12)]);
      assert.deepEqual(got.payload, bytes.subarray(got.headerSize));
    }), 3000));

  // Frames cut as the PC cuts them, pushed in any order with repeats,
  // cut-short chunks and junk in between. Beside frame a: b has another
  // number (and at times a's length and generation), c another generation,
  // d another length; each is a frame of its own. The PC never resends, so
  // a frame comes out exactly when its chunks arrived all in order with
  // nothing between, and then whole.
  const payloadOf = (generation) => chunkLimit - (generation ? 20 : 16);
  const frameShape = fc.record({
    chunks: fc.integer({ min: 1, max: 5 }),
    // Around a multiple of the payload size, or anywhere below it.
    tail: fc.oneof(fc.integer({ min: -2, max: 0 }), fc.integer({ min: -chunkLimit + 30, max: 0 })),
    generation: fc.oneof(fc.constant(0), u32.filter((g) => g !== 0)),
    frame: u32,
    s: fc.nat(255),
  });
  const token = fc.oneof(
    { weight: 4, arbitrary: fc.record({ kind: fc.constantFrom('a', 'b', 'c', 'd', 'cut-a'), i: fc.nat(5) }) },
    { weight: 1, arbitrary: fc.record({ kind: fc.constant('junk'), bytes: fc.uint8Array({ maxLength: 24 }) }) },
  );
  const script = fc.record({
    a: frameShape, b: frameShape, bLikeA: fc.boolean(), d: fc.integer({ min: 1, max: 40 }), before: fc.array(token, { maxLength: 8 }),
    after: fc.array(token, { maxLength: 8 }),
    // Which frames are also sent whole and in order, a's chunks once each in
    // any order, and a run of one frame with a chunk of another in its place.
    whole: fc.constantFrom('none', 'a', 'b', 'both'), shuffled: fc.option(fc.array(fc.nat(), { minLength: 5, maxLength: 5 })),
    spliced: fc.option(fc.record({ into: fc.constantFrom('a', 'd'), from: fc.constantFrom('a', 'b', 'c', 'd'), at: fc.nat() })),
    how: fc.constantFrom('bytes', 'buffer'),
  });

  test('reassembly: a frame comes out exactly when all its chunks came in order, and whole', (t) => holds(t, fc.property(
    script,
    ({ a, b, bLikeA, d, before, after: later, whole, shuffled, spliced, how }) => {
      const length = (shape) => Math.max(1, shape.chunks * payloadOf(shape.generation) + shape.tail);
      const next = (g) => (g === 0xffffffff ? 1 : g + 1);
      const frames = {
        a: { frame: a.frame, generation: a.generation, jpeg: bytesOf(length(a), a.s) },
        b: { frame: (a.frame + 1 + (b.frame % 1000)) >>> 0, generation: (bLikeA ? a : b).generation,
          jpeg: bytesOf(length(bLikeA ? a : b), b.s + 1) },
        c: { frame: a.frame, generation: next(a.generation), jpeg: bytesOf(length(a), a.s + 2) },
        d: { frame: a.frame, generation: a.generation, jpeg: bytesOf(length(a) + d, a.s + 3) },
      };
      for (const f of Object.values(frames)) f.chunks = makeChunks(f.frame, f.jpeg, f.generation);
      const run = (k) => frames[k].chunks.map((_, i) => ({ kind: k, i }));
      const mixed = !shuffled ? [] : run('a').map((tk, i) => ({ tk, key: shuffled[i] ?? 0 }))
        .sort((x, y) => x.key - y.key).map((x) => x.tk);
      const splice = !spliced ? [] : run(spliced.into)
        .map((tk, i, all) => (i === spliced.at % all.length ? { kind: spliced.from, i } : tk));
      const tokens = [...before, ...(whole === 'a' || whole === 'both' ? run('a') : []), ...(whole === 'b' ? run('b') : []),
        ...mixed, ...splice, ...later, ...(whole === 'both' ? run('b') : [])];
      const chunkOf = (tk) => {
        const f = frames[tk.kind === 'cut-a' ? 'a' : tk.kind];
        return f.chunks[tk.i % f.chunks.length];
      };
      const messages = tokens.map((tk) => {
        if (tk.kind === 'junk') return tk.bytes;
        const c = chunkOf(tk);
        return tk.kind === 'cut-a' ? c.subarray(0, Math.max(0, c.length - 1 - (tk.i % 7))) : c;
      });
      // Which frame the pushes up to i complete, if any.
      const completes = (i) => Object.keys(frames).find((k) => {
        const { chunks } = frames[k];
        if (i + 1 < chunks.length) return false;
        return chunks.every((c, j) => {
          const tk = tokens[i + 1 - chunks.length + j];
          return tk.kind === k && chunkOf(tk) === c;
        });
      });
      const assembler = new FrameAssembler();
      messages.forEach((m, i) => {
        const got = assembler.push(wrapped(m, how));
        const want = completes(i);
        if (!want) {
          assert.equal(got, null, `push ${i} made a frame`);
          return;
        }
        assert.ok(got, `push ${i} should complete frame ${want}`);
        const f = frames[want];
        assert.equal(got.frame, f.frame);
        assert.equal(got.generation, f.generation);
        assert.deepEqual(got.jpeg, f.jpeg);
      });
    }), 400));

  // Chunks with any header at all against a small limit, and frames cut
  // anywhere: nothing larger than the limit is ever held or handed out, and
  // what comes out is one run of pushed chunks, cut as the PC cuts them.
  const cutAnywhere = fc.record({
    frame: u32, generation: fc.constantFrom(0, 7), length: fc.integer({ min: 1, max: 2 * chunkLimit }), s: fc.nat(255),
    cuts: fc.array(fc.integer({ min: 1, max: chunkLimit }), { maxLength: 4 }),
  }).map(({ frame, generation, length, s, cuts }) => {
    // The PC's own cut points, moved by the generated amounts where they fit.
    const jpeg = bytesOf(length, s);
    const out = [];
    const limit = payloadOf(generation);
    for (let off = 0, i = 0; off < length; i++) {
      const size = Math.min(length - off, i < cuts.length ? Math.min(cuts[i], limit) : limit);
      const [whole] = makeChunks(frame, jpeg.subarray(off, off + size), generation);
      new DataView(whole.buffer).setUint32(8, length);
      new DataView(whole.buffer).setUint32(12, off);
      out.push(whole);
      off += size;
    }
    return out;
  });

  const oneChunk = (frame, total, s) => headerMessage({ magic: MBF1, frame, total, offset: 0, generation: 0, length: total + 16, s });
  const limitAndMessages = fc.oneof(
    fc.integer({ min: 1, max: 300 }), fc.integer({ min: 1, max: 3 * chunkLimit }), fc.constant(maxFrameBytes),
  ).chain((maxBytes) => fc.tuple(fc.constant(maxBytes), fc.array(fc.oneof(
    headerLike.map((h) => [headerMessage({ ...h, magic: h.magic & 1 ? MBF1 : MBF2 })]),
    // One-chunk frames, some right at the limit, to make frames come out often.
    fc.record({ frame: u32, total: fc.integer({ min: 1, max: 200 }), s: fc.nat(255) }).map((h) => [oneChunk(h.frame, h.total, h.s)]),
    fc.record({ frame: u32, by: fc.integer({ min: -1, max: 1 }), s: fc.nat(255) })
      .map((h) => [oneChunk(h.frame, Math.min(Math.max(1, maxBytes + h.by), chunkLimit - 16), h.s)]),
    cutAnywhere,
    anyValue.map((v) => [v]),
  ), { maxLength: 12 }).map((groups) => groups.flat())));

  test('limits: no frame over the limit, and every frame is one run of chunks as the PC cuts them', (t) => holds(t, fc.property(
    limitAndMessages,
    ([maxBytes, messages]) => {
      // Every buffer the assembler has made, at its size.
      const allocated = [];
      const assembler = new FrameAssembler({ maxBytes, begin: (f) => {
        allocated.push(f.total);
        return bufferSink(f);
      } });
      messages.forEach((m, i) => {
        const got = assembler.push(m);
        const held = assembler.current;
        if (held) assert.ok(held.total >= 1 && held.total <= maxBytes);
        assert.ok(allocated.every((n) => n >= 1 && n <= maxBytes));
        if (!got) return;
        assert.ok(got.jpeg.length >= 1 && got.jpeg.length <= maxBytes);
        // Walk back over the pushes this frame was made of.
        const parts = [];
        let size = 0;
        for (let j = i; size < got.jpeg.length; j--) {
          assert.ok(j >= 0, 'the frame is longer than what was pushed');
          const c = parseChunk(messages[j]);
          assert.ok(c, `push ${j} is no chunk but went into a frame`);
          assert.deepEqual([c.frame, c.total, c.generation, c.offset],
            [got.frame, got.jpeg.length, got.generation, got.jpeg.length - size - c.payload.length]);
          if (j < i) assert.equal(c.payload.length, chunkLimit - c.headerSize, `push ${j} is cut short inside the frame`);
          parts.unshift(c.payload);
          size += c.payload.length;
        }
        assert.equal(size, got.jpeg.length);
        const joined = new Uint8Array(size);
        parts.reduce((at, p) => (joined.set(p, at), at + p.length), 0);
        assert.deepEqual(got.jpeg, joined);
      });
    }), 800));
});

// ---- files from the PC ------------------------------------------------------------

const allowedTypes = ['application/pdf', 'image/png', 'image/jpeg', 'video/mp4', 'text/plain', ''];
const extensions = ['.pdf', '.PNG', '.jpeg', '.Jpg', '.gif', '.webp', '.heic', '.mp4', '.mov', '.webm', '.txt', '.exe', '', '.'];
// Names near every edge of the PC's rule: white space at either end, the
// characters it refuses, lone surrogates, and lengths around 160 bytes.
const nameUnit = fc.constantFrom('a', 'Z', ' ', '.', '/', '\\', ':', '*', '"', '|', '\u00a0', '\u3000', '\u2028', '\t', '\u0001',
  'é', '世', '😀', '\ud800', '\udc00', 'p', 'd', 'f');
const nameLike = fc.oneof(
  anyText,
  fc.tuple(anyText, fc.constantFrom(...extensions)).map(([a, b]) => a + b),
  fc.tuple(fc.string({ unit: nameUnit, maxLength: 12 }), fc.constantFrom(...extensions)).map(([a, b]) => a + b),
  fc.tuple(fc.string({ unit: nameUnit, minLength: 30, maxLength: 190, size: 'max' }), fc.constantFrom(...extensions))
    .map(([a, b]) => a + b),
  // Long names of characters the PC takes, one to four bytes each.
  fc.tuple(fc.string({ unit: fc.constantFrom('a', 'Z', ' ', '.', 'é', '世', '😀'), minLength: 30, maxLength: 170, size: 'max' }),
    fc.constantFrom(...extensions)).map(([a, b]) => a + b),
  fc.tuple(
    fc.constantFrom('CON', 'con', 'Nul', 'AUX', 'prn', 'CONIN$', 'conout$', 'COM1', 'com0', 'LPT9', 'COM\u00b9', 'lpt\u00b3',
      'COM', 'COM10', 'CONX', 'con\u0131n$', 'ConOut'),
    fc.constantFrom('', ' ', '  ', '\t', '.tar', ' .x'), fc.constantFrom(...extensions),
  ).map((p) => p.join('')),
);
const blankChars = [...'\t\n\u000b\f\r \u0085\u00a0\u1680\u2028\u2029\u202f\u205f\u3000',
  ...Array.from({ length: 11 }, (_, i) => String.fromCharCode(0x2000 + i))];
const allowedExtensions = ['.pdf', '.png', '.jpg', '.jpeg', '.gif', '.webp', '.heic', '.mp4', '.mov', '.webm'];
const devices = ['CON', 'PRN', 'AUX', 'NUL', 'CONIN$', 'CONOUT$',
  ...[...'0123456789\u00b9\u00b2\u00b3'].flatMap((d) => [`COM${d}`, `LPT${d}`])];
// The PC's rule for a file name, written out apart from the page's own.
function pcTakes(name) {
  if (typeof name !== 'string' || name === '') return false;
  if (new TextEncoder().encode(name).length > 160) return false;
  if ([...name].some((c) => c.length === 1 && c >= '\ud800' && c <= '\udfff')) return false;
  const chars = [...name];
  if (blankChars.includes(chars[0]) || blankChars.includes(chars.at(-1))) return false;
  if (chars.some((c) => '\\/:*?"<>|'.includes(c) || c < ' ')) return false;
  const first = name.split('.')[0].replace(/ +$/, '');
  if (devices.includes([...first].map((c) => (c >= 'a' && c <= 'z' ? c.toUpperCase() : c)).join(''))) return false;
  const dot = name.lastIndexOf('.');
  return dot >= 0 && allowedExtensions.includes(name.slice(dot).toLowerCase());
}

describe('files', () => {
  test('parseMessage never throws and takes only objects with a type', (t) => holds(t, fc.property(
    fc.oneof(anyValue, fc.jsonValue().map((v) => JSON.stringify(v)),
      fc.record({ type: anyText, name: fc.jsonValue(), size: fc.jsonValue() }, { requiredKeys: ['type'] })
        .map((m) => ({ m, text: JSON.stringify(m) }))),
    (input) => {
      const text = typeof input === 'object' && input !== null && 'text' in input ? input.text : input;
      const got = parseMessage(text);
      if (typeof input === 'object' && input !== null && 'text' in input) assert.deepEqual(got, JSON.parse(input.text));
      if (got === null) return;
      assert.equal(typeof text, 'string');
      assert.ok(typeof got === 'object' && !Array.isArray(got) && typeof got.type === 'string');
    }), 2000));

  test('transferName gives a name the PC takes and keeps it; null only for other kinds of file', (t) => holds(t, fc.property(
    nameLike, fc.constantFrom(...allowedTypes),
    (name, type) => {
      const got = transferName(name, type);
      if (allowedTypes.indexOf(type) < 4) assert.notEqual(got, null);
      if (got === null) return;
      assert.ok(pcTakes(got), JSON.stringify(got));
      assert.ok(utf8Length(got) <= maxNameBytes);
      assert.equal(transferName(got, type), got);
    }), 3000));

  test('safeTransferName takes exactly the names the PC takes, and never throws', (t) => holds(t, fc.property(
    fc.oneof(nameLike, anyValue), (name) => {
      assert.equal(safeTransferName(name), pcTakes(name));
    }), 4000));

  // A PC sending anything in any order, against small limits: the page
  // never throws, and hands out a file only whole, as announced.
  const event = fc.oneof(
    fc.record({
      kind: fc.constant('start'),
      name: fc.oneof({ weight: 3, arbitrary: fc.constantFrom('a.pdf', 'Scan 1.PNG') }, nameLike, anyValue),
      size: fc.oneof({ weight: 3, arbitrary: fc.integer({ min: -2, max: 70 }) }, fc.double(), anyValue),
    }),
    fc.record({ kind: fc.constant('chunk'), length: fc.integer({ min: 0, max: 20 }), how: fc.constantFrom('bytes', 'buffer', 'dataview') }),
    fc.record({ kind: fc.constant('chunk'), value: fc.constantFrom(null, undefined, 'text', 7) }),
    fc.record({ kind: fc.constantFrom('end', 'cancel', 'discard') }),
  );

  test('an incoming file comes out only whole, as announced, under any sequence', (t) => holds(t, fc.property(
    fc.integer({ min: 1, max: 64 }), fc.integer({ min: 1, max: 16 }), fc.array(event, { maxLength: 30 }),
    (maxBytes, limit, events) => {
      class Parts {
        constructor(parts, { type }) {
          this.parts = parts;
          this.type = type;
        }
      }
      const incoming = new IncomingFile({ maxBytes, chunkLimit: limit, BlobType: Parts });
      let file = null;  // what the page was told is coming
      events.forEach((e, n) => {
        let got;
        if (e.kind === 'start') {
          got = incoming.start(e.name, e.size);
          const fits = safeTransferName(e.name) && Number.isSafeInteger(e.size) && e.size >= 1 && e.size <= maxBytes;
          assert.deepEqual(got, fits ? { kind: 'start', name: e.name, size: e.size }
            : { kind: 'refused', text: fileTexts.incomingRefused });
          file = fits ? { name: e.name, size: e.size, received: 0, bytes: [] } : null;
        } else if (e.kind === 'chunk') {
          const bytes = 'value' in e ? null : bytesOf(e.length, n);
          got = incoming.chunk(bytes ? wrapped(bytes, e.how) : e.value);
          if (!file) {
            assert.equal(got, null);
            return;
          }
          const length = bytes?.length ?? 0;
          if (length === 0 || length > limit || length > file.size - file.received) {
            assert.deepEqual(got, { kind: 'refused', text: fileTexts.incomingDamaged });
            file = null;
            return;
          }
          file.received += length;
          file.bytes.push(...bytes);
          assert.deepEqual(got, { kind: 'progress', name: file.name, received: file.received, size: file.size });
        } else if (e.kind === 'end') {
          got = incoming.end();
          if (!file) {
            assert.equal(got, null);
            return;
          }
          if (file.received !== file.size) {
            assert.deepEqual(got, { kind: 'refused', text: fileTexts.incomingDamaged });
          } else {
            assert.deepEqual([got.kind, got.name, got.size, got.blob.type], ['done', file.name, file.size, mimeTypeOf(file.name)]);
            const parts = got.blob.parts.flatMap((p) => [...new Uint8Array(p.buffer ?? p, p.byteOffset ?? 0, p.byteLength)]);
            assert.deepEqual(parts, file.bytes);
          }
          file = null;
        } else if (e.kind === 'cancel') {
          got = incoming.cancel();
          assert.deepEqual(got, file ? { kind: 'cancelled', name: file.name } : null);
          file = null;
        } else {
          incoming.discard();
          file = null;
        }
        assert.equal(incoming.active, file !== null);
      });
    }), 1500));

  // What sendFile puts on the channel is what the receiving side reads back.
  test('a file sent on the channel arrives whole under its name', (t) => holds(t, fc.asyncProperty(
    fc.integer({ min: 1, max: 3 * chunkBytes + 5 }), fc.nat(255), nameLike, fc.constantFrom(...allowedTypes.slice(0, 4)),
    async (size, s, picked, type) => {
      const name = transferName(picked, type);
      fc.pre(name !== null);
      const bytes = bytesOf(size, s);
      const sent = [];
      const channel = {
        readyState: 'open', bufferedAmount: 0, send: (d) => sent.push(d), addEventListener() {}, removeEventListener() {},
      };
      await sendFile(channel, new Blob([bytes]), name);
      const incoming = new IncomingFile();
      let last = null;
      for (const m of sent) {
        if (typeof m !== 'string') {
          assert.ok(m.byteLength <= chunkBytes);
          last = incoming.chunk(m);
          continue;
        }
        const msg = parseMessage(m);
        if (msg.type === 'file_start') last = incoming.start(msg.name, msg.size);
        else if (msg.type === 'file_end') last = incoming.end();
        else assert.fail(`unexpected ${m}`);
      }
      assert.equal(last?.kind, 'done');
      assert.equal(last.name, name);
      assert.deepEqual(new Uint8Array(await last.blob.arrayBuffer()), bytes);
    }), 200));
});

// ---- links ----------------------------------------------------------------------------

describe('links', () => {
  const fragmentPiece = fc.oneof(
    fc.constantFrom('connect=', 'signin=', 'worldwide=1', 'worldwide=', '&', '=', '.', '#', 'connect', '%20'),
    b64Text(0, 44), anyText,
  );

  test('parseFragment never throws and says one of four things', (t) => holds(t, fc.property(
    fc.oneof(anyText, fc.array(fragmentPiece, { maxLength: 8 }).map((p) => p.join(''))),
    (hash) => {
      const got = parseFragment(hash);
      switch (got.kind) {
        case 'connect':
          assert.ok(shortIdPattern.test(got.room) && tokenPattern.test(got.secret) && typeof got.worldwide === 'boolean');
          assert.equal(Object.keys(got).length, 4);
          break;
        case 'signin':
          assert.ok(tokenPattern.test(got.code));
          break;
        case 'invalid':
          assert.ok(got.error === badLinkText || got.error === badSignInText);
          break;
        default:
          assert.deepEqual(got, { kind: 'none' });
      }
    }), 3000));

  const extra = fc.tuple(
    fc.string({ unit: fc.constantFrom(...'abcdefxyz_-'), minLength: 1, maxLength: 8 })
      .filter((k) => !['connect', 'signin', 'worldwide'].includes(k)),
    fc.string({ unit: fc.constantFrom(...alphabet64, '.', '='), maxLength: 10 }),
  ).map(([k, v]) => `${k}=${v}`);

  test('a pairing link gives back its room, secret and kind, beside any other parameters', (t) => holds(t, fc.property(
    b64Text(22), b64Text(43), fc.boolean(), fc.array(extra, { maxLength: 3 }), fc.boolean(), fc.nat(),
    (room, secret, worldwide, extras, hashed, at) => {
      const parts = [...extras];
      parts.splice(at % (parts.length + 1), 0, `connect=${room}.${secret}`);
      if (worldwide) parts.splice((at >> 2) % (parts.length + 1), 0, 'worldwide=1');
      const hash = (hashed ? '#' : '') + parts.join('&');
      assert.deepEqual(parseFragment(hash), { kind: 'connect', room, secret, worldwide });
    }), 2000));

  // One thing wrong: room or secret a character short, long or outside the
  // alphabet, a third piece, or a worldwide flag other than 1.
  test('a pairing link with anything wrong is damaged', (t) => holds(t, fc.property(
    b64Text(22), b64Text(43), fc.constantFrom('room', 'secret', 'third piece', 'flag'), fc.constantFrom('short', 'long', 'odd'),
    fc.nat(), fc.constantFrom('+', '/', '=', ' ', 'é', '.', '&', '%'), fc.boolean(),
    fc.constantFrom('', '0', 'true', '11', '1 ', 'yes'), b64Text(0, 5),
    (room, secret, which, how, at, odd, worldwide, flag, third) => {
      const broken = (text) => {
        const i = at % text.length;
        if (how === 'short') return text.slice(0, i) + text.slice(i + 1);
        if (how === 'long') return text.slice(0, i) + text[i] + text.slice(i);
        return text.slice(0, i) + odd + text.slice(i + 1);
      };
      let pair = `${room}.${secret}`;
      if (which === 'room') pair = `${broken(room)}.${secret}`;
      if (which === 'secret') pair = `${room}.${broken(secret)}`;
      if (which === 'third piece') pair += `.${third}`;
      const tail = which === 'flag' ? `&worldwide=${flag}` : worldwide ? '&worldwide=1' : '';
      assert.deepEqual(parseFragment(`#connect=${pair}${tail}`), { kind: 'invalid', error: badLinkText });
    }), 2000));

  test('a sign-in link gives back its code', (t) => holds(t, fc.property(
    b64Text(43), fc.array(extra, { maxLength: 3 }), fc.nat(),
    (code, extras, at) => {
      const parts = [...extras];
      parts.splice(at % (parts.length + 1), 0, `signin=${code}`);
      assert.deepEqual(parseFragment(`#${parts.join('&')}`), { kind: 'signin', code });
    }), 1000));
});

// ---- sealed envelopes ------------------------------------------------------------------

const sealedParts = fc.record({ room: anyText, secret: anyText, kind: fc.constantFrom('offer', 'answer', 'saved-command') });

describe('sealed envelopes', () => {
  test('any JSON value opens as it was sealed', (t) => holds(t, fc.asyncProperty(
    sealedParts, fc.jsonValue(),
    async ({ room, secret, kind }, value) => {
      const envelope = await seal(room, secret, kind, value);
      assert.deepEqual(await open(room, secret, kind, envelope), JSON.parse(JSON.stringify(value)));
    }), 300));

  const rejectsWithSealError = (promise) => assert.rejects(promise, (e) => {
    assert.ok(e instanceof SealError, `${e?.constructor?.name}: ${e?.message}`);
    return true;
  });

  test('a changed envelope, room, kind or secret never opens, and fails only with SealError', (t) => holds(t, fc.asyncProperty(
    sealedParts, fc.jsonValue(), fc.constantFrom('iv', 'data', 'room', 'kind', 'secret', 'swap'), fc.nat(),
    async ({ room, secret, kind }, value, what, at) => {
      const envelope = await seal(room, secret, kind, value);
      const flip = (text) => {
        const bytes = decode(text);
        bytes[at % bytes.length] ^= 1 << (at % 8);
        return encode(bytes);
      };
      const args = { room, secret, kind, envelope: { ...envelope } };
      if (what === 'iv' || what === 'data') args.envelope[what] = flip(envelope[what]);
      else if (what === 'kind') args.kind = kind === 'offer' ? 'answer' : 'offer';
      else if (what === 'swap') args.envelope = { iv: envelope.data.slice(0, 16), data: envelope.iv };
      else args[what] = `${args[what]}x`;
      await rejectsWithSealError(open(args.room, args.secret, args.kind, args.envelope));
    }), 300));

  test('anything in place of an envelope fails only with SealError', (t) => holds(t, fc.asyncProperty(
    fc.oneof(
      anyValue,
      fc.record({ iv: fc.oneof(b64Text(0, 20), anyValue), data: fc.oneof(b64Text(0, 80), anyValue) }, { requiredKeys: [] }),
      fc.record({ iv: fc.uint8Array({ minLength: 12, maxLength: 12 }).map(encode), data: fc.uint8Array({ maxLength: 80 }).map(encode) }),
    ),
    async (envelope) => {
      await rejectsWithSealError(open('AAECAwQFBgcICQoLDA0ODw', 'secret', 'answer', envelope));
    }), 1000));

  // 45,000 bytes of sealed data at most, tag included.
  test('a sealed text opens exactly when its sealed bytes are within the limit', (t) => holds(t, fc.asyncProperty(
    fc.integer({ min: 44_950, max: 45_050 }),
    async (sealedLength) => {
      const value = 'x'.repeat(sealedLength - 16 - 2);
      const envelope = await seal('r', 's', 'answer', value);
      assert.equal(decode(envelope.data).length, sealedLength);
      if (sealedLength <= 45_000) assert.equal(await open('r', 's', 'answer', envelope), value);
      else {
        await assert.rejects(open('r', 's', 'answer', envelope),
          (e) => e instanceof SealError && e.message === 'invalid negotiation size');
      }
    }), 60));

  test('a sealed text that is not JSON fails with SealError', (t) => holds(t, fc.asyncProperty(
    anyText, async (text) => {
      const envelope = await sealText('r', 's', 'answer', text);
      // Text travels as UTF-8, which has no room for a lone surrogate.
      const carried = new TextDecoder().decode(new TextEncoder().encode(text));
      let parsed;
      try {
        parsed = { value: JSON.parse(carried) };
      } catch {
        parsed = null;
      }
      if (parsed) assert.deepEqual(await open('r', 's', 'answer', envelope), parsed.value);
      else await rejectsWithSealError(open('r', 's', 'answer', envelope));
    }), 500));
});

// ---- the connection service's answers ------------------------------------------------

// A fetch that answers once with this status and body; body 'unreadable'
// makes json() fail, 'offline' makes fetch itself fail.
function answering(status, body) {
  return async () => {
    if (body === 'offline') throw new TypeError('Failed to fetch');
    return { status, json: async () => (body === 'unreadable' ? Promise.reject(new SyntaxError('not JSON')) : body) };
  };
}

const isText = (v) => typeof v === 'string';
const anyJson = fc.oneof(fc.jsonValue(), fc.constantFrom('unreadable', 'offline'));
// Mostly the members a call reads, each of the right type or not.
const loose = (shape) => fc.oneof({ weight: 1, arbitrary: anyJson }, { weight: 3, arbitrary: fc.record(shape, { requiredKeys: [] }) });
const textOrNot = fc.oneof({ weight: 3, arbitrary: anyText }, { weight: 1, arbitrary: fc.jsonValue() });
const flagOrNot = fc.oneof({ weight: 3, arbitrary: fc.boolean() }, { weight: 1, arbitrary: fc.jsonValue() });
const iceServer = fc.record({
  urls: fc.oneof(textOrNot, fc.array(textOrNot, { maxLength: 3 })), username: textOrNot, credential: textOrNot,
}, { requiredKeys: [] });

// Each call, what the service may answer, and the shape of a success.
const relayCalls = [
  { name: 'signIn', args: ['code'], body: loose({ credential: textOrNot, account: textOrNot }),
    ok: (r) => isText(r.credential) && isText(r.account) && Object.keys(r).length === 2 },
  { name: 'grant', args: ['room', 'cred'], body: loose({ payload: textOrNot, signature: textOrNot }),
    ok: (r) => r === null || (isText(r.payload) && isText(r.signature)) },
  { name: 'putOffer', args: ['room', 'tok', {}], body: anyJson, ok: (r) => r === undefined },
  { name: 'getAnswer', args: ['room', 'tok'], body: loose({ envelope: fc.oneof(fc.jsonValue(), fc.constant(null)) }),
    ok: (r) => r === null || (typeof r === 'object') },
  { name: 'ensureRoom', args: [{}], body: anyJson, ok: (r) => r === undefined },
  { name: 'savedList', args: ['cred'], body: loose({ pcs: fc.oneof(fc.jsonValue(), fc.array(fc.oneof(fc.jsonValue(), fc.record({
    id: textOrNot, name: textOrNot, computer_id: textOrNot, online: flagOrNot, busy: flagOrNot,
    last_seen: fc.oneof(fc.double(), fc.jsonValue()),
  }, { requiredKeys: [] })), { maxLength: 4 })) }),
  ok: (r) => Array.isArray(r) && r.every((p) => isText(p.id) && isText(p.name) && isText(p.computer_id) &&
    typeof p.online === 'boolean' && typeof p.busy === 'boolean' && Number.isFinite(p.last_seen)) },
  { name: 'worldwideLease', args: ['room', 'cred'], body: loose({
    ice_servers: fc.oneof({ weight: 1, arbitrary: fc.jsonValue() }, { weight: 3, arbitrary: fc.array(iceServer, { maxLength: 3 }) }),
    expires_at: fc.oneof(fc.double(), fc.jsonValue()) }),
  ok: (r) => Array.isArray(r.iceServers) && r.iceServers.length > 0 && Number.isFinite(r.expiresAt) &&
    r.iceServers.every((s) => [s.urls].flat().every((u) => isText(u) && u !== '') && isText(s.username) && isText(s.credential)) },
  { name: 'endWorldwide', args: ['room', 'cred'], body: anyJson, ok: (r) => r === undefined },
  { name: 'putCommand', args: ['id', 'cred', {}], body: anyJson, ok: (r) => r === undefined },
];

const status = fc.oneof(
  { weight: 2, arbitrary: fc.constant(200) },
  { weight: 2, arbitrary: fc.constantFrom(201, 204, 400, 401, 404, 409, 429, 500, 503) },
  { weight: 1, arbitrary: fc.integer({ min: 0, max: 999 }) },
);

describe('the connection service\'s answers', () => {
  for (const c of relayCalls) {
    test(`${c.name} gives its shape or a RelayError, whatever comes back`, (t) => holds(t, fc.asyncProperty(
      status, c.body,
      async (code, body) => {
        let result;
        try {
          result = await createRelay({ fetch: answering(code, body) })[c.name](...c.args);
        } catch (e) {
          assert.ok(e instanceof RelayError, `${e?.constructor?.name}: ${e?.message}`);
          assert.ok(typeof e.message === 'string' && e.message !== '');
          return;
        }
        assert.ok(code >= 200 && code < 300 || (c.name === 'grant' && result === null) || (c.name === 'ensureRoom' && code === 409),
          `a success from status ${code}`);
        assert.ok(c.ok(result), JSON.stringify(result));
      }), 500));
  }

  // What the PC answers through the room, sealed; the page takes an answer
  // SDP or the PC's own refusal, and anything else is unverified.
  const answer = fc.oneof(
    fc.jsonValue(),
    fc.record({
      sdp: fc.oneof(fc.jsonValue(), fc.record({ type: fc.oneof(fc.constant('answer'), fc.jsonValue()), sdp: textOrNot }, { requiredKeys: [] })),
      error: textOrNot, worldwide: fc.oneof(fc.boolean(), fc.jsonValue()),
    }, { requiredKeys: [] }),
  );

  test('a sealed answer gives an answer SDP or a PairingError, nothing else', (t) => holds(t, fc.asyncProperty(
    answer, fc.constantFrom('answer', 'offer'),
    async (value, kind) => {
      const room = 'AAECAwQFBgcICQoLDA0ODw';
      const secret = 'ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8';
      const envelope = await seal(room, secret, kind, value);
      const relay = { getAnswer: async () => envelope };
      const sdp = value?.sdp;
      let want;
      if (kind !== 'answer') want = { error: unverifiedAnswerText };
      else if (typeof value?.error === 'string' && value.error !== '') want = { error: value.error };
      else if (sdp && sdp.type === 'answer' && typeof sdp.sdp === 'string') {
        want = { value: { sdp: { type: 'answer', sdp: sdp.sdp }, worldwide: value.worldwide === true } };
      } else want = { error: unverifiedAnswerText };
      const run = waitForAnswer({ relay, room, secret, token: 't', sleep: async () => {} });
      if (want.value) assert.deepEqual(await run, want.value);
      else await assert.rejects(run, (e) => e instanceof PairingError && e.message === want.error);
    }), 500));
});

// ---- a PC that serves this page --------------------------------------------------------

describe('a PC that serves this page', () => {
  const message = fc.oneof(
    fc.record({
      type: fc.oneof(fc.constantFrom('pending', 'approved', 'error', 'pong', 'session_ended', 'x'), fc.jsonValue()),
      message: textOrNot,
    }, { requiredKeys: [] }).map((m) => JSON.stringify(m)),
    anyText, fc.jsonValue().map((v) => JSON.stringify(v)),
    fc.uint8Array({ maxLength: 8 }).map((b) => b.buffer),
  );
  const step = fc.oneof(
    fc.record({ kind: fc.constant('open') }),
    fc.record({ kind: fc.constant('message'), data: message }),
    fc.record({ kind: fc.constant('message'), data: fc.constantFrom('{"type":"approved"}', '{"type":"pending"}', '{"type":"pong"}') }),
    fc.record({ kind: fc.constant('closed'), wasClean: fc.boolean() }),
    fc.record({ kind: fc.constantFrom('send', 'close', 'tick') }),
  );

  test('the link follows its states and lets nothing through before "approved", under any messages', (t) => holds(t, fc.property(
    fc.array(step, { maxLength: 20 }),
    (steps) => {
      const sockets = [];
      class Socket {
        constructor(url) {
          this.url = url;
          this.sent = [];
          this.bufferedAmount = 0;
          sockets.push(this);
        }

        send(text) {
          this.sent.push(text);
        }

        close() {
          this.closed = true;
        }
      }
      const intervals = new Map();
      let nextId = 1;
      const timers = {
        setInterval: (fn) => {
          intervals.set(nextId, fn);
          return nextId++;
        },
        clearInterval: (id) => intervals.delete(id),
      };
      const link = new LocalLink({ url: 'wss://pc/ws', code: 'K7QXM2PA', name: 'Ann', WebSocket: Socket, timers, now: () => 0 });
      const order = ['connecting', 'waiting', 'approved', 'ended'];
      const states = [];
      const passed = [];
      const closes = [];
      link.onstate = (s) => states.push(s);
      link.onmessage = (ev) => {
        assert.equal(link.state, 'approved', 'a message before "approved"');
        passed.push(ev.data);
      };
      link.onclose = (ev) => closes.push(ev);
      link.start();
      const socket = sockets[0];
      const pair = JSON.stringify(pairMessage('K7QXM2PA', 'Ann'));
      let sentBeforeApproval = 0;
      for (const s of steps) {
        const before = link.state;
        if (s.kind === 'open') socket.onopen?.({});
        else if (s.kind === 'message') socket.onmessage?.({ data: s.data });
        else if (s.kind === 'closed') socket.onclose?.({ wasClean: s.wasClean });
        else if (s.kind === 'close') link.close();
        else if (s.kind === 'tick') for (const fn of intervals.values()) fn();
        else {
          const sent = socket.sent.length;
          try {
            link.send('{"type":"ping"}');
            assert.equal(before, 'approved', 'send worked before "approved"');
            assert.equal(socket.sent.length, sent + 1);
          } catch (e) {
            assert.notEqual(before, 'approved', `send threw in a session: ${e.message}`);
          }
        }
        if (link.state !== 'approved' && link.state !== 'ended') sentBeforeApproval = socket.sent.length;
        assert.equal(link.readyState, { approved: 'open', ended: 'closed' }[link.state] ?? 'connecting');
      }
      // States only move forward; "ended" is final and closes once.
      const ranks = states.map((s) => order.indexOf(s));
      assert.ok(ranks.every((r, i) => r > (i ? ranks[i - 1] : 0)), states.join(' → '));
      assert.equal(states.at(-1) ?? 'connecting', link.state);
      assert.equal(closes.length, link.state === 'ended' ? 1 : 0);
      if (closes.length) {
        assert.ok(closes[0].text === null || (typeof closes[0].text === 'string' && closes[0].text !== ''));
        assert.equal(intervals.size, 0, 'a ping timer outlived the link');
      }
      assert.deepEqual(socket.sent.slice(0, sentBeforeApproval).filter((m) => m !== pair), [], 'only the pair message before "approved"');
      for (const d of passed) {
        assert.equal(typeof d, 'string');
        assert.notEqual(JSON.parse(d).type, 'pong');
      }
    }), 2000));

  test('isLocalHost is true only for the PC\'s own answer, whatever comes back', (t) => holds(t, fc.asyncProperty(
    status, fc.oneof(anyJson, fc.record({ local_host: fc.oneof(fc.constant(true), fc.jsonValue()) }, { requiredKeys: [] })),
    async (code, body) => {
      const timers = { setTimeout: () => 1, clearTimeout: () => {} };
      const got = await isLocalHost(answering(code, body), { timers });
      assert.equal(got, code === 200 && body?.local_host === true);
    }), 1000));

  test('a pairing code comes back from the ways people type it; anything else is null or a code', (t) => holds(t, fc.property(
    fc.string({ unit: fc.constantFrom(...codeAlphabet), minLength: 8, maxLength: 8 }), fc.constantFrom('-', ' ', '\u2011', '\u2013', ''),
    fc.boolean(), anyText,
    (code, dash, lower, noise) => {
      const typed = ` ${code.slice(0, 4)}${dash}${code.slice(4)} `;
      assert.equal(normaliseCode(lower ? typed.toLowerCase() : typed), code);
      const other = normaliseCode(noise);
      assert.ok(other === null || (other.length === 8 && [...other].every((c) => codeAlphabet.includes(c))));
    }), 2000));
});

// ---- control messages from the PC ------------------------------------------------------

describe('control messages', () => {
  const token43 = b64Text(43);
  const generation = fc.oneof({ weight: 4, arbitrary: fc.integer({ min: 0, max: 4 }) }, u32, fc.jsonValue());
  const display = fc.oneof({ weight: 1, arbitrary: fc.jsonValue() }, { weight: 4, arbitrary: fc.record({
    id: fc.oneof({ weight: 3, arbitrary: token43 }, fc.jsonValue()), width: fc.oneof(fc.integer({ min: -1, max: 4000 }), fc.jsonValue()),
    height: fc.oneof(fc.integer({ min: -1, max: 3000 }), fc.jsonValue()), primary: flagOrNot,
  }, { requiredKeys: [] }) });
  const displays = fc.oneof(fc.array(display, { maxLength: 4 }), fc.array(display, { minLength: 30, maxLength: 40 }));
  const controlMessage = fc.oneof(
    fc.record({
      type: fc.constant('approved'), display_switch: flagOrNot, h264_display_switch: flagOrNot, hardware_video: flagOrNot,
      screen_sharing: flagOrNot, video_status: textOrNot, device: fc.oneof(fc.jsonValue(), fc.record({ displays })),
    }, { requiredKeys: ['type'] }),
    fc.record({ type: fc.constant('display_inventory'), displays: fc.oneof(displays, fc.jsonValue()) }, { requiredKeys: ['type'] }),
    fc.record({ type: fc.constantFrom('display_selected', 'display_unavailable', 'display_video_frame'),
      display_generation: generation, display_id: fc.oneof(token43, fc.jsonValue()), rtp_timestamp: fc.oneof(u32, fc.jsonValue()),
    }, { requiredKeys: ['type'] }),
    // A selection the page takes, as most are.
    fc.record({ type: fc.constant('display_selected'), display_generation: fc.integer({ min: 1, max: 5 }), display_id: token43 }),
    fc.record({ type: fc.constantFrom('video_info', 'video_fallback'), encoder: textOrNot, reason: textOrNot },
      { requiredKeys: ['type'] }),
    fc.record({ type: fc.constantFrom('clipboard_text', 'clipboard_saved', 'error'), text: textOrNot, message: textOrNot },
      { requiredKeys: ['type'] }),
    fc.jsonValue(),
  );
  // What the page itself does between messages.
  const pageEvent = fc.oneof(
    fc.record({ page: fc.constantFrom('drawn', 'frame'), g: generation }),
    // Pictures of the current selection, as most of them are.
    fc.record({ page: fc.constantFrom('drawn-current', 'presented-announced'), i: fc.nat(70) }),
    fc.record({ page: fc.constant('presented'), ts: fc.oneof(u32, fc.constant(undefined)) }),
    fc.record({ page: fc.constantFrom('get', 'set', 'refresh', 'playing', 'failed', 'tick', 'jpeg') }),
    fc.record({ page: fc.constant('select'), i: fc.nat(40) }),
  );

  // Mostly after an "approved" that offers switching, where most can happen.
  const switching = fc.record({
    type: fc.constant('approved'), display_switch: fc.constant(true), h264_display_switch: fc.boolean(),
    hardware_video: fc.boolean(), device: fc.record({ displays }),
  });

  test('any messages in any order: nothing throws, and a selection is acknowledged at most once per kind of picture', (t) => holds(t, fc.property(
    fc.option(switching, { freq: 4 }), fc.array(fc.oneof(controlMessage, pageEvent, pageEvent), { maxLength: 30 }),
    (first, rest) => {
      const steps = first ? [first, ...rest] : rest;
      const switcher = new DisplaySwitch();
      const video = new VideoPlayback();
      const clipboard = new ClipboardRequests();
      const acks = new Map();  // generation -> acknowledgements sent
      let now = 0;
      const check = (out = {}) => {
        if (out.send) {
          assert.equal(typeof out.send.type, 'string');
          if (/_ack$/.test(out.send.type)) {
            const g = out.send.display_generation;
            acks.set(g, (acks.get(g) ?? 0) + 1);
            assert.ok(acks.get(g) === 1 && g > 0, `acknowledgement ${acks.get(g)} of generation ${g}`);
          }
        }
        for (const text of [out.note, out.toast]) if (text !== undefined) assert.ok(typeof text === 'string' && text !== '');
      };
      for (const m of steps) {
        const before = switcher.generation;
        now += 1000;
        if (m && typeof m === 'object' && 'page' in m) {
          if (m.page === 'drawn') check(switcher.drawn(m.g));
          else if (m.page === 'drawn-current') check(switcher.drawn(switcher.generation));
          else if (m.page === 'presented-announced') check(switcher.videoPresented(switcher.announced[m.i % 70]));
          else if (m.page === 'frame') assert.ok(['draw', 'drop', 'later'].includes(switcher.frame(m.g)));
          else if (m.page === 'presented') check(switcher.videoPresented(m.ts));
          else if (m.page === 'get' || m.page === 'set') clipboard.sent(m.page);
          else if (m.page === 'refresh') check(switcher.refresh());
          else if (m.page === 'playing') check(video.playing());
          else if (m.page === 'failed') check(video.failed());
          else if (m.page === 'tick') check(video.tick(now));
          else if (m.page === 'jpeg') check(video.jpegFrame());
          else check(switcher.select(switcher.list[m.i % Math.max(1, switcher.list.length)]?.id ?? null));
        } else {
          // In the order the page hands a message on.
          const reply = clipboard.reply(m);
          if (reply) {
            assert.ok(['text', 'saved', 'error'].includes(reply.kind) && typeof reply.text === 'string');
          } else if (m && typeof m.type === 'string') {
            if (m.type === 'approved') {
              check(switcher.approved(m));
              check(video.approved(m, now));
            } else if (m.type === 'display_inventory') check(switcher.inventory(m));
            else if (m.type === 'display_selected') check(switcher.selected(m));
            else if (m.type === 'display_unavailable') check(switcher.unavailable(m));
            else if (m.type === 'display_video_frame') check(switcher.videoFrame(m));
            else if (m.type === 'video_info') check(video.info(m, now));
            else if (m.type === 'video_fallback') {
              // Pictures follow the video, and one of them is acknowledged anew.
              acks.delete(switcher.generation);
              check(video.fallback(m));
              check(switcher.fallback());
            }
          }
        }
        assert.ok(Number.isInteger(switcher.generation) && switcher.generation >= before && switcher.generation <= 0xffffffff);
        assert.ok(switcher.list.length <= 32);
        for (const e of switcher.entries()) assert.match(e.label, /^Display \d+/);
      }
    }), 1000));
});
