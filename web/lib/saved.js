// Saved PCs: what a PC sends when it trusts this browser ("remembered"),
// kept per signed-in account, and the sealed commands this page leaves in
// a saved PC's mailbox at the connection service: "join" a room this page
// made, or "wake" another PC on its network.

import { randomText, shortIdPattern, tokenPattern } from './base64url.js';
import { digestHex, seal, viewerToken } from './sealing.js';
import { RelayError } from './relay.js';

export const savedTexts = {
  remembered: 'This PC is saved. Next time, choose it under Your PCs.',
  waking: 'Waking up the connection…',
  waiting: 'Waiting for the PC…',
  noAnswer: 'The PC did not answer. Make sure it is on and Quillmar is running.',
  noWaker: 'No other PC on the same network is online to wake this one. Start it by hand, or turn on another saved PC on its network first.',
  wakeSent: 'Wake-up sent. The PC may take a minute to start.',
  checkFailed: 'Could not check which of your PCs are online. Check your internet connection.',
  signedOut: 'Your sign-in is no longer valid. Open a new sign-in link to use Your PCs.',
  unknown: 'The connection service does not know this PC. Connect to it once with its QR code and choose Allow & trust at the PC to save it again.',
  tooMany: 'This PC was sent too many requests. Wait a minute, then try again.',
  unexpected: 'Something went wrong while contacting the PC. Try again.',
  removed: (name) => `${name} was removed from your account, so it is no longer under Your PCs.`,
  forgetQuestion: (name) => `Forget ${name} on this browser? To save it again, connect with its QR code and choose Allow & trust at the PC.`,
  // Once a saved PC's session is over there is no new code to ask for.
  unreachable: 'The PC allowed the connection, but this device could not reach it. Make sure both are on the same network, then try again.',
  unreachableWorldwide: 'The PC allowed the connection, but this device could not reach it through the worldwide relays. Check your internet connection, then try again.',
  lost: 'The connection to the PC was lost. Choose Connect under Your PCs to connect again.',
  ended: 'Disconnected. Choose Connect under Your PCs to connect again.',
};

export const stateTexts = { online: 'Online', busy: 'In use', offline: 'Offline' };

// The PC drops a command unless it expires within 60 s; 50 s leaves room
// for clocks that differ a little.
export const commandLifetimeMs = 50000;
// After the command's expiry the PC may still have taken it: one more poll
// of its mailbox, and its side of the connection to gather.
const takeGraceMs = 15000;
// A PC that does not trust this browser asks its person, who has a minute.
const decisionMs = 60000;

const accountPattern = /^[0-9a-f]{64}$/;
const macPattern = /^[0-9a-f]{2}(:[0-9a-f]{2}){5}$/;
const maxNameLength = 100;

function validName(name) {
  if (typeof name !== 'string') return null;
  const t = name.trim();
  const n = Array.from(t).length;
  if (n === 0 || n > maxNameLength || /[\u0000-\u001f\u007f]/.test(t)) return null;
  return t;
}

function validNetwork(text) {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\/(\d{1,2})$/.exec(typeof text === 'string' ? text : '');
  if (!m) return false;
  return m.slice(1, 5).every((o) => Number(o) <= 255) && Number(m[5]) <= 32;
}

// A record with the shape this page relies on, or null. The optional parts
// only serve waking, so a damaged one is left out rather than losing the PC.
export function savedRecord(device) {
  if (!device || typeof device !== 'object') return null;
  const { id, key, account } = device;
  const name = validName(device.name);
  if (typeof id !== 'string' || !shortIdPattern.test(id) || typeof key !== 'string' || !tokenPattern.test(key) ||
      typeof account !== 'string' || !accountPattern.test(account) || !name)
    return null;
  const record = { id, key, name, account, trusted: device.trusted === true, worldwide: device.worldwide === true };
  if (typeof device.computer_id === 'string' && shortIdPattern.test(device.computer_id)) record.computer_id = device.computer_id;
  const mac = typeof device.mac === 'string' ? device.mac.toLowerCase() : '';
  if (macPattern.test(mac)) record.mac = mac;
  if (validNetwork(device.network)) record.network = device.network;
  return record;
}

const storageKey = (account) => `quillmar.saved.${account}`;

export function listSaved(storage, account) {
  let list;
  try {
    list = JSON.parse(storage?.getItem(storageKey(account)) ?? '[]');
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list.map(savedRecord).filter((r) => r && r.account === account);
}

function writeSaved(storage, account, list) {
  try {
    if (list.length === 0) storage.removeItem(storageKey(account));
    else storage.setItem(storageKey(account), JSON.stringify(list));
    return true;
  } catch {
    return false;
  }
}

// Keeps the device of a "remembered" message for the signed-in account.
// It takes the place of the entry it was opened through ("replaces"), and
// the same id again updates its entry where it stands. Returns the stored
// record, or null when the message is not fit to keep.
export function storeRemembered(storage, account, device) {
  const record = savedRecord(device);
  if (!record || record.account !== account) return null;
  const replaces = device.replaces ?? '';
  if (replaces !== '' && (typeof replaces !== 'string' || !shortIdPattern.test(replaces))) return null;
  const list = listSaved(storage, account);
  const same = list.findIndex((r) => r.id === record.id);
  const at = same >= 0 || replaces === '' ? same : list.findIndex((r) => r.id === replaces);
  const next = list
    .map((r, i) => (i === at ? record : r))
    .filter((r, i) => i === at || (r.id !== record.id && r.id !== replaces));
  if (at < 0) next.push(record);
  return writeSaved(storage, account, next) ? record : null;
}

export function forgetSaved(storage, account, id) {
  const list = listSaved(storage, account);
  const kept = list.filter((r) => r.id !== id);
  if (kept.length !== list.length) writeSaved(storage, account, kept);
}

// A PC that trusted this browser in a worldwide session is reached through
// the service's relays from anywhere; the PC takes a worldwide join from no
// other record.
export function joinsWorldwide(record) {
  return record.trusted === true && record.worldwide === true;
}

// Keys in the order the PC writes them, so both ends seal the same bytes.
// random is only given by tests.
export function joinCommand(now, { worldwide = false, random = globalThis.crypto } = {}) {
  return {
    action: 'join',
    expires_at: now + commandLifetimeMs,
    host_token: randomText(32, random),
    room: randomText(16, random),
    secret: randomText(32, random),
    worldwide,
  };
}

// Null when the target never told its network address.
export function wakeCommand(target, now) {
  if (!target.mac || !target.network) return null;
  return { action: 'wake', expires_at: now + commandLifetimeMs, mac: target.mac, network: target.network };
}

// Only the record's own PC can open it: the record id stands for the room
// and the record key for the secret. nonce is only given by tests.
export function sealCommand(record, command, nonce) {
  return seal(record.id, record.key, 'saved-command', command, nonce);
}

// The registration of a join command's room at the service, which keeps
// only digests of the two tokens.
export async function roomRegistration(join) {
  return {
    id: join.room,
    host_hash: await digestHex(join.host_token),
    viewer_hash: await digestHex(await viewerToken(join.secret)),
    worldwide: join.worldwide === true,
  };
}

// When to stop waiting for the PC's answer to a join, in ms since epoch.
export function answerDeadline(join, record) {
  return join.expires_at + takeGraceMs + (record.trusted ? 0 : decisionMs);
}

export function pcState(pc) {
  if (!pc?.online) return 'offline';
  return pc.busy ? 'busy' : 'online';
}

// Another saved PC of the same account on the target's network that the
// service sees online, or null. pcs is the service's list (null: unknown).
export function wakeHelper(target, records, pcs) {
  if (!target.mac || !target.network || !pcs) return null;
  const online = new Set(pcs.filter((p) => p.online).map((p) => p.id));
  return records.find((r) => r.id !== target.id && r.account === target.account && r.network === target.network &&
    online.has(r.id)) ?? null;
}

// What the home screen shows for each saved PC: its state (null while the
// service's view is unknown) and the PC that could wake it, only when it
// is offline.
export function savedView(records, pcs) {
  const byId = new Map((pcs ?? []).map((p) => [p.id, p]));
  return records.map((record) => {
    const state = pcs ? pcState(byId.get(record.id)) : null;
    return { record, state, helper: state === 'offline' ? wakeHelper(record, records, pcs) : null };
  });
}

// The service removed the record for good; the page forgets it too.
export function removedAtService(e) {
  return e instanceof RelayError && e.status === 404 && e.code === 'saved_pc_missing';
}

// The sentence for a refused command to the saved PC called name.
export function commandErrorText(e, name) {
  if (!(e instanceof RelayError)) return savedTexts.unexpected;
  if (removedAtService(e)) return savedTexts.removed(name);
  switch (e.status) {
    case 401:
      return savedTexts.signedOut;
    case 404:
      return savedTexts.unknown;
    case 429:
      return savedTexts.tooMany;
    default:
      return e.message;  // no network, or the service's status in words
  }
}
