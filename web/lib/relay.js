// The few calls the browser makes to the connection service. fetch is
// injectable so the error handling can be exercised without a network.

export const unreachableText = 'Cannot reach the connection service. Check your internet connection.';
export const expiredText = 'This pairing code has expired or was already used. Generate a new code on the PC.';
export const alreadySentText = 'A request was already sent with this pairing code. Generate a new code on the PC.';
export const signInRefusedText = 'This sign-in link is not valid. Ask for a new one.';

export function statusText(code) {
  return `Connection service returned ${code}. Check your internet connection and try again.`;
}

export class RelayError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

export function createRelay({ base = '', fetch = globalThis.fetch.bind(globalThis) } = {}) {
  async function call(method, path, { bearer, body } = {}) {
    const headers = { 'Content-Type': 'application/json' };
    if (bearer) headers.Authorization = `Bearer ${bearer}`;
    let res;
    try {
      res = await fetch(base + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        cache: 'no-store',
        credentials: 'omit',
      });
    } catch {
      throw new RelayError(unreachableText);
    }
    let json = null;
    if (res.status !== 204) {
      try {
        json = await res.json();
      } catch {
        json = null;
      }
    }
    return { status: res.status, body: json };
  }

  const ok = (s) => s >= 200 && s < 300;

  return {
    async signIn(code) {
      const r = await call('POST', '/api/accounts/signin', { body: { code } });
      if (r.status === 401 || r.status === 404) throw new RelayError(signInRefusedText, r.status);
      if (!ok(r.status)) throw new RelayError(statusText(r.status), r.status);
      const { credential, account } = r.body ?? {};
      if (typeof credential !== 'string' || typeof account !== 'string') throw new RelayError(statusText(r.status), r.status);
      return { credential, account };
    },

    // A signed grant for this room, or null when the service gives none.
    // A 401 is thrown so the caller can forget a credential that stopped working.
    async grant(room, credential) {
      const r = await call('POST', '/api/grants', { bearer: credential, body: { room } });
      if (r.status === 401) throw new RelayError(statusText(r.status), r.status);
      if (!ok(r.status)) return null;
      const { payload, signature } = r.body ?? {};
      if (typeof payload !== 'string' || typeof signature !== 'string') return null;
      return { payload, signature };
    },

    async putOffer(room, token, envelope) {
      const r = await call('PUT', `/api/pairings/${encodeURIComponent(room)}/offer`, { bearer: token, body: envelope });
      if (ok(r.status)) return;
      if (r.status === 404 || r.status === 401) throw new RelayError(expiredText, r.status);
      if (r.status === 409) throw new RelayError(alreadySentText, r.status);
      throw new RelayError(statusText(r.status), r.status);
    },

    // The sealed answer, or null while the PC has not answered.
    async getAnswer(room, token) {
      const r = await call('GET', `/api/pairings/${encodeURIComponent(room)}/answer`, { bearer: token });
      if (r.status === 404 || r.status === 401) throw new RelayError(expiredText, r.status);
      if (!ok(r.status)) throw new RelayError(statusText(r.status), r.status);
      const e = r.body?.envelope;
      return e && typeof e === 'object' ? e : null;
    },
  };
}
