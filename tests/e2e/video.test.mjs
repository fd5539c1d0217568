// The screen as H.264 video: quillmar-host with the system's FFmpeg (x11grab
// and libx264 on the test display) sends the track to the controller web app
// in Chromium. The page plays it, its picture shows the test window, a click
// on it lands, "jpeg_fallback" or an encoder that stops brings the JPEG
// canvas back, and a browser without H.264 gets JPEG from the start.
//
//   QUILLMAR_BUILD_DIR=build/default node --test tests/e2e/

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import { Harness, WAIT_MS, clickWindow, prerequisites, waitForQuadrants } from './harness.mjs';

const screen = { width: 1280, height: 720 };
const clickSlack = 3;
// H.264 at the "saver" rate blurs edges a little; the quadrants are flat.
const colourSlack = 40;

const { reason, skip } = prerequisites();
const suite = 'the screen as H.264 video in Chromium with quillmar-host';

if (skip) it(suite, { skip }, () => {});
else describe(suite, () => {
  let env;

  before(async () => {
    if (reason) throw new Error(`QUILLMAR_REQUIRE_BROWSER is set but the checks cannot run: ${reason}`);
    env = await Harness.start({ ...screen, video: true });
  });

  after(async () => {
    await env?.stop();
  });

  describe('a browser that plays H.264', () => {
    let ctl;

    before(async () => {
      ctl = await env.controller();
      await env.host.ask(ctl, { name: 'Video browser' });
      env.host.send('a');
      await ctl.waitSession();
    });

    after(async () => {
      await ctl?.close();
      await env.host.endAccess().catch(() => {});
    });

    it('is approved with the video track and plays it', async () => {
      const approved = await ctl.waitReceived((m) => m.type === 'approved', '"approved"');
      assert.equal(approved.hardware_video, true);
      assert.equal(approved.video_status, '');
      await ctl.page.waitForFunction(() => {
        const v = document.getElementById('video');
        return !v.hidden && v.videoWidth > 0 && v.readyState >= 2 && !v.paused;
      }, null, { timeout: WAIT_MS });
      const info = await ctl.waitReceived((m) => m.type === 'video_info', '"video_info"');
      // The hardware encoders are not here; libx264 is.
      assert.equal(info.encoder, 'Software H.264');
      const size = await ctl.page.evaluate(() => [document.getElementById('video').videoWidth,
        document.getElementById('video').videoHeight]);
      assert.deepEqual(size, [screen.width, screen.height]);
      const { frames } = await ctl.log();
      assert.equal(frames, 0, 'no JPEG frame while the video plays');
    });

    it('its picture shows the test window', async () => {
      assert.equal(await waitForQuadrants(ctl.page, env.window.geometry, screen, { slack: colourSlack }), 'video');
    });

    it('a click on the video clicks the test window there', async () => {
      const x = 321, y = 187;
      const events = await clickWindow(ctl, env.window, screen, x, y);
      assert.deepEqual(events.map((e) => [e.down, e.button]), [[true, 1], [false, 1]]);
      for (const e of events) {
        assert.ok(Math.abs(e.x - x) <= clickSlack && Math.abs(e.y - y) <= clickSlack,
          `the click landed at (${e.x}, ${e.y}), aimed at (${x}, ${y})`);
      }
    });

    it('"jpeg_fallback" ends the video with "browser_playback" and the canvas comes back', async () => {
      await ctl.page.evaluate(() => window.quillmarE2E.control.send(JSON.stringify({ type: 'jpeg_fallback' })));
      const fallback = await ctl.waitReceived((m) => m.type === 'video_fallback', '"video_fallback"');
      assert.equal(fallback.reason, 'browser_playback');
      await ctl.page.waitForFunction(() => window.quillmarE2E.acks > 0 && !document.getElementById('screen').hidden
        && document.getElementById('video').hidden, null, { timeout: WAIT_MS });
    });

    it('the page ran without a script error', () => {
      assert.deepEqual(ctl.pageErrors, []);
    });
  });

  it('an encoder that stops brings the JPEG canvas back with "encoder_stopped"', async () => {
    const ctl = await env.controller();
    try {
      await env.host.ask(ctl, { name: 'Video browser' });
      env.host.send('a');
      await ctl.waitSession();
      await ctl.waitReceived((m) => m.type === 'video_info', '"video_info"');
      // The host's FFmpeg, as if it crashed.
      const ffmpeg = execFileSync('pgrep', ['-P', String(env.host.child.pid), '-x', 'ffmpeg'], { encoding: 'utf8' })
        .trim().split(/\s+/).map(Number);
      assert.equal(ffmpeg.length, 1, 'one encoder runs');
      process.kill(ffmpeg[0], 'SIGKILL');
      const fallback = await ctl.waitReceived((m) => m.type === 'video_fallback', '"video_fallback"');
      assert.equal(fallback.reason, 'encoder_stopped');
      await ctl.page.waitForFunction(() => window.quillmarE2E.acks > 0 && !document.getElementById('screen').hidden,
        null, { timeout: WAIT_MS });
      assert.deepEqual(ctl.pageErrors, []);
      await env.host.endAccess();
    } finally {
      await ctl.close();
    }
  });

  it('a browser without H.264 gets JPEG frames and the reason', async () => {
    const ctl = await env.controller({ noH264: true });
    try {
      await env.host.ask(ctl, { name: 'Plain browser' });
      env.host.send('a');
      await ctl.waitSession();
      const approved = await ctl.waitReceived((m) => m.type === 'approved', '"approved"');
      assert.equal(approved.hardware_video, false);
      assert.equal(approved.video_status, 'browser_codec');
      await ctl.page.waitForFunction(() => window.quillmarE2E.acks > 0, null, { timeout: WAIT_MS });
      assert.deepEqual(ctl.pageErrors, []);
      await env.host.endAccess();
    } finally {
      await ctl.close();
    }
  });
});
