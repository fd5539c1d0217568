import { test } from 'node:test';
import assert from 'node:assert/strict';

import { fakeFetch } from './fake_fetch.mjs';
import { createRelay } from '../lib/relay.js';

const room = 'AAECAwQFBgcICQoLDA0ODw';
const secret = 'ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8';

// Every call the page makes to the service, with an answer it takes as a
// success. The service refuses a body not labelled as JSON.
const calls = [
  { name: 'signIn', args: [secret], answer: { status: 200, body: { credential: 'c', account: 'a' } }, body: { code: secret } },
  { name: 'grant', args: [room, 'cred'], answer: { status: 200, body: { payload: 'p', signature: 's' } }, body: { room } },
  { name: 'putOffer', args: [room, 'tok', { iv: 'i', data: 'd' }], answer: { status: 204 }, body: { iv: 'i', data: 'd' } },
  { name: 'getAnswer', args: [room, 'tok'], answer: { status: 200, body: { envelope: null } } },
  { name: 'ensureRoom', args: [{ id: room, host_hash: 'h', viewer_hash: 'v', worldwide: false }], answer: { status: 201, body: {} },
    body: { id: room, host_hash: 'h', viewer_hash: 'v', worldwide: false } },
  { name: 'savedList', args: ['cred'], answer: { status: 200, body: { pcs: [] } } },
  { name: 'worldwideLease', args: [room, 'cred', room],
    answer: { status: 200, body: { ice_servers: [{ urls: 'turn:x', username: 'u', credential: 'c' }], expires_at: 1 } },
    body: { saved_id: room } },
  { name: 'worldwideLease without a saved PC', method: 'worldwideLease', args: [room, 'cred'],
    answer: { status: 200, body: { ice_servers: [{ urls: 'turn:x', username: 'u', credential: 'c' }], expires_at: 1 } },
    body: {} },
  { name: 'endWorldwide', args: [room, 'cred'], answer: { status: 204 } },
  { name: 'putCommand', args: [room, 'cred', { iv: 'i', data: 'd' }], answer: { status: 204 },
    body: { envelope: { iv: 'i', data: 'd' } } },
];

test('the calls cover every method of the relay client', () => {
  const named = new Set(calls.map((c) => c.method ?? c.name));
  assert.deepEqual(Object.keys(createRelay({ fetch: async () => {} })).filter((m) => !named.has(m)), []);
});

for (const c of calls) {
  test(`${c.name}: a body goes out as JSON labelled so`, async () => {
    const f = fakeFetch([c.answer]);
    await createRelay({ fetch: f.fetch })[c.method ?? c.name](...c.args);
    assert.equal(f.calls.length, 1);
    const sent = f.calls[0];
    if (c.body === undefined) {
      assert.equal(sent.body, undefined);
      return;
    }
    assert.equal(new Headers(sent.headers).get('content-type'), 'application/json');
    assert.deepEqual(JSON.parse(sent.body), c.body);
  });
}
