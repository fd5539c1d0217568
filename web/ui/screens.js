// The page's screens (one shown at a time), the progress screen's lines,
// and the toast.

import { $ } from './dom.js';

const screens = ['home', 'local', 'connect', 'progress', 'session'];
const toastMs = 5000;

export function showScreen(id) {
  for (const s of screens) $(s).hidden = s !== id;
}

export function progress(text) {
  showScreen('progress');
  $('spinner').hidden = false;
  $('progress-text').textContent = text;
  $('progress-error').hidden = true;
  $('progress-cancel').hidden = false;
}

export function fail(text) {
  showScreen('progress');
  $('spinner').hidden = true;
  $('progress-text').textContent = '';
  $('progress-error').textContent = text;
  $('progress-error').hidden = false;
  $('progress-cancel').hidden = true;
}

// What Cancel on the progress screen does, or nothing to show it.
export function onCancel(fn) {
  $('progress-cancel').onclick = fn;
}

export function hideCancel() {
  $('progress-cancel').hidden = true;
}

let toastTimer = 0;
export function toast(text) {
  const t = $('toast');
  t.textContent = text;
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, toastMs);
}
