// One session with a PC once its channels exist: the control messages,
// the frames and their acknowledgements, the video, displays, files, the
// clipboard, input under the lease, and how it ends. Nothing here touches
// the DOM: what the person sees goes through `view`, pictures through
// `screen`, and timers and the clock are passed in, so the whole session
// runs under Node against stand-in channels.
//
// view: {
//   approved({name, quality}), toast(text), note(text | null), closed(session),
//   touchpad(), inputAttach(session), inputDetach(), buttonsReleased(),
//   remember(device) -> whether the PC's record was kept,
//   files: the files tray (see ui/files_panel.js), clipboard: {answer, reset},
//   displays: {render(displaySwitch), reset()},
//   video: {play(stream, {playing, failed}), show({video, jpeg}), resume(failed),
//           watchPresented(callback), stop()},
// }
// screen: {begin({frame, total, generation}) -> {add(bytes), end() -> Promise<picture>, abort()},
//          draw(picture), discard(picture)}: a frame's picture is decoded
//          while its chunks arrive; the canvas gets it only from Session.

import { ClipboardRequests } from './clipboard.js';
import { DisplaySwitch } from './displays.js';
import { IncomingFile, TransferAborted, checkOutgoing, fileTexts, sendFile } from './files.js';
import { FrameAssembler } from './frames.js';
import { InputLease } from './input.js';
import { parseMessage } from './messages.js';
import { qualities } from './pairing.js';
import { savedTexts } from './saved.js';
import { VideoPlayback } from './video.js';

export const sessionTexts = {
  interrupted: 'The connection is interrupted. Trying to recover…',
  noScreen: 'Screen sharing is off for this connection. Mouse and keyboard still work.',
  trusted: 'The PC saved this browser as a trusted device.',
};

// The PC gives the channels 25 seconds after its answer; a little more here.
export const approvalWaitMs = 30000;
// News of the video stays this long; it covers part of the screen.
export const videoNoteMs = 8000;
export const keepAliveMs = 5000;
// A disconnect waits this long, at most this many times, for the message to leave.
export const disconnectPollMs = 50;
export const disconnectPolls = 20;

const realClock = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id),
};

export class Session {
  // worldwide: the relays lent for this session, {room, credential,
  // expiresAt}, or null on the same network; giveBack(worldwide) returns
  // them. A PC that serves this page gives a control channel only (a
  // LocalLink); it keeps itself alive, so keepAliveMs is 0 there.
  // route.texts holds the sentences for how a session ends.
  constructor({ pc = null, control, frames = null, files = null }, {
    inputOnly, route, view, screen = null, stats = null, worldwide = null, giveBack = () => {},
    keepAliveMs: keepAlive = keepAliveMs, clock = realClock, sleep = null,
  }) {
    this.pc = pc;
    this.worldwide = worldwide;
    this.giveBack = giveBack;
    this.relaysGivenBack = false;
    this.route = route;
    this.texts = route.texts;
    this.view = view;
    this.screen = screen;
    this.stats = stats;
    this.clock = clock;
    this.sleep = sleep ?? ((ms) => new Promise((r) => clock.setTimeout(r, ms)));
    this.control = control;
    this.frames = frames;
    this.files = files;
    this.inputOnly = inputOnly;
    this.keepAliveMs = keepAlive;
    this.approved = false;
    this.closed = false;
    this.timeouts = [];
    this.intervals = [];
    this.lease = new InputLease((m) => this.send(m), {
      setInterval: clock.setInterval, clearInterval: clock.clearInterval,
    });
    this.assembler = new FrameAssembler({ begin: (f) => this.#beginFrame(f) });
    this.drawing = false;
    this.nextFrame = null;
    this.laterFrame = null;  // a picture of a selection announced but not confirmed yet
    this.displays = new DisplaySwitch();
    this.media = 'jpeg';  // which element shows the screen: 'jpeg' (canvas) or 'video'
    this.video = new VideoPlayback();
    this.videoStream = null;
    this.videoTried = false;
    this.notes = { connection: null, video: null };
    this.videoNoteTimer = null;
    this.incoming = new IncomingFile();
    this.upload = null;  // {name, abort} while a file's bytes go out
    this.declared = 0;   // bytes announced to the PC; it allows 50 MB per connection
    this.clipboard = new ClipboardRequests();
    stats?.newSession();

    if (files) {
      files.onmessage = (ev) => this.onFiles(ev.data);
      files.onopen = () => view.files.setReady(this.filesReady());
      files.onclose = () => {
        this.incoming.discard();
        view.files.incomingGone();
        view.files.setReady(false);
      };
    }

    control.onmessage = (ev) => this.onControl(ev.data);
    // A LocalLink says itself why it closed.
    control.onclose = (ev) => this.close(ev?.text ?? this.#lostText());
    if (frames) {
      frames.onmessage = (ev) => this.onChunk(ev.data);
      frames.onclose = () => this.close(this.#lostText());
    }
    if (pc) {
      pc.ontrack = (ev) => this.onTrack(ev);
      pc.onconnectionstatechange = () => {
        const s = pc.connectionState;
        if (s === 'failed') this.close(this.#lostText());
        else if (s === 'disconnected' && this.approved) this.note(sessionTexts.interrupted);
        else if (s === 'connected' && this.approved) this.note(this.inputOnly ? sessionTexts.noScreen : null);
      };
    }
  }

  #lostText() {
    return this.approved ? this.texts.lost : this.texts.unreachable;
  }

  #after(ms, fn) {
    this.timeouts.push(this.clock.setTimeout(fn, ms));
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

  awaitApproval() {
    this.#after(approvalWaitMs, () => {
      if (!this.approved) this.close(this.texts.unreachable);
    });
  }

  onControl(data) {
    const m = parseMessage(data);
    if (!m) return;
    const clip = this.clipboard.reply(m);
    if (clip) {
      this.view.clipboard.answer(clip);
      return;
    }
    switch (m.type) {
      case 'approved':
        this.onApproved(m);
        break;
      case 'error':
        if (typeof m.message === 'string') this.view.toast(m.message);
        break;
      case 'session_ended':
        this.close(typeof m.reason === 'string' && m.reason ? m.reason : this.texts.ended);
        break;
      case 'input_released':
        this.lease.hostReleased();
        this.view.buttonsReleased();
        break;
      case 'video_info':
        this.apply(this.video.info(m, this.clock.now()));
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
        this.view.toast(this.view.remember(m.device) ? savedTexts.remembered : sessionTexts.trusted);
        break;
      default:
        break;
    }
  }

  onApproved(m) {
    if (this.approved) return;
    this.approved = true;
    const name = typeof m.device?.name === 'string' && m.device.name ? m.device.name : 'PC';
    this.view.approved({ name, quality: qualities.includes(m.quality) ? m.quality : 'saver' });
    if (this.keepAliveMs > 0) {
      this.intervals.push(this.clock.setInterval(() => this.send({ type: 'ping' }), this.keepAliveMs));
    }
    // Without a frames channel no picture can come, whatever "approved" says.
    if (m.screen_sharing === false || !this.frames) {
      this.inputOnly = true;
      this.view.touchpad();
      this.note(sessionTexts.noScreen);
    }
    this.display(this.displays.approved(m));
    this.apply(this.video.approved(m, this.clock.now()));
    if (this.video.waiting) {
      this.watchPlayback();
      this.tryVideo();
    }
    this.view.inputAttach(this);
    this.view.files.setReady(this.filesReady());
  }

  // The PC changes the picture's quality for the rest of the session.
  setQuality(preset) {
    if (!qualities.includes(preset)) return false;
    return this.send({ type: 'quality', preset });
  }

  // ---- files: both directions share the one channel

  filesReady() {
    return this.approved && !this.closed && this.files?.readyState === 'open';
  }

  async sendFile(file) {
    const tray = this.view.files;
    if (this.upload) return tray.busy();
    if (!this.filesReady()) return tray.sendFailed(fileTexts.notReady);
    const check = checkOutgoing(file, this.declared);
    if (check.error) return tray.sendFailed(check.error);
    const upload = { name: check.name, abort: new AbortController() };
    this.upload = upload;
    // The PC counts every announced file, cancelled ones too.
    this.declared += file.size;
    tray.sending(upload);
    let sent = false;
    try {
      await sendFile(this.files, file, check.name, {
        signal: upload.abort.signal,
        onProgress: (done, total) => tray.progress(done, total),
      });
      sent = true;
      if (this.upload === upload) tray.waitingSave(check.name);
    } catch (e) {
      const reason = e instanceof TransferAborted ? e.reason : 'closed';
      if (reason === 'cancelled') tray.sendNote(fileTexts.cancelled);
      else if (reason === 'unreadable') tray.sendFailed(fileTexts.unreadable);
      else if (reason === 'closed' && !this.closed) tray.sendFailed(fileTexts.interrupted);
      // 'refused': the PC's own words are already shown.
    } finally {
      // A sent file stays the current one until the PC answers for it, so
      // that answer cannot be taken for the next file's.
      if (!sent && this.upload === upload) this.upload = null;
    }
    return undefined;
  }

  cancelUpload() {
    this.upload?.abort.abort(new TransferAborted('cancelled'));
  }

  onFiles(data) {
    if (this.closed) return;
    const tray = this.view.files;
    if (typeof data !== 'string') {
      tray.incoming(this.incoming.chunk(data));
      return;
    }
    const m = parseMessage(data);
    if (!m) return;
    switch (m.type) {
      case 'file_start':
        tray.incoming(this.incoming.start(m.name, m.size));
        break;
      case 'file_end':
        tray.incoming(this.incoming.end());
        break;
      case 'file_cancel':
        tray.incoming(this.incoming.cancel());
        break;
      case 'file_saved':
        this.upload = null;
        tray.saved(typeof m.name === 'string' ? m.name : '');
        break;
      case 'file_error':
        // The PC has dropped the file it was receiving; stop feeding it.
        this.upload?.abort.abort(new TransferAborted('refused'));
        this.upload = null;
        if (typeof m.message === 'string') tray.sendFailed(m.message);
        break;
      default:
        break;
    }
  }

  // ---- clipboard

  clipboardGet() {
    if (!this.send({ type: 'clipboard_get' })) return false;
    this.clipboard.sent('get');
    return true;
  }

  clipboardSet(message) {
    if (!this.send(message)) return false;
    this.clipboard.sent('set');
    return true;
  }

  // ---- video

  onTrack(ev) {
    this.videoStream = ev.streams?.[0] ?? new MediaStream([ev.track]);
    if (this.video.waiting) this.tryVideo();
  }

  // Plays the PC's video once both the track and "approved" are here. If
  // the browser cannot, it asks for JPEG frames; the PC then says "video_fallback".
  tryVideo() {
    if (this.videoTried || !this.videoStream || this.closed) return;
    this.videoTried = true;
    this.view.video.play(this.videoStream, {
      playing: () => this.apply(this.video.playing()),
      failed: () => this.apply(this.video.failed()),
    });
    this.showMedia();
    if (this.displays.video) this.watchPresented();
  }

  // Tells the PC when a picture of the selected monitor was presented, so
  // it starts taking pointer input for it. The callback says whether to go on.
  watchPresented() {
    this.view.video.watchPresented((rtpTimestamp) => {
      if (this.closed || !this.displays.video) return false;
      this.display(this.displays.videoPresented(rtpTimestamp), { picker: false });
      return true;
    });
  }

  // Asks for pictures once the video is late; the deadline can move out
  // while waiting, so the check runs again until it is settled.
  watchPlayback() {
    const wait = () => Math.max(0, this.video.deadline - this.clock.now());
    const check = () => {
      if (this.closed) return;
      this.apply(this.video.tick(this.clock.now()));
      if (this.video.waiting) this.#after(wait(), check);
    };
    this.#after(wait(), check);
  }

  // A page brought back may find its video paused by the browser.
  resumeVideo() {
    if (this.media === 'video') this.view.video.resume(() => this.apply(this.video.failed()));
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
    const live = this.media === 'video' || (this.video.waiting && this.videoTried);
    this.view.video.show({ video: live, jpeg: this.media === 'jpeg' });
  }

  // ---- JPEG frames

  // Every frame that begins well starts decoding at once; its picture is
  // ready about when its last chunk is in.
  #beginFrame(f) {
    this.stats?.firstChunk(f.frame, this.clock.now());
    const sink = this.screen.begin(f);
    return {
      add: (bytes) => sink.add(bytes),
      end: () => {
        const picture = sink.end();
        picture.then(() => this.stats?.decodeDone(f.frame, this.clock.now()), () => {});
        return { picture };
      },
      abort: () => sink.abort(),
    };
  }

  onChunk(data) {
    if (this.closed) return;
    const frame = this.assembler.push(data);
    if (!frame) return;
    this.stats?.lastChunk(frame.frame, this.clock.now());
    this.apply(this.video.jpegFrame());
    switch (this.displays.frame(frame.generation)) {
      case 'draw':
        this.queueFrame(frame);
        break;
      case 'later':
        this.#discard(this.laterFrame);
        this.laterFrame = frame;
        break;
      default:
        this.#discard(frame);  // an earlier selection's picture; the PC has forgotten it
        break;
    }
  }

  // Only the newest frame is worth drawing; its acknowledgement covers the ones skipped.
  queueFrame(frame) {
    this.#discard(this.nextFrame);
    this.nextFrame = frame;
    if (!this.drawing) this.drawFrames();
  }

  // A frame not drawn still holds its picture, once that is decoded.
  #discard(frame) {
    frame?.picture.then((p) => this.screen.discard(p), () => {});
  }

  // A picture that came before its "display_selected".
  drawLater() {
    const frame = this.laterFrame;
    if (!frame) return;
    const what = this.displays.frame(frame.generation);
    if (what === 'later') return;
    this.laterFrame = null;
    if (what === 'draw') this.queueFrame(frame);
    else this.#discard(frame);
  }

  // "frame_ack" says the frame is on the canvas, so it goes only after the draw.
  async drawFrames() {
    this.drawing = true;
    while (this.nextFrame && !this.closed) {
      const frame = this.nextFrame;
      this.nextFrame = null;
      let picture;
      try {
        picture = await frame.picture;
      } catch {
        continue;  // unacknowledged, so the PC lowers the quality and goes on
      }
      // Another monitor may have been chosen while this one was decoding.
      if (this.closed || this.displays.frame(frame.generation) !== 'draw') {
        this.screen.discard(picture);
        continue;
      }
      this.screen.draw(picture);
      this.stats?.drawn(frame.frame, this.clock.now());
      if (this.send({ type: 'frame_ack', frame_id: frame.frame })) this.stats?.acknowledged(frame.frame, this.clock.now());
      this.display(this.displays.drawn(frame.generation), { picker: false });
    }
    this.drawing = false;
  }

  // ---- displays

  // Carries out what DisplaySwitch decided; the picker is drawn again
  // after control messages, not for every picture.
  display({ send, toast, askPictures } = {}, { picker = true } = {}) {
    if (send) this.send(send);
    if (toast) this.view.toast(toast);
    // This browser cannot acknowledge video pictures; pictures it can.
    if (askPictures) this.apply(this.video.failed());
    if (picker) {
      this.view.displays.render(this.displays);
      this.showNote();
    }
  }

  selectDisplay(id) {
    this.display(this.displays.select(id));
  }

  refreshDisplays() {
    this.display(this.displays.refresh());
  }

  // ---- the note over the screen

  // The connection's state, while it lasts, goes before news of the video.
  note(text) {
    this.notes.connection = text ?? null;
    this.showNote();
  }

  videoNote(text) {
    this.notes.video = text;
    this.clock.clearTimeout(this.videoNoteTimer);
    this.videoNoteTimer = this.clock.setTimeout(() => {
      this.notes.video = null;
      this.showNote();
    }, videoNoteMs);
    this.showNote();
  }

  // A paused display is told until another is chosen.
  showNote() {
    this.view.note(this.notes.connection ?? (this.closed ? null : this.displays.note) ?? this.notes.video);
  }

  // ---- the end

  async disconnect() {
    this.lease.releaseAll();
    this.send({ type: 'disconnect' });
    // Give the message a moment to leave before the connection closes.
    for (let i = 0; i < disconnectPolls && this.control.readyState === 'open' && this.control.bufferedAmount > 0; i++) {
      await this.sleep(disconnectPollMs);
    }
    this.close(this.texts.ended);
  }

  // The page is going away: let go of everything and say so.
  leave() {
    if (this.approved && !this.closed) {
      this.lease.releaseAll();
      this.send({ type: 'disconnect' });
    }
    this.giveBackRelays();
  }

  // The relays serve no one once this page has let the session go.
  giveBackRelays() {
    if (this.relaysGivenBack) return;
    this.relaysGivenBack = true;
    if (this.worldwide) this.giveBack(this.worldwide);
  }

  close(text) {
    if (this.closed) return;
    this.closed = true;
    for (const t of this.timeouts) this.clock.clearTimeout(t);
    for (const t of this.intervals) this.clock.clearInterval(t);
    this.clock.clearTimeout(this.videoNoteTimer);
    this.notes = { connection: null, video: null };
    this.showNote();
    this.view.video.stop();
    this.assembler.abandon();
    this.#discard(this.nextFrame);
    this.#discard(this.laterFrame);
    this.nextFrame = null;
    this.laterFrame = null;
    this.lease.hostReleased();
    this.view.inputDetach();
    this.upload?.abort.abort(new TransferAborted('closed'));
    this.incoming.discard();
    this.clipboard.forget();
    this.view.files.reset();
    this.view.clipboard.reset();
    this.view.displays.reset();
    try {
      (this.pc ?? this.control).close();
    } catch {
      // already closed
    }
    this.giveBackRelays();
    this.view.closed(this);
    if (text) this.route.fail(text);
  }
}
