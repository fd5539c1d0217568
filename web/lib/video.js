// The PC's screen as H.264 video: what the person is told about it, and
// when this page gives up on playing it and asks for JPEG frames instead
// ("jpeg_fallback"). The PC answers that, and its own failures, with
// "video_fallback" {reason}; "approved" says whether video comes at all
// ("hardware_video") and why not ("video_status"); "video_info" {encoder}
// names the PC's encoder once it has sent a picture.
// Nothing here touches the DOM; times are passed in.

export const videoTexts = {
  smooth: 'Smooth video',
  smoothWith: (encoder) => `Smooth video · ${encoder}`,
  // "video_status" in "approved"
  browserCodec: 'This browser cannot play the PC\'s video, so the screen comes as pictures.',
  componentMissing: 'The PC has not enabled smoother video yet, so the screen comes as pictures. '
    + 'The person at the PC can turn it on with “Enable smoother video” in Quillmar.',
  otherStatus: 'The PC sends the screen as pictures on this connection.',
  // "reason" of "video_fallback"
  encoderStopped: 'The PC\'s video stopped, so the screen now comes as pictures.',
  encoderUnavailable: 'The PC could not start its video, so the screen now comes as pictures.',
  encoderTimeout: 'The PC\'s video took too long to start, so the screen now comes as pictures.',
  browserPlayback: 'This browser could not play the PC\'s video, so the screen now comes as pictures.',
  otherReason: 'The PC\'s video ended, so the screen now comes as pictures.',
};

const statusTexts = {
  browser_codec: videoTexts.browserCodec,
  component_missing: videoTexts.componentMissing,
};

const reasonTexts = {
  encoder_stopped: videoTexts.encoderStopped,
  encoder_unavailable: videoTexts.encoderUnavailable,
  encoder_timeout: videoTexts.encoderTimeout,
  browser_playback: videoTexts.browserPlayback,
};

// A word from the PC must not pick up "constructor" and the like.
const lookUp = (table, key) => (typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : null);

// What "approved" means for the picture, or null when there is nothing to say.
export function approvalNote(m) {
  if (m?.screen_sharing === false || m?.hardware_video === true) return null;
  const status = m?.video_status;
  if (typeof status !== 'string' || status === '') return null;
  return lookUp(statusTexts, status) ?? videoTexts.otherStatus;
}

export function fallbackNote(m) {
  return lookUp(reasonTexts, m?.reason) ?? videoTexts.otherReason;
}

// The encoder's name is the PC's display text; kept to one short line.
const maxEncoderChars = 60;

export function infoLabel(m) {
  const raw = typeof m?.encoder === 'string' ? m.encoder : '';
  const chars = Array.from(raw.replace(/[\u0000-\u001f\u007f-\u009f]/g, ' ').replace(/\s+/g, ' ').trim());
  if (chars.length === 0) return videoTexts.smooth;
  const name = chars.length > maxEncoderChars ? `${chars.slice(0, maxEncoderChars - 1).join('')}…` : chars.join('');
  return videoTexts.smoothWith(name);
}

// How long the video may take to start playing here before this page asks
// for pictures: from "approved", and at least a little after the PC says
// its encoder has sent a picture (it tries several encoders first).
export const playbackWaitMs = 10000;
export const afterInfoMs = 5000;

const jpegFallback = Object.freeze({ type: 'jpeg_fallback' });

// One session's video on this side. Each event returns what to do:
// {media: 'video' | 'jpeg', note: text, send: message}, any of them absent.
// 'off': no video is coming; 'waiting': it may still start playing;
// 'playing'; 'over': pictures for the rest of the session.
export class VideoPlayback {
  constructor() {
    this.state = 'off';
    this.deadline = 0;
    this.label = null;   // the newest "video_info" label
    this.shown = null;   // the label last put in front of the person
  }

  get waiting() {
    return this.state === 'waiting';
  }

  approved(m, now) {
    if (this.state !== 'off') return {};
    if (m?.hardware_video === true && m?.screen_sharing !== false) {
      this.state = 'waiting';
      this.deadline = now + playbackWaitMs;
      return {};
    }
    const note = approvalNote(m);
    return note ? { note } : {};
  }

  info(m, now) {
    if (this.state === 'off' || this.state === 'over') return {};
    this.label = infoLabel(m);
    if (this.state === 'waiting') {
      this.deadline = Math.max(this.deadline, now + afterInfoMs);
      return {};  // told when the picture starts
    }
    return this.#showLabel();
  }

  // The video element started playing.
  playing() {
    if (this.state !== 'waiting') return {};
    this.state = 'playing';
    return { media: 'video', ...this.#showLabel() };
  }

  // The browser refused to play, or failed while playing.
  failed() {
    if (this.state !== 'waiting' && this.state !== 'playing') return {};
    this.state = 'over';
    return { send: jpegFallback };
  }

  // Called at the deadline or later; an early call changes nothing.
  tick(now) {
    if (this.state !== 'waiting' || now < this.deadline) return {};
    this.state = 'over';
    return { send: jpegFallback };
  }

  // "video_fallback" from the PC.
  fallback(m) {
    if (this.state === 'off') return { media: 'jpeg' };
    this.state = 'over';
    return { media: 'jpeg', note: fallbackNote(m) };
  }

  // The PC sends frames only once its video is over; the frames channel
  // may deliver one before "video_fallback" arrives on the control channel.
  jpegFrame() {
    if (this.state === 'waiting' || this.state === 'playing') this.state = 'over';
    return { media: 'jpeg' };
  }

  #showLabel() {
    if (this.label === null || this.label === this.shown) return {};
    this.shown = this.label;
    return { note: this.label };
  }
}
