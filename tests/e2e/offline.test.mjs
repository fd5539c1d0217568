// Offline pairing end to end: no connection service at all. quillmar-host
// --offline serves the web app itself; Chromium trusts the PC's own CA as a
// phone would once its user installed it, enters the printed code, and uses
// the mouse and keyboard of the X test window.
//
//   QUILLMAR_BUILD_DIR=build/default node --test tests/e2e/offline.test.mjs

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { localTexts } from '../../web/lib/local.js';
import { Harness, prerequisites, WAIT_MS } from './harness.mjs';

const { reason, skip } = prerequisites();
const suite = 'offline pairing in Chromium with quillmar-host --offline';

if (skip) it(suite, { skip }, () => {});
else describe(suite, () => {
  let env;
  let ctl;
  let cdp;

  before(async () => {
    if (reason) throw new Error(`QUILLMAR_REQUIRE_BROWSER is set but the checks cannot run: ${reason}`);
    env = await Harness.start({ width: 1280, height: 720, offline: true });
    ctl = await env.controller({ viewport: { width: 400, height: 800 }, trustCA: env.host.caFile });
    cdp = await ctl.context.newCDPSession(ctl.page);
  });

  after(async () => {
    await env?.stop();
  });

  // A finger on the page, as a phone's touch screen reports it.
  const touch = (type, x, y) => cdp.send('Input.dispatchTouchEvent',
    { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y, id: 1 }] });

  async function drag(from, by) {
    await touch('touchStart', from.x, from.y);
    const steps = 12;
    for (let i = 1; i <= steps; i++) {
      await touch('touchMove', from.x + (by.x * i) / steps, from.y + (by.y * i) / steps);
    }
    await touch('touchEnd');
  }

  async function tap(at) {
    await touch('touchStart', at.x, at.y);
    await touch('touchEnd');
  }

  async function stageCentre() {
    const box = await ctl.page.locator('#stage').boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  }

  const leftClicks = (events) => events.filter((e) => e.event === 'button' && e.button === 1 && e.down);

  async function pair(code, name) {
    await ctl.page.goto(env.host.url);
    await ctl.page.locator('#local').waitFor({ state: 'visible', timeout: WAIT_MS });
    await ctl.page.fill('#local-code', code.toLowerCase());
    await ctl.page.fill('#local-name', name);
    await ctl.page.click('#local-connect');
  }

  it('a wrong code is refused with the PC\'s sentence', async () => {
    await pair('AAAA-AAAA', 'Offline phone');
    await ctl.page.locator('#local-error').waitFor({ state: 'visible', timeout: WAIT_MS });
    assert.equal(await ctl.page.locator('#local-error').textContent(),
      'Pairing code incorrect or expired. Generate a new code in the desktop app.');
  });

  it('the printed code, allowed at the PC, moves the pointer and types text', async () => {
    const mark = env.host.mark();
    await pair(env.host.code, 'Offline phone');
    await ctl.page.locator('#progress-text').waitFor({ state: 'visible', timeout: WAIT_MS });
    const request = await env.host.request(mark);
    assert.equal(request.name, 'Offline phone');
    assert.equal(request.what, 'control your mouse and keyboard');
    assert.equal(await ctl.page.locator('#progress-text').textContent(), localTexts.waiting);
    env.host.send('a');
    await ctl.waitSession();
    await env.host.waitLine(/^Connected to Offline phone · Mouse and keyboard shared$/, { from: mark });

    // A tap clicks where the pointer is; after a drag the next tap lands
    // further right and down.
    const centre = await stageCentre();
    let from = env.window.mark();
    await tap(centre);
    const [first] = leftClicks(await env.window.waitEvents((e) => leftClicks(e).length >= 1, { from, what: 'a tap' }));
    await drag(centre, { x: 60, y: 40 });
    from = env.window.mark();
    await tap(centre);
    const [second] = leftClicks(await env.window.waitEvents((e) => leftClicks(e).length >= 1,
      { from, what: 'a tap after the drag' }));
    assert.ok(second.x > first.x && second.y > first.y,
      `the pointer moved from (${first.x}, ${first.y}) to (${second.x}, ${second.y})`);

    const text = 'Hello, 世界';
    from = env.window.mark();
    await ctl.page.click('#keyboard-toggle');
    await ctl.page.fill('#text', text);
    await ctl.page.click('#text-form button[type=submit]');
    const typed = (evs) => evs.filter((e) => e.event === 'key' && e.down).map((e) => e.text).join('');
    const events = await env.window.waitEvents((evs) => typed(evs).length >= text.length, { from, what: 'the typed text' });
    assert.equal(typed(events), text);
    await ctl.page.click('#keyboard-toggle');
  });

  it('End at the PC closes the socket and lets go of a held button', async () => {
    const box = await ctl.page.locator('#hold-left').boundingBox();
    const from = env.window.mark();
    // Held, as a thumb on the button would hold it.
    await touch('touchStart', box.x + box.width / 2, box.y + box.height / 2);
    await env.window.waitEvents((e) => leftClicks(e).length >= 1, { from, what: 'the held button' });
    await env.host.endAccess();
    await env.window.waitEvents((e) => e.some((x) => x.event === 'button' && x.button === 1 && !x.down),
      { from, what: 'the button let go' });
    await ctl.page.locator('#local').waitFor({ state: 'visible', timeout: WAIT_MS });
    await touch('touchEnd');
    // The used code is gone; a new one pairs again.
    assert.notEqual(await env.host.newCode(), env.host.code);
  });
});
