import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { vectors, hex } from './vectors.mjs';
import { encode, decode } from '../lib/base64url.js';
import {
  associatedData, digestHex, open, seal, sealText, signalKeyBytes, SealError, viewerToken,
} from '../lib/sealing.js';

describe('sealing vectors', () => {
  for (const v of vectors.sealing) {
    test(`${v.kind}: key, associated data and sealed bytes`, async () => {
      assert.equal(hex(await signalKeyBytes(v.secret)), v.key_hex);
      assert.equal(new TextDecoder().decode(associatedData(v.room, v.kind)), v.aad);
      const nonce = decode(v.iv);
      assert.deepEqual(await sealText(v.room, v.secret, v.kind, v.plaintext, nonce), { iv: v.iv, data: v.data });
      // Sealing the value must give the same bytes: JSON.stringify keeps the key order.
      assert.deepEqual(await seal(v.room, v.secret, v.kind, JSON.parse(v.plaintext), nonce), { iv: v.iv, data: v.data });
    });

    test(`${v.kind}: opens to the plaintext`, async () => {
      assert.deepEqual(await open(v.room, v.secret, v.kind, { iv: v.iv, data: v.data }), JSON.parse(v.plaintext));
    });
  }
});

describe('open refuses', () => {
  const v = vectors.sealing.find((s) => s.kind === 'answer');
  const otherRoom = 'ZZECAwQFBgcICQoLDA0ODw';
  const otherSecret = 'QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8';
  const flipped = (() => {
    const d = decode(v.data);
    d[3] ^= 1;
    return encode(d);
  })();
  const cases = [
    { name: 'the wrong kind', room: v.room, secret: v.secret, kind: 'offer', env: v, error: 'negotiation authentication failed' },
    { name: 'another room', room: otherRoom, secret: v.secret, kind: v.kind, env: v, error: 'negotiation authentication failed' },
    { name: 'another secret', room: v.room, secret: otherSecret, kind: v.kind, env: v, error: 'negotiation authentication failed' },
    { name: 'an altered ciphertext', room: v.room, secret: v.secret, kind: v.kind, env: { iv: v.iv, data: flipped }, error: 'negotiation authentication failed' },
    { name: 'a padded nonce', room: v.room, secret: v.secret, kind: v.kind, env: { iv: `${v.iv}=`, data: v.data }, error: 'invalid negotiation nonce' },
    { name: 'a 16-byte nonce', room: v.room, secret: v.secret, kind: v.kind, env: { iv: encode(new Uint8Array(16)), data: v.data }, error: 'invalid negotiation nonce' },
    { name: 'a missing nonce', room: v.room, secret: v.secret, kind: v.kind, env: { data: v.data }, error: 'invalid negotiation nonce' },
    { name: 'standard base64 data', room: v.room, secret: v.secret, kind: v.kind, env: { iv: v.iv, data: 'ab+/' }, error: 'invalid negotiation size' },
    { name: '45,001 bytes of data', room: v.room, secret: v.secret, kind: v.kind, env: { iv: v.iv, data: encode(new Uint8Array(45001)) }, error: 'invalid negotiation size' },
    // Exactly at the limit the size passes and authentication decides.
    { name: '45,000 bytes of data', room: v.room, secret: v.secret, kind: v.kind, env: { iv: v.iv, data: encode(new Uint8Array(45000)) }, error: 'negotiation authentication failed' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await assert.rejects(open(c.room, c.secret, c.kind, c.env), (e) => e instanceof SealError && e.message === c.error);
    });
  }

  test('a random nonce round-trips and differs between seals', async () => {
    const value = { sdp: { type: 'answer', sdp: 'v=0\r\n' }, worldwide: false };
    const a = await seal(v.room, v.secret, 'answer', value);
    const b = await seal(v.room, v.secret, 'answer', value);
    assert.notEqual(a.iv, b.iv);
    assert.equal(decode(a.iv).length, 12);
    assert.deepEqual(await open(v.room, v.secret, 'answer', b), value);
  });
});

describe('tokens vectors', () => {
  const t = vectors.tokens;
  test('viewer token of the secret', async () => {
    assert.equal(await viewerToken(t.secret), t.viewer_token);
  });
  test('digests of the host and viewer tokens', async () => {
    assert.equal(await digestHex(t.host_token), t.digest_host_token);
    assert.equal(await digestHex(t.viewer_token), t.digest_viewer_token);
  });
});

describe('base64url', () => {
  test('round-trips every length across a block boundary', () => {
    for (let n = 0; n <= 7; n++) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => 250 - i * 37);
      const text = encode(bytes);
      assert.equal(text, Buffer.from(bytes).toString('base64url'));
      assert.deepEqual(decode(text), bytes);
    }
  });
  for (const bad of ['A', 'AB=', 'AB+/', 'A B', 'AB\u00e9C', 'AR']) {
    test(`refuses ${JSON.stringify(bad)}`, () => assert.equal(decode(bad), null));
  }
});
