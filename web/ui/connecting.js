// From a pairing link (or a saved PC's room) to a session: the sealed
// offer through the connection service, the PC's answer, the relays lent
// for a worldwide room, and the progress screen meanwhile. Also the
// session with a PC that serves this page itself.

import { RelayError } from '../lib/relay.js';
import { seal, viewerToken } from '../lib/sealing.js';
import { PairingError, buildOffer, controllerId, forgetAccount, loadAccount, waitForAnswer } from '../lib/pairing.js';
import { Session } from '../lib/session.js';
import { canAcknowledgeVideo } from '../lib/displays.js';
import { peerOptions, worldwidePlan, worldwideTexts } from '../lib/worldwide.js';
import { LocalLink, localSocketURL, localTexts } from '../lib/local.js';
import { canPlayH264, createPeer, makeOffer } from '../rtc.js';
import { store } from './dom.js';
import { fail, hideCancel, onCancel, progress } from './screens.js';
import { showLocal } from './local_form.js';

export const connectTexts = {
  needsHttps: 'This page must be opened over HTTPS to connect securely.',
  needsWebRTC: 'This browser cannot make direct connections. Use a current version of Chrome, Edge, Firefox or Safari.',
  preparing: 'Preparing a secure request…',
  sending: 'Sending the request to the PC…',
  waiting: 'Waiting for approval on the PC…',
  connecting: 'Approved. Connecting to the PC…',
  unreachable: 'The PC allowed the connection, but this device could not reach it. Make sure both are on the same Wi-Fi network, then generate a new code on the PC.',
  lost: 'The connection to the PC was lost. Generate a new code on the PC to connect again.',
  ended: 'Disconnected. Generate a new code on the PC to connect again.',
  unexpected: 'Something went wrong while connecting. Generate a new code on the PC and try again.',
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// How a pairing from a scanned link begins and ends: the PC has made the
// room already, and failures stay on the progress screen. A saved PC has a
// route of its own (ui/home.js).
export const linkRoute = {
  texts: {
    preparing: connectTexts.preparing, sending: connectTexts.sending, waiting: connectTexts.waiting,
    unreachable: connectTexts.unreachable, lost: connectTexts.lost, ended: connectTexts.ended,
  },
  prepare: async () => {},
  deadline: null,
  fail,
  cancelled: () => fail(connectTexts.ended),
};

const localRoute = {
  texts: { lost: localTexts.lost, unreachable: localTexts.unreachable, ended: localTexts.disconnected },
  fail: (text) => showLocal(text === localTexts.disconnected ? { note: text } : { error: text }),
  cancelled: () => showLocal(),
};

// relay: the connection service (lib/relay.js); sessionOptions: what every
// Session gets (view, screen, stats); current() and adopt(session) keep the
// page's one session.
export function createConnecting({ relay, sessionOptions, current, adopt }) {
  // Best effort: a lease not given back ends when it expires.
  function giveBack(worldwide) {
    if (worldwide) relay.endWorldwide(worldwide.room, worldwide.credential).catch(() => {});
  }

  // The lease for a worldwide room; a refusal carries the service's sentence.
  async function borrowRelays(room, plan) {
    try {
      return await relay.worldwideLease(room, plan.credential, plan.savedID);
    } catch (e) {
      if (e instanceof RelayError && e.status === 401) forgetAccount(store);
      throw e;
    }
  }

  // A grant tells the PC which account this browser is signed into; without
  // one the connection still works, only trust and worldwide need it.
  async function accountGrant(room) {
    const account = loadAccount(store);
    if (!account) return null;
    try {
      return await relay.grant(room, account.credential);
    } catch (e) {
      if (e instanceof RelayError && e.status === 401) forgetAccount(store);
      return null;
    }
  }

  async function connect(link, prefs, baseRoute = linkRoute) {
    if (!window.isSecureContext || !globalThis.crypto?.subtle) return baseRoute.fail(connectTexts.needsHttps);
    if (typeof RTCPeerConnection !== 'function') return baseRoute.fail(connectTexts.needsWebRTC);
    const plan = worldwidePlan(link, loadAccount(store));
    if (plan.error) return baseRoute.fail(plan.error);
    // Advice about the same Wi-Fi network does not fit a path through relays.
    const route = plan.worldwide
      ? { ...baseRoute, texts: { ...baseRoute.texts, unreachable: baseRoute.texts.unreachableWorldwide ?? worldwideTexts.unreachable } }
      : baseRoute;
    const t = route.texts;
    let borrowed = null;  // relays this call holds until a session takes them over
    progress(t.preparing);
    const abort = new AbortController();
    onCancel(() => {
      abort.abort();
      current()?.close(null);
      route.cancelled();
    });
    try {
      await route.prepare();
      if (abort.signal.aborted) return undefined;
      const token = await viewerToken(link.secret);
      const controller = controllerId(store);
      const grant = await accountGrant(link.room);
      let lease = null;
      if (plan.worldwide) {
        // The PC takes a worldwide room only from a known account.
        if (!grant) throw new PairingError(loadAccount(store) ? worldwideTexts.noGrant : worldwideTexts.signedOut);
        lease = await borrowRelays(link.room, plan);
        borrowed = { room: link.room, credential: plan.credential, expiresAt: lease.expiresAt };
        if (abort.signal.aborted) return giveBack(borrowed);
      }
      const h264 = !prefs.inputOnly && canPlayH264();
      const peer = createPeer({ h264, ...peerOptions(lease) });
      const session = new Session(peer, {
        ...sessionOptions, inputOnly: prefs.inputOnly, route, worldwide: borrowed, giveBack,
      });
      adopt(session);
      borrowed = null;
      const description = await makeOffer(peer.pc);
      const offer = buildOffer({
        description, name: prefs.name, h264, inputOnly: prefs.inputOnly, quality: prefs.quality, grant, controller,
        videoAcks: canAcknowledgeVideo(),
      });
      progress(t.sending);
      await relay.putOffer(link.room, token, await seal(link.room, link.secret, 'offer', offer));
      progress(t.waiting);
      const answer = await waitForAnswer({
        relay, room: link.room, secret: link.secret, token, sleep, signal: abort.signal, deadline: route.deadline,
      });
      if (abort.signal.aborted) return undefined;
      progress(connectTexts.connecting);
      hideCancel();
      await peer.pc.setRemoteDescription(answer.sdp);
      session.awaitApproval();
    } catch (e) {
      giveBack(borrowed);
      if (abort.signal.aborted) return undefined;
      current()?.close(null);
      adopt(null);
      route.fail(e instanceof PairingError || e instanceof RelayError ? e.message : connectTexts.unexpected);
    }
    return undefined;
  }

  function connectLocal({ code, name }) {
    progress(localTexts.connecting);
    const link = new LocalLink({ url: localSocketURL(location.host), code, name });
    link.onstate = (state) => {
      if (state === 'waiting' && current()?.control === link) progress(localTexts.waiting);
    };
    adopt(new Session({ control: link }, { ...sessionOptions, inputOnly: true, route: localRoute, keepAliveMs: 0 }));
    onCancel(() => {
      current()?.close(null);
      localRoute.cancelled();
    });
    link.start();
  }

  return { connect, connectLocal };
}
