// Quillmar.exe end to end: the desktop program under Wine in the host's
// network namespace with the Linux relay, Chromium with the real web app in
// the other. The person at the PC uses only the window: the pairing link it
// copies, the question it asks, Allow, End access and Quit Quillmar.
//
//   node --test tests/e2e/windows_desktop.mjs     (after scripts/windows-tests built build/windows)

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { Harness, WAIT_MS, WINDOWS_BIN, prerequisites } from './harness.mjs';

const lostText = 'The connection to the PC was lost. Generate a new code on the PC to connect again.';

let { reason, skip } = prerequisites();
for (const file of Object.values(WINDOWS_BIN)) {
  if (!reason && !fs.existsSync(file)) {
    reason = `${file} is missing (scripts/windows-tests builds it)`;
    skip = process.env.QUILLMAR_REQUIRE_BROWSER ? false : `cannot run here: ${reason}`;
  }
}
const suite = 'the controller web app in Chromium with Quillmar.exe under Wine';

if (skip) it(suite, { skip }, () => {});
else describe(suite, () => {
  let env;
  let app;
  let ctl;

  before(async () => {
    if (reason) throw new Error(`QUILLMAR_REQUIRE_BROWSER is set but the checks cannot run: ${reason}`);
    env = await Harness.start({ desktopProgram: true });
    app = env.host;
    ctl = await env.controller();
  });

  after(async () => {
    await env?.stop();
  });

  const status = (c) => c.after('Enable smoother video');
  const connection = (c) => c.after('Connection');

  it('offers the network it is on and pairs through the link it copies', async () => {
    const c = await app.controls();
    assert.equal(status(c), 'Ready to pair');
    const link = await app.link();
    assert.ok(link.startsWith(env.relay.url), link);
    await ctl.connect(link, { name: 'Wine browser' });
    await app.waitControls((w) => connection(w) ===
      'Allow “Wine browser” to see your screen and control your mouse and keyboard?', 'the question');
    const asked = await app.waitControls((w) => w.enabled('Allow'), 'Allow enabled');
    assert.equal(status(asked), 'A device is requesting access · Your approval is required');
    assert.equal(asked.enabled('Allow && trust'), false, 'the page sent no account grant');
  });

  it('Allow starts the session: "approved" from Windows, the screen in the canvas', async () => {
    await app.click('Allow');
    await ctl.waitSession();
    const approved = await ctl.waitReceived((m) => m.type === 'approved', '"approved"');
    assert.equal(approved.device.platform, 'Windows');
    await app.waitControls((w) => status(w) === 'Connected to Wine browser · Screen and controls shared',
      'the connected status line');
    await ctl.page.waitForFunction(() => window.quillmarE2E.acks > 0 && document.getElementById('screen').width > 0,
      null, { timeout: WAIT_MS });
  });

  it('End access in the window ends the page\'s session', async () => {
    await app.click('End access');
    assert.equal(await ctl.failure(), lostText);
    await app.waitControls((w) => connection(w) === 'No device is connected.', 'no device connected');
  });

  it('Quit Quillmar ends the program', async () => {
    const exit = await app.quit();
    assert.deepEqual(exit, { code: 0, signal: null });
  });

  it('the page ran without a script error', () => {
    assert.deepEqual(ctl.pageErrors, []);
  });
});
