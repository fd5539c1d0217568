// The home screen: the account line and "Your PCs", the PCs this browser
// was saved by, with their states from the connection service and their
// Connect, Wake and Forget buttons.

import { RelayError } from '../lib/relay.js';
import { PairingError, defaultName, forgetAccount, loadAccount, qualities, validName } from '../lib/pairing.js';
import {
  answerDeadline, commandErrorText, forgetSaved, joinCommand, joinsWorldwide, listSaved, removedAtService,
  roomRegistration, savedTexts, savedView, sealCommand, stateTexts, wakeCommand, wakeHelper,
} from '../lib/saved.js';
import { $, store } from './dom.js';
import { showScreen } from './screens.js';

// The PC polls its mailbox every 8 to 9 s and counts as online for 30 s.
const refreshEveryMs = 15000;

// connect(link, prefs, route): pairs as from a scanned link (see app.js).
// listening(): whether the connection service may be asked at all.
export function createHome({ relay, connect, listening }) {
  let pcs = null;  // the service's view of the account's PCs, null while unknown
  let asked = 0;   // the newest list request; older answers are dropped
  let timer = 0;
  const waking = new Set();  // ids whose wake-up is on its way

  function show(text) {
    showScreen('home');
    document.title = 'Quillmar';
    if (text) $('home-text').textContent = text;
    $('account-line').hidden = !loadAccount(store);
    render();
    refresh();
    clearInterval(timer);
    timer = setInterval(() => {
      if ($('home').hidden) clearInterval(timer);
      else if (!document.hidden) refresh();
    }, refreshEveryMs);
  }

  // An error shown on the home screen until the next action there.
  function error(text) {
    $('home-error').textContent = text ?? '';
    $('home-error').hidden = !text;
  }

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
      if (mine !== asked) return undefined;
      pcs = got;
      note('saved-check', null);
    } catch (e) {
      if (mine !== asked) return undefined;
      pcs = null;
      if (e instanceof RelayError && e.status === 401) {
        forgetAccount(store);
        return show(savedTexts.signedOut);
      }
      note('saved-check', savedTexts.checkFailed);
    }
    return render();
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
    if (!account) return show();
    error(null);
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
        show();
        error(text);
      },
      cancelled: () => show(),
    };
    return connect({ room: join.room, secret: join.secret, worldwide, savedID: record.id }, prefs(), route);
  }

  // The wake-up goes through another saved PC on the sleeping one's network.
  async function wake(target) {
    const account = loadAccount(store);
    if (!account) return show();
    error(null);
    note('saved-status', null);
    waking.add(target.id);
    render();
    try {
      await refresh();
      if (!pcs) return undefined;  // the check's own note says why
      const helper = wakeHelper(target, records(), pcs);
      if (!helper) return error(savedTexts.noWaker);
      try {
        await relay.putCommand(helper.id, account.credential, await sealCommand(helper, wakeCommand(target, Date.now())));
        note('saved-status', savedTexts.wakeSent);
      } catch (e) {
        error(refusal(e, helper, account));
      }
    } finally {
      waking.delete(target.id);
      if (loadAccount(store)) render();
      else show();
    }
    return undefined;
  }

  function forget(record) {
    if (!window.confirm(savedTexts.forgetQuestion(record.name))) return;
    const account = loadAccount(store);
    if (account) forgetSaved(store, account.account, record.id);
    error(null);
    note('saved-status', null);
    render();
  }

  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && !$('home').hidden && listening()) refresh();
  });

  $('sign-out').addEventListener('click', () => {
    forgetAccount(store);
    error(null);
    show();
  });

  return { show, error };
}
