// Files both ways on the files channel: JSON text messages steer a
// transfer ("file_start" {name, size}, "file_end", "file_cancel", and from
// the PC "file_saved" {name} / "file_error" {message}); binary messages of
// at most 16384 bytes carry the bytes in order. The PC takes PDFs, photos
// and videos of up to 10 MB, 50 MB per connection; the checks here match
// its own so a person hears "no" before anything is sent.

export const maxFileBytes = 10_000_000;
export const maxSessionBytes = 50_000_000;
export const chunkBytes = 16384;
// Sending pauses while more than this waits in the channel's buffer.
export const pauseAbove = 128 * 1024;
export const maxNameBytes = 160;

export const allowedExtensions = ['.pdf', '.png', '.jpg', '.jpeg', '.gif', '.webp', '.heic', '.mp4', '.mov', '.webm'];

const typeOfExtension = {
  '.pdf': 'application/pdf',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.gif': 'image/gif',
  '.webp': 'image/webp',
  '.heic': 'image/heic',
  '.mp4': 'video/mp4',
  '.mov': 'video/quicktime',
  '.webm': 'video/webm',
};
// A photo picker may hand over a name without an extension; its type tells.
const extensionOfType = {
  'application/pdf': '.pdf',
  'image/png': '.png',
  'image/jpeg': '.jpg',
  'image/gif': '.gif',
  'image/webp': '.webp',
  'image/heic': '.heic',
  'video/mp4': '.mp4',
  'video/quicktime': '.mov',
  'video/webm': '.webm',
};

// For <input type=file accept=…>: the picker offers only what the PC takes.
export const acceptList = [...allowedExtensions, ...Object.keys(extensionOfType)].join(',');

export const fileTexts = {
  wrongType: 'Only PDFs, photos, and videos can be sent to the PC. Choose a PDF, photo, or video up to 10 MB.',
  empty: 'This file is empty. Choose a PDF, photo, or video up to 10 MB.',
  tooLarge: 'This file is larger than 10 MB. Choose a PDF, photo, or video up to 10 MB.',
  sessionFull: 'Files sent during one connection can add up to 50 MB. Connect again to send this one.',
  oneAtATime: 'Drop one file at a time.',
  busy: 'A file is already on its way to the PC. Wait for it or cancel it first.',
  cancelled: 'Sending was cancelled. The PC did not keep the file.',
  notReady: 'Files cannot be sent right now. Connect again to send files.',
  interrupted: 'The connection for files closed before the file was sent. Connect again to send it.',
  unreadable: 'This device could not read the file. Choose it again.',
  incomingRefused: 'The PC sent a file this page cannot accept, so it was discarded.',
  incomingDamaged: 'The file from the PC arrived damaged, so it was discarded.',
  sending: (name) => `Sending ${name}…`,
  waitingSave: (name) => `Sent ${name}. Waiting for the PC to save it…`,
  saved: (name) => `${name} was saved on the PC, in its Received files folder.`,
  receiving: (name) => `Receiving ${name} from the PC…`,
  received: (name) => `${name} arrived from the PC.`,
  save: (name) => `Save ${name}`,
  incomingCancelled: (name) => `The PC stopped sending ${name}.`,
};

const utf8 = new TextEncoder();
export const utf8Length = (text) => utf8.encode(text).length;

// The white space the PC refuses at either end of a name.
const blank = /[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/u;
const forbidden = /[\\/:*?"<>|\u0000-\u001f]/u;
// With the u flag only unpaired surrogates match this range.
const loneSurrogate = /[\ud800-\udfff]/u;

// Windows opens a device for these names, whatever extension follows, so
// the PC refuses them. Only ASCII letters count as their capitals, as there.
const device = /^(?:CON|PRN|AUX|NUL|CONIN\$|CONOUT\$|COM[0-9\u00b9\u00b2\u00b3]|LPT[0-9\u00b9\u00b2\u00b3])$/;

export function reservedOnWindows(name) {
  const dot = name.indexOf('.');
  const stem = (dot < 0 ? name : name.slice(0, dot)).replace(/ +$/, '');
  return device.test(stem.replace(/[a-z]/g, (c) => c.toUpperCase()));
}

export function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot).toLowerCase();
}

// The PC's rule for a name, word for word: 1 to 160 bytes of UTF-8, no
// white space at either end, none of \ / : * ? " < > | or control
// characters, no Windows device name, and an extension of a PDF, photo or
// video.
export function safeTransferName(name) {
  if (typeof name !== 'string' || name === '' || loneSurrogate.test(name)) return false;
  if (utf8Length(name) > maxNameBytes) return false;
  const chars = [...name];
  if (blank.test(chars[0]) || blank.test(chars.at(-1))) return false;
  if (forbidden.test(name) || reservedOnWindows(name)) return false;
  return allowedExtensions.includes(extensionOf(name));
}

// The start of stem that fits in room bytes, without white space at its end.
function fitted(stem, room) {
  const kept = [];
  let used = 0;
  for (const c of stem) {
    const n = utf8Length(c);
    if (used + n > room) break;
    kept.push(c);
    used += n;
  }
  return kept.join('').replace(new RegExp(`${blank.source}+$`, 'u'), '');
}

// A name the PC accepts for a file picked or dropped here, or null when the
// file is not a PDF, photo or video. Characters the PC refuses become "_",
// a device name gets a "_" in front, and a long name keeps its extension.
export function transferName(name, type = '') {
  let text = String(name ?? '').replace(new RegExp(loneSurrogate.source, 'gu'), '_');
  text = text.replace(new RegExp(forbidden.source, 'gu'), '_');
  text = text.replace(new RegExp(`^${blank.source}+|${blank.source}+$`, 'gu'), '');
  let ext = text.slice(text.length - extensionOf(text).length);
  let stem = text.slice(0, text.length - ext.length);
  if (!allowedExtensions.includes(ext.toLowerCase())) {
    const fromType = extensionOfType[String(type).toLowerCase()];
    if (!fromType) return null;
    stem = text;
    ext = fromType;
  }
  const room = maxNameBytes - utf8Length(ext);
  stem = fitted(stem, room) || 'file';
  if (reservedOnWindows(stem + ext)) stem = fitted(`_${stem}`, room);
  const out = stem + ext;
  return safeTransferName(out) ? out : null;
}

export function mimeTypeOf(name) {
  return typeOfExtension[extensionOf(name)] ?? 'application/octet-stream';
}

// {name} to send the file under, or {error} with the sentence to show.
// `sentSoFar` is what this connection has already declared to the PC,
// cancelled files included, as the PC counts it.
export function checkOutgoing({ name, size, type }, sentSoFar = 0) {
  const sendAs = transferName(name, type);
  if (!sendAs) return { error: fileTexts.wrongType };
  if (!(size > 0)) return { error: fileTexts.empty };
  if (size > maxFileBytes) return { error: fileTexts.tooLarge };
  if (sentSoFar + size > maxSessionBytes) return { error: fileTexts.sessionFull };
  return { name: sendAs };
}

// The byte ranges of the binary messages for a file of `size` bytes.
export function chunkRanges(size, limit = chunkBytes) {
  const out = [];
  for (let start = 0; start < size; start += limit) out.push({ start, end: Math.min(size, start + limit) });
  return out;
}

export class TransferAborted extends Error {
  constructor(reason) {
    super(`transfer aborted: ${reason}`);
    this.reason = reason;
  }
}

function waitForRoom(channel, signal) {
  return new Promise((resolve, reject) => {
    const finish = (fn) => {
      channel.removeEventListener('bufferedamountlow', onLow);
      channel.removeEventListener('close', onClose);
      signal?.removeEventListener('abort', onAbort);
      fn();
    };
    const onLow = () => finish(resolve);
    const onClose = () => finish(() => reject(new TransferAborted('closed')));
    const onAbort = () => finish(() => reject(signal.reason));
    channel.addEventListener('bufferedamountlow', onLow);
    channel.addEventListener('close', onClose);
    signal?.addEventListener('abort', onAbort);
  });
}

// Sends `file` (a Blob) as `name` on an open channel: "file_start", the
// chunks, "file_end". While more than 128 KiB waits in the channel's
// buffer it pauses until "bufferedamountlow". Resolves once the last byte
// is handed to the channel. An abort through `signal` rejects with its
// reason, and a closed channel with TransferAborted('closed'); either way
// the PC is told "file_cancel" unless the abort reason says it already
// knows (TransferAborted('refused')).
export async function sendFile(channel, file, name, { signal, onProgress = () => {} } = {}) {
  const send = (data) => {
    if (channel.readyState !== 'open') throw new TransferAborted('closed');
    channel.send(data);
  };
  channel.bufferedAmountLowThreshold = pauseAbove;
  send(JSON.stringify({ type: 'file_start', name, size: file.size }));
  try {
    for (const { start, end } of chunkRanges(file.size)) {
      signal?.throwIfAborted();
      while (channel.bufferedAmount > pauseAbove) {
        if (channel.readyState !== 'open') throw new TransferAborted('closed');
        await waitForRoom(channel, signal);
      }
      let bytes;
      try {
        bytes = await file.slice(start, end).arrayBuffer();
      } catch {
        throw new TransferAborted('unreadable');
      }
      signal?.throwIfAborted();
      if (bytes.byteLength !== end - start) throw new TransferAborted('unreadable');
      send(bytes);
      onProgress(end, file.size);
    }
    signal?.throwIfAborted();
    send(JSON.stringify({ type: 'file_end' }));
  } catch (e) {
    const refused = e instanceof TransferAborted && e.reason === 'refused';
    if (!refused && channel.readyState === 'open') {
      try {
        channel.send(JSON.stringify({ type: 'file_cancel' }));
      } catch {
        // The channel went meanwhile; the PC discards the file with it.
      }
    }
    throw e;
  }
}

// A file coming from the PC, put together in memory. Each call returns
// what the page should show, or null when there is nothing new:
//   {kind: 'start', name, size}
//   {kind: 'progress', name, received, size}
//   {kind: 'done', name, size, blob}
//   {kind: 'cancelled', name}
//   {kind: 'refused', text}   (the file is discarded; later chunks are ignored)
export class IncomingFile {
  constructor({ maxBytes = maxFileBytes, chunkLimit = chunkBytes, BlobType = globalThis.Blob } = {}) {
    this.maxBytes = maxBytes;
    this.chunkLimit = chunkLimit;
    this.BlobType = BlobType;
    this.current = null;
  }

  get active() {
    return this.current !== null;
  }

  // A "file_start" from the PC; one still in progress is given up, since
  // the PC sends one file at a time and would have cancelled it.
  start(name, size) {
    this.current = null;
    if (!safeTransferName(name) || !Number.isSafeInteger(size) || size < 1 || size > this.maxBytes)
      return { kind: 'refused', text: fileTexts.incomingRefused };
    this.current = { name, size, received: 0, parts: [] };
    return { kind: 'start', name, size };
  }

  chunk(data) {
    const f = this.current;
    if (!f) return null;
    const length = data?.byteLength ?? 0;
    if (length === 0 || length > this.chunkLimit || length > f.size - f.received) return this.#refuse();
    f.parts.push(data);
    f.received += length;
    return { kind: 'progress', name: f.name, received: f.received, size: f.size };
  }

  end() {
    const f = this.current;
    if (!f) return null;
    if (f.received !== f.size) return this.#refuse();
    this.current = null;
    return { kind: 'done', name: f.name, size: f.size, blob: new this.BlobType(f.parts, { type: mimeTypeOf(f.name) }) };
  }

  cancel() {
    const f = this.current;
    this.current = null;
    return f ? { kind: 'cancelled', name: f.name } : null;
  }

  discard() {
    this.current = null;
  }

  #refuse() {
    this.current = null;
    return { kind: 'refused', text: fileTexts.incomingDamaged };
  }
}
