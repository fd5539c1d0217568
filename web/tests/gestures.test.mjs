import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { idleTouch, longPressMs, swipePixelsPerNotch, tapSlopPx, touchEffects, touchStep } from '../lib/gestures.js';

// A 1920x1080 picture filling a 400x225 box at the page's corner, with a
// 400x50 bar below it: page (x, y) is (x / 400, y / 225) on the picture.
const picture = { box: { left: 0, top: 0, width: 400, height: 275 }, width: 1920, height: 1080 };
const bar = 260;  // a y in the bar under the picture (drawn 400x225 centred: 25 px bars)
const at = (x, y) => ({ x: x / 400, y: (y - 25) / 225 });

const ev = (type, id, x, y, time) => ({ type, id, x, y, time, picture });
const down = (id, x, y, time = 0) => ev('down', id, x, y, time);
const move = (id, x, y, time = 0) => ev('move', id, x, y, time);
const up = (id, x, y, time = 0) => ev('up', id, x, y, time);
const cancel = (id, x, y, time = 0) => ev('cancel', id, x, y, time);
const tick = (time) => ({ type: 'tick', time, picture });

const pointer = (x, y, click) => ({ type: 'pointer', ...at(x, y), ...(click ? { click: true } : {}) });
const click = (button) => ({ send: { type: 'click', button } });

// The effects of each event on its own, in order.
function perEvent(events, options) {
  let state = idleTouch;
  return events.map((e) => {
    const step = touchStep(state, e, options);
    state = step.state;
    return step.effects;
  });
}

describe('one finger, pointing', () => {
  // want: the effects of each event in turn.
  const cases = [
    { what: 'a tap clicks where it landed',
      events: [down(1, 100, 70), up(1, 100, 70, 120)],
      want: [[], [{ send: pointer(100, 70, true) }]] },
    { what: 'a tap that strays within the slop still clicks where it landed',
      events: [down(1, 100, 70), move(1, 100 + tapSlopPx, 70, 50), up(1, 100 + tapSlopPx, 70, 100)],
      want: [[], [], [{ send: pointer(100, 70, true) }]] },
    { what: 'a tap in the bars sends nothing',
      events: [down(1, 100, bar), up(1, 100, bar, 100)],
      want: [[], []] },
    { what: 'a tap the browser cancelled sends nothing',
      events: [down(1, 100, 70), cancel(1, 100, 70, 100)],
      want: [[], []] },
    { what: 'a hold is a right click where it landed, as soon as its time comes',
      events: [down(1, 100, 70), tick(longPressMs), up(1, 100, 70, 900)],
      want: [[], [{ flush: pointer(100, 70) }, click('right')], []] },
    { what: 'a hold is noticed by the lift when no tick came',
      events: [down(1, 100, 70), up(1, 100, 70, longPressMs + 30)],
      want: [[], [{ flush: pointer(100, 70) }, click('right')]] },
    { what: 'a lift just before the hold time is a tap',
      events: [down(1, 100, 70), up(1, 100, 70, longPressMs - 1)],
      want: [[], [{ send: pointer(100, 70, true) }]] },
    { what: 'a tick before its time does nothing',
      events: [down(1, 100, 70), tick(longPressMs - 1), up(1, 100, 70, longPressMs - 1)],
      want: [[], [], [{ send: pointer(100, 70, true) }]] },
    { what: 'a hold in the bars sends nothing, nor does its lift',
      events: [down(1, 100, bar), tick(longPressMs), up(1, 100, bar, 900)],
      want: [[], [], []] },
    { what: 'a finger that moved is no hold',
      events: [down(1, 100, 70), move(1, 100, 70 + tapSlopPx + 1, 100), tick(longPressMs)],
      want: [[], [{ flush: pointer(100, 70) }, { press: 'left' }, { queue: pointer(100, 70 + tapSlopPx + 1) }], []] },
  ];
  for (const c of cases) {
    test(c.what, () => {
      assert.deepEqual(perEvent(c.events), c.want);
    });
  }

  test('a drag presses at the start, follows the finger, and lets go where it ends, clamped to the picture', () => {
    const { effects, state } = touchEffects([
      down(1, 100, 70), move(1, 130, 70, 20), move(1, 200, 100, 40), up(1, 450, 100, 60),
    ]);
    assert.deepEqual(effects, [
      { flush: pointer(100, 70) }, { press: 'left' }, { queue: pointer(130, 70) },
      { queue: pointer(200, 100) },
      { flush: pointer(400, 100) }, { release: 'left' },
    ]);
    assert.deepEqual(state, { ...idleTouch, moveRest: { x: 0, y: 0 } });
  });

  test('a drag that starts in the bars presses nothing', () => {
    const { effects } = touchEffects([down(1, 100, bar), move(1, 100, 100, 20), up(1, 100, 100, 40)]);
    assert.deepEqual(effects, []);
  });

  test('a drag the browser cancelled still lets go', () => {
    const { effects } = touchEffects([down(1, 100, 70), move(1, 150, 70, 20), cancel(1, 150, 70, 40)]);
    assert.deepEqual(effects.slice(-2), [{ flush: pointer(150, 70) }, { release: 'left' }]);
  });

  test('a long press is due at its time, and not once the finger moves', () => {
    let { state } = touchStep(idleTouch, down(1, 100, 70, 1000));
    assert.equal(state.wakeAt, 1000 + longPressMs);
    ({ state } = touchStep(state, move(1, 150, 70, 1010)));
    assert.equal(state.wakeAt, null);
  });
});

describe('two fingers', () => {
  test('a two-finger tap is a right click where the last finger landed', () => {
    const { effects } = touchEffects([
      down(1, 100, 70), down(2, 200, 90, 10), up(1, 100, 70, 80), up(2, 200, 90, 90),
    ]);
    assert.deepEqual(effects, [{ flush: pointer(200, 90) }, click('right')]);
  });

  test('fingers moving up scroll down, a notch per swipe step, following the first finger only', () => {
    const step = swipePixelsPerNotch;
    const { effects } = touchEffects([
      down(1, 100, 200), down(2, 200, 200, 5),
      move(1, 100, 200 - step, 10), move(2, 200, 200 - step, 11),
      move(1, 100, 200 - 2.5 * step, 20), move(2, 200, 200 - 2.5 * step, 21),
      up(1, 100, 200 - 2.5 * step, 30), up(2, 200, 200 - 2.5 * step, 31),
    ]);
    assert.deepEqual(effects, [{ send: { type: 'scroll', dy: -1 } }, { send: { type: 'scroll', dy: -1 } }]);
  });

  test('a second finger during a drag lets go of the button; the rest of the gesture sends nothing', () => {
    const { effects } = touchEffects([
      down(1, 100, 70), move(1, 150, 70, 10), down(2, 200, 90, 20), up(2, 200, 90, 30), move(1, 170, 70, 40),
      up(1, 170, 70, 50),
    ]);
    assert.deepEqual(effects, [
      { flush: pointer(100, 70) }, { press: 'left' }, { queue: pointer(150, 70) }, { release: 'left' },
    ]);
  });

  test('a second finger puts the long press off', () => {
    const { effects, state } = touchEffects([down(1, 100, 70), down(2, 200, 90, 10)]);
    assert.equal(state.wakeAt, null);
    assert.deepEqual([...effects, ...touchStep(state, tick(longPressMs + 10)).effects], []);
  });
});

describe('touchpad mode', () => {
  const touchpad = { touchpad: true };

  test('a finger moves the pointer twice as far, keeping fractions until they add up', () => {
    const { effects } = touchEffects([
      down(1, 100, 100), move(1, 111, 100, 10), move(1, 111.25, 100.25, 20), move(1, 111.5, 100.5, 30),
    ], touchpad);
    assert.deepEqual(effects, [{ send: { type: 'move', dx: 22, dy: 0 } }, { send: { type: 'move', dx: 1, dy: 1 } }]);
  });

  const clicks = [
    { what: 'a tap is a left click, wherever it is', events: [down(1, 100, bar), up(1, 100, bar, 50)], want: [click('left')] },
    { what: 'a two-finger tap is a right click without moving the pointer',
      events: [down(1, 100, 70), down(2, 150, 70, 5), up(1, 100, 70, 40), up(2, 150, 70, 50)], want: [click('right')] },
    { what: 'holding is no right click', events: [down(1, 100, 70), tick(longPressMs * 2), up(1, 100, 70, longPressMs * 2)],
      want: [click('left')] },
  ];
  for (const c of clicks) {
    test(c.what, () => {
      assert.deepEqual(touchEffects(c.events, touchpad).effects, c.want);
    });
  }
});

describe('a pure function', () => {
  const deepFreeze = (v) => {
    if (v && typeof v === 'object' && !Object.isFrozen(v)) {
      Object.freeze(v);
      for (const x of Object.values(v)) deepFreeze(x);
    }
    return v;
  };

  test('a state is never changed, so replaying from it gives the same effects', () => {
    const { state } = touchEffects([down(1, 100, 70), move(1, 140, 70, 10)]);
    deepFreeze(state);
    const next = [move(1, 180, 90, 20), up(1, 180, 90, 30)];
    const first = next.reduce((acc, e) => {
      const s = touchStep(acc.state, e);
      return { state: s.state, effects: [...acc.effects, ...s.effects] };
    }, { state, effects: [] });
    const again = next.reduce((acc, e) => {
      const s = touchStep(acc.state, e);
      return { state: s.state, effects: [...acc.effects, ...s.effects] };
    }, { state, effects: [] });
    assert.deepEqual(first.effects, [{ queue: pointer(180, 90) }, { flush: pointer(180, 90) }, { release: 'left' }]);
    assert.deepEqual(again.effects, first.effects);
  });
});
