// The form a pairing link opens: this device's name, the picture quality
// to start with, and whether to share the screen at all.

import { defaultName, nameRuleText, qualities, validName } from '../lib/pairing.js';
import { $, remember, store } from './dom.js';
import { showScreen } from './screens.js';

// submit({name, quality, inputOnly}) runs once, for the first valid form.
export function showConnectForm(link, submit) {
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
    remember('quillmar.name', n);
    remember('quillmar.quality', $('start-quality').value);
    submit({ name: n, quality: $('start-quality').value, inputOnly: $('input-only').checked });
  });
}
