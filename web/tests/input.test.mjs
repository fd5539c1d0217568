import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import {
  InputLease, KeyboardMapper, MoveAccumulator, ScrollAccumulator, keyNames, normalisePointer, picturePoint,
  pointerMessage, shownPicture, textMessages,
} from '../lib/input.js';

describe('pointer over a letterboxed picture', () => {
  // A 1920x1080 picture in a 400x400 box at (10, 20): drawn 400x225, 87.5 px bars above and below.
  const box = { left: 10, top: 20, width: 400, height: 400 };
  const cases = [
    { name: 'top-left corner of the picture', at: [10, 107.5], want: { x: 0, y: 0 } },
    { name: 'bottom-right corner', at: [410, 332.5], want: { x: 1, y: 1 } },
    { name: 'centre', at: [210, 220], want: { x: 0.5, y: 0.5 } },
    { name: 'a quarter across, three quarters down', at: [110, 276.25], want: { x: 0.25, y: 0.75 } },
    { name: 'in the bar above', at: [210, 50], want: null },
    { name: 'in the bar below', at: [210, 400], want: null },
    { name: 'in the bar above, clamped for a drag', at: [210, 50], clampToEdge: true, want: { x: 0.5, y: 0 } },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const got = normalisePointer(c.at[0], c.at[1], box, 1920, 1080, { clampToEdge: c.clampToEdge });
      assert.deepEqual(got, c.want);
    });
  }

  test('a tall picture has bars at the sides', () => {
    // 1080x1920 in 400x400: drawn 225x400 starting at x = 87.5.
    const b = { left: 0, top: 0, width: 400, height: 400 };
    assert.deepEqual(normalisePointer(87.5, 0, b, 1080, 1920), { x: 0, y: 0 });
    assert.equal(normalisePointer(50, 200, b, 1080, 1920), null);
  });

  test('nothing drawn yet gives no position', () => {
    assert.equal(normalisePointer(5, 5, box, 0, 0), null);
  });

  test('a tap is a pointer message with a click; a move has no click member', () => {
    assert.deepEqual(pointerMessage({ x: 0.5, y: 0.25 }, true), { type: 'pointer', x: 0.5, y: 0.25, click: true });
    assert.deepEqual(pointerMessage({ x: 0.5, y: 0.25 }), { type: 'pointer', x: 0.5, y: 0.25 });
  });
});

describe('pointer over the shown element', () => {
  const rect = (left, top, width, height) => () => ({ left, top, width, height, x: left, y: top, right: left + width, bottom: top + height });
  // Like the page's elements: a video's width and height are its (unset)
  // attributes, its picture size is videoWidth x videoHeight; a hidden
  // element has an empty box.
  const video = (box, w, h) => ({ getBoundingClientRect: box, width: 0, height: 0, videoWidth: w, videoHeight: h });
  const canvas = (box, w, h) => ({ getBoundingClientRect: box, width: w, height: h });
  const hidden = rect(0, 0, 0, 0);

  // A 1920x1080 video in an 800x600 element at (30, 50): drawn 800x450 from y = 125, bars of 75 above and below.
  const playing = { video: video(rect(30, 50, 800, 600), 1920, 1080), canvas: canvas(hidden, 1280, 1024) };
  const cases = [
    { what: 'the picture\'s top-left corner', at: [30, 125], want: { x: 0, y: 0 } },
    { what: 'its bottom-right corner', at: [830, 575], want: { x: 1, y: 1 } },
    { what: 'its centre', at: [430, 350], want: { x: 0.5, y: 0.5 } },
    { what: 'a quarter across, a third down', at: [230, 275], want: { x: 0.25, y: 1 / 3 } },
    { what: 'the bar above', at: [430, 100], want: null },
    { what: 'the bar below', at: [430, 576], want: null },
    { what: 'left of the element', at: [29, 350], want: null },
    { what: 'the bar above, for a drag held at the edge', at: [430, 60], clampToEdge: true, want: { x: 0.5, y: 0 } },
  ];
  for (const c of cases) {
    test(`video: ${c.what}`, () => {
      const got = picturePoint(c.at[0], c.at[1], shownPicture('video', playing), { clampToEdge: c.clampToEdge });
      if (c.want === null) return assert.equal(got, null);
      assert.ok(Math.abs(got.x - c.want.x) < 1e-9 && Math.abs(got.y - c.want.y) < 1e-9, JSON.stringify(got));
    });
  }

  test('a portrait screen has bars at the sides', () => {
    // 1080x1920 in 800x600: drawn 337.5x600 from x = 231.25.
    const els = { video: video(rect(0, 0, 800, 600), 1080, 1920), canvas: canvas(hidden, 0, 0) };
    const p = shownPicture('video', els);
    assert.equal(picturePoint(200, 300, p), null);
    assert.deepEqual(picturePoint(231.25, 0, p), { x: 0, y: 0 });
    assert.deepEqual(picturePoint(400, 300, p), { x: 0.5, y: 0.5 });
  });

  test('a video with no frame yet sends nothing anywhere', () => {
    const p = shownPicture('video', { video: video(rect(0, 0, 800, 600), 0, 0), canvas: canvas(hidden, 1920, 1080) });
    for (const at of [[0, 0], [400, 300], [800, 600]]) assert.equal(picturePoint(at[0], at[1], p), null);
  });

  test('the same point maps through whichever element shows the screen', () => {
    // Both fill the same stage, but the canvas (5:4) is drawn from y = 100
    // and the video (16:9) from y = 218.75.
    const stage = rect(0, 0, 1000, 1000);
    const els = { video: video(stage, 1920, 1080), canvas: canvas(stage, 1280, 1024) };
    assert.deepEqual(picturePoint(500, 150, shownPicture('jpeg', els)), { x: 0.5, y: 0.0625 });
    assert.equal(picturePoint(500, 150, shownPicture('video', els)), null);
  });

  test('a new picture size after an encoder restart is used for the next point', () => {
    const v = video(rect(0, 0, 1600, 900), 1920, 1080);
    const els = { video: v, canvas: canvas(hidden, 0, 0) };
    assert.deepEqual(picturePoint(0, 0, shownPicture('video', els)), { x: 0, y: 0 });
    v.videoWidth = 1280;
    v.videoHeight = 1024;  // now drawn 1125x900 from x = 237.5
    assert.equal(picturePoint(0, 0, shownPicture('video', els)), null);
    assert.deepEqual(picturePoint(237.5, 0, shownPicture('video', els)), { x: 0, y: 0 });
  });
});

describe('scroll notches', () => {
  const cases = [
    { name: 'one wheel notch down (pixels)', deltas: [[100, 0]], want: [-1] },
    { name: 'one wheel notch up', deltas: [[-100, 0]], want: [1] },
    { name: 'small deltas add up to a notch', deltas: [[40, 0], [40, 0], [40, 0]], want: [-1] },
    { name: 'the rest carries over', deltas: [[150, 0], [50, 0]], want: [-1, -1] },
    { name: 'three lines are one notch', deltas: [[3, 1], [6, 1]], want: [-1, -2] },
    { name: 'a page is one notch', deltas: [[1, 2]], want: [-1] },
    { name: 'a huge fling is limited to ten', deltas: [[5000, 0]], want: [-10] },
    { name: 'opposite directions cancel', deltas: [[60, 0], [-60, 0]], want: [] },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const s = new ScrollAccumulator();
      const got = c.deltas.map(([d, m]) => s.add(d, m)).filter(Boolean);
      assert.ok(got.every((m) => m.type === 'scroll'));
      assert.deepEqual(got.map((m) => m.dy), c.want);
    });
  }
});

describe('touchpad movement', () => {
  test('fractions accumulate into whole pixels', () => {
    const m = new MoveAccumulator({ speed: 1 });
    assert.equal(m.add(0.4, 0), null);
    assert.deepEqual(m.add(0.4, -0.6), null);
    assert.deepEqual(m.add(0.4, -0.6), { type: 'move', dx: 1, dy: -1 });
  });
  test('speed scales and large moves are limited', () => {
    const m = new MoveAccumulator({ speed: 2 });
    assert.deepEqual(m.add(3, -2.5), { type: 'move', dx: 6, dy: -5 });
    assert.deepEqual(m.add(900, 0), { type: 'move', dx: 1000, dy: 0 });
  });
});

// Timers under test control: tick() runs every interval callback once. Like
// a browser's, they refuse to be called as another object's method.
function fakeTimers() {
  const live = new Map();
  let next = 1;
  const unbound = (self) => {
    if (self !== undefined && self !== globalThis) throw new TypeError('Illegal invocation');
  };
  return {
    setInterval: function (fn, ms) {
      unbound(this);
      live.set(next, { fn, ms });
      return next++;
    },
    clearInterval: function (id) {
      unbound(this);
      live.delete(id);
    },
    tick() {
      for (const { fn } of [...live.values()]) fn();
    },
    live,
  };
}

describe('input lease', () => {
  function setup() {
    const sent = [];
    const timers = fakeTimers();
    const lease = new InputLease((m) => sent.push(m), timers);
    return { sent, timers, lease };
  }

  test('a held button is renewed every two seconds and released once', () => {
    const { sent, timers, lease } = setup();
    lease.press('left');
    assert.deepEqual(sent, [{ type: 'button', button: 'left', down: true, lease: true }]);
    assert.deepEqual([...timers.live.values()].map((t) => t.ms), [2000]);
    timers.tick();
    timers.tick();
    lease.release('left');
    assert.deepEqual(sent.slice(1), [{ type: 'input_held' }, { type: 'input_held' }, { type: 'button', button: 'left', down: false }]);
    assert.equal(timers.live.size, 0);
  });

  test('two buttons share one renewal, which stops with the last release', () => {
    const { sent, timers, lease } = setup();
    lease.press('left');
    lease.press('right');
    assert.equal(timers.live.size, 1);
    lease.release('left');
    assert.equal(timers.live.size, 1);
    timers.tick();
    assert.deepEqual(sent.at(-1), { type: 'input_held' });
    lease.release('right');
    assert.equal(timers.live.size, 0);
  });

  test('pressing a held button again or releasing a free one sends nothing', () => {
    const { sent, lease } = setup();
    lease.press('left');
    lease.press('left');
    lease.release('right');
    assert.equal(sent.length, 1);
  });

  test('after the PC released the buttons, lifting the finger sends nothing', () => {
    const { sent, timers, lease } = setup();
    lease.press('left');
    lease.hostReleased();
    assert.equal(timers.live.size, 0);
    lease.release('left');
    assert.equal(sent.length, 1);
  });

  test('releaseAll lets go of everything held', () => {
    const { sent, timers, lease } = setup();
    lease.press('left');
    lease.press('right');
    lease.releaseAll();
    assert.deepEqual(sent.slice(2).map((m) => [m.button, m.down]), [['left', false], ['right', false]]);
    assert.equal(timers.live.size, 0);
  });
});

describe('keyboard', () => {
  const ev = (key, mods = {}) => ({ key, ctrlKey: false, altKey: false, metaKey: false, shiftKey: false, ...mods });
  const cases = [
    { name: 'Enter', down: ev('Enter'), want: { type: 'key', key: 'enter' } },
    { name: 'Escape', down: ev('Escape'), want: { type: 'key', key: 'esc' } },
    { name: 'space bar', down: ev(' '), want: { type: 'key', key: 'space' } },
    { name: 'arrow', down: ev('ArrowLeft'), want: { type: 'key', key: 'left' } },
    { name: 'F12', down: ev('F12'), want: { type: 'key', key: 'f12' } },
    { name: 'volume', down: ev('AudioVolumeMute'), want: { type: 'key', key: 'media_volume_mute' } },
    { name: 'a letter', down: ev('a'), want: { type: 'text', text: 'a' } },
    { name: 'a shifted letter', down: ev('A', { shiftKey: true }), want: { type: 'text', text: 'A' } },
    { name: 'a letter outside ASCII', down: ev('é'), want: { type: 'text', text: 'é' } },
    { name: 'AltGr character', down: ev('@', { ctrlKey: true, altKey: true }), want: { type: 'text', text: '@' } },
    { name: 'Ctrl+C', down: ev('c', { ctrlKey: true }), want: { type: 'shortcut', keys: ['mod', 'c'] } },
    { name: 'Cmd+V', down: ev('v', { metaKey: true }), want: { type: 'shortcut', keys: ['mod', 'v'] } },
    { name: 'Ctrl+Z with caps lock', down: ev('Z', { ctrlKey: true }), want: { type: 'shortcut', keys: ['mod', 'z'] } },
    { name: 'Alt+Tab', down: ev('Tab', { altKey: true }), want: { type: 'shortcut', keys: ['alt', 'tab'] } },
    { name: 'Ctrl+R stays with the browser', down: ev('r', { ctrlKey: true }), want: null },
    { name: 'Ctrl+Shift+C is no shortcut we can send', down: ev('C', { ctrlKey: true, shiftKey: true }), want: null },
    { name: 'an unknown named key', down: ev('Insert'), want: null },
    { name: 'while composing', down: ev('a', { isComposing: true }), want: null },
  ];
  for (const c of cases) {
    test(c.name, () => assert.deepEqual(new KeyboardMapper().keydown(c.down), c.want));
  }

  test('a modifier alone is sent on release, not when part of a shortcut', () => {
    const k = new KeyboardMapper();
    assert.equal(k.keydown(ev('Meta', { metaKey: true })), null);
    assert.deepEqual(k.keyup(ev('Meta')), { type: 'key', key: 'cmd' });
    k.keydown(ev('Control', { ctrlKey: true }));
    k.keydown(ev('c', { ctrlKey: true }));
    assert.equal(k.keyup(ev('Control')), null);
  });

  test('every mapped name is one of the 36 names the PC knows', () => {
    assert.equal(new Set(keyNames).size, 36);
    const k = new KeyboardMapper();
    for (const key of ['Enter', 'Tab', 'Escape', ' ', 'Backspace', 'Delete', 'ArrowUp', 'Home', 'PageDown',
      'F1', 'MediaPlayPause', 'MediaTrackNext', 'MediaTrackPrevious', 'AudioVolumeUp', 'AudioVolumeDown'])
      assert.ok(keyNames.includes(k.keydown(ev(key)).key), key);
  });
});

describe('typed text', () => {
  const cases = [
    { name: 'plain', text: 'hello', want: ['hello'] },
    { name: 'CR LF becomes one line break, tab kept', text: 'a\r\nb\tc', want: ['a\nb\tc'] },
    { name: 'other control characters are dropped', text: 'a\u0007b\u0000', want: ['ab'] },
    { name: 'nothing left sends nothing', text: '\u0001', want: [] },
    { name: 'long text splits at 2000 characters, never inside one', text: '😀'.repeat(2001), want: ['😀'.repeat(2000), '😀'] },
  ];
  for (const c of cases) {
    test(c.name, () => assert.deepEqual(textMessages(c.text).map((m) => m.text), c.want));
  }
});
