import { test } from 'node:test';
import assert from 'node:assert/strict';

import { parseFragment, badLinkText, badSignInText } from '../lib/link.js';

const room = 'AAECAwQFBgcICQoLDA0ODw';
const secret = 'ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8';

const cases = [
  { name: 'plain link', hash: `#connect=${room}.${secret}`, want: { kind: 'connect', room, secret, worldwide: false } },
  { name: 'worldwide link', hash: `#connect=${room}.${secret}&worldwide=1`, want: { kind: 'connect', room, secret, worldwide: true } },
  { name: 'without the leading #', hash: `connect=${room}.${secret}`, want: { kind: 'connect', room, secret, worldwide: false } },
  { name: 'worldwide flag other than 1', hash: `#connect=${room}.${secret}&worldwide=0`, want: { kind: 'invalid', error: badLinkText } },
  { name: 'no dot between room and secret', hash: `#connect=${room}${secret}`, want: { kind: 'invalid', error: badLinkText } },
  { name: 'a third part', hash: `#connect=${room}.${secret}.x`, want: { kind: 'invalid', error: badLinkText } },
  { name: 'room one character short', hash: `#connect=${room.slice(1)}.${secret}`, want: { kind: 'invalid', error: badLinkText } },
  { name: 'secret one character long', hash: `#connect=${room}.${secret}A`, want: { kind: 'invalid', error: badLinkText } },
  { name: 'padded secret', hash: `#connect=${room}.${secret.slice(0, 42)}=`, want: { kind: 'invalid', error: badLinkText } },
  { name: 'standard base64 in the room', hash: `#connect=${room.slice(0, 21)}+.${secret}`, want: { kind: 'invalid', error: badLinkText } },
  { name: 'empty connect value', hash: '#connect=', want: { kind: 'invalid', error: badLinkText } },
  { name: 'sign-in link', hash: `#signin=${secret}`, want: { kind: 'signin', code: secret } },
  { name: 'sign-in code too short', hash: '#signin=short', want: { kind: 'invalid', error: badSignInText } },
  { name: 'empty fragment', hash: '', want: { kind: 'none' } },
  { name: 'bare #', hash: '#', want: { kind: 'none' } },
  { name: 'unrelated fragment', hash: '#settings', want: { kind: 'none' } },
];

for (const c of cases) {
  test(c.name, () => {
    assert.deepEqual(parseFragment(c.hash), c.want);
  });
}
