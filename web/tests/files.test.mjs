import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import {
  IncomingFile, TransferAborted, checkOutgoing, chunkBytes, chunkRanges, fileTexts, maxFileBytes,
  pauseAbove, safeTransferName, sendFile, transferName,
} from '../lib/files.js';
import { parseMessage } from '../lib/messages.js';

describe('safeTransferName agrees with the PC', () => {
  const cases = [
    ['Report.PDF', true],
    ['photo.JPEG', true],
    ['clip.webm', true],
    ['IMG_0001.heic', true],
    ['Übersicht 世界.pdf', true],
    ['a'.repeat(156) + '.pdf', true],  // 160 bytes
    ['a'.repeat(157) + '.pdf', false],  // 161 bytes
    ['é'.repeat(78) + '.pdf', true],  // 156 + 4 bytes
    ['é'.repeat(79) + '.pdf', false],
    ['', false],
    ['notes.txt', false],
    ['pdf', false],
    ['archive.pdf.zip', false],
    [' leading.pdf', false],
    ['trailing.pdf ', false],
    ['\u00a0nbsp.pdf', false],
    ['ideographic.pdf\u3000', false],
    ['\u0085next-line.pdf', false],
    ['in side.pdf', true],
    ['a/b.pdf', false],
    ['a\\b.pdf', false],
    ['a:b.pdf', false],
    ['a*b.pdf', false],
    ['a?b.pdf', false],
    ['a"b.pdf', false],
    ['a<b.pdf', false],
    ['a>b.pdf', false],
    ['a|b.pdf', false],
    ['tab\there.pdf', false],
    ['bell\u0007.pdf', false],
    ['del\u007f.pdf', true],
    ['half\ud800.pdf', false],
    ['emoji 😀.png', true],
    // Windows device names, which the PC refuses whatever follows the first dot.
    ['CON.pdf', false],
    ['nul.tar.png', false],
    ['Aux  .jpg', false],
    ['COM1.mp4', false],
    ['lpt\u00b2.pdf', false],
    ['CONOUT$.pdf', false],
    ['COM10.pdf', true],
    ['CONSOLE.pdf', true],
    ['_CON.pdf', true],
    ['con\u0131n$.pdf', true],  // a dotless i is no ASCII I to the PC
  ];
  for (const [name, ok] of cases) {
    test(JSON.stringify(name.length > 40 ? `${name.slice(0, 12)}… (${name.length})` : name), () => {
      assert.equal(safeTransferName(name), ok);
    });
  }
});

describe('transferName makes a picked file acceptable or says no', () => {
  const cases = [
    { name: 'Report.PDF', type: 'application/pdf', want: 'Report.PDF' },
    { name: 'a:b|c.jpg', type: 'image/jpeg', want: 'a_b_c.jpg' },
    { name: '  spaced.png  ', type: 'image/png', want: 'spaced.png' },
    { name: 'IMG 0001', type: 'image/jpeg', want: 'IMG 0001.jpg' },
    { name: 'clip', type: 'video/quicktime', want: 'clip.mov' },
    { name: 'notes.txt', type: 'text/plain', want: null },
    { name: 'notes', type: '', want: null },
    { name: '.pdf', type: 'application/pdf', want: 'file.pdf' },
    { name: 'half\ud800.pdf', type: '', want: 'half_.pdf' },
    { name: `${'x'.repeat(300)}.webm`, type: 'video/webm', want: `${'x'.repeat(155)}.webm` },
    // A cut never splits a character and never leaves white space at the end.
    { name: `${'é'.repeat(100)}.jpeg`, type: '', want: `${'é'.repeat(77)}.jpeg` },
    { name: `${'a'.repeat(154)} b.pdf`, type: '', want: `${'a'.repeat(154)} b.pdf` },
    { name: `${'a'.repeat(155)} bcd.pdf`, type: '', want: `${'a'.repeat(155)}.pdf` },
    { name: 'CON.pdf', type: '', want: '_CON.pdf' },
    { name: 'aux .png', type: 'image/png', want: '_aux.png' },
    { name: 'nul', type: 'image/png', want: '_nul.png' },
    // A device name that shows only once the cut drops the rest.
    { name: `COM1${' '.repeat(200)}x.pdf`, type: '', want: '_COM1.pdf' },
    { name: `NUL.${'x'.repeat(200)}.pdf`, type: '', want: `_NUL.${'x'.repeat(151)}.pdf` },
  ];
  for (const c of cases) {
    test(`${JSON.stringify(c.name.slice(0, 24))} ${c.type}`, () => {
      const got = transferName(c.name, c.type);
      assert.equal(got, c.want);
      if (got !== null) assert.ok(safeTransferName(got));
    });
  }
});

describe('checkOutgoing refuses before anything is sent', () => {
  const pdf = (size) => ({ name: 'a.pdf', size, type: 'application/pdf' });
  const cases = [
    { what: '1 byte', file: pdf(1), want: { name: 'a.pdf' } },
    { what: '10,000,000 bytes', file: pdf(10_000_000), want: { name: 'a.pdf' } },
    { what: '10,000,001 bytes', file: pdf(10_000_001), want: { error: fileTexts.tooLarge } },
    { what: 'empty', file: pdf(0), want: { error: fileTexts.empty } },
    { what: 'a text file', file: { name: 'notes.txt', size: 10, type: 'text/plain' }, want: { error: fileTexts.wrongType } },
    // A wrong type is named before a wrong size: the type is the real problem.
    { what: 'a large archive', file: { name: 'x.zip', size: 2e7, type: 'application/zip' }, want: { error: fileTexts.wrongType } },
    { what: '45 MB sent, 6 MB more', file: pdf(6_000_000), sent: 45_000_000, want: { error: fileTexts.sessionFull } },
    { what: '45 MB sent, 5 MB more', file: pdf(5_000_000), sent: 45_000_000, want: { name: 'a.pdf' } },
  ];
  for (const c of cases) {
    test(c.what, () => assert.deepEqual(checkOutgoing(c.file, c.sent ?? 0), c.want));
  }
  test('the size sentence is the one the page shows for 10,000,001 bytes', () => {
    assert.equal(fileTexts.tooLarge, 'This file is larger than 10 MB. Choose a PDF, photo, or video up to 10 MB.');
  });
});

describe('chunkRanges cuts 16384-byte messages', () => {
  const cases = [
    [0, []],
    [1, [[0, 1]]],
    [16384, [[0, 16384]]],
    [16385, [[0, 16384], [16384, 16385]]],
    [40000, [[0, 16384], [16384, 32768], [32768, 40000]]],
  ];
  for (const [size, want] of cases) {
    test(`${size} bytes`, () => assert.deepEqual(chunkRanges(size).map((r) => [r.start, r.end]), want));
  }
  test('10 MB is 611 messages, the last one short', () => {
    const r = chunkRanges(maxFileBytes);
    assert.equal(r.length, 611);
    assert.equal(r.at(-1).end - r.at(-1).start, maxFileBytes - 610 * chunkBytes);
  });
});

test('parseMessage takes JSON objects with a type only', () => {
  const cases = [
    ['{"type":"file_saved","name":"a.pdf"}', { type: 'file_saved', name: 'a.pdf' }],
    ['{"type":"file_error","message":"The transfer timed out."}', { type: 'file_error', message: 'The transfer timed out.' }],
    ['{"name":"a.pdf"}', null],
    ['{"type":7}', null],
    ['["file_end"]', null],
    ['null', null],
    ['not json', null],
    [new ArrayBuffer(4), null],
  ];
  for (const [data, want] of cases) assert.deepEqual(parseMessage(data), want, String(data));
});

// A data channel as sendFile uses it. Binary messages add to the buffered
// amount until the test drains it; `waiting` resolves when the sender
// starts to wait for "bufferedamountlow".
class FakeChannel extends EventTarget {
  constructor({ fillPerChunk = 0 } = {}) {
    super();
    this.readyState = 'open';
    this.bufferedAmount = 0;
    this.bufferedAmountLowThreshold = 0;
    this.fillPerChunk = fillPerChunk;
    this.sent = [];
    this.nextWait();
  }

  nextWait() {
    this.waiting = new Promise((resolve) => {
      this.onWait = resolve;
    });
  }

  addEventListener(type, fn, options) {
    super.addEventListener(type, fn, options);
    if (type === 'bufferedamountlow') this.onWait();
  }

  send(data) {
    this.sent.push(data);
    if (typeof data !== 'string') this.bufferedAmount += this.fillPerChunk || data.byteLength;
  }

  drain() {
    this.bufferedAmount = 0;
    this.nextWait();
    this.dispatchEvent(new Event('bufferedamountlow'));
  }

  close() {
    this.readyState = 'closed';
    this.dispatchEvent(new Event('close'));
  }

  texts() {
    return this.sent.filter((d) => typeof d === 'string').map((d) => JSON.parse(d));
  }

  binaries() {
    return this.sent.filter((d) => typeof d !== 'string').map((d) => new Uint8Array(d));
  }
}

const bytesOf = (n, seed = 7) => Uint8Array.from({ length: n }, (_, i) => (i * 131 + seed) & 0xff);
const joined = (parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};

describe('sendFile', () => {
  const shapes = [
    { size: 1, chunks: [1] },
    { size: 16384, chunks: [16384] },
    { size: 16385, chunks: [16384, 1] },
    { size: 50000, chunks: [16384, 16384, 16384, 848] },
  ];
  for (const { size, chunks } of shapes) {
    test(`${size} bytes: file_start, ${chunks.length} binary message(s), file_end`, async () => {
      const ch = new FakeChannel();
      const data = bytesOf(size);
      const progress = [];
      await sendFile(ch, new Blob([data]), 'x.pdf', { onProgress: (done, total) => progress.push([done, total]) });
      assert.equal(typeof ch.sent[0], 'string');
      assert.equal(typeof ch.sent.at(-1), 'string');
      assert.deepEqual(ch.texts(), [{ type: 'file_start', name: 'x.pdf', size }, { type: 'file_end' }]);
      assert.deepEqual(ch.binaries().map((b) => b.length), chunks);
      assert.deepEqual(joined(ch.binaries()), data);
      assert.deepEqual(progress.at(-1), [size, size]);
    });
  }

  test('pauses while more than 128 KiB is buffered and resumes on bufferedamountlow', async () => {
    const ch = new FakeChannel();
    const data = bytesOf(20 * chunkBytes);
    const done = sendFile(ch, new Blob([data]), 'big.mp4');
    await ch.waiting;
    assert.equal(ch.bufferedAmountLowThreshold, pauseAbove);
    // Exactly 128 KiB may wait in the buffer; the ninth chunk tips it over.
    assert.equal(ch.binaries().length, 9);
    assert.ok(ch.bufferedAmount > pauseAbove);
    ch.drain();
    await ch.waiting;
    assert.equal(ch.binaries().length, 18);
    ch.drain();
    await done;
    assert.deepEqual(joined(ch.binaries()), data);
    assert.deepEqual(ch.texts().at(-1), { type: 'file_end' });
  });

  const stops = [
    { what: 'a cancel tells the PC', reason: new TransferAborted('cancelled'), tells: true },
    { what: 'a refusal by the PC is not answered', reason: new TransferAborted('refused'), tells: false },
  ];
  for (const s of stops) {
    test(`stopped while paused: ${s.what}`, async () => {
      const ch = new FakeChannel({ fillPerChunk: pauseAbove + 1 });
      const abort = new AbortController();
      const done = sendFile(ch, new Blob([bytesOf(5 * chunkBytes)]), 'a.pdf', { signal: abort.signal });
      await ch.waiting;
      abort.abort(s.reason);
      await assert.rejects(done, (e) => e === s.reason);
      const types = ch.texts().map((m) => m.type);
      assert.deepEqual(types, s.tells ? ['file_start', 'file_cancel'] : ['file_start']);
      assert.equal(ch.binaries().length, 1);
    });
  }

  test('a channel closing while paused ends the send as closed', async () => {
    const ch = new FakeChannel({ fillPerChunk: pauseAbove + 1 });
    const done = sendFile(ch, new Blob([bytesOf(3 * chunkBytes)]), 'a.pdf');
    await ch.waiting;
    ch.close();
    await assert.rejects(done, (e) => e instanceof TransferAborted && e.reason === 'closed');
    assert.deepEqual(ch.texts().map((m) => m.type), ['file_start']);
  });

  test('a file that cannot be read is cancelled', async () => {
    const ch = new FakeChannel();
    const broken = { size: 20000, slice: () => ({ arrayBuffer: () => Promise.reject(new Error('gone')) }) };
    await assert.rejects(sendFile(ch, broken, 'a.pdf'), (e) => e instanceof TransferAborted && e.reason === 'unreadable');
    assert.deepEqual(ch.texts().map((m) => m.type), ['file_start', 'file_cancel']);
  });
});

describe('IncomingFile', () => {
  const chunk = (n) => bytesOf(n).buffer;
  // Each step: [call, argument(s)] and the kind of event it should report.
  const cases = [
    {
      what: 'a whole file in two chunks',
      steps: [['start', 'a.pdf', 20000, 'start'], ['chunk', 16384, 'progress'], ['chunk', 3616, 'progress'], ['end', 'done']],
    },
    {
      what: 'a chunk above 16384 bytes, although more is expected',
      steps: [['start', 'a.pdf', 40000, 'start'], ['chunk', 16385, 'refused'], ['chunk', 100, null], ['end', null]],
    },
    {
      what: 'more bytes than declared',
      steps: [['start', 'a.pdf', 100, 'start'], ['chunk', 60, 'progress'], ['chunk', 41, 'refused'], ['end', null]],
    },
    { what: 'an empty chunk', steps: [['start', 'a.pdf', 100, 'start'], ['chunk', 0, 'refused']] },
    {
      what: 'file_end before the last byte',
      steps: [['start', 'a.pdf', 10000, 'start'], ['chunk', 9999, 'progress'], ['end', 'refused']],
    },
    { what: 'chunks and an end without a start', steps: [['chunk', 10, null], ['end', null], ['cancel', null]] },
    {
      what: 'a cancel discards, and a new file starts clean',
      steps: [['start', 'a.pdf', 10, 'start'], ['chunk', 5, 'progress'], ['cancel', 'cancelled'], ['chunk', 5, null],
        ['start', 'b.png', 3, 'start'], ['chunk', 3, 'progress'], ['end', 'done']],
    },
    {
      what: 'a new start replaces an unfinished file',
      steps: [['start', 'a.pdf', 10, 'start'], ['chunk', 5, 'progress'], ['start', 'b.pdf', 5, 'start'], ['chunk', 5, 'progress'],
        ['end', 'done']],
    },
    { what: 'a name the PC would not send', steps: [['start', 'run.sh', 10, 'refused'], ['chunk', 10, null]] },
    { what: 'a size of 0', steps: [['start', 'a.pdf', 0, 'refused']] },
    { what: 'a size of 10,000,001', steps: [['start', 'a.pdf', 10_000_001, 'refused']] },
    { what: 'a size that is not a whole number', steps: [['start', 'a.pdf', 1.5, 'refused']] },
  ];
  for (const c of cases) {
    test(c.what, () => {
      const f = new IncomingFile();
      for (const step of c.steps) {
        const want = step.at(-1);
        let got;
        if (step[0] === 'start') got = f.start(step[1], step[2]);
        else if (step[0] === 'chunk') got = f.chunk(chunk(step[1]));
        else got = f[step[0]]();
        assert.equal(got?.kind ?? null, want, `${step.slice(0, -1).join(' ')}`);
      }
    });
  }

  test('the refusal sentences', () => {
    const f = new IncomingFile();
    assert.equal(f.start('a.exe', 3).text, fileTexts.incomingRefused);
    f.start('a.pdf', 3);
    assert.equal(f.chunk(chunk(4)).text, fileTexts.incomingDamaged);
  });

  test('the finished file holds the bytes in order, typed by its name', async () => {
    const f = new IncomingFile();
    const data = bytesOf(40000, 3);
    f.start('Clip.MP4', data.length);
    for (let at = 0; at < data.length; at += chunkBytes) f.chunk(data.slice(at, at + chunkBytes).buffer);
    const done = f.end();
    assert.equal(done.name, 'Clip.MP4');
    assert.equal(done.blob.type, 'video/mp4');
    assert.deepEqual(new Uint8Array(await done.blob.arrayBuffer()), data);
    assert.equal(f.active, false);
  });
});
