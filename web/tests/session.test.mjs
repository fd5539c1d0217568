import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { Session, approvalWaitMs, keepAliveMs, sessionTexts } from '../lib/session.js';
import { FrameStats } from '../lib/frame_stats.js';
import { savedTexts } from '../lib/saved.js';
import { playbackWaitMs } from '../lib/video.js';
import { makeChunks } from './frame_chunks.mjs';

// ---- stand-ins ---------------------------------------------------------------

// Timers that run only when the test moves the clock.
class FakeClock {
  constructor() {
    this.t = 1000;
    this.timers = new Map();
    this.nextId = 1;
    this.setTimeout = (fn, ms) => this.#add(fn, ms, null);
    this.setInterval = (fn, ms) => this.#add(fn, ms, ms);
    this.clearTimeout = (id) => this.timers.delete(id);
    this.clearInterval = (id) => this.timers.delete(id);
    this.now = () => this.t;
  }

  #add(fn, ms, every) {
    const id = this.nextId++;
    this.timers.set(id, { fn, at: this.t + Math.max(0, ms), every });
    return id;
  }

  advance(ms) {
    const end = this.t + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, x]) => x.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      const [id, timer] = due;
      this.t = timer.at;
      if (timer.every) timer.at += timer.every;
      else this.timers.delete(id);
      timer.fn();
    }
    this.t = end;
  }
}

// A data channel as far as the session uses it.
class FakeChannel {
  constructor(readyState = 'open') {
    this.readyState = readyState;
    this.bufferedAmount = 0;
    this.sent = [];
    this.closed = false;
    this.onmessage = null;
    this.onclose = null;
    this.onopen = null;
  }

  send(data) {
    if (this.readyState !== 'open') throw new Error('not open');
    this.sent.push(data);
  }

  close() {
    this.closed = true;
    this.readyState = 'closed';
  }

  receive(data) {
    this.onmessage?.({ data });
  }

  messages() {
    return this.sent.map((d) => JSON.parse(d));
  }
}

// Every call the session makes on its view, in order, as [name, ...args].
function recordingView() {
  const calls = [];
  const rec = (name) => (...args) => {
    calls.push([name, ...args]);
  };
  const group = (prefix, names) => Object.fromEntries(names.map((n) => [n, rec(`${prefix}.${n}`)]));
  return {
    calls,
    of: (name) => calls.filter((c) => c[0] === name).map((c) => c.slice(1)),
    approved: rec('approved'),
    toast: rec('toast'),
    note: rec('note'),
    closed: rec('closed'),
    touchpad: rec('touchpad'),
    inputAttach: rec('inputAttach'),
    inputDetach: rec('inputDetach'),
    buttonsReleased: rec('buttonsReleased'),
    remember: (device) => {
      calls.push(['remember', device]);
      return device?.keep === true;
    },
    files: group('files', ['setReady', 'incoming', 'incomingGone', 'reset', 'sending', 'progress', 'waitingSave',
      'saved', 'sendNote', 'sendFailed', 'busy']),
    clipboard: group('clipboard', ['answer', 'reset']),
    displays: { render: (d) => calls.push(['displays.render', d.generation]), reset: rec('displays.reset') },
    video: group('video', ['play', 'show', 'resume', 'watchPresented', 'stop']),
  };
}

// Decodes when the test says so; draws into a log the test reads. The
// log has a frame's "decode" once its last chunk is in.
class FakeScreen {
  constructor() {
    this.decoding = [];  // {frame, resolve, reject}, in the order they completed
    this.log = [];
    this.added = new Map();  // frame -> bytes added
  }

  begin({ frame }) {
    let settleWith;
    const picture = new Promise((resolve, reject) => { settleWith = { resolve, reject }; });
    this.added.set(frame, 0);
    return {
      add: (bytes) => this.added.set(frame, this.added.get(frame) + bytes.length),
      end: () => {
        this.log.push(['decode', frame]);
        this.decoding.push({ frame, ...settleWith });
        return picture;
      },
      abort: () => this.log.push(['abort', frame]),
    };
  }

  draw(picture) {
    this.log.push(['draw', picture.frame]);
  }

  discard(picture) {
    this.log.push(['discard', picture.frame]);
  }

  // Finishes a frame's decode (the oldest unless named); a failed one rejects.
  async finish(frame = this.decoding[0]?.frame, { fail = false } = {}) {
    const i = this.decoding.findIndex((d) => d.frame === frame);
    const [d] = this.decoding.splice(i, 1);
    if (fail) d.reject(new Error('bad picture'));
    else d.resolve({ frame: d.frame });
    await settle();
  }
}

const settle = () => new Promise((r) => setImmediate(r));

const routeTexts = { lost: 'Lost.', unreachable: 'Unreachable.', ended: 'Ended.' };

function makeSession({ frames = true, files = false, pc = null, approve = true, approval = {}, worldwide = null } = {}) {
  const clock = new FakeClock();
  const view = recordingView();
  const screen = new FakeScreen();
  const stats = new FrameStats();
  const failed = [];
  const givenBack = [];
  const channels = {
    pc,
    control: new FakeChannel(),
    frames: frames ? new FakeChannel() : null,
    files: files ? new FakeChannel() : null,
  };
  const session = new Session(channels, {
    inputOnly: false, view, screen, stats, clock, worldwide,
    route: { texts: routeTexts, fail: (text) => failed.push(text) },
    giveBack: (w) => givenBack.push(w),
    sleep: async () => {},
  });
  if (approve) {
    channels.control.receive(JSON.stringify({ type: 'approved', device: { name: 'Desk' }, quality: 'smooth', ...approval }));
  }
  const sent = () => channels.control.messages().filter((m) => m.type !== 'ping');
  const acks = () => sent().filter((m) => m.type === 'frame_ack').map((m) => m.frame_id);
  const feed = (frame, { generation = 0, bytes = 40000, skip = -1 } = {}) => {
    makeChunks(frame, new Uint8Array(bytes).fill(frame), generation).forEach((c, i) => {
      if (i !== skip) channels.frames.receive(c.buffer);
    });
  };
  return { session, clock, view, screen, stats, failed, givenBack, ...channels, sent, acks, feed };
}

// ---- frames ---------------------------------------------------------------------

describe('frames and their acknowledgements', () => {
  test('a frame is acknowledged once it is drawn, never before', async () => {
    const t = makeSession();
    t.feed(1);
    assert.deepEqual(t.screen.log, [['decode', 1]]);
    assert.deepEqual(t.acks(), [], 'nothing before the picture is on the canvas');
    t.control.send = function (data) {
      // The draw has happened by the time the acknowledgement leaves.
      if (JSON.parse(data).type === 'frame_ack') assert.deepEqual(t.screen.log.at(-1), ['draw', 1]);
      FakeChannel.prototype.send.call(this, data);
    };
    await t.screen.finish();
    assert.deepEqual(t.acks(), [1]);
  });

  test('every frame decodes as it arrives, but one that waited behind a newer one is never drawn', async () => {
    const t = makeSession();
    t.feed(1);
    t.feed(2);
    t.feed(3);
    assert.deepEqual([...t.screen.added], [[1, 40000], [2, 40000], [3, 40000]]);
    await t.screen.finish(3);
    await t.screen.finish(2);
    await t.screen.finish(1);
    assert.deepEqual(t.screen.log.slice(3), [['discard', 2], ['draw', 1], ['draw', 3]]);
    assert.deepEqual(t.acks(), [1, 3]);
  });

  test('a picture that fails to decode is not acknowledged; the next one is', async () => {
    const t = makeSession();
    t.feed(1);
    await t.screen.finish(1, { fail: true });
    t.feed(2);
    await t.screen.finish();
    assert.deepEqual(t.acks(), [2]);
  });

  test('a frame with a lost chunk stops decoding at the gap; the next one is drawn', async () => {
    const t = makeSession();
    t.feed(1, { skip: 1 });
    t.feed(2);
    await t.screen.finish();
    assert.deepEqual(t.screen.log, [['abort', 1], ['decode', 2], ['draw', 2]]);
    assert.deepEqual(t.acks(), [2]);
  });

  test('the frame path is timed from the first chunk to the acknowledgement', async () => {
    const t = makeSession();
    t.feed(1);
    t.clock.advance(7);
    await t.screen.finish();
    const s = t.stats.snapshot();
    assert.equal(s.frames, 1);
    assert.deepEqual(s.decodeMs, [7]);
    t.clock.advance(20);
    t.feed(2);
    assert.deepEqual(t.stats.snapshot().ackRttMs, [20]);
  });

  test('a closed session draws and acknowledges nothing more', async () => {
    const t = makeSession();
    t.feed(1);
    t.feed(2);  // waiting behind 1
    t.feed(3, { skip: 2 });  // under way
    t.control.receive(JSON.stringify({ type: 'session_ended' }));
    await t.screen.finish(1);
    await t.screen.finish(2);
    t.feed(4);
    assert.deepEqual(t.screen.log, [['decode', 1], ['decode', 2], ['abort', 3], ['discard', 1], ['discard', 2]]);
    assert.deepEqual(t.acks(), []);
  });

  test('a session that ends mid-frame stops that frame\'s decoding', () => {
    const t = makeSession();
    t.frames.receive(makeChunks(1, new Uint8Array(40000))[0].buffer);
    t.control.receive(JSON.stringify({ type: 'session_ended' }));
    assert.deepEqual(t.screen.log, [['abort', 1]]);
  });
});

describe('frames of a chosen display', () => {
  const switching = { display_switch: true, device: { name: 'Desk', displays: [
    { id: 'A'.repeat(43), width: 1920, height: 1080, primary: true },
    { id: 'B'.repeat(43), width: 1280, height: 1024, primary: false },
  ] } };
  const selected = (g) => JSON.stringify({ type: 'display_selected', display_id: 'B'.repeat(43), display_generation: g });

  test('a picture that overtakes its "display_selected" is drawn once that comes, and acknowledged for the display', async () => {
    const t = makeSession({ approval: switching });
    t.feed(1, { generation: 1 });
    await t.screen.finish();
    assert.deepEqual(t.screen.log, [['decode', 1]], 'held until the selection is confirmed');
    t.control.receive(selected(1));
    await settle();
    assert.deepEqual(t.screen.log, [['decode', 1], ['draw', 1]]);
    assert.deepEqual(t.acks(), [1]);
    assert.ok(t.sent().some((m) => m.type === 'display_frame_ack' && m.display_generation === 1));
  });

  test('a picture of the display left while it decoded is dropped unacknowledged', async () => {
    const t = makeSession({ approval: switching });
    t.feed(1);
    t.control.receive(selected(1));
    await t.screen.finish();
    assert.deepEqual(t.screen.log, [['decode', 1], ['discard', 1]]);
    assert.deepEqual(t.acks(), []);
    t.feed(2, { generation: 1 });
    t.feed(3);  // the old display's, sent before the PC switched
    await t.screen.finish(2);
    await t.screen.finish(3);
    assert.deepEqual(t.screen.log.slice(2), [['decode', 2], ['decode', 3], ['draw', 2], ['discard', 3]]);
    assert.deepEqual(t.acks(), [2]);
  });

  test('a picture held for its selection gives way to a newer one, and is let go', async () => {
    const t = makeSession({ approval: switching });
    t.feed(1, { generation: 1 });
    t.feed(2, { generation: 1 });
    await t.screen.finish(1);
    t.control.receive(selected(1));
    await t.screen.finish(2);
    assert.deepEqual(t.screen.log, [['decode', 1], ['decode', 2], ['discard', 1], ['draw', 2]]);
    assert.deepEqual(t.acks(), [2]);
  });

  test('pointer messages say which selection they were aimed at', () => {
    const t = makeSession({ approval: switching });
    t.control.receive(selected(4));
    t.session.send({ type: 'pointer', x: 0.5, y: 0.5 });
    t.session.send({ type: 'key', key: 'enter' });
    assert.deepEqual(t.sent().slice(-2), [
      { type: 'pointer', x: 0.5, y: 0.5, display_generation: 4 }, { type: 'key', key: 'enter' },
    ]);
  });
});

// ---- the session's life -------------------------------------------------------

describe('approval and the end', () => {
  test('"approved" shows the session, starts input and the keep-alive', () => {
    const t = makeSession();
    assert.deepEqual(t.view.of('approved'), [[{ name: 'Desk', quality: 'smooth' }]]);
    assert.equal(t.view.of('inputAttach')[0][0], t.session);
    t.clock.advance(keepAliveMs * 2);
    assert.equal(t.control.messages().filter((m) => m.type === 'ping').length, 2);
  });

  const names = [
    { what: 'a missing name', device: {}, name: 'PC' },
    { what: 'an empty name', device: { name: '' }, name: 'PC' },
    { what: 'a name that is no text', device: { name: 7 }, name: 'PC' },
  ];
  for (const c of names) {
    test(`${c.what} shows as "PC", and an unknown quality as saver`, () => {
      const t = makeSession({ approval: { device: c.device, quality: 'ultra' } });
      assert.deepEqual(t.view.of('approved'), [[{ name: c.name, quality: 'saver' }]]);
    });
  }

  test('without the screen, or without a frames channel, the page is a touchpad and says why', () => {
    for (const t of [makeSession({ approval: { screen_sharing: false } }), makeSession({ frames: false })]) {
      assert.equal(t.view.of('touchpad').length, 1);
      assert.deepEqual(t.view.of('note').at(-1), [sessionTexts.noScreen]);
    }
  });

  const endings = [
    { what: 'the PC ends it with a reason', act: (t) => t.control.receive('{"type":"session_ended","reason":"Access ended."}'),
      text: 'Access ended.' },
    { what: 'the PC ends it without one', act: (t) => t.control.receive('{"type":"session_ended"}'), text: 'Ended.' },
    { what: 'the control channel closes after approval', act: (t) => t.control.onclose(), text: 'Lost.' },
    { what: 'the frames channel closes', act: (t) => t.frames.onclose(), text: 'Lost.' },
    { what: 'the control channel closes before approval', approve: false, act: (t) => t.control.onclose(),
      text: 'Unreachable.' },
    { what: 'approval never comes', approve: false, act: (t) => {
      t.session.awaitApproval();
      t.clock.advance(approvalWaitMs);
    }, text: 'Unreachable.' },
    { what: 'the connection fails', pc: true, act: (t) => {
      t.pc.connectionState = 'failed';
      t.pc.onconnectionstatechange();
    }, text: 'Lost.' },
  ];
  for (const c of endings) {
    test(`${c.what}: the page says so once, and every panel is reset`, () => {
      const pc = c.pc ? { connectionState: 'connected', close() { this.closed = true; } } : null;
      const t = makeSession({ approve: c.approve !== false, pc });
      c.act(t);
      c.act(t);
      assert.deepEqual(t.failed, [c.text]);
      assert.ok(pc ? pc.closed : t.control.closed, 'the connection is closed');
      for (const name of ['inputDetach', 'files.reset', 'clipboard.reset', 'displays.reset', 'video.stop']) {
        assert.equal(t.view.of(name).length, 1, name);
      }
      assert.deepEqual(t.view.of('closed'), [[t.session]]);
    });
  }

  test('an approval that would come too late changes nothing once approved', () => {
    const t = makeSession();
    t.session.awaitApproval();
    t.clock.advance(approvalWaitMs);
    assert.deepEqual(t.failed, []);
  });

  test('the connection dropping and coming back is told over the screen', () => {
    const pc = { connectionState: 'connected', close() {} };
    const t = makeSession({ pc });
    pc.connectionState = 'disconnected';
    pc.onconnectionstatechange();
    assert.deepEqual(t.view.of('note').at(-1), [sessionTexts.interrupted]);
    pc.connectionState = 'connected';
    pc.onconnectionstatechange();
    assert.deepEqual(t.view.of('note').at(-1), [null]);
  });

  test('Disconnect lets go of held buttons, says so, then ends', async () => {
    const t = makeSession();
    t.session.lease.press('left');
    await t.session.disconnect();
    assert.deepEqual(t.sent().slice(-2), [{ type: 'button', button: 'left', down: false }, { type: 'disconnect' }]);
    assert.deepEqual(t.failed, ['Ended.']);
  });

  test('a page going away says disconnect only for an approved session, and gives the relays back once', () => {
    const lent = { room: 'r', credential: 'c', expiresAt: 1 };
    const waiting = makeSession({ approve: false, worldwide: lent });
    waiting.session.leave();
    assert.deepEqual(waiting.sent(), []);
    const t = makeSession({ worldwide: lent });
    t.session.leave();
    t.session.close(null);
    assert.deepEqual(t.sent(), [{ type: 'disconnect' }]);
    assert.deepEqual(t.givenBack, [lent]);
    assert.deepEqual(t.failed, [], 'a close without a sentence shows none');
  });

  test('"input_released" forgets the held buttons without a word to the PC', () => {
    const t = makeSession();
    t.session.lease.press('right');
    t.control.receive('{"type":"input_released"}');
    assert.equal(t.session.lease.held.size, 0);
    assert.equal(t.view.of('buttonsReleased').length, 1);
    assert.deepEqual(t.sent(), [{ type: 'button', button: 'right', down: true, lease: true }]);
  });

  test('the quality goes to the PC only as one of its presets', () => {
    const t = makeSession();
    assert.equal(t.session.setQuality('fast'), true);
    assert.equal(t.session.setQuality('constructor'), false);
    assert.deepEqual(t.sent(), [{ type: 'quality', preset: 'fast' }]);
  });

  const remembered = [
    { what: 'kept under the account', device: { keep: true }, toast: savedTexts.remembered },
    { what: 'not kept (signed out)', device: { keep: false }, toast: sessionTexts.trusted },
  ];
  for (const c of remembered) {
    test(`"remembered" ${c.what}`, () => {
      const t = makeSession();
      t.control.receive(JSON.stringify({ type: 'remembered', device: c.device }));
      assert.deepEqual(t.view.of('toast'), [[c.toast]]);
    });
  }

  test('the PC\'s errors are toasted; text that is no message is ignored', () => {
    const t = makeSession();
    for (const data of ['{"type":"error","message":"No."}', '{"type":"error"}', 'not json', '[]', '{"type":1}']) {
      t.control.receive(data);
    }
    assert.deepEqual(t.view.of('toast'), [['No.']]);
  });
});

// ---- clipboard, files and video -----------------------------------------------

describe('clipboard and files', () => {
  test('a clipboard request and its answer', () => {
    const t = makeSession();
    assert.equal(t.session.clipboardGet(), true);
    t.control.receive('{"type":"clipboard_text","text":"hi"}');
    assert.deepEqual(t.view.of('clipboard.answer'), [[{ request: 'get', kind: 'text', text: 'hi' }]]);
    assert.deepEqual(t.sent(), [{ type: 'clipboard_get' }]);
  });

  test('a clipboard request on a closed channel is not awaited', () => {
    const t = makeSession();
    t.control.readyState = 'closing';
    assert.equal(t.session.clipboardGet(), false);
    assert.equal(t.session.clipboard.pending, false);
  });

  test('a file from the PC is shown step by step and offered at the end', () => {
    const t = makeSession({ files: true });
    t.files.receive('{"type":"file_start","name":"a.pdf","size":3}');
    t.files.receive(new Uint8Array([1, 2, 3]).buffer);
    t.files.receive('{"type":"file_end"}');
    assert.deepEqual(t.view.of('files.incoming').map(([e]) => e.kind), ['start', 'progress', 'done']);
  });

  test('the files tray is usable only while the files channel is open in an approved session', () => {
    const t = makeSession({ files: true, approve: false });
    t.files.onopen();
    t.control.receive('{"type":"approved","device":{"name":"Desk"}}');
    t.files.onclose();
    assert.deepEqual(t.view.of('files.setReady'), [[false], [true], [false]]);
  });

  test('a file is refused before a byte goes out when the channel is not ready', async () => {
    const t = makeSession({ files: true, approve: false });
    await t.session.sendFile({ name: 'a.pdf', size: 3, type: 'application/pdf' });
    assert.equal(t.view.of('files.sendFailed').length, 1);
    assert.deepEqual(t.files.sent, []);
  });
});

describe('video', () => {
  const hardware = { hardware_video: true };
  const track = { streams: ['stream'] };

  test('the track plays once both it and "approved" are here', () => {
    const t = makeSession({ pc: { close() {} }, approval: hardware });
    assert.equal(t.view.of('video.play').length, 0);
    t.pc.ontrack(track);
    assert.equal(t.view.of('video.play')[0][0], 'stream');
    t.view.of('video.play')[0][1].playing();
    assert.equal(t.session.media, 'video');
  });

  test('a video that never plays makes the page ask for pictures', () => {
    const t = makeSession({ pc: { close() {} }, approval: hardware });
    t.pc.ontrack(track);
    t.clock.advance(playbackWaitMs);
    assert.deepEqual(t.sent(), [{ type: 'jpeg_fallback' }]);
  });

  test('a JPEG frame while the video is awaited shows the canvas instead', async () => {
    const t = makeSession({ pc: { close() {} }, approval: hardware });
    t.feed(1);
    assert.deepEqual(t.view.of('video.show').at(-1), [{ video: false, jpeg: true }]);
    await t.screen.finish();
    assert.deepEqual(t.acks(), [1]);
  });
});
