// The shared wire-format vectors, read once for every test file.
import { readFileSync } from 'node:fs';

export const vectors = JSON.parse(readFileSync(new URL('../../tests/vectors/protocol.json', import.meta.url), 'utf8'));

export function hex(bytes) {
  return Buffer.from(bytes).toString('hex');
}

export function fromHex(text) {
  return new Uint8Array(Buffer.from(text, 'hex'));
}
