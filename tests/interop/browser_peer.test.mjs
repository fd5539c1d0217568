// Checks browser_peer.mjs without our C++ peer: two drivers, each with its own
// Chromium in its own network namespace, connect to each other over a veth
// pair. The browser at 10.77.0.2 offers like the controller page does; the one
// at 10.77.0.1 stands in for the host: it answers, exposes its real address
// and, like our peer, ignores the offer's .local candidates, so the
// connection can only come up through a peer-reflexive candidate.
//
// Run as root: node --test tests/interop/ (after npm ci there).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { BROWSER_ADDRESS, HOST_ADDRESS, INTEROP_DIR, linkedPair, unavailableReason } from './netns.mjs';

const DRIVER = path.join(INTEROP_DIR, 'browser_peer.mjs');
// Hang guards only; nothing here is meant to be slow.
const WAIT_MS = 30000;

class Driver {
  constructor(name, chromium, extraArgs = []) {
    this.name = name;
    this.events = [];
    this.waiters = [];
    this.child = spawn(process.execPath, [DRIVER, '--chromium', chromium, ...extraArgs], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.events.push({ ...JSON.parse(line), taken: false });
      this.wake();
    });
  }

  send(command) {
    this.child.stdin.write(typeof command === 'string' ? command + '\n' : JSON.stringify(command) + '\n');
  }

  wake() {
    for (const w of [...this.waiters]) {
      const e = this.events.find((ev) => !ev.taken && w.match(ev));
      if (!e) continue;
      e.taken = true;
      this.waiters.splice(this.waiters.indexOf(w), 1);
      clearTimeout(w.timer);
      const { taken: _, ...event } = e;
      w.resolve(event);
    }
  }

  // The first event not yet taken that matches; events are taken once.
  next(match, what) {
    return new Promise((resolve, reject) => {
      const w = { match, resolve };
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        const seen = this.events.map(({ taken: _, ...e }) => JSON.stringify(e).slice(0, 160)).join('\n  ');
        reject(new Error(`${this.name}: no ${what} within ${WAIT_MS} ms; events so far:\n  ${seen}`));
      }, WAIT_MS);
      this.waiters.push(w);
      this.wake();
    });
  }

  event(name, props = {}) {
    const match = (e) => e.event === name && Object.entries(props).every(([k, v]) => e[k] === v);
    return this.next(match, `${name} event ${JSON.stringify(props)}`);
  }

  async quit() {
    if (this.child.exitCode !== null) return this.child.exitCode;
    this.send({ cmd: 'quit' });
    return this.exited;
  }
}

const channels = [
  { label: 'control', ordered: true },
  { label: 'frames', ordered: false, maxRetransmits: 0 },
  { label: 'files', ordered: true, maxPacketLifeTime: 3000 },
];

const reason = unavailableReason();
describe('browser_peer driver, Chromium to Chromium across namespaces', { skip: reason ? `skipped: ${reason}` : false }, () => {
  let net;
  let browser; // offers, at 10.77.0.2
  let host; // answers, at 10.77.0.1
  let offer;
  let answer;

  before(async () => {
    net = linkedPair();
    browser = new Driver('browser', net.browser.chromium);
    host = new Driver('host', net.host.chromium, ['--expose-host-ips']);
    await Promise.all([browser.event('ready'), host.event('ready')]);

    browser.send({ cmd: 'offer', channels });
    offer = (await browser.event('offer')).sdp;
    const withoutMdns = offer
      .split('\r\n')
      .filter((l) => !/^a=candidate:.* [^ ]+\.local /.test(l))
      .join('\r\n');
    host.send({ cmd: 'answerTo', sdp: withoutMdns });
    answer = (await host.event('answer')).sdp;
    browser.send({ cmd: 'answer', sdp: answer });
    await Promise.all([browser.event('state', { state: 'connected' }), host.event('state', { state: 'connected' })]);
  });

  after(async () => {
    await Promise.all([browser?.quit(), host?.quit()]);
    net?.dispose();
  });

  it('offers one data-channel section with only mDNS host candidates', () => {
    assert.match(offer, /^m=application 9 UDP\/DTLS\/SCTP webrtc-datachannel$/m);
    assert.match(offer, /^a=setup:actpass$/m);
    assert.match(offer, /^a=sctp-port:5000$/m);
    const candidates = offer.split('\r\n').filter((l) => l.startsWith('a=candidate:'));
    assert.ok(candidates.length > 0, 'the offer has no candidates');
    for (const c of candidates) assert.match(c, / udp \d+ [0-9a-f-]+\.local \d+ typ host/);
    assert.doesNotMatch(offer, new RegExp(BROWSER_ADDRESS.replaceAll('.', '\\.')));
  });

  it('answers with the real host address when exposed', () => {
    assert.match(answer, new RegExp(` udp \\d+ ${HOST_ADDRESS.replaceAll('.', '\\.')} \\d+ typ host`));
    assert.match(answer, /^a=setup:active$/m);
  });

  it('connects through a peer-reflexive candidate', async () => {
    host.send({ cmd: 'stats' });
    const hostSide = await host.event('stats');
    // Chromium's stats leave a peer-reflexive candidate's address empty.
    assert.deepEqual(
      { local: hostSide.local?.address, remoteType: hostSide.remote?.type },
      { local: HOST_ADDRESS, remoteType: 'prflx' },
    );
    browser.send({ cmd: 'stats' });
    const browserSide = await browser.event('stats');
    assert.equal(browserSide.remote?.address, HOST_ADDRESS);
  });

  it('reports the offered channels on both sides with their reliability', async () => {
    for (const spec of channels) {
      await browser.event('open', { label: spec.label });
      const seen = await host.event('datachannel', { label: spec.label });
      assert.deepEqual(
        [seen.ordered, seen.maxRetransmits, seen.maxPacketLifeTime],
        [spec.ordered, spec.maxRetransmits ?? null, spec.maxPacketLifeTime ?? null],
        spec.label,
      );
      await host.event('open', { label: spec.label });
    }
  });

  it('carries text and binary messages both ways unchanged', async () => {
    const every = Buffer.from(Array.from({ length: 256 }, (_, i) => i)).toString('base64');
    const cases = [
      { label: 'control', binary: false, data: '{"type":"hello"}' },
      { label: 'control', binary: false, data: 'ünïcödé ✓ 𝄞' },
      { label: 'control', binary: false, data: '' },
      { label: 'files', binary: true, data: every },
      { label: 'files', binary: true, data: Buffer.alloc(70000, 7).toString('base64') },
      { label: 'frames', binary: true, data: '' },
    ];
    for (const [from, to] of [[browser, host], [host, browser]]) {
      for (const c of cases) {
        from.send({ cmd: 'send', ...c });
        const got = await to.event('message', { label: c.label });
        assert.deepEqual(
          { binary: got.binary, data: got.data },
          { binary: c.binary, data: c.data },
          `${from.name} -> ${to.name} on ${c.label}`,
        );
      }
    }
  });

  it('opens a further channel from the answering side', async () => {
    host.send({ cmd: 'open', label: 'extra', ordered: false, maxRetransmits: 2, protocol: 'qm-test' });
    const seen = await browser.event('datachannel', { label: 'extra' });
    assert.deepEqual([seen.ordered, seen.maxRetransmits, seen.protocol], [false, 2, 'qm-test']);
    await browser.event('open', { label: 'extra' });
  });

  it('counts bulk bytes in the receiving page', async () => {
    const total = 512 * 1024;
    browser.send({ cmd: 'count', label: 'files', seconds: 6 });
    await browser.event('counting', { label: 'files' });
    host.send({ cmd: 'sendBulk', label: 'files', bytes: total, messageBytes: 16384, window: 65536 });
    const sent = await host.event('sendBulk', { label: 'files' });
    assert.equal(sent.bytes, total);
    const count = await browser.event('count', { label: 'files' });
    assert.deepEqual([count.bytes, count.messages, count.seconds], [total, total / 16384, 6]);
    assert.ok(Number.isInteger(count.maxGapMs) && count.maxGapMs >= 0, `maxGapMs ${count.maxGapMs}`);
    // Counted messages are not reported one by one.
    assert.equal(browser.events.filter((e) => e.event === 'message' && e.label === 'files' && !e.taken).length, 0);
  });

  it('reports bad commands as errors and keeps going', async () => {
    const cases = [
      { line: '{"cmd":"send","label":"nope","data":"x"}', cmd: 'send', text: /no channel labelled "nope"/ },
      { line: 'not json', cmd: undefined, text: /not JSON/ },
      { line: '{"cmd":"dance"}', cmd: 'dance', text: /unknown command/ },
      { line: '{"cmd":"answer","sdp":"v=0"}', cmd: 'answer', text: /./ },
      { line: '{"cmd":"sendBulk","label":"files","bytes":10,"messageBytes":0}', cmd: 'sendBulk', text: /messageBytes/ },
    ];
    for (const c of cases) {
      browser.send(c.line);
      const e = await browser.event('error');
      assert.equal(e.cmd, c.cmd, c.line);
      assert.match(e.message, c.text, c.line);
    }
    browser.send({ cmd: 'send', label: 'control', data: 'still here' });
    assert.equal((await host.event('message', { label: 'control' })).data, 'still here');
  });

  it('closes a channel on both sides', async () => {
    browser.send({ cmd: 'close', label: 'control' });
    await Promise.all([browser.event('close', { label: 'control' }), host.event('close', { label: 'control' })]);
  });

  it('quits with exit code 0', async () => {
    assert.deepEqual(await Promise.all([browser.quit(), host.quit()]), [0, 0]);
  });
});
