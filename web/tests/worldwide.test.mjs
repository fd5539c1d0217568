import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { fakeFetch } from './fake_fetch.mjs';
import { RelayError, createRelay, statusText, unreachableText } from '../lib/relay.js';
import { peerOptions, worldwidePlan, worldwideTexts } from '../lib/worldwide.js';

const room = 'AAECAwQFBgcICQoLDA0ODw';
const secret = 'ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8';
const savedID = 'EBESExQVFhcYGRobHB0eHw';
const iceServers = [
  { urls: ['turn:203.0.113.5:3478?transport=udp', 'turns:relay.example:5349'], username: '1700000000:acct', credential: 'c2VjcmV0' },
];
const lease = { ice_servers: iceServers, expires_at: 1700000600000 };

describe('worldwide lease', () => {
  test('asked for the room with the credential; the servers come back as sent', async () => {
    const f = fakeFetch([{ status: 200, body: lease }, { status: 200, body: lease }]);
    const relay = createRelay({ base: 'https://r.example', fetch: f.fetch });
    const got = await relay.worldwideLease(room, 'cred');
    assert.deepEqual(got, { iceServers, expiresAt: 1700000600000 });
    assert.equal(f.calls[0].url, `https://r.example/api/worldwide/${room}`);
    assert.equal(f.calls[0].method, 'POST');
    assert.equal(f.calls[0].headers.Authorization, 'Bearer cred');
    assert.deepEqual(JSON.parse(f.calls[0].body), {});
    await relay.worldwideLease(room, 'cred', savedID);
    assert.deepEqual(JSON.parse(f.calls[1].body), { saved_id: savedID });
  });

  const sentence = (status, error) => ({ status, body: { error } });
  const refusals = [
    { name: 'no valid credential', answer: sentence(401, 'Sign in again to use worldwide access.'), status: 401 },
    { name: 'not a worldwide room', answer: sentence(403, 'This room is not a worldwide room.'), status: 403 },
    { name: 'lease withdrawn', answer: sentence(403, 'Worldwide access for this room was withdrawn.'), status: 403 },
    { name: 'no such room', answer: sentence(404, 'This pairing code has expired.'), status: 404 },
    { name: 'another account', answer: sentence(409, 'Another account already uses this room.'), status: 409 },
    { name: 'not set up', answer: sentence(503, 'Worldwide access is not set up on this connection service.'), status: 503 },
    { name: 'refusal without a sentence', answer: { status: 502 }, status: 502, text: statusText(502) },
    { name: 'empty sentence', answer: sentence(503, ''), status: 503, text: statusText(503) },
    { name: 'no network', answer: new TypeError('Failed to fetch'), status: 0, text: unreachableText },
  ];
  for (const c of refusals) {
    const text = c.text ?? c.answer.body.error;
    test(`lease refused: ${c.name}`, async () => {
      const relay = createRelay({ fetch: fakeFetch([c.answer]).fetch });
      await assert.rejects(relay.worldwideLease(room, 'cred'),
        (e) => e instanceof RelayError && e.status === c.status && e.message === text);
    });
    if (c.status === 0) continue;
    test(`giving back refused: ${c.name}`, async () => {
      const relay = createRelay({ fetch: fakeFetch([c.answer]).fetch });
      await assert.rejects(relay.endWorldwide(room, 'cred'),
        (e) => e instanceof RelayError && e.status === c.status && e.message === text);
    });
  }

  // A lease the browser could not use must not reach RTCPeerConnection.
  const server = iceServers[0];
  const malformed = [
    { name: 'no body', body: undefined },
    { name: 'no servers', body: { ice_servers: [], expires_at: 1 } },
    { name: 'servers not a list', body: { ice_servers: server, expires_at: 1 } },
    { name: 'server without credential', body: { ice_servers: [{ urls: server.urls, username: 'u' }], expires_at: 1 } },
    { name: 'server without addresses', body: { ice_servers: [{ ...server, urls: [] }], expires_at: 1 } },
    { name: 'address not text', body: { ice_servers: [{ ...server, urls: [5] }], expires_at: 1 } },
    { name: 'no expiry', body: { ice_servers: iceServers } },
    { name: 'expiry as text', body: { ice_servers: iceServers, expires_at: '1700000600000' } },
  ];
  for (const c of malformed) {
    test(`lease not usable: ${c.name}`, async () => {
      const relay = createRelay({ fetch: fakeFetch([{ status: 200, body: c.body }]).fetch });
      await assert.rejects(relay.worldwideLease(room, 'cred'), (e) => e instanceof RelayError && e.message === statusText(200));
    });
  }

  test('a single address as text is taken as the browser takes it', async () => {
    const single = { ice_servers: [{ ...server, urls: 'turn:203.0.113.5:3478' }], expires_at: 5 };
    const relay = createRelay({ fetch: fakeFetch([{ status: 200, body: single }]).fetch });
    assert.deepEqual((await relay.worldwideLease(room, 'cred')).iceServers, single.ice_servers);
  });

  test('given back with the credential, in a request that outlives the page', async () => {
    const f = fakeFetch([{ status: 204 }]);
    await createRelay({ base: 'https://r.example', fetch: f.fetch }).endWorldwide(room, 'cred');
    assert.equal(f.calls[0].url, `https://r.example/api/worldwide/${room}`);
    assert.equal(f.calls[0].method, 'DELETE');
    assert.equal(f.calls[0].headers.Authorization, 'Bearer cred');
    assert.equal(f.calls[0].body, undefined);
    assert.equal(f.calls[0].keepalive, true);
  });
});

describe('connecting a link', () => {
  const account = { credential: 'cred', account: 'a'.repeat(64) };
  const link = { room, secret, worldwide: false };
  const cases = [
    { name: 'same network, signed out', link, account: null, want: { worldwide: false } },
    { name: 'same network, signed in', link, account, want: { worldwide: false } },
    { name: 'worldwide, signed out', link: { ...link, worldwide: true }, account: null, want: { error: worldwideTexts.signIn } },
    { name: 'worldwide, account without credential', link: { ...link, worldwide: true }, account: { account: 'a'.repeat(64) },
      want: { error: worldwideTexts.signIn } },
    { name: 'worldwide from a QR code', link: { ...link, worldwide: true }, account,
      want: { worldwide: true, credential: 'cred', savedID: '' } },
    { name: 'worldwide to a saved PC', link: { ...link, worldwide: true, savedID }, account,
      want: { worldwide: true, credential: 'cred', savedID } },
  ];
  for (const c of cases) {
    test(c.name, () => {
      assert.deepEqual(worldwidePlan(c.link, c.account), c.want);
    });
  }

  test('a lease makes the peer relay-only with its servers untouched; no lease adds nothing', () => {
    const opts = peerOptions({ iceServers, expiresAt: 1 });
    assert.equal(opts.iceServers, iceServers);
    assert.equal(opts.iceTransportPolicy, 'relay');
    assert.deepEqual(peerOptions(null), {});
  });
});
