// The links the page is opened from, in Chromium against the real service
// and host: a pairing link must outlive names the form refuses, and a
// sign-in link must not replace the account the page holds without asking.
//
//   QUILLMAR_BUILD_DIR=build/default node --test tests/e2e/links.test.mjs

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { accountTexts, nameRuleText } from '../../web/lib/pairing.js';
import { Harness, WAIT_MS, prerequisites, signInLink } from './harness.mjs';

const declinedText = 'Connection declined or approval timed out. Generate a new code.';
const signedInText = 'You are signed in. Scan the pairing QR code on the PC to connect.';

const { reason, skip } = prerequisites();
const suite = 'the page\'s links in Chromium with quillmar-host';

if (skip) it(suite, { skip }, () => {});
else describe(suite, () => {
  let env;

  before(async () => {
    if (reason) throw new Error(`QUILLMAR_REQUIRE_BROWSER is set but the checks cannot run: ${reason}`);
    env = await Harness.start({ width: 1280, height: 720 });
  });

  after(async () => {
    await env?.stop();
  });

  // The link leaves the address bar as the page opens, so a form that
  // submits itself reloads into a page that has forgotten it.
  it('names the form refuses keep the pairing link, and a good name then sends the request', async () => {
    const ctl = await env.controller();
    try {
      const { page } = ctl;
      const link = await env.host.newLink();
      const mark = env.host.mark();
      await page.goto(link);
      await page.locator('#connect').waitFor({ state: 'visible', timeout: WAIT_MS });
      assert.equal(new URL(page.url()).hash, '', 'the secret left the address bar');

      let navigatedTo = null;
      let stopWatching;
      const reloaded = new Promise((resolve, reject) => {
        stopWatching = resolve;
        page.on('framenavigated', (frame) => {
          if (frame !== page.mainFrame() || navigatedTo) return;
          navigatedTo = frame.url();
          reject(new Error('navigated'));
        });
      });

      const refused = [
        { what: 'spaces only', name: '      ' },
        { what: '51 characters', name: 'x'.repeat(51) },
        { what: '60 characters, as many as the field takes', name: 'y'.repeat(60) },
        { what: 'spaces only, again', name: ' ' },
      ];
      const steps = (async () => {
        for (const r of refused) {
          await page.fill('#name', r.name);
          await page.click('#connect-button');
          const shown = await page.evaluate(() => ({
            form: !document.getElementById('connect').hidden,
            error: document.getElementById('name-error').hidden ? null : document.getElementById('name-error').textContent,
          }));
          assert.deepEqual(shown, { form: true, error: nameRuleText }, r.what);
        }
        await page.fill('#name', '  Kitchen tablet  ');
        await page.click('#connect-button');
        return env.host.request(mark);
      })();
      steps.catch(() => {});  // the race below reports it
      let request;
      try {
        request = await Promise.race([steps, reloaded]);
      } catch (e) {
        // A step may fail first as the old page goes away; the navigation is the cause.
        if (navigatedTo) assert.fail(`the connect form navigated the page to ${navigatedTo}, and the pairing link was lost`);
        throw e;
      }
      stopWatching();
      assert.equal(navigatedTo, null);
      assert.equal(request.name, 'Kitchen tablet');

      env.host.send('d');
      assert.equal(await ctl.failure(), declinedText);
      await env.host.waitLine(/^Ready to pair$/, { from: mark, what: 'the host back to idle' });
      assert.deepEqual(ctl.pageErrors, []);
    } finally {
      await ctl.close();
    }
  });

  it('a sign-in link asks before it replaces the held account, and a no keeps it and leaves the link unspent', async () => {
    const ctl = await env.controller();
    try {
      const { page } = ctl;
      const held = () => page.evaluate(() => JSON.parse(localStorage.getItem('quillmar.account')));
      await ctl.signIn(env.relay, 'Ann');
      const ann = await held();
      assert.match(ann?.account ?? '', /^[0-9a-f]{64}$/);

      const dialogs = [];
      let answer = false;
      page.on('dialog', (d) => {
        dialogs.push({ type: d.type(), message: d.message() });
        (answer ? d.accept() : d.dismiss()).catch(() => {});
      });
      const bobLink = signInLink(env.relay, 'Bob');

      // A no: the page stays signed in to Ann and says so.
      await page.goto('about:blank');
      await page.goto(bobLink);
      await ctl.waitText('#home-text', accountTexts.kept);
      assert.deepEqual(dialogs, [{ type: 'confirm', message: accountTexts.replaceQuestion }]);
      assert.deepEqual(await held(), ann);
      assert.equal(await page.locator('#account-line').isVisible(), true);

      // A yes with the same link: the code was not spent, so it signs in.
      answer = true;
      await page.goto('about:blank');
      await page.goto(bobLink);
      await ctl.waitText('#home-text', signedInText);
      assert.equal(dialogs.length, 2);
      const bob = await held();
      assert.match(bob?.account ?? '', /^[0-9a-f]{64}$/);
      assert.notEqual(bob.account, ann.account);
      assert.deepEqual(ctl.pageErrors, []);
    } finally {
      await ctl.close();
    }
  });
});
