import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { FrameStats, Ring, statsCapacity } from '../lib/frame_stats.js';

// Drives one FrameStats through [event, frame, at] steps.
function run(steps, stats = new FrameStats()) {
  for (const [event, frame, at] of steps) stats[event](frame, at);
  return stats;
}

// A frame's whole life, from its first chunk to its acknowledgement.
const life = (frame, t) => [
  ['firstChunk', frame, t], ['lastChunk', frame, t + 30], ['decodeDone', frame, t + 42],
  ['drawn', frame, t + 45], ['acknowledged', frame, t + 45],
];

describe('frame timings', () => {
  test('each stage of a frame, and the wait for the next one', () => {
    const s = run([...life(1, 0), ...life(2, 60)]);
    assert.deepEqual(s.snapshot(), {
      frames: 2, receiveMs: [30, 30], decodeMs: [12, 12], drawMs: [3, 3], ackRttMs: [15],
    });
  });

  const rttCases = [
    { what: 'an older frame starting after the ack does not end the wait', steps: [
      ...life(5, 0), ['firstChunk', 4, 50], ['firstChunk', 6, 70]], want: [25] },
    { what: 'the same frame again does not end it either', steps: [
      ...life(5, 0), ['firstChunk', 5, 50], ['firstChunk', 7, 90]], want: [45] },
    { what: 'only the first newer frame counts', steps: [
      ...life(5, 0), ['firstChunk', 6, 50], ['firstChunk', 7, 90]], want: [5] },
    { what: 'no ack, no wait', steps: [['firstChunk', 1, 0], ['firstChunk', 2, 40]], want: [] },
  ];
  for (const c of rttCases) {
    test(`ack round trip: ${c.what}`, () => {
      assert.deepEqual(run(c.steps).snapshot().ackRttMs, c.want);
    });
  }

  test('a frame given up half-way leaves no receive time, and the next is timed from its own start', () => {
    const s = run([['firstChunk', 1, 0], ['firstChunk', 2, 100], ['lastChunk', 1, 120], ['lastChunk', 2, 130]]);
    assert.deepEqual(s.snapshot().receiveMs, [30]);
  });

  test('a frame skipped for a newer one is received but never decoded or counted', () => {
    const s = run([
      ['firstChunk', 1, 0], ['lastChunk', 1, 10],
      ['firstChunk', 2, 20], ['lastChunk', 2, 30],
      ['decodeDone', 2, 50], ['drawn', 2, 52],
    ]);
    assert.deepEqual(s.snapshot(), { frames: 1, receiveMs: [10, 10], decodeMs: [20], drawMs: [2], ackRttMs: [] });
  });

  test('a frame whose decode failed is not drawn, and does not upset the next', () => {
    const s = run([
      ['firstChunk', 1, 0], ['lastChunk', 1, 10],
      ...life(2, 100),
    ]);
    assert.deepEqual(s.snapshot(), { frames: 1, receiveMs: [10, 30], decodeMs: [12], drawMs: [3], ackRttMs: [] });
  });

  test('a new session forgets what the last one left half-measured', () => {
    const s = run(life(500, 0));
    s.newSession();
    run([['lastChunk', 500, 10], ...life(1, 100), ['firstChunk', 2, 200]], s);
    assert.deepEqual(s.snapshot(), { frames: 2, receiveMs: [30, 30], decodeMs: [12, 12], drawMs: [3, 3], ackRttMs: [55] });
  });

  test('reset starts over, forgetting a pending acknowledgement too', () => {
    const s = run(life(1, 0));
    s.reset();
    run([['firstChunk', 2, 60]], s);
    assert.deepEqual(s.snapshot(), { frames: 0, receiveMs: [], decodeMs: [], drawMs: [], ackRttMs: [] });
  });

  test('the lists keep the newest entries, oldest first; frames counts them all', () => {
    const s = new FrameStats({ capacity: 3 });
    for (let i = 1; i <= 5; i++) {
      run([['firstChunk', i, i * 100], ['lastChunk', i, i * 100 + i], ['decodeDone', i, i * 100 + i],
        ['drawn', i, i * 100 + i]], s);
    }
    const snap = s.snapshot();
    assert.deepEqual(snap.receiveMs, [3, 4, 5]);
    assert.equal(snap.frames, 5);
    assert.equal(statsCapacity, 2000);
  });

  test('a snapshot is a copy', () => {
    const s = run(life(1, 0));
    s.snapshot().receiveMs.push(999);
    assert.deepEqual(s.snapshot().receiveMs, [30]);
  });
});

describe('ring', () => {
  const cases = [
    { pushed: [], want: [] },
    { pushed: [1, 2], want: [1, 2] },
    { pushed: [1, 2, 3], want: [1, 2, 3] },
    { pushed: [1, 2, 3, 4, 5, 6, 7], want: [5, 6, 7] },
  ];
  for (const c of cases) {
    test(`${c.pushed.length} pushed into 3 places`, () => {
      const r = new Ring(3);
      for (const v of c.pushed) r.push(v);
      assert.deepEqual(r.toArray(), c.want);
    });
  }
});
