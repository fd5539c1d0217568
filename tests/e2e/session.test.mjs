// The product end to end, as people use it: quillmar-host on an X display
// prints a pairing link, the controller web app opens it in Chromium, the
// person at the PC answers on the host's stdin, and what the page does
// lands in a real X window. Needs root (network namespaces), Chromium,
// Xvfb, matchbox-window-manager and the built binaries; see README.md.
//
//   QUILLMAR_BUILD_DIR=build/default node --test tests/e2e/

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import { after, before, describe, it } from 'node:test';
import { alreadySentText, expiredText } from '../../web/lib/relay.js';
import { BIN, Harness, pagePoint as pointOnPage, prerequisites, waitForQuadrants } from './harness.mjs';

// The host's own words, shown by the page as they arrive.
const declinedText = 'Connection declined or approval timed out. Generate a new code.';
// The page's words when the PC closes the session.
const lostText = 'The connection to the PC was lost. Generate a new code on the PC to connect again.';

const screen = { width: 1280, height: 720 };
// How far a click may land from where it was aimed, in screen pixels.
const clickSlack = 3;

const { reason, skip } = prerequisites();
const suite = 'the controller web app in Chromium with quillmar-host';

// A skipped suite counts as no test at all; one skipped test says why.
if (skip) it(suite, { skip }, () => {});
else describe(suite, () => {
  let env;

  before(async () => {
    if (reason) throw new Error(`QUILLMAR_REQUIRE_BROWSER is set but the checks cannot run: ${reason}`);
    env = await Harness.start(screen);
  });

  after(async () => {
    await env?.stop();
  });

  const pagePoint = (ctl, x, y) => pointOnPage(ctl, env.window.geometry, screen, x, y);

  const buttons = (events) => events.filter((e) => e.event === 'button');

  function assertNear(event, x, y, what) {
    assert.ok(Math.abs(event.x - x) <= clickSlack && Math.abs(event.y - y) <= clickSlack,
      `${what} landed at (${event.x}, ${event.y}), aimed at (${x}, ${y})`);
  }

  describe('an allowed session', () => {
    let ctl;
    let ended = false;

    before(async () => {
      ctl = await env.controller();
      const { request } = await env.host.ask(ctl, { name: 'E2E browser' });
      assert.equal(request.name, 'E2E browser');
      assert.equal(request.what, 'see your screen and control your mouse and keyboard');
      // No account grant, so the host offers no trust.
      assert.equal(request.prompt, '[a]llow / [d]ecline');
      env.host.send('a');
      await ctl.waitSession();
    });

    it('opens with "approved" and shows the PC it came from', async () => {
      const approved = await ctl.waitReceived((m) => m.type === 'approved', '"approved"');
      const { received } = await ctl.log();
      assert.equal(received[0].type, 'approved', 'the first message of the session');
      assert.equal(approved.transport, 'webrtc');
      assert.equal(approved.screen_sharing, true);
      assert.equal(approved.device.name, os.hostname());
      assert.equal(approved.device.platform, 'Linux');
      assert.equal(approved.device.resolution, `${screen.width} × ${screen.height}`);
      assert.deepEqual(approved.device.displays.map((d) => [d.width, d.height, d.primary]),
        [[screen.width, screen.height, true]]);
      assert.equal(await ctl.page.locator('#device-name').textContent(), os.hostname());
      assert.equal(await ctl.page.title(), `${os.hostname()} – Quillmar`);
      await env.host.waitLine(/^Connected to E2E browser · Screen and controls shared$/, { what: 'the connected line' });
    });

    it('draws the streamed screen in the canvas', async () => {
      await ctl.page.waitForFunction(() => window.quillmarE2E.acks > 0 && document.getElementById('screen').width > 0);
      const seen = await ctl.page.evaluate(() => {
        const c = document.getElementById('screen');
        return { width: c.width, height: c.height, hidden: c.hidden };
      });
      assert.equal(seen.hidden, false);
      assert.deepEqual([seen.width, seen.height], [screen.width, screen.height], 'no scaling below 1920 wide');
      assert.equal(await waitForQuadrants(ctl.page, env.window.geometry, screen), 'canvas');
      const { frames, acks } = await ctl.log();
      assert.ok(frames >= 1 && acks >= 1, `${frames} frames, ${acks} acknowledgements`);
    });

    it('a mouse click in the page clicks the test window there', async () => {
      const x = 321, y = 187;
      const p = await pagePoint(ctl, x, y);
      const from = env.window.mark();
      await ctl.page.mouse.move(p.x, p.y);
      await ctl.page.mouse.down();
      await ctl.page.mouse.up();
      const events = buttons(await env.window.waitEvents((evs) => buttons(evs).length >= 2, { from, what: 'a click' }));
      assert.deepEqual(events.map((e) => [e.down, e.button]), [[true, 1], [false, 1]]);
      for (const e of events) assertNear(e, x, y, 'the click');
    });

    it('a tap in the page clicks the test window there', async () => {
      const x = 955, y = 530;
      const p = await pagePoint(ctl, x, y);
      const from = env.window.mark();
      await ctl.page.touchscreen.tap(p.x, p.y);
      const events = buttons(await env.window.waitEvents((evs) => buttons(evs).length >= 2, { from, what: 'a tap' }));
      assert.deepEqual(events.map((e) => [e.down, e.button]), [[true, 1], [false, 1]]);
      for (const e of events) assertNear(e, x, y, 'the tap');
    });

    const typed = (evs) => evs.filter((e) => e.event === 'key' && e.down).map((e) => e.text).join('');

    // Characters missing from the keymap travel on spare keycodes, bound
    // before the text's first key: the test window loads its keymap at that
    // key and would miss a binding made while it loads.
    it('text typed in the page, 世界 included, arrives in the test window', async () => {
      const text = 'Hello, 世界';
      let from = env.window.mark();
      await ctl.page.click('#keyboard-toggle');
      await ctl.page.fill('#text', text);
      await ctl.page.click('#text-form button[type=submit]');
      let events = await env.window.waitEvents((evs) => typed(evs).length >= text.length, { from, what: 'the typed text' });
      assert.equal(typed(events), text);

      // Enter on its own; the next test sends it right behind the text.
      from = env.window.mark();
      await ctl.page.click('#keyboard [data-key=enter]');
      events = await env.window.waitEvents((evs) => typed(evs).length >= 1, { from, what: 'Enter' });
      assert.equal(typed(events), '\r');
      assert.ok(events.some((e) => e.event === 'key' && e.down && e.keysym === 0xff0d), 'Enter arrives as Return');
      await ctl.page.click('#keyboard-toggle');
    });

    // Characters missing from the keymap go out on spare keycodes, and an X
    // client looks a keycode up only when it reads the event: a key sent
    // right after the text must not take the last characters with it.
    it('text followed at once by a key loses no character', async () => {
      const text = 'ok 世界';
      const from = env.window.mark();
      await ctl.page.click('#keyboard-toggle');
      await ctl.page.fill('#text', text);
      // Send, then Enter, as fast as a person typing on would.
      await ctl.page.evaluate(() => {
        document.querySelector('#text-form button[type=submit]').click();
        document.querySelector('#keyboard [data-key=enter]').click();
      });
      await ctl.page.click('#keyboard-toggle');
      const events = await env.window.waitEvents((evs) => evs.some((e) => e.event === 'key' && e.down && e.keysym === 0xff0d),
        { from, what: 'Enter after the text' });
      assert.equal(typed(events), `${text}\r`);
    });

    it('a button held by a page that stops renewing is released by the lease', async () => {
      const x = 700, y = 150;
      const p = await pagePoint(ctl, x, y);
      const from = env.window.mark();
      await ctl.page.mouse.move(p.x, p.y);
      await ctl.page.mouse.down();
      const pressed = buttons(await env.window.waitEvents((evs) => buttons(evs).length >= 1, { from, what: 'the press' }));
      assert.deepEqual([pressed[0].down, pressed[0].button], [true, 1]);
      assertNear(pressed[0], x, y, 'the press');

      // Freeze the page's script, as a page that hangs with a finger down:
      // its renewals stop, while Chromium keeps the connection itself up.
      const cdp = await ctl.page.context().newCDPSession(ctl.page);
      await cdp.send('Debugger.enable');
      await cdp.send('Debugger.pause');
      let released;
      try {
        released = buttons(await env.window.waitEvents((evs) => buttons(evs).length >= 2,
          { from, what: 'the lease releasing the button', timeoutMs: 15000 }));
      } finally {
        await cdp.send('Debugger.resume').catch(() => {});
        await cdp.send('Debugger.disable').catch(() => {});
        await cdp.detach().catch(() => {});
      }
      assert.deepEqual([released[1].down, released[1].button], [false, 1]);
      await ctl.waitReceived((m) => m.type === 'input_released', '"input_released"');

      // The page knows the host let go: lifting the mouse now sends no
      // release of its own, and the session carries on.
      const sentBefore = (await ctl.log()).sent.length;
      await ctl.page.mouse.up();
      const { sent } = await ctl.log();
      assert.deepEqual(sent.slice(sentBefore).filter((m) => m.type === 'button'), []);
      assert.equal(await ctl.page.locator('#session').isVisible(), true);
      assert.equal(buttons(env.window.events(from)).length, 2, 'nothing pressed again');
    });

    it('End access on the PC ends the page\'s session with its text', async () => {
      const mark = env.host.mark();
      env.host.send('e');
      await env.host.waitLine(/^Access ended\.$/, { from: mark });
      assert.equal(await ctl.failure(), lostText);
      await env.host.waitLine(/^Ready to pair$/, { from: mark, what: 'the host back to idle' });
      ended = true;
    });

    after(async () => {
      await ctl?.close();
      if (!ended) {
        // A run that stopped half-way (or skipped the test above) leaves
        // the host busy; the checks below need it idle.
        const mark = env.host.mark();
        env.host.send('e');
        await env.host.waitLine(/^Ready to pair$/, { from: mark, timeoutMs: 5000 }).catch(() => {});
      }
    });
  });

  it('a declined request shows the host\'s text in the page', async () => {
    const ctl = await env.controller();
    try {
      const { mark, request } = await env.host.ask(ctl, { name: 'Declined browser' });
      assert.equal(request.name, 'Declined browser');
      // Trust needs a signed-in browser; the request stays open for a decision.
      const tried = env.host.mark();
      env.host.send('t');
      await env.host.waitLine(/^The decision did not count: /, { from: tried });
      env.host.send('d');
      assert.equal(await ctl.failure(), declinedText);
      assert.equal(await ctl.page.locator('#session').isVisible(), false);
      await env.host.waitLine(/^Ready to pair$/, { from: mark, what: 'the host back to idle' });
    } finally {
      await ctl.close();
    }
  });

  it('a request without the screen is asked and shown as such', async () => {
    const ctl = await env.controller();
    try {
      const { mark, request } = await env.host.ask(ctl, { name: 'Keyboard browser', inputOnly: true });
      assert.equal(request.what, 'control your mouse and keyboard');
      env.host.send('a');
      await ctl.waitSession();
      await env.host.waitLine(/^Connected to Keyboard browser · Mouse and keyboard shared$/, { from: mark });
      const approved = await ctl.waitReceived((m) => m.type === 'approved', '"approved"');
      assert.equal(approved.screen_sharing, false);
      assert.equal(approved.device.name, os.hostname());
      for (const key of ['resolution', 'displays', 'display_refresh']) assert.equal(key in approved.device, false, key);
      assert.equal(await ctl.page.locator('#stage-note').textContent(),
        'Screen sharing is off for this connection. Mouse and keyboard still work.');
      assert.equal((await ctl.log()).frames, 0, 'no frames without the screen');
      await env.host.endAccess();
    } finally {
      await ctl.close();
    }
  });

  it('a browser signed in to an account can be allowed with trust', async () => {
    const ctl = await env.controller();
    try {
      const signIn = execFileSync(BIN.relay, ['account', 'add', 'E2E account', '--data', env.relay.data, '--url', env.relay.url],
        { encoding: 'utf8' }).trim();
      await ctl.page.goto(signIn);
      await ctl.page.locator('#account-line').waitFor({ state: 'visible' });
      assert.equal(await ctl.page.locator('#home-text').textContent(),
        'You are signed in. Scan the pairing QR code on the PC to connect.');

      const { mark, request } = await env.host.ask(ctl, { name: 'Signed-in browser' });
      assert.equal(request.prompt, '[a]llow / allow and [t]rust / [d]ecline');
      env.host.send('t');
      await ctl.waitSession();
      await env.host.waitLine(/^Connected to Signed-in browser · Screen and controls shared$/, { from: mark });
      await env.host.endAccess();
    } finally {
      await ctl.close();
    }
  });

  it('a second controller on the same link is refused', async () => {
    const first = await env.controller();
    const second = await env.controller();
    try {
      const { link, mark } = await env.host.ask(first, { name: 'First browser' });

      // While the first request waits for the PC, the room holds its offer.
      await second.connect(link, { name: 'Second browser' });
      assert.equal(await second.failure(), alreadySentText);

      // Once the first is allowed, the room is gone.
      env.host.send('a');
      await first.waitSession();
      await second.connect(link, { name: 'Second browser' });
      assert.equal(await second.failure(), expiredText);

      const requests = env.host.child.lines.slice(mark).filter((l) => l.startsWith('Allow “'));
      assert.deepEqual(requests, ['Allow “First browser” to see your screen and control your mouse and keyboard?']);
      assert.equal(await first.page.locator('#session').isVisible(), true, 'the first session goes on');
      await env.host.endAccess();
    } finally {
      await first.close();
      await second.close();
    }
  });

  it('a request nobody answers times out with the host\'s text', async () => {
    const ctl = await env.controller();
    try {
      const { mark } = await env.host.ask(ctl, { name: 'Waiting browser' });
      // The host gives the person 60 seconds; this only guards against a hang.
      assert.equal(await ctl.failure({ timeoutMs: 120000 }), declinedText);
      await env.host.waitLine(/^Ready to pair$/, { from: mark, what: 'the host back to idle' });
    } finally {
      await ctl.close();
    }
  });

  it('q stops the host cleanly', async () => {
    const status = await env.host.quit();
    assert.deepEqual(status, { code: 0, signal: null });
    assert.ok(env.host.child.lines.includes('Stopped.'));
  });
});
