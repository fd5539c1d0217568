// Clipboard text both ways on the control channel: "clipboard_get" is
// answered with "clipboard_text" {text}, "clipboard_set" {text} with
// "clipboard_saved"; either may instead get an "error" {message}.

export const maxClipboardBytes = 4096;

export const clipboardTexts = {
  tooLong: (bytes) => `This text is ${bytes} bytes long. The PC's clipboard takes up to 4 KB (4096 bytes).`,
  nul: 'This text contains a null character, which the PC\'s clipboard cannot hold.',
  saved: 'The text is on the PC\'s clipboard.',
  copied: 'Copied to this device\'s clipboard.',
  copyFailed: 'This browser did not allow copying. Select the text and copy it yourself.',
  empty: 'The PC\'s clipboard has no text.',
  noAnswer: 'The PC did not answer. Try again.',
};

const utf8 = new TextEncoder();

// A text area can hold unpaired surrogates, which are not UTF-8; they
// become U+FFFD as they would on the way to the PC anyway.
export function wellFormed(text) {
  return String(text).replace(/[\ud800-\udfff]/gu, '\ufffd');
}

// {message} for "clipboard_set", or {error} with the sentence to show.
export function clipboardSetMessage(text) {
  const t = wellFormed(text);
  if (t.includes('\u0000')) return { error: clipboardTexts.nul };
  const bytes = utf8.encode(t).length;
  if (bytes > maxClipboardBytes) return { error: clipboardTexts.tooLong(bytes) };
  return { message: { type: 'clipboard_set', text: t } };
}

// Matches the PC's replies to the requests in the order they were made; a
// plain "error" that arrives while a request waits is its answer.
export class ClipboardRequests {
  constructor() {
    this.waiting = [];  // 'get' | 'set', oldest first
  }

  get pending() {
    return this.waiting.length > 0;
  }

  sent(kind) {
    this.waiting.push(kind);
  }

  // Null when the message is not about the clipboard (or not awaited);
  // otherwise {request, kind: 'text' | 'saved' | 'error', text}.
  reply(m) {
    if (!m || typeof m.type !== 'string') return null;
    const take = (want) => {
      const i = this.waiting.indexOf(want);
      if (i >= 0) this.waiting.splice(i, 1);
      return i >= 0 ? want : null;
    };
    switch (m.type) {
      case 'clipboard_text':
        if (typeof m.text !== 'string') return null;
        return { request: take('get'), kind: 'text', text: m.text };
      case 'clipboard_saved':
        return { request: take('set'), kind: 'saved', text: clipboardTexts.saved };
      case 'error':
        if (!this.pending || typeof m.message !== 'string') return null;
        return { request: this.waiting.shift(), kind: 'error', text: m.message };
      default:
        return null;
    }
  }

  // The PC never answers a request of a session it no longer serves.
  forget() {
    this.waiting = [];
  }
}
