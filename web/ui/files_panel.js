// The files tray: a file picked or dropped goes to the PC with its
// progress shown; files from the PC become links to save them.

import { acceptList, fileTexts } from '../lib/files.js';
import { $, toggleTray } from './dom.js';

// How long a received file stays after its link was used: enough for the
// browser to take it, not so long that files pile up in memory.
const keepAfterSaveMs = 60000;

// session(): the current session, or null.
export function createFilesPanel({ session }) {
  const picker = $('file-input');
  const urls = new Set();  // blob: URLs of received files not yet revoked

  picker.accept = acceptList;
  picker.addEventListener('change', () => {
    const file = picker.files?.[0];
    picker.value = '';  // the same file may be picked again
    if (file) session()?.sendFile(file);
  });
  $('send-cancel').addEventListener('click', () => session()?.cancelUpload());
  $('files-toggle').addEventListener('click', () => toggleTray('files'));

  // Dropping a file anywhere on the page sends it. A file dropped outside a
  // session must not replace the page either.
  const carriesFiles = (ev) => Array.from(ev.dataTransfer?.types ?? []).includes('Files');
  const canDrop = () => Boolean(session()?.filesReady());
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
    const s = session();
    if (!s?.approved) return;
    toggleTray('files', true);
    const files = ev.dataTransfer.files;
    if (files.length !== 1) sendFailed(fileTexts.oneAtATime);
    else s.sendFile(files[0]);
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
      }, keepAfterSaveMs);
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
          toggleTray('files', true);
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
}
