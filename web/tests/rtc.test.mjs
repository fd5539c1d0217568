import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { canPlayH264, createPeer, waitForGathering } from '../rtc.js';

const receiverWith = (...mimeTypes) => ({ getCapabilities: () => ({ codecs: mimeTypes.map((mimeType) => ({ mimeType })) }) });

class FakePeer {
  constructor(config) {
    this.config = config;
    this.channels = [];
    this.transceivers = [];
    this.iceGatheringState = 'gathering';
    this.listeners = new Set();
  }
  createDataChannel(label, options) {
    const ch = { label, options };
    this.channels.push(ch);
    return ch;
  }
  addTransceiver(kind, init) {
    const t = { kind, init, setCodecPreferences: (c) => { t.preferred = c.map((x) => x.mimeType); } };
    this.transceivers.push(t);
    return t;
  }
  addEventListener(_, fn) { this.listeners.add(fn); }
  removeEventListener(_, fn) { this.listeners.delete(fn); }
  finishGathering() {
    this.iceGatheringState = 'complete';
    for (const fn of [...this.listeners]) fn();
  }
}

describe('peer', () => {
  const cases = [
    { name: 'browser with H.264', receiver: receiverWith('video/VP8', 'video/H264', 'video/rtx'), h264: true },
    { name: 'browser with H.264 in lower case', receiver: receiverWith('video/h264'), h264: true },
    { name: 'browser without H.264', receiver: receiverWith('video/VP8', 'video/VP9'), h264: false },
    { name: 'no capabilities at all', receiver: undefined, h264: false },
    { name: 'capabilities that throw', receiver: { getCapabilities() { throw new Error('x'); } }, h264: false },
  ];
  for (const c of cases) {
    test(`${c.name}: video only when H.264 plays`, () => {
      const h264 = canPlayH264(c.receiver);
      assert.equal(h264, c.h264);
      const { pc, transceiver } = createPeer({ h264, PeerConnection: FakePeer, receiver: c.receiver });
      assert.deepEqual(pc.channels.map((ch) => [ch.label, ch.options]), [
        ['marshbeacon-control-v1', { ordered: true }],
        ['marshbeacon-frames-v1', { ordered: true }],
        ['quillmar-files-v1', { ordered: true }],
      ]);
      assert.equal(pc.transceivers.length, c.h264 ? 1 : 0);
      if (c.h264) {
        assert.deepEqual(transceiver.init, { direction: 'recvonly' });
        assert.match(transceiver.preferred[0], /h264/i);
      }
    });
  }

  test('ICE settings reach the connection; without them it is as before', () => {
    const iceServers = [{ urls: ['turns:relay.example:5349'], username: 'u', credential: 'c' }];
    const relayed = createPeer({ h264: false, iceServers, iceTransportPolicy: 'relay', PeerConnection: FakePeer });
    assert.deepEqual(relayed.pc.config, { iceServers, iceTransportPolicy: 'relay' });
    assert.equal(relayed.pc.config.iceServers, iceServers);
    assert.deepEqual(createPeer({ h264: false, PeerConnection: FakePeer }).pc.config, { iceServers: [] });
  });

  test('gathering: resolves on completion and stops listening', async () => {
    const pc = new FakePeer();
    const cleared = [];
    const timers = { setTimeout: () => 7, clearTimeout: (t) => cleared.push(t) };
    const p = waitForGathering(pc, 8000, timers);
    pc.finishGathering();
    await p;
    assert.deepEqual(cleared, [7]);
    assert.equal(pc.listeners.size, 0);
  });

  test('gathering: the time limit goes on with what was gathered', async () => {
    const pc = new FakePeer();
    let fire;
    const p = waitForGathering(pc, 8000, { setTimeout: (fn) => { fire = fn; return 1; }, clearTimeout() {} });
    fire();
    await p;
    assert.equal(pc.iceGatheringState, 'gathering');
  });
});
