// The form of a PC that serves this page itself: the pairing code it shows
// and this device's name. Its code works once, so every way back here
// needs a new one.

import { checkLocalForm, localTexts } from '../lib/local.js';
import { defaultName } from '../lib/pairing.js';
import { $, remember, store } from './dom.js';
import { showScreen } from './screens.js';

export function showLocal({ error = null, note = null } = {}) {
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

// busy(): a session is under way, so the form does nothing.
// submit({code, name}) for each valid form.
export function startLocalForm({ busy, submit }) {
  // Screen, files, clipboard and displays never come this way.
  document.body.classList.add('local-host');
  $('stage').setAttribute('aria-label', localTexts.touchpad);
  $('local-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    if (busy()) return;
    const form = checkLocalForm({ code: $('local-code').value, name: $('local-name').value });
    if (form.error) {
      $('local-error').textContent = form.error;
      $('local-error').hidden = false;
      $(form.field === 'code' ? 'local-code' : 'local-name').focus();
      return;
    }
    remember('quillmar.name', form.name);
    submit(form);
  });
  showLocal();
}
