// The clipboard tray: the PC's clipboard text fetched and copied here, and
// text sent to the PC's clipboard.

import { clipboardSetMessage, clipboardTexts } from '../lib/clipboard.js';
import { $, toggleTray } from './dom.js';

// The PC answers at once; this only frees the button if it never does.
const answerWaitMs = 10000;

// session(): the current session, or null.
export function createClipboardPanel({ session }) {
  let waitTimer = 0;

  function say(status, error) {
    $('clipboard-status').textContent = status ?? '';
    $('clipboard-error').textContent = error ?? '';
    $('clipboard-error').hidden = !error;
  }

  $('clipboard-toggle').addEventListener('click', () => toggleTray('clipboard'));
  $('clipboard-get').addEventListener('click', () => {
    if (!session()?.clipboardGet()) return;
    $('clipboard-get').disabled = true;
    say(null, null);
    clearTimeout(waitTimer);
    waitTimer = setTimeout(() => {
      const s = session();
      if (!s?.clipboard.pending) return;
      s.clipboard.forget();
      $('clipboard-get').disabled = false;
      say(null, clipboardTexts.noAnswer);
    }, answerWaitMs);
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
    if (session()?.clipboardSet(r.message)) say(null, null);
  });

  return {
    // A reply matched by ClipboardRequests.
    answer(reply) {
      if (reply.request === 'get' || !session()?.clipboard.pending) {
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
}
