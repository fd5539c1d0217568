// Picking one of the PC's two monitors from the web app in Chromium: the
// picker lists both, switching shows the other monitor's part of the test
// window, a click lands on the chosen monitor, and unplugging that monitor
// pauses the picture and the pointer until it is chosen again.
//
// The X display is one wide screen that the test window splits into two
// RandR monitors ("--monitors"): LEFT, the primary, and RIGHT, side by side.
// The test window covers the whole screen, so LEFT shows its red and blue
// quadrants and RIGHT its green and white ones.
//
// Twice: with JPEG frames, and with H.264 video from the system's FFmpeg,
// where the page acknowledges the first presented picture of a monitor by
// its RTP timestamp. Unplugging the monitor ends the video; the JPEG frames
// that follow carry on with the same monitor handshake.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { displayTexts } from '../../web/lib/displays.js';
import { Harness, pagePoint, prerequisites, sleep, waitForColours, windowColour } from './harness.mjs';

const screen = { width: 2048, height: 640 };
const monitors = {
  left: { x: 0, y: 0, width: 1024, height: 640 },
  right: { x: 1024, y: 0, width: 1024, height: 640 },
};
const clickSlack = 3;

const { reason, skip } = prerequisites();

for (const video of [false, true]) {
const suite = `picking one of two monitors from the web app, ${video ? 'as H.264 video' : 'as JPEG frames'}`;
// H.264 at the "saver" rate blurs edges a little; the quadrants are flat.
const slack = video ? 40 : 24;
const ack = video ? 'display_video_ack' : 'display_frame_ack';

if (skip) it(suite, { skip }, () => {});
else describe(suite, () => {
  let env;
  let ctl;

  before(async () => {
    if (reason) throw new Error(`QUILLMAR_REQUIRE_BROWSER is set but the checks cannot run: ${reason}`);
    env = await Harness.start({ ...screen, video, windowArgs: ['--monitors'] });
    ctl = await env.controller();
    await env.host.ask(ctl, { name: 'E2E browser' });
    env.host.send('a');
    await ctl.waitSession();
  });

  after(async () => {
    await env?.stop();
  });

  // Two points of the monitor, a quarter in from its left edge, top and
  // bottom half: the test window's colours there.
  function showsMonitor(name) {
    const m = monitors[name];
    const g = env.window.geometry;
    const points = [0.25, 0.75].map((fy) => {
      const sx = m.x + Math.floor(m.width / 4);
      const sy = m.y + Math.floor(fy * m.height);
      return { name: `${name} at (${sx}, ${sy})`, sx, sy, rgb: windowColour(g, sx, sy) };
    });
    return waitForColours(ctl.page, points, m, { slack });
  }

  const pickerEntries = () => ctl.page.evaluate(() => [...document.querySelectorAll('#displays [data-display-id]')]
    .map((b) => ({ id: b.dataset.displayId, label: b.textContent, current: b.getAttribute('aria-current') === 'true' })));

  async function waitGeneration(g) {
    await ctl.page.waitForFunction((want) => document.getElementById('displays').dataset.displayGeneration === want,
      String(g), { timeout: 30000 });
  }

  // Clicks the page where the test window's screen pixel (sx, sy) of
  // monitor `name` is, and returns the window's button events.
  async function clickAt(name, sx, sy, { expectEvents = true } = {}) {
    const m = monitors[name];
    const g = env.window.geometry;
    // pagePoint maps window pixels through a picture of `screen`; here the
    // picture is the monitor, so the window is placed relative to it.
    const p = await pagePoint(ctl, { ...g, x: g.x - m.x, y: g.y - m.y }, m, sx - g.x, sy - g.y);
    const from = env.window.mark();
    await ctl.page.mouse.move(p.x, p.y);
    await ctl.page.mouse.down();
    await ctl.page.mouse.up();
    const buttons = (evs) => evs.filter((e) => e.event === 'button');
    if (!expectEvents) {
      await sleep(1500);
      return buttons(env.window.events(from));
    }
    return buttons(await env.window.waitEvents((evs) => buttons(evs).length >= 2, { from, what: 'a click' }));
  }

  let rightID;

  it('lists both monitors and shows the main one first', async () => {
    const approved = await ctl.waitReceived((m) => m.type === 'approved', '"approved"');
    assert.equal(approved[video ? 'h264_display_switch' : 'display_switch'], true);
    assert.equal(approved[video ? 'display_switch' : 'h264_display_switch'], undefined);
    assert.deepEqual(approved.device.displays.map((d) => [d.width, d.height, d.primary]),
      [[1024, 640, true], [1024, 640, false]]);
    await ctl.page.locator('#displays').waitFor({ state: 'visible', timeout: 30000 });
    const entries = await pickerEntries();
    assert.deepEqual(entries.map((e) => [e.label, e.current]),
      [['Display 1 · 1024 × 640 · main', true], ['Display 2 · 1024 × 640', false]]);
    rightID = entries[1].id;
    assert.equal(rightID, approved.device.displays[1].id);
    assert.equal(await showsMonitor('left'), video ? 'video' : 'canvas');
  });

  it('switching shows the other monitor, at its size', async () => {
    await ctl.page.click(`#displays [data-display-id="${rightID}"]`);
    const selected = await ctl.waitReceived((m) => m.type === 'display_selected', '"display_selected"');
    assert.deepEqual(selected, { type: 'display_selected', display_id: rightID, display_generation: 1 });
    await waitGeneration(1);
    assert.equal(await showsMonitor('right'), video ? 'video' : 'canvas');
    await ctl.page.waitForFunction((type) => window.quillmarE2E.sent.some((m) => m.type === type &&
      m.display_generation === 1), ack, { timeout: 30000 });
    const size = await ctl.page.evaluate((v) => (v
      ? [document.getElementById('video').videoWidth, document.getElementById('video').videoHeight]
      : [document.getElementById('screen').width, document.getElementById('screen').height]), video);
    assert.deepEqual(size, [1024, 640], 'the picture is the monitor, at its size');
    assert.deepEqual((await pickerEntries()).map((e) => e.current), [false, true]);
  });

  it('a click on the page lands on the chosen monitor', async () => {
    const sx = 1024 + 300, sy = 200;
    const events = await clickAt('right', sx, sy);
    assert.deepEqual(events.map((e) => [e.down, e.button]), [[true, 1], [false, 1]]);
    const g = env.window.geometry;
    for (const e of events) {
      assert.ok(Math.abs(e.x - (sx - g.x)) <= clickSlack && Math.abs(e.y - (sy - g.y)) <= clickSlack,
        `the click landed at (${e.x}, ${e.y}) of the window, aimed at (${sx - g.x}, ${sy - g.y})`);
    }
    const { sent } = await ctl.log();
    assert.ok(sent.filter((m) => m.type === 'pointer').every((m) => m.display_generation === 1), JSON.stringify(sent));
  });

  it('unplugging the chosen monitor pauses the picture and the pointer', async () => {
    const from = env.window.mark();
    env.window.command('unplug');
    await env.window.waitEvents((evs) => evs.some((e) => e.event === 'monitors' && e.count === 1),
      { from, what: 'one monitor left' });
    const paused = await ctl.waitReceived((m) => m.type === 'display_unavailable', '"display_unavailable"');
    assert.deepEqual(paused, { type: 'display_unavailable', display_id: rightID, display_generation: 1 });
    await ctl.waitText('#stage-note', displayTexts.paused);
    assert.deepEqual(await clickAt('right', 1024 + 300, 200, { expectEvents: false }), [], 'a paused monitor takes no clicks');
  });

  it('plugged in again, the monitor can be chosen again', async () => {
    const from = env.window.mark();
    env.window.command('plug');
    await env.window.waitEvents((evs) => evs.some((e) => e.event === 'monitors' && e.count === 2),
      { from, what: 'two monitors again' });
    await ctl.page.click('#displays [data-action="refresh-displays"]');
    await ctl.page.waitForFunction(() => document.querySelectorAll('#displays [data-display-id]').length === 2,
      null, { timeout: 30000 });
    const entries = await pickerEntries();
    await ctl.page.click(`#displays [data-display-id="${entries[1].id}"]`);
    await waitGeneration(2);
    // The paused picture looks the same: only the acknowledgement says a new one was shown.
    await ctl.page.waitForFunction(() => window.quillmarE2E.sent.some((m) => m.type === 'display_frame_ack' &&
      m.display_generation === 2), null, { timeout: 30000 });
    await showsMonitor('right');
    const events = await clickAt('right', 1024 + 500, 400);
    assert.deepEqual(events.map((e) => [e.down, e.button]), [[true, 1], [false, 1]]);
  });
});
}
