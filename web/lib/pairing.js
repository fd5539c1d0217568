// What the controller puts into the room and how it waits for the PC's
// answer, kept apart from WebRTC and the page so it can run anywhere.

import { open, SealError } from './sealing.js';
import { RelayError, expiredText } from './relay.js';
import { randomText, shortIdPattern } from './base64url.js';

export const qualities = ['saver', 'smooth', 'fast'];
export const unverifiedAnswerText = "The PC's answer could not be verified. Generate a new code on the PC.";
export const nameRuleText = 'Enter a name of 1 to 50 characters so the person at the PC knows who is asking.';

// The trimmed name the PC will accept, or null: it silently ignores names
// that are empty, longer than 50 characters or hold control characters,
// bidirectional overrides or line separators (which could make its question
// read otherwise).
export function validName(name) {
  const t = String(name ?? '').trim();
  const n = Array.from(t).length;
  if (n === 0 || n > 50 || /[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069\u2028\u2029]/.test(t)) return null;
  return t;
}

export function defaultName(userAgent = '') {
  const ua = String(userAgent);
  if (/iPhone/.test(ua)) return 'iPhone';
  if (/iPad/.test(ua)) return 'iPad';
  if (/Android/.test(ua)) return /Mobile/.test(ua) ? 'Android phone' : 'Android tablet';
  if (/Windows/.test(ua)) return 'Windows browser';
  if (/Macintosh|Mac OS X/.test(ua)) return 'Mac browser';
  if (/CrOS/.test(ua)) return 'Chromebook';
  if (/Linux/.test(ua)) return 'Linux browser';
  return 'Browser';
}

// videoAcks: this browser can tell which video picture it presented (see
// canAcknowledgeVideo in displays.js), which showing one monitor as video needs.
export function buildOffer({
  description, name, h264, inputOnly = false, quality = 'saver', grant = null, controller, videoAcks = false,
}) {
  const offer = {
    sdp: { type: description.type, sdp: description.sdp },
    name,
    h264: Boolean(h264),
    input_only: Boolean(inputOnly),
    display_switch: !inputOnly,
    h264_display_switch: !inputOnly && Boolean(h264) && Boolean(videoAcks),
    quality: qualities.includes(quality) ? quality : 'saver',
    controller,
  };
  if (grant) offer.account_grant = { payload: grant.payload, signature: grant.signature };
  return offer;
}

// A stable id for this browser, so a PC that trusts it can recognise it.
export function controllerId(storage, random = globalThis.crypto) {
  const key = 'quillmar.controller';
  let id = null;
  try {
    id = storage?.getItem(key) ?? null;
  } catch {
    id = null;
  }
  if (id && shortIdPattern.test(id)) return id;
  id = randomText(16, random);
  try {
    storage?.setItem(key, id);
  } catch {
    // Storage may be off (private browsing); the id then lasts for this page.
  }
  return id;
}

const accountKey = 'quillmar.account';

export function loadAccount(storage) {
  try {
    const v = JSON.parse(storage?.getItem(accountKey) ?? 'null');
    if (v && typeof v.credential === 'string' && typeof v.account === 'string') return v;
  } catch {
    // A damaged entry counts as signed out.
  }
  return null;
}

export function saveAccount(storage, { credential, account }) {
  storage.setItem(accountKey, JSON.stringify({ credential, account }));
}

export function forgetAccount(storage) {
  try {
    storage?.removeItem(accountKey);
  } catch {
    // nothing kept, nothing to forget
  }
}

export const accountTexts = {
  replaceQuestion: 'This browser is already signed in to an account. Do you want to sign in with this link instead? ' +
    'The PCs saved for the current account will not be shown until you sign in to that account again.',
  kept: 'You are still signed in to your account. The sign-in link was not used, so it still works.',
};

// Signs in with the code of a sign-in link. An account this browser already
// holds is replaced only if ask(question) agrees; the code is spent at the
// service only then, so a "no" leaves the link usable elsewhere. Resolves
// true once signed in, false when the old account was kept; a refusal by
// the service rejects with its RelayError and keeps the old account too.
// signing() runs just before the service is asked.
export async function signInWithCode({ storage, relay, code, ask, signing = () => {} }) {
  if (loadAccount(storage) && !(await ask(accountTexts.replaceQuestion))) return false;
  signing();
  saveAccount(storage, await relay.signIn(code));
  return true;
}

export class PairingError extends Error {}

// Polls the room until the PC answers. Resolves with {sdp, worldwide};
// rejects with a PairingError whose text is meant for the person, the PC's
// own refusal text when it sent one. A few failed polls in a row are
// tolerated, since a phone's network blinks. With a deadline {at, text}
// (at in ms since epoch) it gives up with that text once no answer came by then.
export async function waitForAnswer({
  relay, room, secret, token, sleep, signal, intervalMs = 700, maxFailures = 3, openEnvelope = open,
  deadline = null, now = Date.now,
}) {
  let failures = 0;
  for (;;) {
    if (signal?.aborted) throw new PairingError('Pairing was cancelled.');
    let envelope = null;
    try {
      envelope = await relay.getAnswer(room, token);
      failures = 0;
    } catch (e) {
      if (!(e instanceof RelayError)) throw e;
      if (e.message === expiredText || ++failures >= maxFailures) throw new PairingError(e.message);
    }
    if (envelope) {
      let answer;
      try {
        answer = await openEnvelope(room, secret, 'answer', envelope);
      } catch (e) {
        if (e instanceof SealError) throw new PairingError(unverifiedAnswerText);
        throw e;
      }
      if (answer && typeof answer.error === 'string' && answer.error !== '') throw new PairingError(answer.error);
      const sdp = answer?.sdp;
      if (!sdp || sdp.type !== 'answer' || typeof sdp.sdp !== 'string') throw new PairingError(unverifiedAnswerText);
      return { sdp: { type: 'answer', sdp: sdp.sdp }, worldwide: answer.worldwide === true };
    }
    if (deadline && now() >= deadline.at) throw new PairingError(deadline.text);
    await sleep(intervalMs);
  }
}
