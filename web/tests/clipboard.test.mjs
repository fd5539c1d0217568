import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { ClipboardRequests, clipboardSetMessage, clipboardTexts } from '../lib/clipboard.js';

describe('clipboardSetMessage keeps to 4096 bytes of UTF-8', () => {
  const cases = [
    { what: 'empty text (empties the PC\'s clipboard)', text: '', sent: '' },
    { what: '4096 ASCII characters', text: 'a'.repeat(4096), sent: 'a'.repeat(4096) },
    { what: '4097 ASCII characters', text: 'a'.repeat(4097), error: clipboardTexts.tooLong(4097) },
    // Three bytes each in UTF-8 although one unit each in the text area.
    { what: '1365 euro signs (4095 bytes)', text: '€'.repeat(1365), sent: '€'.repeat(1365) },
    { what: '1366 euro signs (4098 bytes)', text: '€'.repeat(1366), error: clipboardTexts.tooLong(4098) },
    { what: '1024 emoji (4096 bytes)', text: '😀'.repeat(1024), sent: '😀'.repeat(1024) },
    { what: 'a null character', text: 'a\u0000b', error: clipboardTexts.nul },
    { what: 'an unpaired surrogate becomes U+FFFD', text: 'x\ud800y', sent: 'x\ufffdy' },
    { what: 'lines and tabs pass', text: 'one\r\ntwo\tthree', sent: 'one\r\ntwo\tthree' },
  ];
  for (const c of cases) {
    test(c.what, () => {
      const r = clipboardSetMessage(c.text);
      if (c.error) assert.deepEqual(r, { error: c.error });
      else assert.deepEqual(r, { message: { type: 'clipboard_set', text: c.sent } });
    });
  }
});

describe('ClipboardRequests matches the PC\'s replies', () => {
  const failure = { type: 'error', message: 'Clipboard text is unavailable or exceeds 4 KB.' };
  // Each step: ['sent', kind] or ['reply', message, expected result].
  const cases = [
    {
      what: 'a get answered with its text',
      steps: [['sent', 'get'], ['reply', { type: 'clipboard_text', text: 'hi' }, { request: 'get', kind: 'text', text: 'hi' }]],
    },
    {
      what: 'a set answered as saved',
      steps: [['sent', 'set'], ['reply', { type: 'clipboard_saved' }, { request: 'set', kind: 'saved', text: clipboardTexts.saved }]],
    },
    {
      what: 'an error while a request waits is its answer, word for word',
      steps: [['sent', 'get'], ['reply', failure, { request: 'get', kind: 'error', text: failure.message }],
        ['reply', failure, null]],
    },
    {
      what: 'an error with nothing waiting is not the clipboard\'s',
      steps: [['reply', { type: 'error', message: 'Unsupported control message.' }, null]],
    },
    {
      what: 'requests are answered oldest first',
      steps: [['sent', 'set'], ['sent', 'get'], ['reply', failure, { request: 'set', kind: 'error', text: failure.message }],
        ['reply', { type: 'clipboard_text', text: '' }, { request: 'get', kind: 'text', text: '' }]],
    },
    {
      what: 'other messages pass by',
      steps: [['sent', 'get'], ['reply', { type: 'pong' }, null], ['reply', { type: 'clipboard_text' }, null],
        ['reply', { type: 'clipboard_text', text: 'x' }, { request: 'get', kind: 'text', text: 'x' }]],
    },
  ];
  for (const c of cases) {
    test(c.what, () => {
      const r = new ClipboardRequests();
      for (const [op, arg, want] of c.steps) {
        if (op === 'sent') r.sent(arg);
        else assert.deepEqual(r.reply(arg), want, JSON.stringify(arg));
      }
    });
  }

  test('forget drops what no longer gets an answer', () => {
    const r = new ClipboardRequests();
    r.sent('get');
    r.forget();
    assert.equal(r.pending, false);
    assert.equal(r.reply({ type: 'error', message: 'x' }), null);
  });
});
