// The page: reads the pairing link, pairs through the connection service,
// then shows the PC's screen and sends input. Served by the PC itself, it
// pairs with a code instead and sends input only. Rules and wire formats
// live in ./lib (tested under Node), each piece of the page in ./ui; this
// file only puts them together.

import { parseFragment } from './lib/link.js';
import { createRelay, RelayError } from './lib/relay.js';
import { accountTexts, loadAccount, signInWithCode } from './lib/pairing.js';
import { storeRemembered } from './lib/saved.js';
import { isLocalHost } from './lib/local.js';
import { FrameStats } from './lib/frame_stats.js';
import { $, store } from './ui/dom.js';
import { fail, hideCancel, progress, showScreen, toast } from './ui/screens.js';
import { createHome } from './ui/home.js';
import { showConnectForm } from './ui/connect_form.js';
import { startLocalForm } from './ui/local_form.js';
import { connectTexts, createConnecting } from './ui/connecting.js';
import { createStage } from './ui/stage.js';
import { createInputPanel } from './ui/input_panel.js';
import { createFilesPanel } from './ui/files_panel.js';
import { createClipboardPanel } from './ui/clipboard_panel.js';
import { createDisplayPicker } from './ui/display_picker.js';

const texts = {
  signingIn: 'Signing in…',
  signedIn: 'You are signed in. Scan the pairing QR code on the PC to connect.',
};

let session = null;  // the one session, from the offer on
const current = () => session;
// 'relay', or 'local' when the PC serves this page; null until known.
// Nothing asks the connection service before it is 'relay'.
let mode = null;

// Where the frame path's time goes, for the benchmark harness.
const frameStats = new FrameStats();
window.quillmarFrameStats = { snapshot: () => frameStats.snapshot(), reset: () => frameStats.reset() };

const relay = createRelay();
const stage = createStage();
const input = createInputPanel({ stage, current });
const files = createFilesPanel({ session: current });
const clipboard = createClipboardPanel({ session: current });
const displays = createDisplayPicker({ session: current });

// What a session shows, through the panels.
const view = {
  approved({ name, quality }) {
    $('device-name').textContent = name;
    document.title = `${name} – Quillmar`;
    $('quality').value = quality;
    showScreen('session');
  },
  toast,
  note: stage.note,
  closed(s) {
    if (session === s) session = null;
  },
  touchpad: () => input.setTouchpad(true),
  inputAttach: (s) => input.attach(s),
  inputDetach: () => input.detach(),
  buttonsReleased: () => input.buttonsReleased(),
  // Keeps what a PC sends when it saves this browser.
  remember(device) {
    const account = loadAccount(store);
    return Boolean(account && storeRemembered(store, account.account, device));
  },
  files,
  clipboard,
  displays,
  video: stage.player,
};

const { connect, connectLocal } = createConnecting({
  relay,
  sessionOptions: { view, screen: stage.screen, stats: frameStats },
  current,
  adopt: (s) => { session = s; },
});
const home = createHome({ relay, connect, listening: () => mode === 'relay' });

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

  mode = await isLocalHost() ? 'local' : 'relay';
  if (mode === 'local') {
    startLocalForm({ busy: () => session !== null, submit: connectLocal });
    return;
  }
  switch (frag.kind) {
    case 'signin':
      signIn(frag.code);
      break;
    case 'connect':
      showConnectForm(frag, (prefs) => connect(frag, prefs));
      break;
    case 'invalid':
      fail(frag.error);
      break;
    default:
      home.show();
  }
}

async function signIn(code) {
  try {
    const signedIn = await signInWithCode({
      storage: store, relay, code,
      ask: (question) => window.confirm(question),
      signing: () => {
        progress(texts.signingIn);
        hideCancel();
      },
    });
    home.show(signedIn ? texts.signedIn : accountTexts.kept);
  } catch (e) {
    fail(e instanceof RelayError ? e.message : connectTexts.unexpected);
  }
}

start();
