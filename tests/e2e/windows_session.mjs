// The Windows host end to end: quillmar-relay (Linux) and quillmar-host.exe
// under Wine in one network namespace, Chromium with the real web app in
// the other, and a Windows test window on Wine's desktop. Pairing, Allow,
// the streamed screen, a click and typed text in the window, files both
// ways through the Windows data folder, the clipboard both ways through
// Wine's clipboard, and the file names Windows must never take.
//
//   node --test tests/e2e/windows_session.mjs     (after scripts/windows-tests built build/windows)

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { clipboardTexts } from '../../web/lib/clipboard.js';
import { fileTexts } from '../../web/lib/files.js';
import { Harness, WAIT_MS, WINDOWS_BIN, pagePoint as pointOnPage, prerequisites, sleep, waitForQuadrants } from './harness.mjs';

const screen = { width: 1280, height: 720 };
const clickSlack = 3;
const refusedName = 'Choose a PDF, photo, or video up to 10 MB. The session limit is 50 MB.';
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

let { reason, skip } = prerequisites();
for (const file of Object.values(WINDOWS_BIN)) {
  if (!reason && !fs.existsSync(file)) {
    reason = `${file} is missing (scripts/windows-tests builds it)`;
    skip = process.env.QUILLMAR_REQUIRE_BROWSER ? false : `cannot run here: ${reason}`;
  }
}
const suite = 'the controller web app in Chromium with quillmar-host.exe under Wine';

if (skip) it(suite, { skip }, () => {});
else describe(suite, () => {
  let env;
  let ctl;
  let page;
  let received;
  let outgoing;  // files the page picks or the PC sends, outside the host's folder

  before(async () => {
    if (reason) throw new Error(`QUILLMAR_REQUIRE_BROWSER is set but the checks cannot run: ${reason}`);
    env = await Harness.start({ ...screen, windows: true });
    received = path.join(env.host.data, 'Received files');
    outgoing = path.join(env.dir, 'files to send');
    fs.mkdirSync(outgoing);
    ctl = await env.controller();
    page = ctl.page;
    const { request } = await env.host.ask(ctl, { name: 'Wine browser' });
    assert.equal(request.name, 'Wine browser');
    env.host.send('a');
    await ctl.waitSession();
  });

  after(async () => {
    await env?.stop();
  });

  const pagePoint = (x, y) => pointOnPage(ctl, env.window.geometry, screen, x, y);

  const waitText = (selector, want) => ctl.waitText(selector, want);

  it('opens with "approved" from a Windows PC', async () => {
    const approved = await ctl.waitReceived((m) => m.type === 'approved', '"approved"');
    assert.equal(approved.device.platform, 'Windows');
    assert.equal(approved.screen_sharing, true);
    await env.host.waitLine(/^Connected to Wine browser · Screen and controls shared$/, { what: 'the connected line' });
  });

  it('draws the Wine desktop, test window included, in the canvas', async () => {
    await page.waitForFunction(() => window.quillmarE2E.acks > 0 && document.getElementById('screen').width > 0,
      null, { timeout: WAIT_MS });
    assert.equal(await waitForQuadrants(page, env.window.geometry, screen), 'canvas');
  });

  it('a click in the page clicks the test window there', async () => {
    const x = 201, y = 133;
    const p = await pagePoint(x, y);
    const from = env.window.mark();
    await page.mouse.move(p.x, p.y);
    await page.mouse.down();
    await page.mouse.up();
    const buttons = (evs) => evs.filter((e) => e.event === 'button');
    const events = buttons(await env.window.waitEvents((evs) => buttons(evs).length >= 2, { from, what: 'a click' }));
    assert.deepEqual(events.map((e) => [e.down, e.button]), [[true, 1], [false, 1]]);
    for (const e of events) {
      assert.ok(Math.abs(e.x - x) <= clickSlack && Math.abs(e.y - y) <= clickSlack,
        `the click landed at (${e.x}, ${e.y}), aimed at (${x}, ${y})`);
    }
  });

  it('"Hello, 世界" and Enter typed in the page arrive in the test window', async () => {
    const text = 'Hello, 世界';
    const typed = (evs) => evs.filter((e) => e.event === 'char').map((e) => e.text).join('');
    const from = env.window.mark();
    await page.click('#keyboard-toggle');
    await page.fill('#text', text);
    await page.click('#text-form button[type=submit]');
    await env.window.waitEvents((evs) => typed(evs).length >= text.length, { from, what: 'the typed text' });
    await page.click('#keyboard [data-key=enter]');
    const events = await env.window.waitEvents((evs) => typed(evs).endsWith('\r'), { from, what: 'Enter' });
    assert.equal(typed(events), `${text}\r`);
    await page.click('#keyboard-toggle');
  });

  describe('files', () => {
    before(async () => {
      await page.locator('#file-input:enabled').waitFor({ state: 'attached', timeout: WAIT_MS });
      await page.click('#files-toggle');
    });

    it('a file picked in the page arrives byte for byte in the Windows data folder', async () => {
      const name = 'Scan 世界.pdf';
      const bytes = crypto.randomBytes(1024 * 1024 + 777);
      bytes.write('%PDF-1.7\n', 0, 'latin1');
      const file = path.join(outgoing, name);
      fs.writeFileSync(file, bytes);
      await page.setInputFiles('#file-input', file);
      await waitText('#send-status', fileTexts.saved(name));
      const saved = fs.readdirSync(received).filter((f) => f.endsWith(`-${name}`));
      assert.equal(saved.length, 1, `saved: ${JSON.stringify(fs.readdirSync(received))}`);
      assert.equal(sha256(fs.readFileSync(path.join(received, saved[0]))), sha256(bytes));
    });

    it('a file sent with "f PATH" downloads byte for byte from the page', async () => {
      const name = 'From Windows.png';
      const bytes = crypto.randomBytes(300000);
      const file = path.join(outgoing, name);
      fs.writeFileSync(file, bytes);
      const mark = env.host.mark();
      env.host.send(`f ${file}`);
      await env.host.waitLine(/^Sent From Windows\.png\.$/, { from: mark, what: 'the sent line' });
      await waitText('#receive-status', fileTexts.received(name));
      const link = page.locator('#received-list a', { hasText: fileTexts.save(name) });
      const [download] = await Promise.all([page.waitForEvent('download', { timeout: WAIT_MS }), link.click()]);
      assert.equal(sha256(fs.readFileSync(await download.path())), sha256(bytes));
    });

    it('names Windows would misread are refused and nothing lands outside Received files', async () => {
      const before = new Set(fs.readdirSync(received));
      const names = ['CON.pdf', 'nul.txt.png', 'COM1.jpg', 'LPT9.pdf', 'a.pdf:hidden', 'a.pdf.', '..\\up.pdf',
        '../up.pdf', 'C:\\Windows\\x.pdf', 'aux .pdf'];
      for (const name of names) {
        const from = (await ctl.filesLog()).received.length;
        await page.evaluate((n) => {
          window.quillmarE2E.files.send(JSON.stringify({ type: 'file_start', name: n, size: 10 }));
        }, name);
        const deadline = Date.now() + WAIT_MS;
        let reply;
        while (!(reply = (await ctl.filesLog()).received.slice(from).find((m) => m.type === 'file_error'))) {
          if (Date.now() > deadline) assert.fail(`no refusal for ${JSON.stringify(name)}`);
          await sleep(50);
        }
        assert.equal(reply.message, refusedName, name);
      }
      assert.deepEqual(fs.readdirSync(received).filter((f) => !before.has(f)), []);
      assert.deepEqual(fs.readdirSync(env.host.data).sort(), ['Received files']);
      assert.deepEqual(fs.readdirSync(path.dirname(env.host.data)).filter((f) => /\.(pdf|png|jpg)$/i.test(f)), []);
    });
  });

  describe('clipboard', () => {
    before(async () => {
      await page.click('#clipboard-toggle');
    });

    it('text sent from the page is on the Windows clipboard', async () => {
      const text = 'Grüße aus dem Browser, 世界';
      await page.fill('#clipboard-to-pc', text);
      await page.click('#clipboard-form button[type=submit]');
      await waitText('#clipboard-status', clipboardTexts.saved);
      const from = env.window.mark();
      env.window.command('clipboard');
      const events = await env.window.waitEvents((evs) => evs.some((e) => e.event === 'clipboard'),
        { from, what: 'the clipboard' });
      assert.equal(events.find((e) => e.event === 'clipboard').text, text);
    });

    it('text copied in Windows reaches the page', async () => {
      const text = 'Copied in Wine, 世界';
      const from = env.window.mark();
      env.window.command(`copy ${text}`);
      await env.window.waitEvents((evs) => evs.some((e) => e.event === 'copied'), { from, what: 'the copy' });
      await page.click('#clipboard-get');
      await waitText('#clipboard-from-pc', text);
    });
  });

  it('the page ran without a script error', () => {
    assert.deepEqual(ctl.pageErrors, []);
  });
});
