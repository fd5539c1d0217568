// End-to-end sealing of the offer and answer that pass through the
// connection service, byte for byte as the PC opens and seals them.

import { encode, decode } from './base64url.js';

const utf8 = new TextEncoder();
const signalLabel = 'MarshBeacon signal encryption v1';
const viewerLabel = 'MarshBeacon viewer v1';
const nonceBytes = 12;
const maxSealedBytes = 45000;

function subtle() {
  const s = globalThis.crypto?.subtle;
  if (!s) throw new SealError('This page must be opened over HTTPS to connect securely.');
  return s;
}

export class SealError extends Error {}

function labelled(label, text) {
  const a = utf8.encode(label);
  const b = utf8.encode(text);
  const out = new Uint8Array(a.length + 1 + b.length);
  out.set(a, 0);
  out.set(b, a.length + 1);  // the zero byte in between stays zero
  return out;
}

async function sha256(bytes) {
  return new Uint8Array(await subtle().digest('SHA-256', bytes));
}

// The secret text itself is hashed, not its decoded bytes.
export async function signalKeyBytes(secret) {
  return sha256(labelled(signalLabel, secret));
}

export function associatedData(room, kind) {
  return utf8.encode(`MarshBeacon v1|${room}|${kind}`);
}

async function cipherKey(secret, usage) {
  return subtle().importKey('raw', await signalKeyBytes(secret), { name: 'AES-GCM' }, false, [usage]);
}

// Seals text as it stands; nonce is only given by tests.
export async function sealText(room, secret, kind, text, nonce) {
  const iv = nonce ?? globalThis.crypto.getRandomValues(new Uint8Array(nonceBytes));
  const key = await cipherKey(secret, 'encrypt');
  const sealed = await subtle().encrypt(
    { name: 'AES-GCM', iv, additionalData: associatedData(room, kind), tagLength: 128 },
    key,
    utf8.encode(text),
  );
  return { iv: encode(iv), data: encode(new Uint8Array(sealed)) };
}

export async function seal(room, secret, kind, value, nonce) {
  return sealText(room, secret, kind, JSON.stringify(value), nonce);
}

// Opens an envelope into its JSON value; throws SealError with the same
// short texts the PC uses, so failures read alike on both ends.
export async function open(room, secret, kind, envelope) {
  const iv = decode(envelope?.iv);
  if (!iv || iv.length !== nonceBytes) throw new SealError('invalid negotiation nonce');
  const data = decode(envelope?.data);
  if (!data || data.length > maxSealedBytes) throw new SealError('invalid negotiation size');
  let plain;
  try {
    const key = await cipherKey(secret, 'decrypt');
    plain = await subtle().decrypt(
      { name: 'AES-GCM', iv, additionalData: associatedData(room, kind), tagLength: 128 },
      key,
      data,
    );
  } catch {
    throw new SealError('negotiation authentication failed');
  }
  const text = new TextDecoder().decode(plain);
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new SealError(`invalid negotiation message: ${e.message}`);
  }
}

// Proves to the connection service that we hold the link's secret without
// revealing it; the service only knows this token's SHA-256.
export async function viewerToken(secret) {
  return encode(await sha256(labelled(viewerLabel, secret)));
}

export async function digestHex(text) {
  const d = await sha256(utf8.encode(text));
  return Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('');
}
