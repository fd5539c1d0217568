// The page is opened from the PC's pairing link, /app#connect=ROOM.SECRET
// (plus &worldwide=1), or from an account's sign-in link, /app#signin=CODE.
// Both live in the fragment so the connection service never sees them.

import { shortIdPattern, tokenPattern } from './base64url.js';

export const badLinkText = 'This pairing link is incomplete or damaged. Scan the QR code on the PC again.';
export const badSignInText = 'This sign-in link is incomplete or damaged. Ask for a new one.';

// {kind: 'connect', room, secret, worldwide} | {kind: 'signin', code} |
// {kind: 'none'} | {kind: 'invalid', error}
export function parseFragment(hash) {
  const text = String(hash ?? '').replace(/^#/, '');
  if (text === '') return { kind: 'none' };
  const params = new Map();
  for (const part of text.split('&')) {
    const eq = part.indexOf('=');
    if (eq <= 0) continue;
    params.set(part.slice(0, eq), part.slice(eq + 1));
  }
  if (params.has('connect')) {
    const [room, secret, ...extra] = params.get('connect').split('.');
    const worldwide = params.get('worldwide');
    if (extra.length || !shortIdPattern.test(room ?? '') || !tokenPattern.test(secret ?? '') ||
        (worldwide !== undefined && worldwide !== '1'))
      return { kind: 'invalid', error: badLinkText };
    return { kind: 'connect', room, secret, worldwide: worldwide === '1' };
  }
  if (params.has('signin')) {
    const code = params.get('signin');
    if (!tokenPattern.test(code)) return { kind: 'invalid', error: badSignInText };
    return { kind: 'signin', code };
  }
  return { kind: 'none' };
}
