import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import {
  DisplaySwitch, canAcknowledgeVideo, displayLabel, displayTexts, parseDisplays, pointerKinds, timestampWindow,
} from '../lib/displays.js';

const sentence = /^[A-Z][^]*[.]$/;
const idA = 'A'.repeat(43);
const idB = 'B'.repeat(43);
const idC = 'C'.repeat(43);
const laptop = { width: 1920, height: 1080, primary: true, id: idA };
const side = { width: 2560, height: 1440, primary: false, id: idB };
const third = { width: 1280, height: 1024, primary: false, id: idC };

const approved = (displays = [laptop, side], flags = { display_switch: true }) => (
  { type: 'approved', ...flags, device: { name: 'PC', displays } });
const selected = (id, g) => ({ type: 'display_selected', display_id: id, display_generation: g });
const paused = (id, g) => ({ type: 'display_unavailable', display_id: id, display_generation: g });
const failed = (id) => ({ type: 'display_unavailable', display_id: id });
const announced = (g, ts) => ({ type: 'display_video_frame', display_generation: g, rtp_timestamp: ts });
const frameAck = (g) => ({ send: { type: 'display_frame_ack', display_generation: g } });
const videoAck = (g, ts) => ({ send: { type: 'display_video_ack', display_generation: g, rtp_timestamp: ts } });
const inventoryAsk = { send: { type: 'display_inventory' } };

// Runs [event, ...arguments, what it must return] against one DisplaySwitch;
// a step whose event is a function checks the state instead.
function run(steps) {
  const d = new DisplaySwitch();
  steps.forEach((step, i) => {
    if (typeof step === 'function') return step(d, i);
    const [event, ...rest] = step;
    const want = rest.pop();
    assert.deepEqual(d[event](...rest), want, `step ${i + 1}: ${event}`);
  });
  return d;
}
const current = (d) => d.entries().filter((e) => e.current).map((e) => e.id);

describe('the list from the PC', () => {
  test('labels in the PC\'s order, with the size and the main display', () => {
    const list = parseDisplays([side, laptop, { width: 0, height: 0, primary: false }]);
    assert.deepEqual(list.map(displayLabel), [
      'Display 1 · 2560 × 1440', 'Display 2 · 1920 × 1080 · main', 'Display 3',
    ]);
  });

  const entries = [
    { what: 'a monitor without an id', d: { width: 800, height: 600, primary: false }, id: null },
    { what: 'an id of the wrong length', d: { ...side, id: 'B'.repeat(42) }, id: null },
    { what: 'an id outside base64url', d: { ...side, id: `${'B'.repeat(42)}=` }, id: null },
    { what: 'a well-formed id', d: side, id: idB },
  ];
  for (const c of entries) {
    test(`${c.what} keeps its place, chosen by ${c.id ? 'its id' : 'nobody'}`, () => {
      const list = parseDisplays([laptop, c.d]);
      assert.equal(list.length, 2);
      assert.equal(list[1].id, c.id);
    });
  }

  test('what is not a list changes nothing; what is not a monitor is left out', () => {
    assert.equal(parseDisplays({ 0: laptop }), null);
    assert.equal(parseDisplays(undefined), null);
    assert.deepEqual(parseDisplays([null, 7, [laptop], laptop]).map((d) => d.id), [idA]);
  });

  const pickers = [
    { what: 'two monitors, switching offered', m: approved(), shown: true },
    { what: 'two monitors, video switching offered', m: approved([laptop, side], { h264_display_switch: true }), shown: true },
    { what: 'two monitors, no switching on this connection', m: approved([laptop, side], {}), shown: false },
    { what: 'one monitor', m: approved([laptop]), shown: false },
    { what: 'two monitors, only one can be chosen', m: approved([laptop, { ...side, id: undefined }]), shown: false },
    { what: 'an input-only session lists none', m: { type: 'approved', display_switch: true, device: {} }, shown: false },
  ];
  for (const c of pickers) {
    test(`the picker: ${c.what}`, () => {
      const d = new DisplaySwitch();
      d.approved(c.m);
      assert.equal(d.pickerShown, c.shown);
    });
  }

  test('before any selection the main display is the shown one, wherever it is listed', () => {
    const d = run([['approved', approved([side, laptop, third]), {}]]);
    assert.deepEqual(current(d), [idA]);
    assert.equal(d.generation, 0);
  });

  test('the texts a person reads are full sentences', () => {
    for (const [key, text] of Object.entries(displayTexts)) assert.match(text, sentence, key);
  });

  test('video can be acknowledged only where presented frames can be watched', () => {
    assert.equal(canAcknowledgeVideo(class { requestVideoFrameCallback() {} }), true);
    assert.equal(canAcknowledgeVideo(class {}), false);
    assert.equal(canAcknowledgeVideo(undefined), false);
  });
});

describe('choosing a monitor', () => {
  const cases = [
    {
      what: 'a selection is asked for, and the answer makes it the shown one',
      steps: [
        ['approved', approved([laptop, side, third]), {}],
        ['select', idB, { send: { type: 'display_select', display_id: idB } }],
        (d) => assert.deepEqual(current(d), [idA], 'still the main one until the PC answers'),
        ['selected', selected(idB, 1), {}],
        (d) => assert.deepEqual([current(d), d.generation, d.acknowledged], [[idB], 1, false]),
      ],
    },
    {
      what: 'the shown entry is not asked for again; another one is',
      steps: [
        ['approved', approved(), {}],
        ['select', idA, {}],
        ['selected', selected(idB, 1), {}],
        ['select', idB, {}],
        ['select', idA, { send: { type: 'display_select', display_id: idA } }],
      ],
    },
    {
      what: 'nothing is asked for an unknown id, a monitor that cannot be chosen, or without switching',
      steps: [
        ['approved', approved([laptop, side, { width: 1, height: 1, primary: false }]), {}],
        ['select', idC, {}],
        ['select', null, {}],
        ['approved', approved([laptop, side], {}), {}],
        ['select', idB, {}],
        ['refresh', {}],
      ],
    },
    {
      what: 'a failed selection keeps the shown monitor, is told, and asks for the list',
      steps: [
        ['approved', approved(), {}],
        ['selected', selected(idB, 1), {}],
        ['drawn', 1, frameAck(1)],
        ['unavailable', failed(idA), { toast: displayTexts.gone, ...inventoryAsk }],
        (d) => assert.deepEqual([current(d), d.generation, d.paused, d.acknowledged], [[idB], 1, false, true]),
        ['frame', 1, 'draw'],
      ],
    },
    {
      what: 'an answer that is not newer than the current generation is ignored',
      steps: [
        ['approved', approved([laptop, side, third]), {}],
        ['selected', selected(idB, 2), {}],
        ['selected', selected(idC, 2), {}],
        ['selected', selected(idC, 1), {}],
        ['selected', selected(idC, -1), {}],
        ['selected', selected(idC, 2.5), {}],
        ['selected', selected('short', 3), {}],
        (d) => assert.deepEqual([current(d), d.generation], [[idB], 2]),
      ],
    },
    {
      what: 'choosing the same monitor again after it came back gives a new generation',
      steps: [
        ['approved', approved(), {}],
        ['selected', selected(idB, 1), {}],
        ['unavailable', paused(idB, 1), inventoryAsk],
        ['select', idB, { send: { type: 'display_select', display_id: idB } }],
        ['selected', selected(idB, 2), {}],
        (d) => assert.deepEqual([current(d), d.generation, d.paused], [[idB], 2, false]),
      ],
    },
  ];
  for (const c of cases) test(c.what, () => run(c.steps));

  test('a fresh list keeps the shown entry by its id, and a one-monitor list keeps the picker once chosen', () => {
    const d = run([
      ['approved', approved([laptop, side, third]), {}],
      ['selected', selected(idC, 1), {}],
      ['inventory', { type: 'display_inventory', displays: [third, laptop] }, {}],
    ]);
    assert.deepEqual(d.entries(), [
      { id: idC, label: 'Display 1 · 1280 × 1024', current: true },
      { id: idA, label: 'Display 2 · 1920 × 1080 · main', current: false },
    ]);
    d.inventory({ type: 'display_inventory', displays: [laptop] });
    assert.deepEqual(current(d), []);
    assert.equal(d.pickerShown, true);
    d.inventory({ type: 'display_inventory', displays: 'none' });
    assert.equal(d.list.length, 1);
  });
});

describe('pictures and acknowledgements', () => {
  const cases = [
    {
      what: 'before any selection every MBF1 picture is drawn and none is acknowledged',
      steps: [
        ['approved', approved(), {}],
        ['frame', 0, 'draw'],
        ['drawn', 0, {}],
        ['frame', 3, 'later'],
      ],
    },
    {
      what: 'after a switch only the new generation is drawn, and its first picture acknowledged once',
      steps: [
        ['approved', approved(), {}],
        ['selected', selected(idB, 1), {}],
        ['frame', 0, 'drop'],
        ['frame', 1, 'draw'],
        ['drawn', 1, frameAck(1)],
        ['drawn', 1, {}],
        ['selected', selected(idA, 2), {}],
        ['frame', 1, 'drop'],
        ['drawn', 1, {}],  // decoded before the switch: no acknowledgement for it
        ['frame', 2, 'draw'],
        ['drawn', 2, frameAck(2)],
      ],
    },
    {
      what: 'a picture that overtakes its "display_selected" waits for it',
      steps: [
        ['approved', approved(), {}],
        ['select', idB, { send: { type: 'display_select', display_id: idB } }],
        ['frame', 1, 'later'],
        ['selected', selected(idB, 1), {}],
        ['frame', 1, 'draw'],
      ],
    },
    {
      what: 'without switching only generation 0 is drawn',
      steps: [
        ['approved', approved([laptop, side], {}), {}],
        ['frame', 0, 'draw'],
        ['frame', 1, 'drop'],
        ['selected', selected(idB, 1), {}],
        ['frame', 1, 'drop'],
      ],
    },
    {
      what: 'a pause stops drawing and acknowledging until a new selection',
      steps: [
        ['approved', approved(), {}],
        ['selected', selected(idB, 1), {}],
        ['drawn', 1, frameAck(1)],
        ['unavailable', paused(idB, 1), inventoryAsk],
        (d) => assert.deepEqual([d.paused, d.note, current(d), d.acknowledged], [true, displayTexts.paused, [], false]),
        ['frame', 1, 'drop'],
        ['drawn', 1, {}],
        ['unavailable', paused(idB, 1), {}],  // told once
        ['selected', selected(idA, 2), {}],
        (d) => assert.deepEqual([d.paused, d.note, current(d)], [false, null, [idA]]),
        ['frame', 2, 'draw'],
        ['drawn', 2, frameAck(2)],
      ],
    },
    {
      what: 'a pause of an earlier generation changes nothing',
      steps: [
        ['approved', approved(), {}],
        ['selected', selected(idB, 1), {}],
        ['selected', selected(idA, 2), {}],
        ['unavailable', paused(idB, 1), {}],
        (d) => assert.equal(d.paused, false),
        ['frame', 2, 'draw'],
      ],
    },
  ];
  for (const c of cases) test(c.what, () => run(c.steps));
});

describe('video pictures', () => {
  const video = approved([laptop, side], { h264_display_switch: true });
  const cases = [
    {
      what: 'a presented picture announced for the current generation is acknowledged once',
      steps: [
        ['approved', video, {}],
        ['selected', selected(idB, 1), {}],
        ['videoFrame', announced(1, 9000), {}],
        ['videoFrame', announced(1, 12000), {}],
        ['videoPresented', 5000, {}],
        ['videoPresented', 12000, videoAck(1, 12000)],
        ['videoPresented', 9000, {}],
      ],
    },
    {
      what: 'a picture presented before its announcement is acknowledged when the announcement comes',
      steps: [
        ['approved', video, {}],
        ['selected', selected(idB, 1), {}],
        ['videoPresented', 3000, {}],
        ['videoFrame', announced(1, 3000), videoAck(1, 3000)],
      ],
    },
    {
      what: 'announcements of another generation, or while paused, are not acknowledged',
      steps: [
        ['approved', video, {}],
        ['selected', selected(idB, 1), {}],
        ['videoFrame', announced(0, 100), {}],
        ['videoFrame', announced(2, 200), {}],
        ['videoPresented', 100, {}],
        ['videoPresented', 200, {}],
        ['selected', selected(idA, 2), {}],
        ['videoFrame', announced(1, 300), {}],
        ['videoPresented', 300, {}],
        ['unavailable', paused(idA, 2), inventoryAsk],
        ['videoFrame', announced(2, 400), {}],
        ['videoPresented', 400, {}],
      ],
    },
    {
      what: 'a new generation needs its own acknowledgement; the old one\'s timestamps do not count',
      steps: [
        ['approved', video, {}],
        ['selected', selected(idB, 1), {}],
        ['videoFrame', announced(1, 1000), {}],
        ['videoPresented', 1000, videoAck(1, 1000)],
        ['selected', selected(idA, 2), {}],
        ['videoFrame', announced(2, 4000), {}],
        ['videoFrame', announced(1, 5000), {}],
        ['videoPresented', 5000, {}],
        ['videoPresented', 4000, videoAck(2, 4000)],
      ],
    },
    {
      what: 'JPEG-only switching never acknowledges video',
      steps: [
        ['approved', approved(), {}],
        ['selected', selected(idB, 1), {}],
        ['videoFrame', announced(1, 1000), {}],
        ['videoPresented', 1000, {}],
      ],
    },
    {
      what: 'a browser that gives no timestamps asks for pictures once an acknowledgement is due',
      steps: [
        ['approved', video, {}],
        ['videoPresented', undefined, {}],  // generation 0 needs none
        ['selected', selected(idB, 1), {}],
        ['videoPresented', undefined, { askPictures: true }],
        ['videoPresented', undefined, {}],
        ['frame', 1, 'draw'],
        ['drawn', 1, frameAck(1)],
      ],
    },
    {
      what: 'after "video_fallback" the same generation is acknowledged again by a drawn picture',
      steps: [
        ['approved', video, {}],
        ['selected', selected(idB, 1), {}],
        ['videoFrame', announced(1, 1000), {}],
        ['videoPresented', 1000, videoAck(1, 1000)],
        ['fallback', {}],
        (d) => assert.equal(d.acknowledged, false),
        ['videoFrame', announced(1, 2000), {}],
        ['videoPresented', 2000, {}],
        ['frame', 1, 'draw'],
        ['drawn', 1, frameAck(1)],
        ['drawn', 1, {}],
      ],
    },
    {
      what: 'a picture drawn before "video_fallback" arrived is acknowledged again by the fallback',
      steps: [
        ['approved', video, {}],
        ['selected', selected(idB, 1), {}],
        ['videoFrame', announced(1, 1000), {}],
        ['videoPresented', 1000, videoAck(1, 1000)],
        ['drawn', 1, {}],
        ['fallback', frameAck(1)],
        ['drawn', 1, {}],
      ],
    },
    {
      what: '"video_fallback" before any selection or while paused sends nothing',
      steps: [
        ['approved', video, {}],
        ['drawn', 0, {}],
        ['fallback', {}],
        ['approved', video, {}],
        ['selected', selected(idB, 1), {}],
        ['drawn', 1, frameAck(1)],
        ['unavailable', paused(idB, 1), inventoryAsk],
        ['fallback', {}],
      ],
    },
  ];
  for (const c of cases) test(c.what, () => run(c.steps));

  test(`only the last ${timestampWindow} announcements count`, () => {
    const d = run([['approved', video, {}], ['selected', selected(idB, 1), {}]]);
    for (let i = 0; i <= timestampWindow; i++) d.videoFrame(announced(1, i * 3000));
    assert.deepEqual(d.videoPresented(0), {}, 'the oldest one was forgotten');
    assert.deepEqual(d.videoPresented(3000), videoAck(1, 3000));
  });

  test(`only the last ${timestampWindow} presented pictures count`, () => {
    const d = run([['approved', video, {}], ['selected', selected(idB, 1), {}]]);
    for (let i = 0; i <= timestampWindow; i++) d.videoPresented(i * 3000);
    assert.deepEqual(d.videoFrame(announced(1, 0)), {}, 'the oldest one was forgotten');
    assert.deepEqual(d.videoFrame(announced(1, 3000)), videoAck(1, 3000));
  });

  const timestamps = [
    { what: 'the largest RTP timestamp', ts: 0xffffffff, acked: true },
    { what: 'beyond 32 bits', ts: 2 ** 32, acked: false },
    { what: 'a fraction', ts: 1.5, acked: false },
    { what: 'text', ts: '3000', acked: false },
  ];
  for (const c of timestamps) {
    test(`an announced timestamp: ${c.what}`, () => {
      const d = run([['approved', video, {}], ['selected', selected(idB, 1), {}]]);
      d.videoPresented(typeof c.ts === 'number' ? c.ts : 3000);
      assert.equal(d.videoFrame(announced(1, c.ts)).send !== undefined, c.acked);
    });
  }
});

describe('pointer messages', () => {
  const messages = [
    { type: 'move', dx: 3, dy: -1 },
    { type: 'pointer', x: 0.5, y: 0.25, click: true },
    { type: 'click', button: 'right' },
    { type: 'button', button: 'left', down: true, lease: true },
    { type: 'button', button: 'left', down: false },
    { type: 'scroll', dy: -2 },
    { type: 'input_held' },
  ];
  const others = [
    { type: 'key', key: 'enter' }, { type: 'text', text: 'hi' }, { type: 'shortcut', keys: ['mod', 'c'] },
    { type: 'ping' }, { type: 'frame_ack', frame_id: 4 }, { type: 'display_select', display_id: idB },
  ];

  test('the kinds that act at a place are exactly the pointer kinds', () => {
    assert.deepEqual([...new Set(messages.map((m) => m.type))].sort(), [...pointerKinds].sort());
  });

  const when = [
    { what: 'before any selection', steps: [['approved', approved(), {}]], g: 0 },
    { what: 'after a selection', steps: [['approved', approved(), {}], ['selected', selected(idB, 4), {}]], g: 4 },
    { what: 'while paused (the PC ignores them)',
      steps: [['approved', approved(), {}], ['selected', selected(idB, 4), {}], ['unavailable', paused(idB, 4), inventoryAsk]],
      g: 4 },
  ];
  for (const c of when) {
    test(`carry the current generation ${c.what}; keys, text and the rest carry none`, () => {
      const d = run(c.steps);
      for (const m of messages) {
        const frozen = Object.freeze({ ...m });
        assert.deepEqual(d.stamp(frozen), { ...m, display_generation: c.g });
      }
      for (const m of others) assert.equal(d.stamp(m), m);
    });
  }

  test('without switching nothing is added', () => {
    const d = run([['approved', approved([laptop, side], {}), {}]]);
    for (const m of messages) assert.equal(d.stamp(m), m);
  });
});
