// The page: reads the pairing link, pairs through the connection service,
// then shows the PC's screen and sends input. Served by the PC itself, it
// pairs with a code instead and sends input only. Wire formats and rules live
// in ./lib (tested under Node); this file is only the glue to the DOM.

import { parseFragment } from './lib/link.js';
import { createRelay, RelayError } from './lib/relay.js';
import { seal, viewerToken } from './lib/sealing.js';
import {
  PairingError, accountTexts, buildOffer, controllerId, defaultName, forgetAccount, loadAccount, nameRuleText, qualities,
  signInWithCode, validName, waitForAnswer,
} from './lib/pairing.js';
import {
  answerDeadline, commandErrorText, forgetSaved, joinCommand, joinsWorldwide, listSaved, removedAtService,
  roomRegistration,
  savedTexts, savedView, sealCommand, stateTexts, storeRemembered, wakeCommand, wakeHelper,
} from './lib/saved.js';
import { FrameAssembler } from './lib/frames.js';
import {
  InputLease, KeyboardMapper, MoveAccumulator, ScrollAccumulator, clickMessage, keyMessage, picturePoint,
  pointerMessage, shortcutMessage, shownPicture, textMessages,
} from './lib/input.js';
import {
  IncomingFile, TransferAborted, acceptList, checkOutgoing, fileTexts, parseFileMessage, sendFile,
} from './lib/files.js';
import { ClipboardRequests, clipboardSetMessage, clipboardTexts } from './lib/clipboard.js';
import { VideoPlayback } from './lib/video.js';
import { DisplaySwitch, canAcknowledgeVideo, displayTexts } from './lib/displays.js';
import { peerOptions, worldwidePlan, worldwideTexts } from './lib/worldwide.js';
import { canPlayH264, createPeer, makeOffer } from './rtc.js';
import { LocalLink, checkLocalForm, isLocalHost, localSocketURL, localTexts } from './lib/local.js';

const $ = (id) => document.getElementById(id);
const store = (() => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
})();
const relay = createRelay();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const videoNoteMs = 8000;

const texts = {
  needsHttps: 'This page must be opened over HTTPS to connect securely.',
  needsWebRTC: 'This browser cannot make direct connections. Use a current version of Chrome, Edge, Firefox or Safari.',
  preparing: 'Preparing a secure request…',
  sending: 'Sending the request to the PC…',
  waiting: 'Waiting for approval on the PC…',
  connecting: 'Approved. Connecting to the PC…',
  unreachable: 'The PC allowed the connection, but this device could not reach it. Make sure both are on the same Wi-Fi network, then generate a new code on the PC.',
  lost: 'The connection to the PC was lost. Generate a new code on the PC to connect again.',
  ended: 'Disconnected. Generate a new code on the PC to connect again.',
  interrupted: 'The connection is interrupted. Trying to recover…',
  noScreen: 'Screen sharing is off for this connection. Mouse and keyboard still work.',
  signingIn: 'Signing in…',
  signedIn: 'You are signed in. Scan the pairing QR code on the PC to connect.',
  unexpected: 'Something went wrong while connecting. Generate a new code on the PC and try again.',
  trusted: 'The PC saved this browser as a trusted device.',
};

// ---- screens ---------------------------------------------------------

const screens = ['home', 'local', 'connect', 'progress', 'session'];

function showScreen(id) {
  for (const s of screens) $(s).hidden = s !== id;
}

function progress(text) {
  showScreen('progress');
  $('spinner').hidden = false;
  $('progress-text').textContent = text;
  $('progress-error').hidden = true;
  $('progress-cancel').hidden = false;
}

function fail(text) {
  showScreen('progress');
  $('spinner').hidden = true;
  $('progress-text').textContent = '';
  $('progress-error').textContent = text;
  $('progress-error').hidden = false;
  $('progress-cancel').hidden = true;
}

let toastTimer = 0;
function toast(text) {
  const t = $('toast');
  t.textContent = text;
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, 5000);
}

function showHome(text) {
  showScreen('home');
  document.title = 'Quillmar';
  if (text) $('home-text').textContent = text;
  $('account-line').hidden = !loadAccount(store);
  savedPanel.show();
}

// An error shown on the home screen until the next action there.
function homeError(text) {
  $('home-error').textContent = text ?? '';
  $('home-error').hidden = !text;
}

// ---- opening -----------------------------------------------------------

// 'relay', or 'local' when the PC serves this page; null until known.
// Nothing asks the connection service before it is 'relay'.
let mode = null;

async function start() {
  if ('serviceWorker' in navigator && window.isSecureContext) {
    navigator.serviceWorker.register('/sw.js').catch(() => {});
  }
  const frag = parseFragment(location.hash);
  // The secret must not stay in the address bar, history or a bookmark.
  if (location.hash) history.replaceState(null, '', location.pathname + location.search);
  // A link opened in a tab that already shows the app changes only the
  // fragment, which loads nothing; start again with the new link.
  window.addEventListener('hashchange', () => {
    if (location.hash) location.reload();
  });

  $('sign-out').addEventListener('click', () => {
    forgetAccount(store);
    homeError(null);
    showHome();
  });

  mode = await isLocalHost() ? 'local' : 'relay';
  if (mode === 'local') {
    startLocal();
    return;
  }
  switch (frag.kind) {
    case 'signin':
      signIn(frag.code);
      break;
    case 'connect':
      showConnectForm(frag);
      break;
    case 'invalid':
      fail(frag.error);
      break;
    default:
      showHome();
  }
}

async function signIn(code) {
  try {
    const signedIn = await signInWithCode({
      storage: store, relay, code,
      ask: (question) => window.confirm(question),
      signing: () => {
        progress(texts.signingIn);
        $('progress-cancel').hidden = true;
      },
    });
    showHome(signedIn ? texts.signedIn : accountTexts.kept);
  } catch (e) {
    fail(e instanceof RelayError ? e.message : texts.unexpected);
  }
}

function showConnectForm(link) {
  showScreen('connect');
  const name = $('name');
  name.value = store?.getItem('quillmar.name') || defaultName(navigator.userAgent);
  const q = store?.getItem('quillmar.quality');
  $('start-quality').value = qualities.includes(q) ? q : 'saver';
  if (link.worldwide) $('connect-note').textContent = 'This is a worldwide code. The person at the PC will be asked to allow this device, and you must be signed in to your account.';
  // The form must never submit itself: that reloads the page, and the link
  // left the address bar at start. So the handler stays for every submit,
  // and only the first valid one connects.
  let sent = false;
  $('connect-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    if (sent) return;
    const n = validName(name.value);
    if (!n) {
      $('name-error').textContent = nameRuleText;
      $('name-error').hidden = false;
      name.focus();
      return;
    }
    sent = true;
    $('name-error').hidden = true;
    try {
      store?.setItem('quillmar.name', n);
      store?.setItem('quillmar.quality', $('start-quality').value);
    } catch {
      // Remembering the name is a convenience only.
    }
    connect(link, { name: n, quality: $('start-quality').value, inputOnly: $('input-only').checked });
  });
}

// ---- pairing -----------------------------------------------------------

let session = null;

// How a pairing begins and how it ends. From a scanned link the PC has
// made the room already; for a saved PC the page makes it first and asks
// the PC to join (see savedPanel), and failures lead back home.
const linkRoute = {
  texts: {
    preparing: texts.preparing, sending: texts.sending, waiting: texts.waiting,
    unreachable: texts.unreachable, lost: texts.lost, ended: texts.ended,
  },
  prepare: async () => {},
  deadline: null,
  fail,
  cancelled: () => fail(texts.ended),
};

async function connect(link, prefs, baseRoute = linkRoute) {
  if (!window.isSecureContext || !globalThis.crypto?.subtle) return baseRoute.fail(texts.needsHttps);
  if (typeof RTCPeerConnection !== 'function') return baseRoute.fail(texts.needsWebRTC);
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
  $('progress-cancel').onclick = () => {
    abort.abort();
    session?.close(null);
    route.cancelled();
  };
  try {
    await route.prepare();
    if (abort.signal.aborted) return;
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
    session = new Session(peer, { inputOnly: prefs.inputOnly, route, worldwide: borrowed });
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
    if (abort.signal.aborted) return;
    progress(texts.connecting);
    $('progress-cancel').hidden = true;
    await peer.pc.setRemoteDescription(answer.sdp);
    session.awaitApproval();
  } catch (e) {
    giveBack(borrowed);
    if (abort.signal.aborted) return;
    session?.close(null);
    session = null;
    route.fail(e instanceof PairingError || e instanceof RelayError ? e.message : texts.unexpected);
  }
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

// Best effort: a lease not given back ends when it expires.
function giveBack(worldwide) {
  if (worldwide) relay.endWorldwide(worldwide.room, worldwide.credential).catch(() => {});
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

// ---- a PC that serves this page --------------------------------------------

// The PC shows a code that works once; every way back to the form needs a new one.
function showLocal({ error = null, note = null } = {}) {
  showScreen('local');
  document.title = 'Quillmar';
  $('local-text').textContent = note ?? localTexts.intro;
  $('local-error').textContent = error ?? '';
  $('local-error').hidden = !error;
  $('local-code').value = '';
  const name = $('local-name');
  if (!name.value) name.value = store?.getItem('quillmar.name') || defaultName(navigator.userAgent);
  $('local-code').focus();
}

const localRoute = {
  texts: { lost: localTexts.lost, unreachable: localTexts.unreachable, ended: localTexts.disconnected },
  fail: (text) => showLocal(text === localTexts.disconnected ? { note: text } : { error: text }),
  cancelled: () => showLocal(),
};

function startLocal() {
  // Screen, files, clipboard and displays never come this way.
  document.body.classList.add('local-host');
  $('stage').setAttribute('aria-label', localTexts.touchpad);
  $('local-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    if (session) return;
    const form = checkLocalForm({ code: $('local-code').value, name: $('local-name').value });
    if (form.error) {
      $('local-error').textContent = form.error;
      $('local-error').hidden = false;
      $(form.field === 'code' ? 'local-code' : 'local-name').focus();
      return;
    }
    try {
      store?.setItem('quillmar.name', form.name);
    } catch {
      // Remembering the name is a convenience only.
    }
    connectLocal(form);
  });
  showLocal();
}

function connectLocal({ code, name }) {
  progress(localTexts.connecting);
  const link = new LocalLink({ url: localSocketURL(location.host), code, name });
  link.onstate = (state) => {
    if (state === 'waiting' && session?.control === link) progress(localTexts.waiting);
  };
  session = new Session({ control: link }, { inputOnly: true, route: localRoute, keepAliveMs: 0 });
  $('progress-cancel').onclick = () => {
    session?.close(null);
    localRoute.cancelled();
  };
  link.start();
}

// ---- your PCs ------------------------------------------------------------

// Keeps what a PC sends when it saves this browser; true when it was kept.
function remember(device) {
  const account = loadAccount(store);
  return Boolean(account && storeRemembered(store, account.account, device));
}

const savedPanel = (() => {
  // The PC polls its mailbox every 8 to 9 s and counts as online for 30 s.
  const refreshEvery = 15000;
  let pcs = null;  // the service's view of the account's PCs, null while unknown
  let asked = 0;   // the newest list request; older answers are dropped
  let timer = 0;
  const waking = new Set();  // ids whose wake-up is on its way

  const records = () => {
    const account = loadAccount(store);
    return account ? listSaved(store, account.account) : [];
  };

  // The notes stay in the page, so screen readers announce new text;
  // the style hides them while empty.
  function note(id, text) {
    $(id).textContent = text ?? '';
  }

  // The accessible name says which PC; it starts with the visible label.
  function button(action, label, fullLabel, className, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.setAttribute('aria-label', fullLabel);
    b.dataset.action = action;
    if (className) b.className = className;
    b.addEventListener('click', onClick);
    return b;
  }

  function item({ record, state, helper }) {
    const li = document.createElement('li');
    li.className = 'saved-pc';
    li.dataset.savedId = record.id;
    const name = document.createElement('span');
    name.className = 'saved-name';
    name.textContent = record.name;
    const status = document.createElement('span');
    status.className = 'saved-state';
    status.dataset.state = state ?? 'unknown';
    status.textContent = state ? stateTexts[state] : '';
    const actions = document.createElement('div');
    actions.className = 'saved-actions';
    actions.append(button('connect', 'Connect', `Connect to ${record.name}`, 'primary', () => connectSaved(record)));
    if (helper) {
      const wakeButton = button('wake', 'Wake', `Wake ${record.name}`, '', () => wake(record));
      wakeButton.disabled = waking.has(record.id);
      actions.append(wakeButton);
    }
    actions.append(button('forget', 'Forget', `Forget ${record.name}`, 'danger', () => forget(record)));
    li.append(name, status, actions);
    return li;
  }

  function render() {
    const list = records();
    $('saved').hidden = list.length === 0;
    $('saved-list').replaceChildren(...savedView(list, pcs).map(item));
  }

  async function refresh() {
    const account = loadAccount(store);
    if (!account || records().length === 0) return render();
    const mine = ++asked;
    try {
      const got = await relay.savedList(account.credential);
      if (mine !== asked) return;
      pcs = got;
      note('saved-check', null);
    } catch (e) {
      if (mine !== asked) return;
      pcs = null;
      if (e instanceof RelayError && e.status === 401) {
        forgetAccount(store);
        return showHome(savedTexts.signedOut);
      }
      note('saved-check', savedTexts.checkFailed);
    }
    render();
  }

  // Side effects of a refused command, then the sentence to show.
  function refusal(e, record, account) {
    if (removedAtService(e)) forgetSaved(store, account.account, record.id);
    if (e instanceof RelayError && e.status === 401) forgetAccount(store);
    return commandErrorText(e, record.name);
  }

  function prefs() {
    const q = store?.getItem('quillmar.quality');
    return {
      name: validName(store?.getItem('quillmar.name')) ?? defaultName(navigator.userAgent),
      quality: qualities.includes(q) ? q : 'saver',
      inputOnly: false,
    };
  }

  // Asks the PC to join a room this page makes, then pairs through it as
  // from a scanned link.
  function connectSaved(record) {
    const account = loadAccount(store);
    if (!account) return showHome();
    homeError(null);
    note('saved-status', null);
    const worldwide = joinsWorldwide(record);
    const join = joinCommand(Date.now(), { worldwide });
    const route = {
      texts: {
        preparing: savedTexts.waking, sending: savedTexts.waking, waiting: savedTexts.waiting,
        unreachable: savedTexts.unreachable, unreachableWorldwide: savedTexts.unreachableWorldwide,
        lost: savedTexts.lost, ended: savedTexts.ended,
      },
      async prepare() {
        await relay.ensureRoom(await roomRegistration(join));
        try {
          await relay.putCommand(record.id, account.credential, await sealCommand(record, join));
        } catch (e) {
          if (!(e instanceof RelayError)) throw e;
          throw new PairingError(refusal(e, record, account));
        }
      },
      deadline: { at: answerDeadline(join, record), text: savedTexts.noAnswer },
      fail(text) {
        showHome();
        homeError(text);
      },
      cancelled: () => showHome(),
    };
    connect({ room: join.room, secret: join.secret, worldwide, savedID: record.id }, prefs(), route);
  }

  // The wake-up goes through another saved PC on the sleeping one's network.
  async function wake(target) {
    const account = loadAccount(store);
    if (!account) return showHome();
    homeError(null);
    note('saved-status', null);
    waking.add(target.id);
    render();
    try {
      await refresh();
      if (!pcs) return;  // the check's own note says why
      const helper = wakeHelper(target, records(), pcs);
      if (!helper) return homeError(savedTexts.noWaker);
      try {
        await relay.putCommand(helper.id, account.credential, await sealCommand(helper, wakeCommand(target, Date.now())));
        note('saved-status', savedTexts.wakeSent);
      } catch (e) {
        homeError(refusal(e, helper, account));
      }
    } finally {
      waking.delete(target.id);
      if (loadAccount(store)) render();
      else showHome();
    }
  }

  function forget(record) {
    if (!window.confirm(savedTexts.forgetQuestion(record.name))) return;
    const account = loadAccount(store);
    if (account) forgetSaved(store, account.account, record.id);
    homeError(null);
    note('saved-status', null);
    render();
  }

  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && !$('home').hidden && mode === 'relay') refresh();
  });

  return {
    // Draws the list from this browser at once; the states follow.
    show() {
      render();
      refresh();
      clearInterval(timer);
      timer = setInterval(() => {
        if ($('home').hidden) clearInterval(timer);
        else if (!document.hidden) refresh();
      }, refreshEvery);
    },
  };
})();

// ---- the session -------------------------------------------------------

class Session {
  // worldwide: the relays lent for this session, {room, credential,
  // expiresAt}, or null on the same network. A PC that serves this page
  // gives a control channel only (a LocalLink); it keeps itself alive, so
  // keepAliveMs is 0 there.
  constructor({ pc = null, control, frames = null, files = null }, {
    inputOnly, route, worldwide = null, keepAliveMs = 5000,
  }) {
    this.pc = pc;
    this.worldwide = worldwide;
    this.relaysGivenBack = false;
    this.route = route;
    this.texts = route.texts;
    this.control = control;
    this.frames = frames;
    this.files = files;
    this.inputOnly = inputOnly;
    this.keepAliveMs = keepAliveMs;
    this.approved = false;
    this.closed = false;
    this.timers = [];
    this.lease = new InputLease((m) => this.send(m));
    this.assembler = new FrameAssembler();
    this.drawing = false;
    this.nextFrame = null;
    this.laterFrame = null;  // a picture of a selection announced but not confirmed yet
    this.displays = new DisplaySwitch();
    this.media = 'jpeg';  // which element shows the screen: 'jpeg' (canvas) or 'video'
    this.video = new VideoPlayback();
    this.videoStream = null;
    this.videoTried = false;
    this.notes = { connection: null, video: null };
    this.videoNoteTimer = 0;
    this.incoming = new IncomingFile();
    this.upload = null;  // {name, abort} while a file's bytes go out
    this.declared = 0;   // bytes announced to the PC; it allows 50 MB per connection
    this.clipboard = new ClipboardRequests();

    if (files) {
      files.onmessage = (ev) => this.onFiles(ev.data);
      files.onopen = () => transfers.setReady(this.filesReady());
      files.onclose = () => {
        this.incoming.discard();
        transfers.incomingGone();
        transfers.setReady(false);
      };
    }

    control.onmessage = (ev) => this.onControl(ev.data);
    // A LocalLink says itself why it closed.
    control.onclose = (ev) => this.close(ev?.text ?? (this.approved ? this.texts.lost : this.texts.unreachable));
    if (frames) {
      frames.onmessage = (ev) => this.onChunk(ev.data);
      frames.onclose = () => this.close(this.approved ? this.texts.lost : this.texts.unreachable);
    }
    if (pc) {
      pc.ontrack = (ev) => this.onTrack(ev);
      pc.onconnectionstatechange = () => {
        const s = pc.connectionState;
        if (s === 'failed') this.close(this.approved ? this.texts.lost : this.texts.unreachable);
        else if (s === 'disconnected' && this.approved) this.note(texts.interrupted);
        else if (s === 'connected' && this.approved) this.note(this.inputOnly ? texts.noScreen : null);
      };
    }
  }

  send(message) {
    if (this.closed || this.control.readyState !== 'open') return false;
    try {
      this.control.send(JSON.stringify(this.displays.stamp(message)));
      return true;
    } catch {
      return false;
    }
  }

  // The PC gives the channels 25 seconds after its answer; a little more here.
  awaitApproval() {
    this.timers.push(setTimeout(() => {
      if (!this.approved) this.close(this.texts.unreachable);
    }, 30000));
  }

  onControl(data) {
    let m;
    try {
      m = JSON.parse(data);
    } catch {
      return;
    }
    if (!m || typeof m.type !== 'string') return;
    const clip = this.clipboard.reply(m);
    if (clip) {
      clipboardPanel.answer(clip);
      return;
    }
    switch (m.type) {
      case 'approved':
        this.onApproved(m);
        break;
      case 'error':
        if (typeof m.message === 'string') toast(m.message);
        break;
      case 'session_ended':
        this.close(typeof m.reason === 'string' && m.reason ? m.reason : this.texts.ended);
        break;
      case 'input_released':
        this.lease.hostReleased();
        input.buttonsReleased();
        break;
      case 'video_info':
        this.apply(this.video.info(m, performance.now()));
        break;
      case 'video_fallback':
        this.apply(this.video.fallback(m));
        this.display(this.displays.fallback());
        break;
      case 'display_selected':
        this.display(this.displays.selected(m));
        this.drawLater();
        break;
      case 'display_unavailable':
        this.display(this.displays.unavailable(m));
        break;
      case 'display_inventory':
        this.display(this.displays.inventory(m));
        break;
      case 'display_video_frame':
        this.display(this.displays.videoFrame(m));
        break;
      case 'remembered':
        toast(remember(m.device) ? savedTexts.remembered : texts.trusted);
        break;
      default:
        break;
    }
  }

  onApproved(m) {
    if (this.approved) return;
    this.approved = true;
    const name = typeof m.device?.name === 'string' && m.device.name ? m.device.name : 'PC';
    $('device-name').textContent = name;
    document.title = `${name} – Quillmar`;
    $('quality').value = qualities.includes(m.quality) ? m.quality : 'saver';
    showScreen('session');
    if (this.keepAliveMs > 0) this.timers.push(setInterval(() => this.send({ type: 'ping' }), this.keepAliveMs));
    // Without a frames channel no picture can come, whatever "approved" says.
    if (m.screen_sharing === false || !this.frames) {
      this.inputOnly = true;
      input.setTouchpad(true);
      this.note(texts.noScreen);
    }
    this.display(this.displays.approved(m));
    this.apply(this.video.approved(m, performance.now()));
    if (this.video.waiting) {
      this.watchPlayback();
      this.tryVideo();
    }
    input.attach(this);
    transfers.setReady(this.filesReady());
  }

  // ---- files: both directions share the one channel

  filesReady() {
    return this.approved && !this.closed && this.files?.readyState === 'open';
  }

  async sendFile(file) {
    if (this.upload) return transfers.busy();
    if (!this.filesReady()) return transfers.sendFailed(fileTexts.notReady);
    const check = checkOutgoing(file, this.declared);
    if (check.error) return transfers.sendFailed(check.error);
    const upload = { name: check.name, abort: new AbortController() };
    this.upload = upload;
    // The PC counts every announced file, cancelled ones too.
    this.declared += file.size;
    transfers.sending(upload);
    let sent = false;
    try {
      await sendFile(this.files, file, check.name, {
        signal: upload.abort.signal,
        onProgress: (done, total) => transfers.progress(done, total),
      });
      sent = true;
      if (this.upload === upload) transfers.waitingSave(check.name);
    } catch (e) {
      const reason = e instanceof TransferAborted ? e.reason : 'closed';
      if (reason === 'cancelled') transfers.sendNote(fileTexts.cancelled);
      else if (reason === 'unreadable') transfers.sendFailed(fileTexts.unreadable);
      else if (reason === 'closed' && !this.closed) transfers.sendFailed(fileTexts.interrupted);
      // 'refused': the PC's own words are already shown.
    } finally {
      // A sent file stays the current one until the PC answers for it, so
      // that answer cannot be taken for the next file's.
      if (!sent && this.upload === upload) this.upload = null;
    }
  }

  cancelUpload() {
    this.upload?.abort.abort(new TransferAborted('cancelled'));
  }

  onFiles(data) {
    if (this.closed) return;
    if (typeof data !== 'string') {
      transfers.incoming(this.incoming.chunk(data));
      return;
    }
    const m = parseFileMessage(data);
    if (!m) return;
    switch (m.type) {
      case 'file_start':
        transfers.incoming(this.incoming.start(m.name, m.size));
        break;
      case 'file_end':
        transfers.incoming(this.incoming.end());
        break;
      case 'file_cancel':
        transfers.incoming(this.incoming.cancel());
        break;
      case 'file_saved':
        this.upload = null;
        transfers.saved(typeof m.name === 'string' ? m.name : '');
        break;
      case 'file_error':
        // The PC has dropped the file it was receiving; stop feeding it.
        this.upload?.abort.abort(new TransferAborted('refused'));
        this.upload = null;
        if (typeof m.message === 'string') transfers.sendFailed(m.message);
        break;
      default:
        break;
    }
  }

  // ---- clipboard

  clipboardGet() {
    if (this.send({ type: 'clipboard_get' })) {
      this.clipboard.sent('get');
      return true;
    }
    return false;
  }

  clipboardSet(message) {
    if (this.send(message)) {
      this.clipboard.sent('set');
      return true;
    }
    return false;
  }

  onTrack(ev) {
    this.videoStream = ev.streams?.[0] ?? new MediaStream([ev.track]);
    if (this.video.waiting) this.tryVideo();
  }

  // Plays the PC's video once both the track and "approved" are here. If
  // the browser cannot, it asks for JPEG frames; the PC then says "video_fallback".
  tryVideo() {
    if (this.videoTried || !this.videoStream || this.closed) return;
    this.videoTried = true;
    const video = $('video');
    video.srcObject = this.videoStream;
    video.addEventListener('playing', () => this.apply(this.video.playing()));
    video.addEventListener('error', () => this.apply(this.video.failed()));
    video.play().catch(() => this.apply(this.video.failed()));
    this.showMedia();
    if (this.displays.video) this.watchPresented(video);
  }

  // Tells the PC when a picture of the selected monitor was presented, so
  // it starts taking pointer input for it.
  watchPresented(video) {
    if (typeof video.requestVideoFrameCallback !== 'function') return;
    const presented = (now, metadata) => {
      if (this.closed || !this.displays.video) return;
      this.display(this.displays.videoPresented(metadata?.rtpTimestamp), { picker: false });
      video.requestVideoFrameCallback(presented);
    };
    video.requestVideoFrameCallback(presented);
  }

  // Asks for pictures once the video is late; the deadline can move out
  // while waiting, so the check runs again until it is settled.
  watchPlayback() {
    const check = () => {
      if (this.closed) return;
      this.apply(this.video.tick(performance.now()));
      if (this.video.waiting) this.timers.push(setTimeout(check, Math.max(0, this.video.deadline - performance.now())));
    };
    this.timers.push(setTimeout(check, Math.max(0, this.video.deadline - performance.now())));
  }

  // A page brought back may find its video paused by the browser.
  resumeVideo() {
    const video = $('video');
    if (this.media === 'video' && video.paused) video.play().catch(() => this.apply(this.video.failed()));
  }

  // Carries out what VideoPlayback decided. Its state may have changed
  // even without a new medium: a video given up is stopped at once.
  apply({ media, note, send } = {}) {
    if (send) this.send(send);
    if (media) this.media = media;
    this.showMedia();
    if (note) this.videoNote(note);
  }

  // The video element is shown while its video may still start: a browser
  // may not start one that is not displayed. Until then it draws nothing.
  showMedia() {
    const video = $('video');
    const live = this.media === 'video' || (this.video.waiting && this.videoTried);
    video.hidden = !live;
    $('screen').hidden = this.media !== 'jpeg';
    if (!live && video.srcObject) video.srcObject = null;
  }

  onChunk(data) {
    const frame = this.assembler.push(data);
    if (!frame) return;
    this.apply(this.video.jpegFrame());
    switch (this.displays.frame(frame.generation)) {
      case 'draw':
        this.queueFrame(frame);
        break;
      case 'later':
        this.laterFrame = frame;
        break;
      default:
        break;  // an earlier selection's picture; the PC has forgotten it
    }
  }

  queueFrame(frame) {
    // Only the newest frame is worth decoding; its acknowledgement covers the ones skipped.
    this.nextFrame = frame;
    if (!this.drawing) this.drawFrames();
  }

  // A picture that came before its "display_selected".
  drawLater() {
    const frame = this.laterFrame;
    if (!frame) return;
    const what = this.displays.frame(frame.generation);
    if (what === 'later') return;
    this.laterFrame = null;
    if (what === 'draw') this.queueFrame(frame);
  }

  async drawFrames() {
    this.drawing = true;
    const canvas = $('screen');
    const ctx = canvas.getContext('2d');
    while (this.nextFrame && !this.closed) {
      const frame = this.nextFrame;
      this.nextFrame = null;
      let bitmap;
      try {
        bitmap = await createImageBitmap(new Blob([frame.jpeg], { type: 'image/jpeg' }));
      } catch {
        continue;  // unacknowledged, so the PC lowers the quality and goes on
      }
      // Another monitor may have been chosen while this one was decoding.
      if (this.displays.frame(frame.generation) !== 'draw') {
        bitmap.close?.();
        continue;
      }
      if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
        canvas.width = bitmap.width;
        canvas.height = bitmap.height;
      }
      ctx.drawImage(bitmap, 0, 0);
      bitmap.close?.();
      this.send({ type: 'frame_ack', frame_id: frame.frame });
      this.display(this.displays.drawn(frame.generation), { picker: false });
    }
    this.drawing = false;
  }

  // ---- displays

  // Carries out what DisplaySwitch decided; the picker is drawn again
  // after control messages, not for every picture.
  display({ send, toast: sentence, askPictures } = {}, { picker = true } = {}) {
    if (send) this.send(send);
    if (sentence) toast(sentence);
    // This browser cannot acknowledge video pictures; pictures it can.
    if (askPictures) this.apply(this.video.failed());
    if (picker) {
      displayPicker.render(this.displays);
      this.showNote();
    }
  }

  selectDisplay(id) {
    this.display(this.displays.select(id));
  }

  refreshDisplays() {
    this.display(this.displays.refresh());
  }

  // The picture the pointer is mapped over.
  picture() {
    return shownPicture(this.media, { canvas: $('screen'), video: $('video') });
  }

  // The connection's state, while it lasts, goes before news of the video.
  note(text) {
    this.notes.connection = text ?? null;
    this.showNote();
  }

  // News of the video stays a few seconds; it covers part of the screen.
  videoNote(text) {
    this.notes.video = text;
    clearTimeout(this.videoNoteTimer);
    this.videoNoteTimer = setTimeout(() => {
      this.notes.video = null;
      this.showNote();
    }, videoNoteMs);
    this.showNote();
  }

  // A paused display is told until another is chosen.
  showNote() {
    const text = this.notes.connection ?? (this.closed ? null : this.displays.note) ?? this.notes.video;
    const n = $('stage-note');
    n.textContent = text ?? '';
    n.hidden = !text;
  }

  async disconnect() {
    this.lease.releaseAll();
    this.send({ type: 'disconnect' });
    // Give the message a moment to leave before the connection closes.
    for (let i = 0; i < 20 && this.control.readyState === 'open' && this.control.bufferedAmount > 0; i++) await sleep(50);
    this.close(this.texts.ended);
  }

  // The relays serve no one once this page has let the session go.
  giveBackRelays() {
    if (this.relaysGivenBack) return;
    this.relaysGivenBack = true;
    giveBack(this.worldwide);
  }

  close(text) {
    if (this.closed) return;
    this.closed = true;
    for (const t of this.timers) {
      clearTimeout(t);
      clearInterval(t);
    }
    clearTimeout(this.videoNoteTimer);
    this.notes = { connection: null, video: null };
    this.showNote();
    $('video').srcObject = null;
    $('video').hidden = true;
    this.lease.hostReleased();
    input.detach();
    this.upload?.abort.abort(new TransferAborted('closed'));
    this.incoming.discard();
    this.clipboard.forget();
    transfers.reset();
    clipboardPanel.reset();
    displayPicker.reset();
    try {
      (this.pc ?? this.control).close();
    } catch {
      // already closed
    }
    this.giveBackRelays();
    if (session === this) session = null;
    if (text) this.route.fail(text);
  }
}

// ---- panels under the screen ------------------------------------------------

const panelToggles = { keyboard: 'keyboard-toggle', files: 'files-toggle', clipboard: 'clipboard-toggle' };

// Shows or hides a panel (flips it without `show`); returns whether it is shown.
function togglePanel(id, show) {
  const panel = $(id);
  panel.hidden = show === undefined ? !panel.hidden : !show;
  $(panelToggles[id]).setAttribute('aria-expanded', String(!panel.hidden));
  return !panel.hidden;
}

// ---- files ------------------------------------------------------------------

const transfers = (() => {
  const picker = $('file-input');
  const urls = new Set();  // blob: URLs of received files not yet revoked
  // How long a received file stays after its link was used: enough for the
  // browser to take it, not so long that files pile up in memory.
  const keepAfterSave = 60000;

  picker.accept = acceptList;
  picker.addEventListener('change', () => {
    const file = picker.files?.[0];
    picker.value = '';  // the same file may be picked again
    if (file && session) session.sendFile(file);
  });
  $('send-cancel').addEventListener('click', () => session?.cancelUpload());
  $('files-toggle').addEventListener('click', () => togglePanel('files'));

  // Dropping a file anywhere on the page sends it. A file dropped outside a
  // session must not replace the page either.
  const carriesFiles = (ev) => Array.from(ev.dataTransfer?.types ?? []).includes('Files');
  const canDrop = () => Boolean(session?.filesReady());
  for (const type of ['dragenter', 'dragover']) {
    document.addEventListener(type, (ev) => {
      if (!carriesFiles(ev)) return;
      ev.preventDefault();
      ev.dataTransfer.dropEffect = canDrop() ? 'copy' : 'none';
      document.body.classList.toggle('dropping', canDrop());
    });
  }
  document.addEventListener('dragleave', (ev) => {
    if (!ev.relatedTarget) document.body.classList.remove('dropping');
  });
  document.addEventListener('drop', (ev) => {
    if (!carriesFiles(ev)) return;
    ev.preventDefault();
    document.body.classList.remove('dropping');
    if (!session?.approved) return;
    togglePanel('files', true);
    const files = ev.dataTransfer.files;
    if (files.length !== 1) sendFailed(fileTexts.oneAtATime);
    else session.sendFile(files[0]);
  });

  function sendText(status, error) {
    $('send-status').textContent = status ?? '';
    $('send-error').textContent = error ?? '';
    $('send-error').hidden = !error;
  }

  function sendFailed(text) {
    $('send-row').hidden = true;
    sendText(null, text);
  }

  function receiveText(status, error) {
    $('receive-status').textContent = status ?? '';
    $('receive-error').textContent = error ?? '';
    $('receive-error').hidden = !error;
  }

  function offer(name, blob) {
    const url = URL.createObjectURL(blob);
    urls.add(url);
    const item = document.createElement('li');
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.textContent = fileTexts.save(name);
    link.addEventListener('click', () => {
      setTimeout(() => {
        URL.revokeObjectURL(url);
        urls.delete(url);
        item.remove();
        $('received-list').hidden = $('received-list').childElementCount === 0;
      }, keepAfterSave);
    }, { once: true });
    item.append(link);
    $('received-list').append(item);
    $('received-list').hidden = false;
  }

  return {
    setReady(ready) {
      picker.disabled = !ready;
    },
    sending(upload) {
      sendText(fileTexts.sending(upload.name), null);
      $('send-progress').value = 0;
      $('send-cancel').hidden = false;
      $('send-row').hidden = false;
    },
    progress(done, total) {
      $('send-progress').value = total ? done / total : 1;
    },
    waitingSave(name) {
      $('send-progress').value = 1;
      $('send-cancel').hidden = true;
      sendText(fileTexts.waitingSave(name), null);
    },
    saved(name) {
      $('send-row').hidden = true;
      sendText(fileTexts.saved(name), null);
    },
    sendNote(text) {
      $('send-row').hidden = true;
      sendText(text, null);
    },
    sendFailed,
    // Another file while one is going: its progress stays in view.
    busy() {
      $('send-error').textContent = fileTexts.busy;
      $('send-error').hidden = false;
    },
    // One step of a file coming from the PC, as IncomingFile reports it.
    incoming(event) {
      if (!event) return;
      switch (event.kind) {
        case 'start':
          togglePanel('files', true);
          receiveText(fileTexts.receiving(event.name), null);
          $('receive-progress').value = 0;
          $('receive-row').hidden = false;
          break;
        case 'progress':
          $('receive-progress').value = event.received / event.size;
          break;
        case 'done':
          $('receive-row').hidden = true;
          receiveText(fileTexts.received(event.name), null);
          offer(event.name, event.blob);
          break;
        case 'cancelled':
          $('receive-row').hidden = true;
          receiveText(fileTexts.incomingCancelled(event.name), null);
          break;
        case 'refused':
          $('receive-row').hidden = true;
          receiveText(null, event.text);
          break;
        default:
          break;
      }
    },
    incomingGone() {
      $('receive-row').hidden = true;
    },
    reset() {
      for (const url of urls) URL.revokeObjectURL(url);
      urls.clear();
      $('received-list').replaceChildren();
      $('received-list').hidden = true;
      $('send-row').hidden = true;
      $('receive-row').hidden = true;
      sendText(null, null);
      receiveText(null, null);
      picker.disabled = true;
      document.body.classList.remove('dropping');
    },
  };
})();

// ---- displays ---------------------------------------------------------------

const displayPicker = (() => {
  const box = $('displays');
  const list = $('display-list');
  box.querySelector('[data-action="refresh-displays"]').addEventListener('click', () => session?.refreshDisplays());

  function entry({ id, label, current }) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    if (current) b.setAttribute('aria-current', 'true');
    if (id) {
      b.dataset.displayId = id;
      b.addEventListener('click', () => session?.selectDisplay(id));
    } else {
      b.disabled = true;
      b.title = displayTexts.unselectable;
    }
    return b;
  }

  return {
    render(displays) {
      box.hidden = !displays.pickerShown;
      box.dataset.displayGeneration = String(displays.generation);
      // Drawn anew; a keyboard user stays on the entry they were on.
      const focused = list.contains(document.activeElement) ? document.activeElement.dataset.displayId : null;
      list.replaceChildren(...displays.entries().map(entry));
      if (focused) list.querySelector(`[data-display-id="${focused}"]`)?.focus();
    },
    reset() {
      box.hidden = true;
      box.dataset.displayGeneration = '0';
      list.replaceChildren();
    },
  };
})();

// ---- clipboard ----------------------------------------------------------------

const clipboardPanel = (() => {
  // The PC answers at once; this only frees the button if it never does.
  const answerWait = 10000;
  let waitTimer = 0;

  function say(status, error) {
    $('clipboard-status').textContent = status ?? '';
    $('clipboard-error').textContent = error ?? '';
    $('clipboard-error').hidden = !error;
  }

  $('clipboard-toggle').addEventListener('click', () => togglePanel('clipboard'));
  $('clipboard-get').addEventListener('click', () => {
    if (!session?.clipboardGet()) return;
    $('clipboard-get').disabled = true;
    say(null, null);
    clearTimeout(waitTimer);
    waitTimer = setTimeout(() => {
      if (!session?.clipboard.pending) return;
      session.clipboard.forget();
      $('clipboard-get').disabled = false;
      say(null, clipboardTexts.noAnswer);
    }, answerWait);
  });
  $('clipboard-copy').addEventListener('click', async () => {
    const area = $('clipboard-from-pc');
    try {
      await navigator.clipboard.writeText(area.value);
      say(clipboardTexts.copied, null);
    } catch {
      area.select();
      // The older way still works where the asynchronous one is refused.
      const copied = document.execCommand?.('copy');
      say(copied ? clipboardTexts.copied : null, copied ? null : clipboardTexts.copyFailed);
    }
  });
  $('clipboard-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const r = clipboardSetMessage($('clipboard-to-pc').value);
    if (r.error) {
      say(null, r.error);
      return;
    }
    if (session?.clipboardSet(r.message)) say(null, null);
  });

  return {
    // A reply matched by ClipboardRequests.
    answer(reply) {
      if (reply.request === 'get' || !session?.clipboard.pending) {
        clearTimeout(waitTimer);
        $('clipboard-get').disabled = false;
      }
      switch (reply.kind) {
        case 'text':
          $('clipboard-from-pc').value = reply.text;
          $('clipboard-received').hidden = false;
          say(reply.text === '' ? clipboardTexts.empty : null, null);
          break;
        case 'saved':
          say(reply.text, null);
          break;
        default:
          say(null, reply.text);
          break;
      }
    },
    reset() {
      clearTimeout(waitTimer);
      $('clipboard-get').disabled = false;
      $('clipboard-from-pc').value = '';
      $('clipboard-received').hidden = true;
      say(null, null);
    },
  };
})();

// ---- input ---------------------------------------------------------------

const input = (() => {
  const stage = $('stage');
  const keyboard = new KeyboardMapper();
  const wheel = new ScrollAccumulator();
  const swipe = new ScrollAccumulator({ pixelsPerNotch: 30 });
  const moves = new MoveAccumulator({ speed: 2 });
  const touches = new Map();  // pointerId -> {x, y, startX, startY}
  let s = null;
  let touchpad = false;
  let gesture = null;  // {kind, start, moved, fingers, longPress, dragging}
  let pendingPointer = null;
  let frameQueued = false;

  const send = (m) => s?.send(m);

  // Through the shown picture's letterboxing; a point in the bars is null.
  function position(clientX, clientY, clampToEdge = false) {
    if (!s) return null;
    return picturePoint(clientX, clientY, s.picture(), { clampToEdge });
  }

  // Pointer positions are sent at most once per display frame.
  function queuePointer(pos) {
    if (!pos) return;
    pendingPointer = pos;
    if (frameQueued) return;
    frameQueued = true;
    requestAnimationFrame(() => {
      frameQueued = false;
      if (pendingPointer) send(pointerMessage(pendingPointer));
      pendingPointer = null;
    });
  }

  function flushPointer(pos) {
    pendingPointer = null;
    if (pos) send(pointerMessage(pos));
  }

  const buttonName = (b) => (b === 2 ? 'right' : b === 0 ? 'left' : null);

  // Mouse: the picture is the screen; the pointer follows, buttons are held under the lease.
  function mouseDown(ev) {
    const b = buttonName(ev.button);
    if (!b) return;
    const pos = position(ev.clientX, ev.clientY);
    if (!pos) return;
    stage.setPointerCapture(ev.pointerId);
    flushPointer(pos);
    s.lease.press(b);
  }

  function mouseUp(ev) {
    const b = buttonName(ev.button);
    // A press that landed in the bars sent nothing; its release sends nothing either.
    if (!b || !s.lease.held.has(b)) return;
    flushPointer(position(ev.clientX, ev.clientY, true));
    s.lease.release(b);
  }

  // Touch: one finger taps, drags or long-presses; two fingers scroll or
  // right-click. In touchpad mode one finger moves the pointer instead.
  function touchDown(ev) {
    stage.setPointerCapture(ev.pointerId);
    touches.set(ev.pointerId, { x: ev.clientX, y: ev.clientY, startX: ev.clientX, startY: ev.clientY });
    if (touches.size === 1) {
      gesture = { fingers: 1, start: performance.now(), moved: false, dragging: false, done: false };
      moves.reset();
      if (!touchpad) {
        gesture.longPress = setTimeout(() => {
          if (!gesture || gesture.moved || gesture.fingers !== 1) return;
          const pos = position(ev.clientX, ev.clientY);
          if (pos) {
            flushPointer(pos);
            send(clickMessage('right'));
          }
          gesture.done = true;
        }, 550);
      }
    } else if (gesture) {
      gesture.fingers = Math.max(gesture.fingers, touches.size);
      clearTimeout(gesture.longPress);
      if (gesture.dragging) {
        s.lease.release('left');
        gesture.dragging = false;
      }
      swipe.reset();
    }
  }

  function touchMove(ev) {
    const t = touches.get(ev.pointerId);
    if (!t || !gesture) return;
    const dx = ev.clientX - t.x;
    const dy = ev.clientY - t.y;
    t.x = ev.clientX;
    t.y = ev.clientY;
    if (!gesture.moved && Math.hypot(t.x - t.startX, t.y - t.startY) > 10) {
      gesture.moved = true;
      clearTimeout(gesture.longPress);
    }
    if (!gesture.moved || gesture.done) return;
    if (touches.size >= 2) {
      // Both fingers move alike; following one is enough. Fingers moving up scroll the page down.
      if (ev.pointerId === touches.keys().next().value) {
        const m = swipe.add(-dy);
        if (m) send(m);
      }
      return;
    }
    if (gesture.fingers > 1) return;  // the rest of a two-finger gesture
    if (touchpad) {
      const m = moves.add(dx, dy);
      if (m) send(m);
      return;
    }
    if (!gesture.dragging) {
      const from = position(t.startX, t.startY);
      if (!from) return;
      flushPointer(from);
      s.lease.press('left');
      gesture.dragging = true;
    }
    queuePointer(position(ev.clientX, ev.clientY, true));
  }

  function touchUp(ev) {
    const t = touches.get(ev.pointerId);
    touches.delete(ev.pointerId);
    if (!t || !gesture) return;
    if (touches.size > 0) return;
    const g = gesture;
    gesture = null;
    clearTimeout(g.longPress);
    if (g.dragging) {
      flushPointer(position(ev.clientX, ev.clientY, true));
      s.lease.release('left');
      return;
    }
    if (g.moved || g.done || ev.type === 'pointercancel') return;
    if (g.fingers >= 2) {
      if (!touchpad) {
        const pos = position(t.startX, t.startY);
        if (!pos) return;
        flushPointer(pos);
      }
      send(clickMessage('right'));
    } else if (touchpad) {
      send(clickMessage('left'));
    } else {
      const pos = position(t.startX, t.startY);
      if (pos) send(pointerMessage(pos, true));
    }
  }

  function onPointerDown(ev) {
    if (!s) return;
    ev.preventDefault();
    stage.focus({ preventScroll: true });
    if (ev.pointerType === 'mouse') mouseDown(ev);
    else touchDown(ev);
  }

  function onPointerMove(ev) {
    if (!s) return;
    if (ev.pointerType === 'mouse') {
      queuePointer(position(ev.clientX, ev.clientY, ev.buttons !== 0));
    } else {
      touchMove(ev);
    }
  }

  function onPointerUp(ev) {
    if (!s) return;
    if (ev.pointerType === 'mouse') mouseUp(ev);
    else touchUp(ev);
  }

  function onWheel(ev) {
    if (!s) return;
    ev.preventDefault();
    const m = wheel.add(ev.deltaY, ev.deltaMode);
    if (m) send(m);
  }

  // Typing into the page's own fields stays in the page.
  const ownField = (t) => t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement;

  function onKeyDown(ev) {
    if (!s || ownField(ev.target)) return;
    const m = keyboard.keydown(ev);
    if (!m) return;
    ev.preventDefault();
    send(m);
  }

  function onKeyUp(ev) {
    if (!s || ownField(ev.target)) return;
    const m = keyboard.keyup(ev);
    if (m) send(m);
  }

  // Hold-to-press buttons for touchpad mode, so one can drag with a thumb.
  function holdButton(el, button) {
    el.addEventListener('pointerdown', (ev) => {
      if (!s) return;
      ev.preventDefault();
      el.setPointerCapture(ev.pointerId);
      s.lease.press(button);
      el.setAttribute('aria-pressed', 'true');
    });
    const up = () => {
      s?.lease.release(button);
      el.setAttribute('aria-pressed', 'false');
    };
    el.addEventListener('pointerup', up);
    el.addEventListener('pointercancel', up);
    el.addEventListener('contextmenu', (ev) => ev.preventDefault());
  }

  stage.addEventListener('pointerdown', onPointerDown);
  stage.addEventListener('pointermove', onPointerMove);
  stage.addEventListener('pointerup', onPointerUp);
  stage.addEventListener('pointercancel', onPointerUp);
  stage.addEventListener('wheel', onWheel, { passive: false });
  stage.addEventListener('contextmenu', (ev) => ev.preventDefault());
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('keyup', onKeyUp);
  holdButton($('hold-left'), 'left');
  holdButton($('hold-right'), 'right');

  $('mode').addEventListener('click', () => setTouchpad(!touchpad));
  $('keyboard-toggle').addEventListener('click', () => {
    if (togglePanel('keyboard')) $('text').focus();
  });
  $('text-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    for (const m of textMessages($('text').value)) send(m);
    $('text').value = '';
  });
  for (const b of document.querySelectorAll('[data-key]')) {
    b.addEventListener('click', () => {
      const m = keyMessage(b.dataset.key);
      if (m) send(m);
    });
  }
  for (const b of document.querySelectorAll('[data-shortcut]')) {
    b.addEventListener('click', () => {
      const m = shortcutMessage(b.dataset.shortcut);
      if (m) send(m);
    });
  }
  $('quality').addEventListener('change', () => {
    const preset = $('quality').value;
    send({ type: 'quality', preset });
    try {
      store?.setItem('quillmar.quality', preset);
    } catch {
      // not remembered, still applied
    }
  });
  $('disconnect').addEventListener('click', () => s?.disconnect());

  // A page that is hidden cannot see the finger lift; let go now rather
  // than leave the lease to run out.
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      s?.lease.releaseAll();
      buttonsReleased();
    } else {
      s?.resumeVideo();
    }
  });
  window.addEventListener('pagehide', () => {
    if (s) {
      s.lease.releaseAll();
      s.send({ type: 'disconnect' });
    }
    session?.giveBackRelays();
  });

  function setTouchpad(on) {
    touchpad = on;
    $('mode').setAttribute('aria-pressed', String(on));
    $('mode').textContent = on ? 'Tap to point' : 'Touchpad';
    $('mouse-buttons').hidden = !on;
  }

  function buttonsReleased() {
    for (const id of ['hold-left', 'hold-right']) $(id).setAttribute('aria-pressed', 'false');
  }

  return {
    attach(sess) {
      s = sess;
      stage.focus({ preventScroll: true });
    },
    detach() {
      s = null;
      touches.clear();
      gesture = null;
      buttonsReleased();
    },
    setTouchpad,
    buttonsReleased,
  };
})();

start();
