// Files and clipboard text between the controller web app in Chromium and
// quillmar-host on an X display: a file picked or dropped in the page lands
// in the host's "Received files"; a file sent with the host's "f PATH" is
// downloaded from the page; the 10 MB limit in the page and in the host;
// the page's clipboard text in the X clipboard and back. Same setup as
// session.test.mjs (see README.md); xclip reads and fills the X clipboard.
//
//   QUILLMAR_BUILD_DIR=build/default node --test tests/e2e/

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { clipboardTexts } from '../../web/lib/clipboard.js';
import { fileTexts } from '../../web/lib/files.js';
import { Harness, LineChild, WAIT_MS, prerequisites, sleep } from './harness.mjs';

// The host's own words, which the page shows as they come.
const hostSizeRefusal = 'Choose a PDF, photo, or video up to 10 MB. The session limit is 50 MB.';
const hostClipboardRefusal = 'Clipboard text is unavailable or exceeds 4 KB.';

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// Bytes that differ from file to file and from chunk to chunk.
function contents(size, head = '') {
  const bytes = crypto.randomBytes(size);
  bytes.write(head, 0, 'latin1');
  return bytes;
}

let { reason, skip } = prerequisites();
if (!reason && !skip) {
  try {
    execFileSync('xclip', ['-version'], { stdio: 'ignore' });
  } catch {
    reason = 'xclip is not installed (scripts/bootstrap installs it)';
    skip = process.env.QUILLMAR_REQUIRE_BROWSER ? false : `cannot run here: ${reason}`;
  }
}
const suite = 'files and clipboard between the web app in Chromium and quillmar-host';

if (skip) it(suite, { skip }, () => {});
else describe(suite, () => {
  let env;
  let ctl;
  let page;
  let received;  // the host's "Received files" folder
  let outgoing;  // where the test keeps files to pick or to send from the PC

  before(async () => {
    if (reason) throw new Error(`QUILLMAR_REQUIRE_BROWSER is set but the checks cannot run: ${reason}`);
    env = await Harness.start({ width: 1024, height: 640 });
    received = path.join(env.dir, 'host', 'Received files');
    outgoing = path.join(env.dir, 'files to send');
    fs.mkdirSync(outgoing);
    ctl = await env.controller();
    page = ctl.page;
    await env.host.ask(ctl, { name: 'Files browser' });
    env.host.send('a');
    await ctl.waitSession();
    await page.locator('#file-input:enabled').waitFor({ state: 'attached', timeout: WAIT_MS });
  });

  after(async () => {
    await env?.stop();
  });

  const savedFiles = () => (fs.existsSync(received) ? fs.readdirSync(received).sort() : []);

  // The one file saved under `name` with its 8-character prefix.
  function savedAs(name) {
    const matches = savedFiles().filter((f) => f.length === name.length + 9 && f.endsWith(`-${name}`));
    assert.equal(matches.length, 1, `one saved ${name} among ${JSON.stringify(savedFiles())}`);
    assert.match(matches[0], /^[A-Za-z0-9_-]{8}-/);
    return path.join(received, matches[0]);
  }

  const waitText = (selector, want) => ctl.waitText(selector, want);

  describe('files', () => {
    before(async () => {
      await page.click('#files-toggle');
    });

    it('a 3 MB PDF picked in the page arrives byte for byte in Received files', async () => {
      const name = 'Quarterly report.pdf';
      const bytes = contents(3 * 1024 * 1024 + 12345, '%PDF-1.7\n');
      const file = path.join(outgoing, name);
      fs.writeFileSync(file, bytes);
      await page.setInputFiles('#file-input', file);
      await waitText('#send-status', fileTexts.saved(name));
      assert.equal(sha256(fs.readFileSync(savedAs(name))), sha256(bytes));
      const { sent, bytesSent } = await ctl.filesLog();
      assert.deepEqual(sent, [{ type: 'file_start', name, size: bytes.length }, { type: 'file_end' }]);
      assert.equal(bytesSent, bytes.length);
    });

    it('a file dropped on the page is sent the same way', async () => {
      const name = 'Dropped.png';
      const bytes = contents(70000, '\x89PNG\r\n\x1a\n');
      await page.evaluate(({ name, data }) => {
        const dt = new DataTransfer();
        dt.items.add(new File([Uint8Array.from(data)], name, { type: 'image/png' }));
        const stage = document.getElementById('stage');
        for (const type of ['dragenter', 'dragover', 'drop']) {
          stage.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
        }
      }, { name, data: Array.from(bytes) });
      await waitText('#send-status', fileTexts.saved(name));
      assert.equal(sha256(fs.readFileSync(savedAs(name))), sha256(bytes));
    });

    it('a file sent with "f PATH" on the PC is downloaded from the page byte for byte', async () => {
      const name = 'Holiday photo.jpg';
      const bytes = contents(1_234_567, '\xff\xd8\xff\xe0');
      const file = path.join(outgoing, name);
      fs.writeFileSync(file, bytes);
      const mark = env.host.mark();
      // Quoted, as a terminal pastes a file dropped on it.
      env.host.send(`f '${file}'`);
      await env.host.waitLine(/^Sending Holiday photo\.jpg…$/, { from: mark, what: 'the sending line' });
      await env.host.waitLine(/^Sent Holiday photo\.jpg\.$/, { from: mark, what: 'the sent line' });
      await waitText('#receive-status', fileTexts.received(name));
      const link = page.locator('#received-list a', { hasText: fileTexts.save(name) });
      assert.match(await link.getAttribute('href'), /^blob:/);
      assert.equal(await link.getAttribute('download'), name);
      const [download] = await Promise.all([page.waitForEvent('download', { timeout: WAIT_MS }), link.click()]);
      assert.equal(download.suggestedFilename(), name);
      assert.equal(sha256(fs.readFileSync(await download.path())), sha256(bytes));
    });

    it('the page refuses a file of 10,000,001 bytes before sending anything', async () => {
      const before = savedFiles();
      const { sent, bytesSent } = await ctl.filesLog();
      const file = path.join(outgoing, 'Too big.pdf');
      fs.writeFileSync(file, contents(10_000_001, '%PDF-1.7\n'));
      await page.setInputFiles('#file-input', file);
      await waitText('#send-error', fileTexts.tooLarge);
      const now = await ctl.filesLog();
      assert.deepEqual(now.sent, sent, 'no message on the files channel');
      assert.equal(now.bytesSent, bytesSent);
      assert.deepEqual(savedFiles(), before);
    });

    it('past the page\'s check, the host refuses 10,000,001 bytes and the page shows its words', async () => {
      const before = savedFiles();
      await page.evaluate(() => window.quillmarE2E.files.send(
        JSON.stringify({ type: 'file_start', name: 'Too big.pdf', size: 10_000_001 })));
      await waitText('#send-error', hostSizeRefusal);
      const { received: got } = await ctl.filesLog();
      assert.deepEqual(got.at(-1), { type: 'file_error', message: hostSizeRefusal });
      assert.deepEqual(savedFiles(), before);
      // The refusal ends nothing else: the next file goes through.
      const name = 'After.webm';
      const bytes = contents(20000);
      const file = path.join(outgoing, name);
      fs.writeFileSync(file, bytes);
      await page.setInputFiles('#file-input', file);
      await waitText('#send-status', fileTexts.saved(name));
      assert.equal(sha256(fs.readFileSync(savedAs(name))), sha256(bytes));
    });

    it('Cancel stops a file on its way and the PC keeps nothing of it', async () => {
      const before = savedFiles();
      const { sent } = await ctl.filesLog();
      // A channel that looks full holds the page's sender at its first pause,
      // however fast the real link is.
      await page.evaluate(() => Object.defineProperty(window.quillmarE2E.files, 'bufferedAmount',
        { get: () => 1 << 30, configurable: true }));
      try {
        const file = path.join(outgoing, 'Stopped.mov');
        fs.writeFileSync(file, contents(500_000));
        await page.setInputFiles('#file-input', file);
        await page.locator('#send-cancel').click({ timeout: WAIT_MS });
        await waitText('#send-status', fileTexts.cancelled);
      } finally {
        await page.evaluate(() => delete window.quillmarE2E.files.bufferedAmount);
      }
      const { sent: now, received: replies } = await ctl.filesLog();
      assert.deepEqual(now.slice(sent.length).map((m) => m.type), ['file_start', 'file_cancel']);
      assert.equal(replies.filter((m) => m.type === 'file_saved' && m.name === 'Stopped.mov').length, 0);
      // The host drops its partial file when the cancel arrives.
      const deadline = Date.now() + WAIT_MS;
      while (savedFiles().some((f) => f.startsWith('incoming-')) && Date.now() < deadline) await sleep(100);
      assert.deepEqual(savedFiles(), before);
    });

    it('the page refuses a type the PC does not take', async () => {
      const { sent } = await ctl.filesLog();
      const file = path.join(outgoing, 'notes.txt');
      fs.writeFileSync(file, 'plain text\n');
      await page.setInputFiles('#file-input', file);
      await waitText('#send-error', fileTexts.wrongType);
      assert.deepEqual((await ctl.filesLog()).sent, sent);
    });
  });

  describe('clipboard', () => {
    const display = () => ({ ...process.env, DISPLAY: env.desktop.display });
    const readX = () => execFileSync('xclip', ['-o', '-selection', 'clipboard'],
      { env: display(), encoding: 'utf8', timeout: 10000, stdio: ['ignore', 'pipe', 'ignore'] });
    let owner = null;

    // Puts text on the X clipboard with xclip, which stays to serve it.
    async function fillX(text) {
      await owner?.stop({ graceMs: 2000 });
      owner = new LineChild('xclip', 'xclip', ['-i', '-selection', 'clipboard', '-quiet'], { env: display() });
      owner.child.stdin.end(text);
      const deadline = Date.now() + WAIT_MS;
      for (;;) {
        let got = null;
        try {
          got = readX();
        } catch {
          got = null;
        }
        if (got === text) return;
        if (Date.now() > deadline) throw new Error(`xclip never served the text\n${owner.describe()}`);
        await sleep(100);
      }
    }

    before(async () => {
      await page.click('#files-toggle');
      await page.click('#clipboard-toggle');
    });

    after(async () => {
      await owner?.stop({ graceMs: 2000 });
    });

    it('with no text on the PC\'s clipboard, "Get PC clipboard" shows the host\'s words', async () => {
      await page.click('#clipboard-get');
      await waitText('#clipboard-error', hostClipboardRefusal);
    });

    it('text sent to the PC\'s clipboard is what xclip reads there', async () => {
      const text = 'Grüße vom Telefon, 世界 ✓\nzweite Zeile';
      await page.fill('#clipboard-to-pc', text);
      await page.click('#clipboard-form button[type=submit]');
      await waitText('#clipboard-status', clipboardTexts.saved);
      assert.equal(readX(), text);
    });

    it('the page keeps text above 4096 bytes to itself', async () => {
      const { sent } = await ctl.log();
      await page.fill('#clipboard-to-pc', '€'.repeat(1366));
      await page.click('#clipboard-form button[type=submit]');
      await waitText('#clipboard-error', clipboardTexts.tooLong(4098));
      const now = (await ctl.log()).sent;
      assert.deepEqual(now.slice(sent.length).filter((m) => m.type === 'clipboard_set'), []);
    });

    it('text put on the X clipboard reaches the page with "Get PC clipboard"', async () => {
      const text = 'Vom PC: Ünïcödé 世界\ttab';
      await fillX(text);
      await page.click('#clipboard-get');
      await waitText('#clipboard-from-pc', text);
      assert.equal(await page.locator('#clipboard-from-pc').getAttribute('readonly'), '');
      assert.equal(await page.locator('#clipboard-error').isVisible(), false);
    });

    it('X clipboard text above 4 KB gets the host\'s refusal', async () => {
      await fillX('x'.repeat(5000));
      await page.click('#clipboard-get');
      await waitText('#clipboard-error', hostClipboardRefusal);
    });
  });

  it('the page ran without a script error', () => {
    assert.deepEqual(ctl.pageErrors, []);
  });
});
