// The few calls the browser makes to the connection service. fetch is
// injectable so the error handling can be exercised without a network.

export const unreachableText = 'Cannot reach the connection service. Check your internet connection.';
export const expiredText = 'This pairing code has expired or was already used. Generate a new code on the PC.';
export const alreadySentText = 'A request was already sent with this pairing code. Generate a new code on the PC.';
export const signInRefusedText = 'This sign-in link is not valid. Ask for a new one.';

export function statusText(code) {
  return `Connection service returned ${code}. Check your internet connection and try again.`;
}

// code: the service's machine-readable "code" when it sent one, else ''.
export class RelayError extends Error {
  constructor(message, status = 0, code = '') {
    super(message);
    this.status = status;
    this.code = code;
  }
}

// A relay entry the browser accepts as it is: one or more addresses and
// the credentials for them.
function usableServer(s) {
  const urls = Array.isArray(s?.urls) ? s.urls : [s?.urls];
  return urls.length > 0 && urls.every((u) => typeof u === 'string' && u !== '') &&
    typeof s.username === 'string' && typeof s.credential === 'string';
}

export function createRelay({ base = '', fetch = globalThis.fetch.bind(globalThis) } = {}) {
  // keepalive lets a request outlive the page that made it.
  async function call(method, path, { bearer, body, keepalive = false } = {}) {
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
        keepalive,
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
  const refused = (r) => new RelayError(statusText(r.status), r.status, typeof r.body?.code === 'string' ? r.body.code : '');
  // For calls whose every refusal carries a sentence meant for the person.
  const refusedSaying = (r) => new RelayError(
    typeof r.body?.error === 'string' && r.body.error ? r.body.error : statusText(r.status), r.status);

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

    // Registers a room this page made up. One that is already there counts
    // as made: a retried call whose first answer was lost finds its own room.
    async ensureRoom(registration) {
      const r = await call('POST', '/api/pairings', { body: registration });
      if (ok(r.status) || r.status === 409) return;
      throw refused(r);
    },

    // The account's saved PCs as the service sees them, oldest first.
    // Entries that do not have the expected shape are left out.
    async savedList(credential) {
      const r = await call('GET', '/api/saved', { bearer: credential });
      if (!ok(r.status)) throw refused(r);
      const pcs = r.body?.pcs;
      if (!Array.isArray(pcs)) throw refused(r);
      return pcs
        .filter((p) => p && typeof p.id === 'string' && typeof p.online === 'boolean' && typeof p.busy === 'boolean')
        .map((p) => ({
          id: p.id,
          name: typeof p.name === 'string' ? p.name : '',
          computer_id: typeof p.computer_id === 'string' ? p.computer_id : '',
          online: p.online,
          busy: p.busy,
          last_seen: Number.isFinite(p.last_seen) ? p.last_seen : 0,
        }));
    },

    // The relays the service lends the account for a worldwide room:
    // {iceServers, expiresAt}, the servers exactly as sent. savedID names the
    // saved PC when this page made the room for it.
    async worldwideLease(room, credential, savedID = '') {
      const r = await call('POST', `/api/worldwide/${encodeURIComponent(room)}`, {
        bearer: credential, body: savedID ? { saved_id: savedID } : {},
      });
      if (!ok(r.status)) throw refusedSaying(r);
      const { ice_servers: iceServers, expires_at: expiresAt } = r.body ?? {};
      if (!Array.isArray(iceServers) || iceServers.length === 0 || !iceServers.every(usableServer) ||
          !Number.isFinite(expiresAt)) throw new RelayError(statusText(r.status), r.status);
      return { iceServers, expiresAt };
    },

    // Gives the room's relays back. Sent with keepalive so it still goes
    // out while the page closes.
    async endWorldwide(room, credential) {
      const r = await call('DELETE', `/api/worldwide/${encodeURIComponent(room)}`, { bearer: credential, keepalive: true });
      if (!ok(r.status)) throw refusedSaying(r);
    },

    // Leaves a sealed command in the saved PC's one-slot mailbox.
    async putCommand(id, credential, envelope) {
      const r = await call('PUT', `/api/saved/${encodeURIComponent(id)}/command`, { bearer: credential, body: { envelope } });
      if (!ok(r.status)) throw refused(r);
    },
  };
}
