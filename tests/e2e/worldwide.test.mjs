// A worldwide session: the PC on its LAN, the phone (Chromium) on another
// network, and between them the connection service and a TURN server
// (coturn) on an address of a third that forwards nothing between the
// others. The phone's account borrows the relays, the page uses them alone,
// the picture, a click and a file cross coturn (its log counts the bytes),
// when the account withdraws the loan the PC ends the session, and a PC that
// trusted the page worldwide is rejoined from Your PCs through the relays.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileTexts } from '../../web/lib/files.js';
import { Harness, WAIT_MS, clickWindow, prerequisites, waitForQuadrants } from './harness.mjs';

const screen = { width: 1280, height: 720 };
const clickSlack = 3;
const endedText = 'Worldwide access ended or could not be revalidated.';

const { reason, skip } = prerequisites();
const missing = reason ?? (fs.existsSync('/usr/bin/turnserver') ? null : 'turnserver (coturn) is not installed');
const suite = 'a worldwide session through the relays the service lends';

if (skip || (missing && !process.env.QUILLMAR_REQUIRE_BROWSER)) {
  it(suite, { skip: skip || `cannot run here: ${missing}` }, () => {});
} else describe(suite, () => {
  let env;
  let ctl;
  let link;

  before(async () => {
    if (missing) throw new Error(`QUILLMAR_REQUIRE_BROWSER is set but the checks cannot run: ${missing}`);
    env = await Harness.start({ ...screen, worldwide: true });
    ctl = await env.controller();
  });

  after(async () => {
    await env?.stop();
  });

  it('refuses a worldwide code to a page that is not signed in', async () => {
    link = await env.host.newLink({ worldwide: true });
    assert.match(link, /&worldwide=1$/);
    await ctl.connect(link, { name: 'Far phone' });
    assert.match(await ctl.failure(), /^Worldwide codes need an account\./);
  });

  it('connects a signed-in page through the relays only', async () => {
    await ctl.signIn(env.relay, 'Ann');

    const { link: worldwideLink, request } = await env.host.ask(ctl, { name: 'Far phone', worldwide: true });
    link = worldwideLink;
    assert.equal(request.name, 'Far phone (worldwide request)');
    env.host.send('a');
    await ctl.waitSession();
    const approved = await ctl.waitReceived((m) => m.type === 'approved', '"approved"');
    assert.equal(approved.worldwide, true);
    assert.equal(approved.display_switch, undefined, 'one picture of the whole screen worldwide');
    await env.host.waitLine(/^Connected to Far phone \(worldwide\)/, { what: 'the worldwide session line' });

    // Only relayed candidates on the page's side, and the pair in use is one.
    const pair = await ctl.page.evaluate(async () => {
      const stats = await window.quillmarE2E.pc.getStats();
      let selected = null;
      stats.forEach((s) => {
        if (s.type === 'transport' && s.selectedCandidatePairId) selected = stats.get(s.selectedCandidatePairId);
      });
      if (!selected) return null;
      return { local: stats.get(selected.localCandidateId)?.candidateType, remote: stats.get(selected.remoteCandidateId) };
    });
    assert.equal(pair?.local, 'relay', JSON.stringify(pair));
  });

  it('shows the screen and clicks through the relay', async () => {
    assert.equal(await waitForQuadrants(ctl.page, env.window.geometry, screen), 'canvas');
    const x = 400, y = 300;
    const events = await clickWindow(ctl, env.window, screen, x, y);
    assert.equal(events.length, 2);
    for (const e of events) {
      assert.ok(Math.abs(e.x - x) <= clickSlack && Math.abs(e.y - y) <= clickSlack, `landed at (${e.x}, ${e.y})`);
    }
  });

  it('a file from the page arrives whole at the PC', async () => {
    const name = 'Far report.pdf';
    const bytes = Buffer.concat([Buffer.from('%PDF-1.7\n'), crypto.randomBytes(400 * 1024)]);
    const file = path.join(env.dir, name);
    fs.writeFileSync(file, bytes);
    await ctl.page.click('#files-toggle');
    await ctl.page.setInputFiles('#file-input', file);
    await ctl.waitText('#send-status', fileTexts.saved(name));
    // Saved under a short random prefix, so names never collide.
    const folder = path.join(env.dir, 'host', 'Received files');
    const found = fs.readdirSync(folder).filter((f) => f.endsWith(`-${name}`));
    assert.equal(found.length, 1, JSON.stringify(fs.readdirSync(folder)));
    assert.ok(fs.readFileSync(path.join(folder, found[0])).equals(bytes), 'the saved file differs from the one sent');
  });

  it('coturn counts the relayed traffic', async () => {
    // The usage lines come every few seconds while traffic flows; the file
    // alone was 400 KB. A still screen sends nothing, so the picture moves.
    env.window.command('pattern');
    const enough = (sessions) => [...sessions.values()].some((bytes) => bytes > 400 * 1024);
    const deadline = Date.now() + WAIT_MS;
    let sessions = new Map();
    try {
      while (Date.now() < deadline && !enough(sessions = env.turn.relayed())) {
        await new Promise((r) => setTimeout(r, 500));
      }
    } finally {
      env.window.command('still');
    }
    assert.ok(enough(sessions),
      `coturn relayed ${JSON.stringify([...sessions])}\n${env.turn.log().slice(-3000)}`);
  });

  it('ends when the account withdraws the loan', async () => {
    const room = /#connect=([^.]+)\./.exec(link)[1];
    const status = await ctl.page.evaluate(async (id) => {
      const { credential } = JSON.parse(localStorage.getItem('quillmar.account'));
      const r = await fetch(`/api/worldwide/${id}`, { method: 'DELETE', headers: { Authorization: `Bearer ${credential}` } });
      return r.status;
    }, room);
    assert.equal(status, 204);
    const ended = await ctl.waitReceived((m) => m.type === 'session_ended', '"session_ended"');
    assert.equal(ended.reason, endedText);
    assert.equal(await ctl.failure({ timeoutMs: WAIT_MS }), endedText);
    await env.host.waitLine(/^Ready to pair$/, { what: 'the host back to idle' });
  });

  it('rejoins a PC that trusted the page worldwide from Your PCs, through the relays again', async () => {
    await ctl.page.goto(`${env.relay.url}/app`);
    await env.host.ask(ctl, { name: 'Far phone', worldwide: true });
    env.host.send('t');
    await ctl.waitSession();
    const remembered = await ctl.waitReceived((m) => m.type === 'remembered', 'a "remembered" message');
    assert.equal(remembered.device.trusted, true);
    assert.equal(remembered.device.worldwide, true);
    await env.host.endAccess();

    const from = env.host.mark();
    await ctl.connectSaved(env.relay, remembered.device.id);
    await ctl.waitSession();
    await env.host.waitLine(/^Far phone \(worldwide\) is a saved, trusted device: approved without asking\.$/,
      { from, what: 'the trusted rejoin' });
    await env.host.waitLine(/^Connected to Far phone \(worldwide\)/, { from, what: 'the worldwide session line' });
    const approved = await ctl.waitReceived((m) => m.type === 'approved', '"approved"');
    assert.equal(approved.worldwide, true);
    assert.equal(await waitForQuadrants(ctl.page, env.window.geometry, screen), 'canvas');
    assert.deepEqual(ctl.pageErrors, []);
  });
});
