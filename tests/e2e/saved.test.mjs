// Saved PCs end to end: a page signed into an account is allowed with trust
// at the PC, the session ends, and "Connect" under Your PCs opens a new
// session with no QR code and no question at the PC.
//
//   QUILLMAR_BUILD_DIR=build/default node --test tests/e2e/saved.test.mjs

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Harness, prerequisites } from './harness.mjs';

const { reason, skip } = prerequisites();
const suite = 'saved PCs in Chromium with quillmar-host';

if (skip) it(suite, { skip }, () => {});
else describe(suite, () => {
  let env;
  let ctl;

  before(async () => {
    if (reason) throw new Error(`QUILLMAR_REQUIRE_BROWSER is set but the checks cannot run: ${reason}`);
    env = await Harness.start({ width: 1280, height: 720 });
    ctl = await env.controller();
  });

  after(async () => {
    await env?.stop();
  });

  it('a trusted page rejoins from Your PCs without a QR code or a question at the PC', async () => {
    await ctl.signIn(env.relay, 'Ann');

    // Allowed with trust at the PC.
    const { mark } = await env.host.ask(ctl, { name: 'Saved browser' });
    env.host.send('t');
    await ctl.waitSession();
    const remembered = await ctl.waitReceived((m) => m.type === 'remembered', 'a "remembered" message');
    assert.equal(remembered.device.trusted, true);
    assert.equal(remembered.device.replaces, '');
    const listed = env.host.mark();
    env.host.send('s');
    await env.host.waitLine(/^ {2}1\. trusted, account /, { from: listed, what: 'the saved device in the list' });

    await env.host.endAccess();
    const from = env.host.mark();
    await ctl.connectSaved(env.relay, remembered.device.id);
    await ctl.waitSession();
    await env.host.waitLine(/^Saved browser is a saved, trusted device: approved without asking\.$/,
      { from, what: 'the trusted rejoin' });
    const asked = env.host.child.lines.slice(from).filter((l) => /^Allow “/.test(l));
    assert.deepEqual(asked, [], 'nobody was asked at the PC');
    assert.ok(mark < from);
    assert.deepEqual(ctl.pageErrors, []);
  });
});
