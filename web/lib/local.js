// Pairing with a PC that serves this page itself on the local network:
// no connection service, a WebSocket to the same host, mouse and keyboard
// only. Nothing here touches the DOM; the socket's constructor and the
// timers are passed in so the whole exchange can be driven in tests.

import { parseMessage } from './messages.js';
import { nameRuleText, validName } from './pairing.js';

export const codeAlphabet = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
export const codeLength = 8;
export const configPath = '/api/config';
export const pingMs = 10000;
// The PC's error sentence explains a close that follows it this soon.
export const errorExplainsCloseMs = 5000;

export const localTexts = {
  intro: 'Enter the pairing code shown on the PC. The person at the PC will be asked to allow this device.',
  codeRule: 'Enter the 8-character pairing code shown on the PC, for example K7QX\u2011M2PA.',
  connecting: 'Connecting to the PC…',
  waiting: 'Waiting for the PC to allow this device…',
  unreachable: 'This device could not reach the PC. Make sure both are on the same network, then generate a new code on the PC and enter it here.',
  notAllowed: 'The PC closed the connection without allowing this device. Generate a new code on the PC and enter it here.',
  refused: 'The PC refused the connection. Generate a new code on the PC and enter it here.',
  ended: 'The PC ended the connection. Generate a new code on the PC to connect again.',
  lost: 'The connection to the PC was lost. Generate a new code on the PC to connect again.',
  disconnected: 'Disconnected. Generate a new code on the PC to connect again.',
  touchpad: "Touchpad for the PC's pointer",
};

// The code as the PC compares it: upper case, without the dash or spaces
// it is shown or typed with; null when it cannot be one.
export function normaliseCode(text) {
  const t = String(text ?? '').toUpperCase().replace(/[\s\-\u2010-\u2015\u2212]/g, '');
  if (t.length !== codeLength) return null;
  for (const c of t) if (!codeAlphabet.includes(c)) return null;
  return t;
}

// The form's values ready to send, or the first problem in the form's
// order: {code, name} or {error, field: 'code' | 'name'}.
export function checkLocalForm({ code, name }) {
  const c = normaliseCode(code);
  if (!c) return { error: localTexts.codeRule, field: 'code' };
  const n = validName(name);
  if (!n) return { error: nameRuleText, field: 'name' };
  return { code: c, name: n };
}

export function pairMessage(code, name) {
  return { type: 'pair', token: code, name };
}

export function localSocketURL(host) {
  return `wss://${host}/ws`;
}

// True when the PC itself serves this page. Anything else, a refusal, a
// page that is not the PC's JSON, no answer in time, counts as the
// connection service, so a hiccup here never stops the usual way in.
export async function isLocalHost(fetchFn = globalThis.fetch?.bind(globalThis), {
  timeoutMs = 3000, timers = globalThis,
} = {}) {
  if (typeof fetchFn !== 'function') return false;
  const abort = typeof AbortController === 'function' ? new AbortController() : null;
  let timer = null;
  const late = new Promise((resolve) => {
    timer = timers.setTimeout(() => {
      abort?.abort();
      resolve(false);
    }, timeoutMs);
  });
  const asked = (async () => {
    const res = await fetchFn(configPath, { cache: 'no-store', credentials: 'omit', signal: abort?.signal });
    if (res?.status !== 200) return false;
    const body = await res.json();
    return body?.local_host === true;
  })();
  try {
    return (await Promise.race([asked, late])) === true;
  } catch {
    return false;
  } finally {
    timers.clearTimeout(timer);
  }
}

function hostSentence(m) {
  const t = typeof m?.message === 'string' ? m.message.trim() : '';
  return t === '' ? null : t;
}

// One pairing and the session after it, over one socket. To the session it
// looks like the WebRTC control channel: readyState, send(text),
// bufferedAmount, close(), onmessage({data}), onclose({text}).
//
// state: 'connecting' (socket opening, then the code sent), 'waiting' (the
// PC asks its person), 'approved', 'ended' (endText says why, null when
// this side closed it). Until 'approved' only the pair message goes out:
// the PC takes anything else as the controller giving up.
export class LocalLink {
  constructor({
    url, code, name, WebSocket = globalThis.WebSocket, timers = globalThis, now = () => Date.now(), keepAliveMs = pingMs,
  }) {
    this.url = url;
    this.code = code;
    this.name = name;
    this.Socket = WebSocket;
    // Called unbound: a browser's timers refuse any other `this`.
    this.setInterval = (fn, ms) => timers.setInterval(fn, ms);
    this.clearInterval = (id) => timers.clearInterval(id);
    this.now = now;
    this.keepAliveMs = keepAliveMs;
    this.state = 'connecting';
    this.endText = null;
    this.socket = null;
    this.opened = false;
    this.pinger = null;
    this.lastError = null;  // {text, at} of the PC's newest error during the session
    this.onstate = null;
    this.onmessage = null;
    this.onclose = null;
  }

  get readyState() {
    if (this.state === 'approved') return 'open';
    return this.state === 'ended' ? 'closed' : 'connecting';
  }

  get bufferedAmount() {
    return this.socket?.bufferedAmount ?? 0;
  }

  start() {
    if (this.socket || this.state !== 'connecting') return;
    let ws;
    try {
      ws = new this.Socket(this.url);
    } catch {
      this.#end(localTexts.unreachable);
      return;
    }
    this.socket = ws;
    ws.onopen = () => {
      if (this.state === 'ended') return;
      this.opened = true;
      try {
        ws.send(JSON.stringify(pairMessage(this.code, this.name)));
      } catch {
        // The close that follows says what happened.
      }
    };
    ws.onmessage = (ev) => this.#receive(ev.data);
    ws.onerror = () => {};  // a close always follows
    ws.onclose = (ev) => this.#closed(ev);
  }

  // Throws like a data channel that is not open; the session expects that.
  send(text) {
    if (this.state !== 'approved') throw new Error('The connection to the PC is not open.');
    this.socket.send(text);
  }

  close() {
    this.#end(null);
  }

  #receive(data) {
    if (this.state === 'ended') return;
    const m = parseMessage(data);
    if (!m) return;
    if (this.state !== 'approved') {
      if (m.type === 'pending') this.#enter('waiting');
      else if (m.type === 'error') this.#end(hostSentence(m) ?? localTexts.refused);
      else if (m.type === 'approved') {
        this.#enter('approved');
        this.pinger = this.setInterval(() => this.#ping(), this.keepAliveMs);
        this.onmessage?.({ data });
      }
      return;
    }
    if (m.type === 'pong') return;
    if (m.type === 'error' && hostSentence(m)) this.lastError = { text: hostSentence(m), at: this.now() };
    this.onmessage?.({ data });
  }

  #ping() {
    try {
      this.socket.send('{"type":"ping"}');
    } catch {
      // A socket on its way out; its close ends the session.
    }
  }

  #closed(ev) {
    if (this.state === 'ended') return;
    let text;
    if (this.state === 'approved') {
      const recent = this.lastError && this.now() - this.lastError.at <= errorExplainsCloseMs;
      text = recent ? this.lastError.text : ev?.wasClean ? localTexts.ended : localTexts.lost;
    } else {
      text = this.opened ? localTexts.notAllowed : localTexts.unreachable;
    }
    this.#end(text);
  }

  #enter(state) {
    if (this.state === state) return;
    this.state = state;
    this.onstate?.(state);
  }

  #end(text) {
    if (this.state === 'ended') return;
    this.endText = text;
    if (this.pinger !== null) {
      this.clearInterval(this.pinger);
      this.pinger = null;
    }
    try {
      this.socket?.close(1000);
    } catch {
      // already closing
    }
    this.#enter('ended');
    this.onclose?.({ type: 'close', text });
  }
}
