import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { fakeFetch } from './fake_fetch.mjs';
import { vectors } from './vectors.mjs';
import { seal } from '../lib/sealing.js';
import {
  RelayError, alreadySentText, createRelay, expiredText, signInRefusedText, statusText, unreachableText,
} from '../lib/relay.js';
import {
  PairingError, accountTexts, buildOffer, controllerId, loadAccount, saveAccount, signInWithCode, unverifiedAnswerText,
  validName, waitForAnswer,
} from '../lib/pairing.js';

const room = 'AAECAwQFBgcICQoLDA0ODw';
const secret = 'ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8';

describe('offer', () => {
  const base = { description: { type: 'offer', sdp: 'v=0\r\n' }, name: 'Ann', h264: true, quality: 'fast', controller: 'c'.repeat(22) };

  test('carries every member the PC reads, the grant only when there is one', () => {
    assert.deepEqual(buildOffer(base), {
      sdp: { type: 'offer', sdp: 'v=0\r\n' }, name: 'Ann', h264: true, input_only: false, display_switch: true,
      h264_display_switch: false, quality: 'fast', controller: 'c'.repeat(22),
    });
    const grant = vectors.grants.cases[0].grant;
    assert.deepEqual(buildOffer({ ...base, grant }).account_grant, grant);
  });

  // Video of one monitor needs H.264 and a way to tell which picture was presented.
  const switching = [
    { what: 'pictures only', h264: false, videoAcks: false, want: [true, false] },
    { what: 'video, but no presented-frame timestamps', h264: true, videoAcks: false, want: [true, false] },
    { what: 'timestamps, but no video', h264: false, videoAcks: true, want: [true, false] },
    { what: 'video with timestamps', h264: true, videoAcks: true, want: [true, true] },
    { what: 'mouse and keyboard only', h264: true, videoAcks: true, inputOnly: true, want: [false, false] },
  ];
  for (const c of switching) {
    test(`display switching offered: ${c.what}`, () => {
      const o = buildOffer({ ...base, h264: c.h264, videoAcks: c.videoAcks, inputOnly: c.inputOnly });
      assert.deepEqual([o.display_switch, o.h264_display_switch], c.want);
    });
  }

  test('an unknown quality starts as saver', () => {
    assert.equal(buildOffer({ ...base, quality: 'sharp' }).quality, 'saver');
  });

  const names = [
    { name: '  Ann  ', want: 'Ann' },
    { name: 'x'.repeat(50), want: 'x'.repeat(50) },
    { name: '😀'.repeat(50), want: '😀'.repeat(50) },
    { name: 'x'.repeat(51), want: null },
    { name: '   ', want: null },
    { name: 'a\tb', want: null },
    { name: 'Ann\u007f', want: null },
    { name: 'Ann\u0085x', want: null },
    { name: 'Ann \u202eenohp', want: null },
    { name: '\u2067Ann', want: null },
    { name: 'Ann\u2028x', want: null },
    { name: 'שלום', want: 'שלום' },
  ];
  for (const c of names) {
    test(`name ${JSON.stringify(c.name.slice(0, 12))} (${Array.from(c.name).length} characters)`, () => {
      assert.equal(validName(c.name), c.want);
    });
  }
});

function memoryStorage(init = {}) {
  const m = new Map(Object.entries(init));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k), m };
}

describe('kept in the browser', () => {
  test('the controller id is made once and kept', () => {
    const s = memoryStorage();
    const id = controllerId(s);
    assert.match(id, /^[A-Za-z0-9_-]{22}$/);
    assert.equal(controllerId(s), id);
  });
  test('a damaged controller id is replaced', () => {
    const s = memoryStorage({ 'quillmar.controller': 'not an id' });
    assert.match(controllerId(s), /^[A-Za-z0-9_-]{22}$/);
  });
  test('without storage the id still works', () => {
    const s = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('denied'); } };
    assert.match(controllerId(s), /^[A-Za-z0-9_-]{22}$/);
  });
  test('an account round-trips; a damaged one reads as signed out', () => {
    const s = memoryStorage();
    saveAccount(s, { credential: 'cred', account: 'a'.repeat(64) });
    assert.deepEqual(loadAccount(s), { credential: 'cred', account: 'a'.repeat(64) });
    assert.equal(loadAccount(memoryStorage({ 'quillmar.account': '{' })), null);
  });
});

describe('a sign-in link', () => {
  const code = secret;
  const ann = { credential: 'ann-cred', account: 'a'.repeat(64) };
  const bob = { credential: 'bob-cred', account: 'b'.repeat(64) };

  // held: the account kept before the link; answer: the person's reply to
  // the question (undefined: nobody may be asked); service: its answer.
  const cases = [
    { name: 'signs a browser without an account in, asking nothing', held: null, service: { status: 200, body: bob },
      want: { result: true, asked: 0, calls: 1, account: bob } },
    { name: 'replaces the held account after a yes', held: ann, answer: true, service: { status: 200, body: bob },
      want: { result: true, asked: 1, calls: 1, account: bob } },
    { name: 'keeps the held account after a no, without spending the code', held: ann, answer: false,
      want: { result: false, asked: 1, calls: 0, account: ann } },
    { name: 'keeps the held account when the service refuses the code after a yes', held: ann, answer: true,
      service: { status: 401, body: {} }, want: { error: signInRefusedText, asked: 1, calls: 1, account: ann } },
    { name: 'keeps the held account when the service cannot be reached after a yes', held: ann, answer: true,
      service: new TypeError('Failed to fetch'), want: { error: unreachableText, asked: 1, calls: 1, account: ann } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const storage = memoryStorage();
      if (c.held) saveAccount(storage, c.held);
      const f = fakeFetch(c.service === undefined ? [] : [c.service]);
      const questions = [];
      let signing = 0;
      const run = signInWithCode({
        storage, relay: createRelay({ fetch: f.fetch }), code,
        ask: async (q) => {
          questions.push(q);
          assert.notEqual(c.answer, undefined, 'nobody should have been asked');
          return c.answer;
        },
        signing: () => signing++,
      });
      if (c.want.error) await assert.rejects(run, (e) => e instanceof RelayError && e.message === c.want.error);
      else assert.equal(await run, c.want.result);
      assert.equal(questions.length, c.want.asked);
      for (const q of questions) assert.equal(q, accountTexts.replaceQuestion);
      assert.equal(f.calls.length, c.want.calls);
      assert.equal(signing, c.want.calls, 'the progress shows only while the service is asked');
      if (c.want.calls) assert.deepEqual(JSON.parse(f.calls[0].body), { code });
      assert.deepEqual(loadAccount(storage), c.want.account);
    });
  }
});

describe('connection service calls', () => {
  test('the offer goes to the room with the viewer token', async () => {
    const f = fakeFetch([{ status: 204 }]);
    await createRelay({ base: 'https://r.example', fetch: f.fetch }).putOffer(room, 'tok', { iv: 'a', data: 'b' });
    assert.equal(f.calls[0].url, `https://r.example/api/pairings/${room}/offer`);
    assert.equal(f.calls[0].method, 'PUT');
    assert.equal(f.calls[0].headers.Authorization, 'Bearer tok');
    assert.deepEqual(JSON.parse(f.calls[0].body), { iv: 'a', data: 'b' });
  });

  const refusals = [
    { name: 'unknown room', answer: { status: 404, body: { error: 'Not found.' } }, text: expiredText },
    { name: 'wrong token', answer: { status: 401, body: {} }, text: expiredText },
    { name: 'offer already there', answer: { status: 409, body: {} }, text: alreadySentText },
    { name: 'busy service', answer: { status: 503, body: {} }, text: statusText(503) },
    { name: 'no network', answer: new TypeError('Failed to fetch'), text: unreachableText },
  ];
  for (const c of refusals) {
    test(`putting the offer: ${c.name}`, async () => {
      const relay = createRelay({ fetch: fakeFetch([c.answer]).fetch });
      await assert.rejects(relay.putOffer(room, 't', {}), (e) => e instanceof RelayError && e.message === c.text);
    });
  }

  test('a grant is asked with the credential; a refusal other than 401 means none', async () => {
    const grant = vectors.grants.cases[0].grant;
    const f = fakeFetch([{ status: 200, body: grant }, { status: 404, body: {} }, { status: 401, body: {} }]);
    const relay = createRelay({ fetch: f.fetch });
    assert.deepEqual(await relay.grant(room, 'cred'), grant);
    assert.equal(f.calls[0].headers.Authorization, 'Bearer cred');
    assert.deepEqual(JSON.parse(f.calls[0].body), { room });
    assert.equal(await relay.grant(room, 'cred'), null);
    await assert.rejects(relay.grant(room, 'cred'), (e) => e.status === 401);
  });
});

describe('waiting for the answer', () => {
  const sdp = { type: 'answer', sdp: 'v=0\r\na=candidate\r\n' };

  async function run(answers, extra = {}) {
    const sleeps = [];
    const relay = createRelay({ fetch: fakeFetch(answers).fetch });
    const result = waitForAnswer({ relay, room, secret, token: 't', sleep: async (ms) => sleeps.push(ms), ...extra });
    return { result, sleeps };
  }

  test('polls every 700 ms until the PC answers', async () => {
    const envelope = await seal(room, secret, 'answer', { sdp, worldwide: false });
    const { result, sleeps } = await run([
      { status: 200, body: { envelope: null } }, { status: 200, body: { envelope: null } },
      { status: 200, body: { envelope } },
    ]);
    assert.deepEqual(await result, { sdp, worldwide: false });
    assert.deepEqual(sleeps, [700, 700]);
  });

  test("the PC's refusal text is passed on exactly", async () => {
    const text = 'Connection declined or approval timed out. Generate a new code.';
    const envelope = await seal(room, secret, 'answer', { error: text });
    const { result } = await run([{ status: 200, body: { envelope } }]);
    await assert.rejects(result, (e) => e instanceof PairingError && e.message === text);
  });

  const failures = [
    { name: 'sealed for the offer direction', make: () => seal(room, secret, 'offer', { sdp }), text: unverifiedAnswerText },
    { name: 'another room', make: () => seal('ZZECAwQFBgcICQoLDA0ODw', secret, 'answer', { sdp }), text: unverifiedAnswerText },
    { name: 'no description', make: () => seal(room, secret, 'answer', { worldwide: true }), text: unverifiedAnswerText },
    { name: 'an offer instead of an answer', make: () => seal(room, secret, 'answer', { sdp: { type: 'offer', sdp: 'v=0' } }), text: unverifiedAnswerText },
  ];
  for (const c of failures) {
    test(`an answer ${c.name} is refused`, async () => {
      const { result } = await run([{ status: 200, body: { envelope: await c.make() } }]);
      await assert.rejects(result, (e) => e instanceof PairingError && e.message === c.text);
    });
  }

  test('a room that is gone ends the wait at once', async () => {
    const { result, sleeps } = await run([{ status: 404, body: {} }]);
    await assert.rejects(result, (e) => e.message === expiredText);
    assert.equal(sleeps.length, 0);
  });

  test('two network blinks are tolerated, three in a row are not', async () => {
    const envelope = await seal(room, secret, 'answer', { sdp, worldwide: true });
    const blink = new TypeError('offline');
    const ok = await run([blink, blink, { status: 200, body: { envelope: null } }, blink, { status: 200, body: { envelope } }]);
    assert.equal((await ok.result).worldwide, true);
    const bad = await run([blink, blink, blink]);
    await assert.rejects(bad.result, (e) => e.message === unreachableText);
  });

  test('with a deadline the wait ends with its text once no answer came by then', async () => {
    let clock = 1000;
    const deadline = { at: 2400, text: 'The PC did not answer.' };
    const empty = { status: 200, body: { envelope: null } };
    const sleeps = [];
    const { result } = await run([empty, empty, empty, empty], {
      deadline, now: () => clock, sleep: async (ms) => { sleeps.push(ms); clock += ms; },
    });
    await assert.rejects(result, (e) => e instanceof PairingError && e.message === deadline.text);
    assert.deepEqual(sleeps, [700, 700]);  // polled at 1000, 1700 and 2400
  });

  test('an answer found at the deadline is still taken', async () => {
    const envelope = await seal(room, secret, 'answer', { sdp, worldwide: false });
    const { result } = await run([{ status: 200, body: { envelope } }], {
      deadline: { at: 0, text: 'late' }, now: () => 5000,
    });
    assert.deepEqual(await result, { sdp, worldwide: false });
  });

  test('cancelling stops the wait', async () => {
    const ac = new AbortController();
    ac.abort();
    const { result } = await run([], { signal: ac.signal });
    await assert.rejects(result, PairingError);
  });
});
