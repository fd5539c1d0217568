import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { fakeFetch } from './fake_fetch.mjs';
import { InputLease, keyMessage, textMessages } from '../lib/input.js';
import { nameRuleText } from '../lib/pairing.js';
import {
  LocalLink, checkLocalForm, codeAlphabet, errorExplainsCloseMs, isLocalHost, localSocketURL, localTexts,
  normaliseCode, pairMessage, pingMs,
} from '../lib/local.js';

describe('pairing code', () => {
  const cases = [
    { typed: 'K7QX-M2PA', want: 'K7QXM2PA' },
    { typed: 'k7qx-m2pa', want: 'K7QXM2PA' },
    { typed: 'K7QXM2PA', want: 'K7QXM2PA' },
    { typed: '  k7qx m2pa ', want: 'K7QXM2PA' },
    { typed: 'K7 QX-M2 PA', want: 'K7QXM2PA' },
    { typed: 'K7QX\u2013M2PA', want: 'K7QXM2PA', why: 'a dash a phone made typographic' },
    { typed: 'ABCD-EFGH', want: 'ABCDEFGH' },
    { typed: 'jkmn-pqrs', want: 'JKMNPQRS' },
    { typed: 'TUVW-XYZ2', want: 'TUVWXYZ2' },
    { typed: '3456-789A', want: '3456789A' },
    { typed: 'K7QX-M2P', want: null, why: 'one character short' },
    { typed: 'K7QX-M2PAB', want: null, why: 'one character long' },
    { typed: 'K7QX-M2P0', want: null, why: 'zero is not in the alphabet' },
    { typed: 'K7QX-M2P1', want: null, why: 'one is not in the alphabet' },
    { typed: 'K7QX-M2PO', want: null, why: 'O is not in the alphabet' },
    { typed: 'K7QX-M2PI', want: null, why: 'I is not in the alphabet' },
    { typed: 'K7QX_M2PA', want: null, why: 'an underscore is no separator' },
    { typed: 'K7QX.M2PA', want: null },
    { typed: 'K7QX-M2PÄ', want: null },
    { typed: '', want: null },
    { typed: undefined, want: null },
  ];
  for (const c of cases) {
    test(`${JSON.stringify(c.typed)} → ${c.want}${c.why ? ` (${c.why})` : ''}`, () => {
      assert.equal(normaliseCode(c.typed), c.want);
    });
  }

  test('every character of the alphabet is taken, and nothing beside it', () => {
    for (let i = 0; i < codeAlphabet.length; i += 8) {
      const chunk = codeAlphabet.slice(i, i + 8);
      assert.equal(normaliseCode(chunk.toLowerCase()), chunk);
    }
    for (const c of '01IO') assert.equal(normaliseCode(`${c}AAAAAAA`), null, c);
  });
});

describe('the local form', () => {
  const cases = [
    { what: 'both fine', form: { code: 'k7qx-m2pa', name: '  Ann\'s phone ' }, want: { code: 'K7QXM2PA', name: 'Ann\'s phone' } },
    { what: 'a bad code is told first', form: { code: 'K7QX', name: '' }, want: { error: localTexts.codeRule, field: 'code' } },
    { what: 'an empty name', form: { code: 'K7QXM2PA', name: '   ' }, want: { error: nameRuleText, field: 'name' } },
    { what: 'a name of 51 characters', form: { code: 'K7QXM2PA', name: 'n'.repeat(51) }, want: { error: nameRuleText, field: 'name' } },
    { what: 'a name of 50 characters', form: { code: 'K7QXM2PA', name: 'n'.repeat(50) }, want: { code: 'K7QXM2PA', name: 'n'.repeat(50) } },
  ];
  for (const c of cases) {
    test(c.what, () => assert.deepEqual(checkLocalForm(c.form), c.want));
  }

  test('the pair message and the socket address', () => {
    assert.deepEqual(pairMessage('K7QXM2PA', 'Ann'), { type: 'pair', token: 'K7QXM2PA', name: 'Ann' });
    assert.equal(localSocketURL('192.168.1.20:8443'), 'wss://192.168.1.20:8443/ws');
  });
});

describe('telling a PC that serves this page from the connection service', () => {
  const cases = [
    { what: 'the PC\'s answer', answer: { status: 200, body: { local_host: true, version: '1.4.0' } }, want: true },
    { what: 'not found', answer: { status: 404, body: { error: 'not found' } }, want: false },
    { what: 'other JSON', answer: { status: 200, body: { version: '1.4.0' } }, want: false },
    { what: 'local_host that is not true', answer: { status: 200, body: { local_host: 'true' } }, want: false },
    { what: 'JSON null', answer: { status: 200, body: null }, want: false },
    { what: 'the right JSON with another status', answer: { status: 500, body: { local_host: true } }, want: false },
    { what: 'a page that is not JSON', answer: { status: 200 }, want: false },
    { what: 'no network', answer: new TypeError('Failed to fetch'), want: false },
  ];
  for (const c of cases) {
    test(c.what, async () => {
      const f = fakeFetch([c.answer]);
      assert.equal(await isLocalHost(f.fetch), c.want);
      assert.equal(f.calls.length, 1);
      assert.equal(f.calls[0].url, '/api/config');
      assert.equal(f.calls[0].method ?? 'GET', 'GET');
    });
  }

  test('no answer in time counts as the connection service and stops the request', async () => {
    let signal = null;
    const hanging = (url, init) => {
      signal = init.signal;
      return new Promise(() => {});
    };
    const timers = fakeTimers();
    const answer = isLocalHost(hanging, { timeoutMs: 3000, timers });
    timers.advance(2999);
    let settled = false;
    answer.then(() => { settled = true; });
    await Promise.resolve();
    assert.equal(settled, false);
    timers.advance(1);
    assert.equal(await answer, false);
    assert.equal(signal.aborted, true);
  });

  test('an answer in time leaves no timer behind', async () => {
    const timers = fakeTimers();
    const f = fakeFetch([{ status: 200, body: { local_host: true } }]);
    assert.equal(await isLocalHost(f.fetch, { timers }), true);
    assert.equal(timers.pending(), 0);
  });
});

// ---- the link ------------------------------------------------------------------

// Timers and a clock that move only when told.
function fakeTimers() {
  let time = 0;
  let next = 1;
  const jobs = new Map();  // id -> {at, fn, every}
  const add = (fn, ms, every) => {
    const id = next++;
    jobs.set(id, { at: time + ms, fn, every });
    return id;
  };
  return {
    setTimeout: (fn, ms) => add(fn, ms, 0),
    setInterval: (fn, ms) => add(fn, ms, ms),
    clearTimeout: (id) => jobs.delete(id),
    clearInterval: (id) => jobs.delete(id),
    now: () => time,
    pending: () => jobs.size,
    advance(ms) {
      const end = time + ms;
      for (;;) {
        const due = [...jobs].filter(([, j]) => j.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [id, job] = due;
        time = job.at;
        if (job.every) job.at += job.every;
        else jobs.delete(id);
        job.fn();
      }
      time = end;
    },
  };
}

// Behaves like a browser's WebSocket as far as the link can tell.
class FakeSocket {
  static made = [];

  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.bufferedAmount = 0;
    this.sent = [];
    this.closedWith = null;
    FakeSocket.made.push(this);
  }

  send(text) {
    if (this.readyState !== 1) throw new Error('InvalidStateError');
    this.sent.push(JSON.parse(text));
  }

  close(code) {
    this.closedWith = code ?? 1005;
    this.readyState = 2;
  }

  // What the PC does.
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }

  says(m) {
    this.onmessage?.({ data: typeof m === 'string' ? m : JSON.stringify(m) });
  }

  gone({ wasClean = false } = {}) {
    this.readyState = 3;
    this.onerror?.({});
    this.onclose?.({ wasClean, code: wasClean ? 1000 : 1006 });
  }
}

function newLink(options = {}) {
  FakeSocket.made = [];
  const timers = fakeTimers();
  const link = new LocalLink({
    url: 'wss://pc.local:8443/ws', code: 'K7QXM2PA', name: 'Ann', WebSocket: FakeSocket, timers, now: timers.now,
    ...options,
  });
  const seen = { states: [], messages: [], closes: [] };
  link.onstate = (s) => seen.states.push(s);
  link.onmessage = (ev) => seen.messages.push(JSON.parse(ev.data));
  link.onclose = (ev) => seen.closes.push(ev.text);
  link.start();
  return { link, ws: FakeSocket.made[0], timers, seen };
}

// As the page's session sends: only while the channel says it is open.
function sessionSend(link, message) {
  if (link.readyState !== 'open') return false;
  try {
    link.send(JSON.stringify(message));
    return true;
  } catch {
    return false;
  }
}

const pair = { type: 'pair', token: 'K7QXM2PA', name: 'Ann' };
const approved = { type: 'approved', screen_sharing: false, device: { name: 'Desk PC', resolution: '1920x1080' } };

describe('local link: pairing', () => {
  test('the code goes out once the socket opens, and nothing else until approval', () => {
    const { link, ws, timers, seen } = newLink();
    assert.equal(ws.url, 'wss://pc.local:8443/ws');
    assert.equal(link.state, 'connecting');
    ws.open();
    assert.deepEqual(ws.sent, [pair]);
    ws.says({ type: 'pending' });
    assert.equal(link.state, 'waiting');
    assert.deepEqual(seen.states, ['waiting']);
    assert.equal(link.readyState, 'connecting');

    // A held button, a key, a keep-alive: none may reach the PC yet.
    const lease = new InputLease((m) => sessionSend(link, m), timers);
    lease.press('left');
    assert.equal(sessionSend(link, keyMessage('enter')), false);
    assert.throws(() => link.send('{"type":"ping"}'));
    timers.advance(60000);
    // What the PC might say out of turn does not reach the session either.
    ws.says({ type: 'input_released' });
    ws.says({ type: 'pong' });
    assert.deepEqual(ws.sent, [pair]);
    assert.deepEqual(seen.messages, []);
    assert.equal(link.state, 'waiting');
  });

  test('approval hands the session the PC\'s message, then input flows', () => {
    const { link, ws, seen } = newLink();
    ws.open();
    ws.says({ type: 'pending' });
    ws.says(approved);
    assert.equal(link.state, 'approved');
    assert.equal(link.readyState, 'open');
    assert.deepEqual(seen.states, ['waiting', 'approved']);
    assert.deepEqual(seen.messages, [approved]);

    for (const m of [{ type: 'move', dx: 3, dy: -2 }, keyMessage('tab'), ...textMessages('hi')]) {
      assert.equal(sessionSend(link, m), true);
    }
    assert.deepEqual(ws.sent.slice(1), [{ type: 'move', dx: 3, dy: -2 }, { type: 'key', key: 'tab' }, { type: 'text', text: 'hi' }]);

    ws.says({ type: 'pong' });
    ws.says({ type: 'input_released' });
    ws.says({ type: 'error', message: 'Input rate exceeded.' });
    assert.deepEqual(seen.messages.slice(1), [{ type: 'input_released' }, { type: 'error', message: 'Input rate exceeded.' }]);
    assert.equal(link.state, 'approved');
  });

  test('a PC that approves without saying pending first', () => {
    const { link, ws, seen } = newLink();
    ws.open();
    ws.says(approved);
    assert.equal(link.state, 'approved');
    assert.deepEqual(seen.states, ['approved']);
  });

  test('what cannot be read is left alone', () => {
    const { link, ws, seen } = newLink();
    ws.open();
    for (const data of ['not json', '42', 'null', '{"type":7}', '["approved"]']) ws.says(data);
    ws.onmessage({ data: new ArrayBuffer(4) });
    assert.equal(link.state, 'connecting');
    ws.says(approved);
    ws.onmessage({ data: new ArrayBuffer(4) });
    ws.says('{"type":');
    assert.deepEqual(seen.messages, [approved]);
  });

  test('a lease held on the PC is renewed through the socket', () => {
    const { link, ws, timers } = newLink();
    ws.open();
    ws.says(approved);
    const lease = new InputLease((m) => sessionSend(link, m), timers);
    lease.press('left');
    timers.advance(4000);
    lease.release('left');
    const kinds = ws.sent.slice(1).filter((m) => m.type !== 'ping').map((m) => m.type);
    assert.deepEqual(kinds, ['button', 'input_held', 'input_held', 'button']);
  });
});

describe('local link: keeping the session alive', () => {
  test('a ping every ten seconds from approval on, none before, none after the end', () => {
    const { link, ws, timers } = newLink();
    const pings = () => ws.sent.filter((m) => m.type === 'ping').length;
    ws.open();
    ws.says({ type: 'pending' });
    timers.advance(45000);
    assert.equal(pings(), 0);
    ws.says(approved);
    timers.advance(pingMs - 1);
    assert.equal(pings(), 0);
    timers.advance(1);
    assert.equal(pings(), 1);
    timers.advance(2 * pingMs);
    assert.equal(pings(), 3);
    link.close();
    timers.advance(5 * pingMs);
    assert.equal(pings(), 3);
    assert.equal(timers.pending(), 0);
  });
});

describe('local link: endings', () => {
  test('an error before approval ends it with the PC\'s own sentence', () => {
    const sentence = 'Pairing code incorrect or expired. Generate a new code in the desktop app.';
    for (const pending of [false, true]) {
      const { link, ws, seen } = newLink();
      ws.open();
      if (pending) ws.says({ type: 'pending' });
      ws.says({ type: 'error', message: sentence });
      assert.equal(link.state, 'ended');
      assert.equal(link.endText, sentence);
      assert.deepEqual(seen.closes, [sentence]);
      assert.equal(ws.closedWith, 1000);
      // The PC's own close that follows changes nothing, and nothing was sent but the code.
      ws.gone({ wasClean: true });
      ws.says(approved);
      assert.deepEqual(seen.closes, [sentence]);
      assert.deepEqual(seen.messages, []);
      assert.deepEqual(ws.sent, [pair]);
    }
  });

  test('an error before approval without a sentence still gives one', () => {
    for (const m of [{ type: 'error' }, { type: 'error', message: '  ' }, { type: 'error', message: 7 }]) {
      const { link, ws } = newLink();
      ws.open();
      ws.says(m);
      assert.equal(link.endText, localTexts.refused);
    }
  });

  const closes = [
    { what: 'the socket never opened', steps: (ws) => ws.gone(), want: localTexts.unreachable },
    { what: 'closed after the code went out', steps: (ws) => { ws.open(); ws.gone({ wasClean: true }); }, want: localTexts.notAllowed },
    { what: 'closed while waiting', steps: (ws) => { ws.open(); ws.says({ type: 'pending' }); ws.gone(); }, want: localTexts.notAllowed },
    { what: 'the PC ended the session', steps: (ws) => { ws.open(); ws.says(approved); ws.gone({ wasClean: true }); }, want: localTexts.ended },
    { what: 'the network went', steps: (ws) => { ws.open(); ws.says(approved); ws.gone(); }, want: localTexts.lost },
    {
      what: 'the PC explained just before closing',
      steps: (ws, timers) => {
        ws.open();
        ws.says(approved);
        ws.says({ type: 'error', message: 'The person at the PC ended this session.' });
        timers.advance(errorExplainsCloseMs);
        ws.gone({ wasClean: true });
      },
      want: 'The person at the PC ended this session.',
    },
    {
      what: 'an old error does not explain a later loss',
      steps: (ws, timers) => {
        ws.open();
        ws.says(approved);
        ws.says({ type: 'error', message: 'Input rate exceeded.' });
        timers.advance(errorExplainsCloseMs + 1);
        ws.gone();
      },
      want: localTexts.lost,
    },
  ];
  for (const c of closes) {
    test(c.what, () => {
      const { link, ws, timers, seen } = newLink();
      c.steps(ws, timers);
      assert.equal(link.state, 'ended');
      assert.equal(link.readyState, 'closed');
      assert.equal(link.endText, c.want);
      assert.deepEqual(seen.closes, [c.want]);
      assert.equal(seen.states.at(-1), 'ended');
      assert.throws(() => link.send('{"type":"ping"}'));
    });
  }

  test('closing from this side sends nothing, closes the socket and reports once', () => {
    const { link, ws, seen } = newLink();
    ws.open();
    ws.says(approved);
    assert.equal(sessionSend(link, { type: 'disconnect' }), true);
    link.close();
    link.close();
    ws.gone({ wasClean: true });
    assert.deepEqual(ws.sent, [pair, { type: 'disconnect' }]);
    assert.equal(ws.closedWith, 1000);
    assert.deepEqual(seen.closes, [null]);
    assert.equal(link.endText, null);
  });

  test('giving up while waiting sends nothing after the code', () => {
    const { link, ws } = newLink();
    ws.open();
    ws.says({ type: 'pending' });
    link.close();
    assert.deepEqual(ws.sent, [pair]);
    assert.equal(ws.closedWith, 1000);
  });

  test('a socket that cannot even be made ends it with a sentence', () => {
    class Refusing {
      constructor() {
        throw new SyntaxError('The URL is invalid.');
      }
    }
    const { link, seen } = newLink({ WebSocket: Refusing });
    assert.equal(link.state, 'ended');
    assert.deepEqual(seen.closes, [localTexts.unreachable]);
  });

  test('a socket closed before it opened gets no pair message', () => {
    const { link, ws } = newLink();
    link.close();
    ws.open();
    assert.deepEqual(ws.sent, []);
  });
});

test('every sentence a person may see is a full sentence', () => {
  for (const [key, text] of Object.entries(localTexts)) {
    if (key === 'touchpad') continue;  // an accessible name, not a sentence
    assert.match(text, /^[A-Z].*[.…]$/, key);
  }
});
