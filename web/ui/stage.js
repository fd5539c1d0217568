// The PC's screen on the page: the canvas the JPEG frames are drawn on,
// the video element for H.264, and the note over them. Frames are decoded
// away from the main thread while they arrive (lib/frame_decoder.js); only
// the draw, one copy into the canvas, happens here.

import { FrameDecoder, pictureSize } from '../lib/frame_decoder.js';
import { shownPicture } from '../lib/input.js';
import { $ } from './dom.js';

export function createStage() {
  const canvas = $('screen');
  const video = $('video');
  let context = null;
  let decoder = null;  // made with the first frame: a session without pictures starts no worker
  let listeners = [];  // the current video's, removed when it stops

  // What Session decodes and draws JPEG frames with.
  const screen = {
    begin() {
      decoder ??= new FrameDecoder();
      return decoder.begin();
    },
    draw(picture) {
      const { width, height } = pictureSize(picture);
      if (canvas.width !== width || canvas.height !== height) {
        canvas.width = width;
        canvas.height = height;
      }
      // Opaque: the compositor need not blend the picture with the page.
      context ??= canvas.getContext('2d', { alpha: false });
      context.drawImage(picture, 0, 0);
      picture.close?.();
    },
    discard(picture) {
      picture.close?.();
    },
  };

  function listen(type, fn) {
    video.addEventListener(type, fn);
    listeners.push([type, fn]);
  }

  // What Session plays the PC's video with.
  const player = {
    play(stream, { playing, failed }) {
      video.srcObject = stream;
      listen('playing', playing);
      listen('error', failed);
      video.play().catch(failed);
    },
    // The video element is kept while its video may still start.
    show({ video: live, jpeg }) {
      video.hidden = !live;
      canvas.hidden = !jpeg;
      if (!live && video.srcObject) video.srcObject = null;
    },
    resume(failed) {
      if (video.paused) video.play().catch(failed);
    },
    // callback(rtpTimestamp) for each picture presented, while it returns true.
    watchPresented(callback) {
      if (typeof video.requestVideoFrameCallback !== 'function') return;
      const presented = (now, metadata) => {
        if (callback(metadata?.rtpTimestamp)) video.requestVideoFrameCallback(presented);
      };
      video.requestVideoFrameCallback(presented);
    },
    stop() {
      for (const [type, fn] of listeners) video.removeEventListener(type, fn);
      listeners = [];
      video.srcObject = null;
      video.hidden = true;
    },
  };

  return {
    screen,
    player,
    note(text) {
      const n = $('stage-note');
      n.textContent = text ?? '';
      n.hidden = !text;
    },
    // What a pointer maps over while `media` shows the screen.
    picture(media) {
      return shownPicture(media, { canvas, video });
    },
  };
}
