import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import {
  VideoPlayback, afterInfoMs, approvalNote, fallbackNote, infoLabel, playbackWaitMs, videoTexts,
} from '../lib/video.js';

const sentence = /^[A-Z][^]*[.]$/;

describe('what "approved" says about the picture', () => {
  const cases = [
    { what: 'the browser cannot take the track', m: { hardware_video: false, video_status: 'browser_codec' },
      want: /^This browser cannot play the PC's video, so the screen comes as pictures\.$/ },
    // Names the button of the PC's window that installs the encoder.
    { what: 'the PC has no encoder', m: { hardware_video: false, video_status: 'component_missing' },
      want: /not enabled smoother video.*“Enable smoother video”/ },
    { what: 'a status this page does not know yet', m: { hardware_video: false, video_status: 'gpu_busy' },
      want: videoTexts.otherStatus },
    { what: 'a status named like an object member', m: { hardware_video: false, video_status: 'constructor' },
      want: videoTexts.otherStatus },
    { what: 'video is coming', m: { hardware_video: true, video_status: '' }, want: null },
    { what: 'video is coming, whatever the status says', m: { hardware_video: true, video_status: 'browser_codec' }, want: null },
    { what: 'no video and no reason', m: { hardware_video: false, video_status: '' }, want: null },
    { what: 'the screen is not shared', m: { hardware_video: false, screen_sharing: false, video_status: 'browser_codec' }, want: null },
    { what: 'a status that is not text', m: { hardware_video: false, video_status: 7 }, want: null },
    { what: 'an older PC without the fields', m: {}, want: null },
  ];
  for (const c of cases) {
    test(c.what, () => {
      const got = approvalNote(c.m);
      if (c.want instanceof RegExp) assert.match(got, c.want);
      else assert.equal(got, c.want);
    });
  }
});

describe('"video_fallback" in plain words', () => {
  const reasons = {
    encoder_stopped: /video stopped/,
    encoder_unavailable: /could not start/,
    encoder_timeout: /took too long to start/,
    browser_playback: /^This browser could not play/,
  };

  test('each reason has its own sentence, and none is the catch-all', () => {
    const got = Object.keys(reasons).map((reason) => fallbackNote({ type: 'video_fallback', reason }));
    got.forEach((text, i) => assert.match(text, Object.values(reasons)[i]));
    assert.equal(new Set([...got, videoTexts.otherReason]).size, got.length + 1);
    for (const text of got) assert.match(text, /so the screen now comes as pictures\.$/);
  });

  const unknown = [
    { what: 'a reason this page does not know yet', m: { reason: 'gpu_reset' } },
    { what: 'no reason', m: {} },
    { what: 'a reason that is not text', m: { reason: 3 } },
    { what: 'a reason named like an object member', m: { reason: 'toString' } },
    { what: 'a reason named like the prototype', m: JSON.parse('{"reason": "__proto__"}') },
  ];
  for (const c of unknown) {
    test(`${c.what} gets the catch-all sentence`, () => assert.equal(fallbackNote(c.m), videoTexts.otherReason));
  }
});

describe('"video_info" as a short label', () => {
  const cases = [
    { what: 'the software encoder', encoder: 'Software H.264 (GDI capture)', want: 'Smooth video · Software H.264 (GDI capture)' },
    { what: 'a hardware encoder', encoder: 'NVIDIA hardware H.264', want: 'Smooth video · NVIDIA hardware H.264' },
    { what: 'no encoder named', encoder: undefined, want: 'Smooth video' },
    { what: 'an empty name', encoder: '', want: 'Smooth video' },
    { what: 'only white space', encoder: ' \t\n', want: 'Smooth video' },
    { what: 'a name that is not text', encoder: { name: 'x' }, want: 'Smooth video' },
    { what: 'line breaks and control characters become single spaces',
      encoder: ' Windows\r\nhardware\u0000  H.264 ', want: 'Smooth video · Windows hardware H.264' },
  ];
  for (const c of cases) {
    test(c.what, () => assert.equal(infoLabel({ type: 'video_info', encoder: c.encoder, capture_backend: 'gdi' }), c.want));
  }

  test('a long name is cut to one line without splitting a character', () => {
    const label = infoLabel({ encoder: '😀'.repeat(200) });
    const name = label.slice('Smooth video · '.length);
    assert.equal(Array.from(name).length, 60);
    assert.ok(name.endsWith('😀…'));
    assert.ok(name.isWellFormed());
  });
});

test('every text meant to be read, but the labels, is a full sentence', () => {
  for (const [key, text] of Object.entries(videoTexts)) {
    if (key === 'smooth' || key === 'smoothWith') continue;
    assert.match(text, sentence, key);
  }
});

describe('VideoPlayback', () => {
  const offered = { type: 'approved', hardware_video: true, video_status: '', screen_sharing: true };
  const software = { type: 'video_info', encoder: 'Software H.264 (GDI capture)' };
  const hardware = { type: 'video_info', encoder: 'Windows hardware H.264' };
  const ask = { send: { type: 'jpeg_fallback' } };
  const label = (m) => ({ note: infoLabel(m) });

  // Each step: [event, ...arguments, what it must return].
  const cases = [
    {
      what: 'video that starts in time is shown with its encoder, and the deadline no longer matters',
      steps: [
        ['approved', offered, 0, {}],
        ['info', software, 2000, {}],  // told when the picture starts, not before
        ['playing', { media: 'video', ...label(software) }],
        ['tick', playbackWaitMs, {}],
        ['tick', 10 * playbackWaitMs, {}],
      ],
    },
    {
      what: 'video that never starts: pictures are asked for once, at the deadline, and a late start is ignored',
      steps: [
        ['approved', offered, 1000, {}],
        ['tick', 1000 + playbackWaitMs - 1, {}],
        ['tick', 1000 + playbackWaitMs, ask],
        ['tick', 1000 + 2 * playbackWaitMs, {}],
        ['playing', {}],
        ['fallback', { reason: 'browser_playback' }, { media: 'jpeg', note: videoTexts.browserPlayback }],
      ],
    },
    {
      what: 'an encoder that starts late moves the deadline out, an early one does not bring it in',
      steps: [
        ['approved', offered, 0, {}],
        ['info', software, 1000, {}],
        ['tick', playbackWaitMs - 1, {}],
        ['info', hardware, 8000, {}],
        ['tick', playbackWaitMs, {}],
        ['tick', 8000 + afterInfoMs - 1, {}],
        ['tick', 8000 + afterInfoMs, ask],
      ],
    },
    {
      what: 'a browser that refuses to play asks at once, and only once',
      steps: [
        ['approved', offered, 0, {}],
        ['failed', ask],
        ['failed', {}],
        ['tick', playbackWaitMs, {}],
      ],
    },
    {
      what: 'the PC giving up first: pictures with its reason, and nothing asked afterwards',
      steps: [
        ['approved', offered, 0, {}],
        ['fallback', { reason: 'encoder_timeout' }, { media: 'jpeg', note: videoTexts.encoderTimeout }],
        ['tick', playbackWaitMs, {}],
        ['playing', {}],
        ['info', software, 9000, {}],
        ['failed', {}],
      ],
    },
    {
      what: 'a playing video that fails asks for pictures and stays until the PC switches',
      steps: [
        ['approved', offered, 0, {}],
        ['playing', { media: 'video' }],
        ['failed', ask],
        ['fallback', { reason: 'browser_playback' }, { media: 'jpeg', note: videoTexts.browserPlayback }],
      ],
    },
    {
      what: 'the PC stopping a playing video',
      steps: [
        ['approved', offered, 0, {}],
        ['playing', { media: 'video' }],
        ['fallback', { reason: 'encoder_stopped' }, { media: 'jpeg', note: videoTexts.encoderStopped }],
        ['playing', {}],
      ],
    },
    {
      what: 'a frame arriving before "video_fallback" ends the video without asking',
      steps: [
        ['approved', offered, 0, {}],
        ['jpegFrame', { media: 'jpeg' }],
        ['tick', playbackWaitMs, {}],
        ['playing', {}],
        ['fallback', { reason: 'encoder_unavailable' }, { media: 'jpeg', note: videoTexts.encoderUnavailable }],
      ],
    },
    {
      what: 'after an encoder restart only a different encoder is told again',
      steps: [
        ['approved', offered, 0, {}],
        ['playing', { media: 'video' }],
        ['info', software, 3000, label(software)],
        ['info', software, 9000, {}],
        ['info', hardware, 15000, label(hardware)],
        ['info', hardware, 16000, {}],
      ],
    },
    {
      what: 'no video offered: the reason is told, and nothing about video follows',
      steps: [
        ['approved', { hardware_video: false, video_status: 'component_missing' }, 0, { note: videoTexts.componentMissing }],
        ['tick', playbackWaitMs, {}],
        ['playing', {}],
        ['failed', {}],
        ['info', software, 1000, {}],
        ['jpegFrame', { media: 'jpeg' }],
      ],
    },
    {
      what: 'without the screen there is nothing to tell and nothing to wait for',
      steps: [
        ['approved', { hardware_video: false, video_status: '', screen_sharing: false }, 0, {}],
        ['tick', playbackWaitMs, {}],
      ],
    },
  ];
  for (const c of cases) {
    test(c.what, () => {
      const p = new VideoPlayback();
      c.steps.forEach(([event, ...rest], i) => {
        const want = rest.pop();
        assert.deepEqual(p[event](...rest), want, `step ${i + 1}: ${event}`);
      });
    });
  }
});
