import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { fakeFetch } from './fake_fetch.mjs';
import { vectors } from './vectors.mjs';
import { decode } from '../lib/base64url.js';
import { SealError, digestHex, open, viewerToken } from '../lib/sealing.js';
import { RelayError, createRelay, statusText, unreachableText } from '../lib/relay.js';
import {
  answerDeadline, commandErrorText, commandLifetimeMs, forgetSaved, joinCommand, joinsWorldwide, listSaved,
  removedAtService,
  roomRegistration, savedTexts, savedView, sealCommand, storeRemembered, wakeCommand, wakeHelper,
} from '../lib/saved.js';

const account = vectors.computer.account;
const otherAccount = 'f'.repeat(64);
const ids = ['EBESExQVFhcYGRobHB0eHw', 'AAECAwQFBgcICQoLDA0ODw', 'ZbYGc9btiEvwHCwiLYKtoA', 'ICEiIyQlJicoKSorLC0uLw', 'MDEyMzQ1Njc4OTo7PD0-Pw'];
const key = vectors.tokens.host_token;

function device(id, extra = {}) {
  return { id, key, name: `PC ${id.slice(0, 4)}`, account, trusted: true, worldwide: false, replaces: '', ...extra };
}

function memoryStorage(init = {}) {
  const m = new Map(Object.entries(init));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k), m };
}

const idsOf = (storage, acc = account) => listSaved(storage, acc).map((r) => r.id);

describe('saved PCs kept in the browser', () => {
  test('a new id is added, the same id updates in place, "replaces" takes the old entry\'s place', () => {
    const s = memoryStorage();
    const [a, b, c, d, e] = ids;
    for (const id of [a, b, c]) assert.ok(storeRemembered(s, account, device(id)));
    assert.deepEqual(idsOf(s), [a, b, c]);

    storeRemembered(s, account, device(b, { name: 'Renamed' }));
    assert.deepEqual(idsOf(s), [a, b, c]);
    assert.equal(listSaved(s, account)[1].name, 'Renamed');

    storeRemembered(s, account, device(d, { replaces: b }));
    assert.deepEqual(idsOf(s), [a, d, c]);

    // A "replaces" this browser never had is simply a new PC.
    storeRemembered(s, account, device(e, { replaces: b }));
    assert.deepEqual(idsOf(s), [a, d, c, e]);

    // Both known: the entry with the same id stays where it is, the replaced one goes.
    storeRemembered(s, account, device(d, { replaces: c, name: 'Again' }));
    assert.deepEqual(idsOf(s), [a, d, e]);
    assert.equal(listSaved(s, account)[1].name, 'Again');
  });

  test('the kept record has what the page needs and nothing of the message\'s bookkeeping', () => {
    const s = memoryStorage();
    const kept = storeRemembered(s, account, device(ids[0], {
      name: '  DESK-01 ', computer_id: vectors.computer.computer_id, mac: '01:23:45:67:89:AB', network: '192.168.1.0/24',
      trusted: false, worldwide: true,
    }));
    const want = {
      id: ids[0], key, name: 'DESK-01', account, trusted: false, worldwide: true,
      computer_id: vectors.computer.computer_id, mac: '01:23:45:67:89:ab', network: '192.168.1.0/24',
    };
    assert.deepEqual(kept, want);
    assert.deepEqual(listSaved(s, account), [want]);
  });

  const malformed = [
    { name: 'no device', device: null },
    { name: 'an id of 21 characters', device: device(ids[0].slice(1)) },
    { name: 'an id in standard base64', device: device(`${ids[0].slice(0, 21)}+`) },
    { name: 'a key of 42 characters', device: device(ids[0], { key: key.slice(1) }) },
    { name: 'a key of 44 characters', device: device(ids[0], { key: `${key}A` }) },
    { name: 'a padded key', device: device(ids[0], { key: `${key.slice(0, 42)}=` }) },
    { name: 'an upper-case account', device: device(ids[0], { account: account.toUpperCase() }), signedIn: account.toUpperCase() },
    { name: 'an account of 63 digits', device: device(ids[0], { account: account.slice(1) }) },
    { name: 'another account than the one signed in', device: device(ids[0], { account: otherAccount }) },
    { name: 'an empty name', device: device(ids[0], { name: '   ' }) },
    { name: 'a name that is not text', device: device(ids[0], { name: 7 }) },
    { name: 'a name with a line break', device: device(ids[0], { name: 'a\nb' }) },
    { name: 'a damaged "replaces"', device: device(ids[0], { replaces: 'x' }) },
    { name: '"replaces" that is not text', device: device(ids[0], { replaces: 5 }) },
  ];
  for (const c of malformed) {
    test(`a "remembered" message with ${c.name} is ignored`, () => {
      const s = memoryStorage();
      storeRemembered(s, account, device(ids[1]));
      const before = new Map(s.m);
      assert.equal(storeRemembered(s, c.signedIn ?? account, c.device), null);
      assert.deepEqual(s.m, before);
    });
  }

  const optional = [
    { field: 'mac', value: '01:23:45:67:89', kept: false },
    { field: 'mac', value: '01-23-45-67-89-ab', kept: false },
    { field: 'network', value: '10.0.0.0/8', kept: true },
    { field: 'network', value: '192.168.1.0/33', kept: false },
    { field: 'network', value: '256.168.1.0/24', kept: false },
    { field: 'network', value: '192.168.1.0', kept: false },
    { field: 'computer_id', value: 'short', kept: false },
  ];
  for (const c of optional) {
    test(`${c.field} ${JSON.stringify(c.value)} is ${c.kept ? 'kept' : 'left out, the PC still saved'}`, () => {
      const s = memoryStorage();
      const kept = storeRemembered(s, account, device(ids[0], { [c.field]: c.value }));
      assert.equal(kept.id, ids[0]);
      assert.equal(kept[c.field], c.kept ? c.value : undefined);
    });
  }

  test('each account has its own list', () => {
    const s = memoryStorage();
    storeRemembered(s, account, device(ids[0]));
    storeRemembered(s, otherAccount, device(ids[1], { account: otherAccount }));
    assert.deepEqual(idsOf(s), [ids[0]]);
    assert.deepEqual(idsOf(s, otherAccount), [ids[1]]);
  });

  test('forgetting removes only that PC, and the last one leaves nothing behind', () => {
    const s = memoryStorage();
    storeRemembered(s, account, device(ids[0]));
    storeRemembered(s, account, device(ids[1]));
    forgetSaved(s, account, ids[0]);
    assert.deepEqual(idsOf(s), [ids[1]]);
    forgetSaved(s, account, ids[1]);
    assert.equal(s.m.size, 0);
  });

  test('a damaged list reads as the PCs still fit to use, and storing mends it', () => {
    const key0 = `quillmar.saved.${account}`;
    assert.deepEqual(listSaved(memoryStorage({ [key0]: '{' }), account), []);
    assert.deepEqual(listSaved(memoryStorage({ [key0]: '{"id":1}' }), account), []);
    const s = memoryStorage({ [key0]: JSON.stringify([null, device(ids[0]), { id: ids[1] }, device(ids[2], { account: otherAccount })]) });
    assert.deepEqual(idsOf(s), [ids[0]]);
    storeRemembered(s, account, device(ids[3]));
    assert.deepEqual(JSON.parse(s.m.get(key0)).map((r) => r.id), [ids[0], ids[3]]);
  });

  test('storage that refuses to write keeps nothing and says so', () => {
    const s = { getItem: () => null, setItem() { throw new Error('quota'); }, removeItem() {} };
    assert.equal(storeRemembered(s, account, device(ids[0])), null);
  });
});

// Deterministic bytes, different on every call.
function countingRandom() {
  let next = 0;
  return {
    getRandomValues(bytes) {
      for (let i = 0; i < bytes.length; i++) bytes[i] = (next++ * 7) & 255;
      return bytes;
    },
  };
}

describe('commands for a saved PC', () => {
  const target = { id: ids[0], key, name: 'Target', account, trusted: true, mac: '01:23:45:67:89:ab', network: '192.168.1.0/24' };
  const helper = { id: ids[1], key: vectors.tokens.secret, name: 'Helper', account, trusted: true, network: '192.168.1.0/24' };

  test('a wake-up seals byte for byte as the PC expects', async () => {
    const v = vectors.sealing.find((s) => s.kind === 'saved-command');
    const want = JSON.parse(v.plaintext);
    const command = wakeCommand({ ...target, mac: want.mac, network: want.network }, want.expires_at - commandLifetimeMs);
    assert.deepEqual(command, want);
    assert.deepEqual(await sealCommand({ id: v.room, key: v.secret }, command, decode(v.iv)), { iv: v.iv, data: v.data });
  });

  test('a wake-up opens only with the helper\'s record, never the sleeping PC\'s', async () => {
    const envelope = await sealCommand(helper, wakeCommand(target, 1000));
    assert.deepEqual(await open(helper.id, helper.key, 'saved-command', envelope),
      { action: 'wake', expires_at: 1000 + commandLifetimeMs, mac: target.mac, network: target.network });
    await assert.rejects(open(target.id, target.key, 'saved-command', envelope), SealError);
  });

  test('a PC that never told its network address cannot be woken', () => {
    assert.equal(wakeCommand({ ...target, mac: undefined }, 0), null);
    assert.equal(wakeCommand({ ...target, network: undefined }, 0), null);
  });

  test('a join names a fresh room, secret and host token and expires in 50 s', () => {
    const now = 1765000000000;
    const a = joinCommand(now, { random: countingRandom() });
    assert.deepEqual(Object.keys(a), ['action', 'expires_at', 'host_token', 'room', 'secret', 'worldwide']);
    assert.equal(a.action, 'join');
    assert.equal(a.expires_at, now + 50000);
    assert.equal(a.worldwide, false);
    assert.match(a.room, /^[A-Za-z0-9_-]{22}$/);
    assert.match(a.secret, /^[A-Za-z0-9_-]{43}$/);
    assert.match(a.host_token, /^[A-Za-z0-9_-]{43}$/);
    assert.notEqual(a.secret, a.host_token);
    const b = joinCommand(now);
    const c = joinCommand(now);
    assert.notEqual(b.room, c.room);
    assert.notEqual(b.secret, c.secret);
  });

  test('a join opens with the record\'s id and key as the PC opens it, and as nothing else', async () => {
    const join = joinCommand(5000);
    const envelope = await sealCommand(target, join);
    assert.deepEqual(await open(target.id, target.key, 'saved-command', envelope), join);
    await assert.rejects(open(target.id, target.key, 'offer', envelope), SealError);
    await assert.rejects(open(helper.id, target.key, 'saved-command', envelope), SealError);
    await assert.rejects(open(target.id, helper.key, 'saved-command', envelope), SealError);
  });

  test('the room is registered with the digests of the join\'s host token and viewer token', async () => {
    const t = vectors.tokens;
    for (const worldwide of [false, true]) {
      const join = { ...joinCommand(0, { worldwide }), secret: t.secret, host_token: t.host_token };
      assert.deepEqual(await roomRegistration(join),
        { id: join.room, host_hash: t.digest_host_token, viewer_hash: t.digest_viewer_token, worldwide });
    }
  });

  test('only a PC that trusted this browser in a worldwide session is joined worldwide', () => {
    for (const [trusted, worldwide, expected] of [[true, true, true], [true, false, false], [false, true, false],
      [false, false, false]]) {
      assert.equal(joinsWorldwide({ ...target, trusted, worldwide }), expected, `trusted ${trusted}, worldwide ${worldwide}`);
    }
    assert.equal(joinCommand(0, { worldwide: true }).worldwide, true);
  });

  test('the wait for the answer outlasts the command; an untrusted PC gets its person\'s minute', () => {
    const join = joinCommand(0);
    const trusted = answerDeadline(join, { trusted: true });
    assert.ok(trusted > join.expires_at);
    assert.ok(answerDeadline(join, { trusted: false }) >= trusted + 60000);
  });
});

describe('which saved PC can wake a sleeping one', () => {
  const net = '192.168.1.0/24';
  const rec = (id, extra = {}) => ({ id, key, name: id.slice(0, 4), account, trusted: true, network: net, ...extra });
  const target = rec(ids[0], { mac: '01:23:45:67:89:ab' });
  const sameNet = rec(ids[1]);
  const otherNet = rec(ids[2], { network: '10.0.0.0/8' });
  const otherAccountPc = rec(ids[3], { account: otherAccount });
  const records = [target, sameNet, otherNet, otherAccountPc];
  const pc = (id, online, busy = false) => ({ id, name: '', computer_id: '', online, busy, last_seen: 0 });

  const cases = [
    { name: 'an online PC on the same network', pcs: [pc(ids[1], true)], want: sameNet },
    { name: 'a PC in use still sends it', pcs: [pc(ids[1], true, true)], want: sameNet },
    { name: 'the same-network PC offline', pcs: [pc(ids[1], false), pc(ids[2], true)], want: null },
    { name: 'only a PC on another network online', pcs: [pc(ids[2], true)], want: null },
    { name: 'only another account\'s PC online', pcs: [pc(ids[3], true)], want: null },
    { name: 'only the target itself online', pcs: [pc(ids[0], true)], want: null },
    { name: 'the service\'s view unknown', pcs: null, want: null },
  ];
  for (const c of cases) {
    test(c.name, () => assert.equal(wakeHelper(target, records, c.pcs), c.want));
  }

  test('a target without its MAC address has no helper', () => {
    assert.equal(wakeHelper({ ...target, mac: undefined }, records, [pc(ids[1], true)]), null);
  });

  test('the home screen shows each state, and Wake only for an offline PC someone can wake', () => {
    const view = savedView([target, sameNet, otherNet], [pc(ids[1], true, true), pc(ids[2], false)]);
    assert.deepEqual(view.map((v) => [v.record.id, v.state, v.helper?.id ?? null]), [
      [ids[0], 'offline', ids[1]],  // not listed by the service at all
      [ids[1], 'busy', null],
      [ids[2], 'offline', null],
    ]);
    const awake = savedView([target, sameNet], [pc(ids[0], true), pc(ids[1], true)]);
    assert.deepEqual(awake.map((v) => [v.state, v.helper]), [['online', null], ['online', null]]);
    assert.deepEqual(savedView([target], null), [{ record: target, state: null, helper: null }]);
  });
});

describe('what the person is told', () => {
  const removed = new RelayError(statusText(404), 404, 'saved_pc_missing');
  const cases = [
    { name: 'the PC removed at the service', error: removed, text: savedTexts.removed('DESK-01'), gone: true },
    { name: 'an unknown PC', error: new RelayError(statusText(404), 404, ''), text: savedTexts.unknown },
    { name: 'another code with 404', error: new RelayError(statusText(404), 404, 'other'), text: savedTexts.unknown },
    { name: 'a sign-in no longer valid', error: new RelayError(statusText(401), 401), text: savedTexts.signedOut },
    { name: 'too many commands', error: new RelayError(statusText(429), 429), text: savedTexts.tooMany },
    { name: 'a busy service', error: new RelayError(statusText(503), 503), text: statusText(503) },
    { name: 'no network', error: new RelayError(unreachableText), text: unreachableText },
    { name: 'a fault in the page', error: new TypeError('x is undefined'), text: savedTexts.unexpected },
  ];
  for (const c of cases) {
    test(c.name, () => {
      assert.equal(commandErrorText(c.error, 'DESK-01'), c.text);
      assert.equal(removedAtService(c.error), Boolean(c.gone));
    });
  }

  test('the removal names the PC', () => {
    assert.match(savedTexts.removed('DESK-01'), /^DESK-01 was removed/);
  });

  test('every text is a full sentence', () => {
    for (const [name, t] of Object.entries(savedTexts)) {
      const text = typeof t === 'function' ? t('DESK-01') : t;
      assert.match(text, /^[A-Z].*[.…?]$/, name);
    }
  });
});

describe('connection service calls for saved PCs', () => {
  test('the list is asked with the credential; entries of another shape are left out', async () => {
    const good = { id: ids[0], name: 'DESK-01', computer_id: vectors.computer.computer_id, online: true, busy: false, last_seen: 17 };
    const f = fakeFetch([{ status: 200, body: { pcs: [good, null, { id: ids[1], online: 'yes', busy: false }, { id: ids[2], online: false, busy: true }] } }]);
    const pcs = await createRelay({ base: 'https://r.example', fetch: f.fetch }).savedList('cred');
    assert.equal(f.calls[0].url, 'https://r.example/api/saved');
    assert.equal(f.calls[0].method, 'GET');
    assert.equal(f.calls[0].headers.Authorization, 'Bearer cred');
    assert.deepEqual(pcs, [good, { id: ids[2], name: '', computer_id: '', online: false, busy: true, last_seen: 0 }]);
  });

  const listRefusals = [
    { name: 'a credential no longer valid', answer: { status: 401, body: { error: 'A valid bearer token is required.' } }, status: 401, text: statusText(401) },
    { name: 'an answer without the list', answer: { status: 200, body: {} }, status: 200, text: statusText(200) },
    { name: 'no network', answer: new TypeError('Failed to fetch'), status: 0, text: unreachableText },
  ];
  for (const c of listRefusals) {
    test(`the list: ${c.name}`, async () => {
      const relay = createRelay({ fetch: fakeFetch([c.answer]).fetch });
      await assert.rejects(relay.savedList('cred'), (e) => e instanceof RelayError && e.status === c.status && e.message === c.text);
    });
  }

  test('a command goes to the record\'s mailbox with the credential', async () => {
    const f = fakeFetch([{ status: 204 }]);
    await createRelay({ fetch: f.fetch }).putCommand(ids[0], 'cred', { iv: 'a', data: 'b' });
    assert.equal(f.calls[0].url, `/api/saved/${ids[0]}/command`);
    assert.equal(f.calls[0].method, 'PUT');
    assert.equal(f.calls[0].headers.Authorization, 'Bearer cred');
    assert.deepEqual(JSON.parse(f.calls[0].body), { envelope: { iv: 'a', data: 'b' } });
  });

  const commandRefusals = [
    { name: 'the PC removed', answer: { status: 404, body: { code: 'saved_pc_missing' } }, status: 404, code: 'saved_pc_missing' },
    { name: 'an unknown PC', answer: { status: 404, body: { error: 'Not found.' } }, status: 404, code: '' },
    { name: 'too many commands', answer: { status: 429, body: { error: 'Too many.' } }, status: 429, code: '' },
    { name: 'a body the service refused', answer: { status: 400 }, status: 400, code: '' },
  ];
  for (const c of commandRefusals) {
    test(`a command refused: ${c.name}`, async () => {
      const relay = createRelay({ fetch: fakeFetch([c.answer]).fetch });
      await assert.rejects(relay.putCommand(ids[0], 'cred', {}),
        (e) => e instanceof RelayError && e.status === c.status && e.code === c.code && e.message === statusText(c.status));
    });
  }

  test('a room is registered without a credential; one already there counts as registered', async () => {
    const registration = { id: ids[0], host_hash: 'a'.repeat(64), viewer_hash: 'b'.repeat(64), worldwide: false };
    const f = fakeFetch([{ status: 201, body: {} }, { status: 409, body: {} }, { status: 503, body: {} }]);
    const relay = createRelay({ fetch: f.fetch });
    await relay.ensureRoom(registration);
    assert.equal(f.calls[0].url, '/api/pairings');
    assert.equal(f.calls[0].method, 'POST');
    assert.equal(f.calls[0].headers.Authorization, undefined);
    assert.deepEqual(JSON.parse(f.calls[0].body), registration);
    await relay.ensureRoom(registration);
    await assert.rejects(relay.ensureRoom(registration), (e) => e instanceof RelayError && e.status === 503);
  });

  test('what reaches the service lets the PC open the room the page registered', async () => {
    const record = { id: ids[0], key, name: 'DESK-01', account, trusted: true };
    const f = fakeFetch([{ status: 201, body: {} }, { status: 204 }]);
    const relay = createRelay({ fetch: f.fetch });
    const join = joinCommand(Date.now());
    await relay.ensureRoom(await roomRegistration(join));
    await relay.putCommand(record.id, 'cred', await sealCommand(record, join));

    const registered = JSON.parse(f.calls[0].body);
    const command = await open(record.id, record.key, 'saved-command', JSON.parse(f.calls[1].body).envelope);
    assert.equal(command.room, registered.id);
    assert.equal(await digestHex(command.host_token), registered.host_hash);
    assert.equal(await digestHex(await viewerToken(command.secret)), registered.viewer_hash);
  });
});
